// NDP proxy decisions that depend only on packet bytes: the socket filter
// that lets only neighbour solicitations through, the checks a received
// solicitation must pass, the advertisement and probe sent, and which
// neighbour states count as known.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <linux/filter.h>
#include <netinet/in.h>

// Classic BPF over the IPv6 packet: accept ICMPv6 type 135, drop the rest.
std::array<sock_filter, 6> ndp_filter();

struct ndp_solicit {
	in6_addr src{}, dst{}, target{};
	bool dad = false; // sent from the unspecified address
};

// Parses a solicitation as the packet socket delivers it (IPv6 header
// first). nullopt when it is shorter than 64 bytes, not a solicitation, or
// its target is link-local, loopback or multicast.
std::optional<ndp_solicit> ndp_parse_solicit(std::span<const std::uint8_t> pkt);

// The solicitation is relayed from an interface: an external interface
// passes only duplicate address detection.
inline bool ndp_relayed_from(bool external, const ndp_solicit &ns)
{
	return !external || ns.dad;
}

// The daemon answers itself only a unicast solicitation from a link-local
// source for a target it holds a proxy entry for on that interface.
bool ndp_should_answer(const ndp_solicit &ns, bool proxy_entry_here);

// Solicited neighbour advertisement for `target` with our link-layer
// address (checksum left to the kernel).
std::array<std::uint8_t, 32> ndp_build_advert(const in6_addr &target, const std::array<std::uint8_t, 6> &mac);

// The echo request used to make the kernel resolve a target.
std::array<std::uint8_t, 8> ndp_build_probe();

// Neighbour states that make an entry worth proxying: reachable, stale,
// delay, probe, no-ARP, permanent.
inline bool ndp_state_known(std::uint16_t nud_state)
{
	return nud_state & 0xde;
}
// The neighbour event is about a proxy entry.
inline bool ndp_is_proxy_entry(std::uint8_t ntf_flags)
{
	return ntf_flags & 0x08;
}
