// The streaming URL-encoded decoder.
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using rh_test::run_urldec;
using rh_test::transcript;

// Checks the URL-encoded decoder in two ways: run_urldec turns a body into one transcript to
// compare, and direct lh_urldec calls serve where single return values or the trace text matter.
// The table of bodies drives both the event test and the chunking test, so a row added to it is
// also tried at every pair of cut points.
struct urldec_case {
	std::string body;
	bool collect;
	std::string events;
};

// The modes differ at empty pieces. For the tuple `=2` collecting reports neither name nor value,
// while streaming still passes VALUE(2); for `b` collecting gives an empty VALUE and streaming
// none. Escapes such as %20 stay undecoded. The length 6 in the last row keeps the NUL byte in the
// body.
const urldec_case event_cases[] = {
	{"a=1&&=2&b", true, "TUPLE NAME(a) VALUE(1) TUPLE TUPLE TUPLE NAME(b) VALUE"},
	{"a=1&&=2&b", false, "TUPLE NAME(a) VALUE(1) TUPLE TUPLE VALUE(2) TUPLE NAME(b)"},
	{"", true, "TUPLE"},
	{"a", true, "TUPLE NAME(a) VALUE"},
	{"a=", true, "TUPLE NAME(a) VALUE"},
	{"a=&b=2", true, "TUPLE NAME(a) VALUE TUPLE NAME(b) VALUE(2)"},
	{"a==b=", true, "TUPLE NAME(a) VALUE(=b=)"},
	{"a=1&", true, "TUPLE NAME(a) VALUE(1) TUPLE"},
	{"%20a+=x%zz", true, "TUPLE NAME(%20a+) VALUE(x%zz)"},
	{"a=1&b=2", false, "TUPLE NAME(a) VALUE(1) TUPLE NAME(b) VALUE(2)"},
	{std::string("n\0=v\r\n", 6), true, "TUPLE NAME(n\\x00) VALUE(v\\r\\n)"},
};

TEST(RorehttpUrldec, EventTable)
{
	for (const auto &c : event_cases) {
		transcript t = run_urldec(c.body, c.collect);
		EXPECT_TRUE(t.ok) << c.body;
		EXPECT_EQ(t.events, c.events) << rh_test::escape(c.body) << (c.collect ? " collect" : " stream");
	}
}

// Names and values come out the same however the body is cut.
TEST(RorehttpUrldec, AnyChunkingGivesTheSameEvents)
{
	std::mt19937 rng(7);
	for (const auto &c : event_cases) {
		transcript whole = run_urldec(c.body, c.collect);
		// With `a=1&`, i = 1 and j = 1 feed `a`, `=` and `1&`; zero sizes are tried as well.
		for (std::size_t i = 0; i <= c.body.size(); i++)
			for (std::size_t j = 0; j <= c.body.size() - i; j++)
				EXPECT_EQ(run_urldec(c.body, c.collect, {i, j}), whole)
					<< rh_test::escape(c.body) << " cut at " << i << "+" << j;
	}
	// Value lengths follow k * 7 % 50, so key7 gets 49 bytes and key50 an empty value.
	std::string big;
	for (int k = 0; k < 200; k++)
		big += "key" + std::to_string(k) + "=" + std::string(static_cast<std::size_t>(k * 7 % 50), 'v') + "&";
	for (bool collect : {true, false}) {
		transcript whole = run_urldec(big, collect);
		for (int round = 0; round < 50; round++) {
			rh_test::cuts sizes;
			for (std::size_t total = 0; total < big.size();) {
				sizes.push_back(std::uniform_int_distribution<std::size_t>(0, 40)(rng));
				total += sizes.back();
			}
			EXPECT_EQ(run_urldec(big, collect, sizes), whole) << "round " << round;
		}
	}
}

struct error_case {
	std::string body;
	std::size_t limit;
	std::string error;
};

