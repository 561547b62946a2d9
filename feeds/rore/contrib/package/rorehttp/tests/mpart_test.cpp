// The streaming multipart parser: event tables, errors, limits, nesting and
// independence from the chunking.
#include "test_util.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::string_literals;
using rh_test::mpart_policy;
using rh_test::run_mpart;
using rh_test::transcript;

// The boundary is the single letter b, so a delimiter line reads "--b" and the closing one
// "--b--". That keeps the byte offsets in the expected errors easy to count by hand.
const char *const ct = "multipart/form-data; boundary=b";
// The first flag collects headers, the second collects part data, and the last value is the size
// limit. A limit of 0 makes run_mpart skip lh_mpart_set_size_limit, so the parser keeps its
// default bound.
const mpart_policy collect{true, true, 0};
// With both flags false the callback declines buffering, so headers and data arrive in pieces that
// depend on the chunking. The recorder in test_util.cpp joins neighbouring pieces again, which
// keeps the transcripts comparable.
const mpart_policy stream{false, false, 0};

// This is 42 bytes long with its line end. The offsets expected in ErrorTable rest on that length,
// so changing the text shifts them.
const std::string cd = "Content-Disposition: form-data; name=\"a\"\r\n";
// The quotes carry a backslash because the recorder runs values through escape(); this is the
// escaped form of the header, not its raw bytes.
const std::string cd_events = "HEADER_NAME(Content-Disposition) HEADER_VALUE(form-data; name=\\\"a\\\")";

// One row: body is parsed under policy, and events is the expected transcript, event names
// separated by single spaces with their escaped data in parentheses.
struct event_case {
	std::string what;
	std::string body;
	mpart_policy policy;
	std::string events;
};

