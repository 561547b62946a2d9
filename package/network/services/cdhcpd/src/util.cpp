// Pure helpers of the core: bit-wise compares, hex text, lease times, host
// ids and host names. No state, no system calls.
#include "cdhcpd.h"

#include <arpa/nameser.h>
#include <resolv.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Whole bytes go to memcmp first; the leftover high bits decide only when those are equal. With 60
// bits, 7 bytes are compared and then the top 4 bits of the eighth. The sign follows memcmp.
int cdhcpd_bmemcmp(const void *av, const void *bv, size_t bits)
{
	const uint8_t *a = static_cast<const uint8_t *>(av), *b = static_cast<const uint8_t *>(bv);
	size_t bytes = bits / 8;
	bits %= 8;
	int res = std::memcmp(a, b, bytes);
	// For a multiple of 8 bits, a[bytes] may lie past the end, so it is not read.
	if (res == 0 && bits > 0)
		res = (a[bytes] >> (8 - bits)) - (b[bytes] >> (8 - bits));
	return res;
}

void cdhcpd_bmemcpy(void *av, const void *bv, size_t bits)
{
	uint8_t *a = static_cast<uint8_t *>(av);
	const uint8_t *b = static_cast<const uint8_t *>(bv);
	size_t bytes = bits / 8;
	bits %= 8;
	std::memcpy(a, b, bytes);
	if (bits > 0) {
		// With 60 bits, 4 remain and the mask is 0xf0: the low 4 bits of the destination byte
		// survive the copy.
		uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
		a[bytes] = static_cast<uint8_t>((a[bytes] & ~mask) | (b[bytes] & mask));
	}
}

// dst needs room for 2 * len + 1 characters.
void cdhcpd_hexlify(char *dst, const uint8_t *src, size_t len)
{
	static const char hex[] = "0123456789abcdef";
	for (size_t i = 0; i < len; ++i) {
		*dst++ = hex[src[i] >> 4];
		*dst++ = hex[src[i] & 0x0f];
	}
	*dst = '\0';
}

static int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Returns the number of bytes written, at most len, or -1 when a hex digit has no partner: "00:0g"
// fails at the second pair.
int cdhcpd_unhexlify(uint8_t *dst, size_t len, const char *src)
{
	size_t n = 0;
	while (*src && n < len) {
		int hi = hexval(src[0]);
		if (hi < 0) {
			++src; // separators between pairs are skipped
			continue;
		}
		// src[1] may be the terminator. It is no hex digit, so an odd digit count fails here
		// without reading further.
		int lo = hexval(src[1]);
		if (lo < 0)
			return -1;
		dst[n++] = static_cast<uint8_t>((hi << 4) | lo);
		src += 2;
	}
	return static_cast<int>(n);
}

// The result lives in one static buffer and lasts until the next call.
const char *cdhcpd_print_mac(const uint8_t *mac, size_t len)
{
	// 11 bytes print as 2 + 10 * 3 characters: 32 plus the terminator.
	static char buf[33];
	if (len > 11)
		len = 11;
	size_t o = 0;
	buf[0] = '\0';
	for (size_t i = 0; i < len; ++i)
		o += static_cast<size_t>(std::snprintf(buf + o, sizeof(buf) - o, i ? ":%02x" : "%02x", mac[i]));
	return buf;
}

bool cdhcpd_valid_hostname(const char *name)
{
	size_t n = std::strlen(name);
	if (n == 0)
		return false;
	if (name[n - 1] == '.')
		--n; // one trailing dot is allowed
	if (n == 0)
		return false;
	size_t label = 0;
	for (size_t i = 0; i <= n; ++i) {
		// A virtual dot at the end closes the last label through the same checks.
		char c = i < n ? name[i] : '.';
		if (c == '.') {
			if (label == 0 || label > 63)
				return false;
			char first = name[i - label], last = name[i - 1];
			if (first == '-' || first == '_' || last == '-' || last == '_')
				return false;
			label = 0;
			continue;
		}
		if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
			return false;
		++label;
	}
	return true;
}

int64_t cdhcpd_parse_leasetime(const char *text)
{
	if (std::strcmp(text, "infinite") == 0)
		return cdhcpd_infinite;
	char *end = nullptr;
	double t = std::strtod(text, &end);
	if (t != 0) {
		// The unit is one letter and ends the text.
		if (end[0] && end[1])
			return -1;
		switch (end[0]) {
		case '\0':
		case 's':
			break;
		case 'm':
			t *= 60;
			break;
		case 'h':
			t *= 3600;
			break;
		case 'd':
			t *= 86400;
			break;
		case 'w':
			t *= 604800;
			break;
		default:
			return -1;
		}
	}
	if (std::isnan(t))
		return -1;
	// Short values are raised to a minute: "30" gives 60, and so does "0", which skips the unit
	// switch.
	if (t < 60)
		return 60;
	// Anything that does not fit the 32-bit lifetime fields is infinite.
	if (t >= static_cast<double>(cdhcpd_infinite))
		return cdhcpd_infinite;
	return static_cast<int64_t>(t);
}

uint32_t cdhcpd_hostid_from_ipv4(struct in_addr a)
{
	uint32_t n = ntohl(a.s_addr) & 0xff;
	// The decimal digits of the last octet become hex digits: 123 gives 1 * 256 + 2 * 16 + 3 =
	// 0x123.
	return (n / 100) * 256 + ((n % 100) / 10) * 16 + (n % 10);
}

int cdhcpd_encode_domain(const char *domain, uint8_t *out, size_t outlen)
{
	char name[NS_MAXDNAME];
	size_t n = std::strlen(domain);
	if (n >= sizeof(name))
		return -1;
	std::memcpy(name, domain, n + 1);
	if (n > 0 && name[n - 1] == '.')
		name[n - 1] = '\0';
	if (outlen > 256)
		outlen = 256;
	// Null pointer arguments turn name compression off. "lan." becomes 5 bytes: 3, "lan", 0.
	return dn_comp(name, out, static_cast<int>(outlen), nullptr, nullptr);
}
