// References, staged operations, delta files, revert and changes.
#include "internal.h"
#include "testdir.h"

#include <gtest/gtest.h>

namespace {

// Types are interleaved so that an index has to count within its type: wan is the fourth section
// but @interface[2], and the second route is @route[1] or @route[-1].
const char network[] = "config interface 'loopback'\n option proto 'static'\n"
		       "config interface 'lan'\n option proto 'static'\n list dns '1.1.1.1'\n list dns '8.8.8.8'\n"
		       "config route\n option target 'a'\n"
		       "config interface 'wan'\n option proto 'dhcp'\n"
		       "config route\n option target 'b'\n";

// One reference and what it should resolve to. The fields after result are compared only when the
// lookup succeeds.
struct lookup_case {
	const char *ref;
	int result;
	// False when the last part named does not exist. That is no error, since a set has to be able
	// to name something new: network.lan.nope gives CFG_OK with complete false.
	bool complete;
	const char *section; // resolved name, or "" to skip
	// Null skips the option check.
	const char *option_value;
};

class cfg_lookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(cfg_lookup, resolves)
{
	temp_tree t;
	t.write("config/network", network);
	auto c = make_ctx(t);
	const auto &k = GetParam();
	cfg_ptr ptr;
	// The final true permits the @type[index] form.
	ASSERT_EQ(cfg_lookup_ptr(c.get(), &ptr, k.ref, true), k.result) << k.ref;
	// After an expected error the contents of ptr are not looked at.
	if (k.result)
		return;
	EXPECT_EQ(ptr.complete, k.complete) << k.ref;
	if (*k.section) {
		// Checked with ASSERT because the lines below dereference it.
		ASSERT_NE(ptr.s, nullptr);
		EXPECT_EQ(ptr.section, k.section);
		EXPECT_EQ(ptr.s->name, k.section);
	}
	if (k.option_value) {
		ASSERT_NE(ptr.o, nullptr);
		EXPECT_EQ(ptr.o->value, k.option_value);
	}
}

// With three interfaces the valid indexes run from -3 to 2, so 3 and -4 are well formed but not
// found, whereas [x] or a missing index is invalid. The route rows leave section empty because
// those sections have generated names.
INSTANTIATE_TEST_SUITE_P(refs, cfg_lookup,
			 ::testing::Values(lookup_case{"network", CFG_OK, true, "", nullptr},
					   lookup_case{"network.lan", CFG_OK, true, "lan", nullptr},
					   lookup_case{"network.lan.proto", CFG_OK, true, "lan", "static"},
					   lookup_case{"network.lan.nope", CFG_OK, false, "lan", nullptr},
					   lookup_case{"network.nope", CFG_OK, false, "", nullptr},
					   lookup_case{"network.@interface[0]", CFG_OK, true, "loopback", nullptr},
					   lookup_case{"network.@interface[2].proto", CFG_OK, true, "wan", "dhcp"},
					   lookup_case{"network.@interface[-1].proto", CFG_OK, true, "wan", "dhcp"},
					   lookup_case{"network.@interface[-3]", CFG_OK, true, "loopback", nullptr},
					   lookup_case{"network.@route[-1].target", CFG_OK, true, "", "b"},
					   lookup_case{"network.@route[0].target", CFG_OK, true, "", "a"},
					   lookup_case{"network.@interface[3]", CFG_ERR_NOTFOUND, false, "", nullptr},
					   lookup_case{"network.@interface[-4]", CFG_ERR_NOTFOUND, false, "", nullptr},
					   lookup_case{"network.@nosuch[0]", CFG_ERR_NOTFOUND, false, "", nullptr},
					   lookup_case{"network.@interface[x]", CFG_ERR_INVAL, false, "", nullptr},
					   lookup_case{"network.@interface", CFG_ERR_INVAL, false, "", nullptr},
					   lookup_case{"network..proto", CFG_ERR_INVAL, false, "", nullptr},
					   lookup_case{"network.lan.proto.x", CFG_ERR_INVAL, false, "", nullptr},
					   lookup_case{"network.l-an", CFG_ERR_INVAL, false, "", nullptr},
					   lookup_case{"", CFG_ERR_INVAL, false, "", nullptr},
					   lookup_case{"../x.y", CFG_ERR_INVAL, false, "", nullptr},
					   lookup_case{"missing.sec", CFG_ERR_NOTFOUND, false, "", nullptr}));

TEST(cfg_lookup_plain, extended_refused_when_not_allowed)
{
	temp_tree t;
	t.write("config/network", network);
	auto c = make_ctx(t);
	cfg_ptr ptr;
	// The same reference resolves when extended syntax is allowed, so here only the flag makes it
	// invalid.
	EXPECT_EQ(cfg_lookup_ptr(c.get(), &ptr, "network.@route[0]", false), CFG_ERR_INVAL);
}

TEST(cfg_lookup_plain, value_keeps_dots_and_equals)
{
	cfg_ptr ptr;
	// The first '=' ends the reference. Dots and further '=' after it belong to the value, so
	// "a.b.c=x.y=z" splits into a, b, c and "x.y=z".
	ASSERT_EQ(cfg_parse_ptr(&ptr, "a.b.c=x.y=z", false), CFG_OK);
	EXPECT_EQ(ptr.target, CFG_TARGET_OPTION);
	EXPECT_EQ(ptr.value, "x.y=z");
	EXPECT_TRUE(ptr.has_value);
	// Reuses the filled ptr, so this also checks that the old value "x.y=z" does not linger.
	// has_value is what tells "a.b=" from "a.b": the value is empty, yet given.
	ASSERT_EQ(cfg_parse_ptr(&ptr, "a.b=", false), CFG_OK);
	EXPECT_TRUE(ptr.has_value);
	EXPECT_EQ(ptr.value, "");
}

// Runs one staged command in a fresh context and saves it, as the tool does.
int stage(const temp_tree &t, const char *op, const std::string &ref)
{
	// A new context for each call means that earlier changes are visible only through the delta
	// file, as between separate runs of the tool.
	auto c = make_ctx(t);
	cfg_ptr ptr;
	int r = cfg_lookup_ptr(c.get(), &ptr, ref.c_str(), true);
	if (r)
		return r;
	// Turned into a std::string so that == compares the text, not the pointers.
	std::string o = op;
	if (o == "set")
		r = cfg_set(c.get(), &ptr);
	else if (o == "add_list")
		r = cfg_add_list(c.get(), &ptr);
	else if (o == "del_list")
		r = cfg_del_list(c.get(), &ptr);
	else if (o == "delete")
		r = cfg_delete(c.get(), &ptr);
	else if (o == "rename")
		r = cfg_rename(c.get(), &ptr);
	else if (o == "reorder")
		r = cfg_reorder_section(c.get(), ptr.s, std::stol(ptr.value));
	// A refused operation leaves before cfg_save, so it writes no delta file. The cfg_refused
	// cases rely on this.
	if (r)
		return r;
	return cfg_save(c.get(), ptr.p);
}

// Loads the package afresh, config file plus staged deltas, and returns its dump. A failed load
// gives a marker text, so the comparison in the caller fails visibly.
std::string loaded(const temp_tree &t, const char *name = "network")
{
	auto c = make_ctx(t);
	cfg_package *p;
	if (cfg_load(c.get(), name, &p))
		return "<load failed>";
	return dump(p);
}

// Stages one change of each kind, then checks the raw delta file, the view after loading, the list
// of changes and the committed result.
TEST(cfg_deltas, applied_in_order_and_recorded_exactly)
{
	temp_tree t;
	t.write("config/network", "config interface lan\n option proto static\n list dns a\n");
	ASSERT_EQ(stage(t, "set", "network.lan.proto=dhcp"), CFG_OK);
	ASSERT_EQ(stage(t, "set", "network.lan.proto=pppoe"), CFG_OK);
	ASSERT_EQ(stage(t, "add_list", "network.lan.dns=b"), CFG_OK);
	ASSERT_EQ(stage(t, "add_list", "network.lan.dns=a"), CFG_OK);
	// At this point the list is a, b, a. Removing by value takes out both copies of a and leaves
	// [b], as the dump below shows.
	ASSERT_EQ(stage(t, "del_list", "network.lan.dns=a"), CFG_OK);
	ASSERT_EQ(stage(t, "set", "network.wan=interface"), CFG_OK);
	ASSERT_EQ(stage(t, "set", "network.wan.x=it's"), CFG_OK);
	ASSERT_EQ(stage(t, "rename", "network.wan=wan6"), CFG_OK);
	// Changes after a rename must use the new name, and the delta file records them under it.
	// Replay therefore depends on the order of the records.
	ASSERT_EQ(stage(t, "rename", "network.wan6.x=y"), CFG_OK);
	// The value is the target position counted from zero, so wan6 moves ahead of lan.
	ASSERT_EQ(stage(t, "reorder", "network.wan6=0"), CFG_OK);
	ASSERT_EQ(stage(t, "delete", "network.lan.proto"), CFG_OK);
	// The first character gives the operation: none for set, | for add_list, ~ for del_list, @ for
	// rename, ^ for reorder and - for delete. Both sets of lan.proto stay as separate records,
	// even though the second overrides the first and the last record deletes the option.
	EXPECT_EQ(t.read("save/network"), "lan.proto='dhcp'\nlan.proto='pppoe'\n|lan.dns='b'\n|lan.dns='a'\n"
					  "~lan.dns='a'\nwan='interface'\nwan.x='it'\\''s'\n@wan='wan6'\n"
					  "@wan6.x='y'\n^wan6='0'\n-lan.proto\n");
	EXPECT_EQ(loaded(t), "interface wan6\n  y=it's\ninterface lan\n  dns=[b]\n");

	auto c = make_ctx(t);
	std::vector<cfg_delta> ch;
	ASSERT_EQ(cfg_changes(c.get(), "network", &ch), CFG_OK);
	// One record for each of the eleven stage() calls above.
	ASSERT_EQ(ch.size(), 11u);
	EXPECT_EQ(cfg_format_delta(ch[0], "network"), "network.lan.proto='dhcp'");
	// The package name goes in after the operation character: the stored "-lan.proto" becomes
	// "-network.lan.proto".
	EXPECT_EQ(cfg_format_delta(ch[10], "network"), "-network.lan.proto");

	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "network", &p), CFG_OK);
	// The package pointer is passed by address, and the dump at the end reads p as the commit left
	// it.
	ASSERT_EQ(cfg_commit(c.get(), &p), CFG_OK);
	EXPECT_EQ(t.read("config/network"),
		  "config interface 'wan6'\n\toption y 'it'\\''s'\n\nconfig interface 'lan'\n\tlist dns 'b'\n\n");
	// A commit uses up the staged changes, so the delta file is gone afterwards.
	EXPECT_FALSE(t.exists("save/network"));
	EXPECT_EQ(dump(p), "interface wan6\n  y=it's\ninterface lan\n  dns=[b]\n");
}

