#!/bin/sh
# The supervisor's way down and the command-line tools, inside the sandbox
# with BusyBox as /bin/sh: K links that will not end are terminated and then
# killed after their time limits, what is left after them gets SIGTERM and
# then SIGKILL, the signals for reboot and power-off, the first process's
# reboot(2); reload_config after a commit, and service.
set -u
top=$(cd "$(dirname "$0")/../../../.." && pwd)

if [ "${1:-}" != --inside ]; then
	. "$top/tests/lib/common.sh"
	. "$top/tests/lib/sandbox.sh"
	vt_need_root
	for f in sbin/svcd sbin/cbusd bin/cbus sbin/cfg sbin/reload_config sbin/service etc/rc.common etc/init.d/boot; do
		[ -e "${VANE_ROOT:?}/$f" ] || skip "$f is not built"
	done
	[ -x /bin/busybox ] || skip "no BusyBox"
	sandbox_run -- /bin/busybox sh "$top/package/system/svcd/tests/shutdown_test.sh" --inside
	exit $?
fi

# ---- inside the sandbox -----------------------------------------------------
. "$top/tests/lib/wait.sh"
checks=0
log=/tmp/svcd.log
fail() {
	echo "FAIL: $*" >&2
	echo "--- supervisor log:" >&2
	cat "$log" >&2
	exit 1
}
ok() { checks=$((checks + 1)); }

ln -sf /bin/busybox /usr/bin/sh || fail "cannot make BusyBox the shell"
rm -rf /etc/rc.d
mkdir -p /etc/rc.d

# start_device BUS TIMES: a bus daemon on socket BUS and the supervisor with
# the shortened limits TIMES; sets bus_pid and svcd_pid. The supervisor's
# way down ends the bus daemon as well, as it ends everything but its
# ancestors; the test waits for it with the shell's own `wait` only.
start_device() {
	: >"$log"
	/sbin/cbusd -s "$1" &
	bus_pid=$!
	wait_for_socket "$1" 5 || fail "the bus daemon did not start"
	SVCD_TEST_SHUTDOWN_MS=$2 /sbin/svcd -s "$1" -d 7 2>"$log" &
	svcd_pid=$!
	wait_for_line "$log" '^- init complete -$' 10 || fail "boot did not complete"
}

# -- K links past their limits, then the remaining processes -------------------
cat >/etc/rc.d/K10stubborn <<'EOF2'
#!/bin/sh
trap 'echo stubborn-term >>/tmp/down.log' TERM
echo stubborn-start >>/tmp/down.log
while :; do sleep 0.05; done
EOF2
cat >/etc/rc.d/K20polite <<'EOF2'
#!/bin/sh
trap 'echo polite-term >>/tmp/down.log; exit 0' TERM
echo polite-start >>/tmp/down.log
while :; do sleep 0.05; done
EOF2
cat >/etc/rc.d/K30quick <<'EOF2'
#!/bin/sh
echo quick >>/tmp/down.log
EOF2
chmod +x /etc/rc.d/K*
: >/tmp/down.log
start_device /tmp/bus1.sock 400,400,300
# One instance, and two strays that are not the supervisor's: one ignores
# SIGTERM, the other ends on it.
cbus -s /tmp/bus1.sock call service set '{"name":"inst","instances":{"i":{"command":["/bin/sh","-c",
"trap \"echo inst-term >>/tmp/left.log; exit 0\" TERM; : >/tmp/inst.up; while :; do sleep 0.05; done"]}}}' ||
	fail "service set"
sh -c 'trap "echo deaf-term >>/tmp/left.log" TERM; while :; do sleep 0.05; done' &
deaf=$!
sh -c 'trap "echo soft-term >>/tmp/left.log; exit 0" TERM; while :; do sleep 0.05; done' &
soft=$!
wait_for_file /tmp/inst.up 3 || fail "the instance did not start"
: >/tmp/left.log
t0=$(now_ms)
kill -TERM "$svcd_pid"
wait "$svcd_pid" || fail "the supervisor ended with $?"
t1=$(now_ms)
wait "$deaf"
deaf_rc=$?
wait "$soft"
soft_rc=$?
wait "$bus_pid"
[ "$(cat /tmp/down.log | tr '\n' ' ')" = "stubborn-start stubborn-term polite-start polite-term quick " ] ||
	fail "K links: $(cat /tmp/down.log)"
grep -q 'K10stubborn still runs after 400 ms, terminating it' "$log" || fail "no note of the overdue script"
grep -q 'K10stubborn did not end, killing it' "$log" || fail "the script that ignored SIGTERM was not killed"
grep -q 'K20polite did not end' "$log" && fail "the script that ended on SIGTERM was killed as well"
# 400 + 400 (stubborn), 400 (polite), 300 + 300 at the end.
elapsed=$((t1 - t0))
[ "$elapsed" -ge 1800 ] && [ "$elapsed" -lt 4000 ] || fail "the way down took $elapsed ms, want about 1800"
[ "$(sort /tmp/left.log | tr '\n' ' ')" = "deaf-term inst-term soft-term " ] || fail "SIGTERM reached: $(cat /tmp/left.log)"
[ "$deaf_rc" -eq 137 ] || fail "the stray that ignored SIGTERM ended with $deaf_rc, want SIGKILL"
[ "$soft_rc" -eq 0 ] || fail "the stray ended with $soft_rc"
pgrep -f 'sleep 0.05' >/dev/null && fail "processes outlived the shut-down: $(pgrep -af 'sleep 0.05')"
grep -q 'rebooting' "$log" || fail "SIGTERM did not mean reboot"
kill -0 $$ || fail "the test itself was signalled"
ok

