#!/bin/sh
# device.sh CHECKS [ARGS]: boots the device in the sandbox (private network)
# and runs the Python checks script CHECKS inside it, once the boot scripts
# are done; the test passes when the checks do.
set -u
top=$(cd "$(dirname "$0")/../../../.." && pwd)
. "$top/tests/lib/common.sh"
. "$top/tests/lib/sandbox.sh"
vt_need_root
for f in sbin/svcd sbin/cbusd bin/cbus sbin/admind etc/init.d/admind; do
	[ -e "$VANE_ROOT/$f" ] || skip "$f is not built"
done
here=$(cd "$(dirname "$0")" && pwd)
checks=$here/$1
shift
vt_tmpdir T admind
host_accounts=$(cat /etc/passwd /etc/shadow /etc/group | md5sum)
sandbox_run --net --bind "$T" -- /bin/sh -c "
	VANE_SOURCE=$top ADMIND_TMP=$T exec $top/tools/device-init '/usr/bin/python3 $checks $*'" >"$T/out" 2>&1
rc=$?
cat "$T/out"
[ "$(cat /etc/passwd /etc/shadow /etc/group | md5sum)" = "$host_accounts" ] || fail "the host's account files changed"
[ "$rc" -eq 0 ] || { sed 's/^/svcd.log: /' "$SANDBOX_KEEP/tmp/log/svcd.log" 2>/dev/null | tail -40; fail "checks ended with $rc"; }
