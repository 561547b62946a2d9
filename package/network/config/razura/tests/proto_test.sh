#!/bin/sh
# The shell side of the handler contract without the daemon: the dhcpv6
# handler's client command line and environment, and what dhcpv6.script and
# dhcp.script report for a table of client environments. A stand-in `cbus`
# records every call; the reports are compared as JSON. Runs in the sandbox
# (the device's file tree) under BusyBox sh.
set -u
top=$(cd "$(dirname "$0")/../../../../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/sandbox.sh"
vt_need_root
vt_tmpdir T proto
src=$top/package/network/config/razura/files/lib/razura

if [ "${1-}" != inner ]; then
	sandbox_run --bind "$T" -- /bin/busybox sh "$top/package/network/config/razura/tests/proto_test.sh" inner "$T"
	exit $?
fi

T=$2
cmp=$top/tests/lib/json-compare
failures=0
checks=0
last_bad=-1
# A check fails once however many of its parts do.
bad() {
	echo "FAIL: $*" >&2
	[ "$last_bad" = "$checks" ] && return
	last_bad=$checks
	failures=$((failures + 1))
}

# The stand-in bus tool: one line per call, "<object> <method> <json>".
mkdir -p "$T/bin"
cat >"$T/bin/cbus" <<'EOF'
#!/bin/sh
[ "$1" = -s ] && shift 2
[ "$1" = call ] || exit 2
printf '%s %s %s\n' "$2" "$3" "${4-}" >>"$CALLS"
EOF
chmod +x "$T/bin/cbus"
PATH=$T/bin:$PATH
CALLS=$T/calls
export PATH CALLS
RAZURA_DIR=/lib/razura
export RAZURA_DIR
script=/lib/razura/dhcpv6.script

# expect NAME OBJECT METHOD JSON [--subset]: the only recorded call.
expect() {
	checks=$((checks + 1))
	if [ "$(wc -l <"$CALLS")" -ne 1 ]; then
		bad "$1: expected one call, got: $(cat "$CALLS")"
		return
	fi
	read -r obj method json <"$CALLS"
	[ "$obj $method" = "$2 $3" ] || { bad "$1: called $obj $method"; return; }
	"$cmp" ${5-} "$json" "$4" 2>"$T/diff" || bad "$1: $(cat "$T/diff")"
}

# --- the dhcpv6 handler: options -> client command line and environment ---
# handler NAME OPTIONS-JSON EXPECTED-COMMAND-JSON-ARRAY EXPECTED-ENV-ARRAY
handler() {
	: >"$CALLS"
	checks=$((checks + 1))
	/bin/busybox sh /lib/razura/proto/dhcpv6.sh dhcpv6 setup wan6 "$2" eth9 ||
		bad "$1: handler failed"
	checks=$((checks - 1))
	expect "$1" network.interface notify_proto \
		"{\"action\":1,\"interface\":\"wan6\",\"command\":$3,\"env\":$4}"
}

handler "defaults" '{"proto":"dhcpv6"}' \
	"[\"rozud6a\",\"-s\",\"$script\",\"-P0\",\"-t120\",\"eth9\"]" \
	'["INTERFACE=wan6","FAKE_ROUTES=1"]'
handler "every flag" '{"reqaddress":"force","reqprefix":"no","clientid":"000300010a0b0c0d0e0f",
	"defaultreqopts":"0","noslaaconly":"1","forceprefix":"1","norelease":"1","noserverunicast":"1",
	"noclientfqdn":"1","noacceptreconfig":"1","ifaceid":"::1:2","vendorclass":"0000abcd",
	"userclass":"corvane","keep_ra_dnslifetime":"1","ra_holdoff":"5","reqopts":["23","24"],
	"sendopts":["15:abc","16:def"],"soltimeout":"30"}' \
	"[\"rozud6a\",\"-s\",\"$script\",\"-Nforce\",\"-c000300010a0b0c0d0e0f\",\"-R\",\"-S\",\"-F\",\"-k\",
	\"-U\",\"-f\",\"-a\",\"-i::1:2\",\"-V0000abcd\",\"-ucorvane\",\"-L\",\"-m5\",\"-r23\",\"-r24\",
	\"-x15:abc\",\"-x16:def\",\"-t30\",\"eth9\"]" \
	'["INTERFACE=wan6","FAKE_ROUTES=1"]'
