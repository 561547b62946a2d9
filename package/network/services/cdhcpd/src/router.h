// The router module's pure rules, exposed for the unit tests.
#pragma once

#include <cstdio>
#include <span>
#include <vector>

#include "cdhcpd.h"

struct ra_timing {
	uint32_t maxival;  // seconds
	uint32_t minival;  // seconds
	uint32_t lifetime; // router lifetime, seconds
};

// Interval and router lifetime from the options and the smallest valid
// lifetime among the announced prefixes.
ra_timing router_timing(uint32_t ra_maxinterval, uint32_t ra_mininterval, int32_t ra_lifetime, uint32_t minvalid);
// The delay to the next periodic RA in ms, from a random 32-bit value.
uint32_t router_delay(const ra_timing &t, uint32_t random, uint32_t ra_sent);

// What the RAs need of /proc/net/ipv6_route: whether a default route through
// a device other than lo exists, and the unreachable routes without next hop
// (as installed for a delegated prefix), in file order.
struct ra_routes {
	bool default_route = false;
	struct reject {
		uint8_t prefix[8]; // the first 64 bits of the destination
		uint8_t len;
	};
	std::vector<reject> rejects;
};
ra_routes router_parse_routes(FILE *fp);
// Sets dprefix on the first address each unreachable route covers.
void router_apply_routes(const ra_routes &routes, std::span<ipaddr_entry> addrs);
// Both at once: true when there is a default route.
bool router_read_routes(FILE *fp, std::span<ipaddr_entry> addrs);

// Largest RA the daemon sends: one IPv6 packet of the minimum link MTU.
constexpr size_t RA_MAX_SIZE = 1280 - 40;
