/*
 * Turns text taken from a request into checked values: argument words, a folded absolute path, a
 * program path and a yes or no for a session id. Malformed input yields an empty optional or
 * false, never a partial result. The path work is purely textual except for bare program names,
 * which are looked up on disk.
 */
#include "xfer.h"

#include <sys/stat.h>
#include <unistd.h>

std::optional<std::vector<std::string>> xfer_split_command(std::string_view line)
{
	std::vector<std::string> words;
	std::string cur;
	bool in_word = false;
	size_t i = 0;
	while (i < line.size()) {
		char c = line[i];
		if (c == '\0')
			return std::nullopt;
		if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
			if (in_word)
				words.push_back(std::move(cur));
			cur.clear();
			in_word = false;
			++i;
			continue;
		}
		// Set even before a quote that adds nothing, so '' yields an empty word while plain blanks
		// yield none.
		in_word = true;
		if (c == '\'') {
			size_t end = line.find('\'', i + 1);
			if (end == std::string_view::npos)
				return std::nullopt;
			cur.append(line.substr(i + 1, end - i - 1));
			i = end + 1;
		} else if (c == '"') {
			++i;
			for (;;) {
				if (i >= line.size())
					return std::nullopt;
				char d = line[i];
				if (d == '"') {
					++i;
					break;
				}
				if (d == '\\' && i + 1 < line.size() &&
				    (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$' ||
				     line[i + 1] == '`' || line[i + 1] == '\n')) {
					// A backslash before a newline joins the lines and adds nothing. Before other
					// bytes, such as n, the test above fails and the backslash itself is kept.
					if (line[i + 1] != '\n')
						cur += line[i + 1];
					i += 2;
					continue;
				}
				if (d == '\0')
					return std::nullopt;
				cur += d;
				++i;
			}
		} else if (c == '\\') {
			if (i + 1 >= line.size())
				return std::nullopt;
			if (line[i + 1] != '\n')
				cur += line[i + 1];
			i += 2;
		} else {
			cur += c;
			++i;
		}
	}
	if (in_word)
		words.push_back(std::move(cur));
	// Catches a NUL inside single quotes or after a backslash, which the loop copies without
	// looking.
	for (const auto &w : words)
		if (w.find('\0') != std::string::npos)
			return std::nullopt;
	return words;
}

std::optional<std::string> xfer_normalize_path(std::string_view path)
{
	if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
		return std::nullopt;
	std::vector<std::string_view> segs;
	while (!path.empty()) {
		size_t slash = path.find('/');
		// Without a further slash the count is npos, so substr takes the whole rest.
		std::string_view seg = path.substr(0, slash);
		path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
		if (seg.empty() || seg == ".")
			continue;
		if (seg == "..") {
			if (!segs.empty())
				segs.pop_back();
			continue;
		}
		segs.push_back(seg);
	}
	std::string out;
	for (auto s : segs) {
		out += '/';
		out += s;
	}
	return out.empty() ? std::string("/") : out;
}

std::optional<std::string> xfer_resolve_program(const std::string &name)
{
	if (name.empty())
		return std::nullopt;
	if (name.front() == '/')
		return xfer_normalize_path(name);
	if (name.find('/') != std::string::npos || name == "." || name == "..")
		return std::nullopt;
	for (const char *dir : {"/bin", "/usr/bin", "/sbin", "/usr/sbin"}) {
		std::string p = std::string(dir) + "/" + name;
		struct stat st;
		// stat follows links, so an applet link to a regular program counts, while the path
		// returned is still the link's.
		if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0)
			return p;
	}
	return std::nullopt;
}

bool xfer_valid_session(std::string_view sid)
{
	if (sid.size() != 32)
		return false;
	for (char c : sid)
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
			return false;
	return true;
}
