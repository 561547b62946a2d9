// Router advertisements (RFC 4861, 4191, 8106) and link events: the raw
// ICMPv6 and routing-netlink sockets deliver SIGIO; everything they carry is
// read here, through vane::byte_reader, during signal processing.
#include "rozud6a.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <libvane/log.h>
#include <libvane/reader.h>

#ifndef IFF_LOWER_UP
// The carrier bit in the ifi_flags of a link message; glibc's net/if.h does not define it.
#define IFF_LOWER_UP 0x10000
#endif

namespace {

// Both descriptors stay -1 until ra_init opens them; ra_solicit_due, ra_link_check, ra_process and
// ra_reown test for that and do nothing before.
int ra_sock = -1;
int nl_sock = -1;
ra_options opts;
bool point_to_point = false;
// Meaningful only once have_hwaddr is set; ra_link_check fills it from the first six bytes of
// IFLA_ADDRESS.
std::uint8_t hwaddr[6];
bool have_hwaddr = false;
// Solicitations sent in the present round. A value below 4 means the round is still open; ra_apply
// stores 4 to close it early.
int rs_attempts = 0;
// -1 until the first link message has been read, so that the initial state is not reported as a
// carrier change.
int last_carrier = -1;

int async_socket(int fd)
{
	// With O_ASYNC the kernel signals the owner of the descriptor, so the owner is set before the
	// flag goes on.
	if (fcntl(fd, F_SETOWN, getpid()) < 0)
		return -1;
	int fl = fcntl(fd, F_GETFL);
	return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_ASYNC | O_NONBLOCK);
}

// Sends one solicitation and arms the timer for the next. Counting from 0, the first three packets
// each set alarm(4) and the fourth sets none, which ends an unanswered round. A failed send is
// logged and still counts as an attempt.
void send_rs()
{
	// The checksum bytes stay zero here; the kernel fills them in because ra_init sets
	// IPV6_CHECKSUM to offset 2.
	std::uint8_t pkt[16] = {ND_ROUTER_SOLICIT, 0};
	std::size_t len = 8;
	// Attempts 0 and 2 carry the source link-layer option, 16 bytes in all; attempts 1 and 3 go
	// out as the bare 8-byte header, as does every attempt while no hardware address is known.
	if (rs_attempts % 2 == 0 && have_hwaddr) {
		pkt[8] = ND_OPT_SOURCE_LINKADDR;
		pkt[9] = 1;
		std::memcpy(pkt + 10, hwaddr, 6);
		len = 16;
	}
	sockaddr_in6 dst{};
	dst.sin6_family = AF_INET6;
	inet_pton(AF_INET6, "ff02::2", &dst.sin6_addr);
	// A link-local multicast group exists on every link, so the scope id has to name the
	// interface.
	dst.sin6_scope_id = client.ifindex;
	if (sendto(ra_sock, pkt, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) < 0)
		vane::log_msg(vane::severity::err, "Failed to send RS (%s)", std::strerror(errno));
	if (++rs_attempts < 4)
		alarm(4);
}

void restart_solicitations()
{
	rs_attempts = 0;
	send_rs();
}

bool ignored_target(const in6_addr &a)
{
	return IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a);
}

// Turns the two-bit router preference into a route metric, where lower wins: 1 (high) gives 384, 3
// (low) gives 640, 0 (medium) and the reserved 2 give 512. A flags byte of 0x08 shifted by 3 is 1,
// hence 384.
std::int16_t preference_metric(unsigned prf)
{
	switch (prf & 3) {
	case 1:
		return 384;
	case 3:
		return 640;
	default:
		return 512;
	}
}

