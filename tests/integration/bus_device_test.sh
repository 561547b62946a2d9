#!/bin/sh
# The bus on the running device under a hostile local user and under a
# crash: as "nobody", a flood of calls that are never read, 200 unfinished
# messages, a connection flood, forged interface events and a `service`
# `event` call; then kill -9 of the bus daemon while clients keep calling.
# After each the device still serves: the supervisor keeps running, every
# object is back within a second, `ifstatus lan` is unchanged, the bus
# daemon's memory is back under 1 MiB.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/netns.sh"
. "$top/tests/lib/sandbox.sh"
vt_need_root
for f in sbin/svcd sbin/cbusd bin/cbus sbin/razura etc/rc.common etc/init.d/network etc/config/network; do
	[ -e "$VANE_ROOT/$f" ] || skip "$f is not built"
done
id nobody >/dev/null 2>&1 || skip "no user nobody"
vt_tmpdir T busdev
ns_new NS busd
ns_new PEER busp
ns_veth "$NS" eth0 "$PEER" p0
cp "$top/tests/lib/bus_attack.py" "$T/bus_attack.py"
chmod 755 "$T"
chmod 644 "$T/bus_attack.py"

# A service whose trigger runs for interface events about "ghost", an
# interface nobody has: only a forged (or our own) event runs it.
cat >"$T/ghost_watch" <<'EOF2'
#!/bin/sh /etc/rc.common
START=60
USE_SVCD=1
start_service() {
	svcd_open_instance
	svcd_set_param command /bin/sh -c 'while :; do sleep 1; done'
	svcd_close_instance
}
reload_service() {
	echo triggered >>/tmp/ghost.log
}
service_triggers() {
	svcd_add_interface_trigger "interface.*" ghost /etc/init.d/ghost_watch reload
}
EOF2
chmod 755 "$T/ghost_watch"

cat >"$T/checks" <<'EOF2'
set -u
. "$VANE_SOURCE/tests/lib/wait.sh"
attack="/usr/bin/python3 $T/bus_attack.py"
fails=0 passes=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }
pass() { passes=$((passes + 1)); }
check() { what=$1; shift; if "$@"; then pass; else fail "$what"; fi; }
lan_status() {
	ifstatus lan | /usr/bin/python3 -c 'import json, sys; d = json.load(sys.stdin); d.pop("uptime", None); print(json.dumps(d, sort_keys=True))'
}
bus_pid() {
	cbus call service list '{"name":"cbus"}' 2>/dev/null | sed -n 's/.*"pid": *\([0-9]*\).*/\1/p'
}
pss_anon() {
	awk '/^Pss_Anon:/ { print $2 }' "/proc/$1/smaps_rollup"
}
serving() {
	cbus call system board >/dev/null 2>&1 && [ "$(lan_status)" = "$lan_before" ] &&
		! grep -qx -- '- shutdown -' /tmp/log/svcd.log
}
# Under AddressSanitizer the daemon's memory is the sanitizer's: not measured.
small() {
	grep -q libasan "/proc/$(bus_pid)/maps" 2>/dev/null || [ "$(pss_anon "$(bus_pid)")" -lt 1024 ]
}

wait_for 10 sh -c 'ifstatus lan 2>/dev/null | grep -q "\"up\": *true"' || { echo "FAIL: lan did not come up" >&2; exit 1; }
lan_before=$(lan_status)
objects_before=$(cbus list | sort)

# -- attacks as nobody --------------------------------------------------------
out=$($attack -t 2 flood system board)
echo "$out"
check "device serves after a call flood" serving
check "bus memory back after the call flood ($(pss_anon "$(bus_pid)") kB)" wait_for 3 small
out=$($attack -t 2 partial)
echo "$out"
kept=$(echo "$out" | sed -n 's/^partial: \([0-9]*\) of.*/\1/p')
check "unfinished messages: at most 32 connections kept ($kept)" [ "${kept:-999}" -le 32 ]
check "device serves after unfinished messages" serving
check "bus memory back after unfinished messages ($(pss_anon "$(bus_pid)") kB)" wait_for 3 small
out=$($attack -t 1 connections)
echo "$out"
check "device serves after a connection flood" serving
check "a forged interface event is refused" sh -c "! $attack run cbus send interface.update '{\"interface\":\"ghost\"}' 2>/dev/null"
check "service event is refused to nobody" sh -c "! $attack run cbus call service event '{\"type\":\"interface.update\",\"data\":{\"interface\":\"ghost\"}}' 2>/dev/null"
sleep 1.5
check "no trigger ran for the forged events" [ ! -e /tmp/ghost.log ]
check "nobody still reads system board" $attack run cbus call system board >/dev/null
# The same event from root runs the trigger.
cbus send interface.update '{"interface":"ghost"}' || fail "root's event"
check "root's interface event runs the trigger" wait_for 5 test -e /tmp/ghost.log
check "same objects after the attacks" [ "$(cbus list | sort)" = "$objects_before" ]

# -- kill -9 of the bus daemon under load ------------------------------------------
load() {
	while [ ! -e /tmp/load.stop ]; do
		cbus call network.interface.lan status >/dev/null 2>&1
		cbus call system info >/dev/null 2>&1
	done
}
load & l1=$!
load & l2=$!
sleep 0.5
old=$(bus_pid)
kill -9 "$old"
t0=$(now_ms)
n=0
until [ "$(cbus list 2>/dev/null | sort)" = "$objects_before" ]; do
	n=$((n + 1))
	[ "$n" -le 250 ] || break
	sleep 0.01
done
t1=$(now_ms)
: >/tmp/load.stop
wait "$l1" "$l2"
echo "objects back $((t1 - t0)) ms after kill -9"
check "every object back within a second ($((t1 - t0)) ms)" [ $((t1 - t0)) -lt 1000 ]
check "a new bus daemon" [ "$(bus_pid)" != "$old" ]
check "device serves after the bus restart (ifstatus lan unchanged)" serving
[ "$fails" -eq 0 ] || sed 's/^/svcd.log: /' /tmp/log/svcd.log >&2
echo "bus device: $passes passed, $fails failed"
[ "$fails" -eq 0 ]
EOF2

sandbox_run --netns "$NS" --bind "$T" -- /bin/sh -c "
	cp $T/ghost_watch /etc/init.d/ghost_watch
	VANE_SOURCE=$top T=$T exec $top/tools/device-init '. $T/checks'" >"$T/out" 2>&1
rc=$?
cat "$T/out"
[ "$rc" -eq 0 ] || fail "device run ended with $rc"
echo "1 passed, 0 failed"
