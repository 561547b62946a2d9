// The router module's pure rules, exposed for the unit tests.
#pragma once

#include <cstdio>
#include <span>

#include "cdhcpd.h"

struct ra_timing {
	uint32_t maxival; // seconds
	uint32_t minival; // seconds
	uint32_t lifetime; // router lifetime, seconds
};

// Interval and router lifetime from the options and the smallest valid
// lifetime among the announced prefixes.
ra_timing router_timing(uint32_t ra_maxinterval, uint32_t ra_mininterval, int32_t ra_lifetime,
			uint32_t minvalid);
// The delay to the next periodic RA in ms, from a random 32-bit value.
uint32_t router_delay(const ra_timing &t, uint32_t random, uint32_t ra_sent);

// Reads /proc/net/ipv6_route lines: true when a default route through a
// device other than lo exists; sets dprefix on the addresses covered by an
// unreachable route (as installed for a delegated prefix).
bool router_read_routes(FILE *fp, std::span<ipaddr_entry> addrs);

// Largest RA the daemon sends: one IPv6 packet of the minimum link MTU.
constexpr size_t RA_MAX_SIZE = 1280 - 40;
