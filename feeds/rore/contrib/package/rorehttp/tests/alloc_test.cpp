// Every allocation of the library made to fail in turn: the call reports
// its failure result, nothing crashes, nothing leaks (the sanitizer build
// checks the leaks).
#include "internal.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace {

long allocations_left = -1; // -1: never fail
long failures = 0;

void *failing_realloc(void *p, std::size_t n) noexcept
{
	// The counter stays at 0 after the first refusal, so every later allocation is refused too
	// until the counter is reset.
	if (allocations_left == 0) {
		failures++;
		return nullptr;
	}
	if (allocations_left > 0)
		allocations_left--;
	return std::realloc(p, n);
}

class RorehttpAlloc : public ::testing::Test {
      protected:
	void SetUp() override { rorehttp::heap_realloc = failing_realloc; }
	void TearDown() override
	{
		// The hook is a global of the library, so both it and the counter must be put back or
		// later tests would run with the failing version.
		allocations_left = -1;
		rorehttp::heap_realloc = [](void *p, std::size_t n) noexcept { return std::realloc(p, n); };
	}
};

// Runs op with the k-th allocation failing for k = 0, 1, ... until op gets
// through without a failure; returns how many allocations op needs.
template <typename Op>
long each_failure(Op op)
{
	// The bound ends the loop for an op that never gets through without hitting a refusal.
	for (long k = 0; k < 10000; k++) {
		allocations_left = k;
		failures = 0;
		// The argument tells op whether to check its output. It is false here because a run cut
		// short has no complete output; the repeat below runs without a limit and passes true.
		bool succeeded = op(false);
		bool failure_hit = failures > 0;
		allocations_left = -1;
		if (!failure_hit) {
			EXPECT_TRUE(succeeded) << "failed with no allocation failure, k=" << k;
			EXPECT_TRUE(op(true));
			// Nothing was refused with k allocations granted, so k is the number needed. An op
			// with two allocations fails for k = 0 and k = 1 and returns 2.
			return k;
		}
		EXPECT_FALSE(succeeded) << "allocation " << k << " failed unnoticed";
	}
	ADD_FAILURE() << "never succeeded";
	return -1;
}

TEST_F(RorehttpAlloc, Codecs)
{
	each_failure([](bool) {
		std::unique_ptr<char, void (*)(void *)> r(lh_urlencode("a b", 3, nullptr, 0), std::free);
		return r != nullptr;
	});
	each_failure([](bool) {
		std::unique_ptr<char, void (*)(void *)> r(lh_urldecode("a%20b", 5, nullptr, 0), std::free);
		return r != nullptr;
	});
	each_failure([](bool) {
		std::unique_ptr<char, void (*)(void *)> r(lh_header_attribute("a; b=1", 0, "b", nullptr), std::free);
		return r != nullptr;
	});
}

TEST_F(RorehttpAlloc, UrlencodedDecoder)
{
	// s is declared before the parser and so outlives it, as the parser holds a pointer to s as
	// its callback context.
	long needed = each_failure([](bool check) {
		struct seen {
			std::string text;
		} s;
		std::unique_ptr<lh_urldec, void (*)(lh_urldec *)> p(lh_urldec_new(nullptr), lh_urldec_free);
		if (!p)
			return false;
		lh_urldec_set_callback(
			p.get(),
			[](lh_urldec *, int event, const char *data, std::size_t length, void *context) {
				if (event == LH_URLDEC_NAME || event == LH_URLDEC_VALUE)
					static_cast<seen *>(context)->text.append(data ? data : "-",
										  data ? length : 1) += ' ';
				// Returning true for the TUPLE event turns collecting on, so the name split as "x"
				// and "yz" arrives whole and the buffer appends are among the allocations made to
				// fail.
				return true;
			},
			&s);
		bool ok = lh_urldec_parse(p.get(), "name=value&x", 12) && lh_urldec_parse(p.get(), "yz=1", 4) &&
			  lh_urldec_parse(p.get(), nullptr, 0);
		if (check) {
			EXPECT_EQ(s.text, "name value xyz 1 ");
		}
		return ok;
	});
	// A count of 0 would mean that the library bypassed the hook and the loop above tested
	// nothing.
	EXPECT_GT(needed, 1);
}

TEST_F(RorehttpAlloc, MultipartParser)
{
	// A multipart/mixed part with boundary "c" nested in the outer body with boundary "b", so the
	// run also covers the allocations for an inner boundary.
	const std::string body = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n"
				 "Content-Type: multipart/mixed; boundary=c\r\n\r\n"
				 "--c\r\nX: 1\r\n\r\nvalue\r\n--c--\r\n\r\n--b\r\n\r\nv2\r\n--b--\r\n";
	long needed = each_failure([&](bool check) {
		std::unique_ptr<lh_mpart, void (*)(lh_mpart *)> p(lh_mpart_new(nullptr), lh_mpart_free);
		if (!p || !lh_mpart_parse_boundary(p.get(), "multipart/form-data; boundary=b", nullptr))
			return false;
		std::string data;
		lh_mpart_set_callback(
			p.get(),
			[](lh_mpart *, int event, const char *d, std::size_t length, void *context) {
				// The space added after each event makes the pieces countable: "value v2 " means
				// that each part's data came in a single event.
				if (event == LH_MPART_PART_DATA)
					static_cast<std::string *>(context)->append(d, length) += ' ';
				return true;
			},
			&data);
		// Chunks of 7 bytes cut through boundaries, header names and values, which forces the
		// parser to carry state from call to call.
		bool ok = true;
		for (std::size_t i = 0; ok && i < body.size(); i += 7)
			ok = lh_mpart_parse(p.get(), body.data() + i, std::min<std::size_t>(7, body.size() - i));
		ok = ok && lh_mpart_parse(p.get(), nullptr, 0);
		if (check) {
			EXPECT_EQ(data, "value v2 ");
		}
		return ok;
	});
	EXPECT_GT(needed, 5);
}

// When the error text itself cannot be built, the event says so.
TEST_F(RorehttpAlloc, ErrorTextOutOfMemory)
{
	std::unique_ptr<lh_mpart, void (*)(lh_mpart *)> p(lh_mpart_new(nullptr), lh_mpart_free);
	ASSERT_TRUE(lh_mpart_parse_boundary(p.get(), "multipart/x; boundary=b", nullptr));
	std::string error;
	lh_mpart_set_callback(
		p.get(),
		[](lh_mpart *, int event, const char *d, std::size_t length, void *context) {
			if (event == LH_MPART_ERROR)
				static_cast<std::string *>(context)->assign(d, length);
			return false;
		},
		&error);
	// Set only after the parser, its boundary and the callback are in place, so the refusal falls
	// inside the parse call.
	allocations_left = 0;
	EXPECT_FALSE(lh_mpart_parse(p.get(), "x", 1));
	EXPECT_EQ(error, "Out of memory");
}

} // namespace
