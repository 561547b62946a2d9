// MD5 message digest (RFC 1321). Used for the HMAC-MD5 of DHCPv6 Reconfigure
// authentication; not for anything that needs collision resistance.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

struct md5_ctx {
	uint32_t lo, hi;     // message length in bytes (64-bit)
	uint32_t a, b, c, d; // chaining state
	unsigned char block[64];
};

void md5_begin(struct md5_ctx *ctx);
void md5_hash(const void *data, size_t len, struct md5_ctx *ctx);
// Writes the 16-byte digest to `out16`; the context must be begun again to reuse it.
void md5_end(void *out16, struct md5_ctx *ctx);

// HMAC-MD5 (RFC 2104) of msg under key; a key over 64 bytes is hashed first.
std::array<uint8_t, 16> md5_hmac(std::span<const uint8_t> key, std::span<const uint8_t> msg);
