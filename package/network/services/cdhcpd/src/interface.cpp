// The interface and host records and the per-interface queries the modules
// share.
#include "cdhcpd.h"
#include <libvane/log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

cdhcpd_config config;
cdhcpd_services cdhcpd_svc{};
cdhcpd_iface_tree interfaces;
std::map<static_lease_key, std::unique_ptr<static_lease>> leases;
int cdhcpd_ioctl_sock = -1;
int cdhcpd_urandom_fd = -1;

cdhcpd_iface::cdhcpd_iface()
{
	// The timer points back at its own record, so a record must stay at the address where it was
	// built.
	timer_rs.iface = this;
}

// Orders by DUID length, then DUID bytes, then mac, so a 10-byte DUID sorts before a 14-byte one
// whatever their contents. The map finds leases by this order, so a key must not change once it is
// stored.
bool static_lease_key::operator<(const static_lease_key &o) const
{
	if (duid.size() != o.duid.size())
		return duid.size() < o.duid.size();
	// Two empty DUIDs count as equal without calling memcmp, as data() may be null for them.
	int c = duid.empty() ? 0 : std::memcmp(duid.data(), o.duid.data(), duid.size());
	if (c != 0)
		return c < 0;
	return mac < o.mac;
}

uint32_t cdhcpd_time(void)
{
	// The monotonic clock does not jump when the wall clock is set, so times from here compare
	// only with each other, not with calendar time.
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint32_t>(ts.tv_sec);
}

int64_t cdhcpd_time_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Returns 0 once all len bytes are filled and -1 when the read fails or gives nothing; data may
// then be partly written and must not be used.
int cdhcpd_urandom(void *data, size_t len)
{
	// Small requests (one per RA) come from a buffer refilled in one read.
	static uint8_t pool[256];
	static size_t pos = 0, avail = 0;
	uint8_t *p = static_cast<uint8_t *>(data);
	while (len > 0) {
		if (avail == 0) {
			ssize_t n = read(cdhcpd_urandom_fd, pool, sizeof(pool));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0)
				return -1;
			pos = 0;
			avail = static_cast<size_t>(n);
		}
		// A request may span refills: 300 bytes from an empty pool take 256, then 44 of the next
		// full read, leaving 212 for later calls.
		size_t take = std::min(len, avail);
		std::memcpy(p, pool + pos, take);
		// Bytes handed out are not kept.
		std::memset(pool + pos, 0, take);
		pos += take;
		avail -= take;
		p += take;
		len -= take;
	}
	return 0;
}

int cdhcpd_get_interface_config(const char *ifname, const char *what)
{
	char path[64];
	int n = std::snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/%s", ifname, what);
	// A cut path could name a different entry, so truncation counts as failure just like a missing
	// file.
	if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
		return -1;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	char buf[64];
	ssize_t len = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (len <= 0)
		return -1;
	buf[len] = '\0';
	char *end;
	// strtol reports overflow only through errno and leaves it alone on success, so an older error
	// has to be cleared first. The newline after the number simply ends the parse.
	errno = 0;
	long v = std::strtol(buf, &end, 10);
	if (errno || end == buf || v < INT32_MIN || v > INT32_MAX)
		return -1;
	return static_cast<int>(v);
}

int cdhcpd_get_mac(const struct cdhcpd_iface *iface, uint8_t mac[6])
{
	struct ifreq ifr = {};
	// The name must fit together with its terminating zero, which the copy below includes.
	if (iface->ifname.size() >= sizeof(ifr.ifr_name))
		return -1;
	std::memcpy(ifr.ifr_name, iface->ifname.c_str(), iface->ifname.size() + 1);
	if (ioctl(cdhcpd_ioctl_sock, SIOCGIFHWADDR, &ifr) < 0)
		return -1;
	std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
	return 0;
}

struct cdhcpd_iface *cdhcpd_get_interface_by_index(int ifindex)
{
	// Several records may share one device index; this returns the first in name order, whereas
	// the receive path below serves them all.
	for (auto &[name, iface] : interfaces)
		if (iface->ifindex == ifindex)
			return iface.get();
	return nullptr;
}

static bool is_ula(const struct in6_addr &a)
{
	// Matches fc00::/7: masking the lowest bit makes both 0xfc and 0xfd compare equal to 0xfc.
	return (a.s6_addr[0] & 0xfe) == 0xfc;
}