// Several rows run alike bodies under both policies, because the results differ at the edges. An
// empty collected value gives "PART_DATA()", while a streamed one gives no PART_DATA at all. A
// continuation line is joined with one space when collected ("one two three"), but the streamed
// pieces follow each other directly ("onetwo").
const std::vector<event_case> &event_cases()
{
	// In the nested row, the inner boundary c takes over once the collected Content-Type has been
	// seen. After "--c--" the parser drops "skipped" and even another "--c", and picks up again at
	// "--b--", so the outer part ends with PART_END and no PART_DATA of its own. With streamed
	// headers the same Content-Type has no such effect and the inner delimiter comes out as plain
	// data.
	static const std::vector<event_case> cases = {
		{"one field", "--b\r\n" + cd + "\r\n1\r\n--b--\r\n", collect,
		 "BODY_BEGIN(b) PART_INIT " + cd_events + " PART_BEGIN PART_DATA(1) PART_END BODY_END(b) EOF"},
		{"one field streamed", "--b\r\n" + cd + "\r\n1\r\n--b--\r\n", stream,
		 "BODY_BEGIN(b) PART_INIT " + cd_events + " PART_BEGIN PART_DATA(1) PART_END BODY_END(b) EOF"},
		{"empty value collected", "--b\r\n" + cd + "\r\n\r\n--b--\r\n", collect,
		 "BODY_BEGIN(b) PART_INIT " + cd_events + " PART_BEGIN PART_DATA() PART_END BODY_END(b) EOF"},
		{"empty value streamed", "--b\r\n" + cd + "\r\n\r\n--b--\r\n", stream,
		 "BODY_BEGIN(b) PART_INIT " + cd_events + " PART_BEGIN PART_END BODY_END(b) EOF"},
		{"no headers", "--b\r\n\r\nx\r\n--b--\r\n", collect,
		 "BODY_BEGIN(b) PART_INIT PART_BEGIN PART_DATA(x) PART_END BODY_END(b) EOF"},
		{"data ends with CR", "--b\r\n\r\nab\r\r\n--b--\r\n", collect,
		 "BODY_BEGIN(b) PART_INIT PART_BEGIN PART_DATA(ab\\r) PART_END BODY_END(b) EOF"},
		{"data ends with CR streamed", "--b\r\n\r\nab\r\r\n--b--\r\n", stream,
		 "BODY_BEGIN(b) PART_INIT PART_BEGIN PART_DATA(ab\\r) PART_END BODY_END(b) EOF"},
		{"line breaks and near-delimiters in data",
		 "--b\r\n\r\n\r\n-\r\n--\r\n--x\r\r\r\n-b\n--b\r--b-\r\n--b\r\n\r\n\r\n\r\n--b--\r\n", stream,
		 "BODY_BEGIN(b) PART_INIT PART_BEGIN PART_DATA(\\r\\n-\\r\\n--\\r\\n--x\\r\\r\\r\\n-b\\n--b\\r--b-) "
		 "PART_END PART_INIT PART_BEGIN PART_DATA(\\r\\n) PART_END BODY_END(b) EOF"},
		{"two parts", "--b\r\n" + cd + "\r\n1\r\n--b\r\nX-A: v\r\n\r\n2\r\n--b--\r\n", collect,
		 "BODY_BEGIN(b) PART_INIT " + cd_events +
			 " PART_BEGIN PART_DATA(1) PART_END PART_INIT HEADER_NAME(X-A) HEADER_VALUE(v) PART_BEGIN "
			 "PART_DATA(2) "
			 "PART_END BODY_END(b) EOF"},
		{"continuation line", "--b\r\nX-A: one\r\n \t two\r\n\tthree\r\n\r\n\r\n--b--\r\n", collect,
		 "BODY_BEGIN(b) PART_INIT HEADER_NAME(X-A) HEADER_VALUE(one two three) PART_BEGIN PART_DATA() PART_END "
		 "BODY_END(b) EOF"},
		{"continuation line streamed", "--b\r\nX-A: one\r\n two\r\n\r\n\r\n--b--\r\n", stream,
		 "BODY_BEGIN(b) PART_INIT HEADER_NAME(X-A) HEADER_VALUE(onetwo) PART_BEGIN PART_END BODY_END(b) EOF"},
		{"empty header value", "--b\r\nX-A:\r\nX-B:  \r\n\r\n\r\n--b--\r\n", collect,
		 "BODY_BEGIN(b) PART_INIT HEADER_NAME(X-A) HEADER_VALUE HEADER_NAME(X-B) HEADER_VALUE PART_BEGIN "
		 "PART_DATA() PART_END BODY_END(b) EOF"},
		{"odd bytes in a header value", "--b\r\nX-A: a\0b\nc\r\n\r\n\r\n--b--\r\n"s, collect,
		 "BODY_BEGIN(b) PART_INIT HEADER_NAME(X-A) HEADER_VALUE(a\\x00b\\nc) PART_BEGIN PART_DATA() PART_END "
		 "BODY_END(b) EOF"},
		{"path-like file names pass through as they are",
		 "--b\r\nContent-Disposition: form-data; name=\"../x\"; "
		 "filename=\"/etc/../../p%00q\"\r\n\r\nz\r\n--b--\r\n",
		 collect,
		 "BODY_BEGIN(b) PART_INIT HEADER_NAME(Content-Disposition) HEADER_VALUE(form-data; name=\\\"../x\\\"; "
		 "filename=\\\"/etc/../../p%00q\\\") PART_BEGIN PART_DATA(z) PART_END BODY_END(b) EOF"},
		{"nested multipart/mixed",
		 "--b\r\n" + cd +
			 "Content-Type: multipart/mixed; boundary=c\r\n\r\n"
			 "--c\r\nContent-Disposition: file; filename=\"f1\"\r\n\r\none\r\n"
			 "--c\r\n\r\ntwo\r\n--c--\r\nskipped\r\n--c\r\n--b--\r\n",
		 collect,
		 "BODY_BEGIN(b) PART_INIT " + cd_events +
			 " HEADER_NAME(Content-Type) HEADER_VALUE(multipart/mixed; boundary=c) BODY_BEGIN(c) PART_INIT "
			 "HEADER_NAME(Content-Disposition) HEADER_VALUE(file; filename=\\\"f1\\\") PART_BEGIN "
			 "PART_DATA(one) "
			 "PART_END PART_INIT PART_BEGIN PART_DATA(two) PART_END BODY_END(c) PART_END BODY_END(b) EOF"},
		{"nested type is not looked at when headers stream",
		 "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\n--b--\r\n", stream,
		 "BODY_BEGIN(b) PART_INIT HEADER_NAME(Content-Type) HEADER_VALUE(multipart/mixed; boundary=c) "
		 "PART_BEGIN "
		 "PART_DATA(--c\\r\\n) PART_END BODY_END(b) EOF"},
		{"a content type without usable boundary is plain",
		 "--b\r\ncontent-type: multipart/mixed\r\n\r\n--c\r\n\r\n--b--\r\n", collect,
		 "BODY_BEGIN(b) PART_INIT HEADER_NAME(content-type) HEADER_VALUE(multipart/mixed) PART_BEGIN "
		 "PART_DATA(--c\\r\\n) PART_END BODY_END(b) EOF"},
		{"three boundaries at most",
		 "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n"
		 "--c\r\nContent-Type: multipart/mixed; boundary=d\r\n\r\n"
		 "--d\r\nContent-Type: multipart/mixed; boundary=e\r\n\r\n"
		 "--e\r\n\r\nx\r\n--e--\r\n--d--\r\n--c--\r\n--b--\r\n",
		 collect,
		 "BODY_BEGIN(b) PART_INIT HEADER_NAME(Content-Type) HEADER_VALUE(multipart/mixed; boundary=c) "
		 "BODY_BEGIN(c) "
		 "PART_INIT HEADER_NAME(Content-Type) HEADER_VALUE(multipart/mixed; boundary=d) BODY_BEGIN(d) "
		 "PART_INIT "
		 "HEADER_NAME(Content-Type) HEADER_VALUE(multipart/mixed; boundary=e) PART_BEGIN "
		 "PART_DATA(--e\\r\\n\\r\\nx\\r\\n--e--) PART_END BODY_END(d) PART_END BODY_END(c) PART_END "
		 "BODY_END(b) EOF"},
	};
	return cases;
}

