# wait.sh: waiting for something with a timeout (seconds, fractions allowed;
# default 5). Each returns 0 as soon as the condition holds, 1 at the timeout.
#
#   wait_for TIMEOUT COMMAND...      until COMMAND succeeds
#   wait_for_file PATH [TIMEOUT]     until PATH exists
#   wait_for_socket PATH [TIMEOUT]   until PATH is a socket
#   wait_for_line FILE REGEX [TIMEOUT]  until a line of FILE matches (grep -E)
#   wait_gone PID [TIMEOUT]          until process PID has ended
#   now_ms                           prints a millisecond clock (10 ms steps) for
#                                    timing; BusyBox's date has no %N

# The number of tries is worked out by the shell itself: a helper process
# could be ended by a shut-down the caller is waiting for.
wait_for() {
	_vt_s=${1%%.*}
	_vt_f=${1#"$_vt_s"}
	_vt_f=${_vt_f#.}
	_vt_f=${_vt_f%"${_vt_f#?}"}
	_vt_left=$((${_vt_s:-0} * 20 + ${_vt_f:-0} * 2 + 1))
	shift
	while [ "$_vt_left" -gt 0 ]; do
		"$@" && return 0
		sleep 0.05
		_vt_left=$((_vt_left - 1))
	done
	return 1
}

wait_for_file() {
	wait_for "${2:-5}" test -e "$1"
}

wait_for_socket() {
	wait_for "${2:-5}" test -S "$1"
}

wait_for_line() {
	wait_for "${3:-5}" grep -Eq -- "$2" "$1"
}

_vt_gone() {
	! kill -0 "$1" 2>/dev/null
}

wait_gone() {
	wait_for "${2:-5}" _vt_gone "$1"
}

now_ms() {
	awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime
}