handler "flags off, prefix length" '{"reqprefix":"56","defaultreqopts":"1","noslaaconly":"0",
	"forceprefix":"0","norelease":"0","reqaddress":"none"}' \
	"[\"rozud6a\",\"-s\",\"$script\",\"-Nnone\",\"-P56\",\"-t120\",\"eth9\"]" \
	'["INTERFACE=wan6","FAKE_ROUTES=1"]'
handler "values stay one argument" '{"userclass":"a b *","reqprefix":"auto","reqopts":"23"}' \
	"[\"rozud6a\",\"-s\",\"$script\",\"-P0\",\"-ua b *\",\"-r23\",\"-t120\",\"eth9\"]" \
	'["INTERFACE=wan6","FAKE_ROUTES=1"]'
handler "exports" '{"ip6prefix":"2001:db8:100::/48","iface_dslite":"ds","iface_map":"mp",
	"iface_464xlat":"0","delegate":"0","zone_dslite":"z1","zone_map":"z2","zone_464xlat":"z3",
	"zone":"wan","encaplimit_dslite":"4","encaplimit_map":"ignore","fakeroutes":"0",
	"sourcefilter":"0","extendprefix":"1"}' \
	"[\"rozud6a\",\"-s\",\"$script\",\"-P0\",\"-t120\",\"eth9\"]" \
	'["INTERFACE=wan6","USERPREFIX=2001:db8:100::/48","IFACE_DSLITE=ds","IFACE_MAP=mp",
	"IFACE_464XLAT=0","IFACE_DSLITE_DELEGATE=0","IFACE_MAP_DELEGATE=0","ZONE_DSLITE=z1",
	"ZONE_MAP=z2","ZONE_464XLAT=z3","ZONE=wan","ENCAPLIMIT_DSLITE=4","ENCAPLIMIT_MAP=ignore",
	"NOSOURCEFILTER=1","EXTENDPREFIX=1"]'

: >"$CALLS"
/bin/busybox sh /lib/razura/proto/dhcpv6.sh dhcpv6 teardown wan6 '{}' eth9
expect "teardown" network.interface notify_proto '{"action":2,"signal":"TERM","interface":"wan6"}'

: >"$CALLS"
out=$(/bin/busybox sh /lib/razura/proto/dhcpv6.sh "" dump)
checks=$((checks + 1))
[ "$out" = "dhcpv6 0" ] || bad "dump: '$out'"
[ ! -s "$CALLS" ] || bad "dump called the bus"

# --- dhcpv6.script: client environment -> report ---
# event NAME STATE EXPECTED-JSON|none VAR=VALUE...
event() {
	_name=$1 _state=$2 _want=$3 _sub=
	shift 3
	_n=$#
	while [ "$_n" -gt 0 ]; do
		_a=$1
		shift
		_n=$((_n - 1))
		if [ "$_a" = --subset ]; then _sub=--subset; else set -- "$@" "$_a"; fi
	done
	: >"$CALLS"
	checks=$((checks + 1))
	env -i PATH="$PATH" CALLS="$CALLS" RAZURA_DIR=/lib/razura INTERFACE=wan6 "$@" \
		/bin/busybox sh "$script" eth9 "$_state" || bad "$_name: script failed"
	checks=$((checks - 1))
	if [ "$_want" = none ]; then
		checks=$((checks + 1))
		[ ! -s "$CALLS" ] || bad "$_name: unexpected call $(cat "$CALLS")"
		return
	fi
	expect "$_name" network.interface notify_proto "$_want" $_sub
}

lease='ADDRESSES=2001:db8:1::10/128,3600,7200'
event "bound" bound '{"action":0,"interface":"wan6","ifname":"*","link-up":true,
	"ipaddr":[],
	"ip6addr":[{"ipaddr":"2001:db8:1::10","mask":"128","preferred":"3600","valid":"7200"}],
	"routes":[],
	"routes6":[
		{"target":"::","netmask":"0","gateway":"fe80::1","metric":"512","valid":"1800",
		 "source":"2001:db8:2::/56"},
		{"target":"::","netmask":"0","gateway":"fe80::1","metric":"512","valid":"1800",
		 "source":"2001:db8:1::10/128"}],
	"dns":["2001:db8::53","2001:db8::54"],
	"dns_search":["example.com","ra.example"],
	"ip6prefix":[{"address":"2001:db8:2::","mask":"56","preferred":"3000","valid":"6000"}],
	"data":{}}' \
	"$lease" 'PREFIXES=2001:db8:2::/56,3000,6000' 'RDNSS=2001:db8::53' \
	'RA_DNS=2001:db8::53 2001:db8::54' 'DOMAINS=example.com' 'RA_DOMAINS=ra.example' \
	'RA_ROUTES=::/0,fe80::1,1800,512'
