// DHCPv6 bindings: IA_NA address assignment by host id, IA_PD prefix
// delegation from the interface's prefixes, the IA part of a reply, expiry
// and the reaction to address-list changes. The module keeps one binding
// list per interface; everything it needs from the rest of the daemon (the
// interface's addresses and options, static hosts, routes, randomness,
// clocks) comes in through ia_iface and dhcpv6_ia_env, so it runs unchanged
// under test.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>

#include <libvane/log.h>

#include "dhcpv6_wire.h"

constexpr std::uint32_t ia_infinite = 0xffffffffu;

// An address or prefix of an interface (or received from the prefix
// manager): absolute monotonic times, ia_infinite for no end; a preferred
// time at or before now means deprecated.
struct ia_addr {
	in6_addr addr{};
	std::uint8_t prefix = 0;
	std::uint32_t preferred = 0;
	std::uint32_t valid = 0;
};

// A static host entry as the bindings see it. `key` identifies the entry
// for the lifetime of the entry (the daemon's own record).
struct ia_host {
	const void *key = nullptr;
	std::uint32_t hostid = 0;
	std::uint32_t leasetime = 0;
	std::string hostname;
};

enum ia_flags : unsigned {
	OAF_TENTATIVE = 1,
	OAF_BOUND = 2,
	OAF_STATIC = 4,
	OAF_BROKEN_HOSTNAME = 8,
	OAF_DHCPV4 = 0x10,
	OAF_DHCPV6_NA = 0x20,
	OAF_DHCPV6_PD = 0x40,
};

struct dhcpv6_assignment {
	const void *host = nullptr; // the ia_host key the binding was made for
	sockaddr_in6 peer{};
	// The relay headers the creating request came through (relay-reply
	// form), so that a Reconfigure reaches the client through its relays.
	dhcpv6::relay_path relay_path;
	std::int64_t valid_until = 0;
	std::int64_t preferred_until = 0;
	int reconf_cnt = 0;
	std::int64_t reconf_next_ms = 0; // when the next resend is due (monotonic ms)
	bool accept_reconf = false;
	std::array<std::uint8_t, 16> key{};
	std::uint32_t assigned = 0;
	std::uint32_t iaid = 0;
	std::uint8_t length = 0;
	std::vector<ia_addr> managed;
	bool from_manager = false; // made through the prefix manager
	int managed_size = 0;      // -1 while the prefix manager's first answer is awaited
	int managed_fd = -1;       // stream to the prefix manager
	std::string managed_buf;
	unsigned flags = 0;
	std::uint32_t leasetime = 0;
	std::string hostname;
	std::vector<std::uint8_t> duid;
	std::uint64_t offer_seq = 0; // place among the interface's pending offers (0: none)

	bool is_border() const { return duid.empty() && flags == 0; }
	bool is_na() const { return flags & OAF_DHCPV6_NA; }
	bool is_pd() const { return flags & OAF_DHCPV6_PD; }
};

using ia_binding_list = std::list<dhcpv6_assignment>;

// Lookups over an interface's binding list, so that finding a client's
// binding and a free host id cost the same at 10 bindings as at 10,000.
// Kept by the functions below; a copy starts empty and is rebuilt from the
// list on first use.
struct ia_binding_index {
	// DUID, IAID and kind (NA or PD) -> binding; several when an expired
	// binding has not been freed yet.
	std::unordered_multimap<std::string, ia_binding_list::iterator> by_client;
	// IA_NA bindings by host id.
	std::multimap<std::uint32_t, ia_binding_list::iterator> na_by_hostid;
	// IA_NA bindings offered in an ADVERTISE and not yet requested, oldest first.
	std::map<std::uint64_t, ia_binding_list::iterator> offers;
	std::uint64_t offer_seq = 0;
	bool offers_full_logged = false;

	ia_binding_index() = default;
	ia_binding_index(const ia_binding_index &) {}
	ia_binding_index &operator=(const ia_binding_index &)
	{
		clear();
		return *this;
	}
	ia_binding_index(ia_binding_index &&) = default;
	ia_binding_index &operator=(ia_binding_index &&) = default;
	void clear()
	{
		by_client.clear();
		na_by_hostid.clear();
		offers.clear();
	}
};

// Host ids of IA_NA bindings are 0x100..0xffe.
constexpr std::uint32_t ia_hostid_first = 0x100, ia_hostid_last = 0xffe;
// At most this many IA_NA bindings of an interface are mere offers (a quarter
// of the host ids): a flood of SOLICITs from ever new DUIDs withdraws the
// oldest offers instead of holding every host id for a minute.
constexpr std::size_t ia_offers_max = (ia_hostid_last - ia_hostid_first + 1) / 4;

