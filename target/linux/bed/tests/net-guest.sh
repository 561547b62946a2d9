#!/bin/sh
# Runs inside the x86_64 bed guest (the host's /usr over 9p) once the model
# module has bound the MAC driver: the first model MAC (eth0) stays in the
# initial namespace, the second (eth1) goes to the namespace "peer", and
# the two talk through the model. Every result is a line "KEY: value" on
# standard output; the host side judges them.
#   net-guest.sh [bench SECONDS]
set -u
dbg=/sys/kernel/debug
link=$dbg/bed-net/mac0/link
mode=${1:-check}
secs=${2:-3}

say() { printf '%s: %s\n' "$1" "$2"; }

# waits up to 10 s for ethtool eth0 to show TEXT, with the link up unless
# TEXT is about the link itself (the PHY library knows the new speed while
# the link is still down from the renegotiation)
wait_ethtool() {
	i=0
	want_link='Link detected: yes'
	case "$1" in "Link detected"*) want_link=$1 ;; esac
	while [ $i -lt 100 ]; do
		if ethtool eth0 2>/dev/null | grep -q "$1" && ethtool eth0 2>/dev/null | grep -q "$want_link"; then
			say "waited-$2" "$i"
			return 0
		fi
		sleep 0.1
		i=$((i + 1))
	done
	say "waited-$2" timeout
	return 1
}

mkdir -p /run
ip link set lo up
ip netns add peer
ip link set eth1 netns peer
ip -n peer link set lo up
ip -n peer addr add 10.0.0.2/24 dev eth1
ip -n peer link set eth1 up
ip addr add 10.0.0.1/24 dev eth0
ip link set eth0 up
wait_ethtool 'Link detected: yes' up

# the same traffic over the kernel's own veth pair, for comparison
ip netns add vpeer
ip link add veth0 type veth peer name veth1
ip link set veth1 netns vpeer
ip -n vpeer link set lo up
ip -n vpeer addr add 10.1.0.2/24 dev veth1
ip -n vpeer link set veth1 up
ip addr add 10.1.0.1/24 dev veth0
ip link set veth0 up

if [ "$mode" = bench ]; then
	ping -c 1 -W 5 10.0.0.2 >/dev/null
	for target in 10.0.0.2 10.1.0.2; do
		ns=peer
		[ "$target" = 10.1.0.2 ] && ns=vpeer
		ip netns exec $ns iperf3 -s -1 -D -I /tmp/iperf-$ns.pid
		sleep 0.5
		cat $dbg/bed-net/mac0/model >/tmp/model-before
		stat0=$(head -1 /proc/stat)
		pk0=$(cat /sys/class/net/eth0/statistics/tx_packets /sys/class/net/eth0/statistics/rx_packets /sys/class/net/veth0/statistics/tx_packets /sys/class/net/veth0/statistics/rx_packets | tr '\n' ' ')
		iperf3 -c $target -t "$secs" -J >/tmp/iperf-$ns.json
		pk1=$(cat /sys/class/net/eth0/statistics/tx_packets /sys/class/net/eth0/statistics/rx_packets /sys/class/net/veth0/statistics/tx_packets /sys/class/net/veth0/statistics/rx_packets | tr '\n' ' ')
		stat1=$(head -1 /proc/stat)
		say "bench-$ns-stat" "$stat0 | $stat1"
		say "bench-$ns-packets" "$pk0 | $pk1"
		say "bench-$ns-model" "$(tr '\n' ' ' </tmp/model-before) | $(cat $dbg/bed-net/mac0/model) | $(cat $dbg/bed-net/mac1/model)"
		say "bench-$ns-iperf" "$(tr -d '\n\t' </tmp/iperf-$ns.json)"
	done
	exit 0
fi

say ping "$(ping -c 3 -i 0.2 -W 5 10.0.0.2 | grep -o '[0-9]* received')"
say arp "$(ip neigh show dev eth0 | grep -c lladdr)"
say ethtool-1000 "$(ethtool eth0 | grep -E 'Speed|Duplex|Link detected' | tr -d '\t' | tr '\n' ',')"

# carrier and speed from the model PHY
echo "up 100 full" >$link
wait_ethtool 'Speed: 100Mb/s' 100
say ethtool-100 "$(ethtool eth0 | grep -E 'Speed|Duplex' | tr -d '\t' | tr '\n' ',')"
echo "up 10 half" >$link
wait_ethtool 'Duplex: Half' 10
say ethtool-10 "$(ethtool eth0 | grep -E 'Speed|Duplex' | tr -d '\t' | tr '\n' ',')"
echo down >$link
wait_ethtool 'Link detected: no' down
say carrier-down "$(cat /sys/class/net/eth0/carrier) $(ip -o link show eth0 | grep -o NO-CARRIER)"
say ping-down "$(ping -c 1 -W 1 10.0.0.2 | grep -o '[0-9]* received')"
echo "up 1000 full" >$link
wait_ethtool 'Speed: 1000Mb/s' back
say carrier-up "$(cat /sys/class/net/eth0/carrier)"
say ping-again "$(ping -c 2 -i 0.2 -W 5 10.0.0.2 | grep -o '[0-9]* received')"

