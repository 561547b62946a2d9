// Package-file syntax: every construct, the errors with their positions,
// generated names, and values that must survive every way through the store.
#include "testdir.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// An input text and the dump() it should load as. In a dump, @ stands for a section without a
// name, [a|b] for a list, and a newline inside a value appears as \n.
struct parse_case {
	const char *title;
	std::string text;
	const char *expect;
};

class cfg_parse_ok : public ::testing::TestWithParam<parse_case> {};

TEST_P(cfg_parse_ok, loads)
{
	temp_tree t;
	t.write("config/p", GetParam().text);
	auto c = make_ctx(t);
	cfg_package *p = nullptr;
	// The error message is attached so that a failing case shows where the parser stopped.
	ASSERT_EQ(cfg_load(c.get(), "p", &p), CFG_OK) << cfg_error_message(c.get(), CFG_ERR_PARSE, "cfg");
	EXPECT_EQ(dump(p), GetParam().expect);
}

// In double quotes a backslash disappears only before ", \, $ and `, so \x keeps it. A section
// named twice is merged: the later type and x=3 win while y=2 stays. A list line after an option
// extends it, but an option line after a list replaces it.
INSTANTIATE_TEST_SUITE_P(
	syntax, cfg_parse_ok,
	::testing::Values(
		parse_case{"empty", "", ""},
		parse_case{"comments_and_blanks",
			   "# top\n\n   # indented\nconfig a 'x' # trailing\n\toption o 'v' # after\n", "a x\n  o=v\n"},
		parse_case{"quote_kinds", "config t n\n option s 'single'\n option d \"double\"\n option u bare\n",
			   "t n\n  s=single\n  d=double\n  u=bare\n"},
		parse_case{"double_quote_escapes", "config t n\n option v \"a\\\"b\\\\c\\$d\\`e\\x\"\n",
			   "t n\n  v=a\"b\\c$d`e\\x\n"},
		parse_case{"single_quote_idiom", "config t n\n option v 'it'\\''s'\n", "t n\n  v=it's\n"},
		parse_case{"adjacent_parts", "config t n\n option v 'a'\"b\"c\\ d\n", "t n\n  v=abc d\n"},
		parse_case{"hash_inside_word", "config t n\n option v a#b\n option w '#x'\n", "t n\n  v=a#b\n  w=#x\n"},
		parse_case{"newline_in_quotes", "config t n\n option v 'one\ntwo'\n option w \"3\n4\"\n",
			   "t n\n  v=one\\ntwo\n  w=3\\n4\n"},
		parse_case{"continuation", "config t n\n option v \\\n  'x'\n", "t n\n  v=x\n"},
		parse_case{"empty_value", "config t n\n option v ''\n list l ''\n", "t n\n  v=\n  l=[]\n"},
		parse_case{"unicode", "config t n\n option v 'ünï ✓ 日本'\n", "t n\n  v=ünï ✓ 日本\n"},
		parse_case{"crlf", "config t n\r\n\toption v 'x'\r\n", "t n\n  v=x\n"},
		parse_case{"package_line", "package whatever\n\nconfig t n\n", "t n\n"},
		parse_case{"anonymous", "config route\n option a 1\nconfig route\n option a 1\n",
			   "route @\n  a=1\nroute @\n  a=1\n"},
		parse_case{"lists", "config t n\n list l a\n list l 'b c'\n list l a\n", "t n\n  l=[a|b c|a]\n"},
		parse_case{"named_twice_merges", "config a n\n option x 1\n option y 2\nconfig b n\n option x 3\n",
			   "b n\n  x=3\n  y=2\n"},
		parse_case{"option_then_list_keeps_both", "config t n\n option l a\n list l b\n", "t n\n  l=[a|b]\n"},
		parse_case{"list_then_option_replaces", "config t n\n list l a\n option l b\n", "t n\n  l=b\n"},
		parse_case{"types_with_dash", "config wifi-device radio0\n", "wifi-device radio0\n"}),
	[](const auto &tp) { return std::string(tp.param.title); });

// A broken text with the reason and position the parser should report. Line and byte both count
// from 1.
struct error_case {
	const char *title;
	// A std::string because the nul_byte case holds a zero in its middle. It is built with an
	// explicit length of 23, as a plain C string would end there.
	std::string text;
	const char *reason;
	int line;
	int byte;
};

class cfg_parse_error : public ::testing::TestWithParam<error_case> {};

