// Datatype expressions come from init scripts and configuration: any text
// must compile or fail cleanly, and a compiled expression must check any
// value without crashing. Input: expression, a NUL byte, value.
#include "datatype.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string in(reinterpret_cast<const char *>(data), size);
	auto nul = in.find('\0');
	std::string expr = in.substr(0, nul);
	std::string value = nul == std::string::npos ? std::string() : in.substr(nul + 1);
	std::string err;
	auto e = validate::compile(expr, err);
	if (!e) {
		if (err.empty())
			__builtin_trap(); // every refusal says why
		return 0;
	}
	// file/directory look at the file system; keep the fuzzer off it.
	if (expr.find("file") != std::string::npos || expr.find("directory") != std::string::npos)
		return 0;
	validate::check(*e, value);
	validate::is_list(*e);
	return 0;
}
