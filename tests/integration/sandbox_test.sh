#!/bin/sh
# tools/sandbox shows the device's file tree, keeps every write and process
# inside, and leaves the host as it was; tools/run-device runs the bus and
# the configuration tool in it.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/netns.sh"
. "$top/tests/lib/wait.sh"
vt_need_root
vt_tmpdir tmp sbtest
sandbox=$top/tools/sandbox
# The sandbox's own mount point lands in our tree, where we can look for it.
TMPDIR=$tmp
export TMPDIR
probe=vane-probe-$$

marker=$tmp/marker
: >"$marker"
run_before=$(ls -A /run | grep -vx netns)
sleep 0.01

# A staging root of our own with one file in each place the device has.
stage=$tmp/stage
mkdir -p "$stage/etc/config" "$stage/sbin" "$stage/lib" "$stage/usr/lib/lua" "$stage/www" "$stage/bin"
printf "config system\n\toption hostname 'probe'\n" >"$stage/etc/config/system"
printf '#!/bin/sh\necho staged-sbin\n' >"$stage/sbin/vane-hello"
printf 'staged_functions=1\n' >"$stage/lib/functions.sh"
printf 'return 42\n' >"$stage/usr/lib/lua/vaneprobe.lua"
printf '<html></html>\n' >"$stage/www/index.html"
chmod +x "$stage/sbin/vane-hello"

sb() { "$sandbox" --root "$stage" "$@"; }

# check NAME COMMAND...: the command must succeed inside the sandbox.
checks=0
check() {
	_name=$1
	shift
	"$@" >"$tmp/out" 2>&1 || fail "$_name: $(cat "$tmp/out")"
	checks=$((checks + 1))
}

# The device's paths hold the staged files, the host's programs still run.
check "staged tree" sb -- sh -c '
	set -e
	grep -q "hostname .probe." /etc/config/system
	[ "$(vane-hello)" = staged-sbin ]
	[ "$(/sbin/vane-hello)" = staged-sbin ]
	grep -q staged_functions=1 /lib/functions.sh
	[ -f /usr/lib/lua/vaneprobe.lua ] && [ -f /www/index.html ]
	[ -f /etc/passwd ] && [ -x /bin/sh ] && busybox true
	[ "$(readlink /var)" = tmp ] && [ -d /var/run ] && [ /var/run -ef /tmp/run ]
	[ -z "$(ls -A /tmp/run)" ]
	[ "$(stat -f -c %T /tmp)" = tmpfs ]
	[ ! -e /dev/vda ] && [ -c /dev/null ] && [ -c /dev/urandom ]
	[ "$(cat /proc/1/comm)" != systemd ] && [ "$(ps -e --no-headers | wc -l)" -lt 10 ]
	[ "$HOME" = /root ] && [ "$(pwd)" = / ]'

# Writes stay inside; --keep gets them; the host sees none.
check "writes" sb --keep "$tmp/keep" -- sh -c "
	set -e
	echo e >/etc/$probe; echo t >/tmp/$probe; echo r >/var/run/$probe; echo u >/usr/$probe
	echo h >/root/$probe; echo w >/www/$probe; echo c >>/etc/config/system; rm /etc/hostname
	mkdir -p /etc/config/new && echo n >/etc/config/new/x"
for f in /etc/$probe /tmp/$probe /run/$probe /tmp/run/$probe /usr/$probe /root/$probe /www/$probe; do
	[ ! -e "$f" ] || fail "a write in the sandbox reached the host: $f"
done
grep -q '^c$' "$stage/etc/config/system" && fail "the staging root was written to"
[ -f /etc/hostname ] || fail "a removal in the sandbox reached the host"
[ "$(cat "$tmp/keep/etc/$probe")" = e ] && [ "$(cat "$tmp/keep/tmp/$probe")" = t ] &&
	[ "$(cat "$tmp/keep/tmp/run/$probe")" = r ] && [ "$(cat "$tmp/keep/etc/config/new/x")" = n ] &&
	tail -n 1 "$tmp/keep/etc/config/system" | grep -q '^c$' || fail "--keep missed the device's writes"
[ -c "$tmp/keep/etc/hostname" ] || fail "--keep does not show the removal"

# Each run starts afresh.
check "fresh" sb -- sh -c "[ ! -e /etc/$probe ] && [ ! -e /tmp/$probe ] && ! grep -q '^c\$' /etc/config/system"

# Without a network namespace the kernel's settings are read-only; with one
# only the network's are writable, and the namespace has nothing but lo.
check "no net: read-only" sb -- sh -c '
	! (echo 0 >/proc/sys/net/ipv4/ip_forward) 2>/dev/null &&
	! (echo 0 >/proc/sys/kernel/panic) 2>/dev/null'
check "net" sb --net -- sh -c '
	set -e
	[ "$(ip -o link show | wc -l)" = 1 ] && ip -o link show lo | grep -q "UP"
	echo 1 >/proc/sys/net/ipv4/ip_forward
	! (echo 0 >/proc/sys/kernel/panic) 2>/dev/null
	ls /sys/class/net | grep -qx lo && [ "$(ls /sys/class/net | wc -l)" = 1 ]
	ip link add vane0 type veth peer name vane1 && ip link set vane0 up'
hostname_before=$(hostname)
check "uts" sb -- sh -c 'hostname vane-sandbox-probe && [ "$(hostname)" = vane-sandbox-probe ]'
[ "$(hostname)" = "$hostname_before" ] || fail "the host name changed"

