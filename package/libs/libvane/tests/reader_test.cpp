/*
 * Checks the bounds-checked byte reader and writer. A read or write that does not fit returns
 * nullopt or false and marks the object as failed; later reads and appends then fail too, so a
 * caller can check ok() once after several steps. Sub-readers confine parsing to a nested length,
 * and the static assertions fix which containers a reader accepts.
 */
#include <gtest/gtest.h>
#include <libvane/reader.h>

#include "bytes.h"

#include <type_traits>
#include <vector>

using vane::byte_reader;
using vane::byte_writer;
using vane_test::hex;

TEST(vane_reader, reads_big_and_little_endian_and_never_past_the_end)
{
	auto b = hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
	byte_reader r(b);
	EXPECT_EQ(r.u8(), 0x01);
	EXPECT_EQ(r.be16(), 0x0203);
	EXPECT_EQ(r.be32(), 0x04050607u);
	EXPECT_EQ(r.le16(), 0x0908);
	// 1 + 2 + 4 + 2 bytes are consumed, which leaves 6 of the 15.
	EXPECT_EQ(r.remaining(), 6u);
	EXPECT_EQ(r.be64(), std::nullopt) << "only 6 left";
	EXPECT_FALSE(r.ok());
	EXPECT_EQ(r.u8(), std::nullopt) << "failure is sticky";
	EXPECT_EQ(r.remaining(), 0u);
}

TEST(vane_reader, sub_readers_bound_nested_structures)
{
	// An option list: code (be16), length (be16), body.
	auto b = hex("00 01 00 02 aa bb | 00 02 00 09 cc");
	byte_reader r(b);
	std::vector<std::pair<int, size_t>> seen;
	while (!r.empty()) {
		auto code = r.be16();
		auto len = r.be16();
		if (!code || !len)
			break;
		// The first option yields a two-byte body. The second announces 9 bytes, so sub fails and
		// the loop ends with one entry recorded.
		auto body = r.sub(*len);
		if (!body)
			break;
		seen.emplace_back(*code, body->remaining());
	}
	EXPECT_EQ(seen.size(), 1u);
	EXPECT_FALSE(r.ok()) << "the second option claims 9 bytes with 1 present";

	// A null pointer counts as empty whatever length comes with it.
	byte_reader z(nullptr, 5);
	EXPECT_EQ(z.remaining(), 0u);
	EXPECT_FALSE(z.skip(1));
	byte_reader e(b);
	EXPECT_TRUE(e.skip(b.size()));
	EXPECT_TRUE(e.ok());
	EXPECT_EQ(e.peek_u8(), std::nullopt);
	auto bytes = byte_reader(b).bytes(3);
	ASSERT_TRUE(bytes);
	EXPECT_EQ(bytes->size(), 3u);
}

TEST(vane_writer, fixed_buffer_refuses_overflow)
{
	uint8_t mem[7];
	byte_writer w(mem);
	EXPECT_TRUE(w.put_be32(0x01020304));
	EXPECT_TRUE(w.put_be16(0x0506));
	// Only one of the 7 bytes is free, and no half value is written. The single byte tried next
	// would fit but is refused after the failure.
	EXPECT_FALSE(w.put_be16(0x0708));
	EXPECT_FALSE(w.ok());
	EXPECT_FALSE(w.put_u8(1)) << "stays failed";
	EXPECT_EQ(w.size(), 6u);
	EXPECT_EQ(std::vector<uint8_t>(mem, mem + 6), hex("01 02 03 04 05 06"));
}

TEST(vane_writer, vector_back_patches_lengths_within_limit)
{
	// The limit of 12 counts the byte already in the vector.
	std::vector<uint8_t> v = {0xff};
	byte_writer w(v, 12);
	auto len_at = w.reserve_at(2);
	ASSERT_TRUE(len_at);
	w.put_bytes("abc", 3);
	w.put_be64(0x1112131415161718ull);
	EXPECT_FALSE(w.ok()) << "1 + 2 + 3 + 8 > 12";
	// Patching bytes already written still works after a failed append.
	EXPECT_TRUE(w.put_be16_at(*len_at, 3));
	EXPECT_EQ(v, hex("ff 00 03 'abc'"));
	EXPECT_FALSE(w.put_be32_at(4, 0)) << "outside what was written";

	std::vector<uint8_t> big(20);
	byte_writer over(big, 10);
	EXPECT_FALSE(over.ok()) << "vector already above its limit";
}

// A reader over a temporary would point into freed memory: not allowed.
static_assert(!std::is_constructible_v<vane::byte_reader, std::vector<std::uint8_t>>);
static_assert(std::is_constructible_v<vane::byte_reader, std::vector<std::uint8_t> &>);
static_assert(std::is_constructible_v<vane::byte_reader, std::span<const std::uint8_t>>);
