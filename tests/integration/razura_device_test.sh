#!/bin/sh
# The device boots in its own network namespace (an eth0 like the board's):
# the supervisor starts razura from /etc/init.d/network, the shipped LAN
# comes up on its bridge, a committed change announced as "config.change"
# reloads the daemon through the service trigger, an interface event runs
# the interface triggers of other services, and the device stops cleanly.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/netns.sh"
. "$top/tests/lib/sandbox.sh"
vt_need_root
for f in sbin/svcd sbin/cbusd bin/cbus sbin/razura etc/rc.common etc/init.d/network etc/config/network; do
	[ -e "$VANE_ROOT/$f" ] || skip "$f is not built"
done
vt_tmpdir T rzdev
ns_new NS rzd
ns_new PEER rzdp
ns_veth "$NS" eth0 "$PEER" p0

# A service of our own that asks to be reloaded when lan changes.
cat >"$T/lan_watch" <<'EOF'
#!/bin/sh /etc/rc.common
START=60
USE_SVCD=1
start_service() {
	svcd_open_instance
	svcd_set_param command /bin/sh -c 'while :; do sleep 1; done'
	svcd_close_instance
}
reload_service() {
	echo reloaded >>/tmp/lan_watch.log
}
service_triggers() {
	svcd_add_interface_trigger "interface.*" lan /etc/init.d/lan_watch reload
}
EOF
chmod 755 "$T/lan_watch"

cat >"$T/checks" <<'EOF'
set -u
. "$VANE_SOURCE/tests/lib/wait.sh"
fail() { echo "FAIL: $*" >&2; sed 's/^/svcd.log: /' /tmp/log/svcd.log >&2; exit 1; }
lan_has() {
	ip -j addr show dev br-lan 2>/dev/null | grep -q "\"local\":\"$1\",\"prefixlen\":24"
}
wait_for 10 lan_has 192.168.1.1 || fail "the shipped lan did not come up: $(ip addr)"
cbus call service list | grep -q '"network"' || fail "network is not a service"
ifstatus lan | grep -q '"up": *true' || fail "lan not up: $(ifstatus lan)"
ip -j link show eth0 | grep -q '"master":"br-lan"' || fail "eth0 not in br-lan"
ip -j addr show dev lo | grep -q '"local":"127.0.0.1"' || fail "loopback address missing"

# A committed change, announced as the configuration store announces it.
cfg set network.lan.ipaddr=192.168.1.5 && cfg commit network || fail "cfg failed"
cbus call service event '{"type":"config.change","data":{"package":"network"}}' ||
	fail "service event failed"
wait_for 10 lan_has 192.168.1.5 || fail "the change was not applied: $(ip addr show br-lan)"
lan_has 192.168.1.1 && fail "the old address stayed"

# The interface event of that change ran the other service's trigger.
wait_for 10 test -s /tmp/lan_watch.log || fail "the interface trigger did not run"

# The init script's own reload goes through the running daemon.
cfg set network.lan.ipaddr=192.168.1.6 && cfg commit network || fail "cfg failed"
/etc/init.d/network reload || fail "reload failed"
wait_for 5 lan_has 192.168.1.6 || fail "reload did not apply: $(ip addr show br-lan)"
echo "razura device: boot, reload by trigger and by the init script passed"
EOF

sandbox_run --netns "$NS" --bind "$T" -- /bin/sh -c "
	cp $T/lan_watch /etc/init.d/lan_watch
	VANE_SOURCE=$top exec $top/tools/device-init '. $T/checks'" >"$T/out" 2>&1
rc=$?
cat "$T/out"
[ "$rc" -eq 0 ] || fail "device run ended with $rc"
# Everything the daemon set up went with it.
ip -n "$NS" link show br-lan >/dev/null 2>&1 && fail "br-lan left behind"
echo "1 passed, 0 failed"