// Checks ok before the events so that a failing row also prints the parser's own message.
TEST(RorehttpMpart, EventTable)
{
	for (const auto &c : event_cases()) {
		transcript t = run_mpart(ct, c.body, c.policy);
		EXPECT_TRUE(t.ok) << c.what << ": " << t.error;
		EXPECT_EQ(t.events, c.events) << c.what;
	}
}

// Every split into two and three chunks (empty chunks included) gives the
// events of the whole body.
TEST(RorehttpMpart, EverySplitPointGivesTheSameEvents)
{
	for (const auto &c : event_cases()) {
		// The uncut run is the reference, so this test shows that results do not depend on
		// chunking; whether they are right is the business of EventTable.
		transcript whole = run_mpart(ct, c.body, c.policy);
		// A cut at 0 makes the first chunk empty, which must not be taken for the end of input. A
		// cut at body.size() leaves nothing for the rest, and feed() then sends no further chunk.
		for (std::size_t i = 0; i <= c.body.size(); i++) {
			ASSERT_EQ(run_mpart(ct, c.body, c.policy, {i}), whole) << c.what << " cut at " << i;
			// The second size is counted from the first cut, not from the start of the body. It
			// advances in steps of three from 0, where the middle chunk is empty, which holds down
			// the quadratic number of runs. The bound cannot wrap because i is at most
			// body.size().
			for (std::size_t j = 0; j <= c.body.size() - i; j += 3)
				ASSERT_EQ(run_mpart(ct, c.body, c.policy, {i, j}), whole)
					<< c.what << " cut at " << i << "+" << j;
		}
	}
}

// One row of the error table. The last three members have defaults, so a row needs just its name,
// body and expected message.
struct error_case {
	std::string what;
	std::string body;
	std::string error;
	// When set, feed() follows the body with a null, zero-length call, which tells the parser that
	// the input is over. The rows that expect "<EOF>" depend on it.
	bool end = true;
	mpart_policy policy = collect;
	std::string content_type = ct;
};

