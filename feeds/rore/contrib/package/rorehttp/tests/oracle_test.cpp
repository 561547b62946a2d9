// librorehttp against independent implementations: Python's urllib.parse
// and node's URI functions for percent-encoding, curl and Python's email
// package for multipart bodies (made by them, parsed by Python's email
// parser for the expected parts).
#include "test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <libvane/text.h>

namespace {

using rh_test::run;

// Prefix of a shell command; the tests add the subcommand and its arguments.
const std::string oracles = std::string("/usr/bin/python3 ") + ROREHTTP_TEST_DIR + "/oracles.py";

std::string hex(std::string_view s)
{
	return vane::hex_encode(vane::text_bytes(s));
}

// A lone "-" stands for the empty string, since output that is split into words with >> cannot
// carry an empty word.
std::string from_hex(std::string_view h)
{
	if (h == "-")
		return {};
	auto v = rh_test::unhex(h);
	return {v.begin(), v.end()};
}

// The library returns a buffer that the caller must free, with its length in n. The length is used
// rather than a terminator so that NUL bytes survive. A null result becomes a visible text and
// shows up in a failed comparison.
std::string encoded(std::string_view in, int flags)
{
	std::size_t n = 0;
	std::unique_ptr<char, void (*)(void *)> r(lh_urlencode(in.data(), in.size(), &n, flags), std::free);
	return r ? std::string(r.get(), n) : "(null)";
}

std::string decoded(std::string_view in, int flags)
{
	std::size_t n = 0;
	std::unique_ptr<char, void (*)(void *)> r(lh_urldecode(in.data(), in.size(), &n, flags), std::free);
	return r ? std::string(r.get(), n) : "(null)";
}

TEST(RorehttpOracle, EncodeMatchesPythonForEveryByte)
{
	int status = 0;
	std::istringstream lines(run(oracles + " encode", &status));
	ASSERT_EQ(status, 0);
	int count = 0;
	// Each line holds the byte and its three encodings, all in hex, so that blanks and control
	// bytes do not disturb the splitting into words.
	for (std::string b, full, kept, plus; lines >> b >> full >> kept >> plus; count++) {
		std::string byte = from_hex(b);
		EXPECT_EQ(encoded(byte, LH_ENCODE_FULL), from_hex(full)) << "byte " << b;
		EXPECT_EQ(encoded(byte, 0), from_hex(kept)) << "byte " << b;
		EXPECT_EQ(encoded(byte, LH_ENCODE_FULL | LH_ENCODE_SPACE_PLUS), from_hex(plus)) << "byte " << b;
	}
	// Without this check the test would pass on empty or shortened output, because the loop would
	// just end early.
	EXPECT_EQ(count, 256);
}

// encodeURIComponent leaves exactly the unreserved characters alone and
// encodeURI the reserved ones as well; both work on UTF-16 text, so bytes
// above 127 go through escape(), which writes "%XX" for them.
TEST(RorehttpOracle, EncodeMatchesNodeForEveryByte)
{
	// The script is placed between double quotes on a shell command line, so it must not contain
	// double quotes, dollar signs or backquotes itself.
	const char *script =
		"for (let b = 0; b < 256; b++) { const c = String.fromCharCode(b);"
		" const f = b < 128 ? encodeURIComponent(c) : escape(c);"
		" const k = b < 128 ? encodeURI(c) : escape(c);"
		" console.log(b.toString(16), Buffer.from(f).toString('hex'), Buffer.from(k).toString('hex')); }";
	int status = 0;
	std::istringstream lines(run(std::string("node -e \"") + script + "\"", &status));
	ASSERT_EQ(status, 0);
	int count = 0;
	for (std::string b, full, kept; lines >> b >> full >> kept; count++) {
		// The script prints the byte without padding, "a" for 10, so from_hex would not do: it
		// works on pairs and would drop a single digit.
		std::string byte(1, static_cast<char>(std::stoi(b, nullptr, 16)));
		EXPECT_EQ(encoded(byte, LH_ENCODE_FULL), from_hex(full)) << "byte " << b;
		EXPECT_EQ(encoded(byte, 0), from_hex(kept)) << "byte " << b;
	}
	EXPECT_EQ(count, 256);
}

TEST(RorehttpOracle, DecodeMatchesPython)
{
	// Starts with 11 broken or mixed escapes. The loop adds three inputs for each byte: an
	// upper-case escape, a lower-case one between other letters, and the raw byte, which gives 11
	// + 3 * 256 = 779.
	std::vector<std::string> inputs = {"%", "%4", "%4g", "%%41", "a+b+%2B", "100%", "%g1", "%%", "+%", "%0", "%a%"};
	for (int b = 0; b < 256; b++) {
		char up[4], low[4];
		std::snprintf(up, sizeof up, "%%%02X", b);
		std::snprintf(low, sizeof low, "%%%02x", b);
		inputs.push_back(up);
		inputs.push_back(std::string("x") + low + "y");
		inputs.push_back(std::string(1, static_cast<char>(b)));
	}
	rh_test::temp_dir dir;
	std::string file;
	// One input per line, in hex because the inputs include the newline and NUL bytes themselves.
	for (const auto &i : inputs)
		file += hex(i) + "\n";
	rh_test::write_file(dir.path() / "inputs", file);
	int status = 0;
	std::istringstream lines(run(oracles + " decode " + (dir.path() / "inputs").string(), &status));
	ASSERT_EQ(status, 0);
	std::size_t k = 0;
	for (std::string plain, plus; lines >> plain >> plus; k++) {
		// Keeps surplus output lines from indexing past the inputs; the check after the loop
		// catches missing ones.
		ASSERT_LT(k, inputs.size());
		EXPECT_EQ(decoded(inputs[k], 0), from_hex(plain)) << rh_test::escape(inputs[k]);
		EXPECT_EQ(decoded(inputs[k], LH_DECODE_PLUS), from_hex(plus)) << rh_test::escape(inputs[k]);
	}
	EXPECT_EQ(k, inputs.size());
}

struct body {
	std::string label, content_type, data;
	std::vector<rh_test::form_part> parts;
};

// Made once for the whole suite: capturing curl takes a moment.
const std::vector<body> &bodies()
{
	// The files are read into memory before the lambda returns, because the temporary directory is
	// removed at that point. If the lambda throws, the list stays uninitialised and the next call
	// tries again.
	static std::vector<body> list = [] {
		rh_test::temp_dir dir;
		int status = 0;
		run(oracles + " bodies " + dir.path().string(), &status);
		if (status != 0)
			throw std::runtime_error("oracles.py bodies failed");
		std::vector<body> out;
		std::istringstream manifest(rh_test::read_file(dir.path() / "manifest"));
		// A "body" line gives a label and a content type and starts a new entry. Any other line
		// describes one part of the latest body, so a body line has to come first.
		for (std::string line; std::getline(manifest, line);) {
			std::istringstream words(line);
			std::string kind, a, b, c;
			words >> kind >> a >> b;
			if (kind == "body") {
				out.push_back({a, from_hex(b), rh_test::read_file(dir.path() / (a + ".body")), {}});
			} else {
				words >> c;
				rh_test::form_part p;
				p.name = from_hex(a);
				// "-" means no filename. Otherwise one marker character precedes the hex, which
				// keeps an empty filename distinct from a missing one.
				p.has_filename = b != "-";
				p.filename = p.has_filename ? from_hex(b.substr(1)) : "";
				p.data = from_hex(c);
				out.back().parts.push_back(p);
			}
		}
		return out;
	}();
	return list;
}

TEST(RorehttpOracle, MultipartBodiesFromCurlAndPython)
{
	ASSERT_EQ(bodies().size(), 4u);
	std::mt19937 rng(99);
	for (const auto &b : bodies()) {
		bool ok = false;
		EXPECT_EQ(rh_test::form_parts(b.content_type, b.data, {}, ok), b.parts) << b.label;
		EXPECT_TRUE(ok) << b.label;
		// Trying each cut takes time quadratic in the size, so larger bodies get just the random
		// rounds.
		if (b.data.size() < 8192) {
			for (std::size_t i = 0; i <= b.data.size(); i++) {
				ASSERT_EQ(rh_test::form_parts(b.content_type, b.data, {i}, ok), b.parts)
					<< b.label << " cut " << i;
				ASSERT_TRUE(ok);
			}
		}
		for (int round = 0; round < 30; round++) {
			rh_test::cuts sizes;
			// Rounds take turns between chunks of up to 64, 4096 and 70000 bytes. Sizes start at 1
			// here, so the drawn list has no empty chunks.
			std::size_t max = round % 3 == 0 ? 64 : round % 3 == 1 ? 4096 : 70000;
			for (std::size_t total = 0; total < b.data.size();) {
				sizes.push_back(std::uniform_int_distribution<std::size_t>(1, max)(rng));
				total += sizes.back();
			}
			ASSERT_EQ(rh_test::form_parts(b.content_type, b.data, sizes, ok), b.parts)
				<< b.label << " round " << round;
			ASSERT_TRUE(ok);
		}
	}
}

// Cut short or padded, the same bodies fail cleanly.
TEST(RorehttpOracle, TruncatedAndPaddedBodiesFail)
{
	for (const auto &b : bodies()) {
		// The last two lengths cut into the closing line: without its last byte the final CR lacks
		// its LF, and without its last three a single dash remains.
		for (std::size_t len :
		     {std::size_t{0}, std::size_t{1}, b.data.size() / 2, b.data.size() - 3, b.data.size() - 1}) {
			// Starts as true, so the false checked below has to come from the call.
			bool ok = true;
			rh_test::form_parts(b.content_type, b.data.substr(0, len), {}, ok);
			EXPECT_FALSE(ok) << b.label << " cut to " << len;
		}
		bool ok = true;
		rh_test::form_parts(b.content_type, b.data + "x", {}, ok);
		EXPECT_FALSE(ok) << b.label << " with trailing junk";
		rh_test::form_parts("multipart/form-data; boundary=other", b.data, {}, ok);
		EXPECT_FALSE(ok) << b.label << " with a wrong boundary";
	}
}

} // namespace
