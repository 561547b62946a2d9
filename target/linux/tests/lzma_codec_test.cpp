// The kernel's LZMA codec (the files of 140-lzma-codec.patch) against
// Debian's liblzma: what ours writes liblzma reads, what liblzma writes ours
// reads, with the JFFS2 compressor's settings and others; and the decoder's
// bounds on damaged streams.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <linux/lzma.h>
}

namespace {

using bytes = std::vector<std::uint8_t>;

// Pointer results follow the kernel's convention: an error number from 1 to 4095 is returned as
// its negative, so it lands in the last 4095 addresses. -22 becomes 0xff...ea, which is above the
// limit 0xff...f001. A null pointer is not counted as an error here.
bool is_err(const void *p)
{
	return reinterpret_cast<std::uintptr_t>(p) >= static_cast<std::uintptr_t>(-4095);
}

// Gives back the negative error number, such as -EINVAL. The result means something only where
// is_err() holds for the pointer.
long err_of(const void *p)
{
	return static_cast<long>(reinterpret_cast<std::intptr_t>(p));
}

// Owns one codec encoder for a scope. Creation can fail without throwing, which leaves an error
// pointer in e, so a test checks is_err(e) before it goes on; the destructor skips such a pointer
// because there is nothing to destroy.
struct encoder {
	lzma_encoder *e;
	explicit encoder(const lzma_encoder_settings &s) : e(lzma_encoder_create(&s)) {}
	~encoder()
	{
		if (!is_err(e))
			lzma_encoder_destroy(e);
	}
	// A copy would hold the same pointer and destroy it a second time.
	encoder(const encoder &) = delete;
	encoder &operator=(const encoder &) = delete;
};

// The same ownership for a decoder, which is made from the LZMA_PROPS_SIZE property bytes instead
// of a settings struct.
struct decoder {
	lzma_decoder *d;
	explicit decoder(const std::uint8_t *props) : d(lzma_decoder_create(props)) {}
	~decoder()
	{
		if (!is_err(d))
			lzma_decoder_destroy(d);
	}
	decoder(const decoder &) = delete;
	decoder &operator=(const decoder &) = delete;
};

// Text with the word statistics of a configuration file, from a fixed seed.
bytes text(std::size_t n, unsigned seed)
{
	static const char *words[] = {"option", "config", "interface", "'lan'", "proto", "static",
	                              "ipaddr", "192.168.1.1", "netmask", "\n\t", "list", "dns",
	                              "wifi-iface", "ssid", "encryption", "psk2", "\n"};
	std::mt19937 rng(seed);
	std::string s;
	// The last word may run past n; the return cuts the text to exactly n bytes. With one seed a
	// shorter text is therefore a prefix of a longer one.
	while (s.size() < n)
		s += std::string(words[rng() % (sizeof(words) / sizeof(words[0]))]) + " ";
	return bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Bytes that hardly compress, from the low 8 bits of each generator value; the same seed gives the
// same bytes again.
bytes noise(std::size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	bytes b(n);
	for (auto &c : b)
		c = static_cast<std::uint8_t>(rng());
	return b;
}

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// 768 bytes: the values 0 to 255 rising once, then 255 to 0 falling twice, so that each value
// occurs three times.
bytes all_values()
{
	bytes b;
	for (int r = 0; r < 3; r++)
		for (int i = 0; i < 256; i++)
			b.push_back(static_cast<std::uint8_t>(r ? 255 - i : i));
	return b;
}

struct input {
	const char *name;
	bytes data;
};

std::vector<input> inputs()
{
	// 8000 bytes is just inside the 8192 byte dictionary of the first settings, so the second copy
	// can be matched there, while the 4096 byte dictionary cannot reach back to it. In the mixed
	// input the last 30000 bytes repeat the first ones at a distance of 70000, which only the 1
	// MiB dictionary covers.
	bytes far = noise(8000, 7);
	return {
	        {"empty", {}},
	        {"one byte", {0x42}},
	        {"zeros", bytes(4096, 0)},
	        {"text page", text(4096, 1)},
	        {"noise page", noise(4096, 2)},
	        {"all byte values", all_values()},
	        // longer than a match can be, and a repeat at the far end of 8 KiB
	        {"long runs", cat({bytes(1000, 'a'), text(300, 3), bytes(700, 'a'), text(300, 3)})},
	        {"far repeat", cat({far, far})},
	        {"mixed 100 KiB", cat({text(40000, 4), noise(20000, 5), bytes(10000, 0xff), text(30000, 4)})},
	};
}

struct settings_case {
	const char *name;
	lzma_encoder_settings s;
};

// The dictionary size is the second value, then lc, lp, pb and the fast bytes. Other tests take
// settings[0] and settings[1] by index and expect fixed property bytes from them, so new cases
// belong at the end.
const settings_case settings[] = {
        {"jffs2", {9, 0x2000, 0, 0, 0, 273}},
        {"lc3 pb2", {9, 0x10000, 3, 0, 2, 273}},
        {"fast lp4 pb4", {0, 4096, 0, 4, 4, 5}},
        {"lc4 1 MiB", {5, 1u << 20, 4, 0, 0, 64}},
};

// Runs the encoder into a buffer with half the input size and 64 bytes to spare, so that noise,
// which grows a little, and empty input both fit. len goes in as the room and comes out as the
// length used. On failure the result is empty and the code goes to rc, if given.
bytes compress(lzma_encoder *e, const bytes &in, int *rc = nullptr)
{
	bytes out(in.size() + in.size() / 2 + 64);
	std::size_t len = out.size();
	int r = lzma_encoder_run(e, in.data(), in.size(), out.data(), &len);
	if (rc)
		*rc = r;
	out.resize(r ? 0 : len);
	return out;
}

// liblzma reading our raw stream as a .lzma file with the size known.
bool liblzma_decodes(const std::uint8_t *props, const bytes &stream, const bytes &expect)
{
	// A .lzma header is 13 bytes: the 5 property bytes, then the unpacked size as 8 bytes, lowest
	// first. A size of 4096 is written as 00 10 and six zeros.
	bytes file(props, props + LZMA_PROPS_SIZE);
	for (int i = 0; i < 8; i++)
		file.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(expect.size()) >> (8 * i)));
	file.insert(file.end(), stream.begin(), stream.end());
	lzma_stream st = LZMA_STREAM_INIT;
	if (lzma_alone_decoder(&st, UINT64_MAX) != LZMA_OK)
		return false;
	// The 16 spare bytes let output that is too long show up as a different size in the
	// comparison.
	bytes out(expect.size() + 16);
	st.next_in = file.data();
	st.avail_in = file.size();
	st.next_out = out.data();
	st.avail_out = out.size();
	lzma_ret r = lzma_code(&st, LZMA_FINISH);
	out.resize(out.size() - st.avail_out);
	lzma_end(&st);
	return r == LZMA_STREAM_END && out == expect;
}

