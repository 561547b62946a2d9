/*
 * Turns datatype expressions into trees of items and checks values against such trees. The parser
 * descends recursively through the text, looks up each name in the validators table and refuses
 * arguments of the wrong number or kind; the table's functions rely on this and index their
 * arguments without further tests. Checking looks the name up again and calls its function, and
 * list, or and and call back into check for their nested items. The table is constant and checking
 * changes nothing in the tree, so one compiled expression can serve for many values.
 */
#include "datatype.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace validate {
namespace {

using args_t = std::vector<item>;

bool digits(std::string_view v)
{
	// The loop below would let an empty string pass, and callers count on at least one digit.
	if (v.empty())
		return false;
	for (char c : v)
		if (c < '0' || c > '9')
			return false;
	return true;
}

bool is_uint(std::string_view v)
{
	// The largest 19-digit number is below 2^64, so a later strtoull can't overflow. Leading zeros
	// count as digits too: twenty zeros are refused.
	return digits(v) && v.size() <= 19;
}

bool is_int(std::string_view v)
{
	// Takes off one sign at most: "+-1" leaves "-1" and a lone "-" leaves nothing, and both then
	// fail as digits.
	if (!v.empty() && (v[0] == '-' || v[0] == '+'))
		v.remove_prefix(1);
	return is_uint(v);
}

// A decimal number (sign, digits, fraction, exponent), finite.
bool number(std::string_view v, double &out)
{
	// For an empty string strtod converts nothing and leaves end at the terminating NUL, which the
	// last test would take for success.
	if (v.empty() || v.size() > 64 || std::isspace(static_cast<unsigned char>(v[0])))
		return false;
	std::string s(v);
	// strtod also reads "inf", "nan" and hexadecimal such as "0x10"; this set of characters keeps
	// them out.
	for (char c : s)
		if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
		      c == 'E'))
			return false;
	char *end;
	// strtod reports overflow through errno but doesn't reset it, so an old error would make a
	// good number fail. The test of end refuses leftovers, as in "1-2", where the conversion stops
	// after the 1.
	errno = 0;
	out = std::strtod(s.c_str(), &end);
	return *end == 0 && errno == 0 && std::isfinite(out);
}

bool ip4(std::string_view v)
{
	if (v.size() > 15)
		return false;
	in_addr a;
	return inet_pton(AF_INET, std::string(v).c_str(), &a) == 1;
}

bool ip6(std::string_view v)
{
	// 45 is the longest form: six groups of four digits with their colons (30) and a dotted IPv4
	// tail (15).
	if (v.size() > 45)
		return false;
	in6_addr a;
	return inet_pton(AF_INET6, std::string(v).c_str(), &a) == 1;
}

bool prefix(std::string_view v, int max)
{
	// At most three digits keep atoi within range, so the length is tested before the conversion.
	return digits(v) && v.size() <= 3 && std::atoi(std::string(v).c_str()) <= max;
}

bool cidr_of(std::string_view v, bool six)
{
	auto slash = v.find('/');
	if (slash == std::string_view::npos)
		return false;
	return (six ? ip6(v.substr(0, slash)) : ip4(v.substr(0, slash))) && prefix(v.substr(slash + 1), six ? 128 : 32);
}

bool netmask4(std::string_view v)
{
	in_addr a;
	if (v.size() > 15 || inet_pton(AF_INET, std::string(v).c_str(), &a) != 1)
		return false;
	uint32_t m = ntohl(a.s_addr);
	// Ones from the top, then only zeros.
	return (~m & (~m + 1)) == 0;
}

bool port(std::string_view v)
{
	return is_uint(v) && std::strtoull(std::string(v).c_str(), nullptr, 10) <= 65535;
}

bool cfgname(std::string_view v)
{
	if (v.empty())
		return false;
	// The cast matters here and in the other character tests: isalnum and its kin are undefined
	// for a negative char.
	for (char c : v)
		if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
			return false;
	return true;
}

