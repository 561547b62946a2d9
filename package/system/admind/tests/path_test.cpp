// Path folding and the refused environment names of the file object.
#include <gtest/gtest.h>

#include "admind.h"

using admind::env_name_refused;
using admind::normalize_path;

TEST(normalize_path, folds_before_the_check)
{
	// Leading ".." stops at the root, a trailing slash survives, and "..." is an ordinary name.
	const std::pair<const char *, const char *> cases[] = {
		{"/", "/"},
		{"/etc/config", "/etc/config"},
		{"//etc///config", "/etc/config"},
		{"/etc/./config/.", "/etc/config"},
		{"/etc/rore-uploads/../shadow", "/etc/shadow"},
		{"/../../etc/shadow", "/etc/shadow"},
		{"/a/b/c/../../d", "/a/d"},
		{"/..", "/"},
		{"/dev/", "/dev/"},
		{"/dev/tts/../", "/dev/"},
		{"/a/...", "/a/..."},
	};
	for (auto &[in, want] : cases)
		EXPECT_EQ(normalize_path(in).value_or("<none>"), want) << in;
	for (const char *bad : {"", "etc/shadow", "./x"})
		EXPECT_FALSE(normalize_path(bad)) << bad;
	// The explicit length keeps the NUL and the "b"; a C string would end at "/a" and be accepted.
	EXPECT_FALSE(normalize_path(std::string_view("/a\0b", 4)));
}

TEST(env_name_refused, loader_and_shell_variables)
{
	for (const char *n : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "PATH", "IFS", "ENV", "BASH_ENV",
			      "BASH_FUNC_x%%", "GCONV_PATH", "GLIBC_TUNABLES", "MALLOC_CHECK_", "LUA_INIT", "", "A=B"})
		EXPECT_TRUE(env_name_refused(n)) << n;
	// "LDAP" and "MYPATH" guard against matching too loosely on "LD" or "PATH".
	for (const char *n : {"FOO", "LANG", "TZ", "LDAP", "MYPATH"})
		EXPECT_FALSE(env_name_refused(n)) << n;
}