# -- which signals reboot, which power off --------------------------------------
rm -f /etc/rc.d/K*
for c in TERM:rebooting INT:rebooting USR1:powering USR2:powering PWR:powering; do
	start_device /tmp/bus2.sock 100,100,50
	kill "-${c%%:*}" "$svcd_pid"
	wait "$svcd_pid" || fail "SIG${c%%:*}: the supervisor ended with $?"
	wait "$bus_pid"
	grep -q "^- shutdown -$" "$log" || fail "SIG${c%%:*}: no shut-down"
	case ${c#*:} in
	rebooting) grep -q 'svcd: rebooting$' "$log" && ! grep -q 'powering off' "$log" ;;
	*) grep -q 'svcd: powering off$' "$log" && ! grep -q 'rebooting' "$log" ;;
	esac || fail "SIG${c%%:*} is not ${c#*:}: $(cat "$log")"
	rm -f /tmp/bus2.sock
done
# `system` `reboot` reboots; a second request during the way down changes nothing.
start_device /tmp/bus2.sock 100,100,300
# The way down terminates every process, the caller too: it may be gone
# before it has read the answer.
rc=0
cbus -s /tmp/bus2.sock call system reboot || rc=$?
[ "$rc" -eq 0 ] || [ "$rc" -eq 143 ] || [ "$rc" -eq 137 ] || fail "system reboot: status $rc"
wait_for_line "$log" '^- shutdown -$' 3 || fail "system reboot began no shut-down"
kill -USR1 "$svcd_pid"
wait "$svcd_pid" || fail "the supervisor ended with $?"
wait "$bus_pid"
[ "$(grep -c '^- shutdown -$' "$log")" -eq 1 ] || fail "the way down began twice"
grep -q 'svcd: rebooting$' "$log" || fail "system reboot did not reboot: $(cat "$log")"
rm -f /tmp/bus2.sock
ok

# A boot script still running when the request comes gets SIGTERM at once,
# SIGKILL after the second limit; the boot scripts after it never run.
printf '#!/bin/sh\ntrap "echo slow-term >>/tmp/boot.log" TERM\necho slow-start >>/tmp/boot.log\nwhile :; do sleep 0.05; done\n' >/etc/rc.d/S10slow
printf '#!/bin/sh\necho next >>/tmp/boot.log\n' >/etc/rc.d/S20next
chmod +x /etc/rc.d/S10slow /etc/rc.d/S20next
: >"$log"
/sbin/cbusd -s /tmp/bus2.sock &
bus_pid=$!
wait_for_socket /tmp/bus2.sock 5 || fail "the bus daemon did not start"
SVCD_TEST_SHUTDOWN_MS=5000,300,50 /sbin/svcd -s /tmp/bus2.sock -d 7 2>"$log" &
svcd_pid=$!
wait_for_line /tmp/boot.log slow-start 5 || fail "the slow boot script did not start"
kill -TERM "$svcd_pid"
wait "$svcd_pid" || fail "the supervisor ended with $?"
wait "$bus_pid"
[ "$(cat /tmp/boot.log | tr '\n' ' ')" = "slow-start slow-term " ] || fail "boot during the way down: $(cat /tmp/boot.log)"
grep -q 'S10slow did not end, killing it' "$log" || fail "the boot script was not killed"
grep -q '^- init complete -$' "$log" && fail "boot completed during the way down"
rm -f /etc/rc.d/S* /tmp/bus2.sock
ok

