// jsonsh: the helper program of the shell JSON library jsonsh.sh.
//
//   jsonsh -r [FILE]   read JSON (from FILE or standard input) and print the
//                      shell assignments that hold it as the library's
//                      document; every value is single-quoted, so the output
//                      is safe to eval whatever the JSON contains
//   jsonsh -w [-i]     read the library's variables as NUL-separated name and
//                      value pairs on standard input and print the document
//                      as JSON (-i: indented)
//
// Exits 1 with a message on standard error when the input is not what it
// should be; nothing is printed on standard output then.
#include "jsonsh.h"

#include <libvane/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace {

int usage()
{
	std::cerr << "usage: jsonsh -r [FILE] | jsonsh -w [-i]\n";
	return 2;
}

int fail(const std::string &msg)
{
	vane::log_msg(vane::severity::err, "%s", msg.c_str());
	return 1;
}

bool read_all(std::istream &in, std::string &text)
{
	std::ostringstream ss;
	ss << in.rdbuf();
	text = ss.str();
	return !in.bad();
}

int read_json(const char *file)
{
	std::string text;
	if (file && std::strcmp(file, "-") != 0) {
		std::ifstream in(file, std::ios::binary);
		if (!in) {
			vane::log_errno(vane::severity::err, errno, "open", "cannot open %s", file);
			return 1;
		}
		if (!read_all(in, text))
			return fail(std::string("cannot read ") + file);
	} else if (!read_all(std::cin, text)) {
		return fail("cannot read standard input");
	}
	std::string out, err;
	if (!jsonsh::json_to_shell(text, out, err))
		return fail(err);
	std::fwrite(out.data(), 1, out.size(), stdout);
	return std::fflush(stdout) == 0 ? 0 : fail("cannot write the output");
}

int write_json(bool pretty)
{
	std::string text;
	if (!read_all(std::cin, text))
		return fail("cannot read standard input");
	std::map<std::string, std::string, std::less<>> vars;
	std::size_t pos = 0;
	while (pos < text.size()) {
		std::size_t name_end = text.find('\0', pos);
		std::size_t value_end = name_end == std::string::npos ? name_end : text.find('\0', name_end + 1);
		if (value_end == std::string::npos)
			return fail("truncated variable list on standard input");
		vars.insert_or_assign(text.substr(pos, name_end - pos),
				      text.substr(name_end + 1, value_end - name_end - 1));
		pos = value_end + 1;
	}
	std::string out, err;
	if (!jsonsh::vars_to_json(vars, pretty, out, err))
		return fail(err);
	out += '\n';
	std::fwrite(out.data(), 1, out.size(), stdout);
	return std::fflush(stdout) == 0 ? 0 : fail("cannot write the output");
}

} // namespace

int main(int argc, char **argv)
{
	std::ios::sync_with_stdio(false);
	vane::log_open("jsonsh", vane::log_to_stderr);
	if (argc >= 2 && std::strcmp(argv[1], "-r") == 0 && argc <= 3)
		return read_json(argc == 3 ? argv[2] : nullptr);
	if (argc >= 2 && std::strcmp(argv[1], "-w") == 0) {
		if (argc == 2)
			return write_json(false);
		if (argc == 3 && std::strcmp(argv[2], "-i") == 0)
			return write_json(true);
	}
	return usage();
}
