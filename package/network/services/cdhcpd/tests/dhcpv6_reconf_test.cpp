// HMAC-MD5 and the RECONFIGURE message.
#include <libvane/md5.h>
#include <gtest/gtest.h>

#include <libvane/reader.h>

#include "dhcpv6_test_util.h"
#include "reconf.h"

using namespace t6;

TEST(dhcpv6_reconf, hmac_md5_known_answers)
{
	// RFC 2202 section 2.
	struct {
		// The 80-byte key of the last case is longer than MD5's 64-byte block, so HMAC has to hash
		// the key before using it. The shorter keys are padded instead.
		bytes key, data;
		const char *digest;
	} cases[] = {
		{bytes(16, 0x0b), bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}, "9294727a3638bb1c13f48ef8158bfc9d"},
		{bytes{'J', 'e', 'f', 'e'},
		 [] {
			 std::string s = "what do ya want for nothing?";
			 return bytes(s.begin(), s.end());
		 }(),
		 "750c783e6ab0b503eaa86e310a5db738"},
		{bytes(16, 0xaa), bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
		{bytes(80, 0xaa),
		 [] {
			 std::string s = "Test Using Larger Than Block-Size Key - Hash Key First";
			 return bytes(s.begin(), s.end());
		 }(),
		 "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
	};
	for (auto &c : cases) {
		auto d = md5_hmac(c.key, c.data);
		EXPECT_EQ(dhcpv6::hexlify(d), c.digest);
	}
}

TEST(dhcpv6_reconf, message_is_signed_over_itself)
{
	std::array<std::uint8_t, 16> key;
	for (unsigned i = 0; i < 16; ++i)
		key[i] = static_cast<std::uint8_t>(i * 7);
	// The replay value is the two numbers one after the other, each in network byte order.
	auto replay = reconf_replay(0x11223344, 5);
	EXPECT_EQ(bytes(replay.begin(), replay.end()), (bytes{0x11, 0x22, 0x33, 0x44, 0, 0, 0, 5}));
	auto m = reconf_build({2, 1, 2, 3, 4, 5}, key, duid_ll(1), replay);
	ASSERT_FALSE(m.empty());
	EXPECT_EQ(m[0], dhcpv6::RECONFIGURE);
	auto o = reply_options(m);
	ASSERT_EQ(o.size(), 4u);
	EXPECT_EQ(o[0].data, (bytes{0, 3, 0, 1, 2, 1, 2, 3, 4, 5}));
	EXPECT_EQ(o[1].code, dhcpv6::OPT_RECONF_MSG);
	EXPECT_EQ(o[1].data, (bytes{dhcpv6::RENEW}));
	ASSERT_EQ(o[2].code, dhcpv6::OPT_AUTH);
	// 28 bytes are 3 bytes of protocol, algorithm and replay method, 8 of replay value, 1 type
	// byte at index 11 and 16 of digest from index 12.
	ASSERT_EQ(o[2].data.size(), 28u);
	EXPECT_EQ(o[2].data[11], 2);
	EXPECT_EQ(o[3].data, duid_ll(1));
	// Zero the digest and recompute it.
	bytes digest(o[2].data.begin() + 12, o[2].data.end());
	bytes zeroed = m;
	// Offset of the digest in the message: 4 for the header, 14 for the server id option (4 + 10),
	// 5 for the message type option (4 + 1), 4 for the authentication option's header and 12 up to
	// the digest, 39 in all.
	std::ptrdiff_t at = 4 + 14 + 5 + 4 + 12;
	std::fill(zeroed.begin() + at, zeroed.begin() + at + 16, 0);
	auto want = md5_hmac(key, zeroed);
	EXPECT_EQ(digest, bytes(want.begin(), want.end()));
}

TEST(dhcpv6_reconf, resend_schedule)
{
	std::vector<long> got;
	// Counts 1 to 7 give 2000 ms doubled that many times, so 1 gives 4000 and 7 gives 256000.
	// Outside that range, at 0 and 8, the result is -1.
	for (int c = 0; c <= 8; ++c)
		got.push_back(reconf_rearm_ms(c));
	EXPECT_EQ(got, (std::vector<long>{-1, 4000, 8000, 16000, 32000, 64000, 128000, 256000, -1}));
}