event "RA addresses once" informed '{"ip6addr":[
	{"ipaddr":"2001:db8:1::10","mask":"128","preferred":"3600","valid":"7200"},
	{"ipaddr":"2001:db8:7::1","mask":"64","preferred":"10","valid":"20"}]}' \
	"$lease" 'RA_ADDRESSES=2001:db8:1::10/128,1,2 2001:db8:7::1/64,10,20' --subset
event "fake default route" updated '{"routes6":[{"target":"::","netmask":"0",
	"gateway":"fe80::2","metric":"4096"}]}' "$lease" FAKE_ROUTES=1 'SERVER=fe80::2 fe80::3' --subset
event "no fake route with RA data" rebound '{"routes6":[{"target":"2001:db8:9::","netmask":"48",
	"gateway":"fe80::1","metric":"256","valid":"60","source":"2001:db8:1::10/128"}]}' \
	"$lease" FAKE_ROUTES=1 'SERVER=fe80::2' 'RA_ROUTES=2001:db8:9::/48,fe80::1,60,256' --subset
event "no source filter" bound '{"routes6":[{"target":"::","netmask":"0","gateway":"fe80::1",
	"metric":"512","valid":"1800"}]}' \
	"$lease" NOSOURCEFILTER=1 'PREFIXES=2001:db8:2::/56,3000,6000' 'RA_ROUTES=::/0,fe80::1,1800,512' --subset
event "on-link prefix needs no source" bound '{"routes6":[
	{"target":"2001:db8:2::","netmask":"56","metric":"256","valid":"600"},
	{"target":"2001:db8:2::","netmask":"56","metric":"256","valid":"600",
	 "source":"2001:db8:1::10/128"}]}' \
	"$lease" 'PREFIXES=2001:db8:2::/56,3000,6000' 'RA_ROUTES=2001:db8:2::/56,,600,256' --subset
event "extended prefix" bound '{"ip6prefix":[{"address":"2001:db8:5::1","mask":"64",
	"preferred":"100","valid":"200"}]}' 'ADDRESSES=2001:db8:5::1/64,100,200' EXTENDPREFIX=1 --subset
event "user prefix" bound '{"ip6prefix":[{"address":"2001:db8:100::","mask":"48"}]}' \
	'USERPREFIX=2001:db8:100::/48' --subset
event "data fields" bound '{"data":{"cer":"2001:db8::c","passthru":"00170010","zone":"wan"}}' \
	"$lease" 'CER=2001:db8::c' PASSTHRU=00170010 ZONE=wan --subset
event "ra-updated without addresses" ra-updated none 'RDNSS=2001:db8::53'
event "ra-updated with addresses" ra-updated '{"link-up":true}' "$lease" --subset
for st in started stopped unbound; do
	event "$st clears" $st '{"action":0,"interface":"wan6","ifname":"*","link-up":false,
		"ipaddr":[],"ip6addr":[],"routes":[],"routes6":[],"dns":[],"dns_search":[],
		"ip6prefix":[]}' "$lease"
done
event "hostile values stay data" bound '{"dns_search":["$(touch","/tmp/pwned)","`touch","/tmp/pwned2`"]}' \
	"$lease" 'DOMAINS=$(touch /tmp/pwned) `touch /tmp/pwned2`' --subset
checks=$((checks + 1))
[ ! -e /tmp/pwned ] && [ ! -e /tmp/pwned2 ] || bad "a value was executed"

# Sub-interfaces: only when the matching handler exists.
printf '. /lib/razura/razura-proto.sh\ninit_proto "$@"\nadd_protocol dslite\n' >/lib/razura/proto/dslite.sh
: >"$CALLS"
env -i PATH="$PATH" CALLS="$CALLS" RAZURA_DIR=/lib/razura INTERFACE=wan6 "$lease" AFTR=aftr.example \
	ZONE_DSLITE=wan /bin/busybox sh "$script" eth9 bound