ns_new ns sbx
ip -n "$ns" link add vtbr0 type bridge
check "netns" sb --netns "$ns" -- sh -c 'ip -o link show | grep -q vtbr0 && [ -d /sys/class/net/vtbr0 ]'

# Nothing started inside outlives the sandbox, and signals end it.
sb -- sh -c "sleep 301.$$ >/dev/null 2>&1 &" || fail "background start failed"
wait_for 2 sh -c "! pgrep -f '^sleep 30[1].$$' >/dev/null" || fail "a process outlived the sandbox"
"$sandbox" --root "$stage" -- sleep 302.$$ &
pid=$!
wait_for 3 pgrep -f "^sleep 30[2].$$" >/dev/null || fail "the sandbox did not start"
kill -TERM "$pid"
wait_gone "$pid" 3 || fail "SIGTERM did not end the sandbox"
pgrep -f "^sleep 30[2].$$" >/dev/null && fail "SIGTERM left the command running"
checks=$((checks + 1))

# Exit status, and clear errors.
sb -- sh -c 'exit 7'
[ $? -eq 7 ] || fail "the exit status was not passed on"
for bad in "--root $tmp/nonexistent -- true" "--bind $tmp/nonexistent -- true" "--bind /etc -- true" \
	"--net --netns $ns -- true" "--netns no-such-ns-$$ -- true" "--frobnicate"; do
	# shellcheck disable=SC2086
	"$sandbox" --root "$stage" $bad >"$tmp/out" 2>&1 && fail "sandbox $bad succeeded"
	grep -q "sandbox" "$tmp/out" || fail "sandbox $bad: no clear message: $(cat "$tmp/out")"
done
cp "$sandbox" "$tmp/sandbox-copy"
chmod 755 "$tmp" "$tmp/sandbox-copy"
setpriv --reuid=65534 --regid=65534 --clear-groups "$tmp/sandbox-copy" --root "$stage" true >"$tmp/out" 2>&1 &&
	fail "the sandbox ran without root"
grep -q "must run as root" "$tmp/out" || fail "no clear message without root: $(cat "$tmp/out")"
checks=$((checks + 1))

# The library staged for the device works there, under BusyBox.
if [ -x "${VANE_ROOT:-}/usr/bin/jsonsh" ]; then
	"$sandbox" --root "$VANE_ROOT" -- busybox sh -c '
		. /usr/share/libvane/jsonsh.sh
		json_init; json_add_array env; json_add_string "" "ACTION=add"; json_close_array
		json_dump' >"$tmp/out" 2>&1 || fail "jsonsh in the sandbox: $(cat "$tmp/out")"
	[ "$(cat "$tmp/out")" = '{"env":["ACTION=add"]}' ] || fail "jsonsh in the sandbox printed $(cat "$tmp/out")"
	checks=$((checks + 1))
fi

# The host is as it was: no mount point, no mount, nothing new under /etc.
ls -A "$tmp" | grep -q '^vane-sandbox' && fail "a sandbox mount point was left: $(ls "$tmp")"
# Only the sandbox's own mounts count: by their source name (the field after
# the file system type) or a mount point under this test's directory, so
# that a device running beside the test (its corvane-dev-* namespace files
# under /run/netns) is not taken for one.
awk -v t="$tmp/" '{
	for (i = 7; i < NF && $i != "-"; i++)
		;
	if ($(i + 2) ~ /^vane-(sandbox|usr|etc|tmp|dev|shm|proc|sys|dt)$/ || index($5 "/", t) == 1) {
		print
		found = 1
	}
} END { exit !found }' /proc/self/mountinfo && fail "a sandbox mount is visible on the host"
changed=$(find /etc -xdev -newer "$marker" ! -path '/etc/netns*' 2>/dev/null)
[ -z "$changed" ] || fail "files under /etc changed: $changed"
run_after=$(ls -A /run | grep -vx netns)
[ "$run_after" = "$run_before" ] ||
	fail "entries of /run changed: $(printf '%s\n' "$run_before" | diff - "$(printf '%s\n' "$run_after" >"$tmp/run.after"; echo "$tmp/run.after")")"

# The device: the bus daemon and the configuration tool work together.
if [ -x "${VANE_BUILD:-}/root/sbin/cbusd" ] && [ -x "$VANE_BUILD/root/bin/cbus" ] && [ -x "$VANE_BUILD/root/sbin/cfg" ]; then
	VANE_BUILD_DIR=$VANE_BUILD "$top/tools/run-device" --no-build -c '
		set -e
		[ -S /var/run/cbus/cbus.sock ]
		cbus list && cfg show
		touch /etc/config/vaneprobe
		cfg set vaneprobe.main=thing && cfg set vaneprobe.main.option=value && cfg commit vaneprobe
		[ "$(cfg get vaneprobe.main.option)" = value ]
		# With the network daemon the shipped LAN reaches the client namespace.
		if [ -x /sbin/razura ] && [ -x /sbin/svcd ]; then
			n=0
			until busybox ping -c 1 -W 1 192.168.1.2 >/dev/null 2>&1; do
				n=$((n + 1)); [ "$n" -lt 10 ] || { echo "LAN client unreachable"; exit 1; }
			done
		fi' >"$tmp/out" 2>&1 ||
		fail "run-device: $(cat "$tmp/out")"
	[ ! -e /etc/config/vaneprobe ] || fail "the device's configuration reached the host"
	checks=$((checks + 1))
else
	echo "SKIP: run-device smoke test (cbusd, cbus or cfg not built in ${VANE_BUILD:-?})"
fi

echo "sandbox: $checks checks passed"