// What an interface in server mode contributes; the daemon refreshes the
// configuration part at every reload, the bindings stay.
struct ia_iface {
	std::string name;   // logical name
	std::string ifname; // device
	int ifindex = 0;
	bool server = false;
	std::array<std::uint8_t, 6> mac{};
	std::vector<ia_addr> addr6;
	bool assignall = true, pd = true, na = true, dynamic = true;
	std::uint32_t leasetime = 43200, preferred_lifetime = 43200;
	std::string pd_manager;
	in6_addr filter{};
	std::uint8_t filter_len = 0;
	std::uint8_t ra_flags = 0x40;
	std::string first_domain; // first search domain, as text ("" = none)
	// Stateless parts of every reply.
	std::vector<in6_addr> dns;        // the IPv6 `dns` entries
	std::vector<std::uint8_t> search; // `domain` list in wire format
	std::string filter_class;
	std::vector<std::uint8_t> raw; // decoded `dhcpv6_raw`

	ia_binding_list bindings;
	ia_binding_index index;
};

struct dhcpv6_ia_env {
	std::function<std::int64_t()> now;       // monotonic seconds
	std::function<std::int64_t()> wallclock; // seconds since the epoch
	std::function<std::int64_t()> now_ms;    // monotonic milliseconds (Reconfigure timing)
	std::function<void(std::span<std::uint8_t>)> urandom;
	std::function<bool(const std::string &)> valid_hostname;
	std::function<const ia_host *(std::span<const std::uint8_t>)> host_by_duid;
	std::function<const ia_host *(const std::array<std::uint8_t, 6> &)> host_by_mac;
	std::function<const ia_host *(std::uint32_t)> host_by_hostid;
	// Adds or deletes a route (prefix/len on ifindex via gw, metric).
	std::function<void(const in6_addr &, int, int, const in6_addr &, std::uint32_t, bool)> route;
	std::function<void(vane::severity, const std::string &)> log;
	// Sends one Reconfigure for the binding (count already raised).
	std::function<void(ia_iface &, dhcpv6_assignment &)> send_reconf;
	// Called whenever the lease file must be rewritten.
	std::function<void()> statefile;
	// Watches / stops watching a binding's prefix-manager connection.
	std::function<void(ia_iface &, dhcpv6_assignment &)> watch_manager;
	std::function<void(dhcpv6_assignment &)> unwatch_manager;
	// The router's own address to announce when `dns` has none.
	std::function<std::optional<in6_addr>(ia_iface &)> dns_addr;
	// The system resolver's first search domain ("" = none), read anew each time.
	std::function<std::string()> resolver_domain;
	std::uint32_t replay_counter = 0;
};

// The environment every function below uses; the daemon fills it at start.
dhcpv6_ia_env &dhcpv6_ia_environment();

// Interfaces by logical name (the order of every walk).
std::map<std::string, ia_iface> &dhcpv6_ia_interfaces();

// Enables server mode (creates the border entry) or frees every binding.
int dhcpv6_ia_setup_interface(ia_iface &iface, bool enable);
void dhcpv6_ia_recompute_border(ia_iface &iface);

// Processes the IAs of a client message; writes the IA and status options
// of the reply to `out`. Returns their length, 0 when nothing is added, -1
// when the message must not be answered. `relays` is the relay chain the
// message came through (none when it came directly).
int dhcpv6_ia_handle_IAs(std::span<std::uint8_t> out, ia_iface &iface, const sockaddr_in6 &src,
			 std::span<const std::uint8_t> msg, const dhcpv6::relay_chain *relays = nullptr);

using ia_enum_cb = std::function<void(const in6_addr &, int prefix, std::uint32_t preferred, std::uint32_t valid)>;
void dhcpv6_ia_enum_addrs(ia_iface &iface, const dhcpv6_assignment &a, std::int64_t now, const ia_enum_cb &cb);

// Frees bindings past their valid time (the one-second timer).
// Starts the timers and the address-list handler (the daemon side, dhcpv6.cpp).
int dhcpv6_ia_init(void);

void dhcpv6_ia_expire(std::int64_t now);
// The interface's address list changed; `old` is the list before.
void dhcpv6_ia_addr_list_changed(ia_iface &iface, const std::vector<ia_addr> &old);
// Static host entry changes.
void dhcpv6_ia_host_changed(const void *key, const std::string &hostname, std::uint32_t leasetime);
void dhcpv6_ia_host_removed(const void *key);
// The prefix manager's connection of a binding has data (or closed).
void dhcpv6_ia_manager_data(ia_iface &iface, dhcpv6_assignment &a);

// Frees one binding (routes, Reconfigure, manager connection).
void dhcpv6_ia_free(ia_iface &iface, std::list<dhcpv6_assignment>::iterator it);

// Starts the Reconfigure sequence of a binding: one message now, then
// resends at 2, 6, 14, ... 254 seconds (dhcpv6_ia_reconf_tick).
void dhcpv6_ia_reconf_start(ia_iface &iface, dhcpv6_assignment &a, std::int64_t now_ms);
// Runs the due resends; returns the ms until the next one (-1: none due).
std::int64_t dhcpv6_ia_reconf_tick(std::int64_t now_ms);

// Helpers shared with the lease file, relay and tests.
bool ia_in_filter(const ia_iface &iface, const ia_addr &a);
// 2^(64 - len) for len 0..64 (64-bit: short prefixes overflow 32 bits).
std::uint64_t ia_pd_size(unsigned len);
in6_addr ia_pd_prefix(const in6_addr &base, std::uint32_t subnet);
