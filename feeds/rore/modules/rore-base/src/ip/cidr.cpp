/*
 * Parses, prints and calculates with IPv4, IPv6 and MAC addresses held in one value type: a
 * family, octets in network order from the front of a 16-byte array, a prefix length and an
 * interface scope. Text is split at "/" and "%" and tried as each family in turn; the family then
 * fixes the width that the later steps work on. Range functions build on a prefix mask, and the
 * host limits add saturating arithmetic to it. Failure is reported by an empty optional or false,
 * without exceptions.
 */
#include "cidr.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <libvane/text.h>

namespace rore_ip {

namespace {

constexpr std::size_t text_limit = 93;

// inet_pton and if_nametoindex want C strings; the pieces of the parsed text
// are copied into one of these first. A piece holding a NUL byte is not
// usable: the C string would end early and the rest would go unread.
struct cstr {
	char buf[text_limit + 1];
	bool usable;
	// Text beyond the limit is cut so that the buffer stays terminated, but marked unusable, so
	// callers must test the flag before they read the buffer.
	explicit cstr(std::string_view s) noexcept
	{
		std::size_t n = std::min(s.size(), text_limit);
		std::memcpy(buf, s.data(), n);
		buf[n] = '\0';
		usable = s.size() <= text_limit && std::memchr(buf, '\0', n) == nullptr;
	}
};

// Six octets of one or two hex digits, all separated by ':' or all by '-'.
bool parse_mac(std::string_view s, std::uint8_t *out) noexcept
{
	std::size_t i = 0;
	char sep = 0;
	for (int octet = 0; octet < 6; ++octet) {
		if (octet > 0) {
			if (i >= s.size() || (s[i] != ':' && s[i] != '-'))
				return false;
			if (sep == 0)
				sep = s[i];
			else if (s[i] != sep)
				return false;
			++i;
		}
		int v = 0, digits = 0;
		while (i < s.size() && digits < 2 && vane::hex_value(s[i]) >= 0) {
			v = v * 16 + vane::hex_value(s[i]);
			++i;
			++digits;
		}
		if (digits == 0)
			return false;
		out[octet] = static_cast<std::uint8_t>(v);
	}
	// Anything left over, such as a seventh octet or a third digit in the last one, refuses the
	// text.
	return i == s.size();
}

// The caller's buffer must hold 16 bytes when the family may be IPv6.
bool parse_family(std::uint16_t family, std::string_view s, std::uint8_t *out) noexcept
{
	cstr c(s);
	if (!c.usable)
		return false;
	switch (family) {
	case family_ipv4:
		return inet_pton(AF_INET, c.buf, out) == 1;
	case family_ipv6:
		return inet_pton(AF_INET6, c.buf, out) == 1;
	case family_mac:
		return parse_mac(s, out);
	default:
		return false;
	}
}

int leading_ones(const std::uint8_t *b, std::size_t len) noexcept
{
	int n = 0;
	for (std::size_t i = 0; i < len; ++i) {
		for (int bit = 7; bit >= 0; --bit) {
			if (!(b[i] & (1u << bit)))
				return n;
			++n;
		}
	}
	return n;
}

} // namespace

// An unknown family has width 0, which parse_prefix takes as a refusal and the octet loops as
// nothing to do.
int full_bits(std::uint16_t family) noexcept
{
	switch (family) {
	case family_ipv4:
		return 32;
	case family_ipv6:
		return 128;
	case family_mac:
		return 48;
	default:
		return 0;
	}
}

std::size_t addr_len(std::uint16_t family) noexcept
{
	return static_cast<std::size_t>(full_bits(family) / 8);
}

std::optional<int> parse_prefix(std::uint16_t family, std::string_view text) noexcept
{
	int full = full_bits(family);
	if (full == 0 || text.empty())
		return std::nullopt;
	if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
		int v = 0;
		for (char c : text) {
			v = v * 10 + (c - '0');
			// Tested after each digit, so v cannot overflow however long the number is.
			if (v > full)
				return std::nullopt;
		}
		return v;
	}
	std::uint8_t mask[16] = {};
	if (!parse_family(family, text, mask))
		return std::nullopt;
	return leading_ones(mask, addr_len(family));
}

