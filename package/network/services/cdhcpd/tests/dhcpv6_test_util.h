// Builders for DHCPv6 test messages and a fixed environment for the
// binding module (clock, randomness, static hosts, recorded routes).
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dhcpv6_ia.h"
#include "dhcpv6_wire.h"

namespace t6 {

using bytes = std::vector<std::uint8_t>;

// Writes the 2-byte code and 2-byte length in network order. The length comes from the data and so
// fits it; tests that need an overrunning or cut option write the raw bytes themselves.
inline bytes opt(std::uint16_t code, const bytes &data)
{
	bytes o{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
		static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
	o.insert(o.end(), data.begin(), data.end());
	return o;
}

inline bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

inline bytes be32(std::uint32_t v)
{
	return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
		static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The conversion result is not checked, so s must be a valid IPv6 literal.
inline in6_addr a6(const char *s)
{
	in6_addr a{};
	inet_pton(AF_INET6, s, &a);
	return a;
}

// inet_ntop gives one text form for an address, so tests can compare strings.
inline std::string txt(const in6_addr &a)
{
	char b[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, &a, b, sizeof(b));
	return b;
}

inline bytes addr_bytes(const char *s)
{
	auto a = a6(s);
	return bytes(a.s6_addr, a.s6_addr + 16);
}

// The transaction id is fixed at 12 34 56. Tests rely on it: an answer built here matches a
// request built here until one of these bytes is changed.
inline bytes msg(std::uint8_t type, std::initializer_list<bytes> opts)
{
	bytes m{type, 0x12, 0x34, 0x56};
	for (auto &o : opts)
		m.insert(m.end(), o.begin(), o.end());
	return m;
}

// DUID-LL with hardware type 1 and MAC 02:00:00:00:00:<last>.
inline bytes duid_ll(std::uint8_t last)
{
	return {0, 3, 0, 1, 2, 0, 0, 0, 0, last};
}

inline bytes clientid(const bytes &duid)
{
	return opt(dhcpv6::OPT_CLIENTID, duid);
}

// The IAID is followed by T1 and T2, both zero, and then by sub. Options inside the IA therefore
// start at byte 12, which is what ia_sub skips.
inline bytes ia_na(std::uint32_t iaid, const bytes &sub = {})
{
	return opt(dhcpv6::OPT_IA_NA, cat({be32(iaid), be32(0), be32(0), sub}));
}

inline bytes ia_pd(std::uint32_t iaid, const bytes &sub = {})
{
	return opt(dhcpv6::OPT_IA_PD, cat({be32(iaid), be32(0), be32(0), sub}));
}

// The lifetimes follow the address here, while ia_prefix has them in front of the prefix length
// and the prefix.
inline bytes iaaddr(const char *a, std::uint32_t pref = 0, std::uint32_t valid = 0)
{
	return opt(dhcpv6::OPT_IA_ADDR, cat({addr_bytes(a), be32(pref), be32(valid)}));
}

inline bytes ia_prefix(const char *p, std::uint8_t len)
{
	return opt(dhcpv6::OPT_IA_PREFIX, cat({be32(0), be32(0), bytes{len}, addr_bytes(p)}));
}

struct found {
	std::uint16_t code;
	bytes data;
};

// Top-level options of a reply (after the 4-byte header).
inline std::vector<found> reply_options(const bytes &m, std::size_t skip = 4)
{
	std::vector<found> out;
	// m must hold at least skip bytes, since subspan does not check this. Use 34 for a relay
	// envelope and 12 for IA data. The data is copied, so the result may outlive m.
	dhcpv6::for_each_option(std::span<const std::uint8_t>(m).subspan(skip), [&](const dhcpv6::option &o) {
		out.push_back({o.code, bytes(o.data.begin(), o.data.end())});
		return true;
	});
	return out;
}

inline std::vector<found> ia_sub(const bytes &iadata)
{
	return reply_options(iadata, 12);
}

// Reads 4 bytes in network order without a bounds check, so off + 4 must not exceed the size of b.
inline std::uint32_t rd32(const bytes &b, std::size_t off)
{
	return std::uint32_t(b[off]) << 24 | std::uint32_t(b[off + 1]) << 16 | std::uint32_t(b[off + 2]) << 8 |
	       b[off + 3];
}

// Three parallel vectors: index i describes the same host in each. add_host extends all of them
// together, and an entry added to just one would break the lookups.
struct host_table {
	std::vector<ia_host> hosts;
	std::vector<bytes> duids;
	std::vector<std::array<std::uint8_t, 6>> macs;
};

// Installs a deterministic environment; the clock is `now`.
struct env_guard {
	// The installed clock reads this field on each call, so a test moves time by assigning to it.
	// The callbacks hold the guard's address, so the guard must stay where it was built.
	std::int64_t now = 1000;
	std::vector<std::string> logs;
	struct route_op {
		std::string prefix;
		int len;
		std::string gw;
		std::uint32_t metric;
		bool add;
	};
	std::vector<route_op> routes;
	host_table hosts;
	int statefile_calls = 0;
	int reconf_sent = 0;

	env_guard()
	{
		auto &e = dhcpv6_ia_environment();
		// Starts from a default environment, so no callback of an earlier guard remains.
		e = dhcpv6_ia_env{};
		e.now = [this] { return now; };
		// Constant, and so unaffected by changes to now.
		e.wallclock = [] { return std::int64_t{1700000000}; };
		// Fills the buffer with a0, a1, a2 and so on. Repeated calls give the same bytes, so code
		// that draws again after a collision gets the same value.
		e.urandom = [](std::span<std::uint8_t> b) {
			for (std::size_t i = 0; i < b.size(); ++i)
				b[i] = static_cast<std::uint8_t>(0xa0 + i);
		};
		// Refuses an empty name, a hyphen at either end and characters other than letters, digits,
		// hyphen, underscore and dot. The cast matters because isalnum is undefined for negative
		// values.
		e.valid_hostname = [](const std::string &n) {
			if (n.empty() || n.front() == '-' || n.back() == '-')
				return false;
			for (char c : n)
				if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
					return false;
			return true;
		};
		e.host_by_duid = [this](std::span<const std::uint8_t> d) -> const ia_host * {
			// An empty DUID marks a host known by MAC address alone. It is skipped, so an empty
			// client DUID does not match it.
			for (std::size_t i = 0; i < hosts.hosts.size(); ++i)
				if (!hosts.duids[i].empty() && bytes(d.begin(), d.end()) == hosts.duids[i])
					return &hosts.hosts[i];
			return nullptr;
		};
		e.host_by_mac = [this](const std::array<std::uint8_t, 6> &m) -> const ia_host * {
			for (std::size_t i = 0; i < hosts.hosts.size(); ++i)
				if (hosts.macs[i] == m)
					return &hosts.hosts[i];
			return nullptr;
		};
		e.host_by_hostid = [this](std::uint32_t id) -> const ia_host * {
			for (auto &h : hosts.hosts)
				if (h.hostid == id)
					return &h;
			return nullptr;
		};
		// Records the call instead of touching the routing table. The interface index is not kept.
		e.route = [this](const in6_addr &p, int len, int, const in6_addr &gw, std::uint32_t metric, bool add) {
			routes.push_back({txt(p), len, txt(gw), metric, add});
		};
		e.log = [this](vane::severity, const std::string &s) { logs.push_back(s); };
		e.statefile = [this] { ++statefile_calls; };
		e.send_reconf = [this](ia_iface &, dhcpv6_assignment &) { ++reconf_sent; };
		dhcpv6_ia_interfaces().clear();
	}
	~env_guard()
	{
		// The interfaces go first, while the callbacks still work. The environment is then reset
		// because its callbacks point into this guard.
		dhcpv6_ia_interfaces().clear();
		dhcpv6_ia_environment() = dhcpv6_ia_env{};
	}

	void add_host(std::uint32_t hostid, const std::array<std::uint8_t, 6> &mac, const std::string &name,
		      const bytes &duid = {})
	{
		hosts.hosts.push_back({nullptr, hostid, 0, name});
		hosts.macs.push_back(mac);
		hosts.duids.push_back(duid);
		// push_back may move the whole vector, so the key of every host is set again and not just
		// the new one's. Host pointers handed out earlier may be stale after this call.
		for (auto &h : hosts.hosts)
			h.key = &h;
	}

	// Lifetimes are stored as end times: with the clock at 1000 and the default of 7200, both ends
	// are 8200. A second call with the same name returns the same interface and appends to its
	// addresses.
	ia_iface &iface(const std::string &name, std::initializer_list<std::pair<const char *, int>> addrs,
			std::uint32_t lifetime = 7200)
	{
		auto &i = dhcpv6_ia_interfaces()[name];
		i.name = name;
		i.ifname = "dev-" + name;
		i.ifindex = 7;
		i.server = true;
		i.mac = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
		for (auto &[a, len] : addrs)
			i.addr6.push_back({a6(a), static_cast<std::uint8_t>(len),
					   static_cast<std::uint32_t>(now + lifetime),
					   static_cast<std::uint32_t>(now + lifetime)});
		// Runs last, once the addresses and the server flag are in place.
		dhcpv6_ia_setup_interface(i, true);
		return i;
	}
};

inline sockaddr_in6 peer(const char *a = "fe80::2")
{
	sockaddr_in6 s{};
	s.sin6_family = AF_INET6;
	s.sin6_port = htons(546);
	s.sin6_addr = a6(a);
	return s;
}

} // namespace t6
