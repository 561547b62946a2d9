#include "dhcpv6_ia.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <libvane/reader.h>
#include <netinet/icmp6.h>

#include "dhcpv6_wire.h"
#include "reconf.h"

using namespace dhcpv6;

namespace {

using blist = ia_binding_list;

std::int64_t now_s()
{
	auto &env = dhcpv6_ia_environment();
	return env.now ? env.now() : 0;
}

void logf(vane::severity sev, const std::string &text)
{
	auto &env = dhcpv6_ia_environment();
	if (env.log)
		env.log(sev, text);
}

std::string addr_text(const in6_addr &a)
{
	char buf[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &a, buf, sizeof(buf));
	return buf;
}

std::uint32_t word(const in6_addr &a, int i)
{
	std::uint32_t w;
	std::memcpy(&w, a.s6_addr + 4 * i, 4);
	return ntohl(w);
}

void set_word(in6_addr &a, int i, std::uint32_t v)
{
	v = htonl(v);
	std::memcpy(a.s6_addr + 4 * i, &v, 4);
}

// First `bits` bits equal.
bool prefix_equal(const in6_addr &a, const in6_addr &b, unsigned bits)
{
	unsigned bytes = bits / 8, rest = bits % 8;
	if (std::memcmp(a.s6_addr, b.s6_addr, bytes))
		return false;
	if (!rest)
		return true;
	std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
	return (a.s6_addr[bytes] & mask) == (b.s6_addr[bytes] & mask);
}

// Lifetime left of an absolute time; infinite stays infinite.
std::uint32_t left(std::uint32_t t, std::int64_t now)
{
	if (t == ia_infinite)
		return t;
	return t > now ? static_cast<std::uint32_t>(t - now) : 0;
}

const std::vector<ia_addr> &source(const ia_iface &iface, const dhcpv6_assignment &a)
{
	return a.from_manager ? a.managed : iface.addr6;
}

// The entry with the latest preferred time, ties to the larger address.
const ia_addr *preferred_entry(const std::vector<ia_addr> &src)
{
	const ia_addr *best = nullptr;
	for (auto &e : src)
		if (!best || e.preferred > best->preferred ||
		    (e.preferred == best->preferred && std::memcmp(e.addr.s6_addr, best->addr.s6_addr, 16) > 0))
			best = &e;
	return best;
}

void routes(ia_iface &iface, dhcpv6_assignment &a, bool add)
{
	auto &env = dhcpv6_ia_environment();
	if (!env.route)
		return;
	bool managed = a.from_manager;
	for (auto &e : source(iface, a)) {
		if (!ia_in_filter(iface, e))
			continue;
		// Only prefixes actually carved out of the entry: a route for a
		// delegation no longer than the entry would cover the link itself.
		if (!managed && a.length <= e.prefix)
			continue;
		in6_addr p = ia_pd_prefix(e.addr, a.assigned);
		env.route(p, managed ? e.prefix : a.length, iface.ifindex, a.peer.sin6_addr, 1024, add);
	}
}

// --- the binding index ---

unsigned kind_of(const dhcpv6_assignment &a)
{
	return a.flags & (OAF_DHCPV6_NA | OAF_DHCPV6_PD);
}

std::string client_key(std::span<const std::uint8_t> duid, std::uint32_t iaid, unsigned kind)
{
	std::string k(duid.begin(), duid.end());
	for (int shift = 24; shift >= 0; shift -= 8)
		k.push_back(static_cast<char>((iaid >> shift) & 0xff));
	k.push_back(static_cast<char>(kind));
	return k;
}

template <class M, class K>
void erase_entry(M &m, const K &key, blist::iterator it)
{
	auto [b, e] = m.equal_range(key);
	for (; b != e; ++b)
		if (b->second == it) {
			m.erase(b);
			return;
		}
}

void index_add(ia_binding_index &x, blist::iterator it)
{
	x.by_client.emplace(client_key(it->duid, it->iaid, kind_of(*it)), it);
	if (it->is_na())
		x.na_by_hostid.emplace(it->assigned, it);
}

void offer_clear(ia_binding_index &x, dhcpv6_assignment &a)
{
	if (a.offer_seq) {
		x.offers.erase(a.offer_seq);
		a.offer_seq = 0;
	}
}

void index_remove(ia_binding_index &x, blist::iterator it)
{
	erase_entry(x.by_client, client_key(it->duid, it->iaid, kind_of(*it)), it);
	if (it->is_na())
		erase_entry(x.na_by_hostid, it->assigned, it);
	offer_clear(x, *it);
}

// The index, rebuilt when the list was changed behind its back (a copied
// interface, a test that built the list by hand).
ia_binding_index &index_of(ia_iface &iface)
{
	auto &x = iface.index;
	if (x.by_client.size() != iface.bindings.size()) {
		x.clear();
		for (auto it = iface.bindings.begin(); it != iface.bindings.end(); ++it) {
			it->offer_seq = 0;
			index_add(x, it);
			if (it->is_na() && (it->flags & OAF_TENTATIVE) && !(it->flags & OAF_BOUND)) {
				it->offer_seq = ++x.offer_seq;
				x.offers.emplace(it->offer_seq, it);
			}
		}
	}
	return x;
}

blist::iterator insert_binding(ia_iface &iface, blist::iterator pos, dhcpv6_assignment &&a)
{
	auto &x = index_of(iface);
	auto it = iface.bindings.insert(pos, std::move(a));
	index_add(x, it);
	return it;
}

// The client's live binding of one IA: the first in list order with that
// DUID, IAID and kind whose valid time has not passed.
blist::iterator find_binding(ia_iface &iface, std::span<const std::uint8_t> duid, std::uint32_t iaid, unsigned kind,
			     std::int64_t now)
{
	auto &x = index_of(iface);
	auto [b, e] = x.by_client.equal_range(client_key(duid, iaid, kind));
	auto found = iface.bindings.end();
	for (; b != e; ++b) {
		auto it = b->second;
		if (it->valid_until != 0 && it->valid_until <= now)
			continue;
		if (found == iface.bindings.end())
			found = it;
		else // more than one: the first in list order, as a walk would find
			for (auto w = iface.bindings.begin(); w != iface.bindings.end(); ++w)
				if (w == it || w == found) {
					found = w;
					break;
				}
	}
	return found;
}

void offer_mark(ia_iface &iface, blist::iterator it)
{
	if (!it->is_na())
		return;
	auto &x = index_of(iface);
	offer_clear(x, *it);
	it->offer_seq = ++x.offer_seq;
	x.offers.emplace(it->offer_seq, it);
}

} // namespace

