/*
 * Checks the tlvmsg encoder, parser and validator against hand-written bytes and against each
 * other. Add calls append named fields under the root of a buf_guard's buffer; the tests then
 * compare the raw message, walk its fields, or parse them into a tb array by a policy list. In the
 * fixtures a field is a 4-byte header (0x80 plus the type, then a three-byte length), a two-byte
 * name length, the name with its NUL, padding to a multiple of 4, and the payload. The length
 * counts the header but not the padding after the payload.
 */
#include <gtest/gtest.h>
#include <libvane/tlvmsg.h>

#include <cmath>
#include <string>

#include "bytes.h"

using vane_test::buf_guard;
using vane_test::hex;
using vane_test::message;

namespace {

// Each type in its own root table, checked byte for byte.
struct field_case {
	const char *what;
	void (*add)(tlv_buf *);
	const char *bytes; // the field alone
};

// Worked length for the "string" row: the head is 4 + 2 + 4 + 1 = 11 bytes, padded to 12, and "xy"
// with its NUL adds 3, giving 0x0f. The last zero byte pads the field to 16 and is not counted.
// bool and int8 share the type byte 0x87.
const field_case field_cases[] = {
	{"null", [](tlv_buf *b) { tlvmsg_add_null(b, "n"); }, "80 00 00 08 00 01 'n' 00"},
	{"int32", [](tlv_buf *b) { tlvmsg_add_u32(b, "a", 7); }, "85 00 00 0c 00 01 'a' 00 00 00 00 07"},
	{"int32 negative", [](tlv_buf *b) { tlvmsg_add_u32(b, "a", uint32_t(-2)); },
	 "85 00 00 0c 00 01 'a' 00 ff ff ff fe"},
	{"string", [](tlv_buf *b) { tlvmsg_add_string(b, "name", "xy"); }, "83 00 00 0f 00 04 'name' 00 00 'xy' 00 00"},
	{"empty string", [](tlv_buf *b) { tlvmsg_add_string(b, "s", ""); }, "83 00 00 09 00 01 's' 00 00 00 00 00"},
	{"bool", [](tlv_buf *b) { tlvmsg_add_bool(b, "ok", true); }, "87 00 00 0d 00 02 'ok' 00 00 00 00 01 00 00 00"},
	{"int16", [](tlv_buf *b) { tlvmsg_add_u16(b, "p", 0x1234); }, "86 00 00 0a 00 01 'p' 00 12 34 00 00"},
	{"int64, empty name", [](tlv_buf *b) { tlvmsg_add_u64(b, nullptr, 0x8000000000000001ull); },
	 "84 00 00 10 00 00 00 00 80 00 00 00 00 00 00 01"},
	{"double", [](tlv_buf *b) { tlvmsg_add_double(b, "d", 1.5); },
	 "88 00 00 10 00 01 'd' 00 3f f8 00 00 00 00 00 00"},
	{"three-byte name pads to 4", [](tlv_buf *b) { tlvmsg_add_u8(b, "abc", 0xff); },
	 "87 00 00 0d 00 03 'abc' 00 00 00 ff 00 00 00"},
	{"empty table", [](tlv_buf *b) { tlv_nest_end(b, tlvmsg_open_table(b, "t")); }, "82 00 00 08 00 01 't' 00"},
	{"array drops element names",
	 [](tlv_buf *b) {
		 // Children count with their padding: 8 + 12 + 12 = 32 = 0x20, though the string child
		 // declares only 0x0a. The name "ignored" is encoded with length 0.
		 void *c = tlvmsg_open_array(b, "l");
		 tlvmsg_add_u32(b, "ignored", 1);
		 tlvmsg_add_string(b, nullptr, "z");
		 tlv_nest_end(b, c);
	 },
	 "81 00 00 20 00 01 'l' 00 | 85 00 00 0c 00 00 00 00 00 00 00 01 | 83 00 00 0a 00 00 00 00 'z' 00 00 00"},
	{"table in table",
	 [](tlv_buf *b) {
		 void *c = tlvmsg_open_table(b, "o");
		 void *d = tlvmsg_open_table(b, "i");
		 tlvmsg_add_bool(b, "b", false);
		 // The inner table closes first, so its 8 + 12 = 20 (0x14) bytes are part of the outer 8 +
		 // 20 = 28 (0x1c).
		 tlv_nest_end(b, d);
		 tlv_nest_end(b, c);
	 },
	 "82 00 00 1c 00 01 'o' 00 | 82 00 00 14 00 01 'i' 00 | 87 00 00 09 00 01 'b' 00 00 00 00 00"},
};

class vane_tlvmsg_encoding : public ::testing::TestWithParam<field_case> {};

} // namespace