# -- as the first process of a PID namespace the end is reboot(2) ---------------
# The kernel ends a namespace's first process that reboots with SIGHUP, one
# that powers off with SIGINT; unshare passes the signal on.
for c in TERM:1 USR2:2; do
	: >"$log"
	/sbin/cbusd -s /tmp/bus3.sock &
	bus_pid=$!
	wait_for_socket /tmp/bus3.sock 5 || fail "the bus daemon did not start"
	unshare --pid --fork --kill-child --mount-proc --propagation unchanged sh -c 'exec /sbin/svcd -s /tmp/bus3.sock 2>'"$log" &
	ns=$!
	wait_for_line "$log" '^- init complete -$' 10 || fail "the supervisor as the first process did not boot"
	pkill -"${c%%:*}" -x svcd || fail "no supervisor to signal"
	wait "$ns"
	rc=$?
	[ "$rc" -eq $((128 + ${c#*:})) ] || fail "SIG${c%%:*}: the namespace ended with $rc: $(cat "$log")"
	kill "$bus_pid"
	wait "$bus_pid"
	rm -f /tmp/bus3.sock
done
ok

# -- reload_config and service ----------------------------------------------------
rm -f /etc/rc.d/*
for p in one two; do
	printf "config thing 'main'\n\toption x '1'\n" >/etc/config/t$p
	cat >/etc/init.d/t_$p <<EOF2
#!/bin/sh /etc/rc.common
START=60
STOP=40
USE_SVCD=1
start_service() {
	svcd_open_instance
	svcd_set_param command /bin/sh -c 'while :; do sleep 0.05; done'
	svcd_close_instance
}
reload_service() {
	echo reload >>/tmp/t_$p.reloads
	start
}
service_triggers() {
	svcd_add_reload_trigger t$p
}
EOF2
	chmod +x /etc/init.d/t_$p
	/etc/init.d/t_$p enable || fail "enable t_$p"
done
cat >/etc/init.d/t_off <<'EOF2'
#!/bin/sh /etc/rc.common
START=70
action_args() {
	echo "$*" >/tmp/t_off.args
}
extra_command "action_args" "Record the arguments"
EOF2
chmod +x /etc/init.d/t_off
/etc/init.d/boot enable || fail "enable boot"
: >/etc/config/'bad name'
start_device /var/run/cbus/cbus.sock 100,100,50
wait_for_file /var/run/config.md5 5 || fail "the boot script recorded no checksums"
grep -q '  /etc/config/tone$' /var/run/config.md5 || fail "checksums: $(cat /var/run/config.md5)"
wait_for 5 sh -c 'cbus call service list | grep -q t_two' || fail "the services did not start"

reload_config || fail "reload_config without changes failed"
sleep 1.5
[ ! -e /tmp/t_one.reloads ] && [ ! -e /tmp/t_two.reloads ] || fail "reloaded without a change"
cfg set tone.main.x=2 && cfg commit tone || fail "cfg commit"
[ ! -e /tmp/t_one.reloads ] || fail "cfg commit reloaded by itself"
reload_config 2>/tmp/rc.err || fail "reload_config failed: $(cat /tmp/rc.err)"
grep -q "skipping /etc/config/bad name" /tmp/rc.err || fail "a file that is no package was not skipped: $(cat /tmp/rc.err)"
wait_for_file /tmp/t_one.reloads 3 || fail "the changed package's service was not reloaded"
reload_config 2>/dev/null || fail "second reload_config failed"
sleep 1.5
[ "$(wc -l </tmp/t_one.reloads)" -eq 1 ] || fail "reloaded $(wc -l </tmp/t_one.reloads) times"
[ ! -e /tmp/t_two.reloads ] || fail "an unchanged package's service was reloaded"
grep -q "^$(md5sum /etc/config/tone | cut -d ' ' -f 1)  /etc/config/tone$" /var/run/config.md5 ||
	fail "new checksum not recorded: $(cat /var/run/config.md5)"
# A removed package is a change too.
rm /etc/config/ttwo
reload_config 2>/dev/null || fail "reload_config after a removal failed"
wait_for_file /tmp/t_two.reloads 3 || fail "the removed package was not announced"
grep -q /etc/config/ttwo /var/run/config.md5 && fail "the removed package's checksum stayed"
# A change the supervisor could not be told of is told by the next run.
mkdir -p /tmp/nobus
printf '#!/bin/sh\nexit 4\n' >/tmp/nobus/cbus
chmod +x /tmp/nobus/cbus
echo "config thing 'more'" >>/etc/config/tone
PATH=/tmp/nobus:$PATH reload_config 2>/dev/null && fail "a failed announcement was reported as success"
sleep 1.5
[ "$(wc -l </tmp/t_one.reloads)" -eq 1 ] || fail "reloaded though not announced"
reload_config || fail "reload_config after a failed one"
wait_for 3 sh -c '[ "$(wc -l </tmp/t_one.reloads)" -eq 2 ]' || fail "the change was not announced by the next run"
ok

out=$(service) || fail "service list failed"
echo "$out" | grep -Eq '^t_one +enabled$' || fail "list: $out"
echo "$out" | grep -Eq '^t_off +disabled$' || fail "list: $out"
echo "$out" | grep -Eq '^boot +enabled$' || fail "list: $out"
service t_off action_args a 'b c' || fail "service action"
[ "$(cat /tmp/t_off.args)" = "a b c" ] || fail "action arguments: $(cat /tmp/t_off.args)"
service t_one stop || fail "service stop"
wait_for 5 sh -c '! cbus call service list "{\"name\":\"t_one\"}" >/dev/null 2>&1' || fail "service stop did not stop"
service t_one enabled || fail "service enabled"
for bad in ../init.d/t_one /etc/init.d/t_one . ..; do
	service "$bad" start 2>/dev/null
	[ $? -eq 2 ] || fail "'$bad' taken for an init script"
done
service nosuch start 2>/dev/null && fail "a missing script succeeded"
ok

kill -TERM "$svcd_pid"
wait "$svcd_pid"
echo "svcd shut-down and tools: $checks groups of checks passed"