int cdhcpd_get_interface_dns_addr(const struct cdhcpd_iface *iface, struct in6_addr *addr)
{
	if (!iface->dns_service)
		return -1;
	uint32_t now = cdhcpd_time();
	const ipaddr_entry *choice = nullptr;
	for (const auto &e : iface->addr6) {
		// Expired addresses are never candidates; when nothing else remains, the link-local
		// fallback below is used.
		if (e.valid <= now)
			continue;
		if (!choice) {
			choice = &e;
			continue;
		}
		// The tests run in order: a deprecated address cannot replace one still preferred, then a
		// ULA beats a non-ULA, then the later preferred time wins. At now = 100, a ULA preferred
		// until 500 replaces a global address preferred until 900.
		bool e_depr = e.preferred < now, c_depr = choice->preferred < now;
		if (e_depr && !c_depr)
			continue;
		if (is_ula(e.addr.in6) && !is_ula(choice->addr.in6)) {
			choice = &e;
			continue;
		}
		if (is_ula(choice->addr.in6) && !is_ula(e.addr.in6))
			continue;
		if (e.preferred > choice->preferred)
			choice = &e;
	}
	if (choice) {
		*addr = choice->addr.in6;
		return 0;
	}

	// No global address: the link-local one the kernel picks for ff02::2.
	int sock = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
	if (sock < 0)
		return -1;
	struct sockaddr_in6 sa = {};
	sa.sin6_family = AF_INET6;
	inet_pton(AF_INET6, "ff02::2", &sa.sin6_addr);
	// ff02::2 exists on every link, so the kernel needs the interface index to know which one is
	// meant.
	sa.sin6_scope_id = static_cast<uint32_t>(iface->ifindex);
	int ret = -1;
	// Connecting a raw socket sends nothing; it makes the kernel choose a route and source
	// address, which getsockname then reads back into sa.
	socklen_t alen = sizeof(sa);
	if (connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
	    getsockname(sock, reinterpret_cast<sockaddr *>(&sa), &alen) == 0) {
		*addr = sa.sin6_addr;
		ret = 0;
	}
	close(sock);
	return ret;
}

// --- socket registration, the shared receive path and sending ---

static void cdhcpd_receive_packets(struct evloop_fd *u, unsigned int events)
{
	// The event loop hands back only its own part of the event; the cast relies on evloop being
	// the first member of cdhcpd_event.
	auto *e = reinterpret_cast<cdhcpd_event *>(u);
	if ((events & EVLOOP_ERROR_CB) && u->error && e->handle_error) {
		// Reading SO_ERROR also clears the pending error on the socket.
		int err = 0;
		socklen_t errlen = sizeof(err);
		getsockopt(u->fd, SOL_SOCKET, SO_ERROR, &err, &errlen);
		u->error = false;
		e->handle_error(e, err);
	}
	// An event with its own recv_msgs does all its reading there and skips the shared loop.
	if (e->recv_msgs) {
		e->recv_msgs(e);
		return;
	}

	alignas(8) uint8_t data_buf[8192];
	alignas(8) uint8_t cmsg_buf[128];
	for (;;) {
		cdhcpd_sockaddr addr;
		struct iovec iov = {data_buf, sizeof(data_buf)};
		struct msghdr msg = {};
		msg.msg_name = &addr;
		msg.msg_namelen = sizeof(addr);
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_control = cmsg_buf;
		msg.msg_controllen = sizeof(cmsg_buf);
		std::memset(&addr, 0, sizeof(addr));

		// The loop drains the socket, and MSG_DONTWAIT makes the read after the last datagram
		// return EAGAIN instead of blocking the daemon.
		ssize_t len = recvmsg(u->fd, &msg, MSG_DONTWAIT);
		if (len < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				break;
			if (errno == EINTR)
				continue;
			// Other errors are transient (ICMP errors queued on the socket):
			// the error is consumed by this read, so reading on is safe.
			continue;
		}

		int ifindex = 0;
		const struct in6_addr *dest = nullptr;
		// Declared outside the control message loop because dest points into pkt6 and is still
		// used when the handlers are called.
		struct in6_pktinfo pkt6 = {};
		struct in_pktinfo pkt4 = {};
		bool bad_hoplimit = false;
		for (struct cmsghdr *ch = CMSG_FIRSTHDR(&msg); ch; ch = CMSG_NXTHDR(&msg, ch)) {
			if (ch->cmsg_level == IPPROTO_IPV6 && ch->cmsg_type == IPV6_PKTINFO &&
			    ch->cmsg_len >= CMSG_LEN(sizeof(pkt6))) {
				std::memcpy(&pkt6, CMSG_DATA(ch), sizeof(pkt6));
				dest = &pkt6.ipi6_addr;
				ifindex = static_cast<int>(pkt6.ipi6_ifindex);
			} else if (ch->cmsg_level == IPPROTO_IP && ch->cmsg_type == IP_PKTINFO &&
				   ch->cmsg_len >= CMSG_LEN(sizeof(pkt4))) {
				std::memcpy(&pkt4, CMSG_DATA(ch), sizeof(pkt4));
				ifindex = pkt4.ipi_ifindex;
			} else if (ch->cmsg_level == IPPROTO_IPV6 && ch->cmsg_type == IPV6_HOPLIMIT &&
				   ch->cmsg_len >= CMSG_LEN(sizeof(int))) {
				int hl;
				std::memcpy(&hl, CMSG_DATA(ch), sizeof(hl));
				// Routers lower the hop limit, so 255 shows that the packet was sent on this link.
				// The test applies only to sockets that ask for the hop limit; without that
				// control message nothing is dropped here.
				if (hl != 255)
					bad_hoplimit = true;
			}
		}
		if (bad_hoplimit)
			continue;

		char ipbuf[INET6_ADDRSTRLEN] = "kernel";
		sa_family_t fam = addr.in6.sin6_family;
		if (fam == AF_PACKET) {
			// Packet sockets give the interface in the link-layer address. Their data starts at
			// the 40-byte IPv6 header, whose source address sits at offset 8.
			ifindex = addr.ll.sll_ifindex;
			if (len >= 40)
				inet_ntop(AF_INET6, data_buf + 8, ipbuf, sizeof(ipbuf));
		} else if (fam == AF_INET6) {
			inet_ntop(AF_INET6, &addr.in6.sin6_addr, ipbuf, sizeof(ipbuf));
		} else if (fam == AF_INET) {
			inet_ntop(AF_INET, &addr.in.sin_addr, ipbuf, sizeof(ipbuf));
		}

		if (fam == AF_NETLINK) {
			vane::log_msg(vane::severity::debug, "Received %zd Bytes from %s%%netlink", len, ipbuf);
			// Netlink messages belong to no interface, so the handler runs once with a null one.
			e->handle_dgram({addr, {data_buf, static_cast<size_t>(len)}, nullptr, dest});
			continue;
		}
		if (ifindex == 0)
			continue;
		// A handler may close interfaces; walk by name so that a removed
		// record is never touched.
		std::vector<std::string> names;
		for (auto &[name, iface] : interfaces)
			if (iface->ifindex == ifindex)
				names.push_back(name);
		for (auto &n : names) {
			// Looked up again for each name, since the handler call before may have removed the
			// record or given it another index.
			auto it = interfaces.find(n);
			if (it == interfaces.end() || it->second->ifindex != ifindex)
				continue;
			cdhcpd_iface *iface = it->second.get();
			vane::log_msg(vane::severity::debug, "Received %zd Bytes from %s%%%s@%s", len, ipbuf,
				      iface->name.c_str(), iface->ifname.c_str());
			e->handle_dgram({addr, {data_buf, static_cast<size_t>(len)}, iface, dest});
		}
		// A handler may also have closed this socket, and then there is nothing left to read from.
		if (u->fd < 0)
			break;
	}
}