// Clears all bits from position len on, counted from the most significant one. For len 60 the
// first is bit 60, which is mask 0x08 of byte 7, so that byte keeps its upper half and bytes 8 to
// 15 become zero. A len of 128 changes nothing.
void mask_prefix(in6_addr &a, unsigned len)
{
	for (unsigned bit = len; bit < 128; ++bit)
		a.s6_addr[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
}

// The header and option layout check of one packet.
bool ra_acceptable(std::span<const std::uint8_t> pkt, const in6_addr &src, int hoplimit)
{
	if (hoplimit != 255 || !IN6_IS_ADDR_LINKLOCAL(&src) || pkt.size() < 16 || pkt[0] != ND_ROUTER_ADVERT ||
	    pkt[1] != 0)
		return false;
	// Walks the options after the fixed 16-byte header without using them. ra_apply dereferences
	// its header reads unchecked and relies on this pass having succeeded.
	vane::byte_reader r(pkt.subspan(16));
	while (!r.empty()) {
		auto type = r.u8();
		auto len = r.u8();
		// The length counts units of 8 bytes and includes the two just read: 4 means 30 more. Zero
		// has to be refused first, because 0 * 8 - 2 would wrap around.
		if (!type || !len || *len == 0 || !r.skip(std::size_t{*len} * 8 - 2))
			return false;
	}
	return true;
}

// Merges one advertisement into client and its lists and tells whether anything changed. The
// packet must have passed ra_acceptable. An option with unusable contents is passed over and the
// others still count.
bool ra_apply(std::span<const std::uint8_t> pkt, const in6_addr &src)
{
	auto &l = client.lists;
	bool changed = false;
	vane::byte_reader r(pkt);
	r.skip(4);
	std::uint8_t hop = *r.u8();
	std::uint8_t flags = *r.u8();
	std::uint16_t lifetime = *r.be16();
	std::uint32_t reachable = *r.be32();
	std::uint32_t retrans = *r.be32();
	auto holdoff = static_cast<std::uint32_t>(opts.holdoff);
	// RDNSS and DNSSL entries live no longer than the router (unless -L);
	// capped before the merge, so that an unchanged advertisement whose
	// lifetimes exceed the router's does not count as a change each time.
	auto capped = [&](std::uint32_t life) {
		return opts.rdnss_capped ? std::min<std::uint32_t>(life, lifetime) : life;
	};

	// Only a router with a nonzero lifetime ends the solicitation round: the pending alarm is
	// cancelled and ra_solicit_due finds nothing left to send.
	if (lifetime) {
		alarm(0);
		rs_attempts = 4;
	}
	lease_entry def;
	def.router = src;
	def.priority = preference_metric(flags >> 3);
	def.valid = def.preferred = lifetime;
	changed |= entry_update(l.ra_routes, def, 0, holdoff);
	// Zero means that the router does not specify a hop limit, so the earlier value is kept; the
	// same holds for the two timers below.
	if (hop && hop != client.ra_hoplimit) {
		client.ra_hoplimit = hop;
		changed = true;
	}
	if (reachable >= 1 && reachable <= 3600000 && static_cast<int>(reachable) != client.ra_reachable) {
		client.ra_reachable = static_cast<int>(reachable);
		changed = true;
	}
	if (retrans >= 1 && retrans <= 60000 && static_cast<int>(retrans) != client.ra_retransmit) {
		client.ra_retransmit = static_cast<int>(retrans);
		changed = true;
	}

	while (!r.empty()) {
		std::uint8_t type = *r.u8();
		std::uint8_t units = *r.u8();
		auto body_opt = r.sub(std::size_t{units} * 8 - 2);
		if (!body_opt)
			break;
		vane::byte_reader o = *body_opt;
		switch (type) {
		case ND_OPT_MTU: {
			o.skip(2);
			auto mtu = o.be32();
			// 1280 is the smallest MTU that IPv6 permits on a link.
			if (mtu && *mtu >= 1280 && *mtu <= 65535 && static_cast<int>(*mtu) != client.ra_mtu) {
				client.ra_mtu = static_cast<int>(*mtu);
				changed = true;
			}
			break;
		}
		case 24: { // Route Information
			auto plen = o.u8();
			auto rflags = o.u8();
			auto rlife = o.be32();
			if (!o.ok() || units >= 4 || *plen > 128 || (units == 1 && *plen > 64))
				break;
			// Preference 2 is reserved, and RFC 4191 has such a route option ignored. That is
			// stricter than the router preference above, where 2 counts as medium.
			unsigned prf = (*rflags >> 3) & 3;
			if (prf == 2)
				break;
			lease_entry e;
			// Options of one, two or three units leave 0, 8 or 16 prefix bytes, so the copy is
			// limited to what remains.
			o.copy(&e.target, std::min<std::size_t>(o.remaining(), 16));
			mask_prefix(e.target, *plen);
			if (ignored_target(e.target))
				break;
			e.router = src;
			e.length = *plen;
			e.priority = preference_metric(prf);
			e.valid = *rlife;
			changed |= entry_update(l.ra_routes, e, 0, holdoff);
			break;
		}
		case ND_OPT_PREFIX_INFORMATION: {
			// Four units make a body of exactly 30 bytes, which the reads below use up (1 + 1 + 4
			// + 4 + 4 + 16); that is why they go unchecked.
			if (units != 4)
				break;
			std::uint8_t plen = *o.u8();
			std::uint8_t pflags = *o.u8();
			std::uint32_t valid = *o.be32();
			std::uint32_t preferred = *o.be32();
			o.skip(4);
			lease_entry e;
			o.copy(&e.target, 16);
			if (plen > 128 || preferred > valid)
				break;
			mask_prefix(e.target, plen);
			if (ignored_target(e.target))
				break;
			e.priority = 256;
			e.length = plen;
			e.valid = valid;
			e.preferred = preferred;
			// The route has to be merged before the address is formed, since the next step
			// overwrites the host half of the same entry.
			if ((pflags & ND_OPT_PI_FLAG_ONLINK) && !point_to_point)
				changed |= entry_update(l.ra_routes, e, 7200, holdoff);
			// Only a /64 leaves exactly the 8 bytes that the interface identifier fills.
			if ((pflags & ND_OPT_PI_FLAG_AUTO) && plen == 64) {
				std::memcpy(e.target.s6_addr + 8, client.iface_id.s6_addr + 8, 8);
				changed |= entry_update(l.ra_addresses, e, 7200, holdoff);
			}
			break;
		}
		case 25: { // RDNSS
			// Three units are the least that hold one server: 24 bytes, of which 8 are header and
			// lifetime. Five units carry two servers.
			if (units < 3)
				break;
			o.skip(2);
			std::uint32_t life = *o.be32();
			while (o.remaining() >= 16) {
				lease_entry e;
				o.copy(&e.target, 16);
				e.router = src;
				e.length = 128;
				e.valid = capped(life);
				changed |= entry_update(l.ra_dns, e, 0, holdoff);
			}
			break;
		}
		case 31: { // DNSSL
			if (units < 2)
				break;
			o.skip(2);
			std::uint32_t life = *o.be32();
			auto names = o.rest();
			std::size_t pos = 0;
			while (pos < names.size()) {
				auto n = name_expand(names, pos);
				if (!n)
					break;
				// Zero padding at the end of the option can read as empty names, which are passed
				// over. The loop depends on name_expand moving pos forward for those too.
				if (n->empty() || n->size() > 255)
					continue;
				lease_entry e;
				e.router = src;
				e.aux = *n;
				e.valid = capped(life);
				changed |= entry_update(l.ra_search, e, 0, holdoff);
			}
			break;
		}
		default:
			break;
		}
	}

	// Servers and domains learned from this router earlier may be absent from this packet, so the
	// cap is applied to the stored entries as well.
	if (opts.rdnss_capped)
		for (auto *list : {&l.ra_dns, &l.ra_search})
			for (auto &e : list->entries)
				if (std::memcmp(&e.router, &src, sizeof(src)) == 0 && e.valid > lifetime)
					e.valid = lifetime;
	return changed;
}

// Makes sure client.iface_id is set. Connecting a UDP socket sends nothing but makes the kernel
// choose a source address, which getsockname then returns. The whole address is stored, though
// ra_apply uses only its lower 8 bytes.
bool identifier_known()
{
	if (!IN6_IS_ADDR_UNSPECIFIED(&client.iface_id))
		return true;
	int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
	if (fd < 0)
		return false;
	sockaddr_in6 dst{};
	dst.sin6_family = AF_INET6;
	dst.sin6_port = htons(547);
	inet_pton(AF_INET6, "ff02::2", &dst.sin6_addr);
	dst.sin6_scope_id = client.ifindex;
	sockaddr_in6 me{};
	socklen_t len = sizeof(me);
	if (connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) == 0 &&
	    getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) == 0)
		client.iface_id = me.sin6_addr;
	close(fd);
	return !IN6_IS_ADDR_UNSPECIFIED(&client.iface_id);
}

} // namespace

