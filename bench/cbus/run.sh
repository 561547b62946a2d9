#!/bin/sh
# Bus benchmark, run by hand: call round trips and event fan-out on cbusd
# and, side by side, on a private dbus-daemon; plus cbusd's idle memory.
#   bench/cbus/run.sh [build dir] [calls] [listeners] [events]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
calls=${2:-20000}
listeners=${3:-50}
events=${4:-2000}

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
"$build/root/sbin/cbusd" -s "$T/cbus.sock" -A "$T/acl" 2>/dev/null &
cbusd=$!
pids="$pids $cbusd"
dbus-daemon --session --address="unix:path=$T/dbus.sock" --nofork --nopidfile &
dbusd=$!
pids="$pids $dbusd"
sleep 0.3
echo "cbusd idle Pss_Anon: $(pss_anon $cbusd)"
echo "dbus-daemon idle Pss_Anon: $(pss_anon $dbusd)"

"$T/bench" cbus-server "$T/cbus.sock" >"$T/cs" &
pids="$pids $!"
"$T/bench" dbus-server "unix:path=$T/dbus.sock" >"$T/ds" &
pids="$pids $!"
until grep -q ready "$T/cs" && grep -q ready "$T/ds"; do sleep 0.05; done

# Alternate the two buses so that both see the same machine load.
for round in 1 2 3; do
	echo "round $round"
	c0=$(cpu_ticks $cbusd)
	"$T/bench" cbus-calls "$T/cbus.sock" "$calls"
	d0=$(cpu_ticks $dbusd)
	"$T/bench" dbus-calls "unix:path=$T/dbus.sock" "$calls"
	d1=$(cpu_ticks $dbusd)
	c1=$(cpu_ticks $cbusd)
	hz=$(getconf CLK_TCK)
	echo "daemon CPU per call: cbusd $(( (c1 - c0) * 1000000 / hz / calls )) us, dbus-daemon $(( (d1 - d0) * 1000000 / hz / calls )) us"
	"$T/bench" cbus-fanout "$T/cbus.sock" "$listeners" "$events"
	"$T/bench" dbus-fanout "unix:path=$T/dbus.sock" "$listeners" "$events"
done

echo "cbusd Pss_Anon after the runs: $(pss_anon $cbusd)"
