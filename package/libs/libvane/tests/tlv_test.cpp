/*
 * Checks the TLV wire format, the growing buffer and the parsers. An attribute is a 4-byte header,
 * with the id in the first byte and a big-endian length in the other three, followed by its
 * payload and zero padding to a multiple of four. A message is one root attribute whose length
 * grows with each append. Most tests compare with literal bytes, and some damage a copy to see
 * that lengths are checked.
 */
#include <gtest/gtest.h>
#include <libvane/tlv.h>

#include "bytes.h"

using vane_test::buf_guard;
using vane_test::hex;
using vane_test::message;

TEST(vane_tlv, builds_plain_attributes_byte_for_byte)
{
	buf_guard g(0);
	EXPECT_EQ(message(g.b), hex("00 00 00 04"));

	ASSERT_NE(tlv_put_u32(&g.b, 1, 0x01020304), nullptr);
	ASSERT_NE(tlv_put_string(&g.b, 3, "hello"), nullptr);
	void *c = tlv_nest_start(&g.b, 4);
	ASSERT_NE(c, nullptr);
	ASSERT_NE(tlv_put_u8(&g.b, 5, 0x7f), nullptr);
	ASSERT_NE(tlv_put_u16(&g.b, 6, 0xabcd), nullptr);
	tlv_nest_end(&g.b, c);
	ASSERT_NE(tlv_put_u64(&g.b, 127, 0x1122334455667788ull), nullptr);

	// A length covers the header but not the attribute's own padding: "hello" with its NUL gives 4
	// + 6 = 10 and takes up 12 bytes. A container does count its children's padding, so the root
	// is 4 + 8 + 12 + 20 + 12 = 56, or 0x38.
	EXPECT_EQ(message(g.b), hex("00 00 00 38"
				    "| 01 00 00 08 01 02 03 04"
				    "| 03 00 00 0a 'hello' 00 00 00"
				    "| 04 00 00 14 | 05 00 00 05 7f 00 00 00 | 06 00 00 06 ab cd 00 00"
				    "| 7f 00 00 0c 11 22 33 44 55 66 77 88"));
}

TEST(vane_tlv, root_id_and_header_accessors)
{
	buf_guard g(9);
	tlv_attr *a = tlv_put(&g.b, 2, "xyz", 3);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(tlv_id(a), 2u);
	EXPECT_FALSE(tlv_is_extended(a));
	EXPECT_EQ(tlv_raw_len(a), 7u);
	EXPECT_EQ(tlv_len(a), 3u);
	EXPECT_EQ(tlv_pad_len(a), 8u);
	EXPECT_EQ(tlv_id(g.root()), 9u);
	EXPECT_EQ(message(g.b), hex("09 00 00 0c 02 00 00 07 'xyz' 00"));
}

TEST(vane_tlv, refuses_bad_ids)
{
	buf_guard g;
	// Ids run from 0 to 127. A refused id leaves the buffer at its bare 4-byte root.
	EXPECT_EQ(tlv_new(&g.b, 128, 0), nullptr);
	EXPECT_EQ(tlv_new(&g.b, -1, 0), nullptr);
	EXPECT_EQ(tlv_buf_len(&g.b), 4u);
	tlv_buf other{};
	EXPECT_EQ(tlv_buf_init(&other, 200), -1);
}

TEST(vane_tlv, grows_in_steps_and_stops_at_the_size_limit)
{
	buf_guard g;
	EXPECT_EQ(g.b.buflen, 256);
	// 4 + 4 + 300 = 308 bytes exceed the first 256, so the buffer grows to 512.
	ASSERT_NE(tlv_new(&g.b, 1, 300), nullptr);
	EXPECT_EQ(g.b.buflen, 512);
	EXPECT_EQ(g.b.buflen % TLV_BUF_STEP, 0);

	// Fresh buffer: the largest payload that keeps the message within
	// 16,777,215 bytes (4 root + 4 header + 16,777,204, padded to 16,777,212).
	tlv_buf_init(&g.b, 0);
	// One byte above the largest payload: 16,777,213 is padded to 16,777,216 and passes the limit.
	// The refused call leaves the root unchanged.
	EXPECT_EQ(tlv_new(&g.b, 1, 16777205), nullptr);
	EXPECT_EQ(tlv_buf_len(&g.b), 4u);
	tlv_attr *big = tlv_new(&g.b, 1, 16777204);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(tlv_buf_len(&g.b), 16777212u);
	EXPECT_LE(g.b.buflen, TLV_BUF_MAX);
	// Full: nothing more fits, and the message stays intact.
	EXPECT_EQ(tlv_new(&g.b, 2, 0), nullptr);
	// Even a bare header would bring the message to 16,777,216 bytes.
	EXPECT_EQ(tlv_nest_start(&g.b, 2), nullptr);
	EXPECT_EQ(tlv_raw_len(g.root()), 16777212u);
	EXPECT_EQ(tlv_len(tlv_buf_root(&g.b)), 16777208u);
}

// Returning false tells the buffer that it cannot grow, so the put that needed the room returns
// null.
static bool refuse_grow(tlv_buf *, int)
{
	return false;
}

