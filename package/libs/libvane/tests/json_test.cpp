/*
 * Checks the conversion between JSON text and tlvmsg messages in both directions. The helpers
 * parse text into a guarded buffer and format its root back, so tests can compare strings instead
 * of bytes, while type_of walks the root's fields to see which wire type a value was given. Other
 * tests build a message field by field to reach values JSON text cannot spell, or damage its
 * serialized bytes before formatting. Failures become the marker strings "<refused>" for parsing
 * and "<nullptr>" for formatting.
 */
#include <gtest/gtest.h>
#include <libvane/tlvmsg_json.h>

#include <cmath>
#include <memory>
#include <string>

#include "bytes.h"

using vane_test::buf_guard;

namespace {

// The formatter hands over a malloc'd string, so the unique_ptr releases it with free after the
// text is copied. A null result becomes a marker because building a std::string from null is
// undefined. The default indent of -1 gives compact output on one line.
std::string format(const tlv_attr *a, bool list = true, int indent = -1)
{
	std::unique_ptr<char, decltype(&free)> s(tlvmsg_format_json_indent(a, list, indent), free);
	return s ? std::string(s.get()) : std::string("<nullptr>");
}

// Parses `json` into a message and formats it back.
std::string round_trip(const char *json, bool *ok = nullptr)
{
	buf_guard g;
	bool r = tlvmsg_add_json_from_string(&g.b, json);
	if (ok)
		*ok = r;
	return r ? format(g.root()) : "<refused>";
}

// Looks at top-level fields only and never descends into containers. The two negative results tell
// a refused document (-1) from a missing name (-2), so a failed comparison shows which one
// happened.
int type_of(const char *json, const char *name)
{
	buf_guard g;
	if (!tlvmsg_add_json_from_string(&g.b, json))
		return -1;
	tlv_attr *pos;
	size_t rem;
	tlv_for_each_attr(pos, g.root(), rem)
	{
		if (!strcmp(tlvmsg_name(pos), name))
			return tlvmsg_type(pos);
	}
	return -2;
}

} // namespace

TEST(vane_json, round_trips_text_exactly)
{
	// The comparison is on exact text, so each case must already be spelled the way the formatter
	// writes it: no spaces, keys in order, 1.0 with its fraction. Written as 1, that last value
	// would parse as an integer.
	const char *cases[] = {
		R"({})",
		R"({"s":"x","path":"/etc/config","esc":"a\"b\\c\n"})",
		R"({"i":1,"neg":-2147483648,"max32":2147483647,"over32":2147483648})",
		R"({"max64":9223372036854775807,"min64":-9223372036854775808})",
		R"({"b":true,"f":false,"n":null})",
		R"({"d":0.1,"half":-0.5,"one":1.0,"tiny":5e-324,"zero":-0.0})",
		R"({"t":{},"a":[],"aa":[[]],"at":[{}]})",
		R"({"nest":{"x":[1,[2,[3,"s"]],{"y":false,"z":null}],"w":{"v":{"u":"deep"}}}})",
		R"({"":"empty key","dup":1,"utf8":"grüße ✓"})",
	};
	for (const char *c : cases)
		EXPECT_EQ(round_trip(c), c);
}

TEST(vane_json, numbers_pick_the_narrowest_type)
{
	// The edges sit on both sides of the 32-bit range: 2147483647 still fits INT32, one more needs
	// INT64, and -2147483649 is one below the lowest INT32. The quoted "1" stays a string although
	// it looks like a number.
	const char *doc =
		R"({"small":5,"neg":-7,"edge":2147483647,"wide":2147483648,"negwide":-2147483649,"dbl":2.5,"b":true,"n":null,"s":"1"})";
	EXPECT_EQ(type_of(doc, "small"), TLVMSG_TYPE_INT32);
	EXPECT_EQ(type_of(doc, "neg"), TLVMSG_TYPE_INT32);
	EXPECT_EQ(type_of(doc, "edge"), TLVMSG_TYPE_INT32);
	EXPECT_EQ(type_of(doc, "wide"), TLVMSG_TYPE_INT64);
	EXPECT_EQ(type_of(doc, "negwide"), TLVMSG_TYPE_INT64);
	EXPECT_EQ(type_of(doc, "dbl"), TLVMSG_TYPE_DOUBLE);
	EXPECT_EQ(type_of(doc, "b"), TLVMSG_TYPE_BOOL);
	EXPECT_EQ(type_of(doc, "n"), TLVMSG_TYPE_UNSPEC);
	EXPECT_EQ(type_of(doc, "s"), TLVMSG_TYPE_STRING);
}

