// Address values of rore.ip: IPv4, IPv6 and MAC addresses with a prefix
// length and (IPv6 link-local only) an interface scope. Plain value type and
// free functions; nothing here touches Lua, allocates or throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rore_ip {

inline constexpr std::uint16_t family_ipv4 = 2;
inline constexpr std::uint16_t family_ipv6 = 10;
inline constexpr std::uint16_t family_mac = 17;

struct cidr {
	std::array<std::uint8_t, 16> addr{};
	std::uint32_t scope = 0;   // interface index, IPv6 link-local only
	std::uint16_t family = 0;
	std::int16_t bits = 0;     // prefix length; full length when none given
};

// 32, 128 or 48; 0 for an unknown family.
int full_bits(std::uint16_t family) noexcept;
// Bytes of the address area in use: 4, 16 or 6.
std::size_t addr_len(std::uint16_t family) noexcept;

// Parses "addr[%scope][/prefix]" of any family (IPv4, then IPv6, then MAC).
// Only the first 93 characters are looked at. A scope must name an existing
// interface and is accepted on IPv6 link-local addresses only.
std::optional<cidr> parse_cidr(std::string_view text) noexcept;

// A prefix given as text: a decimal number up to the full length, or a mask
// of the family whose leading one bits are counted.
std::optional<int> parse_prefix(std::uint16_t family, std::string_view text) noexcept;

// The address whose last four bytes hold n in network byte order.
cidr from_number(std::uint16_t family, std::uint32_t n) noexcept;

// Canonical text: dotted quad, RFC 5952 IPv6 (IPv4-mapped in mixed
// notation), upper-case MAC; "%ifname" and "/bits" when present. buf must
// hold format_max bytes; returns the length written (without the NUL).
inline constexpr std::size_t format_max = 96;
std::size_t format(const cidr &c, char *buf) noexcept;

// The netmask of prefix p (p <= 0: all bits are host bits).
std::array<std::uint8_t, 16> prefix_mask(std::uint16_t family, int p) noexcept;

cidr network(const cidr &c, int p) noexcept;     // host bits cleared, full length
cidr last_addr(const cidr &c, int p) noexcept;   // host bits set, full length
cidr netmask(const cidr &c, int p) noexcept;     // the mask itself, no scope
cidr min_host(const cidr &c) noexcept;
cidr max_host(const cidr &c) noexcept;

bool contains(const cidr &outer, const cidr &inner) noexcept;
// Family first (IPv4 < IPv6 < MAC), then the address bytes; prefix and scope
// are not compared. Returns <0, 0 or >0.
int compare(const cidr &a, const cidr &b) noexcept;

// a += b / a -= b over the family's bytes. On overflow a becomes all ones
// (add) or all zeros (sub) and false is returned; different families leave a
// unchanged and return false.
bool add(cidr &a, const cidr &b) noexcept;
bool sub(cidr &a, const cidr &b) noexcept;

bool is4rfc1918(const cidr &c) noexcept;
bool is4linklocal(const cidr &c) noexcept;
bool is6linklocal(const cidr &c) noexcept;
bool is6mapped4(const cidr &c) noexcept;
std::optional<cidr> mapped4(const cidr &c) noexcept;
std::optional<cidr> to_linklocal(const cidr &mac) noexcept;
std::optional<cidr> to_mac(const cidr &ip6) noexcept;

} // namespace rore_ip
