// cgi-xfer: the web server's file and exec gateway, run as a CGI program
// under two names: cgi-exec runs a command for a session that holds the
// exec right on it, cgi-upload stores an uploaded file for a session that
// holds the upload right and the write right on its path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Splits a command line into words the way a shell quotes them, with no
// expansion at all: blanks separate words; '...' keeps everything; "..."
// keeps everything but a backslash before " \ $ ` or a newline; a
// backslash elsewhere takes the next byte as it is. Nothing when a quote is
// left open, the line ends in a backslash, or a word holds a NUL.
std::optional<std::vector<std::string>> xfer_split_command(std::string_view line);

// An absolute path with "//", "." and ".." folded ("..' stops at "/");
// nothing for a relative or empty path or one holding a NUL.
std::optional<std::string> xfer_normalize_path(std::string_view path);

// A bare program name looked up in /bin, /usr/bin, /sbin and /usr/sbin
// (the first executable file), an absolute path normalised; nothing for
// anything else. Links are not resolved: the right is granted on the path
// the caller names, as BusyBox applets are links to one program.
std::optional<std::string> xfer_resolve_program(const std::string &name);

// A session id: 32 lower-case hex digits.
bool xfer_valid_session(std::string_view sid);
