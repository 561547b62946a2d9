// Percent-encoding, percent-decoding and the header-attribute grammar.
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

using maybe = std::optional<std::string>;

// Takes ownership of r and frees it on return. A null result becomes nullopt, which is how the
// tables below spell "the call returned null". Reading r[n] checks the terminator just past the
// reported length, which matters for results with zero bytes inside.
maybe call(char *r, std::size_t n)
{
	std::unique_ptr<char, void (*)(void *)> owned(r, std::free);
	if (!r)
		return std::nullopt;
	EXPECT_EQ(r[n], '\0') << "result not zero-terminated";
	return std::string(r, n);
}

maybe encode(std::string_view in, int flags)
{
	std::size_t n = 0;
	char *r = lh_urlencode(in.data(), in.size(), &n, flags);
	return call(r, n);
}

// A length of 0 makes the library look for a terminator, so an empty input must still point at a
// zero byte. The tables hold std::string, which guarantees that.
maybe decode(std::string_view in, int flags)
{
	std::size_t n = 0;
	char *r = lh_urldecode(in.data(), in.size(), &n, flags);
	return call(r, n);
}

// A null name asks for the leading value, such as "form-data", instead of a parameter.
maybe attribute(std::string_view in, const char *name)
{
	std::size_t n = 0;
	char *r = lh_header_attribute(in.data(), in.size(), name, &n);
	return call(r, n);
}

struct codec_case {
	std::string input;
	int flags;
	maybe expected;
};

