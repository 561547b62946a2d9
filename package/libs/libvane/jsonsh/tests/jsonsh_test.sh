#!/bin/sh
# The shell JSON library run by a real shell (argument: busybox or dash),
# with Python's json module as the independent judge of what it prints.
#   jsonsh_test.sh busybox|dash      (VANE_ROOT: the staging root)
set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../../.." && pwd)
. "$top/tests/lib/common.sh"

set -- "${1:-busybox}"
case $1 in
busybox) shell="busybox sh" ;;
dash) shell=dash ;;
*) echo "usage: $0 busybox|dash" >&2; exit 2 ;;
esac
root=${VANE_ROOT:?VANE_ROOT must name the staging root}
lib=$root/usr/share/libvane/jsonsh.sh
[ -x "$root/usr/bin/jsonsh" ] && [ -f "$lib" ] || fail "jsonsh is not staged in $root"
PATH=$root/usr/bin:$PATH
export PATH

vt_tmpdir tmp jsonsh
pass=0
# Under BusyBox the library's helpers (od, tr) are BusyBox's, as on the device.
if [ "$1" = busybox ]; then
	mkdir "$tmp/bin"
	for tool in od tr; do
		ln -s "$(command -v busybox)" "$tmp/bin/$tool"
	done
	PATH=$tmp/bin:$PATH
fi

# sh_run NAME: runs the script on standard input under the shell with the
# library loaded, in $tmp; its output lands in $tmp/NAME.out.
sh_run() {
	{ echo ". '$lib'"; cat; } >"$tmp/$1.sh"
	(cd "$tmp" && $shell "$tmp/$1.sh") >"$tmp/$1.out" 2>"$tmp/$1.err"
}

expect_out() {
	printf '%s\n' "$2" >"$tmp/$1.want"
	cmp -s "$tmp/$1.want" "$tmp/$1.out" ||
		fail "$1: output differs:$(diff "$tmp/$1.want" "$tmp/$1.out"; cat "$tmp/$1.err")"
	pass=$((pass + 1))
}

# The forwarder's lease script builds its bus argument this way.
sh_run lease <<'EOF'
set -eu
set -- add 00:11:22:33:44:55 192.168.1.20 'laptop "one"'
json_init
json_add_array env
json_add_string "" "MACADDR=$2"
json_add_string "" "IPADDR=$3"
json_add_string "" "ACTION=add"
json_add_string "" "HOSTNAME=$4"
json_close_array
json_dump
EOF
expect_out lease '{"env":["MACADDR=00:11:22:33:44:55","IPADDR=192.168.1.20","ACTION=add","HOSTNAME=laptop \"one\""]}'

# Every type, nesting, replacing a key in place, and the indented form.
sh_run types <<'EOF'
set -eu
json_init
json_add_string s "x"
json_add_int i -42
json_add_boolean b 1
json_add_boolean f false
json_add_double d 2.50
json_add_null n
json_add_object o
json_add_array a
json_add_int "" 1
json_add_object ""
json_close_object
json_close_array
json_close_object
json_add_string s "replaced"
json_dump
json_dump -i
EOF
expect_out types "$(printf '%s\n' \
	'{"s":"replaced","i":-42,"b":true,"f":false,"d":2.50,"n":null,"o":{"a":[1,{}]}}' \
	'{' \
	'	"s": "replaced",' \
	'	"i": -42,' \
	'	"b": true,' \
	'	"f": false,' \
	'	"d": 2.50,' \
	'	"n": null,' \
	'	"o": {' \
	'		"a": [' \
	'			1,' \
	'			{' \
	'			}' \
	'		]' \
	'	}' \
	'}')"

# Tricky strings as values and as keys: what the library prints must parse
# back (by Python) to the very bytes given, and loading that output must give
# them back to the shell.
i=0
for v in 'plain' "it's" 'say "hi"' 'back\slash\\' 'tab	here' "$(printf 'new\nline\n\n')" \
	"$(printf 'ctl\001\037\177')" 'ünïcødé ✓ 𝄞' '$(touch pwned)' '`touch pwned`' '${x:=1}' \
	'*' '-n' ' lead and trail ' '' "'; touch pwned; '"; do
	i=$((i + 1))
	printf '%s' "$v" >"$tmp/str$i"
	sh_run str$i <<EOF