// An operation, its reference and the error that stage() should return.
struct refuse_case {
	const char *op;
	const char *ref;
	int result;
};

class cfg_refused : public ::testing::TestWithParam<refuse_case> {};

// The missing delta file matters as much as the error code: a refused change must not be left for
// a later commit.
TEST_P(cfg_refused, stages_nothing)
{
	temp_tree t;
	t.write("config/network", "config interface lan\n option proto static\nconfig interface wan\n");
	EXPECT_EQ(stage(t, GetParam().op, GetParam().ref), GetParam().result);
	EXPECT_FALSE(t.exists("save/network"));
}

// A missing target is NOTFOUND, while a malformed request is INVAL: a set without a value, a
// delete with one, or a name that breaks the rules. Renaming lan to wan is a DUPLICATE because wan
// already exists.
INSTANTIATE_TEST_SUITE_P(ops, cfg_refused,
			 ::testing::Values(refuse_case{"set", "network.nope.x=1", CFG_ERR_NOTFOUND},
					   refuse_case{"set", "network.lan", CFG_ERR_INVAL},
					   refuse_case{"set", "network.lan=bad.type", CFG_ERR_INVAL},
					   refuse_case{"set", "network=x", CFG_ERR_INVAL},
					   refuse_case{"delete", "network.nope", CFG_ERR_NOTFOUND},
					   refuse_case{"delete", "network.lan.nope", CFG_ERR_NOTFOUND},
					   refuse_case{"delete", "network.lan.proto=x", CFG_ERR_INVAL},
					   refuse_case{"rename", "network.lan=wan", CFG_ERR_DUPLICATE},
					   refuse_case{"rename", "network.lan=bad-name", CFG_ERR_INVAL},
					   refuse_case{"rename", "network.nope=x", CFG_ERR_NOTFOUND},
					   refuse_case{"add_list", "network.nope.l=x", CFG_ERR_NOTFOUND},
					   refuse_case{"add_list", "network.lan=x", CFG_ERR_INVAL},
					   refuse_case{"del_list", "network.lan.nope=x", CFG_ERR_NOTFOUND}));