TEST(vane_tlv, fixed_buffer_refuses_overflow_and_keeps_contents)
{
	// The storage is aligned to 4 bytes to suit the attribute headers placed in it.
	alignas(4) unsigned char mem[16];
	tlv_buf b{};
	b.buf = mem;
	b.buflen = sizeof(mem);
	b.grow = refuse_grow;
	ASSERT_EQ(tlv_buf_init(&b, 0), 0);
	ASSERT_NE(tlv_put_u32(&b, 1, 5), nullptr);
	EXPECT_EQ(tlv_put_u32(&b, 2, 6), nullptr); // 4 + 8 + 8 > 16
	EXPECT_EQ(message(b), hex("00 00 00 0c 01 00 00 08 00 00 00 05"));
}

TEST(vane_tlv, bounded_iteration_and_parse_by_id)
{
	buf_guard g;
	tlv_put_u32(&g.b, 1, 10);
	tlv_put_string(&g.b, 2, "x");
	tlv_put_u8(&g.b, 3, 1);
	tlv_put_u32(&g.b, 9, 1); // beyond the table: ignored

	// Indexed by id, with entry 0 unused. Only ids 1 and 2 are counted: id 3 holds one byte where
	// INT32 needs four, and id 9 lies outside the table.
	static const tlv_attr_info info[4] = {
		{}, {TLV_ATTR_INT32, 0, 0, nullptr}, {TLV_ATTR_STRING, 0, 0, nullptr}, {TLV_ATTR_INT32, 0, 0, nullptr}};
	tlv_attr *tb[4];
	EXPECT_EQ(tlv_parse(g.root(), tb, info, 4), 2);
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(tlv_get_u32(tb[1]), 10u);
	EXPECT_STREQ(tlv_get_string(tb[2]), "x");
	EXPECT_EQ(tb[3], nullptr); // an INT8 where INT32 is wanted

	// A child claiming more than its parent holds ends the walk with an error.
	auto bytes = message(g.b);
	// Byte 7 is the low byte of the first child's length. At 0x40 the child claims 64 bytes, while
	// the root has 32 for all its children.
	bytes[4 + 3] = 0x40;
	tlv_attr *bad[4];
	EXPECT_EQ(tlv_parse(reinterpret_cast<tlv_attr *>(bytes.data()), bad, nullptr, 4), -1);
}

TEST(vane_tlv, check_len_and_type_tables)
{
	struct {
		const char *bytes;
		size_t len;
		bool ok;
	} cases[] = {
		{"01 00 00 04", 4, true},
		{"01 00 00 08 00 00 00 01", 8, true},
		{"01 00 00 08 00 00 00", 7, false}, // payload cut off
		{"01 00 00 03", 4, false},          // shorter than its header
		{"01 00", 2, false},
	};
	for (auto &c : cases) {
		auto b = hex(c.bytes);
		// The length in the header must be at least 4 and at most the number of bytes given.
		EXPECT_EQ(tlv_check_len(reinterpret_cast<tlv_attr *>(b.data()), c.len), c.ok) << c.bytes;
	}
	EXPECT_TRUE(tlv_check_type("ab", 3, TLV_ATTR_STRING));
	// A string must hold its NUL within the stated length: "ab" passes with 3 bytes but not with
	// 2, and an empty payload has no room for one.
	EXPECT_FALSE(tlv_check_type("ab", 2, TLV_ATTR_STRING));
	EXPECT_FALSE(tlv_check_type("", 0, TLV_ATTR_STRING));
	EXPECT_TRUE(tlv_check_type("abcd", 4, TLV_ATTR_INT32));
	EXPECT_FALSE(tlv_check_type("abc", 3, TLV_ATTR_INT32));
	EXPECT_TRUE(tlv_check_type("abcdefgh", 8, TLV_ATTR_INT64));
	// The first child is 5 bytes padded to 8 and the second is a bare header, 12 in all. Dropping
	// one byte cuts that last header.
	auto nested = hex("01 00 00 05 07 00 00 00 02 00 00 04");
	EXPECT_TRUE(tlv_check_type(nested.data(), unsigned(nested.size()), TLV_ATTR_NESTED));
	EXPECT_FALSE(tlv_check_type(nested.data(), unsigned(nested.size() - 1), TLV_ATTR_NESTED));
}

TEST(vane_tlv, memdup_copies_and_pads)
{
	// The byte ee is padding beyond the length of 7. The copy has zero there instead, and the two
	// still compare equal because padding is not part of the value.
	auto b = hex("02 00 00 07 'xyz' ee");
	tlv_attr *copy = tlv_memdup(reinterpret_cast<tlv_attr *>(b.data()));
	ASSERT_NE(copy, nullptr);
	auto *p = reinterpret_cast<uint8_t *>(copy);
	EXPECT_EQ(std::vector<uint8_t>(p, p + 8), hex("02 00 00 07 'xyz' 00"));
	EXPECT_TRUE(tlv_attr_equal(copy, reinterpret_cast<tlv_attr *>(b.data())));
	free(copy);
	EXPECT_EQ(tlv_memdup(nullptr), nullptr);
}