std::optional<cidr> parse_cidr(std::string_view text) noexcept
{
	text = text.substr(0, std::min(text.size(), text_limit));
	std::string_view addr = text, prefix, scope;
	bool has_prefix = false, has_scope = false;
	// The slash is cut off before the percent sign is sought: "fe80::1%eth0/64" gives the address
	// fe80::1, the scope eth0 and the prefix 64.
	if (auto slash = text.find('/'); slash != std::string_view::npos) {
		addr = text.substr(0, slash);
		prefix = text.substr(slash + 1);
		has_prefix = true;
	}
	if (auto pct = addr.find('%'); pct != std::string_view::npos) {
		scope = addr.substr(pct + 1);
		addr = addr.substr(0, pct);
		has_scope = true;
	}

	cidr c;
	// A MAC such as 00:11:22:33:44:55 fails as IPv6, which needs eight groups or a "::", and so
	// reaches the last family.
	for (std::uint16_t f : {family_ipv4, family_ipv6, family_mac}) {
		if (parse_family(f, addr, c.addr.data())) {
			c.family = f;
			break;
		}
	}
	if (c.family == 0)
		return std::nullopt;
	c.bits = static_cast<std::int16_t>(full_bits(c.family));

	if (has_scope) {
		// A scope is accepted on link-local IPv6 addresses only.
		if (!is6linklocal(c))
			return std::nullopt;
		cstr name(scope);
		// if_nametoindex returns 0 for an unknown interface, so 0 stands for every failure here.
		unsigned idx = scope.empty() || !name.usable ? 0 : if_nametoindex(name.buf);
		if (idx == 0)
			return std::nullopt;
		c.scope = idx;
	}
	if (has_prefix) {
		auto p = parse_prefix(c.family, prefix);
		if (!p)
			return std::nullopt;
		c.bits = static_cast<std::int16_t>(*p);
	}
	return c;
}