// Hands the signals of both sockets to the calling process; needed when its pid is no longer the
// one recorded by async_socket, as after a fork.
void ra_reown()
{
	for (int fd : {ra_sock, nl_sock})
		if (fd >= 0)
			fcntl(fd, F_SETOWN, getpid());
}

void ra_set_point_to_point(bool p2p)
{
	point_to_point = p2p;
}

// Checks and applies a single packet given by the caller. It neither expires the lists nor looks
// up the interface identifier as ra_process does, and changed is left untouched when the packet is
// refused.
bool ra_parse(std::span<const std::uint8_t> pkt, const in6_addr &src, int hoplimit, bool &changed)
{
	if (!ra_acceptable(pkt, src, hoplimit))
		return false;
	changed = ra_apply(pkt, src);
	return true;
}

int ra_init(const std::string &ifname, const in6_addr *ifid, const ra_options &o)
{
	opts = o;
	ra_sock = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
	if (ra_sock < 0)
		return -1;
	int one = 1, hops = 255, csum = 2;
	icmp6_filter filt;
	ICMP6_FILTER_SETBLOCKALL(&filt);
	ICMP6_FILTER_SETPASS(ND_ROUTER_ADVERT, &filt);
	ipv6_mreq mreq{};
	inet_pton(AF_INET6, "ff02::1", &mreq.ipv6mr_multiaddr);
	mreq.ipv6mr_interface = client.ifindex;
	if (setsockopt(ra_sock, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) <
		    0 ||
	    setsockopt(ra_sock, IPPROTO_ICMPV6, ICMP6_FILTER, &filt, sizeof(filt)) < 0 ||
	    setsockopt(ra_sock, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0 ||
	    setsockopt(ra_sock, SOL_RAW, IPV6_CHECKSUM, &csum, sizeof(csum)) < 0 ||
	    setsockopt(ra_sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) < 0 ||
	    setsockopt(ra_sock, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof(one)) < 0 || async_socket(ra_sock) < 0)
		return -1;

	ifreq ifr{};
	std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname.c_str());
	if (ioctl(ra_sock, SIOCGIFFLAGS, &ifr) == 0)
		point_to_point = ifr.ifr_flags & IFF_POINTOPOINT;
	// An unspecified identifier makes identifier_known look one up later.
	client.iface_id = ifid ? *ifid : in6addr_any;

	nl_sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (nl_sock < 0)
		return -1;
	sockaddr_nl nl{};
	nl.nl_family = AF_NETLINK;
	nl.nl_groups = RTMGRP_LINK;
	if (bind(nl_sock, reinterpret_cast<sockaddr *>(&nl), sizeof(nl)) < 0 || async_socket(nl_sock) < 0)
		return -1;
	// Asks for the present state of the interface, since the RTMGRP_LINK group reports only later
	// changes.
	struct {
		nlmsghdr h;
		ifinfomsg i;
	} req{};
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETLINK;
	req.h.nlmsg_flags = NLM_F_REQUEST;
	req.h.nlmsg_seq = 1;
	req.i.ifi_family = AF_UNSPEC;
	req.i.ifi_index = static_cast<int>(client.ifindex);
	if (send(nl_sock, &req, sizeof(req), 0) < 0)
		return -1;
	// Reads the answer before the first solicitation, so that the hardware address can go into it
	// and last_carrier has its starting value.
	ra_link_check();
	send_rs();
	return 0;
}