TEST(RorehttpMpart, ErrorTable)
{
	// 5 bytes of delimiter line, 42 of header and 2 of blank line make 49, so the part data starts
	// at offset 49.
	const std::string part = "--b\r\n" + cd + "\r\n";
	// An offset in a message is the zero-based position of the offending byte, or the body's
	// length when the input ends too soon. For example part + "abc" ends at 49 + 3 = 52, and in
	// part + "\r\n--bx" the x stands at 49 + 2 + 3 = 54. In the truncated nested row "--b--" is
	// ordinary data, because the parser is looking for c, and the input runs out at 67.
	const error_case cases[] = {
		{"preamble", "xyz--b\r\n\r\n\r\n--b--\r\n",
		 "At start of boundary, byte offset 0, expected '-' but got 'x'"},
		{"empty body", "", "At start of boundary, byte offset 0, expected '-' but got '<EOF>'"},
		{"wrong boundary", "--c\r\n", "At start of boundary, byte offset 2, expected 'b' but got 'c'"},
		{"blank after boundary", "--b \r\n", "At start of boundary, byte offset 3, expected '\\r' but got ' '"},
		{"LF only", "--b\n", "At start of boundary, byte offset 3, expected '\\r' but got '\\n'"},
		{"CR only", "--b\rx", "At start of boundary, byte offset 4, expected '\\n' but got 'x'"},
		{"control byte", "--b\r\x01", "At start of boundary, byte offset 4, expected '\\n' but got '\\x01'"},
		{"high byte", "-\xff", "At start of boundary, byte offset 1, expected '-' but got '\\xFF'"},
		{"continuation first", "--b\r\n x: y\r\n",
		 "At start of header name, byte offset 5, found header "
		 "continuation line without preceeding header name"},
		{"header without colon", "--b\r\nX-A\r\n\r\n",
		 "At reading header name, byte offset 8, expected ':' but got '\\r'"},
		{"CR alone after headers", "--b\r\n\rx",
		 "At finding header name end, byte offset 6, expected '\\n' but got 'x'"},
		{"CR alone in header value", "--b\r\nX: a\rb",
		 "At finding header value end, byte offset 10, expected '\\n' but got 'b'"},
		{"end inside header name", "--b\r\nX-A",
		 "At reading header name, byte offset 8, unexpected <EOF> in header name"},
		{"end at header start", "--b\r\n",
		 "At start of header name, byte offset 5, unexpected <EOF> in header name"},
		{"end inside header value", "--b\r\nX: ab",
		 "At reading header value, byte offset 10, unexpected <EOF> in header value"},
		{"end before header value",
		 "--b\r\nX: ", "At start of header value, byte offset 8, unexpected <EOF> in header value"},
		{"end after header line", "--b\r\nX: a\r",
		 "At finding header value end, byte offset 10, expected '\\n' but got '<EOF>'"},
		{"end before data", part, "At start of part data, byte offset 49, unexpected <EOF> in part data"},
		{"end inside data", part + "abc",
		 "At reading part data, byte offset 52, unexpected <EOF> in part data"},
		{"end inside delimiter", part + "abc\r\n--",
		 "At reading part boundary, byte offset 56, unexpected <EOF> in part data"},
		{"end after CR", part + "abc\r",
		 "At start of part boundary, byte offset 53, unexpected <EOF> in part data"},
		{"junk after delimiter", part + "\r\n--bx",
		 "At finding part boundary end, byte offset 54, expected '-' or '\\r' but got 'x'"},
		{"end after delimiter", part + "\r\n--b",
		 "At finding part boundary end, byte offset 54, expected '-' or '\\r' but got '<EOF>'"},
		{"single dash", part + "\r\n--b-x", "At end of final part, byte offset 55, expected '-' but got 'x'"},
		{"CR without LF after delimiter", part + "\r\n--b\rx",
		 "At end of part data, byte offset 55, expected '\\n' but got 'x'"},
		{"final delimiter without line end", part + "\r\n--b--",
		 "At end of multipart body, byte offset 56, expected '\\r' but got '<EOF>'"},
		{"final delimiter with LF only", part + "\r\n--b--\n",
		 "At end of multipart body, byte offset 56, expected '\\r' but got '\\n'"},
		{"final CR without LF", part + "\r\n--b--\r",
		 "At end of multipart body, byte offset 57, expected '\\n' but got '<EOF>'"},
		{"trailing junk", part + "\r\n--b--\r\nx",
		 "At end of multipart body, byte offset 58, expected EOF, but got trailing junk"},
		{"truncated nested body",
		 "--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\nx\r\n--b--\r\n",
		 "At reading part boundary, byte offset 67, unexpected <EOF> in part data"},
	};
	for (const auto &c : cases) {
		// An empty list of sizes feeds the body as one chunk.
		transcript t = run_mpart(c.content_type, c.body, c.policy, {}, c.end);
		EXPECT_FALSE(t.ok) << c.what;
		EXPECT_EQ(t.error, c.error) << c.what;
		// The error is the same whatever the chunking.
		for (std::size_t i = 0; i <= c.body.size(); i++) {
			std::string e = run_mpart(c.content_type, c.body, c.policy, {i}, c.end).error;
			// Stops at the first differing cut, so one broken row gives one failure and not one
			// for each offset.
			if (e != c.error) {
				ADD_FAILURE() << c.what << " cut at " << i << ": " << e;
				break;
			}
		}
	}
}

