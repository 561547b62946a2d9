// Command lines split without a shell, paths folded, programs found.
#include "xfer.h"

#include <gtest/gtest.h>

namespace {

using words = std::vector<std::string>;

TEST(cgi_xfer, split_command)
{
	// Each row pairs a line with its expected words. The rows with $(...), backquotes, ";" and "|"
	// show that such text comes through literally.
	const struct {
		const char *line;
		words out;
	} ok[] = {
		{"ping -c 3 host", {"ping", "-c", "3", "host"}},
		{"  a \t b  ", {"a", "b"}},
		{"'it''s' x", {"its", "x"}},
		{"'$(reboot)' '`id`' ';' '|'", {"$(reboot)", "`id`", ";", "|"}},
		{"\"a \\\"b\\\" \\$c\"", {"a \"b\" $c"}},
		{"\"a\\nb\"", {"a\\nb"}},
		{"a\\ b c\\'d", {"a b", "c'd"}},
		{"''", {""}},
		{"x$(id)y", {"x$(id)y"}},
		{"", {}},
	};
	for (const auto &c : ok) {
		auto w = xfer_split_command(c.line);
		// Must stop the test on failure, because the next line dereferences the optional.
		ASSERT_TRUE(w.has_value()) << c.line;
		EXPECT_EQ(*w, c.out) << c.line;
	}
	for (const char *bad : {"'open", "\"open", "trailing\\"})
		EXPECT_FALSE(xfer_split_command(bad).has_value()) << bad;
	// The length is given explicitly; built from the bare literal, the view would end at the NUL
	// and hold only "a".
	EXPECT_FALSE(xfer_split_command(std::string_view("a\0b", 3)).has_value());
}

TEST(cgi_xfer, paths_and_programs)
{
	EXPECT_EQ(*xfer_normalize_path("/etc/rore-uploads/../shadow"), "/etc/shadow");
	EXPECT_EQ(*xfer_normalize_path("/../../tmp//x/./y"), "/tmp/x/y");
	EXPECT_EQ(*xfer_normalize_path("/"), "/");
	EXPECT_FALSE(xfer_normalize_path("tmp/x").has_value());
	EXPECT_FALSE(xfer_normalize_path("").has_value());
	// Depends on the machine having an executable /bin/sh, the first directory searched. The
	// absolute path below is only folded, not looked up.
	EXPECT_EQ(*xfer_resolve_program("sh"), "/bin/sh");
	EXPECT_EQ(*xfer_resolve_program("/usr/bin/../bin/true"), "/usr/bin/true");
	EXPECT_FALSE(xfer_resolve_program("./sh").has_value());
	EXPECT_FALSE(xfer_resolve_program("bin/sh").has_value());
	EXPECT_FALSE(xfer_resolve_program("no-such-program-here").has_value());
	EXPECT_TRUE(xfer_valid_session("0123456789abcdef0123456789abcdef"));
	// Differs from the accepted id only in its upper-case digits.
	EXPECT_FALSE(xfer_valid_session("0123456789ABCDEF0123456789abcdef"));
	EXPECT_FALSE(xfer_valid_session("0123"));
}

} // namespace