// liblzma's own encoder with the same settings: a .lzma file (unknown size,
// end marker); returns its property block and raw stream.
bytes liblzma_encodes(const lzma_encoder_settings &s, const bytes &in, std::uint8_t *props)
{
	lzma_options_lzma opt;
	// The preset fills in the fields that our settings don't have, such as the match finder; the
	// assignments below then replace the shared ones, so they have to come after it.
	lzma_lzma_preset(&opt, 9);
	opt.dict_size = s.dict_size;
	opt.lc = s.lc;
	opt.lp = s.lp;
	opt.pb = s.pb;
	opt.nice_len = s.fast_bytes;
	lzma_stream st = LZMA_STREAM_INIT;
	EXPECT_EQ(lzma_alone_encoder(&st, &opt), LZMA_OK);
	bytes out(in.size() * 2 + 128);
	st.next_in = in.data();
	st.avail_in = in.size();
	st.next_out = out.data();
	st.avail_out = out.size();
	EXPECT_EQ(lzma_code(&st, LZMA_FINISH), LZMA_STREAM_END);
	out.resize(out.size() - st.avail_out);
	lzma_end(&st);
	std::memcpy(props, out.data(), LZMA_PROPS_SIZE);
	// Skips the 13 byte header, 5 of properties and 8 of size, since our decoder takes the two
	// apart from the stream.
	return bytes(out.begin() + 13, out.end());
}

