// MD5 after RFC 1321: 64-byte blocks, four rounds of 16 steps, little-endian
// words and length.
#include <libvane/md5.h>

#include <cstring>

namespace {

// n must lie in 1 to 31, since shifting a 32-bit value by 32 is undefined; the table below stays
// within 4 to 23.
constexpr uint32_t rotl(uint32_t x, int n)
{
	return (x << n) | (x >> (32 - n));
}

// T[i] = floor(2^32 * |sin(i + 1)|)
constexpr uint32_t k_table[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One row per round, and a round cycles through the four counts of its row: step 17 takes
// shifts[1][1], which is 9.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Mixes one 64-byte block into the state. The words are put together byte by byte, so block needs
// no alignment and the host's byte order does not matter.
void transform(md5_ctx *ctx, const unsigned char *block)
{
	uint32_t x[16];
	for (int i = 0; i < 16; i++)
		x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
		       uint32_t(block[i * 4 + 3]) << 24;

	uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
	for (int i = 0; i < 64; i++) {
		uint32_t f;
		int g;
		switch (i / 16) {
		case 0:
			f = (b & c) | (~b & d);
			g = i;
			break;
		case 1:
			f = (b & d) | (c & ~d);
			// Rounds two to four visit the 16 words in their own order; here i = 16, 17 and 18
			// give words 1, 6 and 11.
			g = (5 * i + 1) % 16;
			break;
		case 2:
			f = b ^ c ^ d;
			g = (3 * i + 5) % 16;
			break;
		default:
			f = c ^ (b | ~d);
			g = (7 * i) % 16;
			break;
		}
		// The roles move on by one place per step and just b is computed anew, so the old d has to
		// be kept before c overwrites it.
		uint32_t tmp = d;
		d = c;
		c = b;
		b = b + rotl(a + f + k_table[i] + x[g], shifts[i / 16][i % 4]);
		a = tmp;
	}
	// Adding to the old state, not replacing it, chains this block to those before it.
	ctx->a += a;
	ctx->b += b;
	ctx->c += c;
	ctx->d += d;
}

} // namespace

void md5_begin(md5_ctx *ctx)
{
	ctx->lo = 0;
	ctx->hi = 0;
	ctx->a = 0x67452301;
	ctx->b = 0xefcdab89;
	ctx->c = 0x98badcfe;
	ctx->d = 0x10325476;
	memset(ctx->block, 0, sizeof(ctx->block));
}

// Takes input in pieces of any size: ctx->block keeps the tail of an unfinished block between
// calls, and the low six bits of the byte count say how long it is.
void md5_hash(const void *data, size_t len, md5_ctx *ctx)
{
	const auto *p = static_cast<const unsigned char *>(data);
	// Must be read before the count moves on. With 60 bytes held and 10 new ones, 4 complete the
	// block and 6 start the next.
	size_t used = ctx->lo & 63;
	uint64_t total = ((uint64_t(ctx->hi) << 32) | ctx->lo) + len;
	ctx->lo = uint32_t(total);
	ctx->hi = uint32_t(total >> 32);

	if (used) {
		size_t n = 64 - used;
		if (len < n) {
			memcpy(ctx->block + used, p, len);
			return;
		}
		memcpy(ctx->block + used, p, n);
		transform(ctx, ctx->block);
		p += n;
		len -= n;
	}
	for (; len >= 64; p += 64, len -= 64)
		transform(ctx, p);
	if (len)
		memcpy(ctx->block, p, len);
}

// Wipes ctx at the end, so md5_begin has to run before it is used again.
void md5_end(void *out16, md5_ctx *ctx)
{
	// Taken before padding, because the md5_hash calls below raise the count too.
	uint64_t bits = ((uint64_t(ctx->hi) << 32) | ctx->lo) << 3;
	size_t used = ctx->lo & 63;
	static const unsigned char pad[64] = {0x80};
	// Pad to 56 bytes mod 64, then the 64-bit little-endian bit count.
	size_t padlen = used < 56 ? 56 - used : 120 - used;
	// 55 held bytes need 1 byte of padding, 56 need 64.
	md5_hash(pad, padlen, ctx);
	unsigned char lenbuf[8];
	for (int i = 0; i < 8; i++)
		lenbuf[i] = (unsigned char)(bits >> (8 * i));
	// These eight bytes fill the last block, so the state is final after this call.
	md5_hash(lenbuf, 8, ctx);

	auto *out = static_cast<unsigned char *>(out16);
	const uint32_t words[4] = {ctx->a, ctx->b, ctx->c, ctx->d};
	for (int w = 0; w < 4; w++)
		for (int i = 0; i < 4; i++)
			out[w * 4 + i] = (unsigned char)(words[w] >> (8 * i));
	memset(ctx, 0, sizeof(*ctx));
}

// HMAC with MD5: the inner hash covers the masked key and msg, the outer one the key under another
// mask and the inner digest.
std::array<uint8_t, 16> md5_hmac(std::span<const uint8_t> key, std::span<const uint8_t> msg)
{
	std::array<uint8_t, 64> k{};
	md5_ctx ctx;
	// A key longer than a block is replaced by its digest; in both cases the rest of k stays zero.
	if (key.size() > k.size()) {
		md5_begin(&ctx);
		md5_hash(key.data(), key.size(), &ctx);
		md5_end(k.data(), &ctx);
	} else if (!key.empty()) {
		std::memcpy(k.data(), key.data(), key.size());
	}
	std::array<uint8_t, 64> pad;
	std::array<uint8_t, 16> inner, out;
	for (std::size_t i = 0; i < pad.size(); ++i)
		pad[i] = k[i] ^ 0x36;
	md5_begin(&ctx);
	md5_hash(pad.data(), pad.size(), &ctx);
	md5_hash(msg.data(), msg.size(), &ctx);
	md5_end(inner.data(), &ctx);
	for (std::size_t i = 0; i < pad.size(); ++i)
		pad[i] = k[i] ^ 0x5c;
	md5_begin(&ctx);
	md5_hash(pad.data(), pad.size(), &ctx);
	md5_hash(inner.data(), inner.size(), &ctx);
	md5_end(out.data(), &ctx);
	return out;
}
