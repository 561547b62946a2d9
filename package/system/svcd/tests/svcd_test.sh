#!/bin/sh
# The supervisor with the init-script framework, inside the sandbox with
# BusyBox as /bin/sh: boot order and the once-only defaults, supervised
# services (respawn limits, watched files, signals, reload triggers with
# their quiet period), hotplug calls and their environment filter, the
# board identity, section validation, and the shut-down.
set -u
top=$(cd "$(dirname "$0")/../../../.." && pwd)

if [ "${1:-}" != --inside ]; then
	. "$top/tests/lib/common.sh"
	. "$top/tests/lib/sandbox.sh"
	vt_need_root
	for f in sbin/svcd sbin/cbusd bin/cbus sbin/cfg sbin/validate_data usr/bin/jsonsh etc/rc.common; do
		[ -e "${VANE_ROOT:?}/$f" ] || skip "$f is not built"
	done
	[ -x /bin/busybox ] || skip "no BusyBox"
	sandbox_run -- /bin/busybox sh "$top/package/system/svcd/tests/svcd_test.sh" --inside
	exit $?
fi

# ---- inside the sandbox -----------------------------------------------------
. "$top/tests/lib/wait.sh"
checks=0
fail() {
	echo "FAIL: $*" >&2
	echo "--- supervisor log:" >&2
	cat /tmp/svcd.log >&2
	exit 1
}
ok() { checks=$((checks + 1)); }

# The device's shell is BusyBox: every script below runs under it.
ln -sf /bin/busybox /usr/bin/sh || fail "cannot make BusyBox the shell"
[ "$(readlink /bin/sh)" = /bin/busybox ] || [ "$(readlink -f /bin/sh)" = /usr/bin/busybox ] ||
	fail "/bin/sh is not BusyBox"

# -- the device's files for the test ------------------------------------------
rm -rf /etc/rc.d /etc/cfg-defaults /etc/hotplug.d
mkdir -p /etc/rc.d /etc/cfg-defaults /etc/hotplug.d/dhcp /tmp/sysinfo
touch /etc/config/testpkg
printf "config thing 'main'\n\toption port '2222'\n\toption flag 'on'\n\toption bad '70000'\n\toption text 'it'\\\\''s \$(touch /tmp/pwned)'\n\tlist hosts 'a.lan'\n\tlist hosts 'b.lan'\n" >/etc/config/testval

cat >/etc/cfg-defaults/10-ok <<'EOF'
echo ran-ok >>/tmp/defaults.log
cfg set testpkg.main=thing
cfg set testpkg.main.opt=1
EOF
cat >/etc/cfg-defaults/20-fail <<'EOF'
echo ran-fail >>/tmp/defaults.log
exit 1
EOF
cat >/etc/cfg-defaults/30-ok2 <<'EOF'
echo ran-ok2 >>/tmp/defaults.log
# leaves the subshell: the runner goes on with the next file
exit 0
EOF

plain_script() { # NAME START STOP
	cat >"/etc/init.d/$1" <<EOF
#!/bin/sh /etc/rc.common
START=$2
STOP=$3
boot() {
	echo "boot $1" >>/tmp/order.log
}
shutdown() {
	echo "shutdown $1" >>/tmp/down.log
}
EOF
	chmod +x "/etc/init.d/$1"
}
plain_script t_b 30 70
plain_script t_a 20 60

# A supervised service: one instance that records its pid, variable and
# signals, a watched file, a reload trigger, a validation and an extra action.
cat >/etc/init.d/t_svc <<'EOF'
#!/bin/sh /etc/rc.common
START=40
STOP=50
USE_SVCD=1
extra_command "clean" "Remove the test files"

