// Request heads, paths and dates: what a client may send and what it gets.
#include "webd.h"

#include <gtest/gtest.h>

namespace {

// One row of the table below: status is what http_parse_head must return, 0 for an accepted head
// and otherwise the HTTP error to answer with. The head is a C string, so a raw NUL would end it
// early; the NUL row therefore uses the escape %00.
struct head_case {
	const char *name;
	const char *head;
	int status;
};

// Neighbouring rows mark the boundaries between answers. A well-formed but unsupported version
// gives 505 while a malformed one gives 400, and two Content-Length lines pass only when their
// values agree.
const head_case head_cases[] = {
	{"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0},
	{"bare LF", "GET / HTTP/1.1\nHost: a\n\n", 0},
	{"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
	{"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
	{"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
	{"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
	{"HTTP/1.2", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", 505},
	{"garbage version", "GET / FOO/1.1\r\nHost: a\r\n\r\n", 400},
	{"no version", "GET /\r\n\r\n", 400},
	{"extra space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
	{"bad method", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
	{"relative target", "GET x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
	{"control byte in target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
	{"climbing path", "GET /../etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n", 400},
	{"encoded climb", "GET /a/%2e%2e/%2e%2e/x HTTP/1.1\r\nHost: a\r\n\r\n", 400},
	{"encoded NUL", "GET /a%00b HTTP/1.1\r\nHost: a\r\n\r\n", 400},
	{"bad escape", "GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
	{"folded header", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", 400},
	{"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
	{"no colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
	{"control byte in value", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", 400},
	{"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
	{"two lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
	{"same length twice", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", 0},
	{"chunked body", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
	{"other coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
	{"unknown expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: x\r\n\r\n", 417},
};

TEST(http_parse, heads)
{
	// EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
	// which row failed. Each row gets a fresh request, so nothing carries over.
	for (const auto &hc : head_cases) {
		http_request r;
		EXPECT_EQ(http_parse_head(hc.head, &r), hc.status) << hc.name;
	}
}

TEST(http_parse, request_fields)
{
	http_request r;
	// ASSERT stops the test here on failure, because the checks below dereference the results of
	// header().
	ASSERT_EQ(http_parse_head("POST /cgi-bin/x/a%20b?q=1&r=%41 HTTP/1.1\r\nHost: dev:8080\r\n"
				  "Cookie: a=1\r\nCookie: b=2\r\nAccept: x\r\nAccept: y\r\n"
				  "Content-Length: 12\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n",
				  &r),
		  0);
	EXPECT_EQ(r.method, "POST");
	// The path is percent-decoded (%20 becomes a space), while query and uri keep their escapes as
	// sent.
	EXPECT_EQ(r.path, "/cgi-bin/x/a b");
	EXPECT_EQ(r.query, "q=1&r=%41");
	EXPECT_EQ(r.uri, "/cgi-bin/x/a%20b?q=1&r=%41");
	// Repeated cookies join with "; " and other repeated headers with ", ". The lookup name is
	// lower case although the client sent "Cookie".
	EXPECT_EQ(*r.header("cookie"), "a=1; b=2");
	EXPECT_EQ(*r.header("accept"), "x, y");
	EXPECT_EQ(r.content_length, 12);
	EXPECT_TRUE(r.expect_continue);
	EXPECT_FALSE(r.keep_alive);

	// The same request object is parsed into again, so values left from the previous head must be
	// replaced. The absolute target is reduced to its path.
	ASSERT_EQ(http_parse_head("GET http://dev/x?y HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", &r), 0);
	EXPECT_EQ(r.path, "/x");
	EXPECT_TRUE(r.keep_alive);
	ASSERT_EQ(http_parse_head("GET / HTTP/1.0\r\n\r\n", &r), 0);
	EXPECT_FALSE(r.keep_alive);
}

TEST(http_parse, head_limits)
{
	int err;
	// Zero means the head is not complete yet, which is no error.
	EXPECT_EQ(http_head_end("GET / HTTP/1.1\r\nHost: a\r\n", &err), 0);
	EXPECT_EQ(err, 0);
	std::string h = "GET / HTTP/1.1\r\nHost: a\r\n\r\nnext";
	// The result is the offset just past the blank line: 31 bytes less the 4 of "next" gives 27.
	EXPECT_EQ(http_head_end(h, &err), long(h.size() - 4));
	// Leading empty lines count towards the offset: 4 + 16 + 2 = 22.
	EXPECT_EQ(http_head_end("\r\n\r\nGET / HTTP/1.0\r\n\r\n", &err), 22);
	// No line end follows, so the limit has to apply before the line is complete.
	std::string long_line = "GET /" + std::string(max_request_line, 'a');
	EXPECT_EQ(http_head_end(long_line, &err), -1);
	EXPECT_EQ(err, 414);
	std::string many = "GET / HTTP/1.1\r\n";
	for (size_t i = 0; i < max_header_lines + 2; ++i)
		many += "X: 1\r\n";
	EXPECT_EQ(http_head_end(many, &err), -1);
	EXPECT_EQ(err, 431);
	// The request line is complete here, so the oversized part is a header and the error is 431
	// instead of 414.
	std::string big = "GET / HTTP/1.1\r\nX: " + std::string(max_header_bytes, 'b');
	EXPECT_EQ(http_head_end(big, &err), -1);
	EXPECT_EQ(err, 431);
}

TEST(http_parse, paths)
{
	const struct {
		const char *in, *out;
	} ok[] = {
		{"/", "/"}, {"//a//b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/b/../c", "/a/c"}, {"/a/..", "/"},
	};
	for (const auto &c : ok) {
		std::string p = c.in;
		EXPECT_TRUE(http_normalize_path(p)) << c.in;
		EXPECT_EQ(p, c.out) << c.in;
	}
	// In "/a/../.." the first ".." removes "a" and the second would climb above the root.
	for (const char *bad : {"/..", "/a/../..", "a", ""}) {
		std::string p = bad;
		EXPECT_FALSE(http_normalize_path(p)) << bad;
	}
}

TEST(http_parse, dates_and_types)
{
	EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
	EXPECT_EQ(http_parse_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
	EXPECT_EQ(http_parse_date("yesterday"), -1);
	EXPECT_STREQ(mime_type("/www/index.html"), "text/html");
	// The dot belongs to a directory, so it must not be taken for an extension.
	EXPECT_STREQ(mime_type("/a.b/file"), "application/octet-stream");
	EXPECT_STREQ(mime_type("/x/app.JS"), "application/javascript");
}

} // namespace
