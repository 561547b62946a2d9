// Fuzzes the URL-encoded decoder (whole input against a chunked feed) and
// the percent and header-attribute codecs.
#include "../fuzz/fuzz_common.h"
#include "rorehttp.h"

#include <cstdlib>
#include <cstring>

namespace {

rh_fuzz::transcript parse(const std::uint8_t *data, std::size_t size, bool collect,
			  const std::vector<std::size_t> &sizes)
{
	struct ctx {
		rh_fuzz::transcript t;
		bool collect;
	} c{{}, collect};
	lh_urldec *p = lh_urldec_new(nullptr);
	rh_fuzz::check(p != nullptr);
	lh_urldec_set_callback(
		p,
		[](lh_urldec *, int event, const char *d, std::size_t n, void *context) {
			auto *x = static_cast<ctx *>(context);
			// Names and values are marked as pieces, so neighbouring ones merge and the transcript
			// does not depend on where the chunks were cut.
			x->t.add(event, d, n, event == LH_URLDEC_NAME || event == LH_URLDEC_VALUE, LH_URLDEC_ERROR);
			// Only the answer to a tuple counts: it selects whole or streamed names and values for
			// the entire run.
			return event == LH_URLDEC_TUPLE && x->collect;
		},
		&c);
	// The smallest limit the decoder accepts, so modest inputs can reach it.
	lh_urldec_set_size_limit(p, 1024);
	c.t.ok = rh_fuzz::feed(data, size, sizes,
			       [&](const char *d, std::size_t n) { return lh_urldec_parse(p, d, n); });
	lh_urldec_free(p);
	return c.t;
}

void codecs(const std::uint8_t *data, std::size_t size, int flags)
{
	// Not zero-terminated on purpose: a length must be honoured exactly.
	std::vector<char> in(data, data + size);
	// An empty vector may return a null pointer, and length 0 makes the codecs read up to a zero
	// byte, so they get a real empty string.
	const char *text = in.empty() ? "" : in.data();
	std::size_t n = 0;
	char *e = lh_urlencode(text, size, &n, flags & 7);
	// Spaces as "+" with the reserved "+" left alone is the one lossy mode.
	bool invertible = (flags & LH_ENCODE_FULL) || !(flags & LH_ENCODE_SPACE_PLUS);
	// Encoding may return null, for instance when nothing needed changing; then there is nothing
	// to decode back.
	if (e && invertible) {
		std::size_t m = 0;
		char *d = lh_urldecode(e, n, &m,
				       LH_DECODE_STRICT | ((flags & LH_ENCODE_SPACE_PLUS) ? LH_DECODE_PLUS : 0));
		rh_fuzz::check(size == 0 || (d && m == size && std::memcmp(d, text, size) == 0));
		std::free(d);
	}
	std::free(e);
	// These results are only freed: the calls just have to survive arbitrary bytes and flags.
	std::free(lh_urldecode(text, size, &n, flags & 15));
	std::free(lh_header_attribute(text, size, nullptr, &n));
	std::free(lh_header_attribute(text, size, "name", &n));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 2)
		return 0;
	// The first byte supplies the collect mode in its lowest bit and the codec flags in the rest;
	// the second seeds the chunk sizes.
	bool collect = data[0] & 1;
	std::uint32_t seed = data[1];
	codecs(data + 2, size - 2, data[0] >> 1);
	// With no sizes given, the whole input goes in as one chunk.
	rh_fuzz::transcript whole = parse(data + 2, size - 2, collect, {});
	rh_fuzz::transcript cut = parse(data + 2, size - 2, collect, rh_fuzz::chunking(seed, size - 2));
	rh_fuzz::check(whole.ok == cut.ok);
	// Events are compared only on success. After a failure the messages must match, unless either
	// mentions a maximum.
	if (whole.ok)
		rh_fuzz::check(whole.events == cut.events);
	else if (whole.error.find("maximum") == std::string::npos && cut.error.find("maximum") == std::string::npos)
		rh_fuzz::check(whole.error == cut.error);
	return 0;
}