TEST(RorehttpMpart, UnfinishedPiecesAreNotReported)
{
	// The trailing "\r\n-" could still be the start of "\r\n--b", so the parser cannot tell
	// whether it is data. Since the value never completes, the collecting parser reports none of
	// it, not even "abc". The transcript shows a bare ERROR because the recorder keeps the message
	// separately.
	transcript t = run_mpart(ct, "--b\r\n\r\nabc\r\n-", collect);
	EXPECT_EQ(t.events, "BODY_BEGIN(b) PART_INIT PART_BEGIN ERROR");
	// Streaming passes what was complete at each chunk's end, but not the
	// pending look-behind bytes.
	t = run_mpart(ct, "--b\r\n\r\nabc\r\n-", stream);
	EXPECT_EQ(t.events, "BODY_BEGIN(b) PART_INIT PART_BEGIN PART_DATA(abc) ERROR");
	// The colon has been read, yet no HEADER_NAME appears: a collected name is held back until its
	// value is complete too.
	t = run_mpart(ct, "--b\r\nX-Name: val", collect);
	EXPECT_EQ(t.events, "BODY_BEGIN(b) PART_INIT ERROR");
}

// Drives the parser directly, without run_mpart, because it has to go on calling after the end and
// after a failure.
TEST(RorehttpMpart, ErrorStateIsFinal)
{
	// Declared before the parser and so destroyed after it, which keeps the context pointer valid
	// for the parser's whole life.
	std::vector<std::string> errors;
	std::unique_ptr<lh_mpart, void (*)(lh_mpart *)> p(lh_mpart_new(nullptr), lh_mpart_free);
	// The callback is a plain function pointer, so the lambda may not capture anything and reaches
	// the vector through the context argument.
	lh_mpart_set_callback(
		p.get(),
		[](lh_mpart *, int event, const char *data, std::size_t length, void *context) {
			if (event == LH_MPART_ERROR)
				static_cast<std::vector<std::string> *>(context)->emplace_back(data, length);
			return true;
		},
		&errors);
	ASSERT_TRUE(lh_mpart_parse_boundary(p.get(), ct, nullptr));
	// The length 16 covers the whole body: 5 for the delimiter line, 2 for the blank line, no
	// data, and 9 for "\r\n--b--\r\n".
	EXPECT_TRUE(lh_mpart_parse(p.get(), "--b\r\n\r\n\r\n--b--\r\n", 16));
	// Signalling the end twice is accepted once the body is complete.
	EXPECT_TRUE(lh_mpart_parse(p.get(), nullptr, 0));
	EXPECT_TRUE(lh_mpart_parse(p.get(), nullptr, 0));
	// The first byte after the complete body is an error of its own kind. From then on each call
	// fails with the general error state message, even the end signal that was fine before, and
	// the offset stays at 16 because nothing more is consumed.
	EXPECT_FALSE(lh_mpart_parse(p.get(), "x", 1));
	EXPECT_FALSE(lh_mpart_parse(p.get(), nullptr, 0));
	EXPECT_FALSE(lh_mpart_parse(p.get(), "yy", 2));
	EXPECT_EQ(errors, (std::vector<std::string>{
				  "At end of multipart body, byte offset 16, expected EOF, but got trailing junk",
				  "At parser error state, byte offset 16, parser is in unrecoverable error state",
				  "At parser error state, byte offset 16, parser is in unrecoverable error state",
			  }));
}