dhcpv6_ia_env &dhcpv6_ia_environment()
{
	static dhcpv6_ia_env env;
	return env;
}

std::map<std::string, ia_iface> &dhcpv6_ia_interfaces()
{
	static std::map<std::string, ia_iface> ifaces;
	return ifaces;
}

bool ia_in_filter(const ia_iface &iface, const ia_addr &a)
{
	if (!iface.filter_len)
		return true;
	return a.prefix >= iface.filter_len && prefix_equal(a.addr, iface.filter, iface.filter_len);
}

std::uint64_t ia_pd_size(unsigned len)
{
	return len >= 64 ? 1 : std::uint64_t{1} << (64 - len);
}

in6_addr ia_pd_prefix(const in6_addr &base, std::uint32_t subnet)
{
	in6_addr p{};
	set_word(p, 0, word(base, 0));
	set_word(p, 1, word(base, 1) | subnet);
	return p;
}

void dhcpv6_ia_recompute_border(ia_iface &iface)
{
	auto now = now_s();
	unsigned p = 0;
	for (auto &e : iface.addr6)
		if (e.preferred > now && e.prefix < 64 && e.prefix > p && ia_in_filter(iface, e))
			p = e.prefix;
	std::uint32_t border = (p >= 33 && p <= 63) ? static_cast<std::uint32_t>(ia_pd_size(p)) : 0;
	for (auto &a : iface.bindings)
		if (a.is_border())
			a.assigned = border;
}

void dhcpv6_ia_free(ia_iface &iface, blist::iterator it)
{
	auto &a = *it;
	auto &env = dhcpv6_ia_environment();
	if (a.managed_fd >= 0) {
		if (env.unwatch_manager)
			env.unwatch_manager(a);
		::close(a.managed_fd);
	}
	if (a.is_pd() && (a.flags & OAF_BOUND))
		routes(iface, a, false);
	// A bound binding is in the lease file: it goes from there too.
	bool listed = (a.flags & OAF_BOUND) && !a.duid.empty();
	index_remove(index_of(iface), it);
	iface.bindings.erase(it);
	if (listed && env.statefile)
		env.statefile();
}

int dhcpv6_ia_setup_interface(ia_iface &iface, bool enable)
{
	if (enable && iface.server) {
		if (iface.bindings.empty()) {
			dhcpv6_assignment border;
			border.length = 64;
			insert_binding(iface, iface.bindings.end(), std::move(border));
		}
		dhcpv6_ia_recompute_border(iface);
	} else {
		while (!iface.bindings.empty())
			dhcpv6_ia_free(iface, iface.bindings.begin());
	}
	return 0;
}

