# common.sh: what every shell test sources first (POSIX sh, dash or BusyBox).
# Set top to the source tree first:
#   top=$(cd "$(dirname "$0")/../.." && pwd); . "$top/tests/lib/common.sh"
#
#   fail MESSAGE       print "FAIL: MESSAGE" on stderr and exit 1
#   skip MESSAGE       print "SKIP: MESSAGE" and exit 0 (the test passes)
#   at_exit COMMAND    run COMMAND (one line of shell) when the test ends, on
#                      success, failure or SIGINT/SIGTERM; the last registered
#                      runs first
#   vt_tmpdir VAR NAME make a fresh temporary directory, removed at exit, and
#                      put its path in VAR (not in $(...): the removal would be
#                      registered in a subshell and lost)
#   vt_need_root       skip the test when not run as root
#   check NAME CMD...  one named check of a test that makes many: counts it in
#                      checks, and a failing one in failures, printing
#                      "FAIL: NAME: " and what CMD said ($T holds its output)

_vt_exit=

_vt_cleanup() {
	set +e
	eval "$_vt_exit"
	_vt_exit=
}
trap _vt_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

at_exit() {
	_vt_exit="$1
$_vt_exit"
}

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

skip() {
	echo "SKIP: $*"
	exit 0
}

vt_tmpdir() {
	_vt_d=$(mktemp -d "${TMPDIR:-/tmp}/vane-$2.XXXXXX") || fail "cannot make a temporary directory"
	at_exit "rm -rf '$_vt_d'"
	eval "$1=\$_vt_d"
}

vt_need_root() {
	[ "$(id -u)" -eq 0 ] || skip "needs root"
}

checks=0
failures=0
check() {
	_vt_name=$1
	shift
	checks=$((checks + 1))
	if ! "$@" >"${T:?check needs T, the directory of the test}/check.out" 2>&1; then
		echo "FAIL: $_vt_name: $(cat "$T/check.out")" >&2
		failures=$((failures + 1))
	fi
}
