#!/bin/sh
# The shipped cfg tool, run as scripts run it, on a private directory.
set -u
CFG=${VANE_ROOT:?}/sbin/cfg
T=$(mktemp -d /tmp/cfg-cli.XXXXXX)
trap 'rm -rf "$T"' EXIT INT TERM
mkdir "$T/config"
C="$CFG -c $T/config -P $T/save"
failed=0

# check <title> <expected output> <command...>: output and status 0.
check() {
	title=$1 want=$2
	shift 2
	got=$("$@" 2>&1)
	st=$?
	if [ "$st" -ne 0 ] || [ "$got" != "$want" ]; then
		echo "FAIL $title (status $st)"
		echo "  want: $want"
		echo "  got:  $got"
		failed=1
	fi
}
# fails <title> <expected stderr> <command...>: status 1 and the message.
fails() {
	title=$1 want=$2
	shift 2
	got=$("$@" 2>&1 >/dev/null)
	st=$?
	if [ "$st" -ne 1 ] || [ "$got" != "$want" ]; then
		echo "FAIL $title (status $st)"
		echo "  want: $want"
		echo "  got:  $got"
		failed=1
	fi
}

cat > "$T/config/network" <<'X'
config interface 'lan'
	option proto 'static'
	list dns '1.1.1.1'
	list dns '8.8.8.8'

config route
	option target '10.0.0.0'

config route
	option target 'it'\''s'
X
: > "$T/config/dhcp"

check show-package "network.lan=interface
network.lan.proto='static'
network.lan.dns='1.1.1.1' '8.8.8.8'
network.@route[0]=route
network.@route[0].target='10.0.0.0'
network.@route[1]=route
network.@route[1].target='it'\\''s'" $C show network
check get-list "1.1.1.1 8.8.8.8" $C get network.lan.dns
check get-type "interface" $C get network.lan
check get-last "it's" $C get 'network.@route[-1].target'
check show-option "network.lan.proto='static'" $C show network.lan.proto
fails get-missing "cfg: Entry not found" $C get network.lan.nope
fails get-missing-package "cfg: Entry not found" $C get nope.lan
fails get-bad-ref "cfg: Invalid argument" $C get 'network.l;an'
fails quiet "" $C -q get network.lan.nope

# The output of show is shell: eval it and compare values.
eval "$($C show network | sed -n 's/^network\.@route\[1\]\.target=/value=/p')"
[ "$value" = "it's" ] || { echo "FAIL show-is-shell: $value"; failed=1; }

# The first-boot scripts' pattern on an empty package.
check set-section "" $C set dhcp.lan=dhcp
check set-option "" $C set dhcp.lan.start=100
check add-list "" $C add_list dhcp.lan.ra_flags=managed-config
check add-list2 "" $C add_list dhcp.lan.ra_flags=other-config
name=$($C add dhcp host)
case "$name" in cfg[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]) ;; *) echo "FAIL add-name: $name"; failed=1 ;; esac
check set-anon "" $C set "dhcp.$name.mac=00:11:22:33:44:55"
check changes "dhcp.lan='dhcp'
dhcp.lan.start='100'
|dhcp.lan.ra_flags='managed-config'
|dhcp.lan.ra_flags='other-config'
+dhcp.$name='host'
dhcp.$name.mac='00:11:22:33:44:55'" $C changes dhcp
check commit "" $C commit dhcp
check committed "config dhcp 'lan'
	option start '100'
	list ra_flags 'managed-config'
	list ra_flags 'other-config'

config host
	option mac '00:11:22:33:44:55'" cat "$T/config/dhcp"
check no-changes "" $C changes

