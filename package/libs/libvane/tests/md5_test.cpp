/*
 * Checks MD5 and HMAC-MD5 against published vectors and against Python's hashlib. hexdigest runs
 * the begin, hash and end sequence and turns the 16 raw bytes into text. Hashing the same input
 * whole and in pieces shows that the split between calls does not matter.
 */
#include <gtest/gtest.h>
#include <libvane/md5.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

namespace {

// A chunk of 0 means one call for the whole input. With 20 bytes and a chunk of 7 the calls get 7,
// 7 and 6 bytes; empty input makes no md5_hash call at all.
std::string hexdigest(const void *data, size_t len, size_t chunk = 0)
{
	md5_ctx ctx;
	md5_begin(&ctx);
	const auto *p = static_cast<const unsigned char *>(data);
	if (!chunk)
		chunk = len ? len : 1;
	for (size_t off = 0; off < len; off += chunk)
		md5_hash(p + off, std::min(chunk, len - off), &ctx);
	unsigned char out[16];
	md5_end(out, &ctx);
	// Room for 32 digits and a terminator. Each snprintf writes two digits and a NUL, which the
	// next one overwrites.
	char text[33];
	for (int i = 0; i < 16; i++)
		snprintf(text + 2 * i, 3, "%02x", out[i]);
	return text;
}

} // namespace

TEST(vane_md5, rfc1321_test_suite)
{
	const std::pair<const char *, const char *> vectors[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e"},
		{"a", "0cc175b9c0f1b6a831c399e269772661"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
		{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
		 "57edf4a22be3c955ac49da2e2107b67a"},
	};
	for (auto &[in, want] : vectors) {
		EXPECT_EQ(hexdigest(in, strlen(in)), want) << in;
		// 7 does not divide the 64-byte block, so in the 80-byte vector the tenth piece, bytes 63
		// to 69, crosses a block boundary.
		EXPECT_EQ(hexdigest(in, strlen(in), 7), want) << in << " in pieces";
	}
}

// Python's hashlib is an independent implementation: compare on lengths
// around the block and padding boundaries, fed in odd pieces.
TEST(vane_md5, agrees_with_python_hashlib)
{
	// The fixed seed makes a failure repeatable.
	std::mt19937 rng(42);
	// Padding adds one byte and an 8-byte length, so 55 bytes just fill a block (55 + 1 + 8 = 64)
	// and 56 need a second one. 119 and 120 are the same edge one block later.
	for (size_t len : {size_t(1), size_t(55), size_t(56), size_t(57), size_t(63), size_t(64), size_t(65),
			   size_t(119), size_t(120), size_t(1000), size_t(100003)}) {
		std::vector<unsigned char> data(len);
		for (auto &b : data)
			b = static_cast<unsigned char>(rng());
		char tmpl[] = "/tmp/vane-md5-XXXXXX";
		int fd = mkstemp(tmpl);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, data.data(), len), ssize_t(len));
		close(fd);
		std::string cmd = std::string("/usr/bin/python3 -c 'import hashlib,sys; "
					      "print(hashlib.md5(open(sys.argv[1],\"rb\").read()).hexdigest())' ") +
				  tmpl;
		FILE *pp = popen(cmd.c_str(), "r");
		ASSERT_NE(pp, nullptr);
		char line[64] = {};
		ASSERT_NE(fgets(line, sizeof(line), pp), nullptr);
		pclose(pp);
		unlink(tmpl);
		// Takes the 32 digits and leaves out the newline that print adds.
		std::string want(line, 32);
		EXPECT_EQ(hexdigest(data.data(), len), want) << len;
		EXPECT_EQ(hexdigest(data.data(), len, 13), want) << len << " in pieces";
	}
}

// RFC 2202, section 2: test cases 1, 2 and 6 (a key longer than a block).
TEST(vane_md5, hmac_rfc2202)
{
	struct {
		std::vector<uint8_t> key;
		std::string msg, want;
	} cases[] = {
		{std::vector<uint8_t>(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
		{{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
		{std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
		 "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
	};
	// The 80-byte key is first hashed to 16 bytes, while the shorter keys are padded with zeros to
	// the block size.
	for (auto &c : cases) {
		auto mac = md5_hmac(
			c.key, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(c.msg.data()), c.msg.size()));
		std::string hex;
		for (auto b : mac) {
			char buf[3];
			snprintf(buf, sizeof(buf), "%02x", b);
			hex += buf;
		}
		EXPECT_EQ(hex, c.want) << c.msg;
	}
}
