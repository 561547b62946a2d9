// Client lists, lease entries, aging, time and randomness.
#include "rozud6a.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

// Holds the client's global state and keeps its lease entries and server offers: the add functions
// check list_max before storing, entry_update merges a new entry into a list, and lists_expire
// ages entries by the monotonic clock and drops those whose valid lifetime has run out. The rest
// supplies time, random bytes, datagram reception and text forms. The signal flags are shared with
// the handlers and loops that set and test them, and random_bytes depends on urandom_fd being
// opened first to draw from the device.
client_state client;

int urandom_fd = -1;
volatile sig_atomic_t signal_terminate, signal_restart, signal_renew, signal_io, signal_rs;
sigset_t signals_waiting;

// Blocks the handled signals and leaves in signals_waiting the previous mask with those signals
// open. A wait that installs that mask atomically cannot miss a signal that arrives between
// testing a flag and going to sleep.
void signals_block()
{
	sigset_t handled;
	sigemptyset(&handled);
	for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGIO, SIGALRM, SIGCHLD})
		sigaddset(&handled, s);
	sigprocmask(SIG_BLOCK, &handled, &signals_waiting);
	for (int s : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGIO, SIGALRM, SIGCHLD})
		sigdelset(&signals_waiting, s);
}

bool byte_list::add(std::span<const std::uint8_t> b)
{
	if (data.size() + b.size() > list_max)
		return false;
	data.insert(data.end(), b.begin(), b.end());
	return true;
}

// Two entries are the same when router, length and aux match and the bytes covering the prefix
// agree. The length is rounded up to whole bytes: a /60 compares (60 + 7) / 8 = 8 bytes, so the
// bits after the prefix in the last byte count too.
bool lease_entry::same(const lease_entry &o) const
{
	if (std::memcmp(&router, &o.router, sizeof(router)) != 0 || length != o.length || aux != o.aux)
		return false;
	std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length + 7) / 8, sizeof(target));
	return std::memcmp(&target, &o.target, n) == 0;
}

std::size_t entry_list::bytes() const
{
	std::size_t n = 0;
	for (auto &e : entries)
		n += e.stored_size();
	return n;
}

bool entry_list::add(const lease_entry &e)
{
	if (bytes() + e.stored_size() > list_max)
		return false;
	entries.push_back(e);
	return true;
}

// Merges one entry: a new one is added, a known one refreshed, and a valid lifetime of 0 removes
// it. False means that nothing changed, either because the list is full or because holdoff
// suppressed the update.
bool entry_update(entry_list &l, lease_entry e, std::uint32_t safe, std::uint32_t holdoff)
{
	auto it = std::find_if(l.entries.begin(), l.entries.end(), [&](const lease_entry &x) { return x.same(e); });
	// With a nonzero safe, an update that shortens a known entry cannot bring it below safe. This
	// precedes the test for 0, so such an entry is not removed at once.
	if (it != l.entries.end() && e.valid < it->valid && e.valid < safe)
		e.valid = safe;
	if (e.valid == 0) {
		if (it != l.entries.end())
			l.entries.erase(it);
		return true;
	}
	if (it == l.entries.end())
		return l.add(e);
	// Skips tiny extensions: with 3600/1800 stored and a holdoff of 3, an update to 3602/1802 is
	// ignored, while 3603/1803 is taken. Infinite or shortened lifetimes are not held back.
	if (holdoff && e.valid != lifetime_infinite && e.preferred != lifetime_infinite && e.valid >= it->valid &&
	    e.preferred >= it->preferred && e.valid - it->valid < holdoff && e.preferred - it->preferred < holdoff)
		return false;
	it->valid = e.valid;
	it->preferred = e.preferred;
	it->t1 = e.t1;
	it->t2 = e.t2;
	it->iaid = e.iaid;
	return true;
}

// Infinite lifetimes do not age and others stop at 0: 1800 becomes 1200 after 600 seconds and 0
// after 2000.
std::uint32_t lifetime_age(std::uint32_t v, std::int64_t elapsed)
{
	if (v == lifetime_infinite)
		return v;
	return elapsed >= v ? 0 : static_cast<std::uint32_t>(v - elapsed);
}

namespace {

void expire_list(entry_list &l, std::int64_t elapsed)
{
	for (auto &e : l.entries) {
		e.valid = lifetime_age(e.valid, elapsed);
		e.preferred = lifetime_age(e.preferred, elapsed);
		e.t1 = lifetime_age(e.t1, elapsed);
		e.t2 = lifetime_age(e.t2, elapsed);
	}
	std::erase_if(l.entries, [](const lease_entry &e) { return e.valid == 0; });
}

} // namespace