namespace {

// Where an IA_NA binding with host id v goes: before the first IA_NA
// binding with a larger id, else after the last one; end() when v is taken.
std::optional<blist::iterator> na_place(ia_iface &iface, std::uint32_t v)
{
	auto &x = index_of(iface);
	if (x.na_by_hostid.count(v))
		return std::nullopt;
	auto next = x.na_by_hostid.upper_bound(v);
	if (next != x.na_by_hostid.end())
		return next->second;
	if (x.na_by_hostid.empty())
		return iface.bindings.begin();
	return std::next(x.na_by_hostid.rbegin()->second);
}

bool assign_na(ia_iface &iface, blist::iterator &out, dhcpv6_assignment &&a)
{
	auto &l = iface.bindings;
	auto &env = dhcpv6_ia_environment();
	if (a.assigned) {
		auto pos = na_place(iface, a.assigned);
		if (!pos)
			return false;
		if (*pos != l.end()) {
			out = insert_binding(iface, *pos, std::move(a));
			return true;
		}
	}
	// The sequence of candidates depends only on the DUID, so a client
	// normally gets its former host id back.
	unsigned seed = 0;
	for (auto b : a.duid)
		seed += b;
	std::srand(seed);
	for (int tries = 0; tries < 100; ++tries) {
		std::uint32_t v;
		do
			v = static_cast<std::uint32_t>(std::rand()) % (ia_hostid_last + 1);
		while (v < ia_hostid_first);
		if (env.host_by_hostid && env.host_by_hostid(v))
			continue;
		if (l.empty())
			continue;
		auto pos = na_place(iface, v);
		if (!pos)
			continue;
		a.assigned = v;
		out = insert_binding(iface, *pos, std::move(a));
		return true;
	}
	return false;
}

bool assign_pd(ia_iface &iface, blist::iterator &out, dhcpv6_assignment &&a)
{
	auto &l = iface.bindings;
	if (iface.addr6.empty())
		return false;
	std::uint64_t size = ia_pd_size(a.length);
	if (a.assigned) {
		std::uint64_t hint = a.assigned, current = 1;
		for (auto it = l.begin(); it != l.end(); ++it) {
			if (it->is_na())
				continue;
			if (hint >= current && hint + size - 1 < it->assigned) {
				out = insert_binding(iface, it, std::move(a));
				if (out->flags & OAF_BOUND)
					routes(iface, *out, true);
				return true;
			}
			current = it->assigned + ia_pd_size(it->length);
		}
	}
	std::uint64_t current = 1;
	for (auto it = l.begin(); it != l.end(); ++it) {
		if (it->is_na())
			continue;
		current = (current + size - 1) / size * size;
		if (current + size - 1 < it->assigned) {
			a.assigned = static_cast<std::uint32_t>(current);
			out = insert_binding(iface, it, std::move(a));
			if (out->flags & OAF_BOUND)
				routes(iface, *out, true);
			return true;
		}
		current = it->assigned + ia_pd_size(it->length);
	}
	return false;
}

// Handles what the prefix manager sent: complete blocks ("\n\n") replace
// the binding's prefixes.
void manager_read(ia_iface &iface, dhcpv6_assignment &a, std::int64_t now)
{
	bool was_waiting = a.managed_size < 0;
	bool closed = false;
	char buf[1024];
	for (;;) {
		ssize_t n = ::recv(a.managed_fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n > 0) {
			a.managed_buf.append(buf, static_cast<std::size_t>(n));
			if (a.managed_buf.size() > 65536) { // a manager that never ends a block
				closed = true;
				break;
			}
			continue;
		}
		if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
			closed = true;
		if (n < 0 && errno == EINTR)
			continue;
		break;
	}
	bool answered = false;
	for (std::size_t end; (end = a.managed_buf.find("\n\n")) != std::string::npos;) {
		std::string block = a.managed_buf.substr(0, end + 1);
		a.managed_buf.erase(0, end + 2);
		answered = true;
		a.managed.clear();
		a.managed_size = 0;
		if (a.accept_reconf)
			dhcpv6_ia_reconf_start(iface, a, now * 1000);
		std::size_t pos = 0;
		while (pos < block.size()) {
			auto nl = block.find('\n', pos);
			std::string line = block.substr(pos, nl - pos);
			pos = nl + 1;
			auto slash = line.find('/'), c1 = line.find(','), c2 = line.rfind(',');
			if (slash == std::string::npos || c1 == std::string::npos || c1 == c2 || c1 < slash)
				continue;
			ia_addr e;
			if (inet_pton(AF_INET6, line.substr(0, slash).c_str(), &e.addr) != 1)
				continue;
			char *endp;
			std::string lens = line.substr(slash + 1, c1 - slash - 1);
			unsigned long len = std::strtoul(lens.c_str(), &endp, 10);
			if (lens.empty() || *endp || len > 128)
				continue;
			std::string ps = line.substr(c1 + 1, c2 - c1 - 1), vs = line.substr(c2 + 1);
			unsigned long long pref = std::strtoull(ps.c_str(), &endp, 10);
			if (ps.empty() || *endp)
				continue;
			unsigned long long valid = std::strtoull(vs.c_str(), &endp, 10);
			if (vs.empty() || *endp || pref > valid)
				continue;
			auto abs = [&](unsigned long long v) -> std::uint32_t {
				unsigned long long t = static_cast<unsigned long long>(now) + v;
				return t >= ia_infinite ? ia_infinite : static_cast<std::uint32_t>(t);
			};
			e.prefix = static_cast<std::uint8_t>(len);
			e.preferred = abs(pref);
			e.valid = abs(valid);
			a.managed.push_back(e);
			a.managed_size++;
		}
	}
	if (was_waiting) {
		if (answered && a.managed.empty())
			a.valid_until = now - 1; // nothing for this client: the expiry frees it
		else
			a.valid_until = now + 150;
	}
	if (closed) {
		auto &env = dhcpv6_ia_environment();
		if (env.unwatch_manager)
			env.unwatch_manager(a);
		::close(a.managed_fd);
		a.managed_fd = -1;
		a.valid_until = now + 15;
		a.managed.clear();
		a.managed_size = 0;
		if (a.accept_reconf)
			dhcpv6_ia_reconf_start(iface, a, now * 1000);
	}
}

bool assign_pd_manager(ia_iface &iface, blist::iterator &out, dhcpv6_assignment &&a, bool &waiting)
{
	auto now = now_s();
	waiting = false;
	int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_un sun{};
	sun.sun_family = AF_UNIX;
	if (iface.pd_manager.size() >= sizeof(sun.sun_path)) {
		::close(fd);
		return false;
	}
	std::memcpy(sun.sun_path, iface.pd_manager.c_str(), iface.pd_manager.size() + 1);
	if (::connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0) {
		::close(fd);
		return false;
	}
	char iaid[16];
	std::snprintf(iaid, sizeof(iaid), "%x", a.iaid);
	std::string req = hexlify(a.duid) + "," + iaid + "\n::/" + std::to_string(a.length) + ",0,0\n\n";
	if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
		::close(fd);
		return false;
	}
	a.managed_fd = fd;
	a.from_manager = true;
	a.managed_size = -1;
	a.valid_until = now + 15;
	out = insert_binding(iface, iface.bindings.begin(), std::move(a));
	auto &b = *out;
	pollfd p{fd, POLLIN, 0};
	if (::poll(&p, 1, 250) < 0) {
		logf(vane::severity::err, std::string("poll(): ") + std::strerror(errno));
		dhcpv6_ia_free(iface, out);
		return false;
	}
	manager_read(iface, b, now);
	if (b.managed_fd >= 0) {
		auto &env = dhcpv6_ia_environment();
		if (env.watch_manager)
			env.watch_manager(iface, b);
	}
	if (b.managed_fd >= 0 && b.managed_size > 0)
		return true;
	// Still waiting: the client's retransmissions are dropped until the
	// manager answers. Closed or empty: this attempt failed.
	if (b.managed_fd >= 0 && b.managed_size < 0) {
		waiting = true;
		return false;
	}
	dhcpv6_ia_free(iface, out);
	return false;
}

struct ia_request {
	std::uint16_t type; // OPT_IA_NA or OPT_IA_PD
	std::uint32_t iaid;
	std::span<const std::uint8_t> subopts;
	unsigned reqlen;
	std::uint32_t hint;
	bool has_addr;
};

