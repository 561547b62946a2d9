#!/bin/sh
# dhcpv6: addresses, prefixes and options from a DHCPv6 server and router
# advertisements, through the client rozud6a and /lib/razura/dhcpv6.script.
. "${RAZURA_DIR:-/lib/razura}/razura-proto.sh"
init_proto "$@"

_dhcpv6_flag() {
	# _dhcpv6_flag OPTION VALUE ARG: ARG when the option equals VALUE.
	local v
	proto_config_get v "$1"
	[ "$v" = "$2" ] && _dhcpv6_args="$_dhcpv6_args
$3"
	return 0
}

_dhcpv6_value() {
	# _dhcpv6_value OPTION LETTER: "-<letter><value>" when the option is set.
	local v
	proto_config_get v "$1"
	[ -n "$v" ] && _dhcpv6_args="$_dhcpv6_args
-$2$v"
	return 0
}

_dhcpv6_each() {
	_dhcpv6_args="$_dhcpv6_args
-$2$1"
}

_dhcpv6_export() {
	# _dhcpv6_export OPTION VARIABLE
	local v
	proto_config_get v "$1"
	[ -n "$v" ] && proto_export "$2=$v"
	return 0
}

proto_dhcpv6_setup() {
	local iface=$1 device=$2 v
	_dhcpv6_args=

	_dhcpv6_value reqaddress N
	proto_config_get v reqprefix
	case $v in
	no) ;;
	'' | auto) _dhcpv6_args="$_dhcpv6_args
-P0" ;;
	*) _dhcpv6_args="$_dhcpv6_args
-P$v" ;;
	esac
	_dhcpv6_value clientid c
	_dhcpv6_flag defaultreqopts 0 -R
	_dhcpv6_flag noslaaconly 1 -S
	_dhcpv6_flag forceprefix 1 -F
	_dhcpv6_flag norelease 1 -k
	_dhcpv6_flag noserverunicast 1 -U
	_dhcpv6_flag noclientfqdn 1 -f
	_dhcpv6_flag noacceptreconfig 1 -a
	_dhcpv6_value ifaceid i
	_dhcpv6_value vendorclass V
	_dhcpv6_value userclass u
	_dhcpv6_flag keep_ra_dnslifetime 1 -L
	_dhcpv6_value ra_holdoff m
	proto_config_foreach reqopts _dhcpv6_each r
	proto_config_foreach sendopts _dhcpv6_each x
	proto_config_get v soltimeout 120
	_dhcpv6_args="$_dhcpv6_args
-t${v:-120}"

	proto_export "INTERFACE=$iface"
	_dhcpv6_export ip6prefix USERPREFIX
	_dhcpv6_export iface_dslite IFACE_DSLITE
	_dhcpv6_export iface_map IFACE_MAP
	_dhcpv6_export iface_464xlat IFACE_464XLAT
	proto_config_get v delegate
	if [ "$v" = 0 ]; then
		proto_export "IFACE_DSLITE_DELEGATE=0"
		proto_export "IFACE_MAP_DELEGATE=0"
	fi
	_dhcpv6_export zone_dslite ZONE_DSLITE
	_dhcpv6_export zone_map ZONE_MAP
	_dhcpv6_export zone_464xlat ZONE_464XLAT
	_dhcpv6_export zone ZONE
	_dhcpv6_export encaplimit_dslite ENCAPLIMIT_DSLITE
	_dhcpv6_export encaplimit_map ENCAPLIMIT_MAP
	proto_config_get v fakeroutes
	[ "$v" = 0 ] || proto_export "FAKE_ROUTES=1"
	proto_config_get v sourcefilter
	[ "$v" = 0 ] && proto_export "NOSOURCEFILTER=1"
	proto_config_get v extendprefix
	[ "$v" = 1 ] && proto_export "EXTENDPREFIX=1"

	# One argument per line: values never split on spaces or globs.
	set -f
	local IFS='
'
	# shellcheck disable=SC2086
	set -- $_dhcpv6_args
	IFS=' 	
'
	proto_run_command "$iface" rozud6a -s "${RAZURA_DIR:-/lib/razura}/dhcpv6.script" "$@" "$device"
}

proto_dhcpv6_renew() {
	proto_kill_command "$1" USR1
}

proto_dhcpv6_teardown() {
	proto_kill_command "$1" TERM
}

add_protocol dhcpv6