void ra_solicit_due()
{
	if (ra_sock >= 0 && rs_attempts < 4)
		send_rs();
}

// Drains the netlink socket and returns true if the carrier went up or down at least once. Either
// direction starts a new solicitation round.
bool ra_link_check()
{
	if (nl_sock < 0)
		return false;
	bool carrier_change = false;
	constexpr std::size_t buf_size = 16384;
	auto buf_mem = std::make_unique_for_overwrite<std::uint8_t[]>(buf_size);
	std::span<std::uint8_t> buf(buf_mem.get(), buf_size);
	for (;;) {
		ssize_t n = recv(nl_sock, buf.data(), buf.size(), MSG_DONTWAIT);
		if (n <= 0)
			break;
		vane::byte_reader r(buf.data(), static_cast<std::size_t>(n));
		while (r.remaining() >= sizeof(nlmsghdr)) {
			nlmsghdr h;
			r.copy(&h, sizeof(h));
			// A length below the header size would wrap in the subtraction, so it is tested first;
			// the attribute loop does the same with rta_len.
			if (h.nlmsg_len < sizeof(h) || h.nlmsg_len - sizeof(h) > r.remaining())
				break;
			auto body = r.sub(h.nlmsg_len - sizeof(h));
			// Messages are padded to 4 bytes, but the last may lack its padding, hence the limit
			// to what remains.
			r.skip(std::min<std::size_t>(NLMSG_ALIGN(h.nlmsg_len) - h.nlmsg_len, r.remaining()));
			ifinfomsg ifi;
			if (h.nlmsg_type != RTM_NEWLINK || !body || !body->copy(&ifi, sizeof(ifi)) ||
			    ifi.ifi_index != static_cast<int>(client.ifindex))
				continue;
			body->skip(NLMSG_ALIGN(sizeof(ifi)) - sizeof(ifi));
			while (body->remaining() >= sizeof(rtattr)) {
				rtattr a;
				body->copy(&a, sizeof(a));
				if (a.rta_len < sizeof(a) || a.rta_len - sizeof(a) > body->remaining())
					break;
				auto payload = body->bytes(a.rta_len - sizeof(a));
				body->skip(std::min<std::size_t>(RTA_ALIGN(a.rta_len) - a.rta_len, body->remaining()));
				if (a.rta_type == IFLA_ADDRESS && payload && payload->size() >= 6) {
					std::memcpy(hwaddr, payload->data(), 6);
					have_hwaddr = true;
				}
			}
			int carrier = (ifi.ifi_flags & IFF_LOWER_UP) ? 1 : 0;
			if (last_carrier >= 0 && carrier != last_carrier) {
				vane::log_msg(vane::severity::notice, "carrier => %i event on %s", carrier,
					      client.ifname.c_str());
				restart_solicitations();
				carrier_change = true;
			}
			last_carrier = carrier;
		}
	}
	return carrier_change;
}

// Reads all waiting advertisements and returns true if an accepted one changed something.
bool ra_process()
{
	if (ra_sock < 0)
		return false;
	bool known = identifier_known();
	bool accepted = false, changed = false;
	constexpr std::size_t buf_size = 3000;
	auto buf_mem = std::make_unique_for_overwrite<std::uint8_t[]>(buf_size);
	std::span<std::uint8_t> buf(buf_mem.get(), buf_size);
	for (;;) {
		datagram d;
		if (!recv_datagram(ra_sock, buf, MSG_DONTWAIT, d))
			break;
		// Without an identifier no address can be formed, yet the loop goes on reading so that the
		// socket is emptied.
		if (!known)
			continue;
		std::span<const std::uint8_t> pkt(buf.data(), d.len);
		if (!ra_acceptable(pkt, d.src, d.hoplimit))
			continue;
		// Brings the stored lifetimes up to date once, before the first merge compares them with
		// fresh ones.
		if (!accepted)
			lists_expire(client.lists);
		accepted = true;
		changed |= ra_apply(pkt, d.src);
	}
	lists_expire(client.lists);
	return accepted && changed;
}
