# netns.sh: network namespaces for shell tests, removed when the test ends.
# Source common.sh first; needs root (call vt_need_root).
#
#   ns_new VAR [TAG]           create a namespace with a unique name
#                              (vt-TAG-<random>), loopback up and IPv6 duplicate
#                              address detection off (addresses usable at
#                              once); its name goes into VAR
#   ns_veth NS1 IF1 NS2 IF2    a veth pair IF1 (in NS1) - IF2 (in NS2), made
#                              inside the namespaces, both ends up
#   ns_exec NS COMMAND...      run COMMAND in NS
#   ns_del NS                  kill what still runs in NS and remove it
#                              (done for every namespace at exit anyway)
#
# Interface names are at most 15 characters. Nothing here touches the host's
# interfaces or files. Programs that write under /etc or /var (DHCP clients'
# resolver hooks, lease files) belong in tools/sandbox --netns NS instead of
# ns_exec, so that their writes stay out of the host.

ns_new() {
	_vt_tag=${2:-t}
	_vt_ns=vt-$_vt_tag-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
	ip netns add "$_vt_ns" || fail "ip netns add $_vt_ns failed"
	at_exit "ns_del '$_vt_ns'"
	ip netns exec "$_vt_ns" sh -c '
		echo 0 >/proc/sys/net/ipv6/conf/all/accept_dad
		echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad
		ip link set lo up' || fail "cannot set up namespace $_vt_ns"
	eval "$1=\$_vt_ns"
}

ns_veth() {
	ip -n "$1" link add "$2" type veth peer name "$4" netns "$3" ||
		fail "cannot create veth $1/$2 - $3/$4"
	ip -n "$1" link set "$2" up && ip -n "$3" link set "$4" up ||
		fail "cannot bring up veth $1/$2 - $3/$4"
}

ns_exec() {
	_vt_ns=$1
	shift
	ip netns exec "$_vt_ns" "$@"
}

ns_del() {
	[ -e "/run/netns/$1" ] || return 0
	for _vt_pid in $(ip netns pids "$1" 2>/dev/null); do
		kill -9 "$_vt_pid" 2>/dev/null
	done
	ip netns del "$1"
}
