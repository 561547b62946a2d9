#!/bin/sh
# dhcp: an IPv4 address from a DHCP server through BusyBox's udhcpc and
# /lib/razura/dhcp.script.
. "${RAZURA_DIR:-/lib/razura}/razura-proto.sh"
init_proto "$@"

_dhcp_args=
_dhcp_arg() {
	_dhcp_args="$_dhcp_args
$1"
}

_dhcp_reqopt() {
	_dhcp_arg -O
	_dhcp_arg "$1"
}

proto_dhcp_setup() {
	local iface=$1 device=$2 v
	_dhcp_args=
	proto_config_get v hostname
	if [ -n "$v" ]; then
		_dhcp_arg -x
		_dhcp_arg "hostname:$v"
	fi
	proto_config_get v clientid
	if [ -n "$v" ]; then
		_dhcp_arg -x
		_dhcp_arg "0x3d:$v"
	fi
	proto_config_get v vendorid
	if [ -n "$v" ]; then
		_dhcp_arg -V
		_dhcp_arg "$v"
	fi
	proto_config_get v broadcast
	[ "$v" = 1 ] && _dhcp_arg -B
	proto_config_get v release
	[ "$v" = 1 ] && _dhcp_arg -R
	proto_config_foreach reqopts _dhcp_reqopt

	proto_export "INTERFACE=$iface"
	set -f
	local IFS='
'
	# shellcheck disable=SC2086
	set -- $_dhcp_args
	IFS=' 	
'
	proto_run_command "$iface" udhcpc -p "/var/run/udhcpc-$device.pid" \
		-s "${RAZURA_DIR:-/lib/razura}/dhcp.script" -f -t 0 -i "$device" "$@"
}

proto_dhcp_renew() {
	proto_kill_command "$1" USR1
}

proto_dhcp_teardown() {
	proto_kill_command "$1" TERM
}

add_protocol dhcp