TEST_P(cfg_parse_error, reports_file_line_and_byte)
{
	temp_tree t;
	t.write("config/p", GetParam().text);
	auto c = make_ctx(t);
	cfg_package *p = nullptr;
	ASSERT_EQ(cfg_load(c.get(), "p", &p), CFG_ERR_PARSE);
	// A failed load leaves no half-read package behind.
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(c->err_reason, GetParam().reason);
	EXPECT_EQ(c->err_line, GetParam().line);
	EXPECT_EQ(c->err_byte, GetParam().byte);
	// Puts together the full user-visible message, so a change to its wording or to the path it
	// shows fails here too.
	std::string want = "cfg: Parse error (" + std::string(GetParam().reason) + ") in " + t.conf() + "/p at line " +
			   std::to_string(GetParam().line) + ", byte " + std::to_string(GetParam().byte);
	EXPECT_EQ(cfg_error_message(c.get(), CFG_ERR_PARSE, "cfg"), want);
}

INSTANTIATE_TEST_SUITE_P(
	syntax, cfg_parse_error,
	::testing::Values(
		error_case{"unknown_command", "config t n\nbogus x\n", "invalid command", 2, 1},
		error_case{"option_first", "option a b\n", "option outside a section", 1, 1},
		error_case{"config_without_type", "\n  config\n", "missing section type", 2, 3},
		error_case{"config_extra", "config t n extra\n", "too many arguments", 1, 12},
		error_case{"bad_section_name", "config t 'a b'\n", "invalid section name", 1, 10},
		error_case{"empty_section_name", "config t ''\n", "invalid section name", 1, 10},
		error_case{"bad_type", "config 'a.b'\n", "invalid section type", 1, 8},
		error_case{"bad_option_name", "config t\n\toption 'x-y' 1\n", "invalid option name", 2, 9},
		error_case{"option_without_value", "config t\n\toption x\n", "missing value", 2, 2},
		error_case{"option_extra", "config t\n\toption x 1 2\n", "too many arguments", 2, 13},
		error_case{"unterminated_single", "config t\n\toption x 'abc\n\n", "unterminated quote", 2, 11},
		error_case{"unterminated_double", "config t\n\toption x \"abc\\\"\n", "unterminated quote", 2, 11},
		error_case{"nul_byte", std::string("config t\n\toption x a\0b\n", 23), "invalid character", 2, 12},
		error_case{"backslash_at_end", "config t\n\toption x \\", "unfinished escape", 2, 11},
		error_case{"line_after_multiline_value", "config t\n option a 'x\ny\nz'\nwrong\n", "invalid command", 5,
			   1},
		error_case{"bad_package_name", "package 'a/b'\n", "invalid package name", 1, 9}),
	[](const auto &tp) { return std::string(tp.param.title); });

TEST(cfg_parse, lenient_mode_skips_bad_lines_only)
{
	temp_tree t;
	t.write("config/p", "config t a\n option x 'unterminated\nconfig t b\n option y 2\nbogus\nconfig t c\n");
	auto c = make_ctx(t);
	// Clears only the strict bit and leaves the other flags as make_ctx() set them.
	c->flags &= ~CFG_FLAG_STRICT;
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "p", &p), CFG_OK);
	EXPECT_EQ(dump(p), "t a\nt b\n  y=2\nt c\n");
	// One warning for each skipped line, in file order and with the same positions that strict
	// mode reports.
	ASSERT_EQ(c->warnings.size(), 2u);
	EXPECT_NE(c->warnings[0].find("unterminated quote"), std::string::npos);
	EXPECT_NE(c->warnings[0].find("line 2, byte 11"), std::string::npos);
	EXPECT_NE(c->warnings[1].find("line 5, byte 1"), std::string::npos);
}

TEST(cfg_parse, missing_package_is_not_found)
{
	temp_tree t;
	auto c = make_ctx(t);
	cfg_package *p;
	EXPECT_EQ(cfg_load(c.get(), "none", &p), CFG_ERR_NOTFOUND);
	EXPECT_EQ(cfg_error_message(c.get(), CFG_ERR_NOTFOUND, "cfg"), "cfg: Entry not found");
	// A name that could lead out of the config directory is refused as invalid, not reported as
	// missing.
	EXPECT_EQ(cfg_load(c.get(), "../etc", &p), CFG_ERR_INVAL);
}

