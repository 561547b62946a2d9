#!/bin/sh
# razura in its own network namespace, with the bus daemon, over the
# device's file tree: a bridged static LAN and a static WAN come up with
# their addresses and routes (read back with `ip -j`, and a peer namespace
# pings through the bridge); the dump shows their status tables; bad
# interfaces are logged and stay down without disturbing the others; ifdown
# and ifup announce themselves as notification, bus event and one-at-a-time
# hotplug call; a reload applies only what changed; the dhcpv6 handler runs
# its client (a recording stand-in) and applies what the client reports.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/wait.sh"

if [ "${1-}" = inner ]; then
	T=$2
	inner=1
else
	inner=
fi

# --- host side: namespaces, devices, the sandbox, the peer's ping ---
if [ -z "$inner" ]; then
	. "$top/tests/lib/netns.sh"
	. "$top/tests/lib/sandbox.sh"
	vt_need_root
	vt_tmpdir T razura
	ns_new NS rz
	ns_new PEER rzp
	ns_veth "$NS" lan0 "$PEER" p-lan
	ns_veth "$NS" wan0 "$PEER" p-wan
	ns_veth "$NS" wan6 "$PEER" p-wan6
	ns_veth "$NS" spare0 "$PEER" p-spare
	ns_veth "$NS" dhcp0 "$PEER" p-dhcp
	ns_veth "$NS" guest0 "$PEER" p-guest
	ip -n "$PEER" addr add 10.55.0.1/24 dev p-dhcp || fail "peer address"
	# A real DHCP server on the WAN side, its files in our tree.
	ip netns exec "$PEER" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 \
		--interface=p-dhcp --bind-interfaces --dhcp-range=10.55.0.50,10.55.0.60,255.255.255.0,1h \
		--dhcp-option=option:router,10.55.0.1 --dhcp-option=option:dns-server,10.55.0.53 \
		--dhcp-option=option:domain-name,dhcp.test --dhcp-leasefile="$T/dnsmasq.leases" \
		--pid-file="$T/dnsmasq.pid" --user=root --group=root --log-facility="$T/dnsmasq.log" \
		>"$T/dnsmasq.out" 2>&1 &
	at_exit "kill $! 2>/dev/null"
	ip -n "$PEER" addr add 192.168.77.2/24 dev p-lan || fail "peer address"
	ip -n "$PEER" addr add 10.44.0.1/24 dev p-wan || fail "peer address"
	sandbox_run --netns "$NS" --bind "$T" -- /bin/busybox sh "$top/tests/integration/razura_static_test.sh" inner "$T" >"$T/inner.out" 2>&1 &
	sb=$!
	# The device says when its LAN is up; the peer then pings it through
	# the bridge and reports back.
	if wait_for_file "$T/lan-up" 30; then
		if ip netns exec "$PEER" busybox ping -c 1 -W 3 192.168.77.1 >"$T/ping.out" 2>&1; then
			echo ok >"$T/ping.result"
		else
			echo failed >"$T/ping.result"
		fi
	fi
	wait "$sb"
	rc=$?
	cat "$T/inner.out"
	[ "$rc" -eq 0 ] || fail "razura static test failed (status $rc)"
	exit 0
fi

# --- device side (in the sandbox, in namespace NS) ---
failures=0
checks=0
die() {
	echo "FAIL: $*" >&2
	[ -f "$T/razura.log" ] && sed 's/^/razura: /' "$T/razura.log" >&2
	exit 1
}
cmp=$top/tests/lib/json-compare
S=/tmp/run/cbus.sock
CBUS_SOCKET=$S
export CBUS_SOCKET
bus() { cbus -s "$S" "$@"; }

