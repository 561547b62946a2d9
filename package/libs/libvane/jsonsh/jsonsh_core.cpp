/*
 * Converts between JSON text and the flat set of shell variables that stands for a document. One
 * direction checks and parses the text, then walks the json-c tree depth first, appending one
 * quoted assignment per variable and recording each name. The other starts at container J0,
 * follows the slot lists and child container names through the variable map, and rebuilds a json-c
 * tree to print. Both directions share the slot encoding of object keys and the depth limit, and
 * both report failure as false plus a message, leaving the output string untouched.
 */
#include "jsonsh.h"

#include <json-c/json.h>
#include <libvane/guards.h>
#include <libvane/json_scan.h>
#include <libvane/text.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

namespace jsonsh {
namespace {

// Deeper documents than this are refused rather than walked; json-c's own
// parser stops at 32 levels already.
constexpr int max_depth = 64;

using vane::json_ptr;

// Compares ASCII ranges directly, so the result does not depend on the locale as std::isalnum
// would; slots must be valid in shell variable names.
bool is_alnum(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number(std::string_view s)
{
	// A leading zero takes one digit only, so "01" stops at i = 1 and fails the final i == n test,
	// while "-0.5e3" is consumed to its end.
	std::size_t i = 0, n = s.size();
	// Advances the shared index i over a run of digits; false when there was none, which is what
	// refuses "-", "1." and "1e+".
	auto digits = [&] {
		std::size_t start = i;
		while (i < n && s[i] >= '0' && s[i] <= '9')
			i++;
		return i > start;
	};
	if (i < n && s[i] == '-')
		i++;
	if (i < n && s[i] == '0')
		i++;
	else if (!digits())
		return false;
	if (i < n && s[i] == '.') {
		i++;
		if (!digits())
			return false;
	}
	if (i < n && (s[i] == 'e' || s[i] == 'E')) {
		i++;
		if (i < n && (s[i] == '+' || s[i] == '-'))
			i++;
		if (!digits())
			return false;
	}
	return i == n;
}

// Emits the assignments for one container and everything below it.
class shell_writer {
      public:
	std::string out;
	std::string err;

	// Writes the members first and the container's own variables last, because the slot list and
	// count are known only after the walk. For {"a":[5]} the order is _js_y_J0_a='array',
	// _js_v_J0_a='J1', everything of J1 (with _js_p_J1='J0'), then _js_t_J0='object', _js_k_J0='a'
	// and _js_n_J0='1'. On false, out holds a partial result that the caller must drop.
	bool container(json_object *o, const std::string &id, const std::string &parent, int depth)
	{
		// The root is depth 0, so depth 64 is still accepted and 65 is refused.
		if (depth > max_depth) {
			err = "document nested too deeply";
			return false;
		}
		bool array = json_object_is_type(o, json_type_array);
		std::string slots;
		std::size_t count = 0;
		// Adds one slot to the list and writes its variables. A space can separate slots because
		// no slot contains one.
		auto member = [&](const std::string &slot, const char *key, json_object *v) {
			if (!slots.empty())
				slots += ' ';
			slots += slot;
			++count;
			std::string base = id + "_" + slot;
			// Only hex slots differ from their key: "a b" gets slot _612062, and _js_o_ keeps the
			// readable key. Array elements pass a null key and get no such variable.
			if (key && slot != key)
				assign("_js_o_" + base, key);
			return value("_js_y_" + base, "_js_v_" + base, id, v, depth);
		};
		if (array) {
			std::size_t n = json_object_array_length(o);
			for (std::size_t i = 0; i < n; i++)
				if (!member(std::to_string(i + 1), nullptr, json_object_array_get_idx(o, i)))
					return false;
		} else {
			json_object_object_foreach(o, key, v)
			{
				if (!member(slot_for_key(key), key, v))
					return false;
			}
		}
		assign("_js_t_" + id, array ? "array" : "object");
		assign("_js_k_" + id, slots);
		assign("_js_n_" + id, std::to_string(count));
		if (!parent.empty())
			assign("_js_p_" + id, parent);
		return true;
	}

	// Every variable written here also joins names_, each with a space in front, so the finished
	// list starts with one space too many.
	void assign(const std::string &name, std::string_view value)
	{
		out += name;
		out += '=';
		out += shell_quote(value);
		out += '\n';
		names_ += ' ';
		names_ += name;
	}

	std::string next_id() { return "J" + std::to_string(++seq_); }
	int seq() const { return seq_; }
	const std::string &names() const { return names_; }

      private:
	int seq_ = 0;
	std::string names_;

	// Writes a member's type and value variables. The parent id and depth matter only for nested
	// containers, which recurse into container().
	bool value(const std::string &type_var, const std::string &value_var, const std::string &id, json_object *v,
		   int depth)
	{
		// json-c represents JSON null as a null pointer, and json_object_get_type() reports that
		// as json_type_null, so v may be nullptr here.
		switch (json_object_get_type(v)) {
		case json_type_null:
			assign(type_var, "null");
			assign(value_var, "");
			return true;
		case json_type_boolean:
			assign(type_var, "boolean");
			assign(value_var, json_object_get_boolean(v) ? "1" : "0");
			return true;
		case json_type_int:
			assign(type_var, "int");
			assign(value_var, json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN));
			return true;
		case json_type_double: {
			double d = json_object_get_double(v);
			if (!std::isfinite(d)) {
				// Beyond a double's range ("1e400"): JSON has no such
				// number, so it reads as null, as everywhere else.
				assign(type_var, "null");
				assign(value_var, "");
				return true;
			}
			// The parser keeps a number's text, and takes some that JSON
			// does not ("2.e5"): those are written afresh.
			std::string text = json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
			if (!is_number(text)) {
				// 17 significant digits are enough to read back the same double. A value of 200000
				// prints as "200000", without point or exponent, and so gets ".0" appended.
				char buf[32];
				std::snprintf(buf, sizeof buf, "%.17g", d);
				text = buf;
				// Still a double when read back ("2." is 2.0, not 2).
				if (text.find_first_of(".eE") == std::string::npos)
					text += ".0";
			}
			assign(type_var, "double");
			assign(value_var, text);
			return true;
		}
		case json_type_string: {
			// Built from the stored length, not up to the first NUL, so that an embedded NUL is
			// found instead of silently cutting the string.
			std::string_view s(json_object_get_string(v),
					   static_cast<std::size_t>(json_object_get_string_len(v)));
			if (s.find('\0') != std::string_view::npos) {
				err = "a string holds a NUL byte, which a shell variable cannot keep";
				return false;
			}
			assign(type_var, "string");
			assign(value_var, s);
			return true;
		}
		case json_type_object:
		case json_type_array: {
			// The number is taken before descending, so containers are numbered in the order they
			// are met: in [[[]],[]] the inner ones are J1, J2 and J3.
			std::string child = next_id();
			assign(type_var, json_object_is_type(v, json_type_array) ? "array" : "object");
			assign(value_var, child);
			return container(v, child, id, depth + 1);
		}
		}
		err = "unknown JSON value type";
		return false;
	}
};

// Builds JSON back from the variables.
class json_builder {
      public:
	explicit json_builder(const std::map<std::string, std::string, std::less<>> &vars) : vars_(vars) {}