TEST(cfg_parse, generated_names_are_unique_stable_and_shaped)
{
	temp_tree t;
	std::string text;
	// The sections are identical, so their contents alone cannot give them different names. 300 is
	// more than 256, so the two-digit index in the name also wraps round.
	for (int i = 0; i < 300; i++)
		text += "config route\n option same 'x'\n";
	// An explicit name in the generated form, which no generated name may collide with.
	text += "config route 'cfg00abcd'\n";
	t.write("config/p", text);
	std::vector<std::string> first, second;
	// Two separate contexts read the same file, so equal results mean the names depend on the file
	// and not on the run.
	for (auto *names : {&first, &second}) {
		auto c = make_ctx(t);
		cfg_package *p;
		ASSERT_EQ(cfg_load(c.get(), "p", &p), CFG_OK);
		for (auto &s : p->sections)
			names->push_back(s->name);
	}
	EXPECT_EQ(first, second);
	std::set<std::string> uniq(first.begin(), first.end());
	EXPECT_EQ(uniq.size(), first.size());
	// The form is "cfg" followed by six lowercase hex digits, nine characters in all.
	auto shaped = [](const std::string &n) {
		return n.size() == 9 && n.compare(0, 3, "cfg") == 0 &&
		       n.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
	};
	// Stops before the last section, whose name was given in the file.
	for (size_t i = 0; i < 300; i++) {
		EXPECT_TRUE(shaped(first[i])) << first[i];
		char idx[3];
		snprintf(idx, sizeof idx, "%02x", unsigned(i & 0xff));
		// The two digits after "cfg" are the low byte of the section's index: section 255 has ff
		// and section 256 has 00 again, like section 0. The remaining four digits must then tell
		// those two apart.
		EXPECT_EQ(first[i].substr(3, 2), idx);
	}
}

// Values that must come back byte for byte.
const std::vector<std::string> &tricky_values()
{
	// Static, so the returned reference stays valid and every caller compares against the same
	// strings. The entries aim at quoting, escapes, newlines, the '=' and '.' of references, and
	// length.
	static const std::vector<std::string> v = {
		"",
		"plain",
		"it's",
		"''",
		"'",
		"a\"b",
		"back\\slash",
		"trailing\\",
		"\\'",
		"new\nline",
		"\n",
		"multi\n\nline\n",
		"$HOME `id` $(id)",
		"tab\there",
		" leading and trailing ",
		"#not a comment",
		"=eq=.dot.",
		"ünïcødé ✓ 日本語",
		std::string(10000, 'x') + "'\n\"\\",
	};
	return v;
}

// Sends each value through the delta file, the config file and the export text, and compares after
// each step.
TEST(cfg_round_trip, set_commit_load)
{
	temp_tree t;
	t.write("config/p", "config t s\n");
	const auto &vals = tricky_values();
	{
		// The block ends the context's life, so the check that follows can see only what was saved
		// to disk.
		auto c = make_ctx(t);
		for (size_t i = 0; i < vals.size(); i++) {
			cfg_ptr ptr;
			// Here the value is part of the reference text, so this also tests that splitting at
			// the first '=' leaves the rest alone.
			std::string ref = "p.s.o" + std::to_string(i) + "=" + vals[i];
			ASSERT_EQ(cfg_lookup_ptr(c.get(), &ptr, ref.c_str(), true), CFG_OK);
			ASSERT_EQ(cfg_set(c.get(), &ptr), CFG_OK);
			// The list takes the other route: the reference is parsed with an empty value, the
			// value is put in directly, and a lookup with a null reference then resolves the parts
			// already in ptr.
			ASSERT_EQ(cfg_parse_ptr(&ptr, "p.s.l=", false), CFG_OK);
			ptr.value = vals[i];
			ASSERT_EQ(cfg_lookup_ptr(c.get(), &ptr, nullptr, false), CFG_OK);
			ASSERT_EQ(cfg_add_list(c.get(), &ptr), CFG_OK);
		}
		ASSERT_EQ(cfg_save(c.get(), cfg_find_package(c.get(), "p")), CFG_OK);
	}
	// An ASSERT in this lambda returns from the lambda only, so the test carries on after a failed
	// check.
	auto check = [&](cfg_package *p) {
		cfg_section *s = cfg_lookup_section(p, "s");
		ASSERT_NE(s, nullptr);
		for (size_t i = 0; i < vals.size(); i++) {
			const char *v = cfg_lookup_option_string(s, "o" + std::to_string(i));
			ASSERT_NE(v, nullptr);
			EXPECT_EQ(std::string(v), vals[i]) << i;
		}
		cfg_option *l = cfg_lookup_option(s, "l");
		ASSERT_NE(l, nullptr);
		// Compares the whole list at once, so order and the empty first entry count as well.
		EXPECT_EQ(l->list, vals);
	};
	{
		// Staged only: the delta file carries the values.
		auto c = make_ctx(t);
		cfg_package *p;
		ASSERT_EQ(cfg_load(c.get(), "p", &p), CFG_OK);
		check(p);
		ASSERT_EQ(cfg_commit(c.get(), &p), CFG_OK);
		EXPECT_TRUE(c->warnings.empty());
	}
	EXPECT_FALSE(t.exists("save/p"));
	auto c = make_ctx(t);
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "p", &p), CFG_OK);
	check(p);

	// And through export and import.
	std::string text = cfg_export(p, true);
	std::vector<std::unique_ptr<cfg_package>> pkgs;
	// No default name is passed, so the package name has to come from the exported text itself.
	ASSERT_EQ(cfg_import(c.get(), text, nullptr, &pkgs), CFG_OK);
	ASSERT_EQ(pkgs.size(), 1u);
	EXPECT_EQ(pkgs[0]->name, "p");
	EXPECT_EQ(dump(pkgs[0].get()), dump(p));
	check(pkgs[0].get());
}

