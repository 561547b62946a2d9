# jsonsh.sh: build and read JSON documents in shell scripts.
#
#   . /usr/share/libvane/jsonsh.sh
#   json_init
#   json_add_array env; json_add_string "" "A=1"; json_close_array
#   json_dump                                  # {"env":["A=1"]}
#
#   json_load_file /etc/board.json
#   json_select network; json_select lan; json_get_var proto protocol
#
# The document lives in shell variables whose names start with "_js_" (the
# layout is described in jsonsh.h); the helper /usr/bin/jsonsh parses JSON
# into them and prints them as JSON. Keys are arbitrary text: they never
# reach a variable name or a command unescaped, and loaded values are never
# executed.
#
# Building (the member goes into the selected object, or is appended to the
# selected array, whose members take no key: pass ""):
#   json_init                     start an empty object, forgetting the old one
#   json_add_string KEY VALUE     json_add_int KEY INTEGER
#   json_add_boolean KEY 0|1      (true and false are taken too)
#   json_add_double KEY NUMBER    json_add_null KEY
#   json_add_object KEY / json_close_object   open a member object and select
#   json_add_array KEY / json_close_array     it; close goes back to its parent
# A key that exists already gets the new value in its old place.
#
# Reading (KEY is a key of the selected object or a position 1, 2 ... in the
# selected array; each returns 1 when there is no such member):
#   json_load TEXT / json_load_file FILE   replace the document, select the top
#   json_select KEY | ..          select a member object/array, or the parent
#   json_get_var VAR KEY [DEFAULT]  VAR = the value (DEFAULT or "" if missing;
#                                 "" for an object or array)
#   json_get_type VAR KEY         VAR = string int boolean double null object array
#   json_get_keys VAR [KEY]       VAR = the keys (positions for an array) of
#                                 the selected container or its member KEY
#   json_get_values VAR [KEY]     VAR = the values of their plain members
#   json_is_a KEY TYPE            true when the member has that type
#   json_for_each_item FUNC KEY [ARGS...]  FUNC VALUE KEY ARGS... for each
#                                 member of the container KEY
#   json_dump [-i]                print the whole document (-i: indented)
#   json_cleanup                  forget the document
# Values are separated by single spaces in json_get_keys and json_get_values.

_js_alnum=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789

_js_err() {
	echo "$*" >&2
	return 1
}

# _js_isname NAME: true when NAME can be a caller's variable (the functions
# that set one use no locals, which would hide it, and only _js_ globals).
_js_isname() {
	case $1 in
	''|[0123456789]*|*[!${_js_alnum}_]*|_js_*) return 1 ;;
	esac
	return 0
}

# _js_slot KEY: sets _js_s to KEY's slot in the selected container.
_js_slot() {
	local t
	eval "t=\$_js_t_$_js_cur"
	if [ "$t" = array ]; then
		case $1 in
		''|*[!0123456789]*|0*) _js_s=; return 1 ;;
		esac
		_js_s=$1
		return 0
	fi
	case $1 in
	[$_js_alnum]*)
		case $1 in
		*[!${_js_alnum}_]*) ;;
		*) _js_s=$1; return 0 ;;
		esac
		;;
	esac
	_js_s=_$(printf %s "$1" | od -An -v -tx1 | tr -d ' \n')
}

# _js_member KEY: sets _js_m to the variable suffix <container>_<slot> of an
# existing member of the selected container; 1 when there is none.
_js_member() {
	local y
	_js_m=
	[ -n "${_js_cur:-}" ] || return 1
	_js_slot "$1" || return 1
	eval "y=\${_js_y_${_js_cur}_$_js_s-}"
	[ -n "$y" ] || return 1
	_js_m=${_js_cur}_$_js_s
}

_js_remember() {
	_js_names="$_js_names $*"
}