std::optional<ia_request> parse_ia(const option &o)
{
	vane::byte_reader r(o.data);
	auto iaid = r.be32();
	if (!iaid || !r.skip(8))
		return std::nullopt;
	ia_request ia{o.code, *iaid, r.rest(), 128, 0, false};
	if (o.code == OPT_IA_NA) {
		for_each_option(ia.subopts, [&](const option &s) {
			if (s.code == OPT_IA_ADDR && s.data.size() >= 24)
				ia.has_addr = true;
			return true;
		});
	} else {
		ia.reqlen = 62;
		for_each_option(ia.subopts, [&](const option &s) {
			if (s.code != OPT_IA_PREFIX || s.data.size() < 25 || s.data[8] == 0)
				return true;
			unsigned plen = s.data[8];
			in6_addr p;
			std::memcpy(&p, s.data.data() + 9, 16);
			std::uint32_t hint = word(p, 1);
			if (plen > 32)
				hint = plen >= 64 ? 0 : hint & ((std::uint32_t{1} << (64 - plen)) - 1);
			ia.reqlen = plen > 64 ? 64 : plen;
			ia.hint = hint;
			return true;
		});
	}
	return ia;
}

// On-link check of the addresses and prefixes an IA lists.
bool onlink(const ia_iface &iface, const std::vector<ia_addr> &src, const ia_request &ia, std::int64_t now)
{
	bool ok = true;
	for_each_option(ia.subopts, [&](const option &s) {
		bool is_addr = s.code == OPT_IA_ADDR && s.data.size() >= 24;
		bool is_prefix = s.code == OPT_IA_PREFIX && s.data.size() >= 25;
		if (!is_addr && !is_prefix)
			return true;
		in6_addr a;
		std::memcpy(&a, s.data.data() + (is_addr ? 0 : 9), 16);
		unsigned plen = is_addr ? 128 : s.data[8];
		bool match = false;
		for (auto &e : src) {
			if (e.prefix > 96 || e.preferred <= now || !ia_in_filter(iface, e))
				continue;
			if (plen >= e.prefix && prefix_equal(a, e.addr, e.prefix)) {
				match = true;
				break;
			}
		}
		ok = match;
		return ok;
	});
	return ok;
}

void put_status_ia(std::vector<std::uint8_t> &out, const ia_request &ia, std::uint16_t status)
{
	vane::byte_writer w(out, out.size() + 22);
	w.put_be16(ia.type);
	w.put_be16(18);
	w.put_be32(ia.iaid);
	w.put_be32(0);
	w.put_be32(0);
	w.put_be16(OPT_STATUS);
	w.put_be16(2);
	w.put_be16(status);
}

// Builds the IA for a binding with status 0 into `out` (at most `room`
// bytes); leaves it empty when an option does not fit.
void build_ia(std::vector<std::uint8_t> &out, std::size_t room, ia_iface &iface, dhcpv6_assignment &a,
	      const ia_request &ia, bool request, std::int64_t now)
{
	std::vector<std::uint8_t> body;
	vane::byte_writer w(body, room >= 16 ? room - 16 : 0);
	std::uint64_t pref_limit = a.leasetime ? a.leasetime : iface.preferred_lifetime;
	std::uint64_t valid_limit = a.leasetime ? a.leasetime : iface.leasetime;
	std::uint64_t valid_min = valid_limit;
	bool managed = a.from_manager;
	auto &src = source(iface, a);
	auto *pref = preferred_entry(src);
	struct offered {
		in6_addr addr;
		unsigned plen;
	};
	std::vector<offered> given;

	for (auto &e : src) {
		if (e.prefix > 96 || e.preferred <= now)
			continue;
		if (!ia_in_filter(iface, e)) {
			logf(vane::severity::info, "Address " + addr_text(e.addr) + " filtered out on " + iface.name);
			continue;
		}
		std::uint64_t p = std::min<std::uint64_t>(left(e.preferred, now), pref_limit);
		std::uint64_t v = std::min<std::uint64_t>(left(e.valid, now), valid_limit);
		p = std::min(p, v);
		if (a.is_pd()) {
			if (!managed && a.length <= e.prefix)
				continue;
			in6_addr px = ia_pd_prefix(e.addr, a.assigned);
			unsigned plen = managed ? e.prefix : a.length;
			w.put_be16(OPT_IA_PREFIX);
			w.put_be16(25);
			w.put_be32(static_cast<std::uint32_t>(p));
			w.put_be32(static_cast<std::uint32_t>(v));
			w.put_u8(static_cast<std::uint8_t>(plen));
			w.put_bytes(&px, 16);
			given.push_back({px, plen});
		} else {
			if (!(iface.assignall || &e == pref || e.prefix > 64))
				continue;
			in6_addr ad = e.addr;
			set_word(ad, 3, a.assigned);
			w.put_be16(OPT_IA_ADDR);
			w.put_be16(24);
			w.put_bytes(&ad, 16);
			w.put_be32(static_cast<std::uint32_t>(p));
			w.put_be32(static_cast<std::uint32_t>(v));
			given.push_back({ad, 128});
		}
		if (!w.ok()) {
			out.clear();
			return;
		}
		if (p > 0) {
			pref_limit = std::min(pref_limit, p);
			valid_min = std::min(valid_min, v);
		}
	}

	if (a.valid_until != 0)
		a.valid_until = valid_min == ia_infinite ? 0 : now + static_cast<std::int64_t>(valid_min);
	if (a.preferred_until != 0)
		a.preferred_until = pref_limit == ia_infinite ? 0 : now + static_cast<std::int64_t>(pref_limit);

	// Computed in 64 bits: five times a long lifetime does not fit in 32.
	std::uint32_t t1 = pref_limit == ia_infinite ? ia_infinite : static_cast<std::uint32_t>(pref_limit * 5 / 10);
	std::uint32_t t2 = pref_limit == ia_infinite ? ia_infinite : static_cast<std::uint32_t>(pref_limit * 8 / 10);
	if (!t1)
		t1 = 1;
	if (!t2)
		t2 = 1;

	if (!request) {
		for_each_option(ia.subopts, [&](const option &s) {
			bool is_addr = s.code == OPT_IA_ADDR && s.data.size() >= 24 && a.is_na();
			bool is_prefix = s.code == OPT_IA_PREFIX && s.data.size() >= 25 && a.is_pd();
			if (!is_addr && !is_prefix)
				return true;
			in6_addr ad;
			std::memcpy(&ad, s.data.data() + (is_addr ? 0 : 9), 16);
			unsigned plen = is_addr ? 128 : s.data[8];
			for (auto &g : given)
				if (g.plen == plen && !std::memcmp(&g.addr, &ad, 16))
					return true;
			std::vector<std::uint8_t> extra;
			vane::byte_writer x(extra, 29);
			if (is_addr) {
				x.put_be16(OPT_IA_ADDR);
				x.put_be16(24);
				x.put_bytes(&ad, 16);
				x.put_be32(0);
				x.put_be32(0);
			} else {
				x.put_be16(OPT_IA_PREFIX);
				x.put_be16(25);
				x.put_be32(0);
				x.put_be32(0);
				x.put_u8(static_cast<std::uint8_t>(plen));
				x.put_bytes(&ad, 16);
			}
			if (extra.size() <= w.room())
				w.put_bytes(extra);
			return true;
		});
	}

	vane::byte_writer h(out, out.size() + 16 + body.size());
	h.put_be16(ia.type);
	h.put_be16(static_cast<std::uint16_t>(body.size() + 12));
	h.put_be32(ia.iaid);
	h.put_be32(t1);
	h.put_be32(t2);
	h.put_bytes(body);
}

