// The DHCPv6 socket, message building and the transaction engine.
#include "rozud6a.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <libvane/log.h>
#include <libvane/reader.h>
#include <libvane/text.h>

namespace {

// Opens the client's UDP socket, prepares the identity and option request list that go with it,
// and runs one DHCPv6 exchange at a time. dhcpv6_init has to succeed first, because dhcpv6_request
// sends and receives on the socket kept here and uses the interface index in the shared client
// state. A request takes its timing from a table, then alternates a send with a listening window,
// handing each validated datagram to the handler for its type until one returns zero or more.
// Polling runs the same loop but sends nothing.
int sock = -1;

// irt is the first wait and mrt the ceiling on later ones, both in seconds; mrc limits the number
// of rounds. Zero in mrt or mrc means no such limit. RELEASE with 1, 0 and 5 waits roughly 1, 2,
// 4, 8 and 16 seconds and then gives up.
struct profile {
	const char *name;
	bool delay;
	unsigned irt, mrt, mrc;
};

const profile &profile_of(std::uint8_t type)
{
	static const profile poll{"<POLL>", false, 1, 120, 0}, solicit{"SOLICIT", true, 1, 120, 0},
		request{"REQUEST", true, 1, 30, 10}, renew{"RENEW", false, 10, 600, 0},
		rebind{"REBIND", false, 10, 600, 0}, release{"RELEASE", false, 1, 0, 5},
		inforeq{"INFOREQ", true, 1, 120, 0};
	switch (type) {
	case MSG_SOLICIT:
		return solicit;
	case MSG_REQUEST:
		return request;
	case MSG_RENEW:
		return renew;
	case MSG_REBIND:
		return rebind;
	case MSG_RELEASE:
		return release;
	case MSG_INFOREQ:
		return inforeq;
	default:
		return poll;
	}
}

void sleep_ms(std::int64_t ms)
{
	if (ms <= 0)
		return;
	timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
	// nanosleep stores the unslept time back into ts, so a signal splits the sleep without
	// shortening it.
	while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
	}
}

bool hwaddr_of(const char *name, std::uint8_t out[6])
{
	int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	ifreq ifr{};
	std::snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
	bool ok = ioctl(fd, SIOCGIFHWADDR, &ifr) == 0;
	close(fd);
	if (!ok)
		return false;
	std::memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
	// An all-zero address counts as failure, which lets dhcpv6_init try another interface. By then
	// out has already been overwritten.
	for (int i = 0; i < 6; ++i)
		if (out[i])
			return true;
	return false;
}

void add_requested(std::uint16_t code)
{
	auto &l = client.lists.req_opts;
	// Codes are stored as big-endian byte pairs, and one that is already listed is not added
	// again.
	for (std::size_t i = 0; i + 1 < l.size(); i += 2)
		if ((l.data[i] << 8 | l.data[i + 1]) == code)
			return;
	std::uint8_t b[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
	l.add(b, 2);
}

// Whether the interface holds a usable address of the same kind as `a`.
bool unicast_usable(const in6_addr &a)
{
	FILE *f = std::fopen("/proc/net/if_inet6", "re");
	if (!f)
		return false;
	bool ll = IN6_IS_ADDR_LINKLOCAL(&a), ula = (a.s6_addr[0] & 0xFE) == 0xFC;
	char hex[33], name[IF_NAMESIZE + 1];
	unsigned idx, plen, scope, flags;
	bool ok = false;
	while (!ok && std::fscanf(f, "%32s %x %x %x %x %16s", hex, &idx, &plen, &scope, &flags, name) == 6) {
		if (idx != client.ifindex || (flags & (0x40 | 0x20 | 0x08)))
			continue;
		in6_addr x;
		if (vane::hex_decode(hex, std::span<std::uint8_t>(x.s6_addr, 16)) != 16)
			continue;
		// Both tests must agree: a link-local server needs a link-local address here, one in
		// fc00::/7 needs another from that range, and any other server needs an address that is
		// neither.
		ok = IN6_IS_ADDR_LINKLOCAL(&x) == ll && ((x.s6_addr[0] & 0xFE) == 0xFC) == ula;
	}
	std::fclose(f);
	return ok;
}

} // namespace