// One encoder and one decoder serve all the inputs of a setting, so state left over from one run
// would spoil the next.
TEST(LzmaCodec, OursReadByLiblzmaAndBack)
{
	for (auto &sc : settings) {
		encoder enc(sc.s);
		ASSERT_FALSE(is_err(enc.e)) << sc.name;
		std::uint8_t props[LZMA_PROPS_SIZE];
		lzma_encoder_props(enc.e, props);
		decoder dec(props);
		ASSERT_FALSE(is_err(dec.d)) << sc.name;
		for (auto &in : inputs()) {
			SCOPED_TRACE(std::string(sc.name) + " / " + in.name);
			int rc = 0;
			bytes stream = compress(enc.e, in.data, &rc);
			// Has to stop the test here: a failed run returns an empty vector, and at(0) would
			// throw on it.
			ASSERT_EQ(rc, 0);
			EXPECT_EQ(stream.at(0), 0) << "a range coder's first byte";
			EXPECT_TRUE(liblzma_decodes(props, stream, in.data));
			// Filled with 0x5a so that bytes the decoder never wrote are noticed; a zeroed buffer
			// would match the zeros input untouched.
			bytes back(in.data.size(), 0x5a);
			EXPECT_EQ(lzma_decoder_run(dec.d, stream.data(), stream.size(), back.data(), back.size()), 0);
			EXPECT_EQ(back, in.data);
		}
	}
}

// The other direction. The properties come out of each encoded file's header, so a new decoder is
// made for each input.
TEST(LzmaCodec, LiblzmaReadByOurs)
{
	for (auto &sc : settings) {
		for (auto &in : inputs()) {
			SCOPED_TRACE(std::string(sc.name) + " / " + in.name);
			std::uint8_t props[LZMA_PROPS_SIZE];
			bytes stream = liblzma_encodes(sc.s, in.data, props);
			decoder dec(props);
			ASSERT_FALSE(is_err(dec.d));
			// liblzma ends its stream with a marker: the decoder stops at the
			// size it was given, and takes the marker at that size too
			bytes back(in.data.size(), 0x5a);
			EXPECT_EQ(lzma_decoder_run(dec.d, stream.data(), stream.size(), back.data(), back.size()), 0);
			EXPECT_EQ(back, in.data);
		}
	}
}

// The first byte is (pb * 5 + lp) * 9 + lc, the other four the dictionary size, lowest byte first.
// For lc 3, lp 0, pb 2 that is 10 * 9 + 3 = 93 = 0x5d, and 0x10000 is written as 00 00 01 00.
TEST(LzmaCodec, PropertiesOfTheJffs2Settings)
{
	encoder enc(settings[0].s);
	std::uint8_t props[LZMA_PROPS_SIZE];
	lzma_encoder_props(enc.e, props);
	EXPECT_EQ(bytes(props, props + 5), (bytes{0x00, 0x00, 0x20, 0x00, 0x00}));
	encoder other(settings[1].s);
	lzma_encoder_props(other.e, props);
	EXPECT_EQ(bytes(props, props + 5), (bytes{0x5d, 0x00, 0x00, 0x01, 0x00}));
}

// Compression near liblzma's level 9 (an optimal parse) with the same
// settings: within 10 % on text.
TEST(LzmaCodec, RatioNearLiblzma)
{
	encoder enc(settings[0].s);
	for (unsigned seed = 1; seed <= 3; seed++) {
		bytes page = text(4096, seed);
		std::uint8_t props[LZMA_PROPS_SIZE];
		std::size_t ours = compress(enc.e, page).size();
		std::size_t theirs = liblzma_encodes(settings[0].s, page, props).size();
		EXPECT_LT(ours, page.size() / 2);
		// The 10 % in whole numbers: against 1000 bytes from liblzma, 1100 pass and 1101 do not.
		EXPECT_LE(ours * 10, theirs * 11) << ours << " against " << theirs;
	}
}

TEST(LzmaCodec, OutputBufferBound)
{
	encoder enc(settings[0].s);
	bytes page = text(4096, 9);
	bytes stream = compress(enc.e, page);
	ASSERT_FALSE(stream.empty());
	for (std::size_t room : {stream.size() - 1, std::size_t{10}, std::size_t{0}}) {
		// One guard byte after the room given; it also keeps out.data() a real address when the
		// room is 0.
		bytes out(room + 1, 0xee);
		std::size_t len = room;
		EXPECT_EQ(lzma_encoder_run(enc.e, page.data(), page.size(), out.data(), &len), -E2BIG) << room;
		EXPECT_EQ(out[room], 0xee) << "wrote past the room it had";
	}
	// A buffer of exactly the right size must do. The encoder has just failed three times, so this
	// also shows that a failed run leaves nothing behind.
	bytes out(stream.size());
	std::size_t len = out.size();
	EXPECT_EQ(lzma_encoder_run(enc.e, page.data(), page.size(), out.data(), &len), 0);
	EXPECT_EQ(len, stream.size());
	EXPECT_EQ(out, stream) << "the same input gives the same stream";
}

