#!/bin/sh
# The ppp and pppoe handlers with razura, against a stand-in pppd (this
# machine's kernel has no PPP; the test against pppoe-server runs in the
# kernel test bed's guest): the pppd command line each configuration gives,
# the credentials in a root-only options file and never on the command line,
# the state pppd's scripts report (address, default route, name servers, the
# DHCPv6 interface of an IPv6 link), a handler offered only with its plug-in,
# errors, and the way down through pppd's down script.
# Tools by full path (BusyBox's applets go first otherwise).
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/wait.sh"

if [ "${1-}" != inner ]; then
	. "$top/tests/lib/sandbox.sh"
	vt_need_root
	for f in sbin/razura sbin/cbusd bin/cbus lib/razura/proto/ppp.sh; do
		[ -e "${VANE_ROOT:?}/$f" ] || skip "$f is not built"
	done
	vt_tmpdir T rzppp
	sandbox_run --net --bind "$T" -- /bin/busybox sh "$top/tests/integration/razura_ppp_test.sh" inner "$T"
	exit $?
fi

T=$2
failures=0
checks=0
die() {
	echo "FAIL: $*" >&2
	[ -f "$T/razura.log" ] && sed 's/^/razura: /' "$T/razura.log" >&2
	exit 1
}
cmp=$top/tests/lib/json-compare
status() { cbus call network.interface status "{\"interface\":\"$1\"}" 2>/dev/null; }
iface_up() { status "$1" | grep -q '"up":true'; }
iface_down() { status "$1" | grep -q '"up":false'; }

# The stand-in pppd (whose options the real pppd 2.4.9 parses; checked with
# its dryrun): records its arguments and options file, makes the link
# device, then plays pppd's part: ip-up (and ipv6-up with +ipv6) with the
# peer's addresses and name servers; on SIGTERM the down script.
[ -x /usr/sbin/pppd ] && cp /usr/sbin/pppd /tmp/real-pppd
cat >/usr/sbin/pppd <<EOF
#!/bin/sh
T=$T
EOF
cat >>/usr/sbin/pppd <<'EOF'
ipparam= link= file= ipv6= up=/etc/ppp/ip-up down=/etc/ppp/ip-down up6=/etc/ppp/ipv6-up
prev=
for a in "$@"; do
	case $prev in
	ipparam) ipparam=$a ;;
	ifname) link=$a ;;
	file) file=$a ;;
	ip-up-script) up=$a ;;
	ip-down-script) down=$a ;;
	esac
	[ "$a" = +ipv6 ] && ipv6=1
	prev=$a
done
printf '%s\n' "$@" >"$T/pppd.$ipparam.args"
if [ -n "$file" ]; then
	cp "$file" "$T/pppd.$ipparam.options"
	stat -c %a "$file" >"$T/pppd.$ipparam.mode"
fi
/usr/sbin/ip link add "$link" type veth peer name "${link}x"
/usr/sbin/ip link set "$link" up
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DNS1=10.64.0.53 DNS2=10.64.0.54 \
	"$up" "$link" /dev/null 0 10.64.0.2 10.64.0.1 "$ipparam"
[ -n "$ipv6" ] && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$up6" "$link" /dev/null 0 fe80::2 fe80::1 "$ipparam"
trap 'env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$down" "$link" /dev/null 0 10.64.0.2 10.64.0.1 "$ipparam"; /usr/sbin/ip link del "$link"; echo "$ipparam" >>"$T/pppd.terminated"; exit 0' TERM
while :; do sleep 0.1; done
EOF
chmod 755 /usr/sbin/pppd
# The DHCPv6 client of the IPv6 link: one that waits.
printf '#!/bin/sh\necho "$@" >%s/rozud6a.args\nexec sleep 1000\n' "$T" >/usr/sbin/rozud6a
chmod 755 /usr/sbin/rozud6a
# pppoe is offered where pppd's PPPoE plug-in is installed.
mkdir -p /usr/lib/pppd/2.4.9
: >/usr/lib/pppd/2.4.9/rp-pppoe.so

/usr/sbin/ip link add wan0 type veth peer name wan0p
mkdir -p /etc/config
cat >/etc/config/network <<'EOF'
config interface 'wan'
	option ifname 'wan0'
	option proto 'pppoe'
	option username 'user@isp'
	option password 'se"cr\et $(touch /tmp/pwned) 1'
	option ac 'AC1'
	option service 'internet'
	option keepalive '3 7'
	option mtu '1492'
	option host_uniq '0a0b'

config interface 'dial'
	option proto 'ppp'
	option device '/dev/ttyUSB9'
	option ipv6 '0'
	option demand '60'

config interface 'nomodem'
	option proto 'ppp'

config interface 'badka'
	option ifname 'wan0p'
	option proto 'pppoe'
	option keepalive 'often'
EOF

cbusd 2>"$T/cbusd.log" &
wait_for_socket /var/run/cbus/cbus.sock 5 || die "cbusd did not start"
razura -S -h /bin/true 2>"$T/razura.log" &
rzpid=$!
wait_for 10 iface_up wan || die "wan did not come up: $(status wan)"
wait_for 10 iface_up dial || die "dial did not come up: $(status dial)"