# Tricky values through set, commit and get.
for v in "" "a b" "it's" 'back\slash' 'dq"x' '$HOME `x`' "ünï ✓" "'" "''\\'" '-n' '*' ' lead' "x
y"; do
	$C set "network.lan.v=$v" || { echo "FAIL set tricky"; failed=1; }
	$C commit network
	got=$($C get network.lan.v; echo .)
	got=${got%.}
	[ "$got" = "$v
" ] || { echo "FAIL tricky <$v> -> <$got>"; failed=1; }
	# The shell reads show output and the stored file back to the value.
	eval "val=$($C show network.lan.v | sed '1s/^network\.lan\.v=//')"
	[ "$val" = "$v" ] || { echo "FAIL show-eval <$v> -> <$val>"; failed=1; }
	val=$(
		config() { :; }
		list() { :; }
		option() { [ "$1" = v ] && printf '%s.' "$2"; }
		. "$T/config/network"
	)
	[ "${val%.}" = "$v" ] || { echo "FAIL file-as-shell <$v> -> <${val%.}>"; failed=1; }
done

# delete, rename, reorder, revert.
check rename "" $C rename network.lan=lan2
check reorder "" $C reorder 'network.@route[1]=0'
check del "" $C delete network.lan2.dns
check show-staged "network.@route[0]=route
network.@route[0].target='it'\\''s'
network.lan2=interface
network.lan2.proto='static'
network.lan2.v='x
y'
network.@route[1]=route
network.@route[1].target='10.0.0.0'" $C show network
check revert "" $C revert network
check reverted "1.1.1.1 8.8.8.8" $C get network.lan.dns
fails rename-dup "cfg: Duplicate entry" $C rename 'network.@route[0]=lan'
fails delete-missing "cfg: Entry not found" $C delete network.nope

# export | import round trip, and merge.
$C export network > "$T/exported"
rm "$T/config/network"
check import "" sh -c "$C import < '$T/exported'"
check reimported "$(cat "$T/exported")" $C export network
printf 'config interface lan\n\toption proto dhcp\n' > "$T/merge"
check import-merge "" sh -c "$C -m import network < '$T/merge'"
check merged "dhcp 1.1.1.1 8.8.8.8" sh -c "echo \$($C get network.lan.proto) \$($C get network.lan.dns)"

# batch: quoting like the shell, stops at the first failure.
printf '%s\n' "set network.lan.b1='x y'" 'set network.lan.b2="it'"'"'s"' '# comment' '' \
	'add_list network.lan.dns=9.9.9.9' 'commit network' > "$T/batch"
check batch "" sh -c "$C batch < '$T/batch'"
check batch-b1 "x y" $C get network.lan.b1
check batch-b2 "it's" $C get network.lan.b2
printf '%s\n' 'set network.lan.c1=1' 'set network.nope.x=1' 'set network.lan.c2=2' > "$T/batch2"
fails batch-stops "cfg: Entry not found" sh -c "$C batch < '$T/batch2'"
fails batch-stopped "cfg: Entry not found" $C get network.lan.c2
check batch-staged-before "1" $C get network.lan.c1
$C revert network

# Syntax errors name file, line and byte; -S reads around them.
printf 'config t a\n\toption x 1\nbogus\nconfig t b\n' > "$T/config/broken"
fails parse-error "cfg: Parse error (invalid command) in $T/config/broken at line 3, byte 1" $C show broken
check lenient "broken.a=t
broken.a.x='1'
broken.b=t" $C -q -S show broken

# -p applies read-only deltas; -P /var/state style use of show.
mkdir "$T/state"
printf "lan.up='1'\n" > "$T/state/network"
check state "1" $CFG -c "$T/config" -P "$T/state" -S get network.lan.up
check readonly "1" $C -p "$T/state" get network.lan.up
check readonly-changes "" $C -p "$T/state" changes network
check X "network.lan=interface" sh -c "$C -X show network | head -n 1"

fails usage "" sh -c "$C frobnicate 2>/dev/null"
check batch-no-import "1" sh -c "echo 'import network' | $C batch 2>/dev/null; echo \$?"
check still-there "interface" $C get network.lan
exit $failed