checks=$((checks + 1))
tail -n 1 "$CALLS" >"$T/last"
read -r obj method json <"$T/last"
[ "$obj $method" = "network add_dynamic" ] || bad "dslite: no add_dynamic: $(cat "$CALLS")"
"$cmp" "$json" '{"name":"wan6_4","proto":"dslite","peeraddr":"aftr.example","tunlink":"wan6",
	"zone":"wan"}' 2>"$T/diff" || bad "dslite: $(cat "$T/diff")"
: >"$CALLS"
env -i PATH="$PATH" CALLS="$CALLS" RAZURA_DIR=/lib/razura INTERFACE=wan6 "$lease" 'MAPE=type=map-e' \
	/bin/busybox sh "$script" eth9 bound
checks=$((checks + 1))
[ "$(wc -l <"$CALLS")" -eq 1 ] || bad "map without its handler: $(cat "$CALLS")"
rm /lib/razura/proto/dslite.sh

# A user hook runs last, with the script's arguments.
printf 'echo "$1 $2" >%s/user.out\n' "$T" >/etc/rozud6a.user
env -i PATH="$PATH" CALLS="$CALLS" RAZURA_DIR=/lib/razura INTERFACE=wan6 /bin/busybox sh "$script" eth9 started
checks=$((checks + 1))
[ "$(cat "$T/user.out" 2>/dev/null)" = "eth9 started" ] || bad "rozud6a.user not run"
rm /etc/rozud6a.user

# --- dhcp.script (udhcpc) ---
: >"$CALLS"
env -i PATH="$PATH" CALLS="$CALLS" RAZURA_DIR=/lib/razura INTERFACE=wan ip=10.0.0.5 subnet=255.255.255.0 \
	router='10.0.0.1 10.0.0.2' dns='10.0.0.53 10.0.0.54' domain=lan lease=3600 \
	/bin/busybox sh /lib/razura/dhcp.script bound
expect "dhcp bound" network.interface notify_proto '{"action":0,"interface":"wan","ifname":"*",
	"link-up":true,"ipaddr":[{"ipaddr":"10.0.0.5","mask":"255.255.255.0"}],"ip6addr":[],
	"routes":[{"target":"0.0.0.0","netmask":"0","gateway":"10.0.0.1"}],"routes6":[],
	"dns":["10.0.0.53","10.0.0.54"],"dns_search":["lan"],"ip6prefix":[],"data":{"leasetime":3600}}'
: >"$CALLS"
env -i PATH="$PATH" CALLS="$CALLS" RAZURA_DIR=/lib/razura INTERFACE=wan /bin/busybox sh /lib/razura/dhcp.script deconfig
expect "dhcp deconfig" network.interface notify_proto '{"link-up":false,"ipaddr":[]}' --subset
: >"$CALLS"
/bin/busybox sh /lib/razura/proto/dhcp.sh dhcp setup wan '{"hostname":"ap one","reqopts":["121","42"]}' eth8
expect "dhcp handler" network.interface notify_proto '{"action":1,"interface":"wan",
	"command":["udhcpc","-p","/var/run/udhcpc-eth8.pid","-s","/lib/razura/dhcp.script","-f","-t","0",
	"-i","eth8","-x","hostname:ap one","-O","121","-O","42"],"env":["INTERFACE=wan"]}'

# --- the 6in4 handler: tunnel, report, and the broker update ---
# Stand-ins for ip (records), the HTTP client (fails its first try, records
# its arguments and the credential file) and the logger.
cat >"$T/bin/ip" <<EOF
#!/bin/sh
echo "\$*" >>"$T/ip.log"
EOF
cat >"$T/bin/wget" <<EOF
#!/bin/sh
echo "\$*" >>"$T/wget.args"
for a; do
	case \$a in --config=*)
		cat "\${a#--config=}" >"$T/wget.config"
		stat -c %a "\${a#--config=}" >"$T/wget.mode" ;;
	esac