TEST(cfg_deltas, list_conversions)
{
	temp_tree t;
	t.write("config/network", "config t s\n option o a\n list l x\n list l y\n list l x\n");
	// Adding to a plain option turns it into a list that keeps the old value first: a becomes
	// [a|b].
	ASSERT_EQ(stage(t, "add_list", "network.s.o=b"), CFG_OK);
	ASSERT_EQ(stage(t, "del_list", "network.s.l=x"), CFG_OK);
	EXPECT_EQ(loaded(t), "t s\n  o=[a|b]\n  l=[y]\n");
	// Takes away the last element. The option then disappears instead of staying as an empty list.
	ASSERT_EQ(stage(t, "del_list", "network.s.l=y"), CFG_OK);
	// A set replaces the whole list with a single plain value.
	ASSERT_EQ(stage(t, "set", "network.s.o=plain"), CFG_OK);
	EXPECT_EQ(loaded(t), "t s\n  o=plain\n");
	// del_list also works on a plain option if the value matches, and removes the option.
	ASSERT_EQ(stage(t, "del_list", "network.s.o=plain"), CFG_OK);
	EXPECT_EQ(loaded(t), "t s\n");
}

TEST(cfg_deltas, anonymous_add_and_positional_edit)
{
	temp_tree t;
	t.write("config/network", "config route\n option target a\n");
	auto c = make_ctx(t);
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "network", &p), CFG_OK);
	cfg_section *s;
	ASSERT_EQ(cfg_add_section(c.get(), p, "route", &s), CFG_OK);
	EXPECT_TRUE(s->anonymous);
	// Copied out because the test compares it again after p has been pointed at another context's
	// package.
	std::string name = s->name;
	// The index counts routes from zero, and the file already holds one, so the new section is 1.
	EXPECT_EQ(cfg_section_ref(s), "@route[1]");
	ASSERT_EQ(cfg_save(c.get(), p), CFG_OK);
	ASSERT_EQ(stage(t, "set", "network.@route[-1].target=b"), CFG_OK);
	// The edit was addressed by position, but the delta records the generated name. Positions can
	// shift when other sections come or go; the recorded name still points at the added section.
	EXPECT_EQ(t.read("save/network"), "+" + name + "='route'\n" + name + ".target='b'\n");
	EXPECT_EQ(loaded(t), "route @\n  target=a\nroute @\n  target=b\n");

	// After a commit the names are those any reader of the file derives.
	auto c2 = make_ctx(t);
	ASSERT_EQ(cfg_load(c2.get(), "network", &p), CFG_OK);
	// The package in c2 stays in use after the commit, so its names must match those in a context
	// that reads the new file from scratch.
	ASSERT_EQ(cfg_commit(c2.get(), &p), CFG_OK);
	auto c3 = make_ctx(t);
	cfg_package *fresh;
	ASSERT_EQ(cfg_load(c3.get(), "network", &fresh), CFG_OK);
	ASSERT_EQ(p->sections.size(), fresh->sections.size());
	for (size_t i = 0; i < p->sections.size(); i++)
		EXPECT_EQ(p->sections[i]->name, fresh->sections[i]->name);
	EXPECT_NE(p->sections[1]->name, name) << "the added section's name should follow its new contents";
}