// Labels of letters, digits, '_' and '-' joined by dots, no label starting
// or ending with '-', not only digits and dots (that would be an address).
bool hostname(std::string_view v, bool strict)
{
	// strict looks at the first character of the whole name only, so "a._b" still passes.
	if (v.empty() || v.size() > 253 || (strict && v[0] == '_'))
		return false;
	bool other = false;
	size_t start = 0;
	// The bound includes the size so that a trailing dot yields one more, empty label: for "a."
	// start becomes 2 and the name is refused.
	while (start <= v.size()) {
		size_t dot = v.find('.', start);
		std::string_view label =
			v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
		// The test for empty must come first, as front and back are undefined on an empty view.
		if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
			return false;
		for (char c : label) {
			if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
				return false;
			other |= !std::isdigit(static_cast<unsigned char>(c));
		}
		if (dot == std::string_view::npos)
			break;
		start = dot + 1;
	}
	return other;
}

bool macaddr(std::string_view v)
{
	if (v.size() != 17)
		return false;
	for (size_t i = 0; i < 17; i++) {
		// Colons belong at indexes 2, 5, 8, 11 and 14, the other twelve places are hex digits.
		if (i % 3 == 2) {
			if (v[i] != ':')
				return false;
		} else if (!std::isxdigit(static_cast<unsigned char>(v[i]))) {
			return false;
		}
	}
	return true;
}