TEST(RorehttpMpart, Limits)
{
	// Builds a body with one header line and n bytes of data. With the header "X: y" the data
	// starts at 5 + 4 + 4 = 13, so 4097 bytes of data end at 4110, the offset expected below.
	auto body = [](std::string header, std::size_t n) {
		return "--b\r\n" + header + "\r\n\r\n" + std::string(n, 'v') + "\r\n--b--\r\n";
	};
	// A limit below 1024 is ignored: 4096 stays.
	EXPECT_TRUE(run_mpart(ct, body("X: y", 4096), {true, true, 512}).ok);
	// One byte past the bound is refused while exactly 4096 passes, so the limit itself is an
	// allowed size.
	EXPECT_EQ(run_mpart(ct, body("X: y", 4097), {true, true, 512}).error,
		  "At reading part data, byte offset 4110, the value exceeds the maximum allow size");
	// A limit of 1024 or more replaces the default in both directions: here it is raised, further
	// down it is lowered to 1024.
	EXPECT_TRUE(run_mpart(ct, body("X: y", 102400), {true, true, 102400}).ok);
	EXPECT_EQ(run_mpart(ct, body("X: y", 102401), {true, true, 102400}).error,
		  "At reading part data, byte offset 102414, the value exceeds the maximum allow size");
	// Streamed data has no bound.
	EXPECT_TRUE(run_mpart(ct, body("X: y", 1 << 20), {true, false, 1024}).ok);

	// Both are one byte over the limit of 1024. The name starts at offset 5 and fails at 5 + 1025
	// = 1030; the value starts three bytes later, after "X: ", and fails at 1033.
	std::string name(1025, 'n'), value(1025, 'v');
	EXPECT_EQ(run_mpart(ct, body(name + ": y", 1), {true, true, 1024}).error,
		  "At reading header name, byte offset 1030, the name exceeds the maximum allowed size");
	EXPECT_EQ(run_mpart(ct, body("X: " + value, 1), {true, true, 1024}).error,
		  "At reading header value, byte offset 1033, the value exceeds the maximum allowed size");
	// Dropping one character leaves 1024, which just fits.
	EXPECT_TRUE(run_mpart(ct, body("X: " + value.substr(1), 1), {true, true, 1024}).ok);
	// The space a continuation line adds counts.
	EXPECT_EQ(run_mpart(ct, body("X: " + value.substr(2) + "\r\n v", 1), {true, true, 1024}).error,
		  "At reading header value, byte offset 1035, the value exceeds the maximum allowed size");
	// 1022 bytes, the joining space and one more v make 1024. The refused case above has one v
	// more and reaches 1025, at offset 8 + 1023 + 2 + 2 = 1035.
	EXPECT_TRUE(run_mpart(ct, body("X: " + value.substr(3) + "\r\n v", 1), {true, true, 1024}).ok);
	// Streamed headers are not bounded either.
	EXPECT_TRUE(run_mpart(ct, body("X: " + std::string(10000, 'v'), 1), {false, true, 1024}).ok);
}

