#!/bin/sh
# ppp, pppoe: PPP links through pppd. `ppp` dials a serial modem (its
# `device` option names the tty; the link creates its own device), `pppoe`
# runs PPP over the interface's Ethernet device with pppd's PPPoE plug-in
# and is offered only where that plug-in is installed.
#
# pppd reports through /lib/razura/ppp-up and ppp-down (its ip-up and
# ip-down scripts) and /etc/ppp/ipv6-up (ppp6-up). The user name and password go to pppd in an
# options file only root can read, never on its command line, where every
# local user could see them.
. "${RAZURA_DIR:-/lib/razura}/razura-proto.sh"
init_proto "$@"

# The directory of the PPPoE plug-in, if there is one.
_ppp_plugin_dir() {
	local d
	for d in /usr/lib/pppd/*; do
		[ -f "$d/rp-pppoe.so" ] && { echo "$d"; return 0; }
	done
	return 1
}

_ppp_args=
_ppp_arg() {
	_ppp_args="$_ppp_args
$1"
}

# _ppp_word VALUE: VALUE as one double-quoted word of a pppd options file.
_ppp_word() {
	printf '"%s"' "$(printf '%s' "$1" | sed 's/[\\"]/\\&/g')"
}

# _ppp_plain VALUE: true when VALUE fits on one line (no control characters).
_ppp_plain() {
	case $1 in
	*[[:cntrl:]]*) return 1 ;;
	esac
	return 0
}

_ppp_number() {
	case $1 in
	'' | *[!0-9]*) return 1 ;;
	esac
	return 0
}

# _ppp_common IFACE LINK: the options every PPP link shares; false (with the
# error reported) when an option cannot be used.
_ppp_common() {
	local iface=$1 link=$2 username password keepalive failure interval demand mtu ipv6 opts
	proto_config_get username username
	proto_config_get password password
	proto_config_get keepalive keepalive
	proto_config_get demand demand
	proto_config_get mtu mtu
	proto_config_get ipv6 ipv6 auto
	_ppp_args=
	_ppp_arg nodetach
	_ppp_arg ipparam
	_ppp_arg "$iface"
	_ppp_arg ifname
	_ppp_arg "$link"
	_ppp_arg maxfail
	_ppp_arg 1
	_ppp_arg usepeerdns
	_ppp_arg nodefaultroute
	# "<failure> <interval>" or "<failure>,<interval>"; failure 0: no echoes.
	if [ -n "$keepalive" ]; then
		failure=${keepalive%%[ ,]*}
		interval=${keepalive#"$failure"}
		interval=${interval#[ ,]}
		[ -n "$interval" ] || interval=5
		if ! _ppp_number "$failure" || ! _ppp_number "$interval"; then
			proto_notify_error "$iface" INVALID_KEEPALIVE
			return 1
		fi
		if [ "$failure" -gt 0 ]; then
			_ppp_arg lcp-echo-interval
			_ppp_arg "$interval"
			_ppp_arg lcp-echo-failure
			_ppp_arg "$failure"
			_ppp_arg lcp-echo-adaptive
		fi
	fi
	if [ -n "$demand" ] && [ "$demand" != 0 ]; then
		_ppp_number "$demand" || { proto_notify_error "$iface" INVALID_DEMAND; return 1; }
		_ppp_arg demand
		_ppp_arg idle
		_ppp_arg "$demand"
	fi
	if [ -n "$mtu" ]; then
		_ppp_number "$mtu" || { proto_notify_error "$iface" INVALID_MTU; return 1; }
		_ppp_arg mtu
		_ppp_arg "$mtu"
		_ppp_arg mru
		_ppp_arg "$mtu"
	fi
	case $ipv6 in
	0) _ppp_arg noipv6 ;;
	*) _ppp_arg +ipv6 ;; # pppd runs /etc/ppp/ipv6-up and ipv6-down (no options for them)
	esac
	_ppp_arg ip-up-script
	_ppp_arg "${RAZURA_DIR:-/lib/razura}/ppp-up"
	_ppp_arg ip-down-script
	_ppp_arg "${RAZURA_DIR:-/lib/razura}/ppp-down"
	# The secrets: a file of our own, mode 0600.
	if [ -n "$username" ] || [ -n "$password" ]; then
		if ! _ppp_plain "$username" || ! _ppp_plain "$password"; then
			proto_notify_error "$iface" INVALID_CREDENTIALS
			return 1
		fi
		opts=/var/run/ppp-$iface.options
		mkdir -p /var/run
		(
			umask 077
			rm -f "$opts"
			{
				[ -n "$username" ] && printf 'user %s\n' "$(_ppp_word "$username")"
				[ -n "$password" ] && printf 'password %s\n' "$(_ppp_word "$password")"
			} >"$opts"
		) || { proto_notify_error "$iface" CREDENTIALS_FAILED; return 1; }
		_ppp_arg file
		_ppp_arg "$opts"
	fi
	return 0
}

# _ppp_run IFACE: starts pppd with the collected arguments.
_ppp_run() {
	local IFS='
'
	set -f
	# shellcheck disable=SC2086
	set -- $_ppp_args
	set +f
	IFS=' 	
'
	proto_run_command "$iface" pppd "$@"
}

proto_ppp_init_config() {
	no_device=1
}

proto_ppp_setup() {
	local iface=$1 device
	proto_config_get device device
	case $device in
	/dev/*) ;;
	*)
		proto_notify_error "$iface" NO_DEVICE
		proto_block_restart "$iface"
		return 1
		;;
	esac
	_ppp_common "$iface" "ppp-$iface" || { proto_block_restart "$iface"; return 1; }
	_ppp_arg "$device"
	_ppp_run "$iface"
}

proto_ppp_teardown() {
	rm -f "/var/run/ppp-$1.options"
	proto_kill_command "$1" TERM
}

proto_pppoe_setup() {
	local iface=$1 device=$2 ac service host_uniq
	proto_config_get ac ac
	proto_config_get service service
	proto_config_get host_uniq host_uniq
	if [ -z "$device" ]; then
		proto_notify_error "$iface" NO_DEVICE
		proto_block_restart "$iface"
		return 1
	fi
	_ppp_common "$iface" "pppoe-$iface" || { proto_block_restart "$iface"; return 1; }
	_ppp_arg plugin
	_ppp_arg rp-pppoe.so
	if [ -n "$ac" ]; then
		_ppp_plain "$ac" || { proto_notify_error "$iface" INVALID_AC; return 1; }
		_ppp_arg rp_pppoe_ac
		_ppp_arg "$ac"
	fi
	if [ -n "$service" ]; then
		_ppp_plain "$service" || { proto_notify_error "$iface" INVALID_SERVICE; return 1; }
		_ppp_arg rp_pppoe_service
		_ppp_arg "$service"
	fi
	if [ -n "$host_uniq" ]; then
		case $host_uniq in
		*[!0-9A-Fa-f]*) proto_notify_error "$iface" INVALID_HOST_UNIQ; return 1 ;;
		esac
		_ppp_arg host-uniq
		_ppp_arg "$host_uniq"
	fi
	_ppp_arg "nic-$device"
	_ppp_run "$iface"
}

proto_pppoe_teardown() {
	proto_ppp_teardown "$@"
}

add_protocol ppp
_ppp_plugin_dir >/dev/null && add_protocol pppoe
:
