# system.sh (/lib/functions/system.sh): board facts that user space reads from the
# device tree the kernel exposes under /proc/device-tree (also loaded by
# /lib/functions.sh).
#
#   get_mac_label_dt    print the MAC address printed on the device's label:
#                       the "mac-address" (else "local-mac-address") of the
#                       node named by the alias label-mac-device, as
#                       lower-case colon-separated hex; nothing without one
#   get_dt_led NAME     print the name of the LED of alias led-NAME: the
#                       node's "label", else its "chan-name", else the node's
#                       own name; nothing when there is no such alias
#   dt_base             print the directory of the device tree:
#                       /proc/device-tree, else the kernel's own
#                       /sys/firmware/devicetree/base it links to; status 1
#                       without either
# Both LED and MAC helpers return 1 when they print nothing.
# VANE_TESTROOT: see /lib/functions.sh.

dt_base() {
	local d
	for d in "${VANE_TESTROOT-}/proc/device-tree" "${VANE_TESTROOT-}/sys/firmware/devicetree/base"; do
		[ -d "$d" ] && { echo "$d"; return 0; }
	done
	return 1
}

# __dt_string FILE: __dt_s = the first string of a property (up to its NUL).
__dt_string() {
	__dt_s=
	[ -f "$1" ] || return 1
	__dt_s=$(tr '\000' '\n' <"$1" | head -n 1)
	[ -n "$__dt_s" ]
}

# __dt_alias NAME: __dt_node = the directory of the node that alias NAME
# names. Aliases hold absolute node paths; anything else is ignored.
__dt_alias() {
	local base
	__dt_node=
	base=$(dt_base) || return 1
	case $1 in */*|.*|'') return 1 ;; esac
	__dt_string "$base/aliases/$1" || return 1
	case $__dt_s in
	/*) ;;
	*) return 1 ;;
	esac
	case /$__dt_s/ in
	*/../*|*/./*) return 1 ;;
	esac
	[ -d "$base$__dt_s" ] || return 1
	__dt_node=$base${__dt_s%/}
}

get_mac_label_dt() {
	local prop hex
	__dt_alias label-mac-device || return 1
	for prop in mac-address local-mac-address; do
		[ -f "$__dt_node/$prop" ] || continue
		hex=$(od -An -v -tx1 "$__dt_node/$prop" | tr -s ' \n' '  ')
		set -- $hex
		[ $# -eq 6 ] || continue
		printf '%s:%s:%s:%s:%s:%s\n' "$1" "$2" "$3" "$4" "$5" "$6"
		return 0
	done
	return 1
}

get_dt_led() {
	local prop
	__dt_alias "led-$1" || return 1
	for prop in label chan-name; do
		if __dt_string "$__dt_node/$prop"; then
			printf '%s\n' "$__dt_s"
			return 0
		fi
	done
	printf '%s\n' "${__dt_node##*/}"
}
