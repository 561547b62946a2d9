// NDP proxy: the kernel answers for proxied addresses (proxy_ndp and proxy
// neighbour entries); this module keeps the entries and host routes in
// step with the neighbours and addresses seen on the relay interfaces,
// pings unknown targets through the other interfaces, and answers unicast
// solicitations for proxied targets itself.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/icmp6.h>
#include <sys/socket.h>
#include <unistd.h>
#include <libvane/log.h>
#include <cerrno>

#include <cstdio>
#include <cstring>
#include <set>

#include "cdhcpd.h"
#include "ndp_rules.h"

namespace {

// Interfaces whose relaying was switched off: the proxy entries the dump
// reports on them are ours and go, even when no interface relays any more.
std::set<int> cleanup;

std::string text(const in6_addr &a)
{
	char b[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &a, b, sizeof(b));
	return b;
}

void close_sockets(cdhcpd_iface *iface)
{
	// The -1 marks make a second call do nothing. The event socket leaves the loop before it is
	// closed, because the system may hand out the same descriptor number again.
	if (iface->ndp_ping_fd >= 0) {
		close(iface->ndp_ping_fd);
		iface->ndp_ping_fd = -1;
	}
	if (iface->ndp_event.evloop.fd >= 0) {
		cdhcpd_deregister(&iface->ndp_event);
		close(iface->ndp_event.evloop.fd);
		iface->ndp_event.evloop.fd = -1;
	}
}

// Makes the kernel resolve `addr` on `iface`: a temporary /128 route steers the echo request out
// there. If the target exists, the neighbour event that follows reaches netevent_cb, which adds
// the proxy entries.
void ping6(const in6_addr &addr, cdhcpd_iface *iface)
{
	vane::log_msg(vane::severity::debug, "Pinging for %s on %s", text(addr).c_str(), iface->name.c_str());
	netlink_setup_route(&addr, 128, iface->ifindex, nullptr, 128, true);
	auto probe = ndp_build_probe();
	struct iovec iov = {probe.data(), probe.size()};
	sockaddr_in6 dest{};
	dest.sin6_family = AF_INET6;
	dest.sin6_addr = addr;
	cdhcpd_send(iface->ndp_ping_fd, &dest, &iov, 1, iface);
	// Metric 128 tells this route from the 1024 used by host_route, so removing it leaves a
	// learned route to the same address in place.
	netlink_setup_route(&addr, 128, iface->ifindex, nullptr, 128, false);
}

// Handles a solicitation in two independent steps: it probes the target on the other relay
// interfaces, then answers the sender if a proxy entry already exists here. The probe's result
// arrives later as a netlink event, so it does not affect the answer to this packet.
void handle_solicit(const cdhcpd_dgram &dg)
{
	cdhcpd_iface *iface = dg.iface;
	if (!iface || iface->ndp != MODE_RELAY)
		return;
	auto ns = ndp_parse_solicit(dg.data);
	if (!ns || !ndp_relayed_from(iface->external, *ns))
		return;
	vane::log_msg(vane::severity::debug, "Got a NS for %s on %s", text(ns->target).c_str(), iface->name.c_str());

	const sockaddr_ll *ll = &dg.src.ll;
	uint8_t mac[6];
	if (cdhcpd_get_mac(iface, mac) == 0 && ll->sll_halen == 6 && !std::memcmp(ll->sll_addr, mac, 6))
		return; // our own

	for (auto &[name, c] : interfaces) {
		cdhcpd_iface *o = c.get();
		if (o == iface || o->ndp != MODE_RELAY || o->ndp_ping_fd < 0)
			continue;
		// An external interface is probed only for duplicate address detection. An ordinary
		// solicitation from an internal interface therefore reaches just the other internal ones.
		if (o->external && !ns->dad)
			continue;
		ping6(ns->target, o);
	}

	// The lookup returns -1 on failure, so the comparison with 1 treats a failed query as no
	// entry.
	if (ndp_should_answer(*ns, netlink_get_interface_proxy_neigh(iface->ifindex, &ns->target) == 1) &&
	    iface->ndp_ping_fd >= 0) {
		auto na = ndp_build_advert(ns->target, std::to_array(mac));
		struct iovec iov = {na.data(), na.size()};
		sockaddr_in6 dest{};
		dest.sin6_family = AF_INET6;
		dest.sin6_addr = ns->src;
		vane::log_msg(vane::severity::debug, "Answering NS to %s on %s", text(ns->src).c_str(),
			      iface->ifname.c_str());
		cdhcpd_send(iface->ndp_ping_fd, &dest, &iov, 1, iface);
	}
}

// Adds or removes the proxy entry for `addr` on the relay interfaces other than `iface`, where the
// address really lives.
void relay_addr(const in6_addr &addr, cdhcpd_iface *iface, bool add)
{
	for (auto &[name, c] : interfaces) {
		cdhcpd_iface *o = c.get();
		if (o == iface || o->ndp != MODE_RELAY)
			continue;
		int r = netlink_setup_proxy_neigh(&addr, o->ifindex, add);
		// A failed removal passes silently, since the entry may not have existed; a failed add is
		// an error.
		if (r && add)
			vane::log_msg(vane::severity::err, "Failed to add proxy neighbour entry %s on %s",
				      text(addr).c_str(), o->name.c_str());
		else if (!r)
			vane::log_msg(vane::severity::debug, "%s proxy neighbour entry %s on %s",
				      add ? "Added" : "Deleted", text(addr).c_str(), o->name.c_str());
	}
}

void host_route(const in6_addr &addr, cdhcpd_iface *iface, bool add)
{
	vane::log_msg(vane::severity::debug, "%s about %s%s on %s", add ? "Learning" : "Forgetting", text(addr).c_str(),
		      iface->learn_routes ? "proxy routing for " : "", iface->name.c_str());
	if (iface->learn_routes)
		netlink_setup_route(&addr, 128, iface->ifindex, nullptr, 1024, add);
}

// Keeps proxy entries and host routes in step with the kernel. Live changes and the replies to a
// requested neighbour dump both arrive here, so the same neighbour may be added repeatedly.
void netevent_cb(enum netevents event, struct netevent_handler_info *info)
{
	cdhcpd_iface *iface = info->iface;
	if (!iface)
		return;
	if (iface->ndp == MODE_DISABLED) {
		// Handles the replies to the dump that ndp_setup_interface requests on switching off.
		// Interfaces missing from `cleanup` keep their proxy entries, as this daemon did not relay
		// on them.
		if (event == NEIGH6_ADDED && ndp_is_proxy_entry(info->neigh.flags) && cleanup.count(iface->ifindex))
			netlink_setup_proxy_neigh(&info->neigh.dst.in6, iface->ifindex, false);
		return;
	}
	switch (event) {
	case ADDR6_ADDED:
		if (!IN6_IS_ADDR_LINKLOCAL(&info->addr.in6))
			relay_addr(info->addr.in6, iface, true);
		break;
	case ADDR6_REMOVED:
		// The dump is only requested here; its replies are handled after this callback, thus after
		// the removal below. A neighbour that still holds the address gets its entries back that
		// way.
		netlink_dump_neigh_table(false);
		relay_addr(info->addr.in6, iface, false);
		break;
	case NEIGH6_ADDED:
		if (ndp_is_proxy_entry(info->neigh.flags)) {
			// A proxy entry reported on a relay interface is dropped together with its host route,
			// and the dump of ordinary neighbours then rebuilds what is still needed.
			if (netlink_setup_proxy_neigh(&info->neigh.dst.in6, iface->ifindex, false) == 0)
				vane::log_msg(vane::severity::debug, "Deleted proxy neighbour entry %s on %s",
					      text(info->neigh.dst.in6).c_str(), iface->name.c_str());
			host_route(info->neigh.dst.in6, iface, false);
			netlink_dump_neigh_table(false);
		} else if (ndp_state_known(info->neigh.state)) {
			// Incomplete (0x01) and failed (0x20) states lie outside the mask 0xde, so an
			// unanswered probe creates neither entry nor route.
			relay_addr(info->neigh.dst.in6, iface, true);
			host_route(info->neigh.dst.in6, iface, true);
		}
		break;
	case NEIGH6_REMOVED:
		// The end of a proxy entry does not mean that a real neighbour has gone, so the other
		// interfaces keep theirs.
		if (ndp_is_proxy_entry(info->neigh.flags))
			break;
		relay_addr(info->neigh.dst.in6, iface, false);
		host_route(info->neigh.dst.in6, iface, false);
		netlink_dump_neigh_table(false);
		break;
	default:
		break;
	}
}

// Static storage, because the netlink module keeps a pointer to it.
netevent_handler ndp_netevent{netevent_cb};

// Closes `fd_a` (-1 for none), the interface's sockets and `f`, so callers must not touch them
// afterwards. It returns false in every case, which makes the callers' `? 0 : -1` yield -1. The
// message comes first because the closes could overwrite errno.
bool fail(int fd_a, cdhcpd_iface *iface, FILE *f, const char *what)
{
	vane::log_msg(vane::severity::err, "%s: %s", what, std::strerror(errno));
	if (fd_a >= 0)
		close(fd_a);
	close_sockets(iface);
	if (f)
		fclose(f);
	return false;
}

} // namespace

