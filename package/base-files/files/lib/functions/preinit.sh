# Pre-init hook lists (sourced by /etc/preinit and the files of /lib/preinit).
#   boot_hook_init HOOK             start an empty list
#   boot_hook_add HOOK FUNCTION     append a function to the list
#   boot_run_hook HOOK              call the list's functions in order
# Hook and function names are shell names; anything else is refused with
# status 1, so that a list never runs more than function names.

_bh_isname() {
	case $1 in
	'' | [0-9]* | *[!A-Za-z0-9_]*) return 1 ;;
	esac
	return 0
}

boot_hook_init() {
	_bh_isname "$1" || { echo "boot_hook_init: invalid hook '$1'" >&2; return 1; }
	eval "_bh_list_$1="
}

boot_hook_add() {
	_bh_isname "$1" || { echo "boot_hook_add: invalid hook '$1'" >&2; return 1; }
	_bh_isname "$2" || { echo "boot_hook_add: invalid function '$2'" >&2; return 1; }
	eval "_bh_list_$1=\"\${_bh_list_$1:+\$_bh_list_$1 }$2\""
}

boot_run_hook() {
	local _bh_f _bh_l
	_bh_isname "$1" || { echo "boot_run_hook: invalid hook '$1'" >&2; return 1; }
	eval "_bh_l=\${_bh_list_$1-}"
	for _bh_f in $_bh_l; do
		"$_bh_f"
	done
}
