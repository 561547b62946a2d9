// Neighbour-discovery option types and flags, and the one walk over the
// options of a router solicitation or advertisement.
//
// The option types, the RA header flags and the prefix flags the system
// header names are used under those names (ND_OPT_SOURCE_LINKADDR,
// ND_RA_FLAG_MANAGED, ND_OPT_PI_FLAG_ONLINK, ...); the ones it lacks are
// named here.
#pragma once

#include <netinet/icmp6.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include <libvane/reader.h>

// Option types the system header does not name.
constexpr std::uint8_t nd_opt_route_info = 24; // route information
constexpr std::uint8_t nd_opt_rdnss = 25;      // recursive DNS servers
constexpr std::uint8_t nd_opt_dnssl = 31;      // DNS search list

// RA header flag byte: the proxy flag of a relayed advertisement, and the
// default router preference (also the preference bits of a route option).
constexpr std::uint8_t nd_ra_flag_proxy = 0x04;
constexpr std::uint8_t nd_ra_pref_high = 0x08;
constexpr std::uint8_t nd_ra_pref_low = 0x18;

// The flag byte of a neighbour advertisement: solicited, not a router, no
// override.
constexpr std::uint8_t nd_na_flag_solicited = 0x40;

// One option: its type, its whole bytes (header included) and where it
// starts in the message.
struct nd_option {
	std::uint8_t type;
	std::span<const std::uint8_t> bytes;
	std::size_t offset;
};

// Walks the options of `msg` from byte `start` on, calling f(nd_option)
// for each. False (after the options before it) when an option is empty or
// runs past the end: such a message is dropped as a whole.
template <class F>
bool nd_for_each_option(std::span<const std::uint8_t> msg, std::size_t start, F f)
{
	vane::byte_reader r(msg);
	if (!r.skip(start))
		return false;
	while (!r.empty()) {
		std::size_t off = r.offset();
		auto type = r.u8(), units = r.u8();
		if (!type || !units || *units == 0 || !r.skip(*units * 8u - 2))
			return false;
		f(nd_option{*type, msg.subspan(off, *units * 8u), off});
	}
	return r.ok();
}
