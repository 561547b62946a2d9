// DHCPv6 relay between the downstream interfaces and the master: the
// relay-forward envelope, the hop-count rule, the relay address, and the
// relay-reply unwrapping with DNS rewriting. Relay replies are only taken
// from the servers that answered what we forwarded (relay_guard).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <netinet/in.h>

#include <libvane/reader.h>

#include "dhcpv6_ia.h"

// The relay-forward datagram for a message received on a downstream
// interface, or nullopt when it must not be relayed (server messages,
// RELAY-REPL, a RELAY-FORW that is short or already 32 hops deep, empty).
std::optional<std::vector<std::uint8_t>> relay_forward_build(std::span<const std::uint8_t> msg, const in6_addr &src,
							     int ifindex, const in6_addr &link_addr);

// The relay address of an interface: its first address preferred later
// than now, else the one still valid the longest.
std::optional<in6_addr> relay_address(const std::vector<ia_addr> &addrs, std::int64_t now);

struct relay_reply {
	in6_addr peer{}; // where the inner message goes (port 546, or 547 for RELAY-REPL)
	std::uint32_t ifindex = 0;
	std::span<const std::uint8_t> inner;
	bool has_ifindex = false;
};

// Reads a RELAY-REPL from the master side; nullopt unless it is one of at
// least 34 bytes with an interface id of 4 bytes and an inner message of
// at least 4 bytes.
std::optional<relay_reply> relay_reply_parse(std::span<const std::uint8_t> msg);
template <vane::temporary_buffer R>
std::optional<relay_reply> relay_reply_parse(R &&) = delete; // inner points into msg

// Rewrites the DNS servers of `inner` in place with `dns` (the k-th
// address by the k-th entry, the last entry standing for the rest).
// false when the message must be dropped (it is authenticated, or `dns`
// is empty while it carries DNS servers).
bool relay_rewrite_dns(std::vector<std::uint8_t> &inner, const std::vector<in6_addr> &dns);

// Remembers what was forwarded upstream, so that a RELAY-REPL is passed
// down only when it answers a forwarded message (same downstream
// interface, peer and transaction) or comes from a server that has
// answered such a message before (a later RECONFIGURE).
class relay_guard {
      public:
	void forwarded(int ifindex, const in6_addr &peer, std::span<const std::uint8_t> msg, std::int64_t now);
	bool accept(const in6_addr &server, const relay_reply &r, std::int64_t now);

      private:
	struct key {
		int ifindex;
		in6_addr peer;
		std::uint32_t xid;
		bool operator<(const key &o) const;
	};
	std::map<key, std::int64_t> pending_;
	std::map<std::vector<std::uint8_t>, std::int64_t> servers_;
};
