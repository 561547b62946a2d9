#!/bin/sh
# The sandboxed device boots through the supervisor: device-init starts the
# bus and svcd, svcd runs the image's S links and reports "- init complete -";
# `system` `reboot` then stops the device in order (K links, instances) and
# the sandbox ends.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
. "$top/tests/lib/common.sh"
vt_need_root
root=${VANE_BUILD:?}/root
for f in sbin/svcd sbin/cbusd bin/cbus etc/rc.common etc/init.d/boot; do
	[ -e "$root/$f" ] || skip "$f is not built"
done
vt_tmpdir tmp svcddev
TMPDIR=$tmp
export TMPDIR

# A probe service of our own beside the image's scripts, installed through
# a bind of the test tree (the staging root stays as built).
mkdir -p "$tmp/probe"
cat >"$tmp/probe/zz_probe" <<'EOF2'
#!/bin/sh /etc/rc.common
START=97
STOP=01
USE_SVCD=1
start_service() {
	svcd_open_instance
	svcd_set_param command /bin/sh -c 'trap "echo instance-term >>/tmp/probe.log; exit 0" TERM; while :; do sleep 0.1; done'
	svcd_set_param respawn
	svcd_close_instance
}
shutdown() {
	echo k-link >>/tmp/probe.log
	stop
}
EOF2
chmod 755 "$tmp/probe" "$tmp/probe/zz_probe"

start=$(date +%s)
"$top/tools/sandbox" --root "$root" --net --keep "$tmp/keep" --bind "$tmp/probe" -- /bin/sh -c "
	cp $tmp/probe/zz_probe /etc/init.d/zz_probe
	exec $top/tools/device-init '
		set -e
		grep -qx -- \"- init -\" /tmp/log/svcd.log
		grep -qx -- \"- init complete -\" /tmp/log/svcd.log
		[ -L /etc/rc.d/S10boot ] && [ -L /etc/rc.d/S95done ] && [ -L /etc/rc.d/S97zz_probe ]
		cbus call service list | grep -q zz_probe
		cbus call system board | grep -q release
		cbus call system reboot
		sleep 20
		echo the device did not stop >&2
		exit 1'" >"$tmp/out" 2>&1
rc=$?
end=$(date +%s)
[ $rc -eq 0 ] || fail "device run ended with $rc: $(cat "$tmp/out")"
grep -q "the supervisor has stopped the device" "$tmp/out" || fail "no orderly stop: $(cat "$tmp/out")"
[ $((end - start)) -lt 15 ] || fail "the reboot took $((end - start)) s"
log=$tmp/keep/tmp/log/svcd.log
grep -qx -- "- shutdown -" "$log" || fail "no shut-down stage: $(cat "$log")"
[ "$(cat "$tmp/keep/tmp/probe.log")" = "k-link
instance-term" ] || fail "shut-down order: $(cat "$tmp/keep/tmp/probe.log")"
echo "svcd device: boot, reboot and shut-down order passed"