TEST(cfg_deltas, added_name_taken_by_another_writers_section)
{
	// Writer B staged "+<name>"; meanwhile writer A committed an anonymous
	// section that reads back under the same generated name.
	temp_tree t;
	t.write("config/network", "");
	auto c = make_ctx(t);
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "network", &p), CFG_OK);
	cfg_section *s;
	ASSERT_EQ(cfg_add_section(c.get(), p, "route", &s), CFG_OK);
	// Kept as text so that the next stage() call, which runs in its own context, can address the
	// section by name.
	std::string name = s->name;
	ASSERT_EQ(cfg_save(c.get(), p), CFG_OK);
	ASSERT_EQ(stage(t, "set", "network." + name + ".mine=1"), CFG_OK);
	// Overwrites the config file directly in place of writer A's commit, while B's delta file
	// stays as it is.
	t.write("config/network", "config route\n");
	auto c2 = make_ctx(t);
	ASSERT_EQ(cfg_load(c2.get(), "network", &p), CFG_OK);
	ASSERT_EQ(p->sections.size(), 2u);
	EXPECT_NE(p->sections[0]->name, p->sections[1]->name);
	// The staged section keeps the name its records use, and the section from the file gets
	// another. Otherwise "mine" would land in the wrong route.
	EXPECT_EQ(p->sections[1]->name, name);
	EXPECT_EQ(dump(p), "route @\nroute @\n  mine=1\n");
	ASSERT_EQ(cfg_commit(c2.get(), &p), CFG_OK);
	// No warning means that every staged record found its target.
	EXPECT_TRUE(c2->warnings.empty());
	EXPECT_EQ(t.read("config/network"), "config route\n\nconfig route\n\toption mine '1'\n\n");
}

