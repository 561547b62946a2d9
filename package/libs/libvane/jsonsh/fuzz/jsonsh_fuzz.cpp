// Any JSON text: the shell code printed for it must be nothing but
// NAME='quoted' assignments (so eval can run nothing else), and the
// variables it sets must print back as valid JSON of the same value.
#include <cmath>
#include "jsonsh.h"

#include <json-c/json.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

namespace {

bool name_char(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Parses the assignments as a POSIX shell would; aborts on anything else.
std::map<std::string, std::string, std::less<>> read_code(const std::string &code)
{
	std::map<std::string, std::string, std::less<>> vars;
	std::size_t i = 0, n = code.size();
	while (i < n) {
		std::size_t start = i;
		while (i < n && name_char(code[i]))
			i++;
		if (i == start || i >= n || code[i] != '=')
			std::abort();
		std::string name = code.substr(start, i - start);
		i++;
		std::string value;
		if (i < n && code[i] == '\'') {
			for (;;) {
				std::size_t close = code.find('\'', i + 1);
				if (close == std::string::npos)
					std::abort();
				value += code.substr(i + 1, close - i - 1);
				i = close + 1;
				if (code.compare(i, 3, "\\''") != 0)
					break;
				value += '\'';
				i += 2;
			}
		} else {
			while (i < n && name_char(code[i]))
				value += code[i++];
		}
		if (i >= n || code[i] != '\n')
			std::abort();
		i++;
		vars[name] = value;
	}
	return vars;
}

} // namespace

// Numbers beyond a double's range are written as null: the input is read
// the same way before it is compared.
json_object *finite_or_null(json_object *o)
{
	if (json_object_is_type(o, json_type_double) && !std::isfinite(json_object_get_double(o))) {
		json_object_put(o);
		return nullptr;
	}
	if (json_object_is_type(o, json_type_array)) {
		for (std::size_t i = 0; i < json_object_array_length(o); i++) {
			json_object *e = json_object_get(json_object_array_get_idx(o, i));
			json_object_array_put_idx(o, i, finite_or_null(e));
		}
	} else if (json_object_is_type(o, json_type_object)) {
		json_object_object_foreach(o, key, val)
		{
			json_object_object_add(o, key, finite_or_null(json_object_get(val)));
		}
	}
	return o;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	std::string code, err;
	if (!jsonsh::json_to_shell(text, code, err))
		return 0;
	auto vars = read_code(code);
	std::string out;
	if (!jsonsh::vars_to_json(vars, false, out, err))
		std::abort();

	// The same document by value (numbers the parser took in a form JSON
	// lacks come back in standard form).
	json_object *in = finite_or_null(json_tokener_parse(text.c_str()));
	json_object *back = json_tokener_parse(out.c_str());
	bool same = json_object_equal(in, back);
	json_object_put(in);
	json_object_put(back);
	if (!same)
		std::abort();
	return 0;
}
