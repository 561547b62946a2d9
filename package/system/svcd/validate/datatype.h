// Datatype expressions: a validator name ("port"), a validator with
// arguments ("range(1,255)", "list(macaddr)"), or combinations
// ("or(\"tcp\", \"udp\")", "and(uinteger,max(600))"). Arguments are numbers,
// quoted strings (single or double quotes, backslash escapes) or further
// expressions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace validate {

struct item {
	enum class kind { call, number, text } k = kind::call;
	std::string name; // validator name, or the literal's text
	double number = 0;
	std::vector<item> args;
};

// Compiles an expression; nullopt (and a message in err) on a syntax error,
// an unknown validator or arguments of the wrong number or kind.
std::optional<item> compile(std::string_view expr, std::string &err);

// True when value passes the compiled expression.
bool check(const item &e, std::string_view value);

// True for "list(...)": the option may hold a list, each entry checked.
bool is_list(const item &e);

} // namespace validate