// A new offer is about to be made: withdraw the oldest ones while the
// interface has as many as it may hold.
void make_room_for_offer(ia_iface &iface)
{
	auto &x = index_of(iface);
	if (x.offers.size() < ia_offers_max / 2)
		x.offers_full_logged = false;
	while (x.offers.size() >= ia_offers_max) {
		if (!x.offers_full_logged) {
			logf(vane::severity::warning, "Too many pending DHCPv6 offers on " + iface.name + " (" +
							      std::to_string(ia_offers_max) +
							      "): the oldest are withdrawn");
			x.offers_full_logged = true;
		}
		dhcpv6_ia_free(iface, x.offers.begin()->second);
	}
}

std::string addrs_text(ia_iface &iface, const dhcpv6_assignment *a, std::int64_t now)
{
	std::string s;
	if (!a)
		return s;
	dhcpv6_ia_enum_addrs(iface, *a, now, [&](const in6_addr &ad, int plen, std::uint32_t, std::uint32_t) {
		s += addr_text(ad) + "/" + std::to_string(plen) + " ";
	});
	return s;
}

} // namespace

namespace {

// What the client's message says about the client, apart from its IAs.
struct ia_client {
	std::span<const std::uint8_t> duid;
	std::array<std::uint8_t, 6> mac{};
	std::string duid_hex;
	std::optional<std::string> hostname; // from the client FQDN
	bool accept_reconf = false;
	bool rapid = false; // rapid commit in a SOLICIT
	const ia_host *host = nullptr;
};

// One client message's pass over its IAs.
struct ia_exchange {
	ia_iface &iface;
	dhcpv6_ia_env &env;
	std::int64_t now;
	std::uint8_t type;
	const sockaddr_in6 &src;
	const relay_chain *relays;
	ia_client client;
	std::size_t limit; // of the IA part
	std::vector<std::uint8_t> out;
	bool notonlink = false; // a CONFIRM failed the on-link check
	// The binding whose reconfigure options this message carries; later
	// bindings of the message share its key.
	const dhcpv6_assignment *reconf_for = nullptr;
	std::array<std::uint8_t, 16> reconf_key{};
};

// The client identifier (nullopt without a usable one), its name and flags.
std::optional<ia_client> read_client(std::uint8_t type, std::span<const std::uint8_t> opts)
{
	ia_client c;
	bool have_duid = false;
	for_each_option(opts, [&](const option &o) {
		switch (o.code) {
		case OPT_CLIENTID:
			c.duid = o.data;
			have_duid = true;
			break;
		case OPT_FQDN:
			if (auto h = fqdn_hostname(o.data))
				c.hostname = *h;
			break;
		case OPT_RECONF_ACCEPT:
			c.accept_reconf = true;
			break;
		case OPT_RAPID_COMMIT:
			if (type == SOLICIT)
				c.rapid = true;
			break;
		}
		return true;
	});
	if (!have_duid || c.duid.empty() || c.duid.size() > duid_max)
		return std::nullopt;
	c.mac = duid_mac(c.duid);
	c.duid_hex = hexlify(c.duid);
	return c;
}

// The client's binding for this IA, readied for the message: its routes
// are removed (the steps below add them back where it stays bound) and a
// Reconfigure stops. A binding made for another host entry is dropped.
// nullopt when the prefix manager's answer is still awaited.
std::optional<blist::iterator> take_binding(ia_exchange &x, const ia_request &ia, unsigned kind)
{
	auto &l = x.iface.bindings;
	auto bit = find_binding(x.iface, x.client.duid, ia.iaid, kind, x.now);
	if (bit == l.end())
		return bit;
	// A CONFIRM never re-adds them, so it must not take them away.
	if ((bit->flags & OAF_BOUND) && bit->is_pd() && x.type != CONFIRM)
		routes(x.iface, *bit, false);
	bit->reconf_cnt = 0;
	if (x.client.host && bit->host != x.client.host->key) {
		dhcpv6_ia_free(x.iface, bit);
		return l.end();
	}
	if (bit->managed_size < 0)
		return std::nullopt;
	return bit;
}

// A new binding for the IA (end() when none can be made). `waiting` when
// the prefix manager has not answered yet.
blist::iterator create_binding(ia_exchange &x, const ia_request &ia, bool &waiting)
{
	auto &iface = x.iface;
	auto &l = iface.bindings;
	bool is_na = ia.type == OPT_IA_NA;
	const ia_host *host = x.client.host;
	waiting = false;
	if (!(iface.dynamic || (host && is_na)) || !(iface.pd || iface.na))
		return l.end();
	if (is_na && iface.na && x.type == SOLICIT && !x.client.rapid)
		make_room_for_offer(iface);
	dhcpv6_assignment a;
	a.duid.assign(x.client.duid.begin(), x.client.duid.end());
	a.iaid = ia.iaid;
	a.length = static_cast<std::uint8_t>(ia.reqlen);
	a.peer = x.src;
	if (x.relays)
		a.relay_path = keep_relay_path(*x.relays);
	a.valid_until = a.preferred_until = x.now;
	a.flags = is_na ? OAF_DHCPV6_NA : OAF_DHCPV6_PD;
	a.assigned = (is_na && host) ? host->hostid : ia.hint;
	if (x.reconf_for)
		a.key = x.reconf_key;
	else if (x.env.urandom)
		x.env.urandom(a.key);
	blist::iterator it;
	bool ok = false;
	if (!is_na && iface.pd) {
		// No room at the requested length: try each longer one.
		for (;;) {
			dhcpv6_assignment copy = a;
			ok = iface.pd_manager.empty() ? assign_pd(iface, it, std::move(copy))
						      : assign_pd_manager(iface, it, std::move(copy), waiting);
			if (ok || waiting || a.length >= 64)
				break;
			a.length++;
		}
	} else if (is_na && iface.na) {
		ok = assign_na(iface, it, std::move(a));
	}
	if (!ok)
		return l.end();
	if (host) {
		it->flags |= OAF_STATIC;
		it->hostname = host->hostname;
		if (host->leasetime)
			it->leasetime = host->leasetime;
		it->host = host->key;
	}
	return it;
}

// The reconfigure accept option, and for a REQUEST the key, before the
// first IA of a message from a client that accepts Reconfigure.
void put_reconf_options(ia_exchange &x, std::vector<std::uint8_t> &iabuf, std::size_t room, dhcpv6_assignment &a)
{
	vane::byte_writer w(iabuf, room);
	w.put_be16(OPT_RECONF_ACCEPT);
	w.put_be16(0);
	if (x.type == REQUEST) {
		auto replay = reconf_replay(static_cast<std::uint32_t>(x.env.wallclock ? x.env.wallclock() : 0),
					    ++x.env.replay_counter);
		reconf_put_key_option(w, a.key, replay);
	}
	if (w.ok()) {
		x.reconf_for = &a;
		x.reconf_key = a.key;
	} else {
		iabuf.clear();
	}
}

// After an ADVERTISE the binding is an offer for a minute; after a REPLY it
// is bound, with the client's name and reconfigure wish.
void commit_binding(ia_exchange &x, blist::iterator bit)
{
	auto &a = *bit;
	if (x.type == SOLICIT && !x.client.rapid) {
		a.flags |= OAF_TENTATIVE;
		a.valid_until = x.now + 60;
		offer_mark(x.iface, bit);
		return;
	}
	offer_clear(index_of(x.iface), a);
	if (!((a.flags & OAF_STATIC) && !a.hostname.empty()) && x.client.hostname) {
		a.hostname = *x.client.hostname;
		bool valid = x.env.valid_hostname ? x.env.valid_hostname(a.hostname) : true;
		if (valid)
			a.flags &= ~OAF_BROKEN_HOSTNAME;
		else
			a.flags |= OAF_BROKEN_HOSTNAME;
	}
	a.accept_reconf = x.client.accept_reconf;
	a.flags &= ~OAF_TENTATIVE;
	a.flags |= OAF_BOUND;
	if (a.is_pd())
		routes(x.iface, a, true);
}

// What one IA of a message did, for the log line and the output.
struct ia_outcome {
	std::vector<std::uint8_t> iabuf; // the IA (and options before it)
	std::uint16_t status = STATUS_OK;
	blist::iterator binding; // end() when none
	bool free_after = false; // the binding goes once its IA is written
	bool logged = true;
};

// SOLICIT, REQUEST, and REBIND without a binding: make or keep a binding
// and offer or bind it. false when the message must not be answered.
bool assign_ia(ia_exchange &x, const ia_request &ia, ia_outcome &r, std::size_t room)
{
	auto &iface = x.iface;
	auto end = iface.bindings.end();
	bool is_na = ia.type == OPT_IA_NA;
	if (r.binding == end) {
		bool waiting = false;
		r.binding = create_binding(x, ia, waiting);
		if (waiting)
			return false;
	}
	bool have = r.binding != end;
	if (iface.addr6.empty() || !have) {
		r.status = is_na ? STATUS_NOADDRSAVAIL : STATUS_NOPREFIXAVAIL;
	} else if (x.type == REQUEST && !onlink(iface, source(iface, *r.binding), ia, x.now)) {
		r.status = STATUS_NOTONLINK;
		r.free_after = !r.binding->from_manager;
	}
	if (r.status == STATUS_OK && x.client.accept_reconf && !x.reconf_for && x.type != REBIND)
		put_reconf_options(x, r.iabuf, room, *r.binding);
	std::size_t before = r.iabuf.size();
	std::size_t left = room > before ? room - before : 0;
	if (r.status != STATUS_OK || !have) {
		if (left >= 22)
			put_status_ia(r.iabuf, ia, r.status);
	} else {
		build_ia(r.iabuf, left, iface, *r.binding, ia, x.type != REBIND, x.now);
	}
	if (have && !r.free_after && r.status != STATUS_NOTONLINK)
		commit_binding(x, r.binding);
	return true;
}

// RENEW and REBIND of a binding: new lifetimes, bound again.
void renew_ia(ia_exchange &x, const ia_request &ia, ia_outcome &r, std::size_t room)
{
	auto &a = *r.binding;
	build_ia(r.iabuf, room, x.iface, a, ia, false, x.now);
	offer_clear(index_of(x.iface), a);
	a.flags |= OAF_BOUND;
	if (a.is_pd())
		routes(x.iface, a, true);
}

// DECLINE of an address: a static host's own address is released, any
// other host id stays out of use for an hour under a DUID no client has.
void decline_ia(ia_exchange &x, blist::iterator bit)
{
	if (!bit->is_na())
		return;
	bit->flags &= ~OAF_BOUND;
	const ia_host *host = x.client.host;
	if ((bit->flags & OAF_STATIC) && host && bit->assigned == host->hostid) {
		bit->valid_until = x.now - 1;
		return;
	}
	auto &idx = index_of(x.iface);
	index_remove(idx, bit);
	std::fill(bit->duid.begin(), bit->duid.end(), 0);
	bit->valid_until = x.now + 3600;
	index_add(idx, bit);
}

enum class confirm_result { next_ia, stop, no_reply };

// CONFIRM: every address listed must be on-link; an unbound IA ends the
// processing without a reply.
confirm_result confirm_ia(ia_exchange &x, const ia_request &ia, blist::iterator bit)
{
	auto end = x.iface.bindings.end();
	if (ia.type != OPT_IA_NA || !ia.has_addr)
		return confirm_result::no_reply;
	bool have = bit != end;
	auto &src_list = have ? source(x.iface, *bit) : x.iface.addr6;
	if (!onlink(x.iface, src_list, ia, x.now)) {
		x.notonlink = true;
		return confirm_result::stop;
	}
	if (!have || !(bit->flags & OAF_BOUND))
		return confirm_result::no_reply;
	return confirm_result::next_ia;
}

void log_ia(ia_exchange &x, const ia_request &ia, const ia_outcome &r)
{
	bool have = r.binding != x.iface.bindings.end();
	logf(vane::severity::info, std::string("DHCPV6 ") + msg_word(x.type) + " " +
					   (ia.type == OPT_IA_NA ? "IA_NA" : "IA_PD") + " from " + x.client.duid_hex +
					   " on " + x.iface.name + ": " + status_word(r.status) + " " +
					   addrs_text(x.iface, have && !r.free_after ? &*r.binding : nullptr, x.now));
}

// The closing status of CONFIRM, RELEASE and DECLINE.
void put_closing_status(ia_exchange &x)
{
	if (x.out.size() + 6 > x.limit)
		return;
	vane::byte_writer w(x.out, x.out.size() + 6);
	w.put_be16(OPT_STATUS);
	w.put_be16(2);
	w.put_be16(x.notonlink ? STATUS_NOTONLINK : STATUS_OK);
}

} // namespace

