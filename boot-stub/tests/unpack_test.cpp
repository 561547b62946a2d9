// The stub's decoder, built for the host, against xz's liblzma.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "unpack.h"

extern "C" {
#include <lzma/LzmaEnc.h>
}

namespace {

using bytes = std::vector<std::uint8_t>;
constexpr std::size_t header_size = 13;

// A payload that looks a little like a kernel: code-like words, text,
// runs and incompressible noise, with repeats far apart.
bytes mixed_payload(std::size_t size, unsigned seed)
{
	// A fixed seed repeats the same payload on every run of a build, so a failure can be
	// reproduced.
	std::mt19937 rng(seed);
	bytes out;
	out.reserve(size);
	const std::string text = "console=ttyS0,115200n8 rootfstype=squashfs,jffs2 Starting kernel ";
	while (out.size() < size) {
		switch (rng() % 5) {
		case 0:
			for (int i = 0; i < 64; ++i) {
				// Three words in four are 0x27BDFFE0; the rest get a random low half. The loop
				// below stores them high byte first.
				const std::uint32_t w = 0x27BD0000u | (rng() % 4 == 0 ? rng() & 0xFFFF : 0xFFE0);
				for (int s = 24; s >= 0; s -= 8)
					out.push_back(static_cast<std::uint8_t>(w >> s));
			}
			break;
		case 1:
			out.insert(out.end(), text.begin(), text.end());
			break;
		case 2:
			// The run is 0 to 299 bytes long, so this step may add nothing.
			out.insert(out.end(), rng() % 300, static_cast<std::uint8_t>(rng()));
			break;
		case 3:
			for (int i = 0; i < 200; ++i)
				out.push_back(static_cast<std::uint8_t>(rng()));
			break;
		default:
			if (out.size() > 1000) {
				const std::size_t from = rng() % (out.size() - 500);
				out.insert(out.end(), out.begin() + static_cast<std::ptrdiff_t>(from),
					   out.begin() + static_cast<std::ptrdiff_t>(from + 500));
			}
			break;
		}
	}
	// The last piece usually overshoots, so the surplus is cut off here.
	out.resize(size);
	return out;
}

bytes random_payload(std::size_t size, unsigned seed)
{
	std::mt19937 rng(seed);
	bytes out(size);
	for (auto &b : out)
		b = static_cast<std::uint8_t>(rng());
	return out;
}

// The size is a little-endian 64-bit field at bytes 5 to 12, behind the properties byte and four
// dictionary bytes; 300 is stored as 2C 01 and six zeros. The stream must already hold the whole
// header.
void set_size(bytes &stream, std::uint64_t size)
{
	for (std::size_t i = 0; i < 8; ++i)
		stream[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

// liblzma's encoder, as the image tool uses it (it writes an end marker).
bytes xz_pack(std::span<const std::uint8_t> data, std::uint32_t lc, std::uint32_t lp, std::uint32_t pb,
	      std::uint32_t dict = 8u << 20)
{
	lzma_options_lzma opt{};
	// The preset fills in every option, so it has to come before the overrides below.
	lzma_lzma_preset(&opt, 6);
	opt.lc = lc;
	opt.lp = lp;
	opt.pb = pb;
	opt.dict_size = dict;
	lzma_stream s = LZMA_STREAM_INIT;
	EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
	// Incompressible input grows a little when packed. The slack lets the single lzma_code call
	// below reach the end of the stream.
	bytes out(data.size() * 2 + 1024);
	s.next_in = data.data();
	s.avail_in = data.size();
	s.next_out = out.data();
	s.avail_out = out.size();
	EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
	out.resize(out.size() - s.avail_out);
	lzma_end(&s);
	// liblzma's encoder marks the size as unknown with all ones. stub_unpack takes its output size
	// from this field, so the real one must be written in.
	set_size(out, data.size());
	return out;
}

void *sdk_alloc(void *, size_t size)
{
	return std::malloc(size);
}
void sdk_free(void *, void *p)
{
	std::free(p);
}
ISzAlloc sdk_allocator{sdk_alloc, sdk_free};

// The SDK's encoder reaches every lc/lp the header can carry, which
// liblzma's encoder (lc + lp <= 4) does not.
bytes sdk_pack(std::span<const std::uint8_t> data, int lc, int lp, int pb, bool end_mark)
{
	CLzmaEncProps props;
	// Sets the defaults; called after the assignments below it would undo them.
	LzmaEncProps_Init(&props);
	props.level = 5;
	props.dictSize = 1u << 20;
	props.lc = lc;
	props.lp = lp;
	props.pb = pb;
	// The encoder writes its five property bytes at the front and the coded data from offset 13;
	// set_size fills the eight bytes between.
	bytes out(header_size + data.size() * 2 + 1024);
	// Holds the room available on entry and the bytes written on return, which is what the resize
	// below uses.
	SizeT out_len = out.size() - header_size;
	SizeT props_len = 5;
	EXPECT_EQ(LzmaEncode(out.data() + header_size, &out_len, data.data(), data.size(), &props, out.data(),
			     &props_len, end_mark ? 1 : 0, nullptr, &sdk_allocator, &sdk_allocator),
		  SZ_OK);
	out.resize(header_size + out_len);
	set_size(out, data.size());
	return out;
}

// liblzma's own reading of a stream (header size honoured).
bool xz_unpack(std::span<const std::uint8_t> stream, bytes &out)
{
	lzma_stream s = LZMA_STREAM_INIT;
	// UINT64_MAX lifts the memory limit, so a large dictionary size in the header is not refused
	// on that account.
	if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK)
		return false;
	s.next_in = stream.data();
	s.avail_in = stream.size();
	s.next_out = out.data();
	s.avail_out = out.size();
	// The caller's size for out is the output limit, and the whole stream must finish in this one
	// call. Otherwise the result is false and out keeps only what was produced.
	const lzma_ret r = lzma_code(&s, LZMA_FINISH);
	const std::size_t produced = out.size() - s.avail_out;
	lzma_end(&s);
	out.resize(produced);
	return r == LZMA_STREAM_END;
}

// After a failed or early-ending decode, data still has the full header size, and bytes never
// written hold the 0xA5 fill.
struct unpacked {
	bool ok;
	bytes data;
};

// Decodes as the stub does: properties from the header, the header's low
// 32-bit size as the output size, the rest of the stream as input. The
// output buffer carries guard bytes to catch writes past the size.
unpacked stub_unpack(std::span<const std::uint8_t> stream, std::size_t guard = 64)
{
	// Undoes (pb * 5 + lp) * 9 + lc. For 0x5D, which is 93: pb is 2, 3 remains, so lp is 0 and lc
	// is 3.
	std::uint32_t p = stream[0];
	const std::uint32_t pb = p / 45;
	p %= 45;
	const std::uint32_t lp = p / 9;
	const std::uint32_t lc = p % 9;
	const std::uint32_t size = std::uint32_t{stream[5]} | std::uint32_t{stream[6]} << 8 |
				   std::uint32_t{stream[7]} << 16 | std::uint32_t{stream[8]} << 24;
	// Each cell starts at 1024, an even chance on the decoder's scale of 2048, just as loader_run
	// fills its work area.
	std::vector<std::uint32_t> table(probability_cells(lc, lp), 1024);
	decoder_properties props{lc, lp, pb, table.data()};
	bytes out(size + guard, 0xA5);
	const bool ok = unpack_lzma(props, stream.data() + header_size, stream.size() - header_size, out.data(), size);
	for (std::size_t i = size; i < out.size(); ++i)
		EXPECT_EQ(out[i], 0xA5) << "write past the output size at " << i;
	out.resize(size);
	return {ok, out};
}

struct lclppb {
	std::uint32_t lc, lp, pb;
};

// Splits the 225 combinations into two disjoint sets: 75 with lc + lp up to 4 for liblzma's
// encoder, and 150 above that for the SDK's.
std::vector<lclppb> all_properties(bool xz_encodable)
{
	std::vector<lclppb> v;
	for (std::uint32_t lc = 0; lc <= 8; ++lc)
		for (std::uint32_t lp = 0; lp <= 4; ++lp)
			for (std::uint32_t pb = 0; pb <= 4; ++pb)
				if ((lc + lp <= 4) == xz_encodable)
					v.push_back({lc, lp, pb});
	return v;
}

TEST(boot_unpack, agrees_with_liblzma_on_every_property_liblzma_packs)
{
	const bytes data = mixed_payload(48 * 1024, 7);
	for (const auto &[lc, lp, pb] : all_properties(true)) {
		SCOPED_TRACE(testing::Message() << "lc " << lc << " lp " << lp << " pb " << pb);
		const bytes stream = xz_pack(data, lc, lp, pb);
		// Shows that the encoder really used the requested settings; without it the loop could
		// test one combination over and over.
		ASSERT_EQ(stream[0], (pb * 5 + lp) * 9 + lc);
		const unpacked ours = stub_unpack(stream);
		bytes theirs(data.size());
		ASSERT_TRUE(xz_unpack(stream, theirs));
		ASSERT_TRUE(ours.ok);
		EXPECT_EQ(ours.data, theirs);
		EXPECT_EQ(ours.data, data);
	}
}

// These streams carry no end marker, so the decoder has to stop by the header's size alone. The
// expected bytes are the payload itself, not liblzma's output.
TEST(boot_unpack, decodes_the_properties_only_the_sdk_packs)
{
	const bytes data = mixed_payload(6 * 1024, 11);
	for (const auto &[lc, lp, pb] : all_properties(false)) {
		SCOPED_TRACE(testing::Message() << "lc " << lc << " lp " << lp << " pb " << pb);
		const bytes stream =
			sdk_pack(data, static_cast<int>(lc), static_cast<int>(lp), static_cast<int>(pb), false);
		ASSERT_EQ(stream[0], (pb * 5 + lp) * 9 + lc);
		const unpacked ours = stub_unpack(stream);
		ASSERT_TRUE(ours.ok);
		EXPECT_EQ(ours.data, data);
	}
}

TEST(boot_unpack, largest_properties_byte_agrees_with_liblzma)
{
	// lc 8, lp 4, pb 4: the work area of 3,147,574 cells.
	EXPECT_EQ(probability_cells(8, 4), 3147574u);
	// 1846 + (768 << 3) is 1846 + 6144.
	EXPECT_EQ(probability_cells(1, 2), 7990u);
	const bytes data = mixed_payload(20 * 1024, 3);
	const bytes stream = sdk_pack(data, 8, 4, 4, true);
	// (4 * 5 + 4) * 9 + 8 is 224, the last value below the loader's limit of 225.
	ASSERT_EQ(stream[0], 224);
	const unpacked ours = stub_unpack(stream);
	ASSERT_TRUE(ours.ok);
	EXPECT_EQ(ours.data, data);
	bytes theirs(data.size());
	if (xz_unpack(stream, theirs)) { // liblzma may refuse lc + lp > 4 outright
		EXPECT_EQ(theirs, data);
	}
}

TEST(boot_unpack, random_and_compressible_payloads_agree_with_liblzma)
{
	struct payload_case {
		const char *name;
		bytes data;
	};
	const std::vector<payload_case> cases = {
		{"one byte", bytes{0x42}},
		{"random 1 KiB", random_payload(1024, 1)},
		{"random 200 KiB", random_payload(200 * 1024, 2)},
		{"zeros 300 KiB", bytes(300 * 1024, 0)},
		{"mixed 1 MiB", mixed_payload(1 << 20, 5)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Every case uses lc 1, lp 2, pb 2, so only the payload varies.
		const bytes stream = xz_pack(c.data, 1, 2, 2);
		const unpacked ours = stub_unpack(stream);
		bytes theirs(c.data.size());
		ASSERT_TRUE(xz_unpack(stream, theirs));
		ASSERT_TRUE(ours.ok);
		EXPECT_EQ(ours.data, theirs);
	}
}

TEST(boot_unpack, dictionary_size_field_has_no_effect)
{
	// A 600 KiB block repeated: the matches reach back 600 KiB, more than
	// every small dictionary size written into the header below.
	bytes data = random_payload(600 * 1024, 9);
	data.insert(data.end(), data.begin(), data.end());
	// The default 8 MiB dictionary lets the encoder match the second copy against the first; a
	// dictionary under 600 KiB would not.
	bytes stream = xz_pack(data, 1, 2, 2);
	// One stream serves all rounds, since only header bytes 1 to 4 are overwritten and the coded
	// data stays as packed.
	for (std::uint32_t dict : {0u, 4096u, 65536u, 1u << 20, 8u << 20, 0xFFFFFFFFu}) {
		SCOPED_TRACE(dict);
		for (std::size_t i = 0; i < 4; ++i)
			stream[1 + i] = static_cast<std::uint8_t>(dict >> (8 * i));
		const unpacked ours = stub_unpack(stream);
		ASSERT_TRUE(ours.ok);
		EXPECT_EQ(ours.data, data);
	}
}

TEST(boot_unpack, end_marker_before_the_size_is_success)
{
	const bytes data = mixed_payload(10000, 4);
	bytes stream = xz_pack(data, 1, 2, 2);
	// The header now promises 5000 bytes more than were coded, so only the end marker written by
	// xz_pack can finish the decode.
	set_size(stream, data.size() + 5000);
	const unpacked ours = stub_unpack(stream);
	ASSERT_TRUE(ours.ok);
	EXPECT_TRUE(std::equal(data.begin(), data.end(), ours.data.begin()));
	// Nothing is produced after the end marker: the rest keeps its fill.
	for (std::size_t i = data.size(); i < ours.data.size(); ++i)
		ASSERT_EQ(ours.data[i], 0xA5) << i;
}

TEST(boot_unpack, stops_at_the_size_and_writes_nothing_beyond)
{
	const bytes data = mixed_payload(50000, 6);
	// The stream always codes 50000 bytes, so each size stops the decoder with data left over: 0
	// asks for no output at all, 49999 stops one byte short. stub_unpack's guard bytes catch any
	// overrun.
	for (std::size_t size : {0ul, 1ul, 100ul, 4097ul, 49999ul}) {
		SCOPED_TRACE(size);
		bytes stream = xz_pack(data, 1, 2, 2);
		set_size(stream, size);
		const unpacked ours = stub_unpack(stream);
		ASSERT_TRUE(ours.ok);
		EXPECT_TRUE(std::equal(ours.data.begin(), ours.data.end(), data.begin()));
	}
}

TEST(boot_unpack, truncated_streams_are_data_errors)
{
	const bytes data = mixed_payload(30000, 8);
	const bytes full = sdk_pack(data, 1, 2, 2, false);
	// The uncut stream must decode first; otherwise the failures below would prove nothing about
	// the cutting.
	ASSERT_TRUE(stub_unpack(full).ok);
	const std::size_t data_bytes = full.size() - header_size;
	// Counts below 5 are turned away by unpack_lzma's length check. From 5 on the SDK decoder runs
	// and reports that it needs more input. The header keeps promising 30000 bytes throughout.
	for (std::size_t keep : {0ul, 1ul, 4ul, 5ul, 6ul, 100ul, data_bytes / 2, data_bytes - 6}) {
		SCOPED_TRACE(keep);
		const bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(header_size + keep));
		EXPECT_FALSE(stub_unpack(cut).ok);
	}
}

// A minimal range encoder for streams no real encoder writes: each bit is
// coded with a fresh probability (every cell below is used only once).
class bit_writer {
      public:
	void bit(int b)
	{
		// The 1024 must match the starting value of the decoder's cells, since no adaptation is
		// modelled. It halves the range: 0xFFFFFFFF gives a bound of 0x7FFFFC00. A 0 keeps the
		// lower part, a 1 takes the upper.
		const std::uint32_t bound = (range_ >> 11) * 1024;
		if (b == 0) {
			range_ = bound;
		} else {
			low_ += bound;
			range_ -= bound;
		}
		normalise();
	}
	// Codes bits with no probability cell, each taking exactly half the range, highest bit first.
	void direct(std::uint32_t value, int count)
	{
		while (count-- > 0) {
			range_ >>= 1;
			if ((value >> count) & 1)
				low_ += range_;
			normalise();
		}
	}
	void bits(std::uint32_t value, int count)
	{
		while (count-- > 0)
			bit(static_cast<int>((value >> count) & 1));
	}
	bytes finish(std::uint8_t properties, std::uint32_t size)
	{
		// Five shifts push out the held byte and all four bytes of low_, so the decoder does not
		// run out of input on the last symbol.
		for (int i = 0; i < 5; ++i)
			shift_low();
		// The four bytes after the properties are the dictionary size, 0x00800000 or 8 MiB,
		// little-endian.
		bytes s{properties, 0, 0, 0x80, 0};
		for (int i = 0; i < 8; ++i)
			s.push_back(static_cast<std::uint8_t>(i < 4 ? size >> (8 * i) : 0));
		s.insert(s.end(), out_.begin(), out_.end());
		return s;
	}

      private:
	void normalise()
	{
		// Keeps the range at 2^24 or more, as the decoder does; both sides must shift at the same
		// points or they lose step.
		while (range_ < (1u << 24)) {
			range_ <<= 8;
			shift_low();
		}
	}
	void shift_low()
	{
		// A byte is written only once no later carry can change it. A top byte of 0xFF without a
		// carry would pass one on, so it is merely counted. With 0x12 held, two 0xFF pending and a
		// carry, the loop writes 13 00 00.
		if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
			std::uint8_t carry = static_cast<std::uint8_t>(low_ >> 32);
			std::uint8_t temp = cache_;
			do {
				out_.push_back(static_cast<std::uint8_t>(temp + carry));
				temp = 0xFF;
			} while (--cache_size_ != 0);
			cache_ = static_cast<std::uint8_t>(low_ >> 24);
		}
		++cache_size_;
		// The top byte has gone to cache_ or been counted as a pending 0xFF, so only the low 24
		// bits move up.
		low_ = (low_ & 0x00FFFFFF) << 8;
	}
	// 64 bits wide so that a carry out of the 32-bit sum shows up in bit 32.
	std::uint64_t low_ = 0;
	std::uint32_t range_ = 0xFFFFFFFF;
	std::uint8_t cache_ = 0;
	// Counts the held byte plus the pending 0xFF bytes. Starting at 1 with cache_ at 0 produces
	// the leading zero byte of a range-coded stream.
	std::uint64_t cache_size_ = 1;
	bytes out_;
};

// (2 * 5 + 0) * 9 + 3 is 93, or 0x5D.
constexpr std::uint8_t lc3_lp0_pb2 = 0x5D;

void literal(bit_writer &w, std::uint8_t c)
{
	w.bit(0);     // is-match
	w.bits(c, 8); // plain literal (after a literal state)
}

// Repeats one byte from the most recent distance. That distance starts out as 1, so after a
// literal 'a' the output is "aa"; with nothing produced yet there is no byte to copy.
void short_rep(bit_writer &w)
{
	w.bit(1); // is-match
	w.bit(1); // is-rep
	w.bit(0); // rep0
	w.bit(0); // one byte
}

void match_len2(bit_writer &w, std::uint32_t slot_bits)
{
	w.bit(1);     // is-match
	w.bit(0);     // not a rep
	w.bit(0);     // length choice: low
	w.bits(0, 3); // length 2
	// Slots 0 to 3 stand for distances 1 to 4 with no further bits. Higher slots need extra bits,
	// which the caller must add.
	w.bits(slot_bits, 6);
}

TEST(boot_unpack, crafted_streams_follow_the_decoder_contract)
{
	struct crafted {
		const char *name;
		void (*write)(bit_writer &);
		std::uint32_t size;
		bool ok;
		bool liblzma_ok; // liblzma wants a known size met even after an end marker
		const char *expect;
	};
	const std::vector<crafted> cases = {
		{"literal then short rep",
		 [](bit_writer &w) {
			 literal(w, 'a');
			 short_rep(w);
		 },
		 2, true, true, "aa"},
		{"short rep at position 0", [](bit_writer &w) { short_rep(w); }, 1, false, false, ""},
		{"match at position 0", [](bit_writer &w) { match_len2(w, 0); }, 2, false, false, ""},
		{"match reaching back two of one",
		 [](bit_writer &w) {
			 literal(w, 'x');
			 // Slot 1 is distance 2, but only one byte has been produced, so the decoder must
			 // refuse.
			 match_len2(w, 1);
		 },
		 3, false, false, ""},
		{"end marker ends early",
		 [](bit_writer &w) {
			 literal(w, 'z');
			 match_len2(w, 63);
			 // Slot 63 takes 26 direct bits and 4 align bits. All ones make the stored distance
			 // 0xFFFFFFFF, which is the end marker.
			 w.direct(0x3FFFFFF, 26);
			 w.bits(0xF, 4); // align bits (reverse order does not matter for all ones)
		 },
		 100, true, false, "z"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bit_writer w;
		c.write(w);
		const bytes stream = w.finish(lc3_lp0_pb2, c.size);
		const unpacked ours = stub_unpack(stream);
		EXPECT_EQ(ours.ok, c.ok);
		bytes theirs(c.size);
		EXPECT_EQ(xz_unpack(stream, theirs), c.liblzma_ok);
		const std::string text(c.expect);
		// Only the expected text is compared; in the early-end case that is one byte of the 100
		// announced.
		if (c.ok) {
			EXPECT_TRUE(std::equal(text.begin(), text.end(), ours.data.begin()));
		}
		if (c.liblzma_ok) {
			EXPECT_TRUE(std::equal(text.begin(), text.end(), theirs.begin()));
		}
	}
}

TEST(boot_unpack, first_range_coder_byte_is_ignored)
{
	const bytes data = mixed_payload(5000, 12);
	bytes stream = xz_pack(data, 1, 2, 2);
	// Confirms that the encoder wrote zero, so the change below really alters the stream.
	ASSERT_EQ(stream[header_size], 0);
	stream[header_size] = 0x5A;
	const unpacked ours = stub_unpack(stream);
	ASSERT_TRUE(ours.ok);
	EXPECT_EQ(ours.data, data);
}

TEST(boot_unpack, too_short_for_the_range_coder)
{
	// A 13-byte header announcing one byte, followed by just two bytes of data, where the range
	// coder needs five to start.
	const bytes stream{0x5D, 0, 0, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_FALSE(stub_unpack(stream).ok);
}

} // namespace