	std::string err;

	// Returns the built container, or nullptr with err set. Only the _js_t_ and _js_k_ variables
	// are read for it; the stored count and parent are not consulted.
	json_ptr container(const std::string &id, int depth)
	{
		// An id may be built only once per document. This stops cycles and also refuses one
		// container used as the value of two members.
		if (depth > max_depth || !visited_.insert(id).second) {
			err = "broken document: container " + id + " loops or nests too deeply";
			return nullptr;
		}
		const std::string *type = get("_js_t_" + id);
		const std::string *slots = get("_js_k_" + id);
		if (!type || !slots)
			return nullptr;
		bool array;
		if (*type == "array")
			array = true;
		else if (*type == "object")
			array = false;
		else {
			err = "broken document: container " + id + " has type '" + *type + "'";
			return nullptr;
		}
		json_ptr o(array ? json_object_new_array() : json_object_new_object());
		std::size_t pos = 0;
		while (pos < slots->size()) {
			std::size_t end = slots->find(' ', pos);
			if (end == std::string::npos)
				end = slots->size();
			std::string slot = slots->substr(pos, end - pos);
			pos = end + 1;
			// Extra spaces in the list give empty slots, which are skipped.
			if (slot.empty())
				continue;
			json_object *v = nullptr;
			if (!member(id, slot, depth, v))
				return nullptr;
			if (array) {
				// Adding hands v over to the container. Array elements follow the order of the
				// slot list, not the numbers in it, so slots "2 1" put member 2 first.
				json_object_array_add(o.get(), v);
			} else {
				std::string key;
				if (!key_for_slot(slot, key)) {
					// v has no owner yet at this point, so it must be released by hand; members
					// already added go with o.
					json_object_put(v);
					err = "broken document: bad slot '" + slot + "' in " + id;
					return nullptr;
				}
				json_object_object_add(o.get(), key.c_str(), v);
			}
		}
		return o;
	}

