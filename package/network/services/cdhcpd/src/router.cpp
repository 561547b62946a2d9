// Router advertisements: periodic and solicited RAs on interfaces in server
// mode, and the relay of solicitations and advertisements between the
// master and the slaves.
#include "router.h"
#include "nd_options.h"
#include <libvane/log.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <libvane/reader.h>

namespace {

// Opened once by router_init and kept open; null means that failed, and router_setup_interface
// then refuses to run.
FILE *fp_route;
constexpr int64_t MIN_DELAY_BETWEEN_RAS = 3000; // ms between multicast answers

const struct in6_addr all_nodes = {{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const struct in6_addr all_routers = {{{0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

void router_netevent_cb(enum netevents event, struct netevent_handler_info *info);

// The route file is read again only when the kernel reported a route change
// since the last read (or when its events can no longer be trusted).
const ra_routes &current_routes()
{
	static ra_routes cached;
	static long cached_generation = -1;
	// Taken before the file is read, so a route change during the read moves the generation on and
	// the next call reads again. The initial -1 equals no usable generation, which forces the
	// first read.
	long gen = netlink_route_generation();
	if (gen < 0 || gen != cached_generation) {
		rewind(fp_route);
		cached = router_parse_routes(fp_route);
		cached_generation = gen;
	}
	return cached;
}

// The first search domain of the resolver configuration, in wire format;
// read again whenever /etc/resolv.conf changed.
const std::vector<uint8_t> &resolver_search()
{
	static std::vector<uint8_t> cached;
	static struct stat last = {};
	static bool have = false;
	struct stat st = {};
	// A missing file counts as an all-zero stat, so its absence is cached too, and the file's
	// appearance shows up as a change. `have` keeps the first call from matching the zeroed
	// `last`.
	if (stat("/etc/resolv.conf", &st) != 0)
		st = {};
	if (have && st.st_ino == last.st_ino && st.st_dev == last.st_dev && st.st_size == last.st_size &&
	    st.st_mtim.tv_sec == last.st_mtim.tv_sec && st.st_mtim.tv_nsec == last.st_mtim.tv_nsec)
		return cached;
	have = true;
	last = st;
	// Emptied first, so a failed res_ninit or a name that cannot be encoded leaves an empty list
	// and not the previous domain.
	cached.clear();
	struct __res_state res;
	std::memset(&res, 0, sizeof(res));
	if (res_ninit(&res) == 0) {
		if (res.dnsrch[0] && res.dnsrch[0][0]) {
			uint8_t buf[256];
			int n = cdhcpd_encode_domain(res.dnsrch[0], buf, sizeof(buf));
			if (n > 0)
				cached.assign(buf, buf + n);
		}
		res_nclose(&res);
	}
	return cached;
}
netevent_handler router_netevent_handler = {router_netevent_cb};

// A filter length of 0 lets everything through. Otherwise the prefix must lie inside the filter:
// with a 48-bit filter, a /56 sharing those 48 bits passes, while a /40 is refused whatever its
// bits are.
bool in_filter(const cdhcpd_iface *iface, const struct in6_addr &a, uint8_t prefix)
{
	if (iface->pio_filter_length == 0)
		return true;
	return prefix >= iface->pio_filter_length &&
	       cdhcpd_bmemcmp(&a, &iface->pio_filter_addr, iface->pio_filter_length) == 0;
}

// Unique local addresses are fc00::/7, so the lowest bit of the first byte is masked off: 0xfc and
// 0xfd both match.
bool is_ula(const struct in6_addr &a)
{
	return (a.s6_addr[0] & 0xfe) == 0xfc;
}

// The text lives in one static buffer that the next call overwrites, so use it at once and only
// once per log call.
const char *ntop(const struct in6_addr &a)
{
	static char buf[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &a, buf, sizeof(buf));
	return buf;
}

// The device's "hop_limit" (0) or "mtu" (1) setting. The files stay open
// while the RA socket is, and are read from the start each time.
int device_setting(cdhcpd_iface *iface, int which)
{
	static const char *const keys[] = {"hop_limit", "mtu"};
	// A reference into the interface record: a descriptor opened below is kept there for the next
	// call, and -1 means not open.
	int &fd = iface->ra_conf_fd[which];
	for (int attempt = 0; attempt < 2; ++attempt) {
		if (fd < 0) {
			char path[64];
			int n = std::snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/%s",
					      iface->ifname.c_str(), keys[which]);
			if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
				return -1;
			fd = open(path, O_RDONLY | O_CLOEXEC);
			if (fd < 0)
				return -1;
		}
		char buf[64];
		// Reading at offset 0 needs no seek on the kept descriptor. One byte of the buffer is held
		// back for the terminator.
		ssize_t len = pread(fd, buf, sizeof(buf) - 1, 0);
		if (len > 0) {
			buf[len] = '\0';
			char *end;
			long v = std::strtol(buf, &end, 10);
			// Text without digits or a value outside int gives -1, which send_router_advert turns
			// into hop limit 0 or MTU 1280.
			if (end != buf && v >= INT32_MIN && v <= INT32_MAX)
				return static_cast<int>(v);
			return -1;
		}
		// The device went away under the open file: open it again once.
		close(fd);
		fd = -1;
	}
	return -1;
}

void close_settings(cdhcpd_iface *iface)
{
	for (int &fd : iface->ra_conf_fd) {
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
}

// Can be called when nothing is open. The setting files are closed even if there is no socket, and
// the socket is deregistered while its descriptor is still open. The final -1 is what the senders
// and router_setup_interface test for.
void close_socket(cdhcpd_iface *iface)
{
	close_settings(iface);
	if (iface->router_event.evloop.fd < 0)
		return;
	cdhcpd_deregister(&iface->router_event);
	close(iface->router_event.evloop.fd);
	iface->router_event.evloop.fd = -1;
}

// Zero means medium preference, which has no bits set. The bits have the same position in the RA
// flags byte and in a route option, so ra_write uses this for both.
uint8_t pref_bits(int pref)
{
	return pref < 0 ? nd_ra_pref_low : pref > 0 ? nd_ra_pref_high : 0;
}

// A prefix information option.
struct pio {
	struct in6_addr prefix;
	uint8_t len;  // the prefix length field
	uint8_t plen; // the address's own prefix length (reuse match)
	uint8_t flags;
	uint32_t valid, preferred;
};

// A route information option.
struct rio {
	struct in6_addr prefix;
	uint8_t len;
	// Seconds left, or cdhcpd_infinite; ra_write caps it at the RA's own lifetime.
	uint32_t valid_left;
};

// Everything one RA carries, gathered before it is written out.
struct ra_content {
	uint8_t hoplimit = 0;
	uint32_t mtu = 1280;
	uint8_t mac[6] = {};
	bool default_route = false;
	bool valid_prefix = false; // a prefix that makes us a default router
	std::vector<pio> pios;
	std::vector<rio> rios;
	std::vector<struct in6_addr> dns;
	std::vector<uint8_t> search; // wire format
	ra_timing timing{};
	// Goes into the RA header only. Route, DNS and search options use timing.lifetime, so they
	// keep a lifetime even when no default route is announced.
	uint32_t router_lifetime = 0;
};

// Finite times must be later than `now`, or the unsigned subtraction wraps to a huge lifetime.
// Both callers skip addresses with valid <= now first.
uint32_t lifetime_left(uint32_t t, uint32_t now)
{
	return t == cdhcpd_infinite ? cdhcpd_infinite : t - now;
}

// The interface's addresses as the RA sees them: dprefix set from the
// unreachable routes, and whether a default route exists.
std::vector<ipaddr_entry> ra_addresses(cdhcpd_iface *iface, ra_content &c)
{
	std::vector<ipaddr_entry> addrs;
	// An inactive interface yields no addresses and no default route. router_setup_interface
	// relies on this for its final RA.
	if (!iface->ra_active)
		return addrs;
	// Works on a copy, so the dprefix values set here never reach the interface's own list.
	addrs = iface->addr6;
	for (auto &a : addrs)
		a.dprefix = 0;
	// A configured default_router replaces the look at the kernel's routes. dprefix then stays 0
	// for each address, so ra_routes_of adds no route options. A value above 1 also drops the need
	// for a suitable prefix.
	if (iface->default_router) {
		c.default_route = true;
		if (iface->default_router > 1)
			c.valid_prefix = true;
	} else if (fp_route) {
		const ra_routes &routes = current_routes();
		router_apply_routes(routes, addrs);
		c.default_route = routes.default_route;
	}
	return addrs;
}

// One prefix option per announced prefix (addresses of one prefix share it).
void ra_prefixes(const cdhcpd_iface *iface, std::span<const ipaddr_entry> addrs, uint32_t now, ra_content &c)
{
	for (auto &a : addrs) {
		if (a.prefix > 96 || a.valid <= now) {
			vane::log_msg(vane::severity::info,
				      "Address %s (prefix %d, valid %u) not suitable as RA prefix on %s",
				      ntop(a.addr.in6), a.prefix, a.valid, iface->name.c_str());
			continue;
		}
		if (!in_filter(iface, a.addr.in6, a.prefix)) {
			vane::log_msg(vane::severity::info, "Address %s filtered out as RA prefix on %s",
				      ntop(a.addr.in6), iface->name.c_str());
			continue;
		}
		pio *p = nullptr;
		// Compares plen and not len, because a /60 and a /64 are both announced with length 64 and
		// must not be taken for the same prefix.
		for (auto &o : c.pios)
			if (o.plen == a.prefix && cdhcpd_bmemcmp(&o.prefix, &a.addr.in6, a.prefix) == 0)
				p = &o;
		if (!p) {
			c.pios.push_back(pio{});
			p = &c.pios.back();
		}
		// An address past its preferred time but still valid is announced as deprecated, with
		// preferred lifetime 0. If several addresses share a prefix, the last one sets the
		// lifetimes.
		uint32_t preferred = a.preferred == cdhcpd_infinite ? cdhcpd_infinite
				     : a.preferred > now            ? a.preferred - now
								    : 0;
		uint32_t valid = lifetime_left(a.valid, now);
		if (iface->ra_useleasetime) {
			preferred = std::min(preferred, iface->preferred_lifetime);
			valid = std::min(valid, iface->dhcpv4_leasetime);
		}
		p->preferred = preferred;
		p->valid = valid;
		// A unique local prefix alone does not make us a default router unless default_router is
		// configured.
		if (!is_ula(a.addr.in6) || iface->default_router)
			c.valid_prefix = true;
		p->prefix = in6_addr{};
		// With ra_advrouter the option carries the full router address, and ND_OPT_PI_FLAG_RADDR
		// below says so. Otherwise only the prefix bits are copied over zeros: for a /60 whose
		// fourth group is 0015, the group becomes 0010.
		if (iface->ra_advrouter)
			p->prefix = a.addr.in6;
		else
			cdhcpd_bmemcpy(&p->prefix, &a.addr.in6, a.prefix);
		p->plen = a.prefix;
		// Shorter prefixes are announced as /64, the length hosts need for autoconfiguration.
		// Longer ones keep their length and, by the test below, never get the autonomous flag.
		p->len = a.prefix < 64 ? 64 : a.prefix;
		p->flags = static_cast<uint8_t>((iface->ra_not_onlink ? 0 : ND_OPT_PI_FLAG_ONLINK) |
						((iface->ra_slaac && a.prefix <= 64) ? ND_OPT_PI_FLAG_AUTO : 0) |
						(iface->ra_advrouter ? ND_OPT_PI_FLAG_RADDR : 0));
	}
}

// One route option per delegated prefix covering an address.
void ra_routes_of(const cdhcpd_iface *iface, std::span<const ipaddr_entry> addrs, uint32_t now, ra_content &c)
{
	for (auto &a : addrs) {
		// A dprefix of 0 means that no unreachable route covered the address. The upper bound of
		// 63 also fits ra_write, which sends only the first 8 bytes of a route's prefix.
		if (a.dprefix == 0 || a.dprefix > 63 || a.valid <= now) {
			vane::log_msg(vane::severity::info,
				      "Address %s (dprefix %d, valid %u) not suitable as RA route on %s",
				      ntop(a.addr.in6), a.dprefix, a.valid, iface->name.c_str());
			continue;
		}
		if (!in_filter(iface, a.addr.in6, a.prefix)) {
			vane::log_msg(vane::severity::info, "Address %s filtered out as RA route on %s",
				      ntop(a.addr.in6), iface->name.c_str());
			continue;
		}
		rio r{};
		// `r` starts zeroed, so the bits past dprefix stay zero.
		cdhcpd_bmemcpy(&r.prefix, &a.addr.in6, a.dprefix);
		r.len = a.dprefix;
		r.valid_left = lifetime_left(a.valid, now);
		c.rios.push_back(r);
	}
}

// DNS servers (the configured ones, else our own address) and search list.
void ra_dns(const cdhcpd_iface *iface, ra_content &c)
{
	if (!iface->ra_dns)
		return;
	c.dns = iface->dns;
	// Our own address stands in only when no server is configured. If it cannot be found either,
	// the list stays empty and ra_write leaves the option out.
	if (c.dns.empty()) {
		struct in6_addr a;
		if (cdhcpd_get_interface_dns_addr(iface, &a) == 0)
			c.dns.push_back(a);
	}
	c.search = iface->search;
	if (c.search.empty())
		c.search = resolver_search();
}

// An 8-byte head plus 16 bytes per server: two servers take 40 bytes, which ra_write expresses as
// length 5 in units of 8.
size_t rdnss_size(const ra_content &c)
{
	return c.dns.empty() ? 0 : 8 + 16 * c.dns.size();
}

// The search list option keeps eight zero bytes after the padded names.
size_t dnssl_size(const ra_content &c)
{
	// Names are rounded up to a multiple of 8: 13 bytes of names give 8 + 16 + 8 = 32. ra_write
	// derives both the length field and its zero padding from this value.
	return c.search.empty() ? 0 : 8 + ((c.search.size() + 7) & ~size_t(7)) + 8;
}

// Must match ra_write byte for byte, since ra_fit decides by it what to drop. The fixed parts are
// the header (16), link-layer address, MTU and interval options (8 each). With prefixes only, 37
// of them fit (1224 bytes) and 38 do not (1256).
size_t ra_size(const ra_content &c)
{
	return 16 + 8 + 8 + 32 * c.pios.size() + 24 * c.rios.size() + rdnss_size(c) + dnssl_size(c) + 8;
}

// One RA is one packet of the minimum MTU: options that do not fit are
// left out, routes first, then prefixes, then DNS servers and search list.
void ra_fit(const cdhcpd_iface *iface, ra_content &c)
{
	size_t dropped_pio = 0, dropped_rio = 0;
	// Dropping from the back keeps the entries that were gathered first.
	while (ra_size(c) > RA_MAX_SIZE && !c.rios.empty()) {
		c.rios.pop_back();
		++dropped_rio;
	}
	while (ra_size(c) > RA_MAX_SIZE && !c.pios.empty()) {
		c.pios.pop_back();
		++dropped_pio;
	}
	while (ra_size(c) > RA_MAX_SIZE && !c.dns.empty())
		c.dns.pop_back();
	// The search list goes as a whole. The 40 fixed bytes then remain, so the result fits in any
	// case.
	if (ra_size(c) > RA_MAX_SIZE)
		c.search.clear();
	if (dropped_pio || dropped_rio)
		vane::log_msg(vane::severity::warning, "RA on %s too large: %zu prefix and %zu route options left out",
			      iface->name.c_str(), dropped_pio, dropped_rio);
}

// Intervals and the router lifetime, from the options and the prefixes.
void ra_lifetimes(const cdhcpd_iface *iface, ra_content &c)
{
	// Runs after ra_fit, so only prefixes that are really sent can shorten the interval. Without
	// prefixes the value stays cdhcpd_infinite and sets no limit.
	uint32_t minvalid = cdhcpd_infinite;
	for (auto &p : c.pios)
		minvalid = std::min(minvalid, p.valid);
	c.timing = router_timing(iface->ra_maxinterval, iface->ra_mininterval, iface->ra_lifetime, minvalid);
	c.router_lifetime = 0;
	if (c.default_route && c.valid_prefix)
		c.router_lifetime = c.timing.lifetime;
	else if (c.default_route)
		vane::log_msg(vane::severity::warning,
			      "A default route is present but there is no public prefix on %s thus we don't announce a "
			      "default route!",
			      iface->name.c_str());
	vane::log_msg(vane::severity::debug, "Using a RA lifetime of %u seconds on %s", c.router_lifetime,
		      iface->name.c_str());
}

// The RA's bytes; false from w.ok() when it would not fit.
bool ra_write(const cdhcpd_iface *iface, const ra_content &c, std::vector<uint8_t> &out)
{
	const ra_timing &t = c.timing;
	vane::byte_writer w(out, RA_MAX_SIZE);
	w.put_u8(ND_ROUTER_ADVERT);
	w.put_u8(0);
	// The checksum stays zero here; the kernel fills it in for ICMPv6 sockets.
	w.put_be16(0);
	w.put_u8(c.hoplimit);
	w.put_u8(static_cast<uint8_t>(iface->ra_flags | pref_bits(iface->route_preference)));
	w.put_be16(static_cast<uint16_t>(c.router_lifetime));
	w.put_be32(iface->ra_reachabletime);
	w.put_be32(iface->ra_retranstime);
	w.put_u8(ND_OPT_SOURCE_LINKADDR);
	w.put_u8(1);
	w.put_bytes(c.mac, 6);
	w.put_u8(ND_OPT_MTU);
	w.put_u8(1);
	w.put_be16(0);
	w.put_be32(c.mtu);
	for (auto &p : c.pios) {
		w.put_u8(ND_OPT_PREFIX_INFORMATION);
		w.put_u8(4);
		w.put_u8(p.len);
		w.put_u8(p.flags);
		w.put_be32(p.valid);
		w.put_be32(p.preferred);
		w.put_be32(0);
		w.put_bytes(&p.prefix, 16);
	}
	for (auto &r : c.rios) {
		w.put_u8(nd_opt_route_info);
		w.put_u8(3);
		w.put_u8(r.len);
		w.put_u8(pref_bits(iface->route_preference));
		// A route is not announced for longer than the RA's own lifetime, even if its address is
		// valid for ever.
		w.put_be32(std::min(r.valid_left, t.lifetime));
		w.put_bytes(&r.prefix, 8);
		w.put_zeros(8);
	}
	if (!c.dns.empty()) {
		w.put_u8(nd_opt_rdnss);
		// Counts units of 8 bytes, one for the head and two per server. RA_MAX_SIZE keeps the
		// count far below 255.
		w.put_u8(static_cast<uint8_t>(1 + 2 * c.dns.size()));
		w.put_be16(0);
		w.put_be32(t.lifetime);
		for (auto &d : c.dns)
			w.put_bytes(&d, 16);
	}
	if (!c.search.empty()) {
		size_t sz = dnssl_size(c);
		w.put_u8(nd_opt_dnssl);
		w.put_u8(static_cast<uint8_t>(sz / 8));
		w.put_be16(0);
		w.put_be32(t.lifetime);
		w.put_bytes(c.search.data(), c.search.size());
		w.put_zeros(sz - 8 - c.search.size());
	}
	w.put_u8(ND_OPT_RTR_ADV_INTERVAL);
	w.put_u8(1);
	w.put_be16(0);
	// The option is in milliseconds while maxival is in seconds; at the maximum of 1800 this is
	// 1800000.
	w.put_be32(t.maxival * 1000);
	return w.ok();
}

// Builds one RA and sends it; returns the delay in ms to the next one.
uint32_t send_router_advert(cdhcpd_iface *iface, const struct in6_addr *from)
{
	uint32_t now = cdhcpd_time();
	ra_content c;
	// A configured value wins over the device's. If neither is usable, 0 is sent, which tells
	// hosts that the router does not specify a hop limit.
	int hoplimit = iface->ra_hoplimit ? static_cast<int>(iface->ra_hoplimit) : device_setting(iface, 0);
	c.hoplimit = hoplimit > 0 ? static_cast<uint8_t>(hoplimit) : 0;
	int mtu = iface->ra_mtu ? static_cast<int>(iface->ra_mtu) : device_setting(iface, 1);
	// 1280 is the smallest MTU IPv6 allows, and the maximum also absorbs the -1 of a failed read.
	c.mtu = static_cast<uint32_t>(std::max(mtu, 1280));
	cdhcpd_get_mac(iface, c.mac);

	// The order matters: ra_addresses sets the dprefix values and default_route that later steps
	// read, ra_fit needs all options gathered, and ra_lifetimes needs the prefixes that are left
	// and gives ra_write its timing.
	std::vector<ipaddr_entry> addrs = ra_addresses(iface, c);
	ra_prefixes(iface, addrs, now, c);
	ra_routes_of(iface, addrs, now, c);
	ra_dns(iface, c);
	ra_fit(iface, c);
	ra_lifetimes(iface, c);
	std::vector<uint8_t> out;
	bool ok = ra_write(iface, c, out);

	struct sockaddr_in6 dest = {};
	dest.sin6_family = AF_INET6;
	// A null or unspecified `from` gives a multicast RA; any other address gets a unicast answer,
	// which leaves ra_last_mcast alone.
	dest.sin6_addr = (from && !IN6_IS_ADDR_UNSPECIFIED(from)) ? *from : all_nodes;
	if (IN6_IS_ADDR_MULTICAST(&dest.sin6_addr))
		iface->ra_last_mcast = cdhcpd_time_ms();
	vane::log_msg(vane::severity::notice, "Sending a RA on %s", iface->name.c_str());
	if (ok && iface->router_event.evloop.fd >= 0) {
		struct iovec iov = {out.data(), out.size()};
		if (cdhcpd_send(iface->router_event.evloop.fd, &dest, &iov, 1, iface) > 0)
			++iface->ra_sent;
	}

	uint32_t rnd = 0;
	cdhcpd_urandom(&rnd, sizeof(rnd));
	// ra_sent already includes this RA, so after the first one it is 1 and router_delay still
	// applies its short cap. Callers answering a solicitation ignore the delay and leave the
	// periodic timer as it is.
	return router_delay(c.timing, rnd, iface->ra_sent);
}

// The cast requires the timeout `t` to be the first member of cdhcpd_iface_timer. Each run arms
// the next one, so clearing ra_active ends the chain.
void trigger_router_advert(struct evloop_timeout *event)
{
	auto *timer = reinterpret_cast<cdhcpd_iface_timer *>(event);
	cdhcpd_iface *iface = timer->iface;
	uint32_t delay = send_router_advert(iface, nullptr);
	if (iface->ra_active)
		evloop_timeout_set(&iface->timer_rs.t, static_cast<int>(delay));
}

void forward_router_solicitation(const cdhcpd_iface *iface)
{
	if (!iface || iface->router_event.evloop.fd < 0)
		return;
	uint8_t rs[8] = {ND_ROUTER_SOLICIT, 0, 0, 0, 0, 0, 0, 0};
	struct iovec iov = {rs, sizeof(rs)};
	struct sockaddr_in6 all_r = {};
	all_r.sin6_family = AF_INET6;
	all_r.sin6_addr = all_routers;
	vane::log_msg(vane::severity::notice, "Sending RS to %s", iface->name.c_str());
	cdhcpd_send(iface->router_event.evloop.fd, &all_r, &iov, 1, iface);
}

void forward_router_advertisement(const cdhcpd_iface *master, const uint8_t *data, size_t len)
{
	// Where the parts to rewrite lie (the options were checked already).
	size_t mac_off = 0, dns_off = 0, dns_count = 0;
	// Offsets count from the start of the message, so they hold for every copy made below. Options
	// begin after the 16-byte RA header.
	bool ok = nd_for_each_option({data, len}, 16, [&](const nd_option &o) {
		size_t units = o.bytes.size() / 8;
		if (o.type == ND_OPT_SOURCE_LINKADDR) {
			mac_off = o.offset + 2;
		} else if (o.type == nd_opt_rdnss && units >= 2) {
			dns_off = o.offset + 8;
			// Each address takes two units after the first: an option of 5 units (40 bytes) holds
			// 2 servers.
			dns_count = (units - 1) / 2;
		}
	});
	if (!ok)
		return;

	vane::log_msg(vane::severity::notice, "Got a RA on %s", master->name.c_str());
	std::vector<uint8_t> msg(data, data + len);
	// Byte 5 holds the RA flags. This change is common to all slaves, so it is made before the
	// copies.
	msg[5] |= nd_ra_flag_proxy;

	struct sockaddr_in6 all_n = {};
	all_n.sin6_family = AF_INET6;
	all_n.sin6_addr = all_nodes;

	for (auto &[name, rec] : interfaces) {
		cdhcpd_iface *iface = rec.get();
		if (iface->ra != MODE_RELAY || iface->master || iface->router_event.evloop.fd < 0)
			continue;
		// Each slave gets a fresh copy, because the link-layer address and the DNS servers written
		// below belong to that interface alone.
		std::vector<uint8_t> copy = msg;
		if (mac_off) {
			uint8_t mac[6];
			if (cdhcpd_get_mac(iface, mac) == 0)
				std::memcpy(copy.data() + mac_off, mac, 6);
		}
		if (dns_off && dns_count && iface->always_rewrite_dns) {
			std::vector<struct in6_addr> list = iface->dns;
			if (list.empty()) {
				struct in6_addr a;
				if (cdhcpd_get_interface_dns_addr(iface, &a) < 0)
					continue;
				list.push_back(a);
			}
			// The option keeps its size, so every slot must be filled. With 3 slots and 2 servers
			// the slots get servers 0, 1 and 1; surplus servers are left out.
			for (size_t k = 0; k < dns_count; ++k)
				std::memcpy(copy.data() + dns_off + 16 * k, &list[std::min(k, list.size() - 1)], 16);
		}
		vane::log_msg(vane::severity::notice, "Forward a RA on %s", iface->name.c_str());
		struct iovec iov = {copy.data(), copy.size()};
		cdhcpd_send(iface->router_event.evloop.fd, &all_n, &iov, 1, iface);
	}
}

// Options from `start` on: each non-empty, inside the message, ending at its end.
bool options_ok(const uint8_t *data, size_t len, size_t start, bool *has_slla)
{
	*has_slla = false;
	return nd_for_each_option({data, len}, start, [&](const nd_option &o) {
		if (o.type == ND_OPT_SOURCE_LINKADDR)
			*has_slla = true;
	});
}

// Solicitations are answered in server mode or passed on to the masters in relay mode;
// advertisements matter only on a relay master, which passes them to the slaves. Everything else
// is dropped without a reply.
void handle_icmpv6(const cdhcpd_dgram &dg)
{
	cdhcpd_iface *iface = dg.iface;
	const struct sockaddr_in6 *from = &dg.src.in6;
	const uint8_t *p = dg.data.data();
	size_t len = dg.data.size();
	if (!iface || len < 8 || p[1] != 0 || (p[0] != ND_ROUTER_SOLICIT && p[0] != ND_ROUTER_ADVERT))
		return;
	bool is_rs = p[0] == ND_ROUTER_SOLICIT;
	// An RA header is 16 bytes against 8 for a solicitation, and neighbour discovery requires
	// routers to send RAs from a link-local address.
	if (!is_rs && (len < 16 || !IN6_IS_ADDR_LINKLOCAL(&from->sin6_addr)))
		return;
	bool has_slla = false;
	if (!options_ok(p, len, is_rs ? 8 : 16, &has_slla))
		return;
	// A sender without an address must not give its link-layer address; neighbour discovery has
	// such solicitations discarded.
	if (is_rs && has_slla && IN6_IS_ADDR_UNSPECIFIED(&from->sin6_addr))
		return;

	if (iface->ra == MODE_SERVER && !iface->master) {
		if (!is_rs)
			return;
		if (!IN6_IS_ADDR_UNSPECIFIED(&from->sin6_addr)) {
			send_router_advert(iface, &from->sin6_addr);
			return;
		}
		// Answers to the all-nodes group go out at most once per
		// MIN_DELAY_BETWEEN_RAS after any RA to that group; solicitations in
		// between share the next one.
		// Whole seconds would let answers through up to a second early.
		int64_t now = cdhcpd_time_ms();
		int64_t last = iface->ra_last_mcast;
		// A negative `last` means that no multicast RA has gone out yet, so the answer is
		// immediate.
		if (last < 0 || now - last >= MIN_DELAY_BETWEEN_RAS) {
			send_router_advert(iface, nullptr);
		} else if (iface->ra_active) {
			// The periodic RA goes to the same group: bring it forward.
			int wait_ms = static_cast<int>(last + MIN_DELAY_BETWEEN_RAS - now);
			int left = evloop_timeout_remaining(&iface->timer_rs.t);
			if (left < 0 || left > wait_ms)
				evloop_timeout_set(&iface->timer_rs.t, wait_ms);
		}
		return;
	}
	if (iface->ra != MODE_RELAY)
		return;
	if (is_rs && !iface->master) {
		// Names are collected first and looked up again, so no iterator into `interfaces` is held
		// while sending.
		std::vector<std::string> masters;
		for (auto &[name, rec] : interfaces)
			if (rec->master && rec->ra == MODE_RELAY)
				masters.push_back(name);
		for (auto &m : masters) {
			auto it = interfaces.find(m);
			if (it != interfaces.end())
				forward_router_solicitation(it->second.get());
		}
	} else if (!is_rs && iface->master) {
		forward_router_advertisement(iface, p, len);
	}
}

// Address and default route changes do not send at once but arm the periodic timer for one second,
// so a burst of events ends in one RA. Interfaces without ra_active are left alone.
void router_netevent_cb(enum netevents event, struct netevent_handler_info *info)
{
	cdhcpd_iface *iface = info->iface;
	switch (event) {
	case IFINDEX_CHANGED:
		// The socket is tied to the old device index. With fd at -1, the next
		// router_setup_interface call opens a new one.
		if (iface->router_event.evloop.fd >= 0) {
			evloop_timeout_cancel(&iface->timer_rs.t);
			close_socket(iface);
		}
		break;
	case ADDR6_LIST_CHANGED:
		if (iface->ra == MODE_SERVER && !iface->master && iface->ra_active)
			evloop_timeout_set(&iface->timer_rs.t, 1000);
		break;
	case ROUTE6_ADDED:
	case ROUTE6_REMOVED:
		// Only default routes have length 0; other route changes reach hosts with the next RA that
		// is sent anyway.
		if (info->rt.dst_len == 0)
			for (auto &[name, rec] : interfaces)
				if (rec->ra == MODE_SERVER && !rec->master && rec->ra_active)
					evloop_timeout_set(&rec->timer_rs.t, 1000);
		break;
	default:
		break;
	}
}

bool setsock(int fd, int level, int opt, const void *val, socklen_t len, const char *what)
{
	if (setsockopt(fd, level, opt, val, len) < 0) {
		vane::log_msg(vane::severity::err, "setsockopt(%s): %s", what, std::strerror(errno));
		return false;
	}
	return true;
}

} // namespace

// With maximum 600, minimum 200, lifetime -1 and a prefix valid for 60 s, maxival becomes 20,
// minival 6 (since 200 > 15, and 20 / 3 = 6) and the lifetime 60.
ra_timing router_timing(uint32_t ra_maxinterval, uint32_t ra_mininterval, int32_t ra_lifetime, uint32_t minvalid)
{
	ra_timing t{};
	uint32_t maxival = ra_maxinterval;
	// A third of the shortest valid lifetime, so that a prefix is announced again before hosts let
	// it expire. The clamp comes afterwards and wins for very short lifetimes.
	if (minvalid / 3 < maxival)
		maxival = minvalid / 3;
	maxival = std::clamp<uint32_t>(maxival, 4, 1800);
	uint32_t minival = ra_mininterval;
	if (minival < 3)
		minival = 3;
	else if (minival > maxival * 3 / 4)
		minival = maxival >= 9 ? maxival / 3 : maxival;
	t.maxival = maxival;
	t.minival = minival;
	// Negative means derived and 0 means not a default router. Other values are kept between
	// maxival and 9000, so the router does not expire between two RAs.
	if (ra_lifetime < 0)
		t.lifetime = 3 * maxival;
	else if (ra_lifetime == 0)
		t.lifetime = 0;
	else if (static_cast<uint32_t>(ra_lifetime) < maxival)
		t.lifetime = maxival;
	else if (ra_lifetime > 9000)
		t.lifetime = 9000;
	else
		t.lifetime = static_cast<uint32_t>(ra_lifetime);
	return t;
}

// Picks a time from minival up to just below maxival: 200 and 600 give 200000 to 599999 ms. If
// both are equal, up to half a second is added, which also keeps the modulus from being 0.
uint32_t router_delay(const ra_timing &t, uint32_t random, uint32_t ra_sent)
{
	uint32_t r = random & 0x7fffffffu;
	uint32_t span = t.maxival > t.minival ? (t.maxival - t.minival) * 1000 : 500;
	uint32_t delay = r % span + t.minival * 1000;
	// The second RA follows within 16 seconds, so hosts that missed the first one do not wait a
	// full interval.
	if (ra_sent <= 1 && delay > 16000)
		delay = 16000;
	return delay;
}

// Lines that do not give all ten fields are skipped. Field widths match the buffers, each one byte
// larger for the terminator.
ra_routes router_parse_routes(FILE *fp)
{
	ra_routes routes;
	char line[512];
	while (std::fgets(line, sizeof(line), fp)) {
		char dst[33], src[33], nexthop[33], dev[16];
		unsigned dlen, slen, metric, refcnt, use, flags;
		if (std::sscanf(line, "%32s %2x %32s %2x %32s %8x %8x %8x %8x %15s", dst, &dlen, src, &slen, nexthop,
				&metric, &refcnt, &use, &flags, dev) != 10)
			continue;
		static const char zero[] = "00000000000000000000000000000000";
		if (!std::strcmp(dst, zero) && dlen == 0) {
			if (std::strcmp(dev, "lo"))
				routes.default_route = true;
			continue;
		}
		// Lengths above 64 are refused because a reject stores only 8 bytes of the destination.
		// Both bits of the flag mask must be set, not just one.
		if (dlen == 0 || dlen > 64 || std::strcmp(nexthop, zero) || std::strcmp(dev, "lo") ||
		    (flags & 0x00200200u) != 0x00200200u || std::strlen(dst) != 32)
			continue;
		ra_routes::reject r{};
		if (cdhcpd_unhexlify(r.prefix, 8, dst) != 8)
			continue;
		r.len = static_cast<uint8_t>(dlen);
		routes.rejects.push_back(r);
	}
	return routes;
}

void router_apply_routes(const ra_routes &routes, std::span<ipaddr_entry> addrs)
{
	for (auto &r : routes.rejects) {
		for (auto &a : addrs) {
			// A route covers an address whose prefix is at least as long: a /56 route sets dprefix
			// 56 on a matching /64 address. A later route in the list that matches the same
			// address overwrites the value.
			if (a.prefix <= 64 && a.prefix >= r.len && cdhcpd_bmemcmp(&a.addr.in6, r.prefix, r.len) == 0) {
				a.dprefix = r.len;
				// One address per route is enough; marking more would announce the same route
				// several times.
				break;
			}
		}
	}
}

// Reads from the stream's current position and does not rewind it.
bool router_read_routes(FILE *fp, std::span<ipaddr_entry> addrs)
{
	ra_routes routes = router_parse_routes(fp);
	router_apply_routes(routes, addrs);
	return routes.default_route;
}

int router_init(void)
{
	fp_route = std::fopen("/proc/net/ipv6_route", "re");
	if (!fp_route) {
		vane::log_msg(vane::severity::err, "fopen(/proc/net/ipv6_route): %s", std::strerror(errno));
		return -1;
	}
	// On failure the file is closed and fp_route set back to null, so router_setup_interface sees
	// the module as not started.
	if (netlink_add_netevent_handler(&router_netevent_handler) < 0) {
		vane::log_msg(vane::severity::err, "Failed to add netevent handler");
		std::fclose(fp_route);
		fp_route = nullptr;
		return -1;
	}
	return 0;
}

// Starts, reconfigures or stops RA handling on one interface and may be called repeatedly. An open
// socket is reused, with its timer and group membership set up anew. On -1 after a failed join,
// the socket is closed again.
int router_setup_interface(struct cdhcpd_iface *iface, bool enable)
{
	if (!fp_route) {
		close_socket(iface);
		return -1;
	}
	enable = enable && iface->ra != MODE_DISABLED;
	iface->timer_rs.t.cb = trigger_router_advert;
	iface->timer_rs.iface = iface;

	if (!enable) {
		if (iface->router_event.evloop.fd >= 0) {
			if (!iface->master) {
				evloop_timeout_cancel(&iface->timer_rs.t);
				// Must come before the send, since ra_addresses returns nothing once this is
				// false. The socket is closed only after that RA.
				iface->ra_active = false;
				// The final RA: no prefixes, no routes, router lifetime 0.
				send_router_advert(iface, nullptr);
			}
			close_socket(iface);
		}
		evloop_timeout_cancel(&iface->timer_rs.t);
		iface->ra_active = false;
		return 0;
	}

	int fd = iface->router_event.evloop.fd;
	if (fd >= 0) {
		evloop_timeout_cancel(&iface->timer_rs.t);
		iface->ra_active = false;
		// The role may have changed since the last call, and with it the group. Only one of the
		// two was joined, so errors are ignored.
		for (const struct in6_addr *g : {&all_nodes, &all_routers}) {
			struct ipv6_mreq mreq = {*g, static_cast<unsigned>(iface->ifindex)};
			setsockopt(fd, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &mreq, sizeof(mreq));
		}
	} else {
		fd = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
		if (fd < 0) {
			vane::log_msg(vane::severity::err, "socket(AF_INET6): %s", std::strerror(errno));
			return -1;
		}
		int val = 2, hops = 255, on = 1, off = 0;
		struct icmp6_filter filt;
		ICMP6_FILTER_SETBLOCKALL(&filt);
		// The kernel drops all other ICMPv6 types before they reach this socket.
		ICMP6_FILTER_SETPASS(ND_ROUTER_SOLICIT, &filt);
		ICMP6_FILTER_SETPASS(ND_ROUTER_ADVERT, &filt);
		if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface->ifname.c_str(),
			       static_cast<socklen_t>(iface->ifname.size())) < 0) {
			vane::log_msg(vane::severity::err, "setsockopt(SO_BINDTODEVICE): %s", std::strerror(errno));
			close(fd);
			return -1;
		}
		// `val` is the checksum's offset in the ICMPv6 header, and hop limit 255 is required for
		// neighbour discovery packets. Multicast loopback is off so that our own RAs do not come
		// back to this host.
		if (!setsock(fd, IPPROTO_RAW, IPV6_CHECKSUM, &val, sizeof(val), "IPV6_CHECKSUM") ||
		    !setsock(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops), "IPV6_MULTICAST_HOPS") ||
		    !setsock(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof(hops), "IPV6_UNICAST_HOPS") ||
		    !setsock(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on), "IPV6_RECVPKTINFO") ||
		    !setsock(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on), "IPV6_RECVHOPLIMIT") ||
		    !setsock(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &off, sizeof(off), "IPV6_MULTICAST_LOOP") ||
		    !setsock(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filt, sizeof(filt), "ICMP6_FILTER")) {
			close(fd);
			return -1;
		}
		// A new socket starts the count again, so the short delay cap of router_delay applies once
		// more.
		iface->ra_sent = 0;
		iface->router_event.evloop.fd = fd;
		iface->router_event.handle_dgram = handle_icmpv6;
		iface->router_event.handle_error = nullptr;
		iface->router_event.recv_msgs = nullptr;
		cdhcpd_register(&iface->router_event);
	}

	bool relay_master = iface->ra == MODE_RELAY && iface->master;
	// A relay master listens for advertisements from upstream routers, sent to all nodes; every
	// other role listens for solicitations, sent to all routers.
	struct ipv6_mreq mreq = {relay_master ? all_nodes : all_routers, static_cast<unsigned>(iface->ifindex)};
	if (setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
		vane::log_msg(vane::severity::err, "setsockopt(IPV6_ADD_MEMBERSHIP): %s", std::strerror(errno));
		close_socket(iface);
		return -1;
	}
	// Asking upstream at once saves the slaves from waiting for the next periodic RA. A relay
	// slave needs no timer, as it only reacts to packets.
	if (relay_master)
		forward_router_solicitation(iface);
	else if (iface->ra == MODE_SERVER) {
		iface->ra_active = true;
		evloop_timeout_set(&iface->timer_rs.t, 1000);
	}
	return 0;
}
