// Option values given on the command line, the option table's request
// filter and name expansion.
#include "rozud6a.h"

#include <gtest/gtest.h>

namespace {

// Checks the parsing of -x text, the filter for requested option codes, name expansion and hex
// decoding against bytes written out by hand. The table tests run their rows in a loop and print
// the row's text or code on failure. The functions are called directly, and no test here sets up
// client state first.
std::vector<std::uint8_t> bytes(std::initializer_list<int> l)
{
	std::vector<std::uint8_t> v;
	for (int b : l)
		v.push_back(static_cast<std::uint8_t>(b));
	return v;
}

// Each expected value is a complete option: 16-bit code, 16-bit length, then the value. Codes may
// be names or numbers in C notation, so 0x1f4 is 500 (01 f4) and 0310 is octal for 200.
TEST(Rozud6aOptionText, UsageExamples)
{
	struct {
		const char *text;
		std::vector<std::uint8_t> want;
	} cases[] = {
		{"0x1f4:ABBA", bytes({0x01, 0xf4, 0, 2, 0xab, 0xba})},
		{"15:office", bytes({0, 15, 0, 8, 0, 6, 'o', 'f', 'f', 'i', 'c', 'e'})},
		{"dns:2001:2001::1,2001:2001::2",
		 bytes({0, 23, 0,    32,   0x20, 0x01, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
			0, 1,  0x20, 0x01, 0x20, 0x01, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 2})},
		{"202:\"file\"", bytes({0, 202, 0, 4, 'f', 'i', 'l', 'e'})},
		{"202:'file'", bytes({0, 202, 0, 4, 'f', 'i', 'l', 'e'})},
		{"0310:de ad-be:ef", bytes({0, 200, 0, 4, 0xde, 0xad, 0xbe, 0xef})},
		{"search:example.com",
		 bytes({0, 24, 0, 13, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0})},
		{"userclass:a,bc", bytes({0, 15, 0, 7, 0, 1, 'a', 0, 2, 'b', 'c'})},
	};
	for (auto &c : cases) {
		auto got = option_from_text(c.text);
		// This has to stop the test, because the next line dereferences the optional.
		ASSERT_TRUE(got) << c.text;
		EXPECT_EQ(*got, c.want) << c.text;
	}
}

TEST(Rozud6aOptionText, Refused)
{
	for (const char *text : {
		     "3:00",                                            // IA_NA is built by the client itself
		     "clientid:0001",                                   // no such name
		     "23:",                                             // empty value
		     ":abcd",                                           // empty option
		     "search:a.com,b.com",                              // one domain only
		     "dns:2001::1,notanaddress", "70000:00", "500:abc", // odd hex digit count
		     "sipserver_d:a..b",                                // empty label
	     })
		EXPECT_FALSE(option_from_text(text)) << text;
}

// The answer depends on the message as well as the code: 82 goes into a Solicit but not a Request,
// 83 into an Information-Request but not a Solicit.
TEST(Rozud6aOptionTable, RequestFilter)
{
	struct {
		std::uint16_t code;
		std::uint8_t msg;
		bool want;
	} cases[] = {
		{23, MSG_SOLICIT, true},  {23, MSG_INFOREQ, true},  {82, MSG_SOLICIT, true},  {82, MSG_REQUEST, false},
		{83, MSG_INFOREQ, true},  {83, MSG_SOLICIT, false}, {32, MSG_RENEW, false},   {67, MSG_RENEW, true},
		{67, MSG_INFOREQ, false}, {3, MSG_SOLICIT, false},  {16, MSG_SOLICIT, false}, {999, MSG_REQUEST, true},
	};
	for (auto &c : cases)
		EXPECT_EQ(option_requested_in(c.code, c.msg), c.want) << c.code << " in " << int(c.msg);
}

TEST(Rozud6aNames, ExpandRefusesPointersAndKeepsShellTextAsData)
{
	auto list = bytes({3, 'l', 'a', 'n', 0, 4, '$', '(', 'x', ')', 0, 0xc0, 0x00});
	EXPECT_EQ(names_text(list), "lan \\$\\(x\\)");
	// The two names take 5 and 6 bytes, so index 11 is where the pointer c0 00 starts. names_text
	// above dropped that rest without losing the names before it.
	std::size_t pos = 11;
	EXPECT_FALSE(name_expand(list, pos));
	// The length byte promises 5 characters but only 2 follow.
	auto truncated = bytes({5, 'a', 'b'});
	pos = 0;
	EXPECT_FALSE(name_expand(truncated, pos));
	auto spaced = bytes({3, 'a', ' ', 'b', 0});
	// A space inside a name becomes \032 (decimal), since a bare one would look like the separator
	// between two names.
	EXPECT_EQ(names_text(spaced), "a\\032b");
}

TEST(Rozud6aHex, DecodeSkipsSeparators)
{
	EXPECT_EQ(*hex_decode("00:03-00 01"), bytes({0, 3, 0, 1}));
	EXPECT_FALSE(hex_decode("abc"));
}

} // namespace
