// Request heads as a client may send them: the head limits, the parser and
// the path folding must answer every input without reading out of bounds.
#include "webd.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view in(reinterpret_cast<const char *>(data), size);
	int err = 0;
	long end = http_head_end(in, &err);
	http_request req;
	int status = http_parse_head(end > 0 ? in.substr(0, size_t(end)) : in, &req);
	if (status == 0) {
		// A parsed path is already folded: folding it again changes nothing.
		std::string p = req.path;
		if (!http_normalize_path(p) || p != req.path)
			__builtin_trap();
		(void)req.header("host");
		(void)mime_type(req.path);
	}
	if (size > 4)
		(void)http_parse_date(in.substr(4));
	return 0;
}
