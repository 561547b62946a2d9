// The pure rules of the core: lease times, host ids, host names, hex text,
// bit-wise compares and DNS names.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "cdhcpd.h"

namespace {

TEST(CdhcpdLeasetime, Table)
{
	// Results below 60 rise to 60 and large ones stop at the 32-bit maximum: 100000w would be
	// 60480000000 seconds. -1 marks refused text. An unknown unit is refused after 5 but not after
	// 0, which gives the minimum, as does text with no number. Fractions are dropped after the
	// unit is applied, so 1.5h is 5400 and 61.7 is 61.
	struct {
		const char *text;
		int64_t want;
	} cases[] = {
		{"infinite", 4294967295LL},
		{"0", 60},
		{"30", 60},
		{"59.9", 60},
		{"60", 60},
		{"2h", 7200},
		{"12h", 43200},
		{"90m", 5400},
		{"1d", 86400},
		{"2w", 1209600},
		{"100s", 100},
		{"1.5h", 5400},
		{"61.7", 61},
		{"5x", -1},
		{"1hh", -1},
		{"0x", 60},
		{"abc", 60},
		{"nan", -1},
		{"100000w", 4294967295LL},
		{"-5", 60},
	};
	for (auto &c : cases)
		EXPECT_EQ(cdhcpd_parse_leasetime(c.text), c.want) << c.text;
}

TEST(CdhcpdHostid, FromIpv4LastByte)
{
	// The decimal digits of the last byte are reread as hexadecimal digits: .123 gives 0x123, not
	// 0x7b, so the host id looks like the IPv4 address when printed.
	struct {
		const char *ip;
		uint32_t want;
	} cases[] = {
		{"192.168.1.123", 0x123}, {"10.0.0.7", 0x7},   {"10.0.0.0", 0},
		{"10.0.0.255", 0x255},    {"10.0.0.99", 0x99}, {"10.0.0.100", 0x100},
	};
	for (auto &c : cases) {
		struct in_addr a;
		inet_pton(AF_INET, c.ip, &a);
		EXPECT_EQ(cdhcpd_hostid_from_ipv4(a), c.want) << c.ip;
	}
}

TEST(CdhcpdHostname, Table)
{
	// 63 is the longest label DNS allows, so these two sit on either side of the limit, which
	// applies per label: two labels of 63 joined by a dot pass.
	std::string l63(63, 'a'), l64(64, 'a');
	struct {
		std::string name;
		bool ok;
	} cases[] = {
		{"host", true},   {"host.lan", true},      {"host.lan.", true}, {"a-b_c", true},      {"-host", false},
		{"host-", false}, {"_x", false},           {"x_", false},       {"", false},          {".", false},
		{"a..b", false},  {"a.b..", false},        {"ho st", false},    {"h\xc3\xa9", false}, {l63, true},
		{l64, false},     {l63 + "." + l63, true}, {"x." + l64, false}, {"1234", true},       {"a.-b", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(cdhcpd_valid_hostname(c.name.c_str()), c.ok) << c.name;
}

TEST(CdhcpdHex, Unhexlify)
{
	// len limits the bytes written, and reaching it is no error: "aabbcc" with 2 yields two bytes.
	// Colons and dashes are skipped, while an odd digit count or a non-hex character gives -1.
	struct {
		const char *text;
		size_t len;
		int want;
		const char *bytes;
	} cases[] = {
		{"0001", 8, 2, "\x00\x01"}, {"00:01:aB", 8, 3, "\x00\x01\xab"}, {"0g", 8, -1, ""},
		{"abc", 8, -1, ""},         {"aabbcc", 2, 2, "\xaa\xbb"},       {"", 8, 0, ""},
		{"--12--", 8, 1, "\x12"},
	};
	for (auto &c : cases) {
		uint8_t out[16] = {};
		int n = cdhcpd_unhexlify(out, c.len, c.text);
		EXPECT_EQ(n, c.want) << c.text;
		// A result of -1 cast to size_t would become a huge compare length.
		if (n > 0) {
			EXPECT_EQ(std::memcmp(out, c.bytes, static_cast<size_t>(n)), 0) << c.text;
		}
	}
	// Four bytes make eight digits, plus the terminating NUL.
	char hex[9];
	const uint8_t raw[] = {0x00, 0xab, 0x10, 0xff};
	cdhcpd_hexlify(hex, raw, 4);
	EXPECT_STREQ(hex, "00ab10ff");
}

TEST(CdhcpdBits, CompareAndCopy)
{
	const uint8_t a[] = {0x20, 0x01, 0x0d, 0xb8, 0xff};
	const uint8_t b[] = {0x20, 0x01, 0x0d, 0xb9, 0x00};
	// 0xb8 and 0xb9 differ only in bit 32 counted from the start. The fifth bytes differ the other
	// way round, so a compare that read past 32 bits still has to rank a lower from the fourth
	// byte.
	EXPECT_EQ(cdhcpd_bmemcmp(a, b, 31), 0);
	EXPECT_NE(cdhcpd_bmemcmp(a, b, 32), 0);
	EXPECT_LT(cdhcpd_bmemcmp(a, b, 32), 0);
	EXPECT_EQ(cdhcpd_bmemcmp(a, b, 0), 0);
	uint8_t d[5] = {0, 0, 0, 0x0f, 0};
	cdhcpd_bmemcpy(d, a, 28);
	// The low bits of the last destination byte stay.
	EXPECT_EQ(d[3], 0xbf);
	EXPECT_EQ(d[2], 0x0d);
	EXPECT_EQ(d[4], 0);
}

TEST(CdhcpdMac, Print)
{
	const uint8_t mac[12] = {0x02, 0x00, 0x5e, 0x10, 0xab, 0xcd, 1, 2, 3, 4, 5, 6};
	EXPECT_STREQ(cdhcpd_print_mac(mac, 6), "02:00:5e:10:ab:cd");
	// Twelve bytes go in, but the expected text stops after eleven.
	EXPECT_STREQ(cdhcpd_print_mac(mac, 12), "02:00:5e:10:ab:cd:01:02:03:04:05");
	EXPECT_STREQ(cdhcpd_print_mac(mac, 0), "");
}

TEST(CdhcpdDomain, Encode)
{
	uint8_t buf[256];
	ASSERT_EQ(cdhcpd_encode_domain("lan", buf, sizeof(buf)), 5);
	EXPECT_EQ(std::memcmp(buf, "\x03lan\x00", 5), 0);
	// 1 + 7 + 1 + 3 + 1 = 13: two length bytes, the letters and the closing zero. The trailing dot
	// adds nothing.
	ASSERT_EQ(cdhcpd_encode_domain("example.org.", buf, sizeof(buf)), 13);
	// The literal is split after \x07 because the e of "example" is a hex digit and would
	// otherwise be taken into the escape.
	EXPECT_EQ(std::memcmp(buf,
			      "\x07"
			      "example\x03org\x00",
			      13),
		  0);
	// One letter more than a DNS label may have, so encoding must report a negative value.
	std::string label64(64, 'x');
	EXPECT_LT(cdhcpd_encode_domain(label64.c_str(), buf, sizeof(buf)), 0);
}

} // namespace
