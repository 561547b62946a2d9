#!/bin/sh
# The shared shell helpers: namespaces come and go without touching the
# host, cleanups run on failure too, waits end on time.
set -u
top=$(cd "$(dirname "$0")/../../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/netns.sh"
. "$top/tests/lib/wait.sh"
. "$top/tests/lib/sandbox.sh"
vt_need_root
vt_tmpdir tmp helpers

host_links=$(ip -o link show | sed 's/^[0-9]*: //; s/ .*//' | sort)

ns_new a helper
ns_new b helper
[ "$a" != "$b" ] || fail "two namespaces got one name"
ns_veth "$a" va0 "$b" vb0
ip -n "$a" addr add fd00:5a::1/64 dev va0
ip -n "$b" addr add fd00:5a::2/64 dev vb0
ip -n "$a" addr add 10.254.7.1/24 dev va0
ip -n "$b" addr add 10.254.7.2/24 dev vb0
# DAD is off: the addresses answer at once.
ns_exec "$a" busybox ping -6 -c 1 -W 2 fd00:5a::2 >/dev/null || fail "no IPv6 across the veth pair"
ns_exec "$a" busybox ping -c 1 -W 2 10.254.7.2 >/dev/null || fail "no IPv4 across the veth pair"
ip -n "$a" -6 addr show dev va0 | grep -q tentative && fail "address still tentative"
[ "$(ip -o link show | sed 's/^[0-9]*: //; s/ .*//' | sort)" = "$host_links" ] || fail "host interfaces changed"

(ns_exec "$a" sleep 100 >/dev/null 2>&1 &)
wait_for 2 sh -c "ip netns pids '$a' | grep -q ." || fail "no process in the namespace"
ns_del "$a"
[ ! -e "/run/netns/$a" ] || fail "ns_del left $a"

# A failing test still removes its namespaces.
cat >"$tmp/failing.sh" <<EOS
top='$top'
. "\$top/tests/lib/common.sh"
. "\$top/tests/lib/netns.sh"
ns_new n fail
echo "\$n" >'$tmp/name'
fail "on purpose"
EOS
sh "$tmp/failing.sh" 2>/dev/null && fail "the failing script passed"
name=$(cat "$tmp/name")
[ -n "$name" ] && [ ! -e "/run/netns/$name" ] || fail "a failing test left namespace $name"

# Waiting.
(sleep 0.2; echo "ready now" >"$tmp/log"; : >"$tmp/flag") &
wait_for_file "$tmp/flag" 3 || fail "wait_for_file missed the file"
wait_for_line "$tmp/log" '^ready' 1 || fail "wait_for_line missed the line"
start=$(now_ms)
wait_for_line "$tmp/log" 'never' 0.3 && fail "wait_for_line matched nothing"
took=$(($(now_ms) - start))
[ "$took" -ge 250 ] && [ "$took" -lt 2000 ] || fail "a 0.3 s wait took $took ms"
sleep 0.2 &
wait_gone $! 3 || fail "wait_gone missed the end"
wait_for_socket "$tmp/flag" 0.1 && fail "a file passed for a socket"

# The sandbox helper hands back what the device wrote.
mkdir -p "$tmp/stage/etc/config"
VANE_ROOT=$tmp/stage sandbox_run -- sh -c 'echo e >/etc/config/kept; echo t >/var/run/kept' ||
	fail "sandbox_run failed"
[ "$(cat "$SANDBOX_KEEP/etc/config/kept")" = e ] && [ "$(cat "$SANDBOX_KEEP/tmp/run/kept")" = t ] ||
	fail "sandbox_run kept nothing"
[ ! -e "$tmp/stage/etc/config/kept" ] || fail "sandbox_run wrote to the staging root"
VANE_ROOT=$tmp/stage sandbox_run --net -- sh -c 'exit 3'
[ $? -eq 3 ] || fail "sandbox_run lost the exit status"

echo "shell helpers: ok"
