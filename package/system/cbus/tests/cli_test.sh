#!/bin/sh
# The cbus command against a private daemon and the test server: JSON in
# and out, the exit status as the bus status, listen/send, subscribe and
# wait_for.   cli_test.sh <test server>
set -u
server_bin=$1
cbus=$VANE_ROOT/bin/cbus
cbusd=$VANE_ROOT/sbin/cbusd

T=$(mktemp -d /tmp/cbus-cli-XXXXXX)
pids=""
cleanup() {
	for p in $pids; do kill "$p" 2>/dev/null; done
	wait 2>/dev/null
	rm -rf "$T"
}
trap cleanup EXIT INT TERM

sock=$T/run/cbus.sock
mkdir "$T/acl"
"$cbusd" -s "$sock" -A "$T/acl" 2>"$T/cbusd.log" &
pids="$pids $!"
i=0
until "$cbus" -s "$sock" list >/dev/null 2>&1; do
	i=$((i + 1))
	[ $i -lt 100 ] || { echo "cbusd did not start"; cat "$T/cbusd.log"; exit 1; }
	sleep 0.05
done
"$server_bin" -s "$sock" >/dev/null &
pids="$pids $!"
"$cbus" -s "$sock" -t 5 wait_for test system || { echo "test server did not appear"; exit 1; }

failures=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# check <exit status> <expected stdout> <cbus arguments...>
check() {
	want_rc=$1 want_out=$2
	shift 2
	"$cbus" -s "$sock" "$@" >"$T/out" 2>"$T/err"
	rc=$?
	[ "$rc" = "$want_rc" ] || fail "cbus $*: exit $rc, wanted $want_rc ($(cat "$T/err"))"
	printf '%s\n' "$want_out" >"$T/want"
	if [ -n "$want_out" ] && ! cmp -s "$T/out" "$T/want"; then
		fail "cbus $*: output differs"
		diff "$T/want" "$T/out"
	fi
}

tab=$(printf '\t')
check 0 "{
${tab}\"message\":\"Hello, sh!\",
${tab}\"count\":2
}" call test hello '{"name":"sh","count":2}'
check 0 '{"message":"Hello, sh!"}' -S call test hello '{"name":"sh"}'
check 0 '{"a":[1,{"b":true}],"s":"x y"}' -S call test echo '{"a":[1,{"b":true}],"s":"x y"}'
check 0 '{"index":1}
{"index":2}
{"index":3}' -S call test multi
check 0 '' call test echo
check 2 '' call test hello '{"name":1}'
check 2 '' call test hello 'not json'
grep -q 'Failed to parse message data' "$T/err" || fail "no parse error message"
check 2 '' call test hello '[1,2]'
check 4 '' call nosuchobject x
grep -q 'Command failed: Not found' "$T/err" || fail "no failure text: $(cat "$T/err")"
check 3 '' call test nosuchmethod
check 6 '' call test fail '{"code":6}'
check 7 '' -t 1 call test hang
check 0 'system
test' list
check 0 '' list -v test
head -n 1 "$T/out" | grep -Eq "^'test' @[0-9a-f]{8}\$" || fail "list -v header: $(head -n 1 "$T/out")"
grep -qx "${tab}\"hello\":{\"name\":\"String\",\"count\":\"Integer\"}" "$T/out" || fail "list -v hello line"
grep -qx "${tab}\"echo\":{}" "$T/out" || fail "list -v echo line"
check 4 '' list nosuchobject
check 10 '' -s "$T/nosuch.sock" list
check 1 '' bogus
check 1 '' call test
check 2 '' -t 0 list

# Events: listen until the first one shows up.
"$cbus" -s "$sock" -S -t 3 listen 'demo.*' >"$T/listen" &
lp=$!
pids="$pids $lp"
i=0
while [ ! -s "$T/listen" ] && [ $i -lt 40 ]; do
	"$cbus" -s "$sock" send demo.x '{"n":1}' || fail "send"
	i=$((i + 1))
	sleep 0.05
done
"$cbus" -s "$sock" send other '{"n":2}'
check 0 '' send demo.y
sleep 0.1
kill $lp 2>/dev/null
wait $lp 2>/dev/null
grep -qx '{"demo.x":{"n":1}}' "$T/listen" || fail "listen output: $(cat "$T/listen")"
grep -qx '{"demo.y":{}}' "$T/listen" || fail "listen: empty event: $(cat "$T/listen")"
grep -q '"other"' "$T/listen" && fail "listen: pattern let 'other' through"

# Notifications: subscribe until the server sees the subscriber, then notify.
"$cbus" -s "$sock" -S -t 3 subscribe test >"$T/sub" &
sp=$!
pids="$pids $sp"
i=0
until "$cbus" -s "$sock" -S call test subscribers | grep -q '"active":true'; do
	i=$((i + 1))
	[ $i -lt 40 ] || { fail "subscriber never registered"; break; }
	sleep 0.05
done
check 0 '' call test notify '{"type":"ping","wait":true}'
sleep 0.1
kill $sp 2>/dev/null
wait $sp 2>/dev/null
grep -qx '{"ping":{"from":"server"}}' "$T/sub" || fail "subscribe output: $(cat "$T/sub")"

# wait_for: times out on a missing object, returns once it appears.
check 7 '' -t 1 wait_for nosuchobject
"$cbus" -s "$sock" -t 5 wait_for test.extra &
wp=$!
sleep 0.2
check 0 '' call test add_extra
wait $wp
rc=$?
[ $rc = 0 ] || fail "wait_for test.extra: exit $rc"

if [ $failures -ne 0 ]; then
	echo "$failures failure(s)"
	exit 1
fi
echo "all cbus command checks passed"