// Nothing is saved before the commit, so 2000 pending additions have to go straight from memory
// into the file.
TEST(cfg_round_trip, long_list)
{
	temp_tree t;
	t.write("config/p", "config t s\n");
	auto c = make_ctx(t);
	std::vector<std::string> want;
	for (int i = 0; i < 2000; i++) {
		cfg_ptr ptr;
		// Every seventh entry, starting with 0, also contains quotes, so escaping is tested
		// throughout the list.
		std::string v = "entry " + std::to_string(i) + (i % 7 ? "" : " 'q'");
		want.push_back(v);
		// There is no cfg_load beforehand: the lookup brings the package into the context, where
		// cfg_find_package finds it later.
		ASSERT_EQ(cfg_lookup_ptr(c.get(), &ptr, ("p.s.l=" + v).c_str(), false), CFG_OK);
		ASSERT_EQ(cfg_add_list(c.get(), &ptr), CFG_OK);
	}
	cfg_package *p = cfg_find_package(c.get(), "p");
	ASSERT_EQ(cfg_commit(c.get(), &p), CFG_OK);
	auto c2 = make_ctx(t);
	ASSERT_EQ(cfg_load(c2.get(), "p", &p), CFG_OK);
	EXPECT_EQ(cfg_lookup_option(cfg_lookup_section(p, "s"), "l")->list, want);
}

TEST(cfg_import, multi_package_stream_and_errors)
{
	temp_tree t;
	auto c = make_ctx(t);
	std::vector<std::unique_ptr<cfg_package>> pkgs;
	ASSERT_EQ(cfg_import(c.get(), "package a\nconfig t x\npackage b\nconfig u\npackage a\nconfig t y\n", nullptr,
			     &pkgs),
		  CFG_OK);
	// The second "package a" continues the first one, so three package lines give two packages, in
	// order of first appearance.
	ASSERT_EQ(pkgs.size(), 2u);
	EXPECT_EQ(dump(pkgs[0].get()), "t x\nt y\n");
	EXPECT_EQ(dump(pkgs[1].get()), "u @\n");
	// With no package line and no default name, the section has nowhere to go.
	EXPECT_EQ(cfg_import(c.get(), "config t x\n", nullptr, &pkgs), CFG_ERR_PARSE);
	EXPECT_EQ(c->err_reason, "no package name before the first section");
	// A default name has to satisfy the rules for package names too.
	EXPECT_EQ(cfg_import(c.get(), "config t x\n", "bad/name", &pkgs), CFG_ERR_INVAL);
}

TEST(cfg_import, write_replaces_or_merges)
{
	temp_tree t;
	t.write("config/p", "config t keep\n option a 1\n option b 2\nconfig r\n option x 1\n");
	auto c = make_ctx(t);
	std::vector<std::unique_ptr<cfg_package>> pkgs;
	ASSERT_EQ(cfg_import(c.get(), "config u keep\n option b 3\n option c 4\nconfig r\n option y 2\n", "p", &pkgs),
		  CFG_OK);
	// True merges into the existing file: "keep" takes the new type u, retains a=1, changes b to 3
	// and gains c. The section r has no name to match by, so it is added as a second r.
	ASSERT_EQ(cfg_write_package(c.get(), pkgs[0].get(), true), CFG_OK);
	EXPECT_EQ(t.read("config/p"), "config u 'keep'\n\toption a '1'\n\toption b '3'\n\toption c '4'\n\n"
				      "config r\n\toption x '1'\n\nconfig r\n\toption y '2'\n\n");
	// False replaces the file, so a=1 and the old r, which the merge had kept, are gone.
	ASSERT_EQ(cfg_write_package(c.get(), pkgs[0].get(), false), CFG_OK);
	EXPECT_EQ(t.read("config/p"),
		  "config u 'keep'\n\toption b '3'\n\toption c '4'\n\nconfig r\n\toption y '2'\n\n");
}

} // namespace
