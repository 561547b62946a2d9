// The Lua source the compiler produces, piece by piece joined, for templates
// that exercise every tag kind, the trimming marks and the escapes; and the
// plural formulas of catalog headers.
#include "compiler.hpp"
#include "keyhash.hpp"
#include "plural.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace rore_tmpl;

// The whole generated source, or nullopt when the reader reported an
// unterminated tag.
std::optional<std::string> generate(const std::string &text)
{
	template_state st;
	EXPECT_TRUE(st.template_string(text.data(), text.size()));
	std::string out;
	std::string_view piece;
	while (st.template_reader(piece)) {
		// The mark is recognised by content, as a piece of exactly that one byte; the source
		// gathered before it is dropped.
		if (piece == std::string_view(&unterminated_mark, 1))
			return std::nullopt;
		out.append(piece);
	}
	return out;
}

// name also becomes part of the test's name, so it has to stay unique after the replacement done
// at the instantiation.
struct compile_case {
	const char *name;
	std::string text;
	std::string lua;
};

// The blanks in the expected source are exact. In "<% x = 1 %>" the empty text before the tag
// gives one space, the tag adds one on each side, and the code keeps its own two, which makes
// three before x and two after the 1. No case loads a catalog, so translation tags yield their own
// text. A raw literal ends at the first )" it meets, so expected source containing that pair needs
// another delimiter.
const std::vector<compile_case> compile_cases = {
	{"plain text", "Hello", R"( write("Hello"))"},
	{"empty template", "", " "},
	{"comment produces nothing", "<%# any text %>", "   "},
	{"code keeps its blanks, ends in one space", "<% x = 1 %>", R"(   x = 1  )"},
	{"expression", "<%= name %>", R"(  write(tostring( name  or "")))"},
	{"both trims join the texts around code", "a <%- x -%> b", R"( write("a")x  write("b"))"},
	{"trim before removes every whitespace kind", "a \t\n\v\f\r<%- x %>", R"( write("a")x  )"},
	{"trim after removes leading whitespace of the text", "<% x -%>\n\t y", R"(   x  write("y"))"},
	{"blank before closing minus stays", "<% x  -%>", R"(   x   )"},
	{"minus with blanks after it selects the kind", "<%-   = v %>", R"(  write(tostring( v  or "")))"},
	{"consecutive tags give a space for the empty text", "<%=a%><%=b%>",
	 R"(  write(tostring(a or "")) write(tostring(b or "")))"},
	{"nested looking tags: the first close wins", "<% if a then %><%= '<%' %><% end %>",
	 R"(   if a then   write(tostring( '<%'  or ""))  end  )"},
	{"code holding %> in a string is cut there", "<% s = '%>' %>", R"(   s = ' write("' %>"))"},
	{"include escapes for a Lua string", "<%+cfb/\"map\"%>", R"(  include("cfb/\"map\""))"},
	{"translation escapes for HTML and Lua", "<%:Tom & \"Jerry\" <b>'s%>",
	 R"(  write("Tom &#38; &#34;Jerry&#34; &#60;b&#62;&#39;s"))"},
	{"raw translation escapes quotes for Lua only", "<%_Say \"hi\" & go%>", R"(  write("Say \"hi\" & go"))"},
	{"untranslated context stays in the text", "<%:Save|Menu%>", R"(  write("Save|Menu"))"},
	{"escaped bar is not a context", R"(<%:a\|b%>)", R"(  write("a\\|b"))"},
	{"text escapes backslash, quote and line feed", "a\\b\"c\nd", R"( write("a\\b\"c\nd"))"},
	{"carriage return copied as it is", "a\rb", " write(\"a\rb\")"},
	{"code line feeds are copied", "<% a = 1\nb = 2 %>x", "   a = 1\nb = 2  write(\"x\")"},
	{"minus alone is a trim mark, not code", "a <%-%> b", R"( write("a") write(" b"))"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// compile_case. Failures then show the name instead of a dump of the object's bytes.
void PrintTo(const compile_case &c, std::ostream *os)
{
	*os << c.name;
}

class rore_template_compile_table : public testing::TestWithParam<compile_case> {};

TEST_P(rore_template_compile_table, generates_the_expected_lua)
{
	const auto &c = GetParam();
	auto lua = generate(c.text);
	// Stops here on an unterminated tag, since the next line dereferences the optional.
	ASSERT_TRUE(lua.has_value());
	EXPECT_EQ(*lua, c.lua);
}

INSTANTIATE_TEST_SUITE_P(templates, rore_template_compile_table, testing::ValuesIn(compile_cases),
			 [](const testing::TestParamInfo<compile_case> &i) {
				 // GoogleTest accepts only letters, digits and underscores in these names.
				 // Capitals are replaced too: "HTML and Lua" becomes "_____and__ua".
				 std::string n;
				 for (const char *p = i.param.name; *p; ++p)
					 n += (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') ? *p : '_';
				 return n;
			 });

TEST(rore_template_compile, unterminated_tag_is_marked)
{
	// The first text breaks off inside the code, the second right after an opening mark that
	// follows a complete tag.
	EXPECT_FALSE(generate("text <% x").has_value());
	EXPECT_FALSE(generate("<%= 1 %> <%").has_value());
}

TEST(rore_template_compile, error_lines_count_source_line_feeds)
{
	struct error_case {
		std::string text;
		const char *loader_message;
		int line;
		const char *message;
	};
	const error_case cases[] = {
		{"a\nb\n<% x", nullptr, 2, "Syntax error in [string]:2: '%>' expected before end of file"},
		{"a\n\n<% x y %>", "[string \"[string]\"]:1: '=' expected near 'y'", 3,
		 "Syntax error in [string]:3: '=' expected near 'y'"},
	};
	for (const auto &c : cases) {
		template_state st;
		ASSERT_TRUE(st.template_string(c.text.data(), c.text.size()));
		std::string_view piece;
		// Read as the loader would, up to the failing piece.
		while (st.template_reader(piece) && piece != std::string_view(&unterminated_mark, 1) &&
		       piece.find('y') == std::string_view::npos) {
		}
		// template_error sets line and returns the length of the text in msg, which is why the
		// string below is built from both.
		int line = 0;
		char msg[1024];
		std::size_t n = st.template_error(c.loader_message, line, msg);
		EXPECT_EQ(line, c.line) << c.text;
		EXPECT_EQ(std::string(msg, n), c.message);
	}
}

TEST(rore_template_keyhash, reference_values)
{
	EXPECT_EQ(sfh_hash(""), 0u);
	EXPECT_EQ(sfh_hash("abc"), 0xd2be198au);
	std::string_view ctx = "Ctx";
	// Canonical form: outer whitespace dropped, inner runs squashed to one space, the context put
	// in front with a \1 between, and a plural index appended as \2 and its decimal digits.
	std::string canon = std::string("Ctx\1Save now");
	EXPECT_EQ(rmo_canon_hash("  Save \tnow ", &ctx, -1), sfh_hash(canon));
	EXPECT_EQ(rmo_canon_hash("  Save \tnow ", &ctx, 1), sfh_hash(canon + "\2" + "1"));
	EXPECT_EQ(rmo_canon_hash("Save", nullptr, -1), rmo_canon_hash("  Save", nullptr, -1));
	EXPECT_EQ(rmo_canon_hash("Save", nullptr, -1), rmo_canon_hash("Save \n", nullptr, -1));
	std::string_view menu = "Menu";
	EXPECT_NE(rmo_canon_hash("Save", nullptr, -1), rmo_canon_hash("Save", &menu, -1));
	// An index has at most two digits: 99 still gives a key, 100 gives 0.
	EXPECT_EQ(rmo_canon_hash("Save", nullptr, 100), 0u);
	// The literal is split because a hex escape takes every hex digit that follows it, so "\x0299"
	// would be a single escape.
	EXPECT_EQ(rmo_canon_hash("Save", nullptr, 99), sfh_hash("Save\x02"
								"99"));
}

TEST(rore_template_keyhash, canonical_text_must_fit_the_area)
{
	std::string fits(canon_max, 'a'), too_long(canon_max + 1, 'a');
	EXPECT_NE(rmo_canon_hash(fits, nullptr, -1), 0u);
	EXPECT_EQ(rmo_canon_hash(too_long, nullptr, -1), 0u);
	// A plural form keeps 3 bytes of room.
	EXPECT_EQ(rmo_canon_hash(std::string(canon_max - 2, 'a'), nullptr, 0), 0u);
	// canon_max - 3 bytes of text plus the 3 reserved fill the area exactly. The room is kept
	// whole even for index 0, which needs only two of the bytes.
	EXPECT_NE(rmo_canon_hash(std::string(canon_max - 3, 'a'), nullptr, 0), 0u);
	// Whitespace runs squash before the length counts.
	EXPECT_NE(rmo_canon_hash("a" + std::string(canon_max * 2, ' ') + "b", nullptr, -1), 0u);
}

// An empty result means that the formula cannot be evaluated for that n.
struct plural_case {
	const char *formula;
	std::vector<std::pair<int, std::optional<int>>> values; // n, result
};

TEST(rore_template_plural, formulas)
{
	// For 111, n%10 is 1 but n%100 is 11, so the first test fails, 1 is not in 2 to 4, and the
	// result is 2. For 22, n%10 is 2 and n%100 is at least 20, which gives 1.
	const char *slavic = "n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2";
	// The row with weights 1, 2, 4 and 8 gives each comparison its own bit: n = 1 meets >= and <=,
	// so 2 + 8 = 10. Some rows are no valid formulas for n and still have a fixed result: "n n",
	// "n)", "n : 1" and "-n" all yield n, whereas "n +" and "n = 1" yield nothing.
	const plural_case cases[] = {
		{"(n != 1)", {{0, 1}, {1, 0}, {2, 1}}},
		{slavic, {{0, 2}, {1, 0}, {2, 1}, {5, 2}, {21, 0}, {22, 1}, {111, 2}}},
		{"n n", {{0, 0}, {7, 7}}},
		{"0", {{5, 0}}},
		{"n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5",
		 {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {11, 4}, {100, 5}, {102, 5}}},
		{"!n", {{0, 1}, {3, 0}}},
		{"!!n + 1", {{0, 1}, {4, 2}}},
		{"7 / 2 * 2 + 7 % 2 - 1", {{0, 6}}},
		{"1 - 2 - 3", {{0, -4}}},
		{"(n > 1) + (n >= 1) * 2 + (n < 1) * 4 + (n <= 1) * 8", {{0, 12}, {1, 10}, {2, 3}}},
		{"n && 0 || 1", {{0, 1}, {1, 1}}},
		{"n ? n ? 1 : 2 : 3", {{0, 3}, {1, 1}}},
		{"\t( n )\t", {{9, 9}}},
		{"n +", {{1, std::nullopt}}},
		{"", {{1, std::nullopt}}},
		{"n = 1", {{1, std::nullopt}}},
		{"n & 1", {{1, std::nullopt}}},
		{"n | 1", {{1, std::nullopt}}},
		{"x", {{1, std::nullopt}}},
		{"n / 0", {{1, std::nullopt}}},
		{"n % (n - n)", {{1, std::nullopt}}},
		{"(n", {{1, std::nullopt}}},
		{"n)", {{4, 4}}},
		{"n : 1", {{4, 4}}},
		{"-n", {{4, 4}}},
	};
	for (const auto &c : cases)
		for (auto [n, want] : c.values)
			EXPECT_EQ(plural_eval(c.formula, n), want) << c.formula << " with n = " << n;
}

TEST(rore_template_plural, nesting_beyond_the_stack_gives_no_result)
{
	// The start state and 99 symbols: 97 parentheses, the operand and ")".
	std::string fits(97, '('), deep(98, '('), deeper(99, '(');
	// 97 + 1 + 1 symbols and the start state make 100 entries, the most that fit; one more
	// parenthesis makes 101.
	EXPECT_EQ(plural_eval(fits + "n" + std::string(97, ')'), 3), 3);
	EXPECT_EQ(plural_eval(deep + "n" + std::string(98, ')'), 3), std::nullopt);
	std::string ok(40, '(');
	EXPECT_EQ(plural_eval(ok + "n" + std::string(40, ')'), 3), 3);
	EXPECT_EQ(plural_eval(deeper + "n" + std::string(99, ')'), 3), std::nullopt);
}

TEST(rore_template_plural, header_scan)
{
	EXPECT_EQ(plural_index("nplurals=2; plural=(n != 1);", 1), 0);
	EXPECT_EQ(plural_index("nplurals=2; plural=(n != 1);", 5), 1);
	EXPECT_EQ(plural_index("nplurals=1; plural=0;", 5), 0);
	// Only "n" is evaluated, giving 0; with the rest of the text, 0 != 1 would give 1.
	EXPECT_EQ(plural_index("nplurals=2; plural=n\n!= 1", 0), 0); // the formula ends at the line feed
	// Without a usable formula the index falls back to n != 1, so 5 gives 1; the "nplurals=" field
	// is not taken for the formula.
	EXPECT_EQ(plural_index("nplurals=1;", 5), 1);                // no formula
	EXPECT_EQ(plural_index("plural=", 1), 0);                    // fewer than 8 bytes from "plural="
	EXPECT_EQ(plural_index("plural=x;", 3), 1);                  // no result
	// The explicit length of 13 carries the text past the NUL. The result 3 shows that the formula
	// ends there, as n + 1 would be 4.
	EXPECT_EQ(plural_index(std::string_view("plural=n\0 + 1", 13), 3), 3);
}

} // namespace