TEST(RorehttpUrldec, Limits)
{
	// Offsets count the bytes taken before the failure: 2 for `a=` plus 1025 gives 1027, and 2
	// plus 4097 gives 4099. With a limit of 512 a value of 4096 bytes still passes and one more
	// byte fails.
	std::string k1025(1025, 'k'), v4096(4096, 'v');
	const error_case cases[] = {
		{k1025 + "=1", 1024,
		 "At reading tuple name, byte offset 1025, the key exceeds the maximum allowed size"},
		{"a=" + k1025, 1024,
		 "At reading tuple value, byte offset 1027, the value exceeds the maximum allowed size"},
		{"a=" + v4096 + "v&b=2", 512,
		 "At reading tuple value, byte offset 4099, the value exceeds the maximum allowed size"},
		{"a=" + v4096 + "&b=2", 512, ""},
		{std::string(1024, 'k') + "=" + std::string(1024, 'v'), 1024, ""},
	};
	for (const auto &c : cases) {
		transcript t = run_urldec(c.body, true, {}, c.limit);
		EXPECT_EQ(t.ok, c.error.empty()) << c.body.size();
		EXPECT_EQ(t.error, c.error);
	}
	// Streaming pieces are not bounded.
	EXPECT_TRUE(run_urldec("a=" + std::string(100000, 'x'), false).ok);
}

// Feeds the chunks and end-of-input markers (null) in order; returns the
// result of each call and the last error text.
struct calls_result {
	std::vector<bool> results;
	std::vector<std::string> errors;
};

calls_result calls(const std::vector<const char *> &chunks)
{
	// Declared before the parser, which holds its address as callback context, so that it outlives
	// the parser.
	calls_result r;
	std::unique_ptr<lh_urldec, void (*)(lh_urldec *)> p(lh_urldec_new(nullptr), lh_urldec_free);
	lh_urldec_set_callback(
		p.get(),
		[](lh_urldec *, int event, const char *data, std::size_t length, void *context) {
			if (event == LH_URLDEC_ERROR)
				static_cast<calls_result *>(context)->errors.emplace_back(data, length);
			return true;
		},
		&r);
	for (const char *c : chunks)
		r.results.push_back(lh_urldec_parse(p.get(), c, c ? std::strlen(c) : 0));
	return r;
}

TEST(RorehttpUrldec, TrailingDataAndErrorState)
{
	// A second end marker is accepted like the first. The `x` after it fails as junk, and from
	// then on each call fails with an error event of its own, even another end marker. The offset
	// stays at 3, the length of `a=1`.
	calls_result r = calls({"a=1", nullptr, nullptr, "x", "y", nullptr});
	EXPECT_EQ(r.results, (std::vector<bool>{true, true, true, false, false, false}));
	ASSERT_EQ(r.errors.size(), 3u);
	EXPECT_EQ(r.errors[0], "At end of body, byte offset 3, expected EOF, but got trailing junk");
	EXPECT_EQ(r.errors[1], "At parser error state, byte offset 3, parser is in unrecoverable error state");
	EXPECT_EQ(r.errors[2], "At parser error state, byte offset 3, parser is in unrecoverable error state");
}

TEST(RorehttpUrldec, NoCallbackAnswersFalse)
{
	std::unique_ptr<lh_urldec, void (*)(lh_urldec *)> p(lh_urldec_new(nullptr), lh_urldec_free);
	EXPECT_TRUE(lh_urldec_parse(p.get(), "a=1&b", 5));
	EXPECT_TRUE(lh_urldec_parse(p.get(), nullptr, 0));
	EXPECT_FALSE(lh_urldec_parse(p.get(), "x", 1));
}

TEST(RorehttpUrldec, TraceLogsStatesEventsAndBuffers)
{
	char *buf = nullptr;
	std::size_t len = 0;
	FILE *trace = open_memstream(&buf, &len);
	ASSERT_TRUE(trace);
	lh_urldec *p = lh_urldec_new(trace);
	lh_urldec_set_callback(
		p, [](lh_urldec *, int, const char *, std::size_t, void *) { return true; }, nullptr);
	EXPECT_TRUE(lh_urldec_parse(p, "a=\x01", 3));
	// The parser was given the stream, so it is freed before the stream is closed. Only the close
	// makes buf and len final, which is why the log is copied after it.
	lh_urldec_free(p);
	std::fclose(trace);
	std::string log(buf, len);
	std::free(buf);
	// The byte \x01 is logged as a dot, while the count in parentheses is the raw length.
	EXPECT_NE(log.find("Parsing buffer data=(3)[a=.]"), std::string::npos) << log;
	EXPECT_NE(log.find("State 0 (start of tuple name) -> 1 (reading tuple name)"), std::string::npos) << log;
	EXPECT_NE(log.find("Callback 0 (TUPLE) "), std::string::npos) << log;
	EXPECT_NE(log.find("Buffer 0 (name) append data=(1)[a]"), std::string::npos) << log;
}

} // namespace
