#!/bin/sh
# Bus benchmark, run by hand: call round trips and event fan-out on cbusd
# and, side by side, on a private dbus-daemon, with the floor beside them:
# a raw two-hop relay of 64-byte messages over Unix stream sockets (client ->
# relay -> server -> relay -> client); plus cbusd's idle memory. Everything
# runs pinned to one CPU (CBUS_BENCH_CPU, default 1; "none" for no pinning),
# and every round prints its ratios.
#   bench/cbus/run.sh [build dir] [calls] [listeners] [events]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
calls=${2:-20000}
listeners=${3:-50}
events=${4:-2000}

cpu=${CBUS_BENCH_CPU:-1}
pin=""
[ "$cpu" = none ] || pin="taskset -c $cpu"

T=$(mktemp -d /tmp/cbus-bench-XXXXXX)
pids=""
cleanup() {
	for p in $pids; do kill "$p" 2>/dev/null || true; done
	wait 2>/dev/null || true
	rm -rf "$T"
}
trap cleanup EXIT INT TERM

g++ -std=c++20 -O2 -I"$top/package/system/cbus/include" -I"$top/package/libs/libvane/include" \
	$(pkg-config --cflags dbus-1 json-c) "$top/bench/cbus/bench.cpp" \
	"$build/package/system/cbus/libcbus.a" "$build/package/libs/libvane/libvane.a" \
	$(pkg-config --libs dbus-1 json-c) -o "$T/bench"

# CPU time (user + system, clock ticks) a process has used so far.
cpu_ticks() {
	awk '{ print $14 + $15 }' "/proc/$1/stat"
}

pss_anon() {
	awk '/^Pss_Anon:/ { print $2 " kB" }' "/proc/$1/smaps_rollup"
}

mkdir "$T/acl"
$pin "$build/root/sbin/cbusd" -s "$T/cbus.sock" -A "$T/acl" 2>/dev/null &
cbusd=$!
pids="$pids $cbusd"
$pin dbus-daemon --session --address="unix:path=$T/dbus.sock" --nofork --nopidfile &
dbusd=$!
pids="$pids $dbusd"
sleep 0.3
echo "cbusd idle Pss_Anon: $(pss_anon $cbusd)"
echo "dbus-daemon idle Pss_Anon: $(pss_anon $dbusd)"

$pin "$T/bench" raw-relay "$T/raw.sock" >"$T/rr" &
pids="$pids $!"
until grep -q ready "$T/rr"; do sleep 0.05; done
$pin "$T/bench" cbus-server "$T/cbus.sock" >"$T/cs" &
pids="$pids $!"
$pin "$T/bench" dbus-server "unix:path=$T/dbus.sock" >"$T/ds" &
pids="$pids $!"
$pin "$T/bench" raw-server "$T/raw.sock" >"$T/rs" &
pids="$pids $!"
until grep -q ready "$T/cs" && grep -q ready "$T/ds" && grep -q ready "$T/rs"; do sleep 0.05; done

# rate LINE: the number before "calls/s", "round trips/s" or "deliveries/s".
rate() {
	echo "$1" | sed -n 's/.* = \([0-9]*\) \(calls\|round trips\)\/s.*/\1/p; s/.*, \([0-9]*\) deliveries\/s.*/\1/p'
}
ratio() {
	awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}

# Alternate the buses so that all see the same machine load.
raw_rt=$calls
for round in 1 2 3; do
	echo "round $round"
	# The relay and the bus in five close pairs: the median of the pairs'
	# ratios is what the machine's changing load disturbs least.
	pairs=""
	c0=$(cpu_ticks $cbusd)
	for k in 1 2 3 4 5; do
		r=$($pin "$T/bench" raw-calls "$T/raw.sock" $((raw_rt / 5)))
		c=$($pin "$T/bench" cbus-calls "$T/cbus.sock" $((calls / 5)))
		echo "  $r / $c"
		pairs="$pairs $(ratio "$(rate "$c")" "$(rate "$r")")"
	done
	c1=$(cpu_ticks $cbusd)
	call_ratio=$(echo $pairs | tr ' ' '\n' | sort -n | sed -n 3p)
	d0=$(cpu_ticks $dbusd)
	d=$($pin "$T/bench" dbus-calls "unix:path=$T/dbus.sock" "$calls")
	echo "$d"
	d1=$(cpu_ticks $dbusd)
	hz=$(getconf CLK_TCK)
	echo "daemon CPU per call: cbusd $(( (c1 - c0) * 1000000 / hz / calls )) us, dbus-daemon $(( (d1 - d0) * 1000000 / hz / calls )) us"
	echo "cbus calls / raw relay, pairs:$pairs, median $call_ratio"
	# One event at a time (what cbus_send_event does), then 32 in flight,
	# each still confirmed by the daemon; the D-Bus sender never waits.
	cf1=$($pin "$T/bench" cbus-fanout "$T/cbus.sock" "$listeners" "$events" 1)
	echo "$cf1 (one at a time)"
	cf=$($pin "$T/bench" cbus-fanout "$T/cbus.sock" "$listeners" "$events" 32)
	echo "$cf (32 in flight)"
	df=$($pin "$T/bench" dbus-fanout "unix:path=$T/dbus.sock" "$listeners" "$events")
	echo "$df"
	echo "ratios: cbus calls / raw relay $call_ratio, cbus / dbus calls $(ratio "$(rate "$c")" "$(rate "$d")"), cbus / dbus fan-out $(ratio "$(rate "$cf1")" "$(rate "$df")") one at a time, $(ratio "$(rate "$cf")" "$(rate "$df")") with 32 in flight"
done

echo "cbusd Pss_Anon after the runs: $(pss_anon $cbusd)"