int dhcpv6_ia_handle_IAs(std::span<std::uint8_t> outbuf, ia_iface &iface, const sockaddr_in6 &src,
			 std::span<const std::uint8_t> msg, const relay_chain *relays)
{
	auto &env = dhcpv6_ia_environment();
	if (msg.size() < 4)
		return -1;
	std::uint8_t type = msg[0];
	auto opts = msg.subspan(4);
	auto client = read_client(type, opts);
	if (!client)
		return 0;
	client->host = env.host_by_duid ? env.host_by_duid(client->duid) : nullptr;
	if (!client->host && env.host_by_mac)
		client->host = env.host_by_mac(client->mac);

	ia_exchange x{iface, env, now_s(), type, src, relays, std::move(*client), outbuf.size(), {}};
	std::vector<option> ias;
	for_each_option(opts, [&](const option &o) {
		if (o.code == OPT_IA_NA || o.code == OPT_IA_PD)
			ias.push_back(o);
		return true;
	});

	for (auto &o : ias) {
		auto ia = parse_ia(o);
		if (!ia)
			continue;
		unsigned kind = ia->type == OPT_IA_NA ? OAF_DHCPV6_NA : OAF_DHCPV6_PD;
		auto taken = take_binding(x, *ia, kind);
		if (!taken)
			return -1;
		ia_outcome r;
		r.binding = *taken;
		bool have = r.binding != iface.bindings.end();
		std::size_t room = x.limit > x.out.size() ? x.limit - x.out.size() : 0;

		if (type == SOLICIT || type == REQUEST || (type == REBIND && !have)) {
			if (!assign_ia(x, *ia, r, room))
				return -1;
		} else if ((type == RENEW || type == REBIND) && have) {
			renew_ia(x, *ia, r, room);
		} else if ((type == RENEW || type == RELEASE || type == DECLINE) && !have) {
			r.status = STATUS_NOBINDING;
			if (room >= 22)
				put_status_ia(r.iabuf, *ia, r.status);
		} else if (type == RELEASE) {
			r.binding->valid_until = x.now - 1;
		} else if (type == DECLINE) {
			decline_ia(x, r.binding);
		} else if (type == CONFIRM) {
			auto c = confirm_ia(x, *ia, r.binding);
			if (c == confirm_result::no_reply)
				return 0;
			if (c == confirm_result::stop)
				break;
			continue;
		}

		log_ia(x, *ia, r);
		x.out.insert(x.out.end(), r.iabuf.begin(), r.iabuf.end());
		if (r.free_after && r.binding != iface.bindings.end())
			dhcpv6_ia_free(iface, r.binding);
	}

	if (type == CONFIRM || type == RELEASE || type == DECLINE)
		put_closing_status(x);
	if (env.statefile)
		env.statefile();
	std::copy(x.out.begin(), x.out.end(), outbuf.begin());
	return static_cast<int>(x.out.size());
}

