# network.sh (/lib/functions/network.sh): the state of logical interfaces, from one
# `network.interface` `dump` of the network interface daemon per script.
#
# Each call sets VAR and returns 0, or empties VAR and returns 1 when the
# interface is unknown or has no such value. Lists are blank-separated.
#   network_get_device VAR IFACE      the layer-3 device (absent while down)
#   network_get_protocol VAR IFACE    the protocol
#   network_get_subnet VAR IFACE      the first IPv4 address with its prefix
#                                     length, as in 192.168.1.1/24
#   network_get_ipaddr VAR IFACE      the first IPv4 address
#   network_get_ipaddrs6 VAR IFACE    every IPv6 address: the interface's own,
#                                     then those it holds from prefix
#                                     assignments
#   network_get_ipaddrs_all VAR IFACE every IPv4, then every IPv6 address
#   network_get_dnsserver VAR IFACE   the interface's DNS servers
#
# The dump is asked for on the first call only; a script that needs fresh
# state runs again. Values are only ever assigned, never run.

# The dump as lines "<interface> TAB <field> TAB <value>"; fields: P
# protocol, D device, 4 IPv4 address/prefix, 6 IPv6 address, A address from
# a prefix assignment, S DNS server.
__network_cache=
__network_loaded=
__network_tab=$(printf '\t')

# Runs in a subshell, so the caller's JSON document stays as it is.
__network_flatten() (
	tab=$(printf '\t')
	nl='
'
	emit() {
		case $1$3 in
		*"$tab"*|*"$nl"*) return 0 ;;
		esac
		[ -n "$3" ] && printf '%s\t%s\t%s\n' "$1" "$2" "$3"
		return 0
	}
	# addresses NAME KEY FIELD [local]: one line per entry of the list KEY
	addresses() {
		local i k a m
		json_select "$2" 2>/dev/null || return 0
		json_get_keys k
		for i in $k; do
			json_select "$i" 2>/dev/null || continue
			if [ -n "${4-}" ]; then
				json_select local-address 2>/dev/null || { json_select ..; continue; }
			fi
			json_get_var a address
			json_get_var m mask
			[ -n "${4-}" ] && json_select ..
			json_select ..
			[ -n "$a" ] || continue
			if [ "$3" = 4 ]; then
				[ -n "$m" ] && a=$a/$m
			fi
			emit "$1" "$3" "$a"
		done
		json_select ..
	}
	dump=$(cbus call network.interface dump 2>/dev/null) || exit 1
	. "${VANE_TESTROOT-}/usr/share/libvane/jsonsh.sh" || exit 1
	json_load "$dump" || exit 1
	json_select interface || exit 1
	json_get_keys entries
	for e in $entries; do
		json_select "$e" 2>/dev/null || continue
		json_get_var name interface
		if [ -n "$name" ]; then
			json_get_var v proto && emit "$name" P "$v"
			json_get_var v l3_device && emit "$name" D "$v"
			addresses "$name" ipv4-address 4
			addresses "$name" ipv6-address 6
			addresses "$name" ipv6-prefix-assignment A local
			if json_select dns-server 2>/dev/null; then
				json_get_keys k
				for i in $k; do
					json_get_var v "$i" && emit "$name" S "$v"
				done
				json_select ..
			fi
		fi
		json_select ..
	done
)

# __network_get VAR IFACE FIELDS FIRST: VAR = the values of FIELDS (a list of
# field letters, in this order) of IFACE; only the first with FIRST set.
__network_get() {
	local __network_var=$1 __network_if=$2 __network_first=$4 __network_nomask=${5-}
	local __network_want __network_i __network_f __network_v __network_out= __network_found=
	local __network_ifs=$IFS
	case $1 in
	''|[0123456789]*|*[!ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_]*|__network_*)
		echo "network: '$1' is not a variable name" >&2
		return 1
		;;
	esac
	if [ -z "$__network_loaded" ]; then
		__network_loaded=1
		__network_cache=$(__network_flatten)
	fi
	IFS=' '
	set -- $3
	IFS=$__network_ifs
	for __network_want in "$@"; do
		while IFS=$__network_tab read -r __network_i __network_f __network_v; do
			[ "$__network_i" = "$__network_if" ] && [ "$__network_f" = "$__network_want" ] || continue
			[ "$__network_want" = 4 ] && [ -n "$__network_nomask" ] && __network_v=${__network_v%%/*}
			__network_out="$__network_out${__network_found:+ }$__network_v"
			__network_found=1
			[ -n "$__network_first" ] && break 2
		done <<EOF
$__network_cache
EOF
	done
	eval "$__network_var=\$__network_out"
	[ -n "$__network_found" ]
}

network_get_device() { __network_get "$1" "$2" D 1; }
network_get_protocol() { __network_get "$1" "$2" P 1; }
network_get_subnet() { __network_get "$1" "$2" 4 1; }
network_get_ipaddr() { __network_get "$1" "$2" 4 1 nomask; }
network_get_ipaddrs6() { __network_get "$1" "$2" "6 A" ""; }
network_get_ipaddrs_all() { __network_get "$1" "$2" "4 6 A" "" nomask; }
network_get_dnsserver() { __network_get "$1" "$2" S ""; }