v=\$(cat "$tmp/str$i"; echo x); v=\${v%x}
json_init
json_add_string value "\$v"
json_add_string "\$v" key
json_dump >"$tmp/str$i.json"
json_load "\$(cat "$tmp/str$i.json")" || exit 1
json_get_var got value || exit 1
printf %s "\$got" >"$tmp/str$i.value"
json_get_var got "\$v" || exit 1
[ "\$got" = key ] || exit 1
json_get_keys keys
printf %s "\$keys" >"$tmp/str$i.keys"
EOF
	[ $? -eq 0 ] || fail "string $i: script failed: $(cat "$tmp/str$i.err")"
	/usr/bin/python3 - "$tmp/str$i" "$tmp/str$i.json" <<'EOF' || fail "string $i: JSON output is wrong: $(cat "$tmp/str$i.json")"
import json, sys
want = open(sys.argv[1], 'rb').read().decode('utf-8')
doc = json.load(open(sys.argv[2], encoding='utf-8'))
assert doc == {"value": want, want: "key"} or (want == "value" and doc == {"value": "key"}), doc
EOF
	cmp -s "$tmp/str$i" "$tmp/str$i.value" || fail "string $i: loaded value differs"
	printf 'value %s' "$v" | cmp -s - "$tmp/str$i.keys" || fail "string $i: keys differ: $(cat "$tmp/str$i.keys")"
	pass=$((pass + 1))
done
[ ! -e "$tmp/pwned" ] || fail "a string was executed"

# Reading a board description: select, .., get_var, get_type, get_keys,
# get_values, is_a, for_each_item, array positions; and the names of the
# caller's variables must not collide with the library's own.
cat >"$tmp/board.json" <<'EOF'
{
  "model": { "id": "doz225", "name": "DOZ225 v3" },
  "network": {
    "lan": { "device": "eth0", "protocol": "static", "ports": ["eth0", "eth1"] },
    "wan-x": { "protocol": "dhcp" }
  },
  "switch": { "switch0": { "ports": [ { "num": 0, "role": "cpu" }, { "num": 2, "role": "lan", "index": 1 } ] } },
  "leds": [],
  "ratio": 0.5, "enabled": true, "none": null
}
EOF
sh_run board <<EOF
set -u
json_load_file "$tmp/board.json" || exit 1
json_get_keys k; echo "top: \$k"
json_select model; json_get_var name name; json_get_var y id; echo "model: \$y \$name"
json_select ..
json_get_type t network; echo "network: \$t"
json_select network; json_get_keys k; echo "network keys: \$k"
json_select wan-x; json_get_var s protocol; echo "wan-x: \$s"; json_select ..
json_select lan; json_get_var c protocol; echo "lan: \$c"
json_get_values v ports; echo "ports: \$v"
json_get_keys k ports; echo "port positions: \$k"
json_select ports; json_get_var p 2; echo "second: \$p"; json_get_type t 1; echo "first type: \$t"
json_select ..; json_select ..; json_select ..
json_select switch; json_select switch0; json_select ports; json_select 2
json_get_var n num; json_get_var r role; json_get_var x index; echo "port: \$n \$r \$x"
json_select ..; json_select ..; json_select ..; json_select ..
json_is_a ratio double && json_is_a enabled boolean && json_is_a none null && json_is_a leds array &&
	! json_is_a ratio string && echo "types ok"
json_get_var e enabled; json_get_var r ratio; json_get_var z none; echo "scalars: \$e \$r [\$z]"
json_get_keys k leds; echo "no leds: [\$k]"
show() { echo "item \$2=\$1 (\$3)"; }
json_select network; json_for_each_item show lan arg; json_select ..
json_get_var d missing default; echo "missing: \$? \$d"
json_get_var d missing; echo "missing: \$? [\$d]"
json_select nowhere; echo "select missing: \$?"
json_select ratio; echo "select scalar: \$?"
json_select ..; echo "select above top: \$?"
EOF
expect_out board "$(printf '%s\n' \
	'top: model network switch leds ratio enabled none' \
	'model: doz225 DOZ225 v3' \
	'network: object' \
	'network keys: lan wan-x' \
	'wan-x: dhcp' \
	'lan: static' \
	'ports: eth0 eth1' \
	'port positions: 1 2' \
	'second: eth1' \
	'first type: string' \
	'port: 2 lan 1' \
	'types ok' \
	'scalars: 1 0.5 []' \
	'no leds: []' \
	'item device=eth0 (arg)' \
	'item protocol=static (arg)' \
	'item ports= (arg)' \
	'missing: 1 default' \
	'missing: 1 []' \
	'select missing: 1' \
	'select scalar: 1' \
	'select above top: 1')"