TEST(cfg_deltas, readonly_directories_are_shown_but_not_committed)
{
	temp_tree t;
	t.write("config/network", "config t s\n option a 1\n");
	std::filesystem::create_directories(t.root + "/state");
	t.write("state/network", "s.state='up'\n");
	// Goes to the savedir, the only place a commit takes changes from in this test.
	ASSERT_EQ(stage(t, "set", "network.s.a=2"), CFG_OK);
	auto c = make_ctx(t);
	// Has to come before cfg_load, which applies the deltas of the extra directory along with the
	// staged ones.
	cfg_add_delta_path(c.get(), t.root + "/state");
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "network", &p), CFG_OK);
	EXPECT_EQ(dump(p), "t s\n  a=2\n  state=up\n");
	ASSERT_EQ(cfg_commit(c.get(), &p), CFG_OK);
	// The file receives a=2 from the savedir but not state=up, and the file in the state directory
	// is left as it was.
	EXPECT_EQ(t.read("config/network"), "config t 's'\n\toption a '2'\n\n");
	EXPECT_EQ(t.read("state/network"), "s.state='up'\n");
	// The package in memory still shows the state value after the commit, so a caller need not
	// load it again to see it.
	EXPECT_EQ(dump(p), "t s\n  a=2\n  state=up\n");
}

