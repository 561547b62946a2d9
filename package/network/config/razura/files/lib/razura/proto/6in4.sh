#!/bin/sh
# 6in4: IPv6 over an IPv4 tunnel (RFC 4213) to a fixed peer, with the
# tunnel broker's endpoint update when a tunnel id is configured.
. "${RAZURA_DIR:-/lib/razura}/razura-proto.sh"
init_proto "$@"

proto_6in4_init_config() {
	no_device=1
}

. /lib/functions/tunnelbroker.sh

_6in4_update() {
	local link=$1 host=$2 id=$3 user=$4 pass=$5 try=1
	while :; do
		if tunnel_broker_update "$host" "$id" "$user" "$pass" >/dev/null 2>&1; then
			logger -t "$link" "updated"
			break
		fi
		if [ "$try" -ge 3 ]; then
			logger -t "$link" "update failed"
			break
		fi
		try=$((try + 1))
		sleep 5
	done
}

proto_6in4_setup() {
	local iface=$1 link="6in4-$1" ipaddr peeraddr ip6addr ip6prefix mtu ttl tos tunnelid
	local username password updatekey updatehost metric
	proto_config_get ipaddr ipaddr
	proto_config_get peeraddr peeraddr
	proto_config_get ip6addr ip6addr
	proto_config_get ip6prefix ip6prefix
	proto_config_get mtu mtu 1280
	proto_config_get ttl ttl 64
	proto_config_get tos tos
	proto_config_get metric metric
	proto_config_get tunnelid tunnelid
	proto_config_get username username
	proto_config_get password password
	proto_config_get updatekey updatekey
	proto_config_get updatehost updatehost

	case $peeraddr in
	'' | *[!0-9.]*)
		proto_notify_error "$iface" MISSING_ADDRESS
		proto_block_restart "$iface"
		return 1
		;;
	esac
	case $ipaddr in
	'' | *[!0-9.]*) ipaddr=any ;;
	esac

	ip tunnel del "$link" 2>/dev/null
	ip tunnel add "$link" mode sit remote "$peeraddr" local "$ipaddr" ttl "${ttl:-64}" \
		${tos:+tos "$tos"} || {
		proto_notify_error "$iface" TUNNEL_FAILED
		proto_setup_failed "$iface"
		return 1
	}
	ip link set "$link" mtu "${mtu:-1280}" up

	proto_init_update "$link" 1
	if [ -n "$ip6addr" ]; then
		proto_add_ipv6_address "${ip6addr%%/*}" "$(case $ip6addr in */*) echo "${ip6addr#*/}" ;; *) echo 128 ;; esac)"
	fi
	proto_add_ipv6_route "::" 0 "" "$metric"
	[ -n "$ip6prefix" ] && proto_add_ipv6_prefix "$ip6prefix"
	proto_send_update "$iface"

	if [ -n "$tunnelid" ]; then
		if [ -z "$updatehost" ]; then
			logger -t "$link" "update failed: no update host configured"
		else
			# The update key, where the broker issued one, stands in for
			# the password.
			( _6in4_update "$link" "$updatehost" "$tunnelid" "$username" \
				"${updatekey:-$password}" ) </dev/null >/dev/null 2>&1 &
		fi
	fi
	return 0
}

proto_6in4_teardown() {
	ip tunnel del "6in4-$1" 2>/dev/null
	return 0
}

add_protocol 6in4
