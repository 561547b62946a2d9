// Word splitting shared by package files, delta files and `cfg batch`.
#include "internal.h"

namespace cfg_internal {

namespace {
bool blank(char c)
{
	// '\r' counts as a blank, so a line ending in CR LF leaves no CR in an unquoted last word.
	return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}
bool special(char c)
{
	// Each byte listed here has its own branch in next ahead of the plain run; one without a
	// branch would keep that loop from advancing.
	return blank(c) || c == '\n' || c == '\'' || c == '"' || c == '\\' || c == '\0';
}
} // namespace

void lexer::seek_line(int line)
{
	// Rescans from the start because the wanted line may lie behind pos_: an unterminated quote
	// leaves pos_ at the end of the text.
	pos_ = 0;
	line_ = 1;
	line_start_ = 0;
	while (line_ < line && pos_ < src_.size()) {
		if (src_[pos_++] == '\n')
			newline();
	}
	if (line_ < line)
		pos_ = src_.size();
}

int lexer::next(std::vector<token> &words, parse_error &err)
{
	words.clear();
	auto fail = [&](const char *reason, int line, int byte) {
		err.reason = reason;
		err.line = line;
		err.byte = byte;
		return -1;
	};

	for (;;) {
		// Between words.
		while (pos_ < src_.size() && blank(src_[pos_]))
			pos_++;
		// A last command without a newline is still returned; the call after it gives 0.
		if (pos_ >= src_.size())
			return words.empty() ? 0 : 1;
		char c = src_[pos_];
		if (c == '\n') {
			pos_++;
			newline();
			if (!words.empty())
				return 1;
			continue;
		}
		// Reached only between words, so a#b stays one word. The newline is left in place for the
		// branch above, which ends the command.
		if (c == '#') {
			while (pos_ < src_.size() && src_[pos_] != '\n')
				pos_++;
			continue;
		}
		if (c == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n') {
			// A continuation between words joins the lines.
			pos_ += 2;
			newline();
			continue;
		}

		token t;
		t.line = line_;
		t.byte = column();
		// Adjacent pieces join into one word: a'b c'"d" gives the text ab cd.
		while (pos_ < src_.size()) {
			c = src_[pos_];
			if (c == '\0')
				return fail("invalid character", line_, column());
			if (blank(c) || c == '\n')
				break;
			if (c == '\'') {
				int ql = line_, qb = column();
				size_t start = pos_ + 1;
				size_t end = src_.find('\'', start);
				if (end == std::string_view::npos) {
					pos_ = src_.size();
					return fail("unterminated quote", ql, qb);
				}
				// Everything up to the closing quote is literal.
				for (size_t i = start; i < end; i++) {
					if (src_[i] == '\0') {
						// column() measures from pos_, which does not move during this scan, so it
						// is set to the bad byte first.
						pos_ = i;
						return fail("invalid character", line_, column());
					}
					if (src_[i] == '\n') {
						line_++;
						line_start_ = i + 1;
					}
				}
				t.text.append(src_.data() + start, end - start);
				pos_ = end + 1;
				continue;
			}
			if (c == '"') {
				int ql = line_, qb = column();
				pos_++;
				for (;;) {
					if (pos_ >= src_.size())
						return fail("unterminated quote", ql, qb);
					c = src_[pos_++];
					// pos_ is already one past the byte, hence the 1 taken off the column.
					if (c == '\0')
						return fail("invalid character", line_, column() - 1);
					if (c == '"')
						break;
					if (c == '\n') {
						newline();
					} else if (c == '\\') {
						if (pos_ >= src_.size())
							return fail("unterminated quote", ql, qb);
						char n = src_[pos_];
						if (n == '\n') {
							pos_++;
							newline();
							continue;
						}
						// Before other bytes the backslash is kept: a quoted backslash and n yield
						// both characters.
						if (n == '\\' || n == '"' || n == '$' || n == '`') {
							pos_++;
							t.text += n;
							continue;
						}
					}
					t.text += c;
				}
				continue;
			}
			if (c == '\\') {
				if (pos_ + 1 >= src_.size())
					return fail("unfinished escape", line_, column());
				char n = src_[pos_ + 1];
				if (n == '\0')
					return fail("invalid character", line_, column() + 1);
				pos_ += 2;
				if (n == '\n') {
					newline();
					continue;
				}
				t.text += n;
				continue;
			}
			// A run of plain bytes.
			size_t start = pos_;
			while (pos_ < src_.size() && !special(src_[pos_]))
				pos_++;
			t.text.append(src_.data() + start, pos_ - start);
		}
		// Pushed even when its text is empty, so '' counts as a word and an option can have an
		// empty value.
		words.push_back(std::move(t));
	}
}

} // namespace cfg_internal