TEST(vane_json, doubles_keep_their_value_and_kind)
{
	// Formatted doubles read back bit-identical and stay doubles.
	const double values[] = {0.1, 1.0 / 3, 1e300, -1e-300, 123456789.125, 2.0, 1e21, 4.9406564584124654e-324};
	for (double d : values) {
		buf_guard g;
		tlvmsg_add_double(&g.b, "d", d);
		std::string text = format(g.root());
		buf_guard back;
		ASSERT_TRUE(tlvmsg_add_json_from_string(&back.b, text.c_str())) << text;
		// The message holds one field, so the root's payload starts with that field's header.
		auto *f = static_cast<tlv_attr *>(tlv_data(back.root()));
		ASSERT_EQ(tlvmsg_type(f), TLVMSG_TYPE_DOUBLE) << text;
		EXPECT_EQ(tlvmsg_get_double(f), d) << text;
	}
	buf_guard g;
	// JSON has no notation for NaN or infinity, so both are written as null and their double type
	// does not survive a round trip.
	tlvmsg_add_double(&g.b, "nan", std::nan(""));
	tlvmsg_add_double(&g.b, "inf", HUGE_VAL);
	EXPECT_EQ(format(g.root()), R"({"nan":null,"inf":null})");
}

TEST(vane_json, formats_every_field_type)
{
	buf_guard g;
	// An 8-bit field is formatted as a boolean, so 2 gives true and 0 gives false. The wider
	// integers are read as signed, which turns all-ones values of 16, 32 and 64 bits into -1.
	tlvmsg_add_u8(&g.b, "i8", 2);
	tlvmsg_add_u8(&g.b, "i8z", 0);
	tlvmsg_add_u16(&g.b, "i16", 0xffff);
	tlvmsg_add_u32(&g.b, "i32", 0xffffffffu);
	tlvmsg_add_u64(&g.b, "i64", 0xffffffffffffffffull);
	tlvmsg_add_null(&g.b, "n");
	void *c = tlvmsg_open_array(&g.b, "a");
	// Array elements have no name, hence the null. The cookie from tlvmsg_open_array goes to
	// tlv_nest_end, which closes the array before the message is formatted.
	tlvmsg_add_string(&g.b, nullptr, "x");
	tlv_nest_end(&g.b, c);
	EXPECT_EQ(format(g.root()), R"({"i8":true,"i8z":false,"i16":-1,"i32":-1,"i64":-1,"n":null,"a":["x"]})");

	// A single field (list false) and a container's contents (list true).
	tlv_attr *arr = nullptr, *pos;
	size_t rem;
	tlv_for_each_attr(pos, g.root(), rem)
	{
		if (!strcmp(tlvmsg_name(pos), "a"))
			arr = pos;
	}
	ASSERT_NE(arr, nullptr);
	ASSERT_EQ(tlvmsg_type(arr), TLVMSG_TYPE_ARRAY);
	// Both modes give the same text for a container, and the array's own name "a" appears in
	// neither.
	EXPECT_EQ(format(arr, true), R"(["x"])");
	EXPECT_EQ(format(arr, false), R"(["x"])");
	auto *first = static_cast<tlv_attr *>(tlv_data(g.root()));
	EXPECT_EQ(format(first, false), "true");
	EXPECT_EQ(format(first, true), "<nullptr>") << "a scalar is no container";

	// The caller owns the returned object and must release it with json_object_put. The seven
	// members are the six scalars and the array.
	json_object *o = tlvmsg_to_json(g.root(), true);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(json_object_object_length(o), 7);
	json_object_put(o);
}

TEST(vane_json, indented_output)
{
	buf_guard g;
	ASSERT_TRUE(tlvmsg_add_json_from_string(&g.b, R"({"a":1,"t":{"b":[true]}})"));
	// Each nesting level adds one tab. A starting indent of 1 adds one more tab to every line but
	// the first, so the text can follow something already written at that depth.
	EXPECT_EQ(format(g.root(), true, 0), "{\n\t\"a\":1,\n\t\"t\":{\n\t\t\"b\":[\n\t\t\ttrue\n\t\t]\n\t}\n}");
	EXPECT_EQ(format(g.root(), true, 1),
		  "{\n\t\t\"a\":1,\n\t\t\"t\":{\n\t\t\t\"b\":[\n\t\t\t\ttrue\n\t\t\t]\n\t\t}\n\t}");
}