# ip_has DEV ADDR/LEN: the address is on the device (ip -j as the oracle).
ip_has() {
	ip -j addr show dev "$1" | /usr/bin/python3 -c '
import json, sys
want = sys.argv[1]
have = ["%s/%d" % (a["local"], a["prefixlen"]) for i in json.load(sys.stdin) for a in i.get("addr_info", [])]
sys.exit(0 if want in have else "%s not in %s" % (want, have))' "$2"
}
ip_lacks() {
	! ip_has "$@"
}
# route_has FAMILY JSON: a route of `ip -j route` with all these members.
route_has() {
	ip -j "$1" route show table all | /usr/bin/python3 -c '
import json, sys
want = json.loads(sys.argv[1])
routes = json.load(sys.stdin)
ok = any(all(r.get(k) == v for k, v in want.items()) for r in routes)
sys.exit(0 if ok else "no route %s in %s" % (want, routes))' "$2"
}
# events FILE TYPE INTERFACE: count the JSON messages of a cbus listen or
# subscribe stream whose TYPE member names INTERFACE.
events() {
	/usr/bin/python3 -c '
import json, sys
text = open(sys.argv[1]).read()
dec = json.JSONDecoder()
i, n = 0, 0
while True:
    while i < len(text) and text[i].isspace():
        i += 1
    if i >= len(text):
        break
    obj, i = dec.raw_decode(text, i)
    body = obj.get(sys.argv[2])
    if isinstance(body, dict) and body.get("interface") == sys.argv[3]:
        n += 1
print(n)' "$@"
}
# count_is FILE TYPE INTERFACE N
count_is() {
	_n=$(events "$1" "$2" "$3")
	[ "$_n" = "$4" ] || { echo "$_n $2 messages for $3, wanted $4"; return 1; }
}
iface_up() {
	bus call network.interface status "{\"interface\":\"$1\"}" 2>/dev/null | grep -q '"up":true'
}

mkdir -p /etc/config
cat >/etc/config/network <<'EOF'
config interface 'lanalias'
	option ifname '@lan'
	option proto 'static'
	option ipaddr '192.168.79.1/24'

config interface 'lan'
	option type 'bridge'
	option ifname 'lan0 nosuchport'
	option proto 'static'
	option ipaddr '192.168.77.1'
	option netmask '255.255.255.0'
	option ip6addr 'fd00:77::1/64'
	option dns '192.168.77.53'
	option dns_search 'lan.test'

config device
	option name 'br-guest'
	option type 'bridge'
	list ports 'guest0'

config interface 'guest'
	option device 'br-guest'
	option proto 'static'
	option ipaddr '10.66.0.1/24'

config interface 'wan'
	option ifname 'wan0'
	option proto 'static'
	option ipaddr '10.44.0.2/24'
	option gateway '10.44.0.1'
	option metric '20'

config interface 'bad'
	option ifname 'spare0'
	option proto 'static'
	option ipaddr '300.1.1.1'

config interface 'ghost'
	option ifname 'nosuchdev'
	option proto 'static'
	option ipaddr '10.99.0.1/24'

config interface 'spare'
	option ifname 'spare0'
	option proto 'static'
	option ipaddr '10.98.0.1/24'
	option auto '0'

config interface 'wan6'
	option ifname 'wan6'
	option proto 'dhcpv6'
	option reqprefix '60'
	option norelease '1'
	list reqopts '23'

config interface 'tun'
	option proto '6in4'
	option peeraddr '10.44.0.1'
	option ipaddr '10.44.0.2'
	option ip6addr '2001:db8:77::2/64'
	option tunnelid 'my tunnel&id=1'
	option username 'corvane'
	option password 'p@ss word'
	option updatehost 'broker.test'

config interface 'wan4'
	option ifname 'dhcp0'
	option proto 'dhcp'
	option hostname 'corvane-test'

config route
	option interface 'lan'
	option target '10.9.0.0/16'
	option gateway '192.168.77.2'
EOF
cat >/etc/config/wireless <<'EOF'
config wifi-device 'radio0'
	option channel '6'
	option country 'DE'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option network 'lan'
	option mode 'ap'
	option ssid 'Corvane'
