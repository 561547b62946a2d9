#!/bin/sh
# device_test.sh CHECKS: boots the device in the sandbox (private network),
# where the supervisor starts admind and webd from their init scripts, and
# runs the Python checks script CHECKS inside it once the boot scripts are
# done; they talk to webd on the device's loopback with curl.
set -u
top=$(cd "$(dirname "$0")/../../../../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/sandbox.sh"
vt_need_root
for f in sbin/svcd sbin/cbusd sbin/admind usr/sbin/webd etc/init.d/webd www/cgi-bin/cgi-xfer; do
	[ -e "$VANE_ROOT/$f" ] || skip "$f is not built"
done
here=$(cd "$(dirname "$0")" && pwd)
vt_tmpdir T webd
sandbox_run --net --bind "$T" -- /bin/sh -c "
	VANE_SOURCE=$top exec $top/tools/device-init '/usr/bin/python3 $here/$1'" >"$T/out" 2>&1
rc=$?
cat "$T/out"
[ "$rc" -eq 0 ] || { sed 's/^/svcd.log: /' "$SANDBOX_KEEP/tmp/log/svcd.log" 2>/dev/null | tail -40; fail "checks ended with $rc"; }