int dhcpv6_init(const std::string &ifname, unsigned options, std::uint32_t sol_timeout)
{
	client.client_options = options;
	client.sol_mrt = sol_timeout;
	client.ifname = ifname;
	client.ifindex = if_nametoindex(ifname.c_str());
	if (!client.ifindex)
		return -1;
	sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
	if (sock < 0)
		return -1;
	int one = 1;
	// These are set before bind because address reuse has to be in place when the port is claimed.
	// Packet info supplies the destination address that is later copied into received_msg.
	if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) < 0 ||
	    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
	    setsockopt(sock, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one)) < 0 ||
	    setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) < 0)
		return -1;
	sockaddr_in6 sa{};
	sa.sin6_family = AF_INET6;
	sa.sin6_port = htons(546);
	if (bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0)
		return -1;

	auto &l = client.lists;
	// An identifier already in the list is kept. Otherwise one is built from this interface's
	// hardware address, or from the first interface that has a nonzero one.
	if (l.client_id.empty()) {
		std::uint8_t mac[6] = {};
		if (!hwaddr_of(ifname.c_str(), mac)) {
			if (auto *names = if_nameindex()) {
				for (auto *n = names; n->if_index; ++n)
					if (hwaddr_of(n->if_name, mac))
						break;
				if_freenameindex(names);
			}
		}
		// Option code 1 and length 10 take four bytes, type 3 and hardware type 1 another four,
		// and the address the last six, 14 in total.
		std::uint8_t duid[14] = {0, 1, 0, 10, 0, 3, 0, 1};
		std::memcpy(duid + 8, mac, 6);
		l.client_id.add(duid, sizeof(duid));
	}
	if (!(options & CLIENT_STRICT_OPTIONS))
		for (std::uint16_t c : std::initializer_list<std::uint16_t>{21, 22, 23, 24, 31, 56, 64, 67, 94, 95, 96})
			add_requested(c);
	// These are requested even when CLIENT_STRICT_OPTIONS is set.
	for (std::uint16_t c : std::initializer_list<std::uint16_t>{83, 82, 32})
		add_requested(c);
	return 0;
}