      private:
	const std::map<std::string, std::string, std::less<>> &vars_;
	std::set<std::string> visited_;

	const std::string *get(const std::string &name)
	{
		auto it = vars_.find(name);
		if (it == vars_.end()) {
			err = "broken document: " + name + " is not set";
			return nullptr;
		}
		return &it->second;
	}

	// Sets v to the member's value (nullptr is JSON null).
	bool member(const std::string &id, const std::string &slot, int depth, json_object *&v)
	{
		std::string base = id + "_" + slot;
		const std::string *type = get("_js_y_" + base);
		const std::string *value = get("_js_v_" + base);
		if (!type || !value)
			return false;
		// Sets the message and returns false, so that a caller can leave with it in one statement.
		auto bad = [&](const char *what) {
			err = "member " + slot + " of " + id + ": '" + *value + "' is not " + what;
			return false;
		};
		const std::string &t = *type;
		const char *s = value->c_str();
		if (t == "string") {
			v = json_object_new_string_len(s, static_cast<int>(value->size()));
		} else if (t == "int") {
			if (!is_integer(*value))
				return bad("an integer");
			// strtoll and strtoull set errno on overflow but never clear it, so an old value would
			// look like a range error.
			errno = 0;
			char *end;
			// Two parsers cover both 64-bit ranges: negative values down to -2^63, others up to
			// 2^64-1. Base 10 reads "010" as ten, not eight.
			if (*s == '-') {
				long long n = std::strtoll(s, &end, 10);
				if (errno)
					return bad("an integer in range");
				v = json_object_new_int64(n);
			} else {
				unsigned long long n = std::strtoull(s, &end, 10);
				if (errno)
					return bad("an integer in range");
				v = json_object_new_uint64(n);
			}
		} else if (t == "boolean") {
			if (*value == "1" || *value == "true")
				v = json_object_new_boolean(1);
			else if (*value == "0" || *value == "false")
				v = json_object_new_boolean(0);
			else
				return bad("a boolean");
		} else if (t == "double") {
			if (!is_number(*value))
				return bad("a number");
			double d = std::strtod(s, nullptr);
			// Out of a double's range: written as null, as the bus bridge does.
			v = std::isfinite(d) ? json_object_new_double_s(d, s) : nullptr;
		} else if (t == "null") {
			v = nullptr;
		} else if (t == "object" || t == "array") {
			// On failure err was already set by the nested call. On success the child's own type
			// must agree with the type the member declares.
			json_ptr child = container(*value, depth + 1);
			if (!child)
				return false;
			const std::string *ctype = get("_js_t_" + *value);
			if (!ctype || *ctype != t) {
				err = "broken document: " + *value + " is not an " + t;
				return false;
			}
			v = child.release();
		} else {
			err = "member " + slot + " of " + id + " has unknown type '" + t + "'";
			return false;
		}
		return true;
	}

