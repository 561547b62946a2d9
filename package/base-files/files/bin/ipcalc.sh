#!/bin/sh
# ipcalc.sh ADDRESS NETMASK [START COUNT]
# ipcalc.sh ADDRESS/PREFIX [START COUNT]
#
# Prints the IPv4 subnet of ADDRESS as shell assignments IP, NETMASK,
# BROADCAST, NETWORK and PREFIX; NETMASK may be dotted or a prefix length.
# With START and COUNT (decimal numbers of any length) also the address pool of a DHCP
# server:
#   START = NETWORK OR (START AND host mask), at least NETWORK + 1
#   END   = START + COUNT, at most BROADCAST - 1
# so a START beyond the subnet is folded into it and a COUNT past its end is
# cut there. A /31 or /32 has no room for a pool: END then lies below START,
# which a DHCP server refuses. Bad arguments: a message and status 1.

usage() {
	echo "Usage: ipcalc.sh <address> <netmask|prefix> [<start> <count>]" >&2
	echo "       ipcalc.sh <address>/<prefix> [<start> <count>]" >&2
	exit 1
}

fail() {
	echo "ipcalc.sh: $*" >&2
	exit 1
}

# ip2int TEXT: n = the address as a number; 1 when TEXT is no dotted quad.
ip2int() {
	local ifs=$IFS part
	case $1 in
	*[!0123456789.]*|.*|*.|*..*|'') return 1 ;;
	esac
	IFS=.
	set -- $1
	IFS=$ifs
	[ $# -eq 4 ] || return 1
	n=0
	for part in "$@"; do
		case $part in
		0) ;;
		0*|????*) return 1 ;;
		esac
		[ "$part" -le 255 ] || return 1
		n=$((n * 256 + part))
	done
	return 0
}

int2ip() {
	echo "$(($1 >> 24 & 255)).$(($1 >> 16 & 255)).$(($1 >> 8 & 255)).$(($1 & 255))"
}

# number TEXT: true for a decimal number; v = its value modulo 2^32 (all
# that an AND with a host mask looks at), sat = its value, at most 2^32.
number() {
	local rest=$1 d
	case $1 in
	''|*[!0123456789]*) return 1 ;;
	esac
	v=0
	sat=0
	while [ -n "$rest" ]; do
		d=${rest%"${rest#?}"}
		rest=${rest#?}
		v=$(((v * 10 + d) & 0xFFFFFFFF))
		sat=$((sat * 10 + d))
		[ "$sat" -le 4294967296 ] || sat=4294967296
	done
	return 0
}

case $1 in
*/*)
	addr=${1%%/*}
	mask=${1#*/}
	shift
	;;
*)
	[ $# -ge 2 ] || usage
	addr=$1
	mask=$2
	shift 2
	;;
esac
[ $# -eq 0 ] || [ $# -eq 2 ] || usage
if [ $# -eq 2 ]; then
	number "$1" || fail "invalid start '$1'"
	pool_start=$v
	number "$2" || fail "invalid count '$2'"
	pool_count=$sat
fi

ip2int "$addr" || fail "invalid address '$addr'"
ip=$n

case $mask in
*.*)
	ip2int "$mask" || fail "invalid netmask '$mask'"
	netmask=$n
	host=$((~netmask & 0xFFFFFFFF))
	# a netmask is ones then zeros: the host part plus one is a power of two
	[ $(((host + 1) & host)) -eq 0 ] || fail "invalid netmask '$mask'"
	prefix=32
	while [ "$host" -ne 0 ]; do
		host=$((host >> 1))
		prefix=$((prefix - 1))
	done
	;;
*)
	case $mask in
	''|*[!0123456789]*|0?*|???*) fail "invalid prefix length '$mask'" ;;
	esac
	[ "$mask" -le 32 ] || fail "invalid prefix length '$mask'"
	prefix=$mask
	netmask=$(((0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF))
	;;
esac

host=$((~netmask & 0xFFFFFFFF))
network=$((ip & netmask))
broadcast=$((network | host))

echo "IP=$(int2ip "$ip")"
echo "NETMASK=$(int2ip "$netmask")"
echo "BROADCAST=$(int2ip "$broadcast")"
echo "NETWORK=$(int2ip "$network")"
echo "PREFIX=$prefix"

[ $# -eq 2 ] || exit 0

start=$((network | (pool_start & host)))
[ "$start" -gt "$network" ] || start=$((network + 1))
end=$((start + pool_count))
[ "$end" -lt "$broadcast" ] || end=$((broadcast - 1))
# Only 255.255.255.255/32 and 0.0.0.0/32 would leave the address space.
[ "$start" -le 4294967295 ] || start=4294967295
[ "$end" -ge 0 ] || end=0

echo "START=$(int2ip "$start")"
echo "END=$(int2ip "$end")"