TEST(LzmaCodec, SettingsRefused)
{
	// Each row breaks one rule, mostly by a single step: fast bytes of 4 and 274 lie just outside
	// 5 to 273, and 4095 just under the smallest dictionary. In the row with lc 3 and lp 2 each
	// value is fine alone, but their sum is over 4.
	const lzma_encoder_settings bad[] = {
	        {10, 0x2000, 0, 0, 0, 273}, {9, 4095, 0, 0, 0, 273},  {9, 0x2000, 9, 0, 0, 273},
	        {9, 0x2000, 0, 5, 0, 273},  {9, 0x2000, 0, 0, 5, 273}, {9, 0x2000, 3, 2, 0, 273},
	        {9, 0x2000, 0, 0, 0, 4},    {9, 0x2000, 0, 0, 0, 274}, {9, (1u << 26) + 1, 0, 0, 0, 273},
	};
	for (auto &s : bad) {
		encoder enc(s);
		EXPECT_TRUE(is_err(enc.e));
		EXPECT_EQ(err_of(enc.e), -EINVAL);
	}
	// The highest first byte that valid fields can give is (4 * 5 + 4) * 9 + 8 = 224. The other
	// two split into fields that are in range, 13 = 1 * 9 + 4 and 8 = 0 * 9 + 8, but have lc + lp
	// over 4.
	const std::uint8_t props_bad[][5] = {
	        {225, 0, 0x20, 0, 0}, // above 4 * 5 * 9 + 8 * 5 + 8
	        {13, 0, 0x20, 0, 0},  // lc 4, lp 1
	        {8, 0, 0x20, 0, 0},   // lc 8
	};
	for (auto &p : props_bad) {
		decoder dec(p);
		EXPECT_EQ(err_of(dec.d), -EINVAL) << int(p[0]);
	}
}

// Damaged streams: never a read or write outside the buffers (the
// sanitizer build checks), an error or the right bytes.
TEST(LzmaCodec, DamagedStreams)
{
	encoder enc(settings[0].s);
	std::uint8_t props[LZMA_PROPS_SIZE];
	lzma_encoder_props(enc.e, props);
	decoder dec(props);
	bytes page = cat({text(3000, 11), noise(1096, 12)});
	bytes stream = compress(enc.e, page);
	bytes back(page.size());

	// Every length short of the whole stream, from 0 up. A cut may still succeed, as the last
	// bytes a range coder flushes are not always needed, but then the page must be complete.
	for (std::size_t cut = 0; cut < stream.size(); cut++) {
		int rc = lzma_decoder_run(dec.d, stream.data(), cut, back.data(), back.size());
		EXPECT_TRUE(rc == -EINVAL || (rc == 0 && back == page)) << cut;
	}
	// the first byte of a range coder is 0
	bytes first = stream;
	first[0] = 1;
	EXPECT_EQ(lzma_decoder_run(dec.d, first.data(), first.size(), back.data(), back.size()), -EINVAL);

	std::mt19937 rng(13);
	int failed = 0;
	for (int round = 0; round < 3000; round++) {
		bytes bad = stream;
		// One to four bit flips. Index 0 is left out, because a changed first byte is refused at
		// once, as checked above, and would hide the rest of the decoder from the test.
		for (int flips = 1 + static_cast<int>(rng() % 4); flips; flips--)
			bad[1 + rng() % (bad.size() - 1)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
		// About half of the rounds ask for 5000 bytes more than the page had, which drives the
		// decoder on past the end of its input.
		bytes out(page.size() + (rng() % 2 ? 0 : 5000));
		int rc = lzma_decoder_run(dec.d, bad.data(), bad.size(), out.data(), out.size());
		// Success is allowed with wrong bytes: the raw stream has no checksum, so some damage just
		// decodes to something else.
		EXPECT_TRUE(rc == 0 || rc == -EINVAL);
		failed += rc != 0;
	}
	EXPECT_GT(failed, 1000) << "damage mostly noticed";
}

} // namespace
