// The program a process runs, for telling this system's own helpers from a
// process that merely reuses a pid found in a file.
#pragma once

#include <string>
#include <string_view>
#include <unistd.h>

namespace rore {

// The target of a /proc/<pid>/exe link (`proc` is the link's path), without
// the mark of a replaced file; empty when it cannot be read.
inline std::string exe_path(const std::string &proc)
{
	char buf[4096];
	ssize_t n = readlink(proc.c_str(), buf, sizeof buf - 1);
	if (n <= 0)
		return {};
	std::string s(buf, static_cast<std::size_t>(n));
	constexpr std::string_view deleted = " (deleted)";
	if (s.ends_with(deleted))
		s.resize(s.size() - deleted.size());
	return s;
}

} // namespace rore
