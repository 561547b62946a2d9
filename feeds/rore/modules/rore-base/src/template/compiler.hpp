// The template compiler: template text to Lua source, one piece per call so
// that the Lua loader can read it as a stream.
//
// Text becomes write("..."), <%= e %> write(tostring( e or "")), <%:msg%>
// and <%_msg%> the text translated at compile time (HTML-escaped or not),
// <%+name%> include("name"), <%# ... %> nothing, any other tag its code.
// "<%-" trims the whitespace before the tag, "-%>" the whitespace after it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rore_tmpl {

enum class chunk_kind : std::uint8_t {
	initial,
	text,
	comment,
	expression,
	include,
	translation,
	raw_translation,
	code,
	end,
};

struct chunk_span {
	std::size_t start = 0;
	std::size_t end = 0;
	chunk_kind kind = chunk_kind::initial;
	std::size_t line = 0; // generated-code lines before this chunk's code
};

// Returned in place of the Lua source when a tag is not closed: the loader
// fails on it, and template_error reports the missing "%>".
constexpr char unterminated_mark = '\x1b';

class template_state {
      public:
	template_state() noexcept = default;
	~template_state();
	template_state(const template_state &) = delete;
	template_state &operator=(const template_state &) = delete;

	// Maps the file read-only; false with errno set when it cannot be
	// examined, opened or mapped (EINVAL for an empty file, EFBIG past 4 GiB).
	bool template_open(const char *path);
	// Compiles text the caller keeps alive; false with EINVAL without text.
	bool template_string(const char *text, std::size_t len);

	// The next piece of Lua source; false at the end. Throws std::bad_alloc.
	bool template_reader(std::string_view &piece);

	// The position and message of a load failure from the loader's message
	// (nullptr when it gave none): "Syntax error in <name>:<line>: <text>",
	// cut to 1,023 bytes. Returns the message length; never allocates.
	std::size_t template_error(const char *loader_message, int &line, char (&out)[1024]) const;

	const std::string &name() const { return name_; }

      private:
	void scan();
	void format(std::string &out);

	std::string_view src_;
	void *map_ = nullptr;
	std::size_t map_len_ = 0;
	std::string name_ = "[string]";
	std::size_t pos_ = 0;
	std::string out_;
	std::size_t line_ = 0;
	bool in_tag_ = false;
	bool strip_before_ = false;
	bool strip_after_ = false;
	bool failed_ = false;
	chunk_span prev_;
	chunk_span cur_;
};

} // namespace rore_tmpl