TEST(vane_json, refuses_what_it_cannot_carry)
{
	const char *bad[] = {
		R"({"u":18446744073709551615})", // above INT64_MAX
		R"({"u":-9223372036854775809})", // below INT64_MIN
		R"({"u":-99999999999999999999999})",
		R"({"a\u0000b":1,"a":2})", // a key cut at its NUL merges
		R"({"t":{"a\u0000":1}})",
		R"({"s":"a\u0000b"})", // embedded NUL
		R"([1,2])",            // not an object
		R"({"a":1} x)",        // trailing garbage
		R"({"a":)",            // syntax error
		"",
	};
	for (const char *b : bad) {
		// Starting from true means the check also fails if round_trip never stores a result.
		bool ok = true;
		round_trip(b, &ok);
		EXPECT_FALSE(ok) << b;
	}
	EXPECT_EQ(round_trip("  {\"a\":1}\n"), R"({"a":1})");
	EXPECT_EQ(round_trip(R"({"m":-9223372036854775808,"x":9223372036854775807})"),
		  R"({"m":-9223372036854775808,"x":9223372036854775807})");
	EXPECT_EQ(round_trip(R"({"k":"\u0000 in a value is refused, in a key too","a\\u0000":1})"), "<refused>");
	EXPECT_EQ(round_trip(R"({"a\\u0000":1})"), R"({"a\\u0000":1})"); // an escaped backslash, no NUL
	// 1e400 is above the largest double, about 1.8e308, so the document is accepted but the number
	// comes back as null, just as infinity does.
	EXPECT_EQ(round_trip(R"({"d":1e400})"), R"({"d":null})");

	// Too deep for the bridge, built as an object tree (no parser limit).
	json_object *root = json_object_new_object(), *cur = root;
	// json_object_object_add passes ownership of n to its parent, so cur is only a borrowed
	// pointer and the single put on root frees the whole chain. tlvmsg_add_object leaves root with
	// the caller.
	for (int i = 0; i < TLVMSG_MAX_DEPTH + 2; i++) {
		json_object *n = json_object_new_object();
		json_object_object_add(cur, "d", n);
		cur = n;
	}
	buf_guard g;
	EXPECT_FALSE(tlvmsg_add_object(&g.b, root));
	json_object_put(root);
}

TEST(vane_json, malformed_messages_format_to_nullptr)
{
	buf_guard g;
	tlvmsg_add_string(&g.b, "s", "abc");
	auto bytes = vane_test::message(g.b);
	bytes.back() = 'x'; // overwrite the padding... and the terminator
	bytes[bytes.size() - 4] = 'y';
	EXPECT_EQ(format(reinterpret_cast<tlv_attr *>(bytes.data())), "<nullptr>");
	bytes = vane_test::message(g.b);
	// Byte 3 is the low byte of the big-endian root length, now 11. After the 4-byte root header 7
	// bytes remain, but the field needs at least 4 for its header and 4 for "abc" with its
	// terminator.
	bytes[3] = 0x0b; // root length cuts the field
	EXPECT_EQ(format(reinterpret_cast<tlv_attr *>(bytes.data())), "<nullptr>");
}

// The bus shape: plain attributes by id, one of them nesting tlvmsg fields.
TEST(vane_json, fields_inside_a_plain_nested_attribute)
{
	buf_guard g;
	tlv_put_u32(&g.b, 1, 42);
	void *data = tlv_nest_start(&g.b, 7);
	// The fields land inside attribute 7 because its nest is still open. It must be closed before
	// the next put, or "tail" would become part of the nest.
	ASSERT_TRUE(tlvmsg_add_json_from_string(&g.b, R"({"iface":"lan","up":true,"addrs":["192.0.2.1"]})"));
	tlv_nest_end(&g.b, data);
	tlv_put_string(&g.b, 2, "tail");

	// The table is indexed by attribute id, so the 8 entries cover ids 0 to 7 and the count of 3
	// stands for ids 1, 2 and 7.
	static const tlv_attr_info info[8] = {
		{}, {TLV_ATTR_INT32, 0, 0, nullptr}, {TLV_ATTR_STRING, 0, 0, nullptr}, {}, {}, {},
		{}, {TLV_ATTR_NESTED, 0, 0, nullptr}};
	tlv_attr *tb[8];
	ASSERT_EQ(tlv_parse(g.root(), tb, info, 8), 3);
	ASSERT_NE(tb[7], nullptr);
	EXPECT_EQ(format(tb[7]), R"({"iface":"lan","up":true,"addrs":["192.0.2.1"]})");
	EXPECT_STREQ(tlv_get_string(tb[2]), "tail");

	static const tlvmsg_policy pol[] = {{"iface", TLVMSG_TYPE_STRING}, {"addrs", TLVMSG_TYPE_ARRAY}};
	// Results follow the order of the policy, not of the message: f[0] is iface and f[1] is addrs.
	// The field "up" has no policy entry and does not make the parse fail.
	tlv_attr *f[2];
	ASSERT_EQ(tlvmsg_parse(pol, 2, f, tlv_data(tb[7]), tlv_len(tb[7])), 0);
	EXPECT_STREQ(tlvmsg_get_string(f[0]), "lan");
	EXPECT_TRUE(tlvmsg_check_array(f[1], TLVMSG_TYPE_STRING));

	// A copy of the nested attribute formats the same on its own.
	tlv_attr *copy = tlv_memdup(tb[7]);
	EXPECT_EQ(format(copy), format(tb[7]));
	free(copy);
}
