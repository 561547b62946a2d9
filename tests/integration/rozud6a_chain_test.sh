#!/bin/sh
# The whole chain on the device's file tree: razura runs the dhcpv6 handler
# for wan6, the handler starts rozud6a, rozud6a talks to Kea on the far side
# of wan0 and to radvd there, its event script reports to razura, and
# `ifstatus wan6` shows the address, the delegated prefix, the DNS servers
# and the search domains. ifdown stops the client, which releases its lease
# (seen in Kea's lease file).
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/wait.sh"

if [ "${1-}" != inner ]; then
	. "$top/tests/lib/netns.sh"
	. "$top/tests/lib/sandbox.sh"
	vt_need_root
	for f in sbin/razura sbin/cbusd bin/cbus usr/sbin/rozud6a lib/razura/proto/dhcpv6.sh; do
		[ -e "$VANE_ROOT/$f" ] || skip "$f is not built"
	done
	command -v kea-dhcp6 >/dev/null || skip "kea-dhcp6 is not installed"
	command -v radvd >/dev/null || skip "radvd is not installed"
	vt_tmpdir T r6chain
	ns_new NS r6d
	ns_new PEER r6p
	ns_veth "$NS" wan0 "$PEER" p-wan
	ip -n "$PEER" addr add 2001:db8:9::1/64 dev p-wan nodad || fail "peer address"
	wait_for 5 sh -c "ip -n $PEER -6 addr show dev p-wan scope link | grep -q fe80" || fail "no link-local on p-wan"
	cat >"$T/kea.json" <<EOF
{ "Dhcp6": {
	"interfaces-config": { "interfaces": [ "p-wan" ] },
	"data-directory": "$T",
	"server-id": { "type": "LL", "persist": false },
	"lease-database": { "type": "memfile", "persist": true, "lfc-interval": 0, "name": "$T/leases6.csv" },
	"preferred-lifetime": 3000, "valid-lifetime": 4000, "renew-timer": 1000, "rebind-timer": 2000,
	"option-data": [ { "name": "dns-servers", "data": "2001:db8:9::53" },
		{ "name": "domain-search", "data": "isp.example" } ],
	"subnet6": [ { "subnet": "2001:db8:9::/64", "interface": "p-wan",
		"pools": [ { "pool": "2001:db8:9::1000-2001:db8:9::1fff" } ],
		"pd-pools": [ { "prefix": "2001:db8:90::", "prefix-len": 56, "delegated-len": 60 } ] } ],
	"loggers": [ { "name": "kea-dhcp6", "severity": "INFO", "output_options": [ { "output": "$T/kea.log" } ] } ]
} }
EOF
	KEA_PIDFILE_DIR=$T KEA_LOCKFILE_DIR=$T ip netns exec "$PEER" kea-dhcp6 -t "$T/kea.json" >"$T/kea.check" 2>&1 ||
		fail "Kea refuses its configuration: $(cat "$T/kea.check")"
	KEA_PIDFILE_DIR=$T KEA_LOCKFILE_DIR=$T ip netns exec "$PEER" kea-dhcp6 -c "$T/kea.json" >"$T/kea.out" 2>&1 &
	at_exit "kill $! 2>/dev/null"
	cat >"$T/radvd.conf" <<'EOF'