done
[ -e "$T/wget.tried" ] && exit 0
: >"$T/wget.tried"
exit 4
EOF
cat >"$T/bin/logger" <<EOF
#!/bin/sh
echo "\$*" >>"$T/logger.log"
EOF
chmod +x "$T/bin/ip" "$T/bin/wget" "$T/bin/logger"

: >"$CALLS"
/bin/busybox sh /lib/razura/proto/6in4.sh 6in4 setup tun '{"peeraddr":"192.0.2.1","ipaddr":"198.51.100.2",
	"ip6addr":"2001:db8:77::2/64","ip6prefix":"2001:db8:78::/48","mtu":"1400","tunnelid":"my tunnel&id=1",
	"username":"corvane","password":"p@ss word","updatehost":"broker.test"}' ""
expect "6in4 report" network.interface notify_proto '{"action":0,"interface":"tun","ifname":"6in4-tun",
	"link-up":true,"ip6addr":[{"ipaddr":"2001:db8:77::2","mask":"64"}],
	"routes6":[{"target":"::","netmask":"0"}],
	"ip6prefix":[{"address":"2001:db8:78::","mask":"48"}]}' --subset
checks=$((checks + 1))
grep -qx "tunnel add 6in4-tun mode sit remote 192.0.2.1 local 198.51.100.2 ttl 64" "$T/ip.log" &&
	grep -qx "link set 6in4-tun mtu 1400 up" "$T/ip.log" || bad "6in4 tunnel commands: $(cat "$T/ip.log")"
# The update runs beside the handler: one failed try, 5 s, then success.
i=0
while ! grep -qs updated "$T/logger.log" && [ $i -lt 120 ]; do sleep 0.1; i=$((i + 1)); done
checks=$((checks + 1))
[ "$(cat "$T/logger.log" 2>/dev/null)" = "-t 6in4-tun updated" ] || bad "update log: $(cat "$T/logger.log" 2>&1)"
checks=$((checks + 1))
[ "$(wc -l <"$T/wget.args")" = 2 ] || bad "update tries: $(cat "$T/wget.args")"
checks=$((checks + 1))
grep -q "https://broker.test/nic/update?hostname=my%20tunnel%26id%3D1\$" "$T/wget.args" ||
	bad "tunnel id not one query value: $(cat "$T/wget.args")"
checks=$((checks + 1))
! grep -q -e corvane -e 'p@ss' "$T/wget.args" || bad "credentials on the command line"
checks=$((checks + 1))
printf 'http_user = corvane\nhttp_password = p@ss word\n' | cmp -s - "$T/wget.config" &&
	[ "$(cat "$T/wget.mode")" = 600 ] || bad "credential file: $(cat "$T/wget.mode") $(cat "$T/wget.config")"
checks=$((checks + 1))
! ls /tmp/6in4-update.* >/dev/null 2>&1 || bad "credential file left behind"

# Three failures end the tries, logged; the update key replaces the password.
: >"$T/logger.log"
: >"$T/wget.args"
printf '#!/bin/sh\necho "$*" >>%s/wget.args\nexit 4\n' "$T" >"$T/bin/wget"
: >"$CALLS"
/bin/busybox sh /lib/razura/proto/6in4.sh 6in4 setup tun '{"peeraddr":"192.0.2.1","tunnelid":"t1",
	"username":"u","password":"pw","updatekey":"key","updatehost":"broker.test"}' ""
i=0
while ! grep -qs failed "$T/logger.log" && [ $i -lt 150 ]; do sleep 0.1; i=$((i + 1)); done
checks=$((checks + 1))
[ "$(cat "$T/logger.log")" = "-t 6in4-tun update failed" ] && [ "$(wc -l <"$T/wget.args")" = 3 ] ||
	bad "failed update: $(cat "$T/logger.log") / $(cat "$T/wget.args")"

# No peer address: a clear error and no tunnel.
: >"$CALLS"
: >"$T/ip.log"
/bin/busybox sh /lib/razura/proto/6in4.sh 6in4 setup tun '{"ip6addr":"2001:db8::2/64"}' "" && bad "no failure"
checks=$((checks + 1))
head -n 1 "$CALLS" | grep -q '"error":\["MISSING_ADDRESS"\]' || bad "missing peer: $(cat "$CALLS")"
checks=$((checks + 1))
[ ! -s "$T/ip.log" ] || bad "tunnel made without a peer"

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