# _js_add TYPE KEY VALUE
_js_add() {
	local c t n s new=
	[ -n "${_js_cur:-}" ] || json_init
	c=$_js_cur
	eval "t=\$_js_t_$c"
	if [ "$t" = array ]; then
		eval "n=\$((_js_n_$c + 1)); _js_n_$c=\$n"
		s=$n
		new=1
	else
		_js_slot "$2"
		s=$_js_s
		eval "[ -n \"\${_js_y_${c}_$s-}\" ]" || {
			new=1
			eval "_js_n_$c=\$((_js_n_$c + 1))"
			[ "$s" = "$2" ] || {
				eval "_js_o_${c}_$s=\$2"
				_js_remember "_js_o_${c}_$s"
			}
		}
	fi
	if [ -n "$new" ]; then
		eval "_js_k_$c=\"\${_js_k_$c:+\$_js_k_$c }\$s\""
		_js_remember "_js_y_${c}_$s" "_js_v_${c}_$s"
	fi
	eval "_js_y_${c}_$s=\$1; _js_v_${c}_$s=\$3"
}

json_init() {
	json_cleanup
	_js_seq=0
	_js_cur=J0
	_js_t_J0=object
	_js_k_J0=
	_js_n_J0=0
	_js_names="_js_t_J0 _js_k_J0 _js_n_J0"
}

json_cleanup() {
	# shellcheck disable=SC2086
	[ -z "${_js_names:-}" ] || unset $_js_names
	unset _js_names _js_cur _js_seq _js_s _js_m _js_c _js_y
}

json_add_string() {
	_js_add string "$1" "$2"
}

json_add_int() {
	case $2 in
	''|-|*[!0123456789-]*|?*-*) _js_err "json_add_int: '$2' is not an integer"; return ;;
	esac
	_js_add int "$1" "$2"
}

json_add_boolean() {
	case $2 in
	1|true) _js_add boolean "$1" 1 ;;
	0|false) _js_add boolean "$1" 0 ;;
	*) _js_err "json_add_boolean: '$2' is not 0 or 1" ;;
	esac
}

json_add_double() {
	case $2 in
	''|*[!0123456789eE.+-]*) _js_err "json_add_double: '$2' is not a number"; return ;;
	esac
	_js_add double "$1" "$2"
}

json_add_null() {
	_js_add null "$1" ""
}

# _js_open TYPE KEY
_js_open() {
	local c
	[ -n "${_js_cur:-}" ] || json_init
	_js_seq=$((_js_seq + 1))
	c=J$_js_seq
	_js_add "$1" "$2" "$c"
	eval "_js_t_$c=\$1; _js_k_$c=; _js_n_$c=0; _js_p_$c=\$_js_cur"
	_js_remember "_js_t_$c" "_js_k_$c" "_js_n_$c" "_js_p_$c"
	_js_cur=$c
}

# _js_close TYPE
_js_close() {
	local t p
	[ -n "${_js_cur:-}" ] || { _js_err "json_close_$1: no $1 is open"; return; }
	eval "t=\$_js_t_$_js_cur; p=\${_js_p_$_js_cur-}"
	if [ "$t" != "$1" ] || [ -z "$p" ]; then
		_js_err "json_close_$1: no $1 is open"
		return
	fi
	_js_cur=$p
}

json_add_object() {
	_js_open object "$1"
}

json_close_object() {
	_js_close object
}

json_add_array() {
	_js_open array "$1"
}

json_close_array() {
	_js_close array
}

json_select() {
	local p y
	[ -n "${_js_cur:-}" ] || return 1
	if [ "$1" = .. ]; then
		eval "p=\${_js_p_$_js_cur-}"
		[ -n "$p" ] || return 1
		_js_cur=$p
		return 0
	fi
	_js_member "$1" || return 1
	eval "y=\$_js_y_$_js_m"
	case $y in
	object|array) eval "_js_cur=\$_js_v_$_js_m" ;;
	*) return 1 ;;
	esac
}

json_get_var() {
	_js_isname "$1" || { _js_err "json_get_var: '$1' is not a variable name"; return; }
	if ! _js_member "$2"; then
		eval "$1=\${3-}"
		return 1
	fi
	eval "_js_y=\$_js_y_$_js_m"
	case $_js_y in
	object|array) eval "$1="; ;;
	*) eval "$1=\$_js_v_$_js_m" ;;
	esac
}

