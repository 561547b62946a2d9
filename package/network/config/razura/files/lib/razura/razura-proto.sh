# razura-proto.sh: what a protocol handler needs to talk to razura.
#
# A handler file under /lib/razura/proto looks like this:
#
#   . "${RAZURA_DIR:-/lib/razura}/razura-proto.sh"
#   init_proto "$@"
#   proto_foo_init_config() { no_device=1; }      # optional
#   proto_foo_setup() { iface=$1 device=$2; ... }  # bring the link up, report
#   proto_foo_teardown() { iface=$1 device=$2; ... }
#   add_protocol foo
#
# razura runs it as "sh FILE PROTO dump" to learn the protocols it offers,
# and as "sh FILE PROTO setup|teardown INTERFACE OPTIONS DEVICE" to work
# on one interface (OPTIONS: the interface's options as a JSON object, read
# with proto_config_get). Handlers report over the bus:
#
#   proto_init_update IFNAME LINK_UP      start a report (IFNAME "*": the
#                                         interface's own device)
#   proto_add_ipv4_address ADDR MASK      proto_add_ipv6_address ADDR MASK [PREFERRED VALID]
#   proto_add_ipv4_route TARGET MASK [GATEWAY [SOURCE [METRIC]]]
#   proto_add_ipv6_route TARGET MASK [GATEWAY [METRIC [VALID [SOURCE]]]]
#   proto_add_ipv6_prefix PREFIX/LEN[,PREFERRED,VALID]
#   proto_add_dns_server ADDR             proto_add_dns_search DOMAIN
#   proto_add_data / json_add_* ... / proto_close_data   extra values (`data`)
#   proto_send_update INTERFACE           send it; replaces the last report
#   proto_export NAME=VALUE               environment of the next command
#   proto_run_command INTERFACE PROGRAM [ARGS...]   razura runs and watches it
#   proto_kill_command INTERFACE [SIGNAL]
#   proto_notify_error INTERFACE CODE...  proto_setup_failed INTERFACE
#   proto_block_restart INTERFACE
#   proto_add_dynamic_defaults            (nothing to add on this system)
#
# Every value travels as a JSON string built by jsonsh, never through eval
# or a command line, so addresses and options from outside stay data.

. /usr/share/libvane/jsonsh.sh

_rp_cbus() {
	cbus ${CBUS_SOCKET:+-s "$CBUS_SOCKET"} "$@"
}

init_proto() {
	_rp_proto=${1-}
	_rp_action=${2-}
	_rp_iface=${3-}
	_rp_config=${4-}
	[ -n "$_rp_config" ] || _rp_config='{}'
	_rp_device=${5-}
	_rp_export=
}

# proto_config_get VAR OPTION [DEFAULT]: an option of the interface (a list
# option gives its entries separated by spaces).
proto_config_get() {
	json_load "$_rp_config" || { eval "$1=\${3-}"; return 1; }
	if json_is_a "$2" array; then
		json_get_values "$1" "$2"
	else
		json_get_var "$1" "$2" "${3-}"
	fi
}

# proto_config_foreach OPTION FUNC [ARGS...]: FUNC VALUE ARGS... per list entry
# (or once for a plain option).
proto_config_foreach() {
	local _rp_opt=$1 _rp_fn=$2 _rp_v
	shift 2
	json_load "$_rp_config" || return 0
	if json_is_a "$_rp_opt" array; then
		_rp_each_cb() { _rp_f=$1; shift 2; "$_rp_fn" "$_rp_f" "$@"; }
		json_for_each_item _rp_each_cb "$_rp_opt" "$@"
	elif json_get_var _rp_v "$_rp_opt" && [ -n "$_rp_v" ]; then
		"$_rp_fn" "$_rp_v" "$@"
	fi
}

_rp_notify() {
	json_add_string interface "$1"
	_rp_cbus call network.interface notify_proto "$(json_dump)"
}

proto_init_update() {
	_rp_ip4= _rp_ip6= _rp_r4= _rp_r6= _rp_dns= _rp_search= _rp_prefix=
	json_init
	json_add_int action 0
	json_add_string ifname "$1"
	json_add_boolean link-up "${2:-0}"
	[ -n "${3-}" ] && json_add_boolean address-external "$3"
	return 0
}

# Entries are kept as lines of fields separated by single spaces; an empty
# field is written as "-" so that positions stay put.
_rp_line() {
	local v out=
	for v in "$@"; do
		out="$out${out:+ }${v:--}"
	done
	printf '%s\n' "$out"
}

proto_add_ipv4_address() {
	_rp_ip4="$_rp_ip4$(_rp_line "$1" "${2:-32}")
"
}

proto_add_ipv6_address() {
	_rp_ip6="$_rp_ip6$(_rp_line "$1" "${2:-128}" "${3-}" "${4-}")
"
}

proto_add_ipv4_route() {
	_rp_r4="$_rp_r4$(_rp_line "$1" "$2" "${3-}" "${4-}" "${5-}")
"
}

proto_add_ipv6_route() {
	_rp_r6="$_rp_r6$(_rp_line "$1" "$2" "${3-}" "${4-}" "${5-}" "${6-}")
"
}

proto_add_ipv6_prefix() {
	_rp_prefix="$_rp_prefix$1
"
}

proto_add_dns_server() {
	_rp_dns="$_rp_dns$1
"
}

proto_add_dns_search() {
	_rp_search="$_rp_search$1
"
}