// The number fills the last four octets, lowest byte last: 1 in IPv4 is 0.0.0.1. The family must
// be a known one, or the index would run below zero.
cidr from_number(std::uint16_t family, std::uint32_t n) noexcept
{
	cidr c;
	c.family = family;
	c.bits = static_cast<std::int16_t>(full_bits(family));
	std::size_t end = addr_len(family);
	for (std::size_t i = 0; i < 4; ++i)
		c.addr[end - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
	return c;
}

// The buffer must hold format_max bytes. The returned length leaves out the terminating NUL.
std::size_t format(const cidr &c, char *buf) noexcept
{
	const std::uint8_t *a = c.addr.data();
	int n = 0;
	switch (c.family) {
	case family_ipv4:
		n = std::snprintf(buf, format_max, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
		break;
	case family_mac:
		n = std::snprintf(buf, format_max, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
		break;
	case family_ipv6: {
		static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
		if (std::memcmp(a, mapped, 12) == 0) {
			n = std::snprintf(buf, format_max, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
			break;
		}
		unsigned w[8];
		for (int i = 0; i < 8; ++i)
			w[i] = static_cast<unsigned>(a[2 * i] << 8 | a[2 * i + 1]);
		// The longest run of two or more zero groups (the first on a tie) is
		// written as "::".
		int best = -1, best_len = 0;
		for (int i = 0; i < 8;) {
			if (w[i] != 0) {
				++i;
				continue;
			}
			int j = i;
			while (j < 8 && w[j] == 0)
				++j;
			// For 1:0:0:2:0:0:0:3 the run at 1 has length 2 and the one at 4 has length 3, so the
			// second wins and the text is 1:0:0:2::3.
			if (j - i > best_len && j - i >= 2) {
				best = i;
				best_len = j - i;
			}
			i = j;
		}
		for (int i = 0; i < 8; ++i) {
			if (i == best) {
				n += std::snprintf(buf + n, format_max - static_cast<std::size_t>(n), "::");
				// One less than the run, because the loop's own increment steps over the last
				// group.
				i += best_len - 1;
				continue;
			}
			// The group right after "::" gets no colon, since the run already ended with one.
			const char *sep = (i > 0 && i != best + best_len) ? ":" : "";
			n += std::snprintf(buf + n, format_max - static_cast<std::size_t>(n), "%s%x", sep, w[i]);
		}
		break;
	}
	default:
		buf[0] = '\0';
		return 0;
	}
	// An interface that no longer has a name is written by its index.
	if (c.scope != 0) {
		char name[IF_NAMESIZE];
		if (if_indextoname(c.scope, name))
			n += std::snprintf(buf + n, format_max - static_cast<std::size_t>(n), "%%%s", name);
		else
			n += std::snprintf(buf + n, format_max - static_cast<std::size_t>(n), "%%%u", c.scope);
	}
	// A full-length prefix is left out, so a single host prints as a bare address.
	if (c.bits < full_bits(c.family))
		n += std::snprintf(buf + n, format_max - static_cast<std::size_t>(n), "/%d", c.bits);
	return static_cast<std::size_t>(n);
}

std::array<std::uint8_t, 16> prefix_mask(std::uint16_t family, int p) noexcept
{
	std::array<std::uint8_t, 16> m{};
	std::size_t len = addr_len(family);
	// For p = 20 two octets become 255, then the remaining 4 bits give 0xff00 >> 4, cut to 0xf0:
	// 255.255.240.0. A p of zero or less leaves the mask empty.
	for (std::size_t i = 0; i < len && p > 0; ++i, p -= 8)
		m[i] = static_cast<std::uint8_t>(p >= 8 ? 0xffu : 0xff00u >> p);
	return m;
}

cidr network(const cidr &c, int p) noexcept
{
	cidr r = c;
	auto m = prefix_mask(c.family, p);
	for (std::size_t i = 0; i < addr_len(c.family); ++i)
		r.addr[i] &= m[i];
	r.bits = static_cast<std::int16_t>(full_bits(c.family));
	return r;
}

// Sets the bits that network clears, so the same input gives 192.168.15.255.
cidr last_addr(const cidr &c, int p) noexcept
{
	cidr r = c;
	auto m = prefix_mask(c.family, p);
	for (std::size_t i = 0; i < addr_len(c.family); ++i)
		r.addr[i] |= static_cast<std::uint8_t>(~m[i]);
	r.bits = static_cast<std::int16_t>(full_bits(c.family));
	return r;
}

cidr netmask(const cidr &c, int p) noexcept
{
	cidr r;
	r.family = c.family;
	r.bits = static_cast<std::int16_t>(full_bits(c.family));
	r.addr = prefix_mask(c.family, p);
	return r;
}

cidr min_host(const cidr &c) noexcept
{
	cidr r = network(c, c.bits);
	if (c.bits < full_bits(c.family))
		add(r, from_number(c.family, 1));
	return r;
}

cidr max_host(const cidr &c) noexcept
{
	cidr r = last_addr(c, c.bits);
	if (c.family == family_ipv4 && c.bits < 32)
		sub(r, from_number(c.family, 1));
	return r;
}

// A wider range never fits in a narrower one, so lengths are compared first; then only bits under
// the outer prefix may decide. Scopes are not compared.
bool contains(const cidr &outer, const cidr &inner) noexcept
{
	if (outer.family != inner.family || inner.bits < outer.bits)
		return false;
	auto m = prefix_mask(outer.family, outer.bits);
	for (std::size_t i = 0; i < addr_len(outer.family); ++i)
		if ((outer.addr[i] ^ inner.addr[i]) & m[i])
			return false;
	return true;
}

int compare(const cidr &a, const cidr &b) noexcept
{
	if (a.family != b.family)
		return a.family < b.family ? -1 : 1;
	return std::memcmp(a.addr.data(), b.addr.data(), addr_len(a.family));
}

bool add(cidr &a, const cidr &b) noexcept
{
	if (a.family != b.family)
		return false;
	std::size_t len = addr_len(a.family);
	unsigned carry = 0;
	for (std::size_t i = len; i-- > 0;) {
		unsigned s = a.addr[i] + b.addr[i] + carry;
		a.addr[i] = static_cast<std::uint8_t>(s);
		carry = s >> 8;
	}
	if (carry) {
		std::fill_n(a.addr.begin(), len, 0xff);
		return false;
	}
	return true;
}

// The mirror of add: a result below zero is held at all zeros and returns false.
bool sub(cidr &a, const cidr &b) noexcept
{
	if (a.family != b.family)
		return false;
	std::size_t len = addr_len(a.family);
	int borrow = 0;
	for (std::size_t i = len; i-- > 0;) {
		int d = a.addr[i] - b.addr[i] - borrow;
		borrow = d < 0;
		a.addr[i] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
	}
	if (borrow) {
		std::fill_n(a.addr.begin(), len, 0);
		return false;
	}
	return true;
}

bool is4rfc1918(const cidr &c) noexcept
{
	const auto &a = c.addr;
	// The mask keeps the upper half of the second octet, so 172.16 to 172.31 match and 172.32 does
	// not.
	return c.family == family_ipv4 &&
	       (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168));
}

bool is4linklocal(const cidr &c) noexcept
{
	return c.family == family_ipv4 && c.addr[0] == 169 && c.addr[1] == 254;
}

bool is6linklocal(const cidr &c) noexcept
{
	// Ten bits are fixed, so the second octet may run from 0x80 to 0xbf.
	return c.family == family_ipv6 && c.addr[0] == 0xfe && (c.addr[1] & 0xc0) == 0x80;
}

bool is6mapped4(const cidr &c) noexcept
{
	static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
	return c.family == family_ipv6 && std::memcmp(c.addr.data(), mapped, 12) == 0;
}

std::optional<cidr> mapped4(const cidr &c) noexcept
{
	if (!is6mapped4(c))
		return std::nullopt;
	cidr r;
	r.family = family_ipv4;
	std::copy_n(c.addr.begin() + 12, 4, r.addr.begin());
	r.bits = static_cast<std::int16_t>(c.bits <= 32 ? c.bits : 32);
	return r;
}

// Builds the EUI-64 form: ff:fe goes between the two halves of the MAC, so 00:11:22:33:44:55
// becomes fe80::211:22ff:fe33:4455.
std::optional<cidr> to_linklocal(const cidr &mac) noexcept
{
	if (mac.family != family_mac)
		return std::nullopt;
	cidr r;
	r.family = family_ipv6;
	r.bits = 128;
	r.scope = mac.scope;
	r.addr[0] = 0xfe;
	r.addr[1] = 0x80;
	// Flips the universal/local bit; to_mac applies the same XOR to restore it.
	r.addr[8] = mac.addr[0] ^ 0x02;
	r.addr[9] = mac.addr[1];
	r.addr[10] = mac.addr[2];
	r.addr[11] = 0xff;
	r.addr[12] = 0xfe;
	r.addr[13] = mac.addr[3];
	r.addr[14] = mac.addr[4];
	r.addr[15] = mac.addr[5];
	return r;
}

// Stricter than is6linklocal: the first 64 bits must be exactly fe80:: and ff:fe must sit in the
// middle, or no MAC can be recovered. The scope is not carried over.
std::optional<cidr> to_mac(const cidr &ip6) noexcept
{
	static constexpr std::uint8_t ll64[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
	const auto &a = ip6.addr;
	if (ip6.family != family_ipv6 || std::memcmp(a.data(), ll64, 8) != 0 || a[11] != 0xff || a[12] != 0xfe)
		return std::nullopt;
	cidr r;
	r.family = family_mac;
	r.bits = 48;
	r.addr[0] = a[8] ^ 0x02;
	r.addr[1] = a[9];
	r.addr[2] = a[10];
	r.addr[3] = a[13];
	r.addr[4] = a[14];
	r.addr[5] = a[15];
	return r;
}

} // namespace rore_ip