void dhcpv6_ia_enum_addrs(ia_iface &iface, const dhcpv6_assignment &a, std::int64_t now, const ia_enum_cb &cb)
{
	bool managed = a.from_manager;
	auto &src = source(iface, a);
	auto *pref = preferred_entry(src);
	for (auto &e : src) {
		if (e.prefix > 96 || e.preferred <= now)
			continue;
		if (!ia_in_filter(iface, e)) {
			logf(vane::severity::info, "Address " + addr_text(e.addr) + " filtered out on " + iface.name);
			continue;
		}
		in6_addr ad;
		int plen;
		if (a.is_na()) {
			if (!(iface.assignall || &e == pref || e.prefix > 64))
				continue;
			ad = e.addr;
			set_word(ad, 3, a.assigned);
			plen = managed ? e.prefix : a.length;
		} else {
			if (!managed && a.length <= e.prefix)
				continue;
			ad = ia_pd_prefix(e.addr, a.assigned);
			plen = managed ? e.prefix : a.length;
		}
		std::int64_t pm = e.preferred == ia_infinite ? INT64_MAX : e.preferred;
		std::int64_t vm = e.valid == ia_infinite ? INT64_MAX : e.valid;
		if (a.valid_until) {
			pm = std::min(pm, a.valid_until);
			vm = std::min(vm, a.valid_until);
		}
		if (a.preferred_until)
			pm = std::min(pm, a.preferred_until);
		auto rel = [&](std::int64_t t) -> std::uint32_t {
			if (t == INT64_MAX)
				return ia_infinite;
			return t > now ? static_cast<std::uint32_t>(t - now) : 0;
		};
		cb(ad, plen, rel(pm), rel(vm));
	}
}