TEST_P(vane_tlvmsg_encoding, matches_fixture_and_checks_well_formed)
{
	const field_case &c = GetParam();
	buf_guard g;
	c.add(&g.b);
	auto field = hex(c.bytes);
	auto want = hex("00 00 00 00");
	// The root length covers its own header and the padded field. Only the low byte is set, so a
	// fixture may have at most 251 bytes.
	want[3] = uint8_t(4 + field.size());
	want.insert(want.end(), field.begin(), field.end());
	EXPECT_EQ(message(g.b), want) << c.what;

	tlv_attr *pos;
	size_t rem;
	int n = 0;
	tlv_for_each_attr(pos, g.root(), rem)
	{
		EXPECT_TRUE(tlvmsg_check_attr(pos, false)) << c.what;
		n++;
	}
	EXPECT_EQ(n, 1);
	EXPECT_EQ(rem, 0u);
}

INSTANTIATE_TEST_SUITE_P(all_types, vane_tlvmsg_encoding, ::testing::ValuesIn(field_cases),
			 [](const ::testing::TestParamInfo<field_case> &p) {
				 std::string n = p.param.what;
				 // gtest accepts only letters, digits and underscores in a parameter name, so
				 // "int64, empty name" becomes "int64__empty_name". Two descriptions must not
				 // become equal this way.
				 for (char &ch : n)
					 if (!isalnum((unsigned char)ch))
						 ch = '_';
				 return n;
			 });

TEST(vane_tlvmsg, getters_read_back_every_type)
{
	buf_guard g;
	tlvmsg_add_u8(&g.b, "u8", 200);
	// Like 200 and 4000000000, this is above the signed maximum of its width, so a getter that
	// sign-extended would be caught.
	tlvmsg_add_u16(&g.b, "u16", 65000);
	tlvmsg_add_u32(&g.b, "u32", 4000000000u);
	tlvmsg_add_u64(&g.b, "u64", 0xfedcba9876543210ull);
	tlvmsg_add_double(&g.b, "d", -0.25);
	tlvmsg_add_string(&g.b, "s", "text");
	tlvmsg_add_bool(&g.b, "b", true);

	// Each tb slot belongs to the policy entry with the same index. "s" and "u32" are listed
	// twice: one field can fill several slots, and an entry whose type differs leaves its slot
	// null without failing the parse.
	static const tlvmsg_policy pol[] = {
		{"u8", TLVMSG_TYPE_INT8},    {"u16", TLVMSG_TYPE_INT16}, {"u32", TLVMSG_TYPE_INT32},
		{"u64", TLVMSG_TYPE_INT64},  {"d", TLVMSG_TYPE_DOUBLE},  {"s", TLVMSG_TYPE_STRING},
		{"b", TLVMSG_TYPE_BOOL},     {"s", TLVMSG_TYPE_INT32},   {"missing", TLVMSG_TYPE_STRING},
		{"u32", TLVMSG_TYPE_UNSPEC},
	};
	tlv_attr *tb[10];
	ASSERT_EQ(tlvmsg_parse(pol, 10, tb, tlv_data(g.root()), tlv_len(g.root())), 0);
	EXPECT_EQ(tlvmsg_get_u8(tb[0]), 200);
	EXPECT_EQ(tlvmsg_get_u16(tb[1]), 65000);
	EXPECT_EQ(tlvmsg_get_u32(tb[2]), 4000000000u);
	EXPECT_EQ(tlvmsg_get_u64(tb[3]), 0xfedcba9876543210ull);
	EXPECT_EQ(tlvmsg_get_double(tb[4]), -0.25);
	EXPECT_STREQ(tlvmsg_get_string(tb[5]), "text");
	EXPECT_TRUE(tlvmsg_get_bool(tb[6]));
	EXPECT_EQ(tb[7], nullptr) << "wrong type is absent";
	EXPECT_EQ(tb[8], nullptr);
	EXPECT_EQ(tb[9], tb[2]) << "UNSPEC policy takes any type";
	EXPECT_STREQ(tlvmsg_name(tb[2]), "u32");
	// The cast reads the 32 bits as signed before widening: 4000000000 - 4294967296 = -294967296.
	EXPECT_EQ(tlvmsg_cast_s64(tb[2]), int32_t(4000000000u));
}