bool path_is(std::string_view v, bool dir)
{
	struct stat st;
	// stat follows symbolic links, so a link counts as what it points to. The answer depends on
	// the file system at the moment of the check.
	if (v.empty() || stat(std::string(v).c_str(), &st) < 0)
		return false;
	return dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// Declared early because the table's lambdas call it, while its definition comes after the table.
bool combine(std::string_view v, const args_t &a, bool all);

using fn_t = bool (*)(std::string_view v, const args_t &a);

struct validator {
	const char *name;
	int min_args, max_args;
	// One kind holds for all arguments of a validator. With none, max_args is 0, so the count test
	// already refuses arguments.
	enum class arg { none, number, call, any } arg_kind;
	fn_t fn;
};

double num(const args_t &a, size_t i)
{
	// The index isn't tested: compile guarantees the count, and validators with an optional
	// argument ask a.empty() first.
	return a[i].number;
}

const validator validators[] = {
	{"or", 1, 64, validator::arg::any, [](std::string_view v, const args_t &a) { return combine(v, a, false); }},
	{"and", 1, 64, validator::arg::any, [](std::string_view v, const args_t &a) { return combine(v, a, true); }},
	{"list", 1, 1, validator::arg::call,
	 [](std::string_view v, const args_t &a) {
		 // Entries are split at runs of white space, and an empty or blank value passes as a list
		 // without entries. The test i > s skips the empty piece after trailing blanks.
		 size_t i = 0;
		 while (i < v.size()) {
			 while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i])))
				 i++;
			 size_t s = i;
			 while (i < v.size() && !std::isspace(static_cast<unsigned char>(v[i])))
				 i++;
			 if (i > s && !check(a[0], v.substr(s, i - s)))
				 return false;
		 }
		 return true;
	 }},
	{"string", 0, 0, validator::arg::none, [](std::string_view, const args_t &) { return true; }},
	{"bool", 0, 0, validator::arg::none,
	 [](std::string_view v, const args_t &) {
		 for (const char *w : {"0", "1", "yes", "no", "on", "off", "true", "false", "enabled", "disabled"})
			 if (v == w)
				 return true;
		 return false;
	 }},
	{"uinteger", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return is_uint(v); }},
	{"integer", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return is_int(v); }},
	{"range", 2, 2, validator::arg::number,
	 [](std::string_view v, const args_t &a) {
		 // Both ends are included and compared as doubles, so "1.5" passes range(1,255);
		 // and(uinteger, ...) demands whole numbers. d is read only after number has set it.
		 double d;
		 return number(v, d) && d >= num(a, 0) && d <= num(a, 1);
	 }},
	{"min", 1, 1, validator::arg::number,
	 [](std::string_view v, const args_t &a) {
		 double d;
		 return number(v, d) && d >= num(a, 0);
	 }},
	{"max", 1, 1, validator::arg::number,
	 [](std::string_view v, const args_t &a) {
		 double d;
		 return number(v, d) && d <= num(a, 0);
	 }},
	{"minlength", 1, 1, validator::arg::number,
	 [](std::string_view v, const args_t &a) { return static_cast<double>(v.size()) >= num(a, 0); }},
	{"maxlength", 1, 1, validator::arg::number,
	 [](std::string_view v, const args_t &a) { return static_cast<double>(v.size()) <= num(a, 0); }},
	{"ipaddr", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return ip4(v) || ip6(v); }},
	{"ip4addr", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return ip4(v); }},
	{"ip6addr", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return ip6(v); }},
	{"ip4prefix", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return prefix(v, 32); }},
	{"ip6prefix", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return prefix(v, 128); }},
	{"cidr", 0, 0, validator::arg::none,
	 [](std::string_view v, const args_t &) { return cidr_of(v, false) || cidr_of(v, true); }},
	{"cidr4", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return cidr_of(v, false); }},
	{"cidr6", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return cidr_of(v, true); }},
	{"netmask", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return netmask4(v); }},
	{"port", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return port(v); }},
	{"portrange", 0, 0, validator::arg::none,
	 [](std::string_view v, const args_t &) {
		 // "1-" leaves an empty upper part, which port refuses. Equal ends are a valid range.
		 auto dash = v.find('-');
		 if (dash == std::string_view::npos)
			 return port(v);
		 std::string_view lo = v.substr(0, dash), hi = v.substr(dash + 1);
		 return port(lo) && port(hi) &&
			std::strtoul(std::string(lo).c_str(), nullptr, 10) <=
				std::strtoul(std::string(hi).c_str(), nullptr, 10);
	 }},
	{"hostname", 0, 1, validator::arg::number,
	 [](std::string_view v, const args_t &a) { return hostname(v, !a.empty() && num(a, 0) != 0); }},
	{"host", 0, 1, validator::arg::number,
	 [](std::string_view v, const args_t &a) {
		 // A non-zero argument turns off IPv6 only; names and IPv4 addresses still pass.
		 bool v4only = !a.empty() && num(a, 0) != 0;
		 return hostname(v, false) || ip4(v) || (!v4only && ip6(v));
	 }},
	{"cfgname", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return cfgname(v); }},
	{"network", 0, 0, validator::arg::none,
	 [](std::string_view v, const args_t &) { return cfgname(v) || hostname(v, false) || ip4(v) || ip6(v); }},
	{"macaddr", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return macaddr(v); }},
	{"hexstring", 0, 0, validator::arg::none,
	 [](std::string_view v, const args_t &) {
		 // Only the characters are tested, so an odd number of digits passes.
		 if (v.empty())
			 return false;
		 for (char c : v)
			 if (!std::isxdigit(static_cast<unsigned char>(c)))
				 return false;
		 return true;
	 }},
	{"file", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return path_is(v, false); }},
	{"directory", 0, 0, validator::arg::none, [](std::string_view v, const args_t &) { return path_is(v, true); }},
};

const validator *find(std::string_view name)
{
	for (auto &v : validators)
		if (name == v.name)
			return &v;
	return nullptr;
}

// Alternatives or conditions: a validator, or a literal equal to the value.
bool combine(std::string_view v, const args_t &a, bool all)
{
	for (auto &alt : a) {
		// A number is compared by its text like a quoted literal, so or(1, 2) refuses "1.0". The
		// first result that differs from all decides: a pass for or, a failure for and. If none
		// does, all itself is the answer.
		bool ok = alt.k == item::kind::call ? check(alt, v) : v == alt.name;
		if (ok != all)
			return ok;
	}
	return all;
}

// Keeps a view of the text and a reference to the error string, so both must outlive it. It serves
// for one expression, since pos only moves forward.
class parser {
      public:
	parser(std::string_view t, std::string &e) : text(t), err(e) {}

	std::optional<item> top()
	{
		auto it = term(0);
		if (!it)
			return std::nullopt;
		skip();
		if (pos != text.size())
			return fail("unexpected '" + std::string(text.substr(pos)) + "'");
		// check refuses each item that isn't a call, so a bare literal would compile to something
		// no value can pass.
		if (it->k != item::kind::call)
			return fail("an expression must start with a validator name");
		return it;
	}