int cdhcpd_register(struct cdhcpd_event *event)
{
	event->evloop.cb = cdhcpd_receive_packets;
	// Errors are watched only if handle_error is already set at this point, so the handlers must
	// be filled in before registering.
	return evloop_fd_add(&event->evloop, EVLOOP_READ | (event->handle_error ? EVLOOP_ERROR_CB : 0));
}

int cdhcpd_deregister(struct cdhcpd_event *event)
{
	event->evloop.cb = nullptr;
	return evloop_fd_delete(&event->evloop);
}

ssize_t cdhcpd_send(int socket, struct sockaddr_in6 *dest, struct iovec *iov, size_t iov_len,
		    const struct cdhcpd_iface *iface)
{
	alignas(8) uint8_t cmsg_buf[CMSG_SPACE(sizeof(struct in6_pktinfo))] = {};
	struct msghdr msg = {};
	msg.msg_name = dest;
	msg.msg_namelen = sizeof(*dest);
	msg.msg_iov = iov;
	msg.msg_iovlen = iov_len;
	msg.msg_control = cmsg_buf;
	msg.msg_controllen = sizeof(cmsg_buf);

	struct cmsghdr *ch = CMSG_FIRSTHDR(&msg);
	ch->cmsg_level = IPPROTO_IPV6;
	ch->cmsg_type = IPV6_PKTINFO;
	ch->cmsg_len = CMSG_LEN(sizeof(struct in6_pktinfo));
	// Only the index is set: it fixes the outgoing interface, while the zero source address leaves
	// that choice to the kernel.
	struct in6_pktinfo pki = {};
	pki.ipi6_ifindex = static_cast<unsigned>(iface->ifindex);
	std::memcpy(CMSG_DATA(ch), &pki, sizeof(pki));

	const uint8_t *d = dest->sin6_addr.s6_addr;
	// Link-local addresses (fe80::/10) and link-scope multicast such as ff02::1 are ambiguous
	// without a scope. It is written into the caller's dest; other destinations keep the scope
	// they came with.
	if ((d[0] == 0xfe && (d[1] & 0xc0) == 0x80) || (d[0] == 0xff && (d[1] & 0x0f) == 0x02))
		dest->sin6_scope_id = static_cast<uint32_t>(iface->ifindex);

	char ipbuf[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &dest->sin6_addr, ipbuf, sizeof(ipbuf));
	// A full send buffer fails at once instead of blocking. It is logged like other errors, and
	// the negative result leaves any retry to the caller.
	ssize_t sent = sendmsg(socket, &msg, MSG_DONTWAIT);
	if (sent < 0)
		vane::log_msg(vane::severity::err, "Failed to send to %s%%%s@%s (%s)", ipbuf, iface->name.c_str(),
			      iface->ifname.c_str(), std::strerror(errno));
	else
		vane::log_msg(vane::severity::debug, "Sent %zd bytes to %s%%%s@%s", sent, ipbuf, iface->name.c_str(),
			      iface->ifname.c_str());
	return sent;
}