// The time of the last call is one static for the whole process, and the first call ages by 0. Run
// this before adding entries, since the next call charges them the full interval, including time
// before they arrived.
void lists_expire(client_lists &s)
{
	static std::int64_t last = -1;
	std::int64_t now = now_s();
	std::int64_t elapsed = last < 0 ? 0 : now - last;
	last = now;
	for (auto *l : {&s.ra_addresses, &s.ra_routes, &s.ra_dns, &s.ra_search, &s.ia_na, &s.ia_pd})
		expire_list(*l, elapsed);
}

// Keeps offers in descending preference, one per DUID. The older offer from the same server goes
// first, so it does not count towards the limit. A tie goes behind its equals: a new 10 in 255,
// 10, 0 lands just before the 0.
bool offers_add(client_lists &s, server_offer &&o)
{
	std::erase_if(s.offers, [&](const server_offer &x) { return x.duid == o.duid; });
	if ((s.offers.size() + 1) * server_offer::stored_size > list_max)
		return false;
	auto it = std::find_if(s.offers.begin(), s.offers.end(),
			       [&](const server_offer &x) { return x.preference < o.preference; });
	s.offers.insert(it, std::move(o));
	return true;
}

std::int64_t now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t now_s()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec;
}

void random_bytes(void *p, std::size_t n)
{
	auto *b = static_cast<std::uint8_t *>(p);
	while (n > 0 && urandom_fd >= 0) {
		ssize_t r = read(urandom_fd, b, n);
		if (r <= 0)
			break;
		b += r;
		n -= static_cast<std::size_t>(r);
	}
	// Without the device (the fuzzer, unit tests) a clock-seeded sequence.
	static std::uint32_t seed = static_cast<std::uint32_t>(now_ms()) | 1;
	for (; n > 0; --n) {
		seed ^= seed << 13;
		seed ^= seed >> 17;
		seed ^= seed << 5;
		*b++ = static_cast<std::uint8_t>(seed);
	}
}

// Returns a random share of x strictly within a tenth either way: the remainder runs from -999 to
// 999, so x = 1000 gives -99 to 99.
std::int64_t jitter(std::int64_t x)
{
	std::int32_t r;
	random_bytes(&r, sizeof(r));
	return x * (r % 1000) / 10000;
}

// On failure d is left untouched. Otherwise it is reset first, so fields from an earlier datagram
// cannot survive when a control message is absent; have_pktinfo tells whether dst was filled.
bool recv_datagram(int fd, std::span<std::uint8_t> buf, int flags, datagram &d)
{
	sockaddr_in6 from{};
	alignas(cmsghdr) std::uint8_t cbuf[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))];
	iovec iov{buf.data(), buf.size()};
	msghdr mh{};
	mh.msg_name = &from;
	mh.msg_namelen = sizeof(from);
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = cbuf;
	mh.msg_controllen = sizeof(cbuf);
	ssize_t n = recvmsg(fd, &mh, flags);
	if (n < 0)
		return false;
	d = datagram{};
	d.len = static_cast<std::size_t>(n);
	d.src = from.sin6_addr;
	for (auto *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != IPPROTO_IPV6)
			continue;
		if (c->cmsg_type == IPV6_PKTINFO) {
			in6_pktinfo pi;
			std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
			d.dst = pi.ipi6_addr;
			d.have_pktinfo = true;
		} else if (c->cmsg_type == IPV6_HOPLIMIT) {
			std::memcpy(&d.hoplimit, CMSG_DATA(c), sizeof(d.hoplimit));
		}
	}
	return true;
}

const char *msg_name(std::uint8_t type)
{
	switch (type) {
	case MSG_SOLICIT:
		return "SOLICIT";
	case MSG_ADVERTISE:
		return "ADVERTISE";
	case MSG_REQUEST:
		return "REQUEST";
	case MSG_RENEW:
		return "RENEW";
	case MSG_REBIND:
		return "REBIND";
	case MSG_REPLY:
		return "REPLY";
	case MSG_RELEASE:
		return "RELEASE";
	case MSG_DECLINE:
		return "DECLINE";
	case MSG_RECONFIGURE:
		return "RECONFIGURE";
	case MSG_INFOREQ:
		return "INFORMATION REQUEST";
	default:
		return "UNKNOWN";
	}
}

std::string addr_text(const in6_addr &a)
{
	char buf[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &a, buf, sizeof(buf));
	return buf;
}