# Hostile JSON: keys and values full of shell syntax are loaded, read and
# dumped again as plain data; nothing of them runs.
cat >"$tmp/hostile.json" <<'EOF'
{"$(touch pwned)": "`touch pwned`", "a;touch pwned;b": "'; touch pwned; '",
 "x'\"\\": {"\n$(touch pwned)\n": ["$(touch pwned)", "${IFS}"]},
 "_js_cur": "J7", "J0": 1, "-": "\u00e9\u0001"}
EOF
sh_run hostile <<EOF
json_load_file "$tmp/hostile.json" || exit 1
json_get_var v '\$(touch pwned)'; echo "1: \$v"
json_get_var v 'a;touch pwned;b'; echo "2: \$v"
json_get_var v _js_cur; echo "3: \$v"
json_get_var v J0; echo "4: \$v"
json_dump >"$tmp/hostile.out.json"
EOF
expect_out hostile "$(printf '%s\n' '1: `touch pwned`' "2: '; touch pwned; '" '3: J7' '4: 1')"
[ ! -e "$tmp/pwned" ] || fail "hostile JSON ran a command"
/usr/bin/python3 -c '
import json, sys
a = json.load(open(sys.argv[1])); b = json.load(open(sys.argv[2]))
assert a == b, (a, b)' "$tmp/hostile.json" "$tmp/hostile.out.json" || fail "hostile JSON did not round-trip"
pass=$((pass + 1))

# Bad input gets a clear error and keeps what was there.
sh_run errors <<'EOF'
json_init
json_add_string keep me
json_add_int n abc; echo "int: $?"
json_add_int n 1-2; echo "int: $?"
json_add_boolean b maybe; echo "bool: $?"
json_add_double d 1,5; echo "double: $?"
json_close_array; echo "close: $?"
json_close_object; echo "close: $?"
json_add_object o; json_close_array; echo "mismatch: $?"; json_close_object
json_load '{"a": [1,'; echo "load: $?"
json_load '"scalar"'; echo "load: $?"
json_load_file /nonexistent; echo "file: $?"
json_get_var 'x;y' keep; echo "var: $?"
json_get_var _js_cur keep; echo "var: $?"
json_add_double d 1e; json_dump; echo "dump: $?"
EOF
expect_out errors "$(printf '%s\n' 'int: 1' 'int: 1' 'bool: 1' 'double: 1' 'close: 1' 'close: 1' \
	'mismatch: 1' 'load: 1' 'load: 1' 'file: 1' 'var: 1' 'var: 1' 'dump: 1')"
for msg in "'abc' is not an integer" "no array is open" "invalid JSON" "must be a JSON object or array" \
	"cannot read /nonexistent" "is not a variable name" "is not a number"; do
	grep -q "$msg" "$tmp/errors.err" || fail "errors: no message '$msg' in: $(cat "$tmp/errors.err")"
done
pass=$((pass + 1))

# A failed load keeps the old document; json_cleanup forgets it.
sh_run keep <<'EOF'
json_init; json_add_string a 1
json_load '{' 2>/dev/null
json_dump
json_cleanup
set | grep -c '^_js_[tkvynop]_' || true
json_dump
EOF
expect_out keep "$(printf '%s\n' '{"a":"1"}' 0 '{}')"

# A document of some size stays quick enough for boot scripts.
/usr/bin/python3 -c '
import json
print(json.dumps({"k%d" % i: {"v": "x" * (i % 7), "n": i} for i in range(300)}))' >"$tmp/big.json"
sh_run big <<EOF
json_load_file "$tmp/big.json" || exit 1
json_select k299; json_get_var n n; echo \$n; json_select ..
json_dump >"$tmp/big.out.json"
EOF
expect_out big 299
/usr/bin/python3 -c '
import json, sys
assert json.load(open(sys.argv[1])) == json.load(open(sys.argv[2]))' "$tmp/big.json" "$tmp/big.out.json" ||
	fail "big document did not round-trip"

echo "jsonsh under $shell: $pass checks passed"