TEST(cfg_deltas, unfinished_last_record_is_ignored_bad_record_is_an_error)
{
	temp_tree t;
	t.write("config/network", "config t s\n");
	// Created by hand because the delta file is written directly, before any stage() call.
	std::filesystem::create_directories(t.save());
	t.write("save/network", "s.a='1'\ns.b='2");
	EXPECT_EQ(loaded(t), "t s\n  a=1\n");
	// The cut falls inside a quoted value that spans lines. The newline within the quotes does not
	// end the record, so the whole of s.b is dropped, not just its last line.
	t.write("save/network", "s.a='1'\ns.b='multi\nli");
	EXPECT_EQ(loaded(t), "t s\n  a=1\n");
	// The next writer drops the cut-off tail before appending.
	ASSERT_EQ(stage(t, "set", "network.s.c=3"), CFG_OK);
	// The tail has to go before the append. Otherwise the new record would be read as a
	// continuation of the open quote.
	EXPECT_EQ(t.read("save/network"), "s.a='1'\ns.c='3'\n");
	t.write("save/network", "s.a='1'\ns.b='2");
	ASSERT_EQ(stage(t, "set", "network.s.c=3"), CFG_OK);
	EXPECT_EQ(t.read("save/network"), "s.a='1'\ns.c='3'\n");
	EXPECT_EQ(loaded(t), "t s\n  a=1\n  c=3\n");
	// With its closing quote and newline in place, the same kind of value is one valid record.
	t.write("save/network", "s.a='1'\ns.b='multi\nline'\n");
	EXPECT_EQ(loaded(t), "t s\n  a=1\n  b=multi\\nline\n");
	// A broken delta text and the line, counted from 1, that the error should name.
	struct bad {
		const char *text;
		int line;
	};
	// Unlike a cut-off tail, each of these texts ends in a newline, so the record is complete but
	// wrong: an unknown operation, a delete with a value, no '=', a position that is not a number,
	// a bad type, an unquoted space, and a rename without a new name.
	for (auto b : {bad{"s.a='1'\n!x\n", 2}, bad{"s.a='1'\n-s.a='x'\n", 2}, bad{"s.a '1'\n", 1}, bad{"^s='x'\n", 1},
		       bad{"+s='bad.type'\n", 1}, bad{"s.a='1'\ns.b=a b\n", 2}, bad{"@s.a\n", 1}}) {
		t.write("save/network", b.text);
		auto c = make_ctx(t);
		cfg_package *p;
		EXPECT_EQ(cfg_load(c.get(), "network", &p), CFG_ERR_PARSE) << b.text;
		EXPECT_EQ(c->err_line, b.line) << b.text;
		EXPECT_EQ(c->err_file, t.save() + "/network");
		// Lenient readers still see the package.
		auto l = make_ctx(t);
		// Clearing the flags turns strict mode off. The bad record then costs one warning and not
		// the whole load.
		l->flags = 0;
		EXPECT_EQ(cfg_load(l.get(), "network", &p), CFG_OK);
		EXPECT_EQ(l->warnings.size(), 1u);
	}
}

TEST(cfg_deltas, commit_reports_changes_whose_target_vanished)
{
	temp_tree t;
	t.write("config/network", "config t s\nconfig t gone\n");
	ASSERT_EQ(stage(t, "set", "network.gone.a=1"), CFG_OK);
	// A second change whose target survives, to show that the lost one does not hold it back.
	ASSERT_EQ(stage(t, "set", "network.s.a=1"), CFG_OK);
	// Another writer removes the section meanwhile.
	t.write("config/network", "config t s\n");
	auto c = make_ctx(t);
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "network", &p), CFG_OK);
	ASSERT_EQ(cfg_commit(c.get(), &p), CFG_OK);
	// Load and commit use the same context, yet the lost change is reported once.
	ASSERT_EQ(c->warnings.size(), 1u);
	EXPECT_NE(c->warnings[0].find("network.gone.a='1'"), std::string::npos);
	EXPECT_EQ(t.read("config/network"), "config t 's'\n\toption a '1'\n\n");
}

// Leniency applies to reading only. Writing the tolerant view back would silently drop the line
// that could not be parsed.
TEST(cfg_deltas, commit_refuses_a_file_that_does_not_parse)
{
	temp_tree t;
	t.write("config/network", "config t s\n");
	ASSERT_EQ(stage(t, "set", "network.s.a=1"), CFG_OK);
	t.write("config/network", "config t s\nbroken line\n");
	auto c = make_ctx(t);
	// Without strict mode the load skips the broken line and succeeds, so the error below comes
	// from the commit itself.
	c->flags = 0;
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "network", &p), CFG_OK);
	EXPECT_EQ(cfg_commit(c.get(), &p), CFG_ERR_PARSE);
	EXPECT_EQ(t.read("config/network"), "config t s\nbroken line\n");
	// The staged change survives the failed commit and can be committed once the file is repaired.
	EXPECT_TRUE(t.exists("save/network"));
}

