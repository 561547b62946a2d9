/*
 * Streams Lua source from a template that is either mapped from disk or borrowed from the caller.
 * One of the two opening methods has to supply the text first; then each template_reader call
 * moves the scan by one chunk and formats the chunk found before it. This lag lets a text chunk be
 * written after the tag behind it has been read, with its request to trim. A tag without an end
 * sets a failure flag that stops the stream and steers the error report.
 */
#include "compiler.hpp"

#include "escape.hpp"
#include "rmo.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rore_tmpl {

namespace {

bool is_ws(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// Message and context of a translation tag: the message ends at the first
// '|' not preceded by a backslash (the backslash stays).
void split_context(std::string_view body, std::string_view &msg, std::string_view &ctx, bool &has_ctx)
{
	// "a\|b|c" splits into "a\|b" and "c". A trailing '|' gives an empty context, which has_ctx
	// keeps apart from no context at all.
	for (std::size_t i = 0; i < body.size(); ++i) {
		if (body[i] == '|' && (i == 0 || body[i - 1] != '\\')) {
			msg = body.substr(0, i);
			ctx = body.substr(i + 1);
			has_ctx = true;
			return;
		}
	}
	msg = body;
	has_ctx = false;
}

void luastr_translate(std::string &out, std::string_view body, bool html)
{
	std::string_view msg, ctx, tr;
	bool has_ctx = false;
	split_context(body, msg, ctx, has_ctx);
	if (rmo_translate_ctxt(msg, has_ctx ? &ctx : nullptr, tr) == rmo_found)
		luastr_escape(out, tr, html);
	else
		luastr_escape(out, body, html);
}

} // namespace

template_state::~template_state()
{
	if (map_)
		munmap(map_, map_len_);
}

bool template_state::template_open(const char *path)
{
	int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st {};
	bool ok = fstat(fd, &st) == 0;
	if (ok && st.st_size <= 0) {
		errno = EINVAL;
		ok = false;
	} else if (ok && static_cast<std::uint64_t>(st.st_size) > UINT32_MAX) {
		errno = EFBIG;
		ok = false;
	}
	void *map = MAP_FAILED;
	if (ok)
		map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
	// close may change errno, so the cause of a failed fstat, size check or mmap is kept across
	// it. The mapping outlives the descriptor.
	int saved = errno;
	::close(fd);
	errno = saved;
	if (map == MAP_FAILED)
		return false;
	map_ = map;
	map_len_ = static_cast<std::size_t>(st.st_size);
	src_ = std::string_view(static_cast<const char *>(map), map_len_);
	name_ = path;
	return true;
}

bool template_state::template_string(const char *text, std::size_t len)
{
	// A length of zero is accepted here, while an empty file is refused by template_open.
	if (!text || len > UINT32_MAX) {
		errno = EINVAL;
		return false;
	}
	src_ = std::string_view(text, len);
	return true;
}

// Finds the next chunk from the scan position.
void template_state::scan()
{
	if (!in_tag_) {
		std::size_t start = pos_;
		if (strip_after_)
			while (start < src_.size() && is_ws(src_[start]))
				++start;
		auto open = src_.find("<%", pos_);
		if (open != std::string_view::npos) {
			cur_ = {std::min(start, open), open, chunk_kind::text, 0};
			pos_ = open + 2;
			in_tag_ = true;
		} else if (start < src_.size()) {
			cur_ = {start, src_.size(), chunk_kind::text, 0};
			pos_ = src_.size();
		} else {
			cur_ = {src_.size(), src_.size(), chunk_kind::end, 0};
			pos_ = src_.size();
		}
		return;
	}
	auto close = src_.find("%>", pos_);
	if (close == std::string_view::npos) {
		failed_ = true;
		return;
	}
	std::size_t s = pos_, e = close;
	strip_before_ = strip_after_ = false;
	// Blanks are skipped only after the dash, so "<%- =x%>" is an expression while "<% =x%>" is
	// plain code.
	if (s < e && src_[s] == '-') {
		strip_before_ = true;
		++s;
		while (s < e && is_blank(src_[s]))
			++s;
	}
	// In "<%-%>" the single dash has already been used for the left side, so s equals e and
	// nothing is trimmed on the right.
	if (s < e && src_[e - 1] == '-') {
		strip_after_ = true;
		--e;
	}
	chunk_kind kind = chunk_kind::code;
	if (s < e) {
		switch (src_[s]) {
		case ':':
			kind = chunk_kind::translation;
			break;
		case '_':
			kind = chunk_kind::raw_translation;
			break;
		case '=':
			kind = chunk_kind::expression;
			break;
		case '+':
			kind = chunk_kind::include;
			break;
		case '#':
			kind = chunk_kind::comment;
			break;
		default:
			break;
		}
		if (kind != chunk_kind::code)
			++s;
	}
	cur_ = {s, e, kind, 0};
	pos_ = close + 2;
	in_tag_ = false;
}

void template_state::format(std::string &out)
{
	chunk_span &c = prev_;
	c.line = line_;
	std::size_t e = c.end;
	if (strip_before_ && c.kind == chunk_kind::text)
		while (e > c.start && is_ws(src_[e - 1]))
			--e;
	std::string_view body = src_.substr(c.start, e - c.start);
	// A Lua reader signals the end with an empty piece, so a chunk that produces nothing must
	// still yield a space.
	if (body.empty() || c.kind == chunk_kind::comment || c.kind == chunk_kind::initial) {
		out = " ";
		return;
	}
	switch (c.kind) {
	case chunk_kind::text:
		out = "write(\"";
		luastr_escape(out, body, false);
		out += "\")";
		break;
	case chunk_kind::include:
		out = "include(\"";
		luastr_escape(out, body, false);
		out += "\")";
		break;
	case chunk_kind::translation:
	case chunk_kind::raw_translation:
		out = "write(\"";
		luastr_translate(out, body, c.kind == chunk_kind::translation);
		out += "\")";
		break;
	case chunk_kind::expression:
		// The added or "" makes a nil or false expression print nothing.
		out = "write(tostring(";
		out.append(body);
		out += " or \"\"))";
		line_ += static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
		break;
	default: // code
		out.assign(body);
		// Keeps the code from running into the next piece, as in "x = y" followed by "write(".
		out += ' ';
		line_ += static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
		break;
	}
}

bool template_state::template_reader(std::string_view &piece)
{
	if (failed_)
		return false;
	// For "Hi <%=n%>" the calls yield a space for the initial chunk, write("Hi "),
	// write(tostring(n or "")) and then false. The piece points into out_ and is valid until the
	// next call.
	prev_ = cur_;
	out_.clear();
	scan();
	if (failed_) {
		out_.assign(1, unterminated_mark);
		piece = out_;
		return true;
	}
	if (prev_.kind == chunk_kind::end)
		return false;
	format(out_);
	piece = out_;
	return true;
}

std::size_t template_state::template_error(const char *loader_message, int &line, char (&out)[1024]) const
{
	std::string_view msg = loader_message ? loader_message : "";
	std::string_view text = msg;
	long chunk_line = 0;
	std::size_t position = prev_.start;
	if (auto at = msg.find("]:"); at != std::string_view::npos) {
		chunk_line = std::strtol(msg.data() + at + 2, nullptr, 10) - static_cast<long>(prev_.line);
		auto sp = msg.find(' ', at + 2);
		text = sp == std::string_view::npos ? std::string_view() : msg.substr(sp + 1);
	}
	// Lua 5.1 names the mark byte, 0x1b, as char(27) in its message.
	if (failed_ || msg.find("'char(27)'") != std::string_view::npos) {
		text = "'%>' expected before end of file";
		position = src_.size();
		chunk_line = 0;
	}
	position = std::min(position, src_.size());
	long lf =
		static_cast<long>(std::count(src_.begin(), src_.begin() + static_cast<std::ptrdiff_t>(position), '\n'));
	line = static_cast<int>(
		std::clamp(lf + chunk_line, static_cast<long>(INT32_MIN), static_cast<long>(INT32_MAX)));
	int n = std::snprintf(out, sizeof out, "Syntax error in %s:%d: %.*s", name_.c_str(), line,
			      static_cast<int>(std::min<std::size_t>(text.size(), sizeof out)), text.data());
	// snprintf returns the uncut length, so the result is capped at the 1023 bytes stored.
	return n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof out - 1);
}

} // namespace rore_tmpl
