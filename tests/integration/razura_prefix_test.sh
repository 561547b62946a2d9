#!/bin/sh
# Prefix assignment end to end: an upstream interface reports a delegated
# /56 through the handler API (as the DHCPv6 handler does), the LAN (the
# shipped ip6assign 60) gets its /60 of it and of the ULA prefix, with its
# address and the unreachable route on lo; cdhcpd announces a /64 of it and
# a client's kernel takes an address from it; when the upstream prefix goes,
# the LAN's address is deprecated, and so is the client's.
# Device: razura, cbusd and cdhcpd in the sandbox in namespace NS; client:
# namespace CL, plugged into the LAN bridge. Tools by full path (BusyBox's
# applets go first otherwise).
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/wait.sh"
IP=/usr/sbin/ip
PY=/usr/bin/python3

# addr6 NS DEV PREFIX: the flags and lifetimes of the first address of DEV
# that starts with PREFIX, as "address/len preferred valid" (nothing: none).
addr6() {
	$IP -n "$1" -6 -j addr show dev "$2" 2>/dev/null | $PY -c '
import json, sys
for i in json.load(sys.stdin):
    for a in i.get("addr_info", []):
        if a["local"].startswith(sys.argv[1]):
            print("%s/%d %s %s" % (a["local"], a["prefixlen"], a.get("preferred_life_time"), a.get("valid_life_time")))
            sys.exit(0)' "$3"
}

if [ "${1-}" != inner ]; then
	. "$top/tests/lib/netns.sh"
	. "$top/tests/lib/sandbox.sh"
	vt_need_root
	for f in sbin/razura sbin/cbusd bin/cbus usr/sbin/cdhcpd; do
		[ -e "${VANE_ROOT:?}/$f" ] || skip "$f is not built"
	done
	vt_tmpdir T rzpfx
	ns_new NS pfx
	ns_new CL pfxc
	ns_veth "$NS" lan0 "$CL" c0
	$IP -n "$CL" link set c0 up
	ip netns exec "$CL" sysctl -q -w net.ipv6.conf.c0.accept_ra=2 net.ipv6.conf.c0.autoconf=1
	sandbox_run --netns "$NS" --bind "$T" -- /bin/busybox sh "$top/tests/integration/razura_prefix_test.sh" inner "$T" \
		>"$T/inner.out" 2>&1 &
	sb=$!
	result=ok
	if wait_for_file "$T/assigned" 30; then
		# The client's kernel takes an address from the /64 cdhcpd announces.
		client_has() { [ -n "$(addr6 "$CL" c0 2001:db8:77:4400:)" ]; }
		client_deprecated() { addr6 "$CL" c0 2001:db8:77:4400: | grep -q ' 0 [1-9]'; }
		if wait_for 20 client_has; then
			got=$(addr6 "$CL" c0 2001:db8:77:4400:)
			echo "client address: $got" >"$T/client.log"
			case $got in
			2001:db8:77:4400:*/64*) ;;
			*) result="client took $got" ;;
			esac
		else
			result="the client took no address from the LAN's /64: $($IP -n "$CL" -6 addr show dev c0)"
		fi
		: >"$T/client-done"
		if [ "$result" = ok ] && wait_for_file "$T/withdrawn" 30; then
			# Deprecated: preferred lifetime 0, still valid.
			if ! wait_for 20 client_deprecated; then
				result="the client's address was not deprecated: $(addr6 "$CL" c0 2001:db8:77:4400:)"
			fi
		fi
		echo "$result" >"$T/client-result"
	else
		echo "no assignment" >"$T/client-result"
	fi
	wait "$sb"
	rc=$?
	cat "$T/inner.out"
	[ "$result" = ok ] || fail "client: $result"
	[ "$rc" -eq 0 ] || fail "prefix test failed (status $rc)"
	exit 0
fi

# --- device side ---
T=$2
failures=0
checks=0
die() {
	echo "FAIL: $*" >&2
	for f in razura cdhcpd; do [ -f "$T/$f.log" ] && sed "s/^/$f: /" "$T/$f.log" >&2; done
	exit 1
}
cmp=$top/tests/lib/json-compare
status() { cbus call network.interface status "{\"interface\":\"$1\"}" 2>/dev/null; }
assigned() { status lan | tr -d ' \t\n' | grep -q "\"address\":\"$1\",\"mask\":60"; }
route_on_lo() {
	$IP -6 -j route show table all | $PY -c '
import json, sys
ok = any(r.get("dst") == sys.argv[1] and r.get("type") == "unreachable" and r.get("dev") == "lo" for r in json.load(sys.stdin))
sys.exit(0 if ok else "no unreachable %s on lo" % sys.argv[1])' "$1"
}
no_route_on_lo() { ! route_on_lo "$1"; }
addr6() {
	$IP -6 -j addr show dev "$2" 2>/dev/null | $PY -c '
import json, sys
for i in json.load(sys.stdin):
    for a in i.get("addr_info", []):
        if a["local"].startswith(sys.argv[1]):
            print("%s/%d %s %s" % (a["local"], a["prefixlen"], a.get("preferred_life_time"), a.get("valid_life_time")))
            sys.exit(0)' "$3"
}

sysctl -q -w net.ipv6.conf.all.forwarding=1
$IP link add wan0 type veth peer name wan0p && $IP link set wan0p up || die "wan veth"

