// The RA interval, delay and lifetime rules and the route-file reader fed
// lines as the kernel writes /proc/net/ipv6_route.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "router.h"

namespace {

TEST(CdhcpdRouterTiming, Table)
{
	// The rows fix the order of the limits. With 2/1 the maximum rises to 4 and the minimum to 3.
	// With 10/9 the minimum exceeds three quarters of the maximum and becomes 10 / 3 = 3, while
	// below 9 it takes the maximum itself, as in 8/8. A minvalid of 0 first pushes the maximum to
	// 4, and the minimum of 200 then follows it to 4.
	struct {
		uint32_t maxint, minint;
		// -1 derives the lifetime as three times the resulting maximum, 0 stays 0, and other
		// values are held between that maximum and 9000: 5 becomes 200, 10000 becomes 9000.
		int32_t lifetime;
		// The shortest prefix validity caps the maximum at a third of it: 600 / 3 = 200, whose own
		// third, 66, is the minimum.
		uint32_t minvalid;
		uint32_t want_max, want_min, want_life;
	} cases[] = {
		{600, 200, -1, cdhcpd_infinite, 600, 200, 1800},
		{600, 200, -1, 600, 200, 66, 600}, // one prefix valid 600 s
		{2, 1, -1, cdhcpd_infinite, 4, 3, 12},
		{5000, 200, -1, cdhcpd_infinite, 1800, 200, 5400},
		{600, 200, 0, cdhcpd_infinite, 600, 200, 0},
		{200, 100, 5, cdhcpd_infinite, 200, 100, 200},
		{200, 100, 10000, cdhcpd_infinite, 200, 100, 9000},
		{200, 100, 300, cdhcpd_infinite, 200, 100, 300},
		{8, 7, -1, cdhcpd_infinite, 8, 8, 24}, // min above 3/4 of a max below 9
		{10, 9, -1, cdhcpd_infinite, 10, 3, 30},
		{600, 200, -1, 0, 4, 4, 12},
	};
	for (auto &c : cases) {
		ra_timing t = router_timing(c.maxint, c.minint, c.lifetime, c.minvalid);
		EXPECT_EQ(t.maxival, c.want_max) << c.maxint << "/" << c.minint << "/" << c.minvalid;
		EXPECT_EQ(t.minival, c.want_min) << c.maxint << "/" << c.minint << "/" << c.minvalid;
		EXPECT_EQ(t.lifetime, c.want_life) << c.maxint << "/" << c.minint << "/" << c.lifetime;
	}
}

TEST(CdhcpdRouterDelay, RangesAndFirstCap)
{
	// After the limits tested above these hold 3 to 4, 200 to 600 and 8 to 8 seconds. The last has
	// no span at all, yet its delay must still stay under 8500 ms.
	ra_timing small = router_timing(2, 1, -1, cdhcpd_infinite);
	ra_timing big = router_timing(600, 200, -1, cdhcpd_infinite);
	ra_timing equal = router_timing(8, 7, -1, cdhcpd_infinite);
	// The random values include both ends of the 32-bit range and the sign bit, so signed or
	// overflowing arithmetic would leave the expected range.
	for (uint32_t r : {0u, 1u, 999u, 1000u, 12345u, 0x7fffffffu, 0xffffffffu, 0x80000000u}) {
		uint32_t d = router_delay(small, r, 5);
		EXPECT_GE(d, 3000u);
		EXPECT_LE(d, 3999u);
		d = router_delay(big, r, 5);
		EXPECT_GE(d, 200000u);
		EXPECT_LT(d, 600000u);
		// Calls with a third argument of 0 or 1 are capped at 16 s; with 5 the full interval
		// applies.
		EXPECT_LE(router_delay(big, r, 0), 16000u);
		EXPECT_LE(router_delay(big, r, 1), 16000u);
		d = router_delay(equal, r, 5);
		EXPECT_GE(d, 8000u);
		EXPECT_LT(d, 8500u);
	}
	// 200 s minimum is 200000 ms, and the random value 1000 shows up as the offset on top.
	EXPECT_EQ(router_delay(big, 1000, 5), 201000u);
}

// Value-initialisation leaves dprefix at 0, which the tests below read as "no delegated route
// found".
ipaddr_entry addr(const char *a, uint8_t prefix)
{
	ipaddr_entry e{};
	inet_pton(AF_INET6, a, &e.addr.in6);
	e.prefix = prefix;
	e.valid = e.preferred = cdhcpd_infinite;
	return e;
}

// The stream reads straight from the string's buffer, and mode "r" keeps it from being written
// despite the const_cast.
bool read(const std::string &text, std::vector<ipaddr_entry> &addrs)
{
	FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
	bool r = router_read_routes(fp, addrs);
	std::fclose(fp);
	return r;
}

// Lines as a Linux kernel prints them (main and local tables).
const char *lo_null = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
		      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
// Fields are destination, prefix length, source, source length, next hop, metric, reference count,
// use count, flags and device. The numbers are hexadecimal, so lengths 40, 30, 38 and 80 below
// mean /64, /48, /56 and /128.
const char *def_via = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
		      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     eth1\n";
const char *onlink64 = "20010db8000100000000000000000000 40 00000000000000000000000000000000 00 "
		       "00000000000000000000000000000000 00000100 00000001 00000000 00000001       r0\n";
const char *unreach48 = "20010db8000500000000000000000000 30 00000000000000000000000000000000 00 "
			"00000000000000000000000000000000 00000400 00000001 00000000 00200200       lo\n";
const char *unreach56 = "20010db8000512000000000000000000 38 00000000000000000000000000000000 00 "
			"00000000000000000000000000000000 00000400 00000001 00000000 00200200       lo\n";
// Differs from unreach48 in the flags alone, 00000200 against 00200200, so that difference decides
// whether the route is used.
const char *blackhole = "20010db8000500000000000000000000 30 00000000000000000000000000000000 00 "
			"00000000000000000000000000000000 00000400 00000001 00000000 00000200       lo\n";
const char *local = "20010db8000100000000000000000001 80 00000000000000000000000000000000 00 "
		    "00000000000000000000000000000000 00000000 00000002 00000000 80200001       lo\n";

TEST(CdhcpdRouteFile, DefaultRoute)
{
	std::vector<ipaddr_entry> none;
	// lo_null also has destination ::/0, so matching on the destination alone would wrongly report
	// a default route here.
	EXPECT_FALSE(read(std::string(lo_null) + onlink64 + local, none));
	EXPECT_TRUE(read(std::string(onlink64) + def_via + lo_null, none));
	EXPECT_FALSE(read("", none));
	EXPECT_FALSE(read("garbage line\n\n", none));
}

TEST(CdhcpdRouteFile, DelegatedPrefixRoute)
{
	std::vector<ipaddr_entry> addrs = {addr("2001:db8:1::1", 64), addr("2001:db8:5:1::1", 64),
					   addr("2001:db8:5:2::1", 64), addr("2001:db8:5:1200::1", 80)};
	read(std::string(onlink64) + unreach48 + local, addrs);
	EXPECT_EQ(addrs[0].dprefix, 0);
	EXPECT_EQ(addrs[1].dprefix, 48); // the first covered address only
	EXPECT_EQ(addrs[2].dprefix, 0);
	EXPECT_EQ(addrs[3].dprefix, 0); // longer than /64

	// The previous read left 48 in the second entry, which would hide the result of the next one.
	for (auto &a : addrs)
		a.dprefix = 0;
	read(blackhole, addrs); // no reject flag
	for (auto &a : addrs)
		EXPECT_EQ(a.dprefix, 0);

	// The /56 is 2001:db8:5:1200::, so it covers group 1234 (high byte 0x12) but not group 1; the
	// /48 covers both.
	std::vector<ipaddr_entry> two = {addr("2001:db8:5:1234::1", 64), addr("2001:db8:5:1::1", 64)};
	read(std::string(unreach56) + unreach48, two);
	// Each route marks the first address it covers; a later, shorter route
	// covering the same address marks it again.
	EXPECT_EQ(two[0].dprefix, 48);
	// The /48 covers this address too but stopped at the first match.
	EXPECT_EQ(two[1].dprefix, 0);
	std::vector<ipaddr_entry> three = {addr("2001:db8:5:1234::1", 64), addr("2001:db8:5:1::1", 64)};
	read(std::string(unreach48) + unreach56, three);
	// With the lines swapped the /56 is read last and wins, so the result follows file order and
	// not prefix length.
	EXPECT_EQ(three[0].dprefix, 56);

	// An address with a shorter prefix than the route is not covered.
	std::vector<ipaddr_entry> short_prefix = {addr("2001:db8:5::1", 44)};
	// The address lies inside the /48, but its own /44 is wider than the route.
	read(unreach48, short_prefix);
	EXPECT_EQ(short_prefix[0].dprefix, 0);
}

} // namespace
