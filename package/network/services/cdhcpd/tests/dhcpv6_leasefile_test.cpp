// The lease and hosts file, its atomic replacement and the trigger.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "dhcpv6_test_util.h"
#include "leasefile.h"

using namespace t6;
using namespace dhcpv6;

namespace {

// A file that cannot be opened gives an empty string, so the caller's comparison fails rather than
// this helper.
std::string slurp(const std::string &p)
{
	std::ifstream f(p);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// Puts a bound address binding at the front of the interface's list and returns the stored
// element, so a test can change it later. The id serves twice: whole as the assigned host id, and
// cut to its low byte in the DUID, so 0x123 gives a DUID ending in 23. The end time is 4600 on the
// guard's clock, which starts at 1000, leaving 3600 seconds.
dhcpv6_assignment &bind_na(ia_iface &i, std::uint32_t id, const std::string &name, unsigned extra = 0)
{
	dhcpv6_assignment a;
	a.duid = duid_ll(static_cast<std::uint8_t>(id));
	a.iaid = 0xab;
	a.assigned = id;
	a.length = 128;
	a.flags = OAF_DHCPV6_NA | OAF_BOUND | extra;
	a.hostname = name;
	a.valid_until = 1000 + 3600;
	return *i.bindings.insert(i.bindings.begin(), std::move(a));
}

struct tmpdir {
	std::string path;
	tmpdir()
	{
		// mkdtemp writes the chosen name over the X characters, so the template must be a writable
		// array and not a string literal.
		char t[] = "/tmp/dhcpv6-lease-XXXXXX";
		path = mkdtemp(t);
	}
	~tmpdir() { std::filesystem::remove_all(path); }
};

} // namespace

TEST(dhcpv6_leasefile, hosts_lines_then_binding_line)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	i.first_domain = "lan";
	bind_na(i, 0x123, "pc1");
	// The end time is converted to wall clock time: 1700000000 + (4600 - 1000) = 1700003600, the
	// value in the binding line.
	auto c = leasefile_render(dhcpv6_ia_interfaces(), g.now, 1700000000);
	EXPECT_EQ(c.text, "2001:db8:1::123\tpc1.lan\tpc1\n"
			  "# dev-lan 00030001020000000023 ab pc1 1700003600 123 128 2001:db8:1::123/128\n");
}

TEST(dhcpv6_leasefile, trailing_dot_of_a_host_name_is_not_doubled)
{
	env_guard g;
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	i.first_domain = "lan";
	bind_na(i, 0x123, "printer.", OAF_STATIC);
	auto c = leasefile_render(dhcpv6_ia_interfaces(), g.now, 1700000000);
	// Cuts the text after its first newline, so just the hosts line is compared.
	EXPECT_EQ(c.text.substr(0, c.text.find('\n') + 1), "2001:db8:1::123\tprinter.lan\tprinter\n");
}

TEST(dhcpv6_leasefile, names_never_break_lines_or_fields)
{
	// The expected field shows that the space after "broken" is escaped too. A raw space there
	// would split the name and shift the fields behind it. An empty name becomes "-", which keeps
	// its place in the line.
	struct {
		std::string name;
		unsigned flags;
		const char *field;
		bool hosts_line;
	} cases[] = {
		{"-pc", OAF_BROKEN_HOSTNAME, "broken\\x20-pc", false},
		{"a\n1.2.3.4 evil", OAF_BROKEN_HOSTNAME, "broken\\x20a\\x0a1.2.3.4\\x20evil", false},
		// Even without the flag a name that is not plain text stays out.
		{"x y", 0, "broken\\x20x\\x20y", false},
		{"", 0, "-", false},
		{"ok-name", 0, "ok-name", true},
	};
	for (auto &c : cases) {
		env_guard g;
		auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
		bind_na(i, 0x200, c.name, c.flags);
		auto text = leasefile_render(dhcpv6_ia_interfaces(), g.now, 0).text;
		std::vector<std::string> lines;
		std::stringstream s(text);
		for (std::string l; std::getline(s, l);)
			lines.push_back(l);
		// These checks are fatal because lines.back() and fields[4] below need the entries to
		// exist.
		ASSERT_EQ(lines.size(), c.hosts_line ? 2u : 1u) << c.name;
		auto &bl = lines.back();
		ASSERT_EQ(bl.rfind("# ", 0), 0u);
		std::vector<std::string> fields;
		std::stringstream fs(bl);
		for (std::string f; fs >> f;)
			fields.push_back(f);
		ASSERT_EQ(fields.size(), 9u) << bl;
		EXPECT_EQ(fields[4], c.field);
	}
}