EOF

# The hotplug command records each call and notices two at once.
cat >"$T/hotplug" <<EOF
#!/bin/sh
mkdir "$T/hotplug.busy" 2>/dev/null || echo OVERLAP >>"$T/hotplug.log"
echo "\$1 \$ACTION \$INTERFACE \$DEVICE" >>"$T/hotplug.log"
sleep 0.05
rmdir "$T/hotplug.busy"
EOF
chmod +x "$T/hotplug"
: >"$T/hotplug.log"

# A stand-in DHCPv6 client: records how it was started, reports a lease
# through the event script, and reports "stopped" when terminated.
cat >/usr/sbin/rozud6a <<EOF
#!/bin/sh
printf '%s\n' "\$*" >"$T/rozud6a.args"
env >"$T/rozud6a.env"
script=\$2
eval "dev=\\\${\$#}"
trap 'echo TERM >>"$T/rozud6a.signals"; "\$script" "\$dev" stopped; exit 0' TERM
"\$script" "\$dev" started
ADDRESSES='2001:db8:6::10/128,3600,7200' PREFIXES='2001:db8:60::/60,3000,6000' \
	RDNSS='2001:db8:6::53' RA_ROUTES='::/0,fe80::1,1800,512' RA_MTU=1400 \
	"\$script" "\$dev" bound
while :; do sleep 1; done
EOF
chmod +x /usr/sbin/rozud6a

# The device's BusyBox provides udhcpc as an applet.
[ -e /usr/sbin/udhcpc ] || ln -s /bin/busybox /usr/sbin/udhcpc

