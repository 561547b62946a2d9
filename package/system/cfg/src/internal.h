// Internal interfaces shared by the configuration store's modules.
#pragma once

#include <cfg/cfg.h>
#include <libvane/reader.h>

#include <string>
#include <string_view>
#include <vector>

namespace cfg_internal {

// One word of a command with the position of its first byte.
struct token {
	std::string text;
	int line = 0;
	int byte = 0;
};

struct parse_error {
	std::string reason;
	int line = 0;
	int byte = 0;
};

// Splits text into commands: words separated by blanks, a command ending at
// an unquoted newline. Quoting follows the POSIX shell: '...' literal,
// "..." with backslash escaping $ ` " \ and newline, a backslash outside
// quotes escapes the next byte; '#' at the start of a word comments out the
// rest of the line.
class lexer {
      public:
	explicit lexer(std::string_view src) : src_(src) {}
	// The tokens point into src: not over a temporary string.
	template <vane::temporary_buffer R>
	explicit lexer(R &&) = delete;
	// 1 and the command's words, 0 at the end, -1 and the error.
	int next(std::vector<token> &words, parse_error &err);
	// Continues at the start of that line (after an error in lenient mode).
	void seek_line(int line);
	int line() const { return line_; }
	// Bytes consumed so far.
	size_t offset() const { return pos_; }

      private:
	std::string_view src_;
	size_t pos_ = 0;
	int line_ = 1;
	size_t line_start_ = 0;
	int column() const { return int(pos_ - line_start_) + 1; }
	void newline()
	{
		line_++;
		line_start_ = pos_;
	}
};

// Parses package-file syntax. With single_name set the text is one package
// of that name (package lines ignored); otherwise each "package" line opens
// the next package (a second block of one name continues it). Anonymous
// names are generated when the text ends.
int parse_packages(cfg_context *ctx, std::string_view text, std::string_view file, const char *single_name, bool strict,
		   std::vector<std::unique_ptr<cfg_package>> &out);

// Parses delta-file text into records. Strict always: a bad record is an
// error; an unterminated last record (a writer that died mid-append) is
// dropped.
int parse_deltas(cfg_context *ctx, std::string_view text, std::string_view file, std::vector<cfg_delta> &out);

// Length of the leading part of delta-file text made of complete records
// (each ended by its newline); what follows is a cut-off tail.
size_t deltas_complete_length(std::string_view text);

// Replays one record. Returns false when its target does not exist (the
// record is skipped).
bool apply_delta(cfg_package *pkg, const cfg_delta &d);

// Gives every anonymous section without a name its generated name.
void name_anonymous(cfg_package *pkg);
// A fresh generated name for a new anonymous section of the type.
std::string new_anonymous_name(cfg_package *pkg, std::string_view type, size_t index, const cfg_section *content);

int set_error(cfg_context *ctx, int err, std::string reason = {}, std::string file = {}, int line = 0, int byte = 0);

// Whole-file helpers; return CFG_OK, CFG_ERR_NOTFOUND or CFG_ERR_IO.
int read_file(cfg_context *ctx, const std::string &path, std::string &out);

cfg_section *find_section(cfg_package *pkg, std::string_view name);
long section_index(const cfg_package *pkg, const cfg_section *s);

} // namespace cfg_internal
