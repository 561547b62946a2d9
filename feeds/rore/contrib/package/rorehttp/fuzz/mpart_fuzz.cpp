// Fuzzes the multipart parser: the whole input against a chunked feed, with
// the header and data answers and the content type taken from the input.
#include "../fuzz/fuzz_common.h"
#include "rorehttp.h"

#include <cstring>
#include <string>

namespace {

rh_fuzz::transcript parse(const std::string &content_type, const std::uint8_t *data, std::size_t size, unsigned answers,
			  const std::vector<std::size_t> &sizes)
{
	struct ctx {
		rh_fuzz::transcript t;
		unsigned answers;
		unsigned parts = 0;
	} c{{}, answers};
	lh_mpart *p = lh_mpart_new(nullptr);
	rh_fuzz::check(p != nullptr);
	lh_mpart_set_callback(
		p,
		[](lh_mpart *, int event, const char *d, std::size_t n, void *context) {
			auto *x = static_cast<ctx *>(context);
			bool piece = event == LH_MPART_HEADER_NAME || event == LH_MPART_HEADER_VALUE ||
				     event == LH_MPART_PART_DATA;
			x->t.add(event, d, n, piece, LH_MPART_ERROR);
			// Answers vary from part to part, from the input's bits.
			if (event == LH_MPART_PART_INIT)
				return ((x->answers >> (x->parts++ % 4)) & 1) != 0;
			if (event == LH_MPART_PART_BEGIN)
				return ((x->answers >> (4 + x->parts % 4)) & 1) != 0;
			return false;
		},
		&c);
	lh_mpart_set_size_limit(p, 1024);
	if (!lh_mpart_parse_boundary(p, content_type.c_str(), nullptr)) {
		c.t.ok = false;
	} else {
		c.t.ok = rh_fuzz::feed(data, size, sizes,
				       [&](const char *d, std::size_t n) { return lh_mpart_parse(p, d, n); });
	}
	lh_mpart_free(p);
	return c.t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 3)
		return 0;
	unsigned answers = data[0];
	std::uint32_t seed = data[1];
	std::size_t ct_length = data[2] & 0x7f;
	std::string content_type = "multipart/form-data; boundary=b";
	data += 3;
	size -= 3;
	if (data[-1] & 0x80) {
		// The content type comes from the input (header-attribute grammar).
		ct_length = ct_length < size ? ct_length : size;
		content_type.assign(reinterpret_cast<const char *>(data), ct_length);
		data += ct_length;
		size -= ct_length;
	}
	rh_fuzz::transcript whole = parse(content_type, data, size, answers, {});
	rh_fuzz::transcript cut = parse(content_type, data, size, answers, rh_fuzz::chunking(seed, size));
	rh_fuzz::check(whole.ok == cut.ok);
	if (whole.ok)
		rh_fuzz::check(whole.events == cut.events);
	else if (whole.error.find("maximum") == std::string::npos && cut.error.find("maximum") == std::string::npos)
		rh_fuzz::check(whole.error == cut.error);
	return 0;
}
