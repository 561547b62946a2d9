/*
 * Checks jsonsh in both directions: JSON text turned into shell assignments, and a map of such
 * variables turned back into JSON. The first tests pin down the building blocks, namely how keys
 * become slots fit for variable names and how values are quoted. The load and dump tests then
 * cover the variable layout, number spelling and refused input for one direction at a time. The
 * last test joins both halves by parsing the output of json_to_shell into a map and expecting
 * vars_to_json to give the same text.
 */
#include "jsonsh.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

struct slot_case {
	std::string key;
	std::string slot;
};

TEST(jsonsh_slot, keys_map_to_safe_distinct_slots)
{
	// A key of letters, digits and underscores stays as it is unless it starts with an underscore.
	// Other keys become an underscore plus two lowercase hex digits per byte: "a b" is 61 20 62,
	// hence _612062. Since "_x" is encoded too, a leading underscore always marks an encoded slot.
	const std::vector<slot_case> cases = {
		{"lan", "lan"},
		{"l3_device", "l3_device"},
		{"Model2", "Model2"},
		{"7", "7"},
		{"ipv4-address", "_697076342d61646472657373"},
		{"_x", "_5f78"},
		{"", "_"},
		{"a b", "_612062"},
		{"$(reboot)", "_24287265626f6f7429"},
		{"\xc3\xa9", "_c3a9"},
		{"a_", "a_"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(jsonsh::slot_for_key(c.key), c.slot) << c.key;
		std::string back;
		ASSERT_TRUE(jsonsh::key_for_slot(c.slot, back)) << c.slot;
		EXPECT_EQ(back, c.key);
	}
}

TEST(jsonsh_slot, rejects_slots_it_never_makes)
{
	// These fail for an odd digit count, non-hex digits, uppercase hex or characters outside the
	// slot alphabet. The empty string fails as well, because the empty key has the slot "_".
	for (const char *bad : {"", "_6", "_zz", "_6G", "a-b", "a b", "_ABCD"}) {
		std::string key;
		EXPECT_FALSE(jsonsh::key_for_slot(bad, key)) << bad;
	}
}

TEST(jsonsh_quote, single_quotes_everything)
{
	// A single quote cannot be escaped inside single quotes, so the value closes the quotes, adds
	// \' and opens them again. Everything else, newlines and backslashes included, passes through
	// unchanged.
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"", "''"},
		{"plain", "'plain'"},
		{"it's", "'it'\\''s'"},
		{"''", "''\\'''\\'''"},
		{"$(reboot) `id` \\n\n", "'$(reboot) `id` \\n\n'"},
	};
	for (const auto &[in, out] : cases)
		EXPECT_EQ(jsonsh::shell_quote(in), out);
}

TEST(jsonsh_load, prints_the_variable_layout)
{
	std::string out, err;
	// Containers are numbered as they are met: the root is J0, the array J1 and the inner object
	// J2, which leaves _js_seq at 2. Array elements are keyed from 1, and "k-1" needs an _js_o_
	// entry because its slot differs from the key.
	ASSERT_TRUE(jsonsh::json_to_shell(R"({"a":"x","n":[1,true,null],"k-1":{"d":1.50}})", out, err)) << err;
	const std::vector<std::string> lines = {
		"_js_y_J0_a='string'\n",
		"_js_v_J0_a='x'\n",
		"_js_y_J0_n='array'\n",
		"_js_v_J0_n='J1'\n",
		"_js_y_J1_1='int'\n",
		"_js_v_J1_1='1'\n",
		"_js_y_J1_2='boolean'\n",
		"_js_v_J1_2='1'\n",
		"_js_y_J1_3='null'\n",
		"_js_t_J1='array'\n",
		"_js_k_J1='1 2 3'\n",
		"_js_p_J1='J0'\n",
		"_js_o_J0__6b2d31='k-1'\n",
		"_js_v_J0__6b2d31='J2'\n",
		"_js_v_J2_d='1.50'\n",
		"_js_k_J0='a n _6b2d31'\n",
		"_js_t_J0='object'\n",
		"_js_cur=J0\n",
		"_js_seq=2\n",
	};
	// Searching for each line separately leaves the order of the assignments open.
	for (const auto &l : lines)
		EXPECT_NE(out.find(l), std::string::npos) << l << "in\n" << out;
}

TEST(jsonsh_load, writes_numbers_as_they_stand)
{
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"[1.5e3]", "_js_v_J0_1='1.5e3'\n"},
		{"[-0.25]", "_js_v_J0_1='-0.25'\n"},
		{"[0]", "_js_v_J0_1='0'\n"},
		{"[-0E+2]", "_js_v_J0_1='-0E+2'\n"},
		{"[18446744073709551615]", "_js_v_J0_1='18446744073709551615'\n"},
		{"[-9223372036854775808]", "_js_v_J0_1='-9223372036854775808'\n"},
		// Beyond a double's range: null, as the bus bridge writes it.
		{"[1e400]", "_js_y_J0_1='null'\n"},
		{"[-1e400]", "_js_v_J0_1=''\n"},
	};
	for (const auto &[in, line] : cases) {
		std::string out, err;
		ASSERT_TRUE(jsonsh::json_to_shell(in, out, err)) << in << err;
		EXPECT_NE(out.find(line), std::string::npos) << in << "\n" << out;
	}
}