TEST(RorehttpCodec, EncodeTable)
{
	// LH_ENCODE_IF_NEEDED returns null when nothing would change, and this depends on the other
	// flags: "a/b?c=d" is left alone by itself but needs encoding with LH_ENCODE_FULL, which also
	// covers reserved characters. The input with a zero byte is built with an explicit length, or
	// it would end at that byte.
	const codec_case cases[] = {
		{"a b&c", LH_ENCODE_FULL, "a%20b%26c"},
		{"a b&c", LH_ENCODE_FULL | LH_ENCODE_SPACE_PLUS, "a+b%26c"},
		{"a b&c", 0, "a%20b&c"},
		{"a b&c", LH_ENCODE_SPACE_PLUS, "a+b&c"},
		{"abc", LH_ENCODE_IF_NEEDED, std::nullopt},
		{"abc", 0, "abc"},
		{"a/b?c=d", LH_ENCODE_IF_NEEDED, std::nullopt},
		{"a/b?c=d", LH_ENCODE_IF_NEEDED | LH_ENCODE_FULL, "a%2Fb%3Fc%3Dd"},
		{" ", LH_ENCODE_IF_NEEDED | LH_ENCODE_SPACE_PLUS, "+"},
		{"-_.!~*'()", LH_ENCODE_FULL | LH_ENCODE_IF_NEEDED, std::nullopt},
		{"#$&+,/:;=?@", LH_ENCODE_FULL, "%23%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
		{"#$&+,/:;=?@", 0, "#$&+,/:;=?@"},
		{"%\"<>[]\\^`{|}", 0, "%25%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
		{std::string("\0\x7f\x80\xff", 4), 0, "%00%7F%80%FF"},
		{"\xc3\xa9", LH_ENCODE_FULL, "%C3%A9"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(encode(c.input, c.flags), c.expected) << rh_test::escape(c.input) << " flags " << c.flags;
}

TEST(RorehttpCodec, DecodeTable)
{
	// A "%" without two hex digits after it is copied as it stands, or fails the call under
	// LH_DECODE_STRICT. In "%%41" only the first "%" is literal; scanning resumes right behind it
	// and "%41" becomes "A". "+" turns into a space only with LH_DECODE_PLUS, and "%zz" counts as
	// nothing to decode for LH_DECODE_IF_NEEDED.
	const codec_case cases[] = {
		{"%4g", 0, "%4g"},
		{"%4g", LH_DECODE_STRICT, std::nullopt},
		{"%41%62", 0, "Ab"},
		{"%4a%4A", 0, "JJ"},
		{"100%", 0, "100%"},
		{"100%", LH_DECODE_STRICT, std::nullopt},
		{"%4", 0, "%4"},
		{"%4", LH_DECODE_STRICT, std::nullopt},
		{"%%41", 0, "%A"},
		{"%%41", LH_DECODE_STRICT, std::nullopt},
		{"a+b", 0, "a+b"},
		{"a+b", LH_DECODE_KEEP_PLUS, "a+b"},
		{"a+b", LH_DECODE_PLUS, "a b"},
		{"a+b", LH_DECODE_IF_NEEDED, std::nullopt},
		{"a+b", LH_DECODE_IF_NEEDED | LH_DECODE_PLUS, "a b"},
		{"abc", LH_DECODE_IF_NEEDED, std::nullopt},
		{"%zz", LH_DECODE_IF_NEEDED, std::nullopt},
		{"%00x", 0, std::string("\0x", 2)},
		{"%FF%fe", LH_DECODE_STRICT, "\xff\xfe"},
		{"", 0, ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(decode(c.input, c.flags), c.expected) << c.input << " flags " << c.flags;
}

TEST(RorehttpCodec, LengthZeroMeansZeroTerminated)
{
	// A start value that is not the right answer, so a call that leaves n unset is noticed.
	std::size_t n = 99;
	std::unique_ptr<char, void (*)(void *)> r(lh_urlencode("a b", 0, &n, 0), std::free);
	ASSERT_TRUE(r);
	EXPECT_EQ(std::string(r.get(), n), "a%20b");
	// The length pointer may be null; the result is then read up to its terminator.
	std::unique_ptr<char, void (*)(void *)> d(lh_urldecode("%41", 0, nullptr, 0), std::free);
	ASSERT_TRUE(d);
	EXPECT_STREQ(d.get(), "A");
	// Asking for "Q" finds "q", since parameter names are compared without regard to case.
	std::unique_ptr<char, void (*)(void *)> a(lh_header_attribute("text/html; q=1", 0, "Q", nullptr), std::free);
	ASSERT_TRUE(a);
	EXPECT_STREQ(a.get(), "1");
}

TEST(RorehttpCodec, DecodeInvertsEncode)
{
	// All 256 byte values, including zero, so the round trip depends on the explicit lengths.
	std::string all;
	for (int b = 0; b < 256; b++)
		all += static_cast<char>(b);
	for (int flags : std::initializer_list<int>{0, LH_ENCODE_FULL, LH_ENCODE_FULL | LH_ENCODE_SPACE_PLUS}) {
		maybe e = encode(all, flags);
		ASSERT_TRUE(e);
		// The decoder has to be told about "+" exactly when the encoder wrote spaces that way.
		// With LH_ENCODE_FULL a real plus became "%2B", so each "+" left is a space; with flags 0
		// a plus stays literal and must not be turned into one.
		EXPECT_EQ(decode(*e, LH_DECODE_STRICT | ((flags & LH_ENCODE_SPACE_PLUS) ? LH_DECODE_PLUS : 0)), all);
	}
}

struct attribute_case {
	std::string text;
	const char *name;
	maybe expected;
};

TEST(RorehttpCodec, HeaderAttributeTable)
{
	// The first match wins, so "a; b=1; b=2" gives "1". Parameters are read from left to right and
	// a malformed one ends the search: those before it are still found, those after it are not.
	// Values are percent-decoded leniently, giving "A%2" for "%41%2", and "+" is kept. Quotes
	// admit bytes that a bare value may not hold, such as a space, a newline or a zero byte. An
	// empty value yields an empty string, a missing parameter yields null.
	const attribute_case cases[] = {
		{"form-data; name=\"a\\\"b\"", "name", "a\"b"},
		{"text/html", nullptr, "text/html"},
		{"; x=1", nullptr, std::nullopt},
		{"; x=1", "x", std::nullopt},
		{"a/b/c", nullptr, std::nullopt},
		{"form-data; name=\"\"; filename=\"f\"", "name", ""},
		{"form-data; name=\"\"; filename=\"f\"", "filename", "f"},
		{"form-data; name=\"\"; filename=\"f\"", nullptr, "form-data"},
		{"  \tform-data \t; name=x", nullptr, "form-data"},
		{"multipart/form-data; boundary=----abc", "boundary", "----abc"},
		{"multipart/form-data; BOUNDARY=\"x y\"", "boundary", "x y"},
		{"multipart/form-data; boundary=\"x y\"  ; charset=utf-8", "charset", "utf-8"},
		{"a; b=1;c=2;\td=3", "d", "3"},
		{"a; b=1; b=2", "b", "1"},
		{"a; b=1", "c", std::nullopt},
		{"a; b", "b", std::nullopt},
		{"a; b =1", "b", std::nullopt},
		{"a; b=\"unterminated", "b", std::nullopt},
		{"a; b=x y", "b", std::nullopt},
		{"a b; c=1", nullptr, std::nullopt},
		{"a@b", nullptr, std::nullopt},
		{"", nullptr, std::nullopt},
		{"   ", nullptr, std::nullopt},
		{"a;", nullptr, "a"},
		{"a; ", "b", std::nullopt},
		{"a; b=", "b", ""},
		{"a; b=; c=2", "c", "2"},
		{"a; b=%41%2", "b", "A%2"},
		{"a; b=\"%22q+\"", "b", "\"q+"},
		{"a; b=\"1;2\"; c=3", "b", "1;2"},
		{"a; b=\"1;2\"; c=3", "c", "3"},
		{"a\r; b=1", nullptr, "a"},
		{"a\r; b=1", "b", std::nullopt},
		{"a;\r b=1", "b", "1"},
		{"a; b=1\r; c=2", "b", "1"},
		{"a; b=1\r; c=2", "c", std::nullopt},
		{"a;\n b=1", "b", std::nullopt},
		{std::string("a; b=x\0y", 8), "b", std::nullopt},
		{std::string("a; b=\"x\0y\"", 10), "b", std::string("x\0y", 3)},
		{"a; b=\"x\ny\"", "b", "x\ny"},
		// Cookies: a bad value hides those after it, not those before.
		{"cookie; sys=1; sysauth=abc", "sysauth", "abc"},
		{"cookie; a=1; b=x y; c=3", "a", "1"},
		{"cookie; a=1; b=x y; c=3", "b", std::nullopt},
		{"cookie; a=1; b=x y; c=3", "c", std::nullopt},
		{"cookie; a=1; b=x/y; c=3", "c", std::nullopt},
		{"cookie; a=1; b=x=y; c=3", "c", std::nullopt},
	};
	// The text is escaped for the failure message because some inputs hold control or zero bytes.
	for (const auto &c : cases)
		EXPECT_EQ(attribute(c.text, c.name), c.expected)
			<< rh_test::escape(c.text) << " name " << (c.name ? c.name : "(null)");
}

} // namespace