TEST(vane_tlvmsg, parse_array_by_position_and_check_array)
{
	buf_guard g;
	void *c = tlvmsg_open_array(&g.b, "a");
	tlvmsg_add_string(&g.b, nullptr, "zero");
	tlvmsg_add_u32(&g.b, nullptr, 1);
	tlvmsg_add_string(&g.b, nullptr, "two");
	tlv_nest_end(&g.b, c);
	tlv_attr *arr = static_cast<tlv_attr *>(tlv_data(g.root()));

	// Names are null because entry i describes element i. Element 1 is an int32, so its slot stays
	// null, and the third element has no entry and is passed over.
	static const tlvmsg_policy pol[] = {{nullptr, TLVMSG_TYPE_STRING}, {nullptr, TLVMSG_TYPE_STRING}};
	tlv_attr *tb[2];
	ASSERT_EQ(tlvmsg_parse_array(pol, 2, tb, tlvmsg_data(arr), tlvmsg_data_len(arr)), 0);
	EXPECT_STREQ(tlvmsg_get_string(tb[0]), "zero");
	EXPECT_EQ(tb[1], nullptr);

	EXPECT_TRUE(tlvmsg_check_array(arr, TLVMSG_TYPE_UNSPEC));
	EXPECT_FALSE(tlvmsg_check_array(arr, TLVMSG_TYPE_STRING));

	int n = 0;
	tlv_attr *pos;
	unsigned int rem;
	tlvmsg_for_each_attr(pos, arr, rem) n++;
	EXPECT_EQ(n, 3);
}

TEST(vane_tlvmsg, string_buffer_is_trimmed_to_what_was_written)
{
	buf_guard g;
	char *s = tlvmsg_alloc_string_buffer(&g.b, "host", 64);
	ASSERT_NE(s, nullptr);
	snprintf(s, 64, "%s-%d", "ap", 7);
	tlvmsg_add_string_buffer(&g.b);
	tlvmsg_add_u8(&g.b, "x", 1);
	// Of the 64 bytes reserved, "ap-7" and its NUL use 5, so the field is 12 + 5 = 17 = 0x11,
	// padded to 20. With the 12 bytes of "x" the root is 4 + 20 + 12 = 36 = 0x24.
	EXPECT_EQ(message(g.b), hex("00 00 00 24 | 83 00 00 11 00 04 'host' 00 00 'ap-7' 00 00 00 00"
				    "| 87 00 00 09 00 01 'x' 00 01 00 00 00"));

	// An area filled to the end gets its last byte as terminator.
	tlv_buf_init(&g.b, 0);
	s = tlvmsg_alloc_string_buffer(&g.b, "", 4);
	memcpy(s, "abcd", 4);
	tlvmsg_add_string_buffer(&g.b);
	tlv_attr *f = static_cast<tlv_attr *>(tlv_data(g.root()));
	EXPECT_TRUE(tlvmsg_check_attr(f, false));
	EXPECT_STREQ(tlvmsg_get_string(f), "abc");

	// Once its table is closed the string can no longer be trimmed: the
	// table's length would go stale. It stays whole and valid.
	tlv_buf_init(&g.b, 0);
	void *c = tlvmsg_open_table(&g.b, "t");
	s = tlvmsg_alloc_string_buffer(&g.b, "s", 32);
	strcpy(s, "x");
	tlv_nest_end(&g.b, c);
	tlvmsg_add_string_buffer(&g.b);
	auto *t = static_cast<tlv_attr *>(tlv_data(g.root()));
	EXPECT_TRUE(tlvmsg_check_attr(t, true));
	EXPECT_EQ(tlv_raw_len(g.root()), 4 + tlv_pad_len(t));
}

TEST(vane_tlvmsg, refuses_oversized_names)
{
	buf_guard g;
	// The name length is a 16-bit field, so 65536 does not fit, while 65535, after the pop_back,
	// is the longest name accepted.
	std::string name(65536, 'n');
	EXPECT_EQ(tlvmsg_add_u8(&g.b, name.c_str(), 1), -1);
	name.pop_back();
	EXPECT_EQ(tlvmsg_add_u8(&g.b, name.c_str(), 1), 0);
	EXPECT_EQ(tlvmsg_add_field(&g.b, 9, "t", nullptr, 0), -1);
}