start_service() {
	svcd_open_instance main
	svcd_set_param command /bin/sh -c 'echo $$ >/tmp/t_svc.pid; echo "$T_VAR" >/tmp/t_svc.var
		trap "echo hup >>/tmp/t_svc.sig" HUP; trap "echo usr1 >>/tmp/t_svc.sig" USR1
		while :; do sleep 0.05; done'
	svcd_set_param env T_VAR=hello T_OTHER=x=y
	svcd_set_param file /etc/t_svc.conf
	svcd_set_param respawn
	svcd_add_jail t_svc cbus log
	svcd_add_jail_mount /etc/t_svc.conf
	svcd_add_mdns ssh tcp 22 daemon=dropbear
	svcd_close_instance
}

reload_service() {
	echo reload >>/tmp/t_svc.reloads
	start
}

validate_t_svc() {
	cfg_load_validate testval thing "$1" "$2" 'port:port:22' 'flag:bool:0'
}

service_triggers() {
	svcd_add_reload_trigger testpkg
	svcd_add_validation validate_t_svc
}

clean() {
	rm -f /tmp/t_svc.*
}
EOF
chmod +x /etc/init.d/t_svc
echo one >/etc/t_svc.conf

# An instance that ignores nothing and logs its SIGTERM, without a K link.
cat >/etc/init.d/t_keep <<'EOF'
#!/bin/sh /etc/rc.common
START=45
USE_SVCD=1
start_service() {
	svcd_open_instance
	svcd_set_param command /bin/sh -c 'trap "echo term t_keep >>/tmp/down.log; exit 0" TERM
		while :; do sleep 0.05; done'
	svcd_close_instance
}
EOF
chmod +x /etc/init.d/t_keep

for s in boot done t_a t_b t_svc t_keep; do
	/etc/init.d/$s enable || fail "enable $s"
done

cat >/etc/hotplug.d/dhcp/10-record <<'EOF'
env | grep -E '^(ACTION|MACADDR|HOSTNAME|PATH|LD_[A-Z_]*|IFS|HOTPLUG_TYPE)=' | sort >"/tmp/hp.$ACTION.part"
mv "/tmp/hp.$ACTION.part" "/tmp/hp.$ACTION"
EOF
echo 'echo "$ACTION" >>/tmp/hp.order' >/etc/hotplug.d/dhcp/20-order

printf 'voridu,ruz225-e3\n' >/tmp/sysinfo/board_name
printf 'TP-Link DOZ225 v3\n' >/tmp/sysinfo/model