check "handlers: ppp makes its device, pppoe is offered" "$cmp" --subset "$(cbus call network get_proto_handlers)" \
	'{"ppp":{"no_device":true},"pppoe":{"no_device":false}}'
check "pppoe command line" sh -c "[ \"\$(tr '\n' ' ' <$T/pppd.wan.args)\" = 'nodetach ipparam wan ifname pppoe-wan maxfail 1 usepeerdns nodefaultroute lcp-echo-interval 7 lcp-echo-failure 3 lcp-echo-adaptive mtu 1492 mru 1492 +ipv6 ip-up-script /lib/razura/ppp-up ip-down-script /lib/razura/ppp-down file /var/run/ppp-wan.options plugin rp-pppoe.so rp_pppoe_ac AC1 rp_pppoe_service internet host-uniq 0a0b nic-wan0 ' ] || cat $T/pppd.wan.args"
cat >"$T/options.want" <<'EOF'
user "user@isp"
password "se\"cr\\et $(touch /tmp/pwned) 1"
EOF
check "credentials in the options file, quoted for pppd" cmp "$T/options.want" "$T/pppd.wan.options"
# Debian's pppd takes these options (it stops at the missing kernel support,
# after reading them all).
real_pppd_parses() {
	[ -x /tmp/real-pppd ] || { echo "(pppd is not installed)"; return 0; }
	set -f
	# shellcheck disable=SC2046
	out=$(/tmp/real-pppd $(cat "$1") dryrun 2>&1)
	set +f
	case $out in
	*unrecognized* | *Usage:* | *"invalid"* | *"Can't"*) echo "$out"; return 1 ;;
	esac
}
check "pppd 2.4.9 parses the pppoe options" real_pppd_parses "$T/pppd.wan.args"
# pppd takes a device name only for a character device (this one is /dev/null's)
rm -f /dev/ttyUSB9; mknod /dev/ttyUSB9 c 1 3
check "and the ppp ones" real_pppd_parses "$T/pppd.dial.args"
check "the options file is root's only" sh -c "[ \$(cat $T/pppd.wan.mode) = 600 ]"
check "no password on the command line" sh -c "! grep -q secr $T/pppd.wan.args"
check "nothing from the password ran" sh -c "[ ! -e /tmp/pwned ]"
check "pppoe status" "$cmp" --subset "$(status wan)" '{"up":true,"proto":"pppoe","device":"wan0","l3_device":"pppoe-wan",
	"ipv4-address":[{"address":"10.64.0.2","mask":32}],"route":[{"target":"0.0.0.0","mask":0,"nexthop":"0.0.0.0"}],
	"dns-server":["10.64.0.53","10.64.0.54"]}'
check "the link's DHCPv6 interface" wait_for 5 sh -c "cbus call network.interface status '{\"interface\":\"wan_6\"}' | tr -d ' \t\n' | grep -q '\"proto\":\"dhcpv6\".*\"device\":\"pppoe-wan\"'"
check "its client runs on the link" wait_for 5 grep -q 'pppoe-wan$' "$T/rozud6a.args"
check "ppp command line" sh -c "[ \"\$(tr '\n' ' ' <$T/pppd.dial.args)\" = 'nodetach ipparam dial ifname ppp-dial maxfail 1 usepeerdns nodefaultroute demand idle 60 noipv6 ip-up-script /lib/razura/ppp-up ip-down-script /lib/razura/ppp-down /dev/ttyUSB9 ' ] || cat $T/pppd.dial.args"
check "ppp without credentials has no options file" sh -c "[ ! -e $T/pppd.dial.options ]"
check "ppp status" "$cmp" --subset "$(status dial)" '{"up":true,"proto":"ppp","l3_device":"ppp-dial"}'
check "ppp without a modem device" sh -c "cbus call network.interface status '{\"interface\":\"nomodem\"}' | grep -q NO_DEVICE"
check "a keepalive that is no number" sh -c "cbus call network.interface status '{\"interface\":\"badka\"}' | grep -q INVALID_KEEPALIVE"

# The way down: TERM to pppd, its down script, the interface down.
ifdown wan
check "pppd got its TERM" wait_for 6 grep -q wan "$T/pppd.terminated"
check "wan is down" wait_for 6 iface_down wan
check "the options file is gone" sh -c "[ ! -e /var/run/ppp-wan.options ]"
check "the link device went with pppd" sh -c "! /usr/sbin/ip link show pppoe-wan 2>/dev/null"
ifup wan
check "up again" wait_for 10 iface_up wan

kill "$rzpid"
wait "$rzpid"
if [ "$failures" -ne 0 ]; then
	sed 's/^/razura: /' "$T/razura.log" >&2
	echo "razura ppp: $failures of $checks checks failed"
	exit 1
fi
echo "razura ppp: $checks checks passed (stand-in pppd)"