int ndp_init(void)
{
	if (netlink_add_netevent_handler(&ndp_netevent) < 0) {
		vane::log_msg(vane::severity::err, "Failed to add ndp netevent handler");
		return -1;
	}
	return 0;
}

// Builds the sockets anew on each call, so a repeated call picks up a changed name or index.
// Returns 0 when set up or switched off, -1 on failure with the sockets closed.
int ndp_setup_interface(struct cdhcpd_iface *iface, bool enable)
{
	enable = enable && iface->ndp == MODE_RELAY;
	char path[64];
	std::snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/proxy_ndp", iface->ifname.c_str());
	FILE *f = std::fopen(path, "we");
	if (!f) {
		close_sockets(iface);
		return -1;
	}
	if (iface->ndp_ping_fd >= 0) {
		close(iface->ndp_ping_fd);
		iface->ndp_ping_fd = -1;
	}
	// Remembered before the close, since it later decides whether a switch-off must clean up and
	// whether a switch-on needs a neighbour dump.
	bool was_open = iface->ndp_event.evloop.fd >= 0;
	if (was_open) {
		cdhcpd_deregister(&iface->ndp_event);
		close(iface->ndp_event.evloop.fd);
		iface->ndp_event.evloop.fd = -1;
	}

	if (!enable) {
		// proxy_ndp is reset only if relaying was on here; otherwise the setting is not ours to
		// change. The index enters `cleanup` before the dump so that netevent_cb recognises the
		// replies.
		if (was_open) {
			cleanup.insert(iface->ifindex);
			std::fputs("0\n", f);
			netlink_dump_neigh_table(true);
		}
		std::fclose(f);
		return 0;
	}

	cleanup.erase(iface->ifindex);
	std::fputs("1\n", f);
	// Flushed now because `f` stays open until the end, and the kernel should see the setting
	// before the sockets are used.
	std::fflush(f);
	int fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
	if (fd < 0)
		return fail(-1, iface, f, "socket(AF_INET6)") ? 0 : -1;
	// 2 is the byte offset of the ICMPv6 checksum, which the packet builders leave zero. Receivers
	// discard neighbour discovery messages whose hop limit is not 255.
	int val = 2, hops = 255;
	struct icmp6_filter filt;
	// This socket only sends; blocking all types keeps incoming ICMPv6 from piling up in its
	// queue.
	ICMP6_FILTER_SETBLOCKALL(&filt);
	if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface->ifname.c_str(),
		       static_cast<socklen_t>(iface->ifname.size())) < 0)
		return fail(fd, iface, f, "setsockopt(SO_BINDTODEVICE)") ? 0 : -1;
	if (setsockopt(fd, IPPROTO_RAW, IPV6_CHECKSUM, &val, sizeof(val)) < 0)
		return fail(fd, iface, f, "setsockopt(IPV6_CHECKSUM)") ? 0 : -1;
	if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) < 0)
		return fail(fd, iface, f, "setsockopt(IPV6_MULTICAST_HOPS)") ? 0 : -1;
	if (setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof(hops)) < 0)
		return fail(fd, iface, f, "setsockopt(IPV6_UNICAST_HOPS)") ? 0 : -1;
	if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filt, sizeof(filt)) < 0)
		return fail(fd, iface, f, "setsockopt(ICMP6_FILTER)") ? 0 : -1;
	iface->ndp_ping_fd = fd;

	// SOCK_DGRAM strips the link-layer header, so data starts at the IPv6 header, as the offsets
	// in ndp_filter and ndp_parse_solicit require.
	int pfd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IPV6));
	if (pfd < 0)
		return fail(-1, iface, f, "socket(AF_PACKET)") ? 0 : -1;
	auto prog = ndp_filter();
	struct sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
	if (setsockopt(pfd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof(fprog)) < 0)
		return fail(pfd, iface, f, "setsockopt(SO_ATTACH_FILTER)") ? 0 : -1;
	struct sockaddr_ll ll {};
	ll.sll_family = AF_PACKET;
	ll.sll_ifindex = iface->ifindex;
	ll.sll_protocol = htons(ETH_P_IPV6);
	if (bind(pfd, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)) < 0)
		return fail(pfd, iface, f, "bind()") ? 0 : -1;
	// Solicitations go to multicast groups derived from the target, which this host has not joined
	// for proxied addresses; without all-multicast the interface could drop them.
	struct packet_mreq mreq {};
	mreq.mr_ifindex = iface->ifindex;
	mreq.mr_type = PACKET_MR_ALLMULTI;
	if (setsockopt(pfd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0)
		return fail(pfd, iface, f, "setsockopt(PACKET_ADD_MEMBERSHIP)") ? 0 : -1;
	// Stored only once every step has succeeded; until then `pfd` is passed to fail() separately,
	// so it is closed exactly once.
	iface->ndp_event.evloop.fd = pfd;
	iface->ndp_event.handle_dgram = handle_solicit;
	iface->ndp_event.handle_error = nullptr;
	iface->ndp_event.recv_msgs = nullptr;
	cdhcpd_register(&iface->ndp_event);
	// Neighbours known before relaying began raise no new event, so a dump replays them. A rebuild
	// of open sockets skips this.
	if (!was_open)
		netlink_dump_neigh_table(false);
	std::fclose(f);
	return 0;
}