# The bus lets "nobody" call the handler methods, so that the daemon's own
# check is what refuses them.
mkdir -p "$T/acl"
cp /usr/share/acl.d/*.json "$T/acl/" 2>/dev/null
cat >"$T/acl/razura-test.json" <<'EOF'
{ "user": "nobody", "access": {
	"network.interface": { "methods": [ "notify_proto", "status" ] },
	"network": { "methods": [ "add_dynamic" ] } } }
EOF
cbusd -s "$S" -A "$T/acl" 2>"$T/cbusd.log" &
cbpid=$!
wait_for_socket "$S" 5 || die "cbusd did not start"
bus listen 'interface.*' >"$T/events.log" 2>&1 &
bus listen cbus.object.add >"$T/objects.log" 2>&1 &
sleep 0.2
razura -S -s "$S" -h "$T/hotplug" 2>"$T/razura.log" &
rzpid=$!
wait_for 10 iface_up lan || die "lan did not come up"
wait_for 10 iface_up wan6 || die "wan6 did not come up"
wait_for 15 iface_up wan4 || die "wan4 did not get a lease"
# Not every kernel that runs the tests has IPv6-in-IPv4 tunnels.
if ip tunnel add sitprobe mode sit remote 10.44.0.1 local any 2>/dev/null; then
	ip tunnel del sitprobe
	have_sit=1
	wait_for 5 iface_up tun || die "the 6in4 tunnel did not come up"
else
	have_sit=
fi
bus subscribe network.interface >"$T/notify.log" 2>&1 &
: >"$T/lan-up"

# Addresses and routes in the kernel.
check "lan IPv4 address on the bridge" ip_has br-lan 192.168.77.1/24
check "lan IPv6 address on the bridge" ip_has br-lan fd00:77::1/64
check "wan address" ip_has wan0 10.44.0.2/24
check "bridge from a device section" ip_has br-guest 10.66.0.1/24
check "its port" sh -c 'ip -j link show guest0 | grep -q "\"master\":\"br-guest\""'
wait_for 5 ip_has br-lan 192.168.79.1/24
check "alias address on its parent's device" ip_has br-lan 192.168.79.1/24
check "lan port in the bridge" sh -c 'ip -j link show lan0 | grep -q "\"master\":\"br-lan\""'
check "route section" route_has -4 '{"dst":"10.9.0.0/16","gateway":"192.168.77.2","dev":"br-lan"}'
check "wan default route with its metric" route_has -4 '{"dst":"default","gateway":"10.44.0.1","dev":"wan0","metric":20}'
ping_ok() {
	wait_for_file "$T/ping.result" 10 && grep -q ok "$T/ping.result" || { cat "$T/ping.out"; return 1; }
}
check "peer pings the lan through the bridge" ping_ok

# The status tables.
bus call network.interface dump >"$T/dump.json" || die "dump failed"
lan_json=$(/usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(json.dumps([i for i in d["interface"] if i["interface"] == sys.argv[2]][0]))' "$T/dump.json" lan)
check "lan status table" "$cmp" --subset "$lan_json" '{"interface":"lan","up":true,"pending":false,
	"dynamic":false,"autostart":true,"proto":"static","device":"br-lan","l3_device":"br-lan","metric":0,
	"ipv4-address":[{"address":"192.168.77.1","mask":24}],
	"ipv6-address":[{"address":"fd00:77::1","mask":64}],
	"ipv6-prefix":[],"ipv6-prefix-assignment":[],
	"route":[{"target":"10.9.0.0","mask":16,"nexthop":"192.168.77.2"}],
	"dns-server":["192.168.77.53"],"dns-search":["lan.test"],"data":{}}'
check "lan uptime is a number" sh -c "echo '$lan_json' | grep -Eq '\"uptime\": ?[0-9]+'"
check "no table member on main-table routes" sh -c "! echo '$lan_json' | grep -q '\"table\"'"
check "dump lists every interface in order" sh -c "/usr/bin/python3 -c '
import json; d = json.load(open(\"$T/dump.json\"))
assert [i[\"interface\"] for i in d[\"interface\"]] == [\"lanalias\", \"lan\", \"guest\", \"wan\", \"bad\", \"ghost\", \"spare\", \"wan6\", \"tun\", \"wan4\"], d'"
bad_json=$(bus call network.interface status '{"interface":"bad"}')
check "bad interface stays down with its error" "$cmp" --subset "$bad_json" \
	'{"up":false,"available":false,"errors":[{"code":"INVALID_ADDRESS"}]}'
check "bad interface is logged" grep -q "Interface 'bad': invalid ipaddr '300.1.1.1'" "$T/razura.log"
ghost_json=$(bus call network.interface status '{"interface":"ghost"}')
check "interface without its device stays down" "$cmp" --subset "$ghost_json" \
	'{"up":false,"errors":[{"code":"NO_DEVICE"}]}'
check "missing device is logged" grep -q "Interface 'ghost': device 'nosuchdev' not found" "$T/razura.log"
check "missing bridge port is logged" grep -q "Interface 'lan': device 'nosuchport' not found" "$T/razura.log"
check "auto 0 stays down" "$cmp" --subset "$(bus call network.interface status '{"interface":"spare"}')" \
	'{"up":false,"autostart":false}'
check "status of an unknown interface fails" sh -c "! cbus -s $S call network.interface status '{\"interface\":\"nope\"}'"
one=$(bus call network.interface.lan status | grep -v uptime)
both=$(bus call network.interface status '{"interface":"lan"}' | grep -v uptime)
check "per-interface object answers the same" test "$one" = "$both"
check "ifstatus" sh -c "ifstatus wan | grep -q '\"address\": *\"10.44.0.2\"'"
check "ifstatus of an unknown interface" sh -c "! ifstatus nope 2>$T/err && grep -q 'Interface nope not found' $T/err"

# Only root may send handler reports or add interfaces.
nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
check "others may read the status" sh -c "setpriv --reuid=nobody --regid=nogroup --clear-groups cbus -s $S call network.interface status '{\"interface\":\"wan\"}' >/dev/null"
check "others may not send handler reports" sh -c "! setpriv --reuid=nobody --regid=nogroup --clear-groups cbus -s $S call network.interface notify_proto '{\"interface\":\"wan6\",\"action\":1,\"command\":[\"/bin/touch\",\"/tmp/owned\"]}' 2>$T/err && grep -q 'Permission denied' $T/err"
check "others may not add interfaces" sh -c "! setpriv --reuid=nobody --regid=nogroup --clear-groups cbus -s $S call network add_dynamic '{\"name\":\"evil\",\"proto\":\"static\",\"ifname\":\"spare0\",\"ipaddr\":\"10.1.1.1/24\"}'"
check "the refused report ran nothing" sh -c "sleep 0.2; [ ! -e /tmp/owned ]"

# Devices, handlers, radios.
mac=$(ip -j link show br-lan | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["address"])')
check "bridge device status" "$cmp" --subset "$(devstatus br-lan)" \
	"{\"up\":true,\"type\":\"bridge\",\"macaddr\":\"$mac\",\"bridge-members\":[\"lan0\"],
	\"statistics\":{}}"
check "device statistics" sh -c "devstatus wan0 | grep -q '\"rx_packets\"'"
check "devstatus of an unknown device" sh -c "! devstatus nosuch 2>/dev/null"
check "protocol handlers" "$cmp" --subset "$(bus call network get_proto_handlers)" \
	'{"static":{"no_device":false},"dhcp":{"no_device":false},"dhcpv6":{"no_device":false}}'
check "wireless radios are reported down" "$cmp" "$(bus call network.wireless status)" \
	'{"radio0":{"up":false,"pending":false,"config":{"channel":"6","country":"DE"},
	"interfaces":[{"section":"default_radio0","config":{"device":"radio0","network":"lan",
	"mode":"ap","ssid":"Corvane"}}]}}'

# The resolver file: every up interface's servers, written whole.
check "resolver file" sh -c "printf '# Interface lan\nnameserver 192.168.77.53\nsearch lan.test\n# Interface wan6\nnameserver 2001:db8:6::53\n# Interface wan4\nnameserver 10.55.0.53\nsearch dhcp.test\n' | cmp - /tmp/resolv.conf.d/resolv.conf.auto"
check "no temporary resolver file left" sh -c "[ \$(ls /tmp/resolv.conf.d) = resolv.conf.auto ]"
check "registration raised cbus.object.add" grep -q '"path": *"network.interface"' "$T/objects.log"

# The 6in4 handler: its own tunnel device and its addresses, or a clear
# error where the kernel has no such tunnels.
check "6in4 handler creates its own device" "$cmp" --subset "$(bus call network get_proto_handlers)" \
	'{"6in4":{"no_device":true}}'
if [ -n "$have_sit" ]; then
	check "6in4 tunnel device" sh -c "ip -d -j link show 6in4-tun | grep -q '\"info_kind\":\"sit\"'"
	check "6in4 address" ip_has 6in4-tun 2001:db8:77::2/64
	check "6in4 default route" route_has -6 '{"dst":"default","dev":"6in4-tun"}'
	check "6in4 status table" "$cmp" --subset "$(ifstatus tun)" '{"up":true,"proto":"6in4","l3_device":"6in4-tun"}'
else
	wait_for 5 sh -c "ifstatus tun | grep -q TUNNEL_FAILED"
	check "6in4 without kernel support fails clearly" "$cmp" --subset "$(ifstatus tun)" \
		'{"up":false,"errors":[{"code":"TUNNEL_FAILED"}]}'
fi

# The dhcp handler against a real DHCP server.
wan4_json=$(bus call network.interface status '{"interface":"wan4"}')
wan4_addr=$(echo "$wan4_json" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["ipv4-address"][0]["address"])')
check "dhcp lease from the pool" sh -c "case $wan4_addr in 10.55.0.5[0-9]|10.55.0.60) ;; *) exit 1 ;; esac"
check "dhcp address in the kernel" ip_has dhcp0 "$wan4_addr/24"
check "dhcp default route" route_has -4 '{"dst":"default","gateway":"10.55.0.1","dev":"dhcp0"}'
check "dhcp status table" "$cmp" --subset "$wan4_json" '{"up":true,"proto":"dhcp","l3_device":"dhcp0",
	"ipv4-address":[{"mask":24}],"route":[{"target":"0.0.0.0","mask":0,"nexthop":"10.55.0.1"}],
	"dns-server":["10.55.0.53"],"dns-search":["dhcp.test"],"data":{"leasetime":3600}}'
check "dhcp server saw our host name" grep -q corvane-test "$T/dnsmasq.leases"

# ifup of the running DHCP interface renews: the same client asks again, the
# interface stays up.
acks() { grep -c DHCPACK "$T/dnsmasq.log"; }
acks_above() { [ "$(acks)" -gt "$1" ]; }
pid0=$(cat /var/run/udhcpc-dhcp0.pid 2>/dev/null) acks0=$(acks)
ifup wan4
check "ifup of an up DHCP interface renews" wait_for 10 acks_above "$acks0"
check "the same client renewed" sh -c "[ -n '$pid0' ] && [ \"\$(cat /var/run/udhcpc-dhcp0.pid)\" = '$pid0' ] && kill -0 $pid0"
check "still up after the renewal" iface_up wan4

# The dhcpv6 handler: the client's command line and what it reported.
check "dhcpv6 client command line" sh -c "[ \"\$(cat $T/rozud6a.args)\" = '-s /lib/razura/dhcpv6.script -P60 -k -r23 -t120 wan6' ]"
check "dhcpv6 client environment" grep -qx 'INTERFACE=wan6' "$T/rozud6a.env"
check "dhcpv6 address" ip_has wan6 2001:db8:6::10/128
check "dhcpv6 source-restricted default route" route_has -6 '{"dst":"default","gateway":"fe80::1","dev":"wan6","from":"2001:db8:60::/60"}'
check "RA MTU written" sh -c "[ \$(cat /proc/sys/net/ipv6/conf/wan6/mtu) = 1400 ]"
check "dhcpv6 status table" "$cmp" --subset "$(bus call network.interface status '{"interface":"wan6"}')" \
	'{"up":true,"proto":"dhcpv6","l3_device":"wan6",
	"ipv6-address":[{"address":"2001:db8:6::10","mask":128}],
	"ipv6-prefix":[{"address":"2001:db8:60::","mask":60}],"dns-server":["2001:db8:6::53"]}'

# Link changes: the bridge loses its carrier with its only port and gets it
# back; each change is announced once, the interface stays up. (Carrier
# settling right after the start may have been announced already.)
links() { grep -c "iface iflink guest br-guest" "$T/hotplug.log"; }
has_links() { [ "$(links)" = "$1" ]; }
sleep 0.5
l0=$(links) n0=$(events "$T/notify.log" interface.link guest) e0=$(events "$T/events.log" interface.link guest)
ip link set guest0 down
wait_for 5 has_links $((l0 + 1))
check "carrier loss announced" has_links $((l0 + 1))
check "interface stays up without carrier" iface_up guest
ip link set guest0 up
wait_for 5 has_links $((l0 + 2))
check "carrier back announced" has_links $((l0 + 2))
wait_for 3 count_is "$T/notify.log" interface.link guest $((n0 + 2))
check "link notifications" count_is "$T/notify.log" interface.link guest $((n0 + 2))
check "link bus events" count_is "$T/events.log" interface.link guest $((e0 + 2))

# ifdown: addresses gone, the others untouched, and the change announced.
ifdown lan || die "ifdown lan failed"
wait_for 5 ip_lacks br-lan 192.168.77.1/24
check "ifdown removes the addresses" ip_lacks br-lan 192.168.77.1/24
check "ifdown leaves wan alone" ip_has wan0 10.44.0.2/24
check "the alias goes down with its parent" ip_lacks br-lan 192.168.79.1/24
check "status after ifdown" "$cmp" --subset "$(ifstatus lan)" '{"up":false,"ipv4-address":[]}'
wait_for 5 grep -q "iface ifdown lan br-lan" "$T/hotplug.log"
check "ifdown hotplug call" grep -qx "iface ifdown lan br-lan" "$T/hotplug.log"
wait_for 3 count_is "$T/notify.log" interface.down lan 1
check "ifdown notification" count_is "$T/notify.log" interface.down lan 1
check "ifdown bus event" count_is "$T/events.log" interface.down lan 1
check "resolver file without lan" sh -c "! grep -q 192.168.77.53 /tmp/resolv.conf.d/resolv.conf.auto"

ifup lan || die "ifup lan failed"
wait_for 5 ip_has br-lan 192.168.77.1/24
check "ifup brings the address back" ip_has br-lan 192.168.77.1/24
wait_for 5 ip_has br-lan 192.168.79.1/24
check "the alias comes back with its parent" ip_has br-lan 192.168.79.1/24
wait_for 5 grep -q "iface ifup lan br-lan" "$T/hotplug.log"
wait_for 3 count_is "$T/notify.log" interface.up lan 1
check "ifup notification" count_is "$T/notify.log" interface.up lan 1
check "ifup bus event" count_is "$T/events.log" interface.up lan 2

# A reload applies only what changed: lan gets its new address, wan keeps
# running without a down.
sed -i "s/192.168.77.1'/192.168.78.1'/" /etc/config/network
bus call network reload || die "reload failed"
wait_for 5 ip_has br-lan 192.168.78.1/24
check "reload applies the new address" ip_has br-lan 192.168.78.1/24
check "reload removes the old address" ip_lacks br-lan 192.168.77.1/24
check "reload leaves unchanged interfaces alone" sh -c "! grep -q 'ifdown wan ' $T/hotplug.log"

# A file that cannot be read keeps everything running, with a clear message.
cp /etc/config/network "$T/network.good"
printf "config interface 'lan'\n\toption proto 'static\n" >/etc/config/network
check "unreadable configuration is refused" sh -c "! cbus -s $S call network reload"
check "its reason is logged" grep -q "Failed to load the network configuration.*Parse error.*keeping the running configuration" "$T/razura.log"
check "interfaces keep running" ip_has br-lan 192.168.78.1/24
cp "$T/network.good" /etc/config/network

# Bringing up the auto 0 interface; a dynamic interface from add_dynamic.
ifup spare
wait_for 5 ip_has spare0 10.98.0.1/24
check "ifup of an auto 0 interface" ip_has spare0 10.98.0.1/24
bus call network add_dynamic '{"name":"dyn","proto":"static","ifname":"spare0","ipaddr":"10.97.0.1/24"}' ||
	die "add_dynamic failed"
wait_for 5 ip_has spare0 10.97.0.1/24
check "dynamic interface" "$cmp" --subset "$(ifstatus dyn)" '{"up":true,"dynamic":true}'
bus call network add_dynamic '{"name":"dyndev","proto":"static","device":"spare0","ipaddr":"10.96.0.1/24"}' ||
	die "add_dynamic with device failed"
check "dynamic interface on its device option" wait_for 5 ip_has spare0 10.96.0.1/24
check "dynamic interface with a taken name" sh -c "! cbus -s $S call network add_dynamic '{\"name\":\"lan\",\"proto\":\"static\"}'"
check "bad add_dynamic arguments" sh -c "! cbus -s $S call network add_dynamic '{\"proto\":\"static\"}'"

# A reload that changes a shell-handled interface restarts its client with
# the new options once the old one has been torn down; a removed section
# takes its interface and bus object away.
sed -i "s/option reqprefix '60'/option reqprefix '56'/; /^config interface 'ghost'/,/^\$/d" /etc/config/network
bus call network reload || die "second reload failed"
wait_for 5 grep -qs -- -P56 "$T/rozud6a.args"
check "changed handler options restart the client" sh -c "[ \"\$(cat $T/rozud6a.args)\" = '-s /lib/razura/dhcpv6.script -P56 -k -r23 -t120 wan6' ]"
check "the old client was stopped first" grep -qx TERM "$T/rozud6a.signals"
wait_for 5 iface_up wan6
check "restarted interface is up again" iface_up wan6
check "removed interface leaves the dump" sh -c "! cbus -s $S call network.interface dump | grep -q ghost"
check "removed interface object is gone" sh -c "! cbus -s $S list network.interface.ghost >/dev/null 2>&1"
check "other objects stay" sh -c "cbus -s $S list network.interface.lan >/dev/null"

# ifdown of the shell-handled interface stops its client.
: >"$T/rozud6a.signals"
ifdown wan6
wait_for 5 ip_lacks wan6 2001:db8:6::10/128
wait_for 5 grep -qsx TERM "$T/rozud6a.signals"
check "ifdown stops the client" grep -qx TERM "$T/rozud6a.signals"
check "dhcpv6 address removed" ip_lacks wan6 2001:db8:6::10/128
wait_for 5 grep -q "iface ifdown wan6 wan6" "$T/hotplug.log"
check "dhcpv6 ifdown hotplug call" grep -qx "iface ifdown wan6 wan6" "$T/hotplug.log"
check "dump after the changes" sh -c "/usr/bin/python3 -c '
import json, subprocess
d = json.loads(subprocess.check_output([\"cbus\", \"-s\", \"$S\", \"call\", \"network.interface\", \"dump\"]))
assert [i[\"interface\"] for i in d[\"interface\"]] == [\"lanalias\", \"lan\", \"guest\", \"wan\", \"bad\", \"spare\", \"wan6\", \"tun\", \"wan4\", \"dyn\", \"dyndev\"], d'"

if [ -n "$have_sit" ]; then
	ifdown tun
	wait_for 5 sh -c "! ip link show 6in4-tun 2>/dev/null"
	check "6in4 teardown removes the tunnel" sh -c "! ip link show 6in4-tun 2>/dev/null"
fi

# Hotplug calls ran one at a time, each with the "iface" argument.
check "hotplug calls never overlap" sh -c "! grep -q OVERLAP $T/hotplug.log"

# The bus daemon restarts: the interfaces keep running and the objects come
# back on the new bus.
kill "$cbpid"
wait_gone "$cbpid" 5
check "interfaces keep running without the bus" ip_has wan0 10.44.0.2/24
cbusd -s "$S" -A "$T/acl" 2>>"$T/cbusd.log" &
wait_for 10 sh -c "cbus -s $S list network.interface.wan >/dev/null 2>&1"
check "objects are published again" sh -c "cbus -s $S list network.interface.wan >/dev/null"
check "status after the bus restart" "$cmp" --subset "$(ifstatus wan)" '{"up":true,"ipv4-address":[{"address":"10.44.0.2"}]}'
check "the daemon logged the reconnection" grep -q "Connected to the bus again" "$T/razura.log"

# Ending the daemon removes what it set up.
kill "$rzpid"
wait_gone "$rzpid" 5
check "daemon exit removes addresses" ip_lacks wan0 10.44.0.2/24
check "daemon exit removes its bridge" sh -c "! ip link show br-lan 2>/dev/null"

if [ "$failures" -ne 0 ]; then
	sed 's/^/razura: /' "$T/razura.log" >&2
	echo "hotplug log:" >&2
	cat "$T/hotplug.log" >&2
fi
echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