TEST(RorehttpMpart, Boundaries)
{
	// The table shows that the type and the parameter name match in any case, that a quoted value
	// may hold spaces, and that "%41" is decoded to "A". Decoding comes before the check for bad
	// bytes, so "a%0db" is refused just like a raw CR.
	struct boundary_case {
		const char *content_type;
		const char *boundary; // null: refused
	} cases[] = {
		{"multipart/form-data; boundary=b", "b"},
		{"MULTIPART/Form-Data; Boundary=\"a b:c\"", "a b:c"},
		{"multipart/form-data; charset=x; boundary=---z", "---z"},
		{"multipart/form-data; boundary=%41", "A"},
		{"multipart/form-data", nullptr},
		{"multipart/form-data; boundary=", nullptr},
		{"multipart/form-data; boundary=\"\"", nullptr},
		{"multipart/form-data; boundary=\"a\rb\"", nullptr},
		{"multipart/form-data; boundary=a%0db", nullptr},
		{"multipart/form-data; boundary=x y", nullptr},
		{"text/plain; boundary=b", nullptr},
		{"multipart", nullptr},
		{"", nullptr},
		{" multipart/form-data; boundary=b", nullptr},
	};
	for (const auto &c : cases) {
		std::unique_ptr<lh_mpart, void (*)(lh_mpart *)> p(lh_mpart_new(nullptr), lh_mpart_free);
		// Starts at a value that fits none of the boundaries, so a call that left the length unset
		// would show up in the comparison.
		std::size_t n = 99;
		const char *b = lh_mpart_parse_boundary(p.get(), c.content_type, &n);
		if (!c.boundary) {
			EXPECT_EQ(b, nullptr) << c.content_type;
			continue;
		}
		// ASSERT and not EXPECT, because the next line builds a string from b and must not run
		// with null.
		ASSERT_NE(b, nullptr) << c.content_type;
		EXPECT_EQ(std::string(b, n), c.boundary);
	}
	// Three boundaries at most.
	std::unique_ptr<lh_mpart, void (*)(lh_mpart *)> p(lh_mpart_new(nullptr), lh_mpart_free);
	// The same value is added each time, so repeats use up a place like any other boundary. In the
	// event table this is why the part naming boundary e, inside b, c and d, is treated as plain
	// data.
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(lh_mpart_parse_boundary(p.get(), "multipart/x; boundary=q", nullptr));
	EXPECT_FALSE(lh_mpart_parse_boundary(p.get(), "multipart/x; boundary=q", nullptr));
	// A parser without boundary refuses to parse.
	std::unique_ptr<lh_mpart, void (*)(lh_mpart *)> none(lh_mpart_new(nullptr), lh_mpart_free);
	// The input is what a delimiter line would look like with an empty boundary, so a missing
	// boundary must not be treated as an empty one.
	EXPECT_FALSE(lh_mpart_parse(none.get(), "--\r\n", 4));
}

TEST(RorehttpMpart, LongBoundary)
{
	// The data is "\r\n--" and 199 of the 200 z's. The parser therefore matches nearly the whole
	// delimiter before it fails, has to give all of that back as data, and must still see that the
	// CR where the match failed starts the real delimiter.
	std::string b(200, 'z');
	std::string content_type = "multipart/form-data; boundary=" + b;
	std::string body = "--" + b + "\r\n\r\n\r\n--" + b.substr(1) + "\r\n--" + b + "--\r\n";
	transcript whole = run_mpart(content_type, body, collect);
	EXPECT_TRUE(whole.ok) << whole.error;
	// Here the near-delimiter must come back complete, as the value of the part.
	EXPECT_NE(whole.events.find("PART_DATA(\\r\\n--" + b.substr(1) + ")"), std::string::npos);
	for (std::size_t i = 0; i <= body.size(); i++)
		ASSERT_EQ(run_mpart(content_type, body, stream, {i}).events,
			  run_mpart(content_type, body, stream).events);
}