// Malformed fields, each given with the number of readable bytes.
TEST(vane_tlvmsg, check_attr_refuses_malformed_fields)
{
	// with_name demands a non-empty name; the two "empty name" rows differ only in that flag and
	// get opposite results. Most other rows break a single rule.
	struct {
		const char *what;
		const char *bytes;
		bool with_name;
		bool ok;
	} cases[] = {
		{"good", "85 00 00 0c 00 01 'a' 00 00 00 00 07", true, true},
		{"not extended", "05 00 00 0c 00 01 'a' 00 00 00 00 07", false, false},
		{"unknown type", "89 00 00 0c 00 01 'a' 00 00 00 00 07", false, false},
		{"shorter than name header", "85 00 00 05 00", false, false},
		{"name runs past the end", "85 00 00 0c 00 09 'a' 00 00 00 00 07", false, false},
		{"name not terminated", "85 00 00 0c 00 01 'a' 'b' 00 00 00 07", false, false},
		{"NUL inside name", "85 00 00 10 00 02 00 'b' 00 00 00 00 00 00 00 07", false, false},
		{"int32 with 3 bytes", "85 00 00 0b 00 01 'a' 00 00 00 07 00", false, false},
		{"int8 with 2 bytes", "87 00 00 0a 00 01 'a' 00 00 01 00 00", false, false},
		{"string not terminated", "83 00 00 0b 00 01 'a' 00 'xyz' 00", false, false},
		{"string empty payload", "83 00 00 08 00 01 'a' 00", false, false},
		{"null with payload", "80 00 00 09 00 01 'a' 00 01 00 00 00", false, false},
		{"empty name where one is required", "85 00 00 0c 00 00 00 00 00 00 00 07", true, false},
		{"empty name allowed", "85 00 00 0c 00 00 00 00 00 00 00 07", false, true},
		{"header past name padding", "80 00 00 07 00 00 00 00", false, false},
		{"table child overruns", "82 00 00 10 00 01 't' 00 | 85 00 00 0c 00 01 'a' 00", false, false},
		{"table trailing bytes", "82 00 00 0b 00 01 't' 00 | 01 02 03 00", false, false},
		{"table with bad child", "82 00 00 14 00 01 't' 00 | 85 00 00 0b 00 01 'a' 00 00 00 07 00", false,
		 false},
		{"table child not a field", "82 00 00 10 00 01 't' 00 | 05 00 00 08 00 00 00 07", false, false},
		{"table with good child", "82 00 00 14 00 01 't' 00 | 85 00 00 0c 00 01 'a' 00 00 00 00 07", true,
		 true},
	};
	for (auto &c : cases) {
		auto b = hex(c.bytes);
		// Rounds up to the padded size, since some rows leave the padding out: 5 bytes become 8.
		b.resize((b.size() + 3) & ~size_t(3));
		auto *a = reinterpret_cast<tlv_attr *>(b.data());
		// The checker may read no further than the declared length. In "header past name padding"
		// that is 7 of the 8 bytes, one short of the padded name head, so the field is refused.
		size_t avail = std::min<size_t>(b.size(), tlv_raw_len(a));
		EXPECT_EQ(tlvmsg_check_attr_len(a, c.with_name, avail), c.ok) << c.what;
	}
	// A header claiming more than is readable.
	auto cut = hex("85 00 00 0c 00 01 'a' 00 00 00");
	EXPECT_FALSE(tlvmsg_check_attr_len(reinterpret_cast<tlv_attr *>(cut.data()), false, cut.size()));
}

TEST(vane_tlvmsg, nesting_depth_is_bounded)
{
	for (int depth : {TLVMSG_MAX_DEPTH, TLVMSG_MAX_DEPTH + 1}) {
		buf_guard g;
		std::vector<void *> cookies;
		for (int i = 0; i < depth; i++)
			cookies.push_back(tlvmsg_open_table(&g.b, "t"));
		// Cookies are closed in reverse order of opening, so each table's length takes in the
		// finished tables inside it.
		while (!cookies.empty()) {
			tlv_nest_end(&g.b, cookies.back());
			cookies.pop_back();
		}
		auto *outer = static_cast<tlv_attr *>(tlv_data(g.root()));
		// The outermost table counts as level one: exactly TLVMSG_MAX_DEPTH nested tables pass and
		// one more fails.
		EXPECT_EQ(tlvmsg_check_attr(outer, true), depth <= TLVMSG_MAX_DEPTH) << depth;
	}
}

TEST(vane_tlvmsg, parse_reports_malformed_payload_but_keeps_good_fields)
{
	buf_guard g;
	tlvmsg_add_u32(&g.b, "a", 1);
	tlvmsg_add_u32(&g.b, "b", 2);
	auto bytes = message(g.b);
	// Corrupt the second field's type into INT16 (payload size then wrong).
	bytes[4 + 12] = 0x86;
	static const tlvmsg_policy pol[] = {{"a", TLVMSG_TYPE_INT32}, {"b", TLVMSG_TYPE_UNSPEC}};
	tlv_attr *tb[2];
	EXPECT_EQ(tlvmsg_parse(pol, 2, tb, bytes.data() + 4, unsigned(bytes.size() - 4)), -1);
	ASSERT_NE(tb[0], nullptr);
	EXPECT_EQ(tb[1], nullptr);
	// A length cut in the middle of a field.
	EXPECT_EQ(tlvmsg_parse(pol, 2, tb, bytes.data() + 4, 10), -1);
	EXPECT_EQ(tlvmsg_parse(pol, 2, tb, nullptr, 0), 0);
}
