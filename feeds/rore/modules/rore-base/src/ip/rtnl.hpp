// Route, neighbour and link queries over rtnetlink (libnl 3 core: socket,
// message building, callbacks, attribute parsing). Each query opens its own
// socket and closes it before returning. Nothing here touches Lua; every
// call is noexcept and returns 0 or an errno value (ENOMEM when memory ran
// out).
#pragma once

#include "cidr.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rore_ip {

struct route_entry {
	int family = 0;                  // 4 or 6
	unsigned type = 0, table = 0, proto = 0, scope = 0;
	cidr dest;                       // 0.0.0.0/0 or ::/0 when the kernel sends none
	std::optional<cidr> gw, from, src;
	unsigned iif = 0, oif = 0;       // interface indices, 0 when absent
	std::optional<std::uint32_t> metric;
	std::optional<std::int64_t> expires;  // seconds
	std::optional<std::uint32_t> error;
};

struct neigh_entry {
	int family = 0;                  // 4 or 6
	unsigned dev = 0;
	std::optional<cidr> dest, mac;
	std::uint16_t state = 0;         // NUD_* bits
	std::uint8_t flags = 0;          // NTF_* bits
};

struct link_info {
	bool up = false;
	unsigned type = 0;               // ARPHRD_*
	std::string name;
	std::optional<std::uint32_t> mtu, qlen;
	unsigned master = 0;
	std::optional<cidr> mac;
};

// The route the kernel would use for dst (and src when given).
int route_get(const cidr &dst, const cidr *src, route_entry &out) noexcept;
// Every IPv4/IPv6 route of every table; family 0 for both.
int route_dump(int family, std::vector<route_entry> &out) noexcept;
// Every IPv4/IPv6 neighbour; family 0 for both.
int neigh_dump(int family, std::vector<neigh_entry> &out) noexcept;
int link_get(std::string_view name, link_info &out) noexcept;

} // namespace rore_ip