TEST(dhcpv6_leasefile, binding_lines_stay_bounded)
{
	env_guard g;
	auto &i = g.iface("lan", {});
	for (int n = 0; n < 40; ++n) {
		char a[64];
		std::snprintf(a, sizeof(a), "2001:db8:%x:1234:5678::1", n);
		i.addr6.push_back({a6(a), 64, 9999, 9999});
	}
	auto &a = bind_na(i, 0x300, std::string(60, 'h'));
	// 130 bytes are 260 hex digits. With the 60-character name they take more than half of the 512
	// bytes, so the 40 addresses cannot all fit and the list has to be cut between items.
	a.duid.assign(130, 0xee);
	auto text = leasefile_render(dhcpv6_ia_interfaces(), g.now, 0).text;
	auto line = text.substr(text.rfind("# "));
	EXPECT_LE(line.size(), 512u);
	EXPECT_EQ(line.back(), '\n');
	EXPECT_EQ(line[line.size() - 2], '8'); // ends with a whole "/128" item
}

TEST(dhcpv6_leasefile, written_by_rename_and_trigger_only_on_hosts_change)
{
	tmpdir d;
	env_guard g;
	// The hosts part seen last is remembered between calls. Forgetting it makes the first run
	// below count as a change, whatever ran before in this process.
	leasefile_reset_digest();
	auto &i = g.iface("lan", {{"2001:db8:1::1", 64}});
	auto &a = bind_na(i, 0x123, "pc1");
	std::string file = d.path + "/cdhcpd", marker = d.path + "/ran";
	std::string trig = d.path + "/trigger";
	{
		// The inner block closes the script before it is run. Otherwise its text could still be
		// buffered, and Linux refuses to execute a file that is open for writing.
		std::ofstream t(trig);
		t << "#!/bin/sh\necho x >>" << marker << "\n";
	}
	chmod(trig.c_str(), 0755);
	// A positive result is the trigger's process, 0 means none was started and -1 means failure.
	// Waiting here reaps the child and makes sure its line is in the marker file before that is
	// read.
	auto run = [&] {
		pid_t pid = leasefile_update(file, trig, dhcpv6_ia_interfaces(), g.now, 0);
		if (pid > 0) {
			int st;
			waitpid(pid, &st, 0);
		}
		return pid;
	};
	EXPECT_GT(run(), 0);
	EXPECT_NE(slurp(file).find("pc1"), std::string::npos);
	EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
	// Only the binding line changes (end time): no trigger.
	g.now += 10;
	// With a wall clock of 0 the end time in the file moves from 3600 to 3590, while the hosts
	// line stays the same.
	EXPECT_EQ(run(), 0);
	// The name changes: trigger again.
	a.hostname = "pc2";
	EXPECT_GT(run(), 0);
	EXPECT_EQ(slurp(marker), "x\nx\n");
	// A trigger that cannot run: the child exits with 128.
	a.hostname = "pc3";
	// The new name is needed here: without a hosts change no child would be started and there
	// would be no exit status to check.
	pid_t pid = leasefile_update(file, d.path + "/missing", dhcpv6_ia_interfaces(), g.now, 0);
	ASSERT_GT(pid, 0);
	int st;
	waitpid(pid, &st, 0);
	EXPECT_EQ(WEXITSTATUS(st), 128);
	// An unwritable place leaves no file and runs nothing.
	EXPECT_EQ(leasefile_update(d.path + "/no/dir/file", trig, dhcpv6_ia_interfaces(), g.now, 0), -1);
}