# a stream both ways
ip netns exec peer iperf3 -s -1 -D -I /tmp/iperf.pid
sleep 0.5
say iperf "$(iperf3 -c 10.0.0.2 -t 2 -J | tr -d '\n\t ' | grep -o '"sum_received":{[^}]*}' | grep -o '"bytes":[0-9]*')"
ip netns exec peer iperf3 -s -1 -D -I /tmp/iperf.pid
sleep 0.5
say iperf-reverse "$(iperf3 -c 10.0.0.2 -t 2 -R -J | tr -d '\n\t ' | grep -o '"sum_received":{[^}]*}' | grep -o '"bytes":[0-9]*')"

# large frames, and frames the stack splits
say ping-large "$(ping -c 2 -i 0.2 -s 1472 -M 'do' -W 5 10.0.0.2 | grep -o '[0-9]* received')"
say ping-toolarge "$(ping -c 1 -s 1473 -M 'do' -W 1 10.0.0.2 2>&1 | grep -o -i 'message too long' | head -1)"

# statistics, ring parameters, debug files
say stats-count "$(ethtool -S eth0 | tail -n +2 | grep -c ':')"
say stats "$(ethtool -S eth0 | grep -E 'Tx Packet:|Rx Packet:|Tx/Rx 64 Byte:|Rx Byte:' | tr -d ' ' | tr '\n' ',')"
say ring "$(ethtool -g eth0 | grep -E '^(RX|TX):' | tr -d '\t ' | tr '\n' ',')"
ethtool -G eth0 rx 1000 tx 1000
say ring-capped "$(ethtool -g eth0 | grep -E '^(RX|TX):' | tr -d '\t ' | tr '\n' ',')"
ethtool -G eth0 rx 100 tx 20
say ring-small "$(ethtool -g eth0 | grep -E '^(RX|TX):' | tr -d '\t ' | tr '\n' ',')"
ethtool -G eth0 rx 0 2>/dev/null
say ring-zero "$?"
wait_ethtool 'Link detected: yes' reopened
say ping-small-ring "$(ping -c 2 -i 0.2 -W 5 10.0.0.2 | grep -o '[0-9]* received')"
ethtool -G eth0 rx 256 tx 128
wait_ethtool 'Link detected: yes' restored
say msglvl "$(ethtool eth0 | grep -A1 'message level' | tr -d '\t\n ')"
say debugfs "$(cd $dbg/athgmac/19000000.eth && echo ./*)"
say int-stats "$(tr -s ' ' <$dbg/athgmac/19000000.eth/int_stats | tr '\n' ',')"
say napi-tail "$(tail -4 $dbg/athgmac/19000000.eth/napi_stats | tr -s ' ' | tr '\n' ',')"
say tx-ring-head "$(head -1 $dbg/athgmac/19000000.eth/tx_ring)"
say tx-ring-lines "$(grep -c '^ *[0-9]' $dbg/athgmac/19000000.eth/tx_ring)"
say rx-ring-marks "$(grep -c ' E$' $dbg/athgmac/19000000.eth/rx_ring)"
say mtu "$(ip link set eth0 mtu 1516 && echo ok) $(ip link set eth0 mtu 1517 2>&1 | grep -c -i maximum)"
ip link set eth0 mtu 1500

# the transmit DMA stalls: frames received meanwhile make the poll find
# the stuck DMA, and the restart work rebuilds the rings
echo 1 >$dbg/bed-net/mac0/stall
ping -c 2 -i 0.3 -W 1 10.0.0.2 >/dev/null
ip netns exec peer ping -c 6 -i 0.3 -W 1 10.0.0.1 >/dev/null
say tx-errors-stall "$(cat /sys/class/net/eth0/statistics/tx_errors)"
echo 0 >$dbg/bed-net/mac0/stall
say ping-after-stall "$(ping -c 2 -i 0.2 -W 5 10.0.0.2 | grep -o '[0-9]* received')"
say tx-dropped "$(cat /sys/class/net/eth0/statistics/tx_dropped)"
# a received frame shorter than its check sequence is dropped and counted
echo 2 >$dbg/bed-net/mac0/runt
sleep 0.2
say runt "$(cat /sys/class/net/eth0/statistics/rx_length_errors) $(cat /sys/class/net/eth0/statistics/rx_errors)"
say ping-after-runt "$(ping -c 2 -i 0.2 -W 5 10.0.0.2 | grep -o '[0-9]* received')"

# an MDIO write that never completes is an error, not a success
echo clear >$dbg/bed-net/resets
echo 1 >$dbg/bed-net/mac0/mii_stuck
echo "mdio.0 4 9 0200" >$dbg/bed-net/mdio_write
echo 0 >$dbg/bed-net/mac0/mii_stuck
echo "mdio.0 4 9 0200" >$dbg/bed-net/mdio_write
say mdio-writes "$(grep -o 'mdio write .*' $dbg/bed-net/resets | tr '\n' ',')"
ethtool -r eth0
say nway "$?"
wait_ethtool 'Speed: 1000Mb/s' renegotiated

ip link set eth0 down
say down "$(cat /sys/class/net/eth0/operstate)"
