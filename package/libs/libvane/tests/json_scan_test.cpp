// The JSON scanner gives the same answer whatever the chunking.
#include <libvane/json_scan.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vane::json_scan;
using range = json_scan::int_range;

// The scanner's verdict on text, fed in two chunks cut at `cut`, then ended.
std::string verdict(const std::string &text, bool strict, range ints, std::size_t cut)
{
	// A fresh scanner for each call keeps state from one cut out of the next.
	json_scan s(strict, ints);
	json_scan::result r = s.feed(std::string_view(text).substr(0, cut));
	// The rest is fed only while the scanner still wants input; a verdict reached in the first
	// chunk stands.
	if (r == json_scan::result::more)
		r = s.feed(std::string_view(text).substr(cut));
	// Ending the input settles what more text could still change: a bare "0" might have been
	// followed by further characters, and "[1" becomes "unexpected end of data".
	if (r == json_scan::result::more)
		r = s.finish();
	return r == json_scan::result::done ? "ok" : s.error();
}

struct scan_case {
	std::string text;
	// Strict mode refuses "[1,]", which passes otherwise. A NUL in an object key is refused in
	// both modes.
	bool strict;
	// Bounds integers only: int64_only takes 9223372036854775807 but not one more, and
	// int64_or_uint64 reaches 18446744073709551615. Numbers with a fraction or exponent, such as
	// 1e999, are not held to it.
	range ints;
	std::string want; // "ok" or the error
};

TEST(json_scan, same_verdict_at_every_cut)
{
	const std::vector<scan_case> cases = {
		{R"({"a":[1,-2.5e3,true,false,null,"x\"\\\/\b\f\n\r\t\u00e9"]})", true, range::any, "ok"},
		{" [ ] ", true, range::any, "ok"},
		{"0", true, range::any, "ok"},
		{"-0.0E-0", true, range::any, "ok"},
		{R"("s")", true, range::any, "ok"},
		{"[-01]", true, range::any, "malformed number"},
		{"[1.]", true, range::any, "malformed number"},
		{"[.5]", true, range::any, "unexpected character"},
		{"[-.5]", true, range::any, "malformed number"},
		{"[2.e3]", true, range::any, "malformed number"},
		{"[1e+]", true, range::any, "malformed number"},
		{"['a']", true, range::any, "unexpected character"},
		{"{'a':1}", true, range::any, "expected a quoted key"},
		{"[\"a\tb\"]", true, range::any, "control character in a string"},
		{R"(["\x"])", true, range::any, "bad escape in a string"},
		{R"(["\u12g4"])", true, range::any, "bad \\u escape in a string"},
		{"[1,]", true, range::any, "unexpected character"},
		{R"({"a":1,})", true, range::any, "expected a quoted key"},
		{"[nul]", true, range::any, "unexpected character"},
		{"[1] x", true, range::any, "ok"}, // text after the value is the caller's
		{"[1", true, range::any, "unexpected end of data"},
		{R"({"a\u0000b":1})", true, range::any, "an object key holds a NUL character"},
		{R"({"a\u0000b":1})", false, range::any, "an object key holds a NUL character"},
		{R"({'a\u0000b':1})", false, range::any, "an object key holds a NUL character"},
		{R"({"k":{"x":[{"\u0000":1}]}})", false, range::any, "an object key holds a NUL character"},
		{R"({"k":"\u0000"})", false, range::any, "ok"},               // a value: the caller decides
		{R"(["\u0000"])", false, range::any, "ok"},                   // in an array
		{R"({"a\\u0000":1})", false, range::any, "ok"},               // an escaped backslash
		{R"({"a":"}\"{\u0000"})", false, range::any, "ok"},           // brackets inside a string
		{"/* {\"\\u0000\":1} */ {\"a\":1}", false, range::any, "ok"}, // a comment
		{"[1,]", false, range::any, "ok"},                            // json-c's own leniency stays json-c's
		{"[9223372036854775807,-9223372036854775808]", true, range::int64_only, "ok"},
		{"[9223372036854775808]", true, range::int64_only, "integer out of range"},
		{"[-9223372036854775809]", false, range::int64_only, "integer out of range"},
		{"[18446744073709551615]", true, range::int64_or_uint64, "ok"},
		{"[18446744073709551616]", true, range::int64_or_uint64, "integer out of range"},
		{"[99999999999999999999999999]", true, range::any, "ok"},
		{"[1e999,-9223372036854775809.0]", true, range::int64_only, "ok"}, // not integers
		{std::string(1025, '[') + std::string(1025, ']'), false, range::any, "nesting too deep"},
	};
	// Both ends are included, so one chunk is empty at cut 0 and at the full length. "[1,]" is
	// thus tried with five cuts, some of which split a token or an escape in longer texts.
	for (const auto &c : cases)
		for (std::size_t cut = 0; cut <= c.text.size(); ++cut)
			ASSERT_EQ(verdict(c.text, c.strict, c.ints, cut), c.want) << c.text << " cut at " << cut;
}

} // namespace
