#!/bin/sh
# razura follows its devices and survives a broken configuration file, in a
# fresh network namespace over the device's file tree:
#  - an interface whose device appears after the start comes up then;
#  - a device that goes away takes its interface down, and its return brings
#    it up again with its address;
#  - bridge ports created after the bridge are attached (interface sections
#    and device sections alike);
#  - a reload with a file that does not parse keeps what runs, a restart with
#    it keeps the last good configuration and a boot (no last good copy) the
#    shipped LAN, each saying why in the log; the daemon keeps serving.
# Tools are called by their full paths: BusyBox's applets go first otherwise.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/wait.sh"

if [ "${1-}" != inner ]; then
	. "$top/tests/lib/sandbox.sh"
	vt_need_root
	for f in sbin/razura sbin/cbusd bin/cbus; do
		[ -e "${VANE_ROOT:?}/$f" ] || skip "$f is not built"
	done
	vt_tmpdir T rzlinks
	sandbox_run --net --bind "$T" -- /bin/busybox sh "$top/tests/integration/razura_links_test.sh" inner "$T"
	exit $?
fi

T=$2
IP=/usr/sbin/ip
PY=/usr/bin/python3
failures=0
checks=0
die() {
	echo "FAIL: $*" >&2
	[ -f "$T/razura.log" ] && sed 's/^/razura: /' "$T/razura.log" >&2
	exit 1
}
S=/tmp/run/cbus.sock
bus() { cbus -s "$S" "$@"; }
status() { bus call network.interface status "{\"interface\":\"$1\"}" 2>/dev/null; }
iface_up() { status "$1" | grep -q '"up":true'; }
iface_down() { status "$1" | grep -q '"up":false'; }
ip_has() {
	$IP -j addr show dev "$1" 2>/dev/null | $PY -c '
import json, sys
have = ["%s/%d" % (a["local"], a["prefixlen"]) for i in json.load(sys.stdin) for a in i.get("addr_info", [])]
sys.exit(0 if sys.argv[1] in have else "%s not in %s" % (sys.argv[1], have))' "$2"
}
master_is() {
	$IP -j link show "$1" 2>/dev/null | grep -q "\"master\":\"$2\""
}
veth() { $IP link add "$1" type veth peer name "$1p" && $IP link set "$1p" up; }
log_has() { grep -q "$1" "$T/razura.log"; }
start_razura() {
	razura -S -s "$S" -h /bin/true 2>>"$T/razura.log" &
	rzpid=$!
}
stop_razura() {
	kill "$rzpid" 2>/dev/null
	wait "$rzpid" 2>/dev/null
}

mkdir -p /etc/config
cat >/etc/config/network <<'EOF'
config interface 'late'
	option ifname 'late0'
	option proto 'static'
	option ipaddr '10.70.0.1/24'

config interface 'gone'
	option ifname 'gone0'
	option proto 'static'
	option ipaddr '10.71.0.1/24'

config interface 'brs'
	option type 'bridge'
	option ifname 'p1 p2'
	option proto 'static'
	option ipaddr '10.72.0.1/24'

config device
	option name 'br-dev'
	option type 'bridge'
	list ports 'q1'
	list ports 'q2'

config interface 'devbr'
	option device 'br-dev'
	option proto 'static'
	option ipaddr '10.73.0.1/24'

config alias 'galias'
	option interface 'gone'
	option ipaddr '10.74.0.1'
	option netmask '255.255.255.0'

config switch_vlan
	option device 'switch0'
	option vlan '1'
	option vid '10'
	option ports '0t 1 2'
EOF
veth gone0 || die "veth"
veth q1 || die "veth"

cbusd -s "$S" 2>"$T/cbusd.log" &
wait_for_socket "$S" 5 || die "cbusd did not start"
start_razura
wait_for 10 iface_up gone || die "gone did not come up"
wait_for 5 iface_up devbr || die "devbr did not come up"
bus subscribe network.interface >"$T/notify.log" 2>&1 &
sleep 0.2

