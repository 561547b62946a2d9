// MD5 message digest (RFC 1321). Used for the HMAC-MD5 of DHCPv6 Reconfigure
// authentication; not for anything that needs collision resistance.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_ctx {
	uint32_t lo, hi;     // message length in bytes (64-bit)
	uint32_t a, b, c, d; // chaining state
	unsigned char block[64];
};

void md5_begin(struct md5_ctx *ctx);
void md5_hash(const void *data, size_t len, struct md5_ctx *ctx);
// Writes the 16-byte digest to `out16`; the context must be begun again to reuse it.
void md5_end(void *out16, struct md5_ctx *ctx);