// Larger bodies with random content and random chunk sizes.
TEST(RorehttpMpart, RandomChunkings)
{
	// The fixed seed makes a failure repeatable with the same standard library.
	std::mt19937 rng(12345);
	const std::string boundary = "----rh7Qz";
	std::string body;
	std::string expected_events = "BODY_BEGIN(" + boundary + ")";
	for (int part = 0; part < 20; part++) {
		std::string data;
		std::size_t n = std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
		// The array holds seven bytes with the terminator; the indexes 0 to 5 drawn below reach up
		// to the explicit NUL, so binary data is covered as well.
		const char alphabet[] = "\r\n-ab\0";
		// Data can never hold the real delimiter: the inserted prefix is at most 8 of the
		// boundary's 9 characters, and its last one, z, is not in the alphabet. Each pass adds one
		// letter besides the prefix, so data can grow longer than n.
		for (std::size_t i = 0; i < n; i++) {
			// Mostly delimiter material, so that near-delimiters abound.
			if (std::uniform_int_distribution<int>(0, 9)(rng) == 0)
				data += boundary.substr(
					0, std::uniform_int_distribution<std::size_t>(0, boundary.size() - 1)(rng));
			data += alphabet[std::uniform_int_distribution<int>(0, 5)(rng)];
		}
		body += "--" + boundary + "\r\nX-P: " + std::to_string(part) + "\r\n\r\n" + data + "\r\n";
		expected_events += " PART_INIT HEADER_NAME(X-P) HEADER_VALUE(" + std::to_string(part) + ") PART_BEGIN";
		// Streamed empty data produces no PART_DATA event, so none is expected.
		if (!data.empty())
			expected_events += " PART_DATA(" + rh_test::escape(data) + ")";
		expected_events += " PART_END";
	}
	body += "--" + boundary + "--\r\n";
	expected_events += " BODY_END(" + boundary + ") EOF";
	std::string content_type = "multipart/form-data; boundary=" + boundary;
	// Headers are collected and data is streamed. Streaming matters here because a part can grow
	// beyond the default bound of 4096, which applies to collected values.
	mpart_policy policy{true, false, 0};
	ASSERT_EQ(run_mpart(content_type, body, policy).events, expected_events);
	for (int round = 0; round < 200; round++) {
		rh_test::cuts sizes;
		// The first 100 rounds use chunks of at most 16 bytes, so delimiters are often split; the
		// later ones use up to 4096 bytes.
		std::size_t max = round < 100 ? 16 : 4096;
		// Draws sizes until they cover the body. Zero is a possible size and gives an empty chunk,
		// and feed() cuts the last size down to what is left.
		for (std::size_t total = 0; total < body.size();) {
			sizes.push_back(std::uniform_int_distribution<std::size_t>(0, max)(rng));
			total += sizes.back();
		}
		ASSERT_EQ(run_mpart(content_type, body, policy, sizes).events, expected_events) << "round " << round;
	}
}

// Expects the EOF callback although no end call is made: the event comes as soon as the line end
// after "--b--" has been read.
TEST(RorehttpMpart, TraceLogsStatesEventsAndBuffers)
{
	char *buf = nullptr;
	std::size_t len = 0;
	// open_memstream sets buf and len when the stream is flushed or closed, so they are not read
	// before the fclose below.
	FILE *trace = open_memstream(&buf, &len);
	ASSERT_TRUE(trace);
	lh_mpart *p = lh_mpart_new(trace);
	// Answering true asks for collected headers and data, which is what puts the header value into
	// a buffer and its "append" line into the log.
	lh_mpart_set_callback(
		p, [](lh_mpart *, int, const char *, std::size_t, void *) { return true; }, nullptr);
	lh_mpart_parse_boundary(p, ct, nullptr);
	EXPECT_TRUE(lh_mpart_parse(p, "--b\r\nA: 1\r\n\r\n\r\n--b--\r\n", 22));
	// The parser was given the stream, so it goes first and the stream is closed after it.
	lh_mpart_free(p);
	std::fclose(trace);
	std::string log(buf, len);
	// The buffer belongs to the caller after fclose; the log has its own copy by now.
	std::free(buf);
	// Each line is searched for on its own, so their order is not checked. CR and LF show up as
	// dots in the logged data.
	for (const char *line : {"Buffer 3 (boundary 1) set data=(1)[b]", "Parsing buffer data=(22)[--b..A: 1....",
				 "State 0 (start of multipart body) -> 1 (start of boundary)",
				 "Callback 0 (BODY_BEGIN) data=(1)[b]", "Callback 1 (PART_INIT) null=(0)[]",
				 "Buffer 1 (header value) append data=(1)[1]", "Callback 8 (EOF) null=(0)[]"})
		EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

} // namespace