void dhcpv6_ia_expire(std::int64_t now)
{
	for (auto &[name, iface] : dhcpv6_ia_interfaces()) {
		if (!iface.server)
			continue;
		for (auto it = iface.bindings.begin(); it != iface.bindings.end();) {
			auto next = std::next(it);
			if (!it->duid.empty() && it->valid_until && it->valid_until < now)
				dhcpv6_ia_free(iface, it);
			it = next;
		}
	}
}

namespace {

void reconf_changed(ia_iface &iface, dhcpv6_assignment &a, std::int64_t now)
{
	if (!a.accept_reconf || a.reconf_cnt != 0)
		return;
	auto &env = dhcpv6_ia_environment();
	dhcpv6_ia_reconf_start(iface, a, env.now_ms ? env.now_ms() : now * 1000);
	for (auto &o : iface.bindings)
		if (&o != &a && o.duid == a.duid)
			o.reconf_cnt = 2147483647;
}

} // namespace

void dhcpv6_ia_addr_list_changed(ia_iface &iface, const std::vector<ia_addr> &old)
{
	if (!iface.server)
		return;
	auto now = now_s();
	if (!(iface.ra_flags & ND_RA_FLAG_MANAGED)) {
		auto cur = iface.addr6;
		iface.addr6 = old;
		for (auto &a : iface.bindings)
			if (a.is_pd() && (a.flags & OAF_BOUND) && !a.from_manager)
				routes(iface, a, false);
		iface.addr6 = std::move(cur);
	}
	dhcpv6_ia_recompute_border(iface);
	std::uint32_t border = 0;
	for (auto &a : iface.bindings)
		if (a.is_border())
			border = a.assigned;
	std::vector<dhcpv6_assignment> reassign;
	for (auto it = iface.bindings.begin(); it != iface.bindings.end();) {
		auto next = std::next(it);
		auto &a = *it;
		if (a.is_pd() && !a.duid.empty() && (a.valid_until == 0 || a.valid_until > now) && !a.from_manager) {
			if (a.assigned >= border) {
				index_remove(index_of(iface), it);
				reassign.push_back(std::move(a));
				iface.bindings.erase(it);
				it = next;
				continue;
			}
			if (a.flags & OAF_BOUND)
				routes(iface, a, true);
			reconf_changed(iface, a, now);
		}
		it = next;
	}
	// Moved bindings need the client's attention most of all.
	for (auto &a : reassign) {
		blist::iterator it;
		a.assigned = 0;
		int fd = a.managed_fd;
		if (!assign_pd(iface, it, std::move(a))) {
			if (fd >= 0)
				::close(fd);
			continue;
		}
		reconf_changed(iface, *it, now);
	}
	auto &env = dhcpv6_ia_environment();
	if (env.statefile)
		env.statefile();
}

void dhcpv6_ia_host_changed(const void *key, const std::string &hostname, std::uint32_t leasetime)
{
	for (auto &[name, iface] : dhcpv6_ia_interfaces())
		for (auto &a : iface.bindings)
			if (a.host == key) {
				a.hostname = hostname;
				a.leasetime = leasetime;
			}
}

void dhcpv6_ia_host_removed(const void *key)
{
	for (auto &[name, iface] : dhcpv6_ia_interfaces())
		for (auto it = iface.bindings.begin(); it != iface.bindings.end();) {
			auto next = std::next(it);
			if (it->host == key)
				dhcpv6_ia_free(iface, it);
			it = next;
		}
}

void dhcpv6_ia_reconf_start(ia_iface &iface, dhcpv6_assignment &a, std::int64_t now_ms)
{
	a.reconf_cnt = 1;
	a.reconf_next_ms = now_ms + 2000;
	auto &env = dhcpv6_ia_environment();
	if (env.send_reconf)
		env.send_reconf(iface, a);
}

std::int64_t dhcpv6_ia_reconf_tick(std::int64_t now_ms)
{
	auto &env = dhcpv6_ia_environment();
	std::int64_t next = -1;
	for (auto &[name, iface] : dhcpv6_ia_interfaces())
		for (auto &a : iface.bindings) {
			if (a.reconf_cnt <= 0 || a.reconf_cnt == 2147483647)
				continue;
			if (a.reconf_next_ms <= now_ms) {
				long rearm = reconf_rearm_ms(a.reconf_cnt);
				if (rearm < 0) {
					a.reconf_cnt = 0;
					continue;
				}
				if (env.send_reconf)
					env.send_reconf(iface, a);
				a.reconf_next_ms = now_ms + rearm;
				a.reconf_cnt++;
			}
			std::int64_t d = a.reconf_next_ms - now_ms;
			if (next < 0 || d < next)
				next = d;
		}
	return next;
}

void dhcpv6_ia_manager_data(ia_iface &iface, dhcpv6_assignment &a)
{
	if (a.managed_fd >= 0)
		manager_read(iface, a, now_s());
}