proto_add_data() {
	json_add_object data
}

proto_close_data() {
	json_close_object
}

_rp_unset() {
	[ "$1" = - ] && _rp_v= || _rp_v=$1
}

_rp_add_addrs() {
	local key=$1 list=$2 a m p v
	json_add_array "$key"
	while read -r a m p v; do
		[ -n "$a" ] || continue
		json_add_object ""
		json_add_string ipaddr "$a"
		json_add_string mask "$m"
		_rp_unset "${p:--}"; [ -n "$_rp_v" ] && json_add_string preferred "$_rp_v"
		_rp_unset "${v:--}"; [ -n "$_rp_v" ] && json_add_string valid "$_rp_v"
		json_close_object
	done <<EOF
$list
EOF
	json_close_array
}

_rp_add_routes() {
	local key=$1 list=$2 six=$3 t m g x y z
	json_add_array "$key"
	while read -r t m g x y z; do
		[ -n "$t" ] || continue
		json_add_object ""
		json_add_string target "$t"
		json_add_string netmask "$m"
		_rp_unset "${g:--}"; [ -n "$_rp_v" ] && json_add_string gateway "$_rp_v"
		if [ "$six" = 1 ]; then
			_rp_unset "${x:--}"; [ -n "$_rp_v" ] && json_add_string metric "$_rp_v"
			_rp_unset "${y:--}"; [ -n "$_rp_v" ] && json_add_string valid "$_rp_v"
			_rp_unset "${z:--}"; [ -n "$_rp_v" ] && json_add_string source "$_rp_v"
		else
			_rp_unset "${x:--}"; [ -n "$_rp_v" ] && json_add_string source "$_rp_v"
			_rp_unset "${y:--}"; [ -n "$_rp_v" ] && json_add_string metric "$_rp_v"
		fi
		json_close_object
	done <<EOF
$list
EOF
	json_close_array
}

_rp_add_strings() {
	local key=$1 list=$2 s
	json_add_array "$key"
	while read -r s; do
		[ -n "$s" ] && json_add_string "" "$s"
	done <<EOF
$list
EOF
	json_close_array
}

# Prefixes come as PREFIX/LEN[,PREFERRED,VALID[,...]].
_rp_add_prefixes() {
	local list=$1 e p rest pref valid
	json_add_array ip6prefix
	while read -r e; do
		[ -n "$e" ] || continue
		p=${e%%,*}
		rest=
		[ "$p" != "$e" ] && rest=${e#*,}
		pref=${rest%%,*}
		rest=${rest#"$pref"}
		rest=${rest#,}
		valid=${rest%%,*}
		json_add_object ""
		json_add_string address "${p%%/*}"
		json_add_string mask "${p#*/}"
		[ -n "$pref" ] && json_add_string preferred "$pref"
		[ -n "$valid" ] && json_add_string valid "$valid"
		json_close_object
	done <<EOF
$list
EOF
	json_close_array
}

proto_send_update() {
	_rp_add_addrs ipaddr "$_rp_ip4"
	_rp_add_addrs ip6addr "$_rp_ip6"
	_rp_add_routes routes "$_rp_r4" 0
	_rp_add_routes routes6 "$_rp_r6" 1
	_rp_add_strings dns "$_rp_dns"
	_rp_add_strings dns_search "$_rp_search"
	_rp_add_prefixes "$_rp_prefix"
	_rp_notify "$1"
}

proto_export() {
	_rp_export="$_rp_export$1
"
}

proto_run_command() {
	local iface=$1 a
	shift
	json_init
	json_add_int action 1
	json_add_array command
	for a in "$@"; do
		json_add_string "" "$a"
	done
	json_close_array
	if [ -n "$_rp_export" ]; then
		json_add_array env
		while IFS= read -r a; do
			[ -n "$a" ] && json_add_string "" "$a"
		done <<EOF
$_rp_export
EOF
		json_close_array
	fi
	_rp_export=
	_rp_notify "$iface"
}

proto_kill_command() {
	json_init
	json_add_int action 2
	# A signal name (USR1, TERM ...) is safer than a number: the numbers
	# differ between processor families.
	case ${2-} in
	'') ;;
	*[!0-9]*) json_add_string signal "$2" ;;
	*) json_add_int signal "$2" ;;
	esac
	_rp_notify "$1"
}

proto_notify_error() {
	local iface=$1 c
	shift
	json_init
	json_add_int action 3
	json_add_array error
	for c in "$@"; do
		json_add_string "" "$c"
	done
	json_close_array
	_rp_notify "$iface"
}

proto_block_restart() {
	json_init
	json_add_int action 4
	_rp_notify "$1"
}

proto_setup_failed() {
	json_init
	json_add_int action 7
	_rp_notify "$1"
}

proto_add_dynamic_defaults() {
	:
}

# add_protocol NAME: offers NAME (dump) or runs the requested action.
add_protocol() {
	local no_device=0
	case $_rp_action in
	dump)
		if type "proto_${1}_init_config" >/dev/null 2>&1; then
			"proto_${1}_init_config"
		fi
		printf '%s %s\n' "$1" "$no_device"
		;;
	setup | teardown | renew)
		[ "$1" = "$_rp_proto" ] || return 0
		if type "proto_${1}_${_rp_action}" >/dev/null 2>&1; then
			"proto_${1}_${_rp_action}" "$_rp_iface" "$_rp_device"
		fi
		;;
	esac
}