      private:
	std::string_view text;
	std::string &err;
	size_t pos = 0;

	std::optional<item> fail(std::string why)
	{
		if (err.empty())
			err = std::move(why);
		return std::nullopt;
	}
	void skip()
	{
		while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
			pos++;
	}

	std::optional<item> term(int depth)
	{
		// Bounds the recursion here and, as the tree can't be deeper, also that of check.
		if (depth > 32)
			return fail("nested too deeply");
		skip();
		if (pos >= text.size())
			return fail("missing validator or literal");
		char c = text[pos];
		item it;
		// The literal ends only at the quote that opened it, so the other kind may stand inside
		// unescaped.
		if (c == '"' || c == '\'') {
			it.k = item::kind::text;
			pos++;
			for (;;) {
				if (pos >= text.size())
					return fail("unterminated quoted literal");
				char d = text[pos++];
				if (d == c)
					break;
				// The character after a backslash is taken as it is: \" gives a quote and \n just
				// an n.
				if (d == '\\' && pos < text.size())
					d = text[pos++];
				it.name += d;
			}
			return it;
		}
		if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
			size_t s = pos;
			// Letters are taken in as well, so that "1e5" is one token and "5x" appears whole in
			// the error message.
			while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) ||
						     text[pos] == '.' || text[pos] == '-' || text[pos] == '+'))
				pos++;
			it.k = item::kind::number;
			it.name = text.substr(s, pos - s);
			if (!number(it.name, it.number))
				return fail("bad number '" + it.name + "'");
			return it;
		}
		if (!std::isalpha(static_cast<unsigned char>(c)))
			return fail(std::string("unexpected '") + c + "'");
		size_t s = pos;
		while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_'))
			pos++;
		it.name = text.substr(s, pos - s);
		const validator *v = find(it.name);
		if (!v)
			return fail("unknown datatype '" + it.name + "'");
		skip();
		if (pos < text.size() && text[pos] == '(') {
			pos++;
			// Empty brackets equal none: "port()" compiles like "port", while "max()" fails at the
			// count below.
			skip();
			if (pos < text.size() && text[pos] == ')') {
				pos++;
			} else {
				for (;;) {
					// A comma must be followed by another term, so "or(port,)" fails on the
					// bracket.
					auto a = term(depth + 1);
					if (!a)
						return std::nullopt;
					it.args.push_back(std::move(*a));
					skip();
					if (pos < text.size() && text[pos] == ',') {
						pos++;
						continue;
					}
					if (pos < text.size() && text[pos] == ')') {
						pos++;
						break;
					}
					return fail("missing ')' after the arguments of " + it.name);
				}
			}
		}
		int n = static_cast<int>(it.args.size());
		if (n < v->min_args || n > v->max_args)
			return fail(it.name + " takes " +
				    (v->min_args == v->max_args
					     ? std::to_string(v->min_args)
					     : std::to_string(v->min_args) + " to " + std::to_string(v->max_args)) +
				    " argument(s)");
		for (auto &a : it.args) {
			bool ok = v->arg_kind == validator::arg::any ||
				  (v->arg_kind == validator::arg::number && a.k == item::kind::number) ||
				  (v->arg_kind == validator::arg::call && a.k == item::kind::call);
			if (!ok)
				return fail("bad argument to " + it.name);
		}
		return it;
	}
};

} // namespace

std::optional<item> compile(std::string_view expr, std::string &err)
{
	// The parser records a message only while err is empty, so an old text would hide the new one.
	err.clear();
	return parser(expr, err).top();
}

bool check(const item &e, std::string_view value)
{
	if (e.k != item::kind::call)
		return false;
	// The item holds only the name, not a pointer into the table, hence the second lookup.
	const validator *v = find(e.name);
	return v && v->fn(value, e.args);
}

bool is_list(const item &e)
{
	return e.k == item::kind::call && e.name == "list";
}

} // namespace validate