TEST(jsonsh_load, refuses_what_it_cannot_hold)
{
	// A bare string or number is refused as well, since the root has to be an object or array.
	const std::vector<std::string> bad = {
		"",
		"{",
		"{\"a\":}",
		"[1,]",
		"\"text\"",
		"42",
		"{} {}",
		"{\"a\":\"x\\u0000y\"}",
		"nul",
		"[NaN]",
		"[-Infinity]",
		"{\"a\":1,}",
		// Not JSON, though json-c's strict mode takes it.
		"{'a':1}",
		"['a']",
		"[\"a\tb\"]",
		"[\"a\nb\"]",
		"[-01]",
		"[01]",
		"[1.]",
		"[2.e3]",
		"[-.123]",
		"[.5]",
		"[1e]",
		"[+1]",
		"[\"\\x\"]",
		"[\"\\u12\"]",
		"[tru]",
		"[true1]",
		// Integers a shell value would get clamped.
		"[18446744073709551616]",
		"[-9223372036854775809]",
		// A key cut at its NUL would merge with another.
		"{\"a\\u0000b\":1,\"a\":2}",
	};
	for (const auto &b : bad) {
		std::string out, err;
		EXPECT_FALSE(jsonsh::json_to_shell(b, out, err)) << b;
		EXPECT_FALSE(err.empty()) << b;
	}
	std::string out, err;
	EXPECT_TRUE(jsonsh::json_to_shell(" [ ] \n", out, err)) << err;
}

using vars = std::map<std::string, std::string, std::less<>>;

vars root_with(const std::string &type, const std::string &value)
{
	// Builds the smallest useful input: a root object J0 whose single member x has the given type
	// and value.
	return {{"_js_t_J0", "object"}, {"_js_k_J0", "x"}, {"_js_y_J0_x", type}, {"_js_v_J0_x", value}};
}

TEST(jsonsh_dump, writes_each_type)
{
	// Integers are normalised, so 007 comes out as 7, while doubles keep their spelling, as 1.50
	// shows.
	const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
		{"string", "a\"b\\c\n\t\x01/\xc3\xa9", R"({"x":"a\"b\\c\n\t\u0001/é"})"},
		{"int", "-12", R"({"x":-12})"},
		{"int", "007", R"({"x":7})"},
		{"int", "18446744073709551615", R"({"x":18446744073709551615})"},
		{"int", "-9223372036854775808", R"({"x":-9223372036854775808})"},
		{"boolean", "1", R"({"x":true})"},
		{"boolean", "false", R"({"x":false})"},
		{"double", "1.50", R"({"x":1.50})"},
		{"double", "-2e-3", R"({"x":-2e-3})"},
		{"null", "", R"({"x":null})"},
		{"double", "1e400", R"({"x":null})"}, // beyond a double's range
	};
	for (const auto &[type, value, json] : cases) {
		std::string out, err;
		ASSERT_TRUE(jsonsh::vars_to_json(root_with(type, value), false, out, err)) << type << " " << err;
		EXPECT_EQ(out, json);
	}
}

TEST(jsonsh_dump, refuses_values_that_do_not_fit)
{
	const std::vector<std::pair<std::string, std::string>> cases = {
		{"int", ""},      {"int", "1.5"},    {"int", "99999999999999999999"},
		{"int", "-"},     {"int", "0x10"},   {"boolean", "yes"},
		{"double", ".5"}, {"double", "inf"}, {"double", "1e"},
		{"double", "01"}, {"wat", "1"},      {"object", "J0"}, // a loop back to the root
		{"array", "J9"},                                       // no such container
	};
	for (const auto &[type, value] : cases) {
		std::string out, err;
		EXPECT_FALSE(jsonsh::vars_to_json(root_with(type, value), false, out, err)) << type << " " << value;
		EXPECT_FALSE(err.empty());
	}
	std::string out, err;
	// With no variables at all there is no root container to print, which counts as a failure too.
	EXPECT_FALSE(jsonsh::vars_to_json({}, false, out, err));
}

TEST(jsonsh_dump, round_trips_a_loaded_document)
{
	// The J delimiter is needed because the text itself contains )" after $(x, which would end a
	// plain raw string.
	const std::string doc =
		R"J({"model":{"id":"doz225","name":"DOZ225 v3"},"network":{"lan":{"ports":["eth0","eth1"],)J"
		R"J("protocol":"static"}},"odd key\"'$(x)":[{"a":[]},{},-1,0.25,false,null],"":"empty"})J";
	std::string code, err;
	ASSERT_TRUE(jsonsh::json_to_shell(doc, code, err)) << err;
	// Read the assignments back the way a shell would for this simple
	// output: NAME='VALUE' with '\'' for quotes, one per line.
	vars v;
	std::size_t pos = 0;
	while (pos < code.size()) {
		std::size_t eq = code.find('=', pos);
		std::string name = code.substr(pos, eq - pos);
		std::size_t i = eq + 1;
		std::string value;
		if (code[i] == '\'') {
			for (;;) {
				std::size_t close = code.find('\'', i + 1);
				// Takes the text up to the next quote, so newlines inside a value do not end it.
				value += code.substr(i + 1, close - i - 1);
				i = close + 1;
				// After a closing quote, the three characters \'' mean an escaped quote followed
				// by a reopened string. Adding 2 puts i on the reopening quote, where the next
				// round starts: 'it'\''s' is read as it, then a quote, then s.
				if (code.compare(i, 3, "\\''") != 0)
					break;
				value += '\'';
				i += 2;
			}
		} else {
			// Unquoted values such as the J0 of _js_cur run to the end of the line.
			std::size_t nl = code.find('\n', i);
			value = code.substr(i, nl - i);
			i = nl;
		}
		v[name] = value;
		pos = i + 1;
	}
	std::string out;
	ASSERT_TRUE(jsonsh::vars_to_json(v, false, out, err)) << err;
	// Comparing the exact text also proves that member order and number spelling survive.
	EXPECT_EQ(out, doc);
}

} // namespace