// Returns the handler's result, or a negative value when time or tries run out, a signal asks to
// stop, or the lease times leave no room to start.
int dhcpv6_request(std::uint8_t type)
{
	const profile &p = profile_of(type);
	if (p.delay)
		sleep_ms(500 + jitter(5000));

	// Overall limit in seconds; 0 is none.
	std::int64_t mrd = 0;
	if (type == MSG_POLL) {
		if (client.t1 == 0)
			return -1;
		mrd = client.t1;
	} else if (type == MSG_RENEW || type == MSG_REBIND) {
		std::int64_t from = type == MSG_RENEW ? client.t1 : client.t2;
		std::int64_t to = type == MSG_RENEW ? client.t2 : client.t3;
		// With t1 1000 and t2 2000, a renewal may run for 1000 seconds. An empty interval is
		// refused unless its start is infinite, in which case mrd stays 0 and there is no limit.
		if (to > from)
			mrd = to - from;
		else if (from != lifetime_infinite)
			return -1;
	}
	// For SOLICIT and INFOREQ the ceiling comes from the client state, not from the table.
	std::uint32_t mrt = type == MSG_SOLICIT ? client.sol_mrt : type == MSG_INFOREQ ? client.inf_mrt : p.mrt;
	vane::log_msg(vane::severity::notice, "Starting %s transaction (timeout %llus, max rc %d)", p.name,
		      static_cast<unsigned long long>(mrd), static_cast<int>(p.mrc));

	std::uint32_t xid = 0;
	// The transaction id is 24 bits wide and stays the same for every resend. Polling answers no
	// message of ours, so its id remains 0.
	if (type != MSG_POLL) {
		std::uint8_t b[3];
		random_bytes(b, 3);
		xid = std::uint32_t{b[0]} << 16 | std::uint32_t{b[1]} << 8 | b[2];
	}
	std::int64_t start = now_ms();
	// Not zero-filled: only the pages a datagram reaches are ever touched.
	constexpr std::size_t buf_size = 65536;
	auto buf_mem = std::make_unique_for_overwrite<std::uint8_t[]>(buf_size);
	std::span<std::uint8_t> buf(buf_mem.get(), buf_size);
	std::vector<std::uint8_t> msg;
	unsigned rc = 0;
	std::int64_t rt = 0;
	int result = -1;
	for (;;) {
		std::int64_t irt = std::int64_t{p.irt} * 1000;
		if (rc == 0) {
			std::int64_t j;
			// The first SOLICIT wait must be strictly longer than irt, so jitter is drawn again
			// until it is positive.
			do
				j = jitter(irt);
			while (type == MSG_SOLICIT && j <= 0);
			rt = irt + j;
		} else {
			rt = 2 * rt + jitter(rt);
		}
		// Leaving jitter aside, RENEW waits 10, 20, 40, 80, 160 and 320 seconds, then 600 in place
		// of 640. Jitter is applied again at the ceiling.
		if (mrt && rt >= std::int64_t{mrt} * 1000)
			rt = std::int64_t{mrt} * 1000 + jitter(std::int64_t{mrt} * 1000);
		std::int64_t end = now_ms() + rt;
		// The last window is cut short so that it closes exactly at the overall limit.
		if (mrd && end > start + mrd * 1000)
			end = start + mrd * 1000;

		if (type != MSG_POLL) {
			std::int64_t elapsed = now_ms() - start;
			// Rebuilt for each send because the elapsed time changes. It is counted in hundredths
			// of a second and stops at 0xFFFF, about 655 seconds.
			dhcpv6_build(msg, type, xid,
				     static_cast<std::uint16_t>(std::min<std::int64_t>(elapsed / 10, 0xFFFF)));
			sockaddr_in6 dst{};
			dst.sin6_family = AF_INET6;
			dst.sin6_port = htons(547);
			inet_pton(AF_INET6, "ff02::1:2", &dst.sin6_addr);
			dst.sin6_scope_id = client.ifindex;
			if ((type == MSG_REQUEST || type == MSG_RENEW || type == MSG_RELEASE) &&
			    !IN6_IS_ADDR_UNSPECIFIED(&client.server_unicast) && unicast_usable(client.server_unicast)) {
				dst.sin6_addr = client.server_unicast;
				// A link-local destination is ambiguous without an interface index; other
				// addresses need none.
				dst.sin6_scope_id = IN6_IS_ADDR_LINKLOCAL(&client.server_unicast) ? client.ifindex : 0;
			}
			// A failed send is only logged. The window still runs, and the next round tries again.
			if (sendto(sock, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) <
			    0)
				vane::log_msg(vane::severity::err, "Failed to send %s message to %s (%s)", p.name,
					      addr_text(dst.sin6_addr).c_str(), std::strerror(errno));
			if (type != MSG_SOLICIT && type != MSG_INFOREQ)
				vane::log_msg(vane::severity::notice, "Send %s message (elapsed %llums, rc %d)", p.name,
					      static_cast<unsigned long long>(elapsed), static_cast<int>(rc));
		}
		// Counted before listening, so handle_advertise sees 1 during the first window and mrc
		// compares against completed sends.
		rc = (rc + 1) & 0xFF;

		result = -1;
		for (;;) {
			if (process_signals())
				return -1;
			std::int64_t left = end - now_ms();
			if (left <= 0)
				break;
			// The rest of the window, with the handled signals let in.
			timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
			pollfd pfd{sock, POLLIN, 0};
			// Timeouts and interrupting signals both come back here, and the next pass checks
			// process_signals and the time left.
			if (ppoll(&pfd, 1, &ts, &signals_waiting) <= 0)
				continue;
			datagram d;
			if (!recv_datagram(sock, buf, MSG_DONTWAIT, d))
				continue;
			received_msg m;
			// The message is a view into buf, which the next datagram overwrites, so it is valid
			// only for this pass.
			m.data = std::span<const std::uint8_t>(buf.data(), d.len);
			m.src = d.src;
			m.dst = d.dst;
			m.have_pktinfo = d.have_pktinfo;
			if (!response_valid(m, type, xid))
				continue;
			vane::log_msg(vane::severity::notice, "Got a valid %s after %llums", msg_name(m.data[0]),
				      static_cast<unsigned long long>(now_ms() - start));
			int r;
			switch (type) {
			case MSG_SOLICIT:
				r = handle_advertise(MSG_SOLICIT, m, rc);
				break;
			case MSG_REBIND:
				r = handle_rebind_reply(m);
				break;
			case MSG_POLL:
				r = handle_reconfigure(m);
				break;
			case MSG_RELEASE:
				r = 1;
				break;
			default:
				r = handle_reply(type, &m);
				break;
			}
			// A negative result means the message did not settle the exchange, and listening goes
			// on in the same window.
			if (r >= 0) {
				result = r;
				break;
			}
		}
		// The outcome of a SOLICIT window is decided by promote_server, whatever the handlers
		// returned.
		if (type == MSG_SOLICIT)
			result = promote_server();
		if (result >= 0)
			return result;
		std::int64_t elapsed_s = (now_ms() - start) / 1000;
		if ((mrd && elapsed_s >= mrd) || (p.mrc && rc >= p.mrc))
			return result;
	}
}

int dhcpv6_poll_reconfigure()
{
	// A positive result from the poll is the type of the message to send next; zero or a negative
	// value is returned unchanged.
	int r = dhcpv6_request(MSG_POLL);
	if (r > 0)
		r = dhcpv6_request(static_cast<std::uint8_t>(r));
	return r;
}