	// Decimal digits, optionally after a minus sign; leading zeros are
	// taken as shell arithmetic would (as decimal).
	static bool is_integer(std::string_view s)
	{
		if (!s.empty() && s[0] == '-')
			s.remove_prefix(1);
		if (s.empty())
			return false;
		for (char c : s)
			if (c < '0' || c > '9')
				return false;
		return true;
	}
};

} // namespace

// The first character decides how a slot is read back, so a key that itself starts with "_" is
// encoded too: "_a" becomes "_5f61". An empty key also takes the hex form.
std::string slot_for_key(std::string_view key)
{
	bool plain = !key.empty() && is_alnum(key[0]);
	for (char c : key)
		plain = plain && (is_alnum(c) || c == '_');
	if (plain)
		return std::string(key);
	return "_" + vane::hex_encode({reinterpret_cast<const std::uint8_t *>(key.data()), key.size()});
}

// Inverse of slot_for_key: a leading "_" means hex, anything else is the key itself. The slot
// comes from a shell variable, so its characters are checked again. key is cleared even when the
// result is false.
bool key_for_slot(std::string_view slot, std::string &key)
{
	key.clear();
	if (slot.empty())
		return false;
	if (slot[0] != '_') {
		for (char c : slot)
			if (!is_alnum(c) && c != '_')
				return false;
		key = slot;
		return true;
	}
	slot.remove_prefix(1);
	// Only the lower-case form a key is written as: one slot per key.
	for (char c : slot)
		if (c >= 'A' && c <= 'F')
			return false;
	auto bytes = vane::hex_decode(slot);
	if (!bytes)
		return false;
	key.assign(bytes->begin(), bytes->end());
	return true;
}

// Inside single quotes the shell gives no character but the quote a meaning. Each quote therefore
// closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text)
{
	std::string q = "'";
	for (char c : text) {
		if (c == '\'')
			q += "'\\''";
		else
			q += c;
	}
	q += '\'';
	return q;
}

bool json_to_shell(std::string_view text, std::string &out, std::string &err)
{
	vane::json_tokener_ptr tok(json_tokener_new());
	if (!tok) {
		err = "out of memory";
		return false;
	}
	// Standard JSON only: json-c's strict mode still takes single quotes,
	// raw control characters and numbers such as "-01" or "1.", and clamps
	// integers outside the 64-bit ranges, so the text is checked first.
	vane::json_scan scan(true, vane::json_scan::int_range::int64_or_uint64);
	if (scan.feed(text) == vane::json_scan::result::more)
		scan.finish();
	if (scan.error()) {
		err = std::string("invalid JSON: ") + scan.error();
		return false;
	}
	json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT);
	json_ptr root(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
	json_tokener_error e = json_tokener_get_error(tok.get());
	// For json-c this state is not an error but a request for more input; since the whole text was
	// passed, the document is incomplete.
	if (e == json_tokener_continue) {
		err = "invalid JSON: unexpected end of data";
		return false;
	}
	if (e != json_tokener_success) {
		err = std::string("invalid JSON: ") + json_tokener_error_desc(e);
		return false;
	}
	for (std::size_t i = json_tokener_get_parse_end(tok.get()); i < text.size(); i++) {
		char c = text[i];
		if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
			err = "invalid JSON: text after the document";
			return false;
		}
	}
	// A null root, as parsed from "null", matches neither type and is refused here with the other
	// scalars: the layout needs a container as J0.
	if (!json_object_is_type(root.get(), json_type_object) && !json_object_is_type(root.get(), json_type_array)) {
		err = "the document must be a JSON object or array";
		return false;
	}
	shell_writer w;
	if (!w.container(root.get(), "J0", "", 0)) {
		err = w.err;
		return false;
	}
	// These three bypass assign(), so they do not appear in the name list. J0 and a decimal number
	// need no quoting.
	w.out += "_js_cur=J0\n_js_seq=" + std::to_string(w.seq()) + "\n";
	// The list is never empty, as even {} sets _js_t_J0, so there is always a leading space for
	// substr(1) to drop.
	w.out += "_js_names=" + shell_quote(w.names().substr(1)) + "\n";
	out = std::move(w.out);
	return true;
}

bool vars_to_json(const std::map<std::string, std::string, std::less<>> &vars, bool pretty, std::string &out,
		  std::string &err)
{
	json_builder b(vars);
	json_ptr root = b.container("J0", 0);
	if (!root) {
		err = b.err;
		return false;
	}
	// json-c writes "/" as "\/" unless told otherwise.
	int flags = JSON_C_TO_STRING_NOSLASHESCAPE |
		    (pretty ? JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_PRETTY_TAB | JSON_C_TO_STRING_SPACED
			    : JSON_C_TO_STRING_PLAIN);
	// The returned text belongs to root, so it is copied into out before root is released.
	out = json_object_to_json_string_ext(root.get(), flags);
	return true;
}

} // namespace jsonsh