# A handler that reports a delegated prefix the way the DHCPv6 handler
# does (proto_add_ipv6_prefix and proto_send_update).
mkdir -p "$T/lib"
cp -a /lib/razura/. "$T/lib/"
cat >"$T/lib/proto/pdtest.sh" <<'EOF'
. "${RAZURA_DIR:-/lib/razura}/razura-proto.sh"
init_proto "$@"
proto_pdtest_setup() {
	proto_init_update "*" 1
	proto_add_ipv6_prefix "2001:db8:77:4400::/56,3600,7200"
	proto_send_update "$1"
}
proto_pdtest_teardown() {
	:
}
add_protocol pdtest
EOF

mkdir -p /etc/config
cat >/etc/config/network <<'EOF'
config globals 'globals'
	option ula_prefix 'fd55:1:2::/48'

config interface 'lan'
	option type 'bridge'
	option ifname 'lan0'
	option proto 'static'
	option ipaddr '192.168.90.1/24'
	option ip6assign '60'

config interface 'wan6'
	option ifname 'wan0'
	option proto 'pdtest'
EOF
cat >/etc/config/dhcp <<'EOF'
config dhcp 'lan'
	option interface 'lan'
	option ra 'server'
	option dhcpv6 'disabled'
	option ra_mininterval '3'
	option ra_maxinterval '4'

config cdhcpd 'cdhcpd'
	option maindhcp '0'
	option leasefile '/tmp/hosts/cdhcpd'
	option leasetrigger '/bin/true'
EOF

cbusd 2>"$T/cbusd.log" &
wait_for_socket /var/run/cbus/cbus.sock 5 || die "cbusd did not start"
razura -S -l "$T/lib" -h /bin/true 2>"$T/razura.log" &
rzpid=$!
wait_for 10 assigned 2001:db8:77:4400:: || die "the LAN got no /60 of the delegated prefix: $(status lan)"
cdhcpd 2>"$T/cdhcpd.log" &

check "status: the assignments with their local addresses" "$cmp" --subset "$(status lan)" '{"up":true,
	"ipv6-prefix-assignment":[{"address":"fd55:1:2::","mask":60,"local-address":{"address":"fd55:1:2::1","mask":60}},
	{"address":"2001:db8:77:4400::","mask":60,"local-address":{"address":"2001:db8:77:4400::1","mask":60}}]}'
check "upstream status: the delegated prefix" "$cmp" --subset "$(status wan6)" '{"up":true,
	"ipv6-prefix":[{"address":"2001:db8:77:4400::","mask":56,"preferred":3600,"valid":7200}]}'
check "LAN address with the prefix's lifetimes" sh -c "$(cat <<'EOF'
a=$(/usr/sbin/ip -6 -j addr show dev br-lan | /usr/bin/python3 -c '
import json, sys
for i in json.load(sys.stdin):
    for a in i.get("addr_info", []):
        if a["local"] == "2001:db8:77:4400::1":
            print(a["prefixlen"], a["preferred_life_time"], a["valid_life_time"])')
set -- $a
[ "$1" = 60 ] && [ "$2" -gt 3500 ] && [ "$2" -le 3600 ] && [ "$3" -gt 7100 ] && [ "$3" -le 7200 ] || { echo "$a"; exit 1; }
EOF
)"
check "ULA address on the LAN" sh -c "/usr/sbin/ip -6 addr show dev br-lan | grep -q 'fd55:1:2::1/60'"
check "unreachable route of the delegated prefix on lo" route_on_lo 2001:db8:77:4400::/56
check "unreachable route of the ULA prefix on lo" route_on_lo fd55:1:2::/48
: >"$T/assigned"
wait_for_file "$T/client-done" 40 || die "the client side did not answer"

# The upstream prefix goes (the handler reports without it).
cbus call network.interface notify_proto '{"interface":"wan6","action":0,"link-up":true,"ifname":"*"}' >/dev/null ||
	die "notify_proto failed"
check "assignment withdrawn from the status" wait_for 5 sh -c "! cbus call network.interface status '{\"interface\":\"lan\"}' | grep -q '2001:db8:77:4400::\"'"
check "the ULA one stays" assigned fd55:1:2::
check "LAN address deprecated, still valid" wait_for 5 sh -c "/usr/sbin/ip -6 addr show dev br-lan | grep -A1 '2001:db8:77:4400::1/60' | grep -q 'preferred_lft 0sec'"
check "unreachable route withdrawn" wait_for 5 no_route_on_lo 2001:db8:77:4400::/56
check "withdrawal logged" grep -q "2001:db8:77:4400::/60 withdrawn, deprecated" "$T/razura.log"
: >"$T/withdrawn"
wait_for_file "$T/client-result" 40

# The daemon removes what it installed when it stops.
kill "$rzpid" 2>/dev/null
wait_for 5 sh -c "! pidof razura >/dev/null"
check "routes removed at exit" no_route_on_lo fd55:1:2::/48

if [ "$failures" -ne 0 ]; then
	for f in razura cdhcpd; do sed "s/^/$f: /" "$T/$f.log" >&2; done
	echo "razura prefix assignment: $failures of $checks checks failed"
	exit 1
fi
echo "razura prefix assignment: $checks checks passed"