# -- boot -----------------------------------------------------------------------
# The shipped access files, and one that lets nobody send interface events.
mkdir -p /tmp/acl.d
cp /usr/share/acl.d/*.json /tmp/acl.d/ 2>/dev/null
echo '{"user":"nobody","send":["interface.*"]}' >/tmp/acl.d/t_send.json
/sbin/cbusd -A /tmp/acl.d &
wait_for_socket /var/run/cbus/cbus.sock 5 || fail "the bus daemon did not start"
start_ms=$(now_ms)
# Short final waits: the way down is timed by the shut-down test.
SVCD_TEST_SHUTDOWN_MS=15000,10000,200 /sbin/svcd -d 7 2>/tmp/svcd.log &
svcd_pid=$!
wait_for_line /tmp/svcd.log '^- init complete -$' 20 || fail "boot did not complete"
end_ms=$(now_ms)
echo "boot to '- init complete -': $((end_ms - start_ms)) ms"

[ "$(grep -n -e '^- init -$' -e '^- init complete -$' /tmp/svcd.log | cut -d: -f2 | tr '\n' '|')" = "- init -|- init complete -|" ] ||
	fail "progress messages wrong"
[ "$(cat /tmp/order.log)" = "boot t_a
boot t_b" ] || fail "boot order: $(cat /tmp/order.log)"
ok

# The once-only defaults: each ran once, the failed one stays, the rest is
# committed.
[ "$(cat /tmp/defaults.log)" = "ran-ok
ran-fail
ran-ok2" ] || fail "defaults ran as: $(cat /tmp/defaults.log)"
[ "$(ls /etc/cfg-defaults)" = 20-fail ] || fail "defaults left: $(ls /etc/cfg-defaults)"
grep -q "option opt '1'" /etc/config/testpkg || fail "defaults not committed: $(cat /etc/config/testpkg)"
[ -z "$(cfg changes 2>/dev/null)" ] || fail "changes left staged: $(cfg changes)"
ok

. /usr/share/libvane/jsonsh.sh

# svc_field VAR PATH...: a value of `service list` (path of keys).
svc_field() {
	_var=$1
	shift
	json_load "$(cbus call service list '{"verbose":true}')" || return 1
	while [ $# -gt 1 ]; do
		json_select "$1" || { eval "$_var="; return 1; }
		shift
	done
	json_get_var "$_var" "$1"
}

# -- the supervised service -------------------------------------------------
# The instance writes its pid, then its variable: wait for the last written.
wait_for_line /tmp/t_svc.var . 5 || fail "the instance did not start"
svc_field running t_svc instances main running
[ "$running" = 1 ] || fail "instance not running"
[ "$(cat /tmp/t_svc.var)" = hello ] || fail "environment not passed: $(cat /tmp/t_svc.var)"
svc_field other t_svc instances main env T_OTHER
[ "$other" = x=y ] || fail "env value with '=': $other"
for f in threshold:3600 timeout:5 retry:5; do
	svc_field v t_svc instances main respawn "${f%%:*}"
	[ "$v" = "${f#*:}" ] || fail "respawn default ${f%%:*} is '$v'"
done
svc_field jail t_svc instances main jail name
[ "$jail" = t_svc ] || fail "jail description lost"
svc_field mount t_svc instances main jail mount /etc/t_svc.conf
[ "$mount" = 0 ] || fail "jail mount: '$mount'"
svc_field mdns t_svc instances main mdns ssh_22 service
[ "$mdns" = _ssh._tcp.local ] || fail "mdns description: '$mdns'"
triggers=$(cbus call service list '{"name":"t_svc","verbose":true}' | tr -d ' \t\n')
case $triggers in
*'"triggers":[["config.change",["if",["eq","package","testpkg"],["run_script","/etc/init.d/t_svc","reload"]],1000]]'*) ;;
*) fail "trigger description: $triggers" ;;
esac
case $triggers in
*'"validate":[{"package":"testval","type":"thing","data":{"port":"port","flag":"bool"}}]'*) ;;
*) fail "validation description: $triggers" ;;
esac
[ "$(cbus call service validate '{"package":"testval"}' | tr -d ' \t\n')" = \
	'{"t_svc":[{"package":"testval","type":"thing","data":{"port":"port","flag":"bool"}}]}' ] ||
	fail "service validate: $(cbus call service validate '{"package":"testval"}')"
ok

# Framework actions: help with the extra action, enabled/disable/enable.
/etc/init.d/t_svc help 2>/tmp/help.out
grep -q "$(printf '^\tclean           Remove the test files$')" /tmp/help.out || fail "help line: $(cat /tmp/help.out)"
/etc/init.d/t_svc nosuchaction 2>/dev/null && fail "an unknown action succeeded"
/etc/init.d/t_svc enabled || fail "t_svc not enabled"
/etc/init.d/t_svc disable
/etc/init.d/t_svc enabled && fail "still enabled after disable"
[ -e /etc/rc.d/S40t_svc ] || [ -e /etc/rc.d/K50t_svc ] && fail "links left after disable"
/etc/init.d/t_svc enable && /etc/init.d/t_svc enabled || fail "enable"
[ "$(readlink /etc/rc.d/K50t_svc)" = ../init.d/t_svc ] || fail "stop link"
ok

# Signals: the default is SIGHUP; names are converted.
: >>/tmp/t_svc.sig
. /lib/functions/svcd.sh
svcd_send_signal t_svc || fail "signal call failed"
wait_for_line /tmp/t_svc.sig '^hup$' 3 || fail "SIGHUP not delivered"
svcd_send_signal t_svc '*' USR1 || fail "named signal call failed"
wait_for_line /tmp/t_svc.sig '^usr1$' 3 || fail "SIGUSR1 not delivered"
svcd_send_signal t_svc nosuch 2>/dev/null && fail "a signal to a missing instance succeeded"
svcd_send_signal t_svc main NOSUCHSIG 2>/dev/null && fail "an unknown signal name was sent"
ok

# config.change: several events within the quiet period reload once, after it.
cbus subscribe service >/tmp/notes 2>&1 &
sub_pid=$!
sleep 0.3
: >/tmp/t_svc.reloads
ev='{"type":"config.change","data":{"package":"testpkg"}}'
cbus call service event "$ev" || fail "event call"
sleep 0.2
cbus call service event "$ev"
sleep 0.2
cbus call service event "$ev"
cbus call service event '{"type":"config.change","data":{"package":"otherpkg"}}'
sleep 0.6
[ ! -s /tmp/t_svc.reloads ] || fail "reloaded before the quiet period ended"
wait_for_line /tmp/t_svc.reloads reload 3 || fail "no reload after the quiet period"
sleep 1.5
[ "$(wc -l </tmp/t_svc.reloads)" -eq 1 ] || fail "reloaded $(wc -l </tmp/t_svc.reloads) times"
kill "$sub_pid"
[ "$(grep -c '"config.change"' /tmp/notes)" -eq 4 ] || fail "config.change notifications: $(cat /tmp/notes)"
grep -q '"package":"otherpkg"' /tmp/notes || fail "notification data lost"
ok

# Watched file: declaring again restarts the instance only when its content
# changed (the reload above declared it unchanged).
pid1=$(cat /tmp/t_svc.pid)
kill -0 "$pid1" || fail "instance gone after an unchanged reload"
/etc/init.d/t_svc reload
sleep 0.3
[ "$(cat /tmp/t_svc.pid)" = "$pid1" ] || fail "restarted without a change"
echo two >/etc/t_svc.conf
/etc/init.d/t_svc reload
# The new instance truncates the file before it writes its pid.
wait_for 6 sh -c "p=\$(cat /tmp/t_svc.pid); [ -n \"\$p\" ] && [ \"\$p\" != $pid1 ]" ||
	fail "not restarted after the file changed"
wait_gone "$pid1" 1 || fail "the old instance still runs"
ok

# Stop: instance gone, triggers dropped.
pid2=$(cat /tmp/t_svc.pid)
/etc/init.d/t_svc stop
wait_gone "$pid2" 6 || fail "instance survived stop"
cbus call service list '{"name":"t_svc"}' >/dev/null 2>&1 && fail "service still listed after stop"
: >/tmp/t_svc.reloads
cbus call service event "$ev"
sleep 1.5
[ ! -s /tmp/t_svc.reloads ] || fail "a stopped service was reloaded"
ok

# Interface triggers come from bus events; trigger commands run one at a
# time, in the order their quiet periods ended.
: >/tmp/trig.log
for x in one two; do
	cat >/etc/init.d/t_trig_$x <<EOF
#!/bin/sh /etc/rc.common
START=60
USE_SVCD=1
service_triggers() {
	svcd_add_interface_trigger "interface.*" lan /bin/sh -c 'echo iface-$x >>/tmp/trig.log'
	svcd_add_config_trigger "config.change" slowpkg /bin/sh -c 'echo start-$x >>/tmp/trig.log; sleep 0.4; echo end-$x >>/tmp/trig.log'
}
EOF
	chmod +x /etc/init.d/t_trig_$x
	/etc/init.d/t_trig_$x start || fail "start t_trig_$x"
done
cbus send interface.update '{"interface":"wan","action":"ifup"}'
cbus send interface.update '{"interface":"lan","action":"ifup"}'
cbus send interface.update '{"interface":"lan","action":"ifupdate"}'
wait_for_line /tmp/trig.log iface-two 4 || fail "interface trigger did not run"
wait_for_line /tmp/trig.log iface-one 4 || fail "interface trigger did not run"
sleep 0.3
[ "$(sort /tmp/trig.log | tr '\n' ' ')" = "iface-one iface-two " ] || fail "interface triggers: $(cat /tmp/trig.log)"
# An interface event from a user other than root runs no trigger, even one
# the access files let send it.
: >/tmp/trig.log
/usr/bin/python3 "$top/tests/lib/bus_attack.py" run cbus send interface.update '{"interface":"lan","action":"ifup"}' ||
	fail "the access files did not let nobody send"
sleep 1.5
[ ! -s /tmp/trig.log ] || fail "an event from nobody ran triggers: $(cat /tmp/trig.log)"
grep -q 'ignoring event interface.update from user nobody' /tmp/svcd.log || fail "the ignored event was not logged"
: >/tmp/trig.log
cbus call service event '{"type":"config.change","data":{"package":"slowpkg"}}'
wait_for_line /tmp/trig.log end-two 5 || fail "config triggers did not both run"
wait_for_line /tmp/trig.log end-one 5 || fail "config triggers did not both run"
[ "$(tr '\n' ' ' </tmp/trig.log)" = "start-one end-one start-two end-two " ] ||
	[ "$(tr '\n' ' ' </tmp/trig.log)" = "start-two end-two start-one end-one " ] ||
	fail "trigger commands overlapped: $(cat /tmp/trig.log)"
/etc/init.d/t_trig_one stop
/etc/init.d/t_trig_two stop
ok

# -- respawn limits ---------------------------------------------------------------
crash='{"name":"t_crash","instances":{"fast":{"command":["/bin/sh","-c","echo run >>/tmp/crash.fast; exit 3"],"respawn":[3600,0,2]},
"slow":{"command":["/bin/sh","-c","echo run >>/tmp/crash.slow; exit 3"],"respawn":["3600","1","1"]}}}'
cbus call service set "$crash" || fail "service set"
wait_for 3 sh -c '[ "$(wc -l </tmp/crash.fast)" -ge 3 ]' || fail "fast crasher not restarted twice"
sleep 0.5
[ "$(wc -l </tmp/crash.slow)" -eq 1 ] || fail "restarted before its delay"
wait_for 3 sh -c '[ "$(wc -l </tmp/crash.slow)" -ge 2 ]' || fail "slow crasher not restarted"
sleep 2
[ "$(wc -l </tmp/crash.fast)" -eq 3 ] || fail "fast crasher ran $(wc -l </tmp/crash.fast) times, want 3"
[ "$(wc -l </tmp/crash.slow)" -eq 2 ] || fail "slow crasher ran $(wc -l </tmp/crash.slow) times, want 2"
svc_field gave t_crash instances fast given_up
[ "$gave" = 1 ] || fail "not reported as given up"
svc_field code t_crash instances fast exit_code
[ "$code" = 3 ] || fail "exit code $code"
cbus call service delete '{"name":"t_crash"}' || fail "delete"
ok

# Bad descriptions are refused whole, changing nothing.
for bad in '{"instances":{}}' '{"name":"t_bad","instances":{"i":{"respawn":[]}}}' \
	'{"name":"t_bad","instances":{"i":{"command":[]}}}' \
	'{"name":"t_bad","instances":{"i":{"command":["/bin/true"],"respawn":[1,2,3,4]}}}' \
	'{"name":"t_bad","instances":{"i":{"command":["/bin/true"],"respawn":[-1]}}}' \
	'{"name":"t_bad","instances":{"i":{"command":["/bin/true"],"env":{"A B":"x"}}}}' \
	'{"name":"t_bad","instances":{"i":{"command":["/bin/true"]}},"triggers":[["x"]]}' \
	'{"name":"t_bad","triggers":[["x",["run_script","/bin/true"],-5]]}'; do
	cbus call service set "$bad" >/dev/null 2>&1
	[ $? -eq 2 ] || fail "not refused as invalid: $bad"
done
cbus call service list '{"name":"t_bad"}' >/dev/null 2>&1 && fail "a refused description created a service"
ok

# -- hotplug -----------------------------------------------------------------
hp() { cbus call hotplug.dhcp call "$1" >/dev/null 2>&1; }
hp '{"env":["ACTION=add","MACADDR=00:11:22:33:44:55","HOSTNAME=a b;$(touch /tmp/pwned)"]}' || fail "hotplug call"
wait_for_file /tmp/hp.add 3 || fail "hotplug script did not run"
[ "$(cat /tmp/hp.add)" = 'ACTION=add
HOSTNAME=a b;$(touch /tmp/pwned)
HOTPLUG_TYPE=dhcp
MACADDR=00:11:22:33:44:55
PATH=/usr/sbin:/usr/bin:/sbin:/bin' ] || fail "hotplug environment: $(cat /tmp/hp.add)"
n=0
for bad in PATH=/tmp LD_PRELOAD=/tmp/x.so LD_LIBRARY_PATH=/tmp IFS=x 1A=x A-B=x NOEQUALS =x 'A B=x'; do
	n=$((n + 1))
	hp "{\"env\":[\"ACTION=refused$n\",\"$bad\"]}"
	[ $? -eq 2 ] || fail "hotplug call with $bad not refused"
done
hp '{"env":["ACTION=refused0",1]}'
[ $? -eq 2 ] || fail "a non-string entry was not refused"
hp '{"env":["ACTION=last"]}' || fail "hotplug call after refusals"
wait_for_file /tmp/hp.last 3 || fail "hotplug stopped working"
# 20-order runs after 10-record: wait for its line, not for the file above.
wait_for_line /tmp/hp.order '^last$' 3 || fail "hotplug order: $(cat /tmp/hp.order)"
ls /tmp/hp.refused* >/dev/null 2>&1 && fail "a refused call ran: $(ls /tmp/hp.refused*)"
[ "$(cat /tmp/hp.order | tr '\n' ' ')" = "add last " ] || fail "hotplug order: $(cat /tmp/hp.order)"
[ -e /tmp/pwned ] && fail "a value was executed"
for name in hotplug.neigh hotplug.tftp hotplug.ntp; do
	cbus list "$name" >/dev/null 2>&1 || fail "no object $name"
done
ok

# -- board identity ------------------------------------------------------------
json_load "$(cbus call system board)" || fail "system board"
. /etc/corvane_release
for f in "kernel:$(uname -r)" "hostname:$(uname -n)" "board_name:voridu,ruz225-e3" "model:TP-Link DOZ225 v3"; do
	json_get_var v "${f%%:*}"
	[ "$v" = "${f#*:}" ] || fail "board ${f%%:*} is '$v', want '${f#*:}'"
done
json_get_type t initramfs
[ "$t" = boolean ] || fail "initramfs is $t"
json_get_var v system
[ -n "$v" ] || fail "no system"
json_select release || fail "no release"
for f in "distribution:$DISTRIB_ID" "version:$DISTRIB_RELEASE" "revision:$DISTRIB_REVISION" \
	"target:$DISTRIB_TARGET" "description:$DISTRIB_DESCRIPTION"; do
	json_get_var v "${f%%:*}"
	[ "$v" = "${f#*:}" ] || fail "release ${f%%:*} is '$v', want '${f#*:}'"
done
json_load "$(cbus call system info)" || fail "system info"
json_select memory && json_get_var total total && [ "$total" -gt 0 ] || fail "system info memory"
ok

# -- section validation --------------------------------------------------------
cb() { echo "$1 $2" >/tmp/cb.out; }
cfg_load_validate testval thing main cb 'port:port:22' 'flag:bool:0' 'missing:uinteger:7' 'hosts:list(host)' \
	'text:string'
[ "$(cat /tmp/cb.out)" = "main 0" ] || fail "valid section: $(cat /tmp/cb.out)"
[ "$port/$flag/$missing/$hosts" = "2222/on/7/a.lan b.lan" ] || fail "values: $port/$flag/$missing/$hosts"
[ "$text" = 'it'\''s $(touch /tmp/pwned)' ] || fail "quoted value: $text"
[ -e /tmp/pwned ] && fail "a configured value was executed"
cfg_load_validate testval thing main cb 'bad:port:80' 'port:port:22' 2>/dev/null
[ "$(cat /tmp/cb.out)" = "main 1" ] || fail "invalid option not reported: $(cat /tmp/cb.out)"
[ "$bad/$port" = "80/2222" ] || fail "invalid option not defaulted: $bad/$port"
cfg_load_validate testval thing main '' 'hosts:host' 2>/dev/null && fail "a list passed a plain datatype"
cfg_load_validate testval other main '' 'port:port' 2>/dev/null && fail "wrong section type passed"
cfg_load_validate testval thing nosuch '' 'port:port:1' 2>/dev/null && fail "missing section passed"
[ "$port" = 1 ] || fail "missing section: no default"
/sbin/validate_data testval thing main 'bad-name:port' >/dev/null 2>&1
[ $? -eq 2 ] || fail "a bad variable name was accepted"
ok

# -- shut-down: K links in order, then the remaining instances get SIGTERM ----
: >/tmp/down.log
# The shut-down ends every process but its ancestors: wait without helpers.
kill -TERM "$svcd_pid"
wait "$svcd_pid" || fail "the supervisor ended with $?"
grep -q '^- shutdown -$' /tmp/svcd.log || fail "no shutdown message"
[ "$(cat /tmp/down.log)" = "shutdown t_a
shutdown t_b
term t_keep" ] || fail "shut-down order: $(cat /tmp/down.log)"
pgrep -f 'sleep 0.05' >/dev/null && fail "instances outlived the supervisor"
ok

# With no bus on its socket the supervisor starts the bus daemon as the
# service `cbus`. Losing the bus does not end the supervisor: killed, the
# bus is back within a second with the supervisor's objects, and the way
# down stops it last.
rm -f /etc/rc.d/S*
SVCD_TEST_SHUTDOWN_MS=15000,10000,200 /sbin/svcd -s /tmp/bus2.sock -d 7 2>/tmp/svcd2.log &
svcd2=$!
wait_for_line /tmp/svcd2.log '^- init complete -$' 5 || fail "boot with a bus of its own"
bus_pid() {
	cbus -s /tmp/bus2.sock call service list '{"name":"cbus"}' 2>/dev/null |
		sed -n 's/.*"pid": *\([0-9]*\).*/\1/p'
}
old_bus=$(bus_pid)
[ -n "$old_bus" ] && kill -0 "$old_bus" || fail "the bus is not the service cbus: $(cbus -s /tmp/bus2.sock call service list)"
kill -9 "$old_bus"
t0=$(now_ms)
n=0
until cbus -s /tmp/bus2.sock call system board >/dev/null 2>&1 &&
	cbus -s /tmp/bus2.sock list 2>/dev/null | grep -qx hotplug.tftp; do
	n=$((n + 1))
	[ "$n" -le 100 ] || fail "the bus and the supervisor's objects did not come back"
	sleep 0.02
done
t1=$(now_ms)
[ $((t1 - t0)) -lt 1000 ] || fail "the bus took $((t1 - t0)) ms to come back"
kill -0 "$svcd2" || fail "the supervisor ended after losing its bus"
grep -q '^- shutdown -$' /tmp/svcd2.log && fail "losing the bus shut the device down"
new_bus=$(bus_pid)
[ -n "$new_bus" ] && [ "$new_bus" != "$old_bus" ] || fail "no new bus daemon: '$new_bus'"
# Interface triggers still come through the new bus.
cbus -s /tmp/bus2.sock call service set '{"name":"t_iface","triggers":[["interface.*",["run_script","/bin/sh","-c","echo up >>/tmp/iface2.log"],0]]}' ||
	fail "service set on the new bus"
cbus -s /tmp/bus2.sock send interface.update '{"interface":"lan"}' || fail "event on the new bus"
wait_for_file /tmp/iface2.log 3 || fail "no trigger after the bus came back: $(cat /tmp/svcd2.log)"
kill "$svcd2"
wait "$svcd2" || fail "the supervisor ended with $?"
kill -0 "$new_bus" 2>/dev/null && fail "the bus outlived the supervisor"
ok

echo "svcd: $checks groups of checks passed"
