// Group files: both grant forms, merging across files, skipped bad files,
// and glob matching of objects and functions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "admind.h"

namespace {

// A scratch directory that lives as long as the object. The destructor deletes it with its
// contents, so a copy would remove it a second time.
struct tmpdir {
	std::string path;
	tmpdir()
	{
		// A writable array, not a string literal, because mkdtemp replaces the X's in place.
		char t[] = "/tmp/admind-acl.XXXXXX";
		path = mkdtemp(t);
	}
	~tmpdir() { std::system(("rm -rf '" + path + "'").c_str()); }
	// The temporary stream is closed at the end of the statement, so the text is on file before
	// acl_load reads it.
	void write(const std::string &name, const std::string &text) const { std::ofstream(path + "/" + name) << text; }
};

// Builds a session from the group's read grants, adding the write grants on request. Functions are
// inserted into the existing set, not assigned, so "network" in "cfg" keeps "read" when "write"
// joins it.
admind::session session_of(const admind::acl_group &g, bool write)
{
	admind::access_table t;
	t.grants = g.read;
	if (write)
		for (auto &[scope, objs] : g.write)
			for (auto &[obj, fns] : objs)
				t.grants[scope][obj].insert(fns.begin(), fns.end());
	admind::session s;
	s.acl = std::make_shared<const admind::access_table>(t);
	return s;
}

} // namespace

TEST(acl, group_files_and_matching)
{
	tmpdir d;
	// "cbus" and "file" map objects to function lists. "cfg" under "read" and "write" is a plain
	// list, and the section it stands in supplies the function.
	d.write("a.json", R"({"g": {"read": {"cbus": {"file": ["list"], "network.*": ["status"]},
	                                       "cfg": ["network", "wire*"],
	                                       "file": {"/*": ["list"], "/etc/rore-uploads/*": ["read"]}},
	                              "write": {"cfg": ["network"], "cbus": {"cfg": ["*"]}}}})");
	// Names "g" again to force a merge; "other" has no "write" section, which has_write must show.
	d.write("b.json", R"({"g": {"read": {"cbus": {"rore": ["getFeatures"]}}}, "other": {"read": {}}})");
	// Neither this file nor the .txt one may add a group or stop the load, so two groups remain:
	// "g" and "other".
	d.write("broken.json", "{not json");
	d.write("ignored.txt", R"({"h": {"read": {}}})");
	auto groups = admind::acl_load(d.path);
	// Fatal, because at() below would throw on a missing group.
	ASSERT_EQ(groups.size(), 2u);
	auto &g = groups.at("g");
	EXPECT_TRUE(g.has_read);
	EXPECT_TRUE(g.has_write);
	EXPECT_FALSE(groups.at("other").has_write);

	auto ro = session_of(g, false), rw = session_of(g, true);
	const struct {
		const char *scope, *object, *function;
		bool read_only, read_write;
	} cases[] = {
		{"cbus", "file", "list", true, true},
		{"cbus", "file", "exec", false, false},
		{"cbus", "network.interface", "status", true, true},
		{"cbus", "network", "status", false, false},
		{"cbus", "rore", "getFeatures", true, true}, // merged from the second file
		{"cbus", "cfg", "set", false, true},
		{"cfg", "network", "read", true, true},
		{"cfg", "network", "write", false, true},
		{"cfg", "wireless", "read", true, true},
		{"cfg", "wireless", "write", false, false},
		{"cfg", "firewall", "read", false, false},
		{"file", "/etc/passwd", "list", true, true},
		{"file", "/etc/rore-uploads/x", "read", true, true},
		{"file", "/etc/rore-uploads/x", "write", false, false},
		{"cgi-xfer", "upload", "write", false, false},
	};
	for (auto &c : cases) {
		EXPECT_EQ(admind::session_allowed(ro, c.scope, c.object, c.function), c.read_only)
			<< c.scope << " " << c.object << " " << c.function;
		EXPECT_EQ(admind::session_allowed(rw, c.scope, c.object, c.function), c.read_write)
			<< c.scope << " " << c.object << " " << c.function;
	}
}