json_get_type() {
	_js_isname "$1" || { _js_err "json_get_type: '$1' is not a variable name"; return; }
	if ! _js_member "$2"; then
		eval "$1="
		return 1
	fi
	eval "$1=\$_js_y_$_js_m"
}

json_is_a() {
	local y
	_js_member "$1" || return 1
	eval "y=\$_js_y_$_js_m"
	[ "$y" = "$2" ]
}

# _js_container [KEY]: sets _js_c to the selected container or its member
# container KEY.
_js_container() {
	local y
	_js_c=
	[ -n "${_js_cur:-}" ] || return 1
	if [ $# -eq 0 ]; then
		_js_c=$_js_cur
		return 0
	fi
	_js_member "$1" || return 1
	eval "y=\$_js_y_$_js_m"
	case $y in
	object|array) eval "_js_c=\$_js_v_$_js_m" ;;
	*) return 1 ;;
	esac
}

# _js_items VAR keys|values [KEY]: the keys or the plain values.
_js_items() {
	_js_isname "$1" || { _js_err "json_get_$2: '$1' is not a variable name"; return; }
	_js_i_var=$1 _js_i_mode=$2
	shift 2
	if ! _js_container "$@"; then
		eval "$_js_i_var="
		return 1
	fi
	_js_i_list= _js_i_found=
	eval "_js_i_slots=\$_js_k_$_js_c"
	for _js_i_s in $_js_i_slots; do
		if [ "$_js_i_mode" = keys ]; then
			eval "_js_i_v=\${_js_o_${_js_c}_$_js_i_s-\$_js_i_s}"
		else
			eval "_js_y=\$_js_y_${_js_c}_$_js_i_s; _js_i_v=\$_js_v_${_js_c}_$_js_i_s"
			case $_js_y in object|array) continue ;; esac
		fi
		_js_i_list="$_js_i_list${_js_i_found:+ }$_js_i_v"
		_js_i_found=1
	done
	eval "$_js_i_var=\$_js_i_list"
}

json_get_keys() {
	_js_items "$1" keys ${2+"$2"}
}

json_get_values() {
	_js_items "$1" values ${2+"$2"}
}

# Its locals carry the prefix too: the callback sees them (shell locals are
# dynamically scoped) and must not be able to clobber them by accident.
json_for_each_item() {
	local _js_f_fn _js_f_slots _js_f_s _js_f_k _js_f_v _js_f_c
	[ $# -ge 2 ] || { _js_err "json_for_each_item: FUNCTION and KEY wanted"; return; }
	_js_container "$2" || return 1
	_js_f_fn=$1 _js_f_c=$_js_c
	shift 2
	eval "_js_f_slots=\$_js_k_$_js_f_c"
	for _js_f_s in $_js_f_slots; do
		eval "_js_f_k=\${_js_o_${_js_f_c}_$_js_f_s-\$_js_f_s}; _js_y=\$_js_y_${_js_f_c}_$_js_f_s"
		eval "_js_f_v=\$_js_v_${_js_f_c}_$_js_f_s"
		case $_js_y in object|array) _js_f_v= ;; esac
		"$_js_f_fn" "$_js_f_v" "$_js_f_k" "$@"
	done
}

json_load() {
	local code
	code=$(printf %s "$1" | jsonsh -r) || return 1
	json_cleanup
	eval "$code"
}

json_load_file() {
	local code
	[ -r "$1" ] || { _js_err "json_load_file: cannot read $1"; return; }
	code=$(jsonsh -r "$1") || return 1
	json_cleanup
	eval "$code"
}

json_dump() {
	local n v
	[ -n "${_js_cur:-}" ] || json_init
	for n in $_js_names; do
		eval "v=\$$n"
		printf '%s\000%s\000' "$n" "$v"
	done | jsonsh -w ${1:+"$1"}
}