// A reference to revert and the exact delta text that should remain. An empty text means that the
// file itself is gone.
struct revert_case {
	const char *ref;
	const char *left;
};

class cfg_revert_records : public ::testing::TestWithParam<revert_case> {};

TEST_P(cfg_revert_records, drops_matching_records)
{
	temp_tree t;
	t.write("config/network", "config t a\nconfig t b\n");
	ASSERT_EQ(stage(t, "set", "network.a.x=1"), CFG_OK);
	ASSERT_EQ(stage(t, "set", "network.a.y=2"), CFG_OK);
	ASSERT_EQ(stage(t, "set", "network.b.x=3"), CFG_OK);
	auto c = make_ctx(t);
	cfg_ptr ptr;
	// Only parsed, not looked up, so the reference may name a section that does not exist. The
	// network.c case depends on this: it reverts nothing and still returns CFG_OK.
	ASSERT_EQ(cfg_parse_ptr(&ptr, GetParam().ref, false), CFG_OK);
	ASSERT_EQ(cfg_revert(c.get(), &ptr), CFG_OK);
	EXPECT_EQ(t.read("save/network"), GetParam().left);
	EXPECT_EQ(t.exists("save/network"), *GetParam().left != 0);
}

// The depth of the reference sets the scope: the package drops all three records, a section its
// own, and an option just one.
INSTANTIATE_TEST_SUITE_P(ops, cfg_revert_records,
			 ::testing::Values(revert_case{"network", ""}, revert_case{"network.a", "b.x='3'\n"},
					   revert_case{"network.a.x", "a.y='2'\nb.x='3'\n"},
					   revert_case{"network.c", "a.x='1'\na.y='2'\nb.x='3'\n"}));

// A lock file, a name with a dot in it and a directory are all left out. The files are created as
// b, then a, while the expected list is sorted.
TEST(cfg_list_configs, only_valid_package_files)
{
	temp_tree t;
	t.write("config/b", "");
	t.write("config/a", "");
	t.write("config/.a.lock", "");
	t.write("config/x.bak", "");
	std::filesystem::create_directories(t.conf() + "/dir");
	auto c = make_ctx(t);
	std::vector<std::string> names;
	ASSERT_EQ(cfg_list_configs(c.get(), &names), CFG_OK);
	EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

} // namespace

namespace {

TEST(cfg_commit_file, keeps_mode_and_leaves_no_temporary)
{
	temp_tree t;
	t.write("config/secret", "config t s\n option key 'old'\n");
	// Mode 0600, so a commit that created the new file with default permissions would be noticed.
	std::filesystem::permissions(t.conf() + "/secret",
				     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
	ASSERT_EQ(stage(t, "set", "secret.s.key=new"), CFG_OK);
	// The delta file holds the same secret value as the config, so it too is readable by its owner
	// alone, and its directory is 0700.
	EXPECT_EQ(std::filesystem::status(t.save() + "/secret").permissions() & std::filesystem::perms::all,
		  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
	EXPECT_EQ(std::filesystem::status(t.save()).permissions() & std::filesystem::perms::all,
		  std::filesystem::perms::owner_all);
	auto c = make_ctx(t);
	cfg_package *p;
	ASSERT_EQ(cfg_load(c.get(), "secret", &p), CFG_OK);
	ASSERT_EQ(cfg_commit(c.get(), &p), CFG_OK);
	// The commit renames a new file over the old one, so the mode must be carried across
	// explicitly.
	EXPECT_EQ(std::filesystem::status(t.conf() + "/secret").permissions() & std::filesystem::perms::all,
		  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
	EXPECT_EQ(t.read("config/secret"), "config t 's'\n\toption key 'new'\n\n");
	std::vector<std::string> left;
	for (auto &e : std::filesystem::directory_iterator(t.conf()))
		left.push_back(e.path().filename());
	// Directory iteration has no fixed order.
	std::sort(left.begin(), left.end());
	// The lock file stays behind after a commit; the temporary file does not.
	EXPECT_EQ(left, (std::vector<std::string>{".secret.lock", "secret"}));
}

} // namespace