# An alias section is an interface on its parent's device; switch VLANs are
# kept (no switch here), said once.
check "alias section up" wait_for 5 iface_up galias
check "alias address on the parent's device" ip_has gone0 10.74.0.1/24
check "switch VLAN kept" sh -c "cbus -s $S call network.device status '{\"name\":\"switch0\"}' | tr -d ' \t\n' | grep -q '\"vlans\":\[{\"section\":\"[a-z0-9]*\",\"vlan\":\"1\",\"vid\":\"10\",\"ports\":\"0t12\"}\]'"
check "switch VLANs said once" sh -c "[ \$(grep -c 'switch_vlan sections are kept' $T/razura.log) = 1 ]"

# The late device: down and waiting, then up when it appears.
check "late waits for its device" sh -c "$(cat <<'EOF'
cbus -s /tmp/run/cbus.sock call network.interface status '{"interface":"late"}' | grep -q '"up":false' &&
cbus -s /tmp/run/cbus.sock call network.interface status '{"interface":"late"}' | grep -q NO_DEVICE
EOF
)"
veth late0 || die "veth"
check "late comes up with its device" wait_for 5 iface_up late
check "late's address" ip_has late0 10.70.0.1/24

# Bridge ports that appear after the start.
veth p1 || die "veth"
check "port p1 attached" wait_for 5 master_is p1 br-brs
veth q2 || die "veth"
check "device-section port q2 attached" wait_for 5 master_is q2 br-dev
check "ports from the start stay" master_is q1 br-dev
check "bridge address" ip_has br-brs 10.72.0.1/24

# A device that goes and returns.
$IP link del gone0
check "gone is down with its device" wait_for 5 iface_down gone
announced() { tr -d ' \t\n' <"$T/notify.log" | grep -q "\"interface.$1\":{\"interface\":\"$2\"}"; }
check "down announced" wait_for 5 announced down gone
check "gone logged" log_has "Interface 'gone': device 'gone0' is gone"
veth gone0 || die "veth"
check "gone is up again" wait_for 5 iface_up gone
check "gone's address is back" wait_for 5 ip_has gone0 10.71.0.1/24
check "the alias follows its parent back" wait_for 5 ip_has gone0 10.74.0.1/24
# A port taken away and created again goes back into its bridge.
$IP link del p1
veth p1
check "port p1 attached again" wait_for 5 master_is p1 br-brs

# A typo in the file: a reload keeps what runs.
printf "config interface 'late'\n\toption proto 'static\n" >/etc/config/network
bus call network reload >/dev/null 2>&1
check "reload refused" log_has "keeping the running configuration"
check "late still up after the reload" iface_up late
check "late's address kept" ip_has late0 10.70.0.1/24

# A restart with it: the last good configuration.
stop_razura
start_razura
check "restart keeps the last good configuration" wait_for 10 iface_up late
check "its address" wait_for 5 ip_has late0 10.70.0.1/24
check "the restart says why" log_has "Parse error.*using the last good configuration"

# A boot with it (no last good copy yet): the shipped LAN.
stop_razura
rm -rf /var/run/razura
veth eth0
start_razura
check "boot falls back to the shipped LAN" wait_for 10 iface_up lan
check "the shipped LAN address" wait_for 5 ip_has br-lan 192.168.1.1/24
check "with its port" master_is eth0 br-lan
check "the boot says why" log_has "Parse error.*using the shipped defaults"
check "late is not configured there" sh -c "! cbus -s $S call network.interface status '{\"interface\":\"late\"}'"

# The file mended: a reload applies it.
cat >/etc/config/network <<'EOF'
config interface 'late'
	option ifname 'late0'
	option proto 'static'
	option ipaddr '10.70.0.9/24'
EOF
bus call network reload >/dev/null 2>&1
check "the mended file applies" wait_for 5 ip_has late0 10.70.0.9/24
check "the defaults' LAN is gone" wait_for 5 sh -c "! cbus -s $S call network.interface status '{\"interface\":\"lan\"}'"
check "still serving" sh -c "cbus -s $S call network.interface dump | grep -q '\"interface\":\"late\"'"
stop_razura

if [ "$failures" -ne 0 ]; then
	sed 's/^/razura: /' "$T/razura.log" >&2
	echo "razura links and faults: $failures of $checks checks failed"
	exit 1
fi
echo "razura links and faults: $checks checks passed"