interface p-wan {
	AdvSendAdvert on;
	AdvManagedFlag on;
	MinRtrAdvInterval 3;
	MaxRtrAdvInterval 10;
	prefix 2001:db8:9::/64 { AdvAutonomous off; };
	RDNSS 2001:db8:9::54 { };
	DNSSL ra.example { };
};
EOF
	ip netns exec "$PEER" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/forwarding'
	ip netns exec "$PEER" radvd -n -C "$T/radvd.conf" -p "$T/radvd.pid" -m logfile -l "$T/radvd.log" -u root &
	at_exit "kill $! 2>/dev/null"
	sandbox_run --netns "$NS" --bind "$T" -- /bin/busybox sh "$top/tests/integration/rozud6a_chain_test.sh" inner "$T" \
		>"$T/inner.out" 2>&1
	rc=$?
	cat "$T/inner.out"
	[ "$rc" -eq 0 ] || fail "the device side failed (status $rc)"
	# ifdown sent SIGTERM: the client released its lease before ending.
	wait_for 5 grep -q '^2001:db8:9::1[0-9a-f]*,[^,]*,0,' "$T/leases6.csv" ||
		fail "Kea's lease file shows no release: $(cat "$T/leases6.csv")"
	grep -q '^2001:db8:90:[0-9a-f:]*,[^,]*,0,' "$T/leases6.csv" ||
		fail "the delegated prefix was not released: $(cat "$T/leases6.csv")"
	echo "rozud6a chain: razura, handler, client, script, ifstatus and release passed"
	echo "1 passed, 0 failed"
	exit 0
fi

# --- device side (in the sandbox, in namespace NS) ---
T=$2
die() {
	echo "FAIL: $*" >&2
	for f in razura.log cbusd.log; do
		[ -f "$T/$f" ] && sed "s/^/$f: /" "$T/$f" >&2
	done
	exit 1
}
mkdir -p /etc/config
cat >/etc/config/network <<'EOF'
config interface 'wan6'
	option ifname 'wan0'
	option proto 'dhcpv6'
	option reqprefix '60'
EOF
cbusd 2>"$T/cbusd.log" &
wait_for_socket /var/run/cbus/cbus.sock 5 || die "cbusd did not start"
razura -S 2>"$T/razura.log" &
status() {
	ifstatus wan6 >"$T/status.json" 2>/dev/null
}
# The client reports "bound" after its sync delay of 10 s.
has_lease() {
	status && /usr/bin/python3 - "$T/status.json" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))
ok = (s.get("up") and any(a["address"].startswith("2001:db8:9::1") and a["mask"] == 128
                          for a in s.get("ipv6-address", []))
      and any(p["address"].startswith("2001:db8:90:") and p["mask"] == 60 for p in s.get("ipv6-prefix", []))
      and "2001:db8:9::53" in s.get("dns-server", []))
sys.exit(0 if ok else 1)
EOF
}
wait_for 30 has_lease || die "ifstatus wan6 shows no lease: $(cat "$T/status.json"; ps)"
/usr/bin/python3 - "$T/status.json" <<'EOF' || die "ifstatus wan6: $(cat "$T/status.json")"
import json, sys
s = json.load(open(sys.argv[1]))
fails = []
if s.get("proto") != "dhcpv6":
    fails.append("proto %r" % s.get("proto"))
if s.get("l3_device") != "wan0":
    fails.append("l3_device %r" % s.get("l3_device"))
dns = s.get("dns-server", [])
if "2001:db8:9::54" not in dns:
    fails.append("the RA's RDNSS server is missing from %s" % dns)
search = s.get("dns-search", [])
if "isp.example" not in search or "ra.example" not in search:
    fails.append("search domains %s" % search)
pre = [p for p in s.get("ipv6-prefix", []) if p["address"].startswith("2001:db8:90:")]
if not pre or not (0 < pre[0].get("preferred", 0) <= 3000 and 0 < pre[0].get("valid", 0) <= 4000):
    fails.append("prefix lifetimes %s" % pre)
if fails:
    print("\n".join(fails))
    sys.exit(1)
EOF
pgrep -x rozud6a >/dev/null || die "rozud6a is not running"
# The client runs with the handler's command line.
tr '\0' ' ' </proc/$(pgrep -x rozud6a)/cmdline | grep -q -- '-s /lib/razura/dhcpv6.script -P60 -t120 wan0' ||
	die "client command line: $(tr '\0' ' ' </proc/$(pgrep -x rozud6a)/cmdline)"
ifdown wan6
wait_for 10 sh -c '! pgrep -x rozud6a >/dev/null' || die "rozud6a still runs after ifdown"
status
grep -q '"up": *false' "$T/status.json" || die "wan6 still up after ifdown: $(cat "$T/status.json")"
exit 0
