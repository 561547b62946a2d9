// vane::json_scan: a byte-at-a-time check of a JSON text, run beside json-c.
//
// json-c cuts an object key at an escaped NUL ("a\u0000b" becomes "a", so two
// keys can silently merge), clamps integers outside the 64-bit ranges and,
// even in its strict mode, takes forms that are not JSON (single quotes, raw
// control characters in strings, "-01", "1.", ".5"). The scanner sees the
// same bytes, in as many chunks as the caller has, and reports the first of
// these faults with a plain message; everything else it leaves to json-c.
//
//   strict  the whole RFC 8259 grammar: literals, numbers, strings, escapes,
//           white space; otherwise only the structure json-c itself accepts
//           (both quote characters, comments) is followed.
//   ints    the range integers (numbers without fraction or exponent) must
//           lie in: int64_only [INT64_MIN, INT64_MAX], int64_or_uint64 up to
//           UINT64_MAX, or any (the caller keeps numbers as doubles).
//
// Header-only and trivially copyable (a fixed nesting stack), so it can live
// inside a Lua userdata. No allocation, no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vane {

class json_scan {
      public:
	enum class result { more, done, bad };
	enum class int_range { any, int64_only, int64_or_uint64 };

	// Nesting deeper than this is refused (json-c's own limit is lower).
	static constexpr unsigned max_depth = 1024;

	json_scan(bool strict, int_range ints) : strict_(strict), ints_(ints) {}

	// Scans a chunk. done: the top-level value ended inside this chunk
	// (bytes after it are not looked at); more: it needs more input; bad:
	// error() says why. Once done or bad, further calls change nothing.
	result feed(std::string_view chunk)
	{
		for (char ch : chunk) {
			if (res_ != result::more)
				break;
			step(static_cast<unsigned char>(ch));
		}
		return res_;
	}

	// End of data: finishes a number still open at the top level.
	result finish()
	{
		if (res_ == result::more) {
			if (st_ == st::number || st_ == st::scalar)
				end_scalar();
			if (res_ == result::more && st_ == st::after_value && depth_ == 0)
				res_ = result::done;
			else if (res_ == result::more)
				fail("unexpected end of data");
		}
		return res_;
	}

	const char *error() const { return err_; }

      private:
	enum class st : std::uint8_t {
		value,        // a value is expected
		key_or_end,   // after '{'
		key,          // after ',' in an object
		value_or_end, // after '['
		colon,        // after a key
		after_value,  // ',' or a closing bracket (or the end)
		string,
		escape,
		unicode,
		number,
		literal,
		scalar, // lenient: a bare word or number, left to json-c
		comment_start,
		comment_line,
		comment_block,
		comment_block_star,
	};
	// Number sub-states (strict grammar).
	enum class num : std::uint8_t { sign, zero, intpart, dot, frac, exp, exp_sign, exp_digits };

	bool strict_;
	int_range ints_;
	result res_ = result::more;
	const char *err_ = nullptr;
	st st_ = st::value;
	st resume_ = st::value; // where a comment returns to
	unsigned depth_ = 0;
	std::uint64_t objects_[max_depth / 64] = {}; // bit set: that level is an object
	// strings
	char quote_ = '"';
	bool in_key_ = false;
	unsigned hex_left_ = 0;
	unsigned hex_value_ = 0;
	// numbers
	num num_ = num::sign;
	bool negative_ = false;
	bool integer_ = true;
	bool overflow_ = false;
	std::uint64_t magnitude_ = 0;
	// literals
	const char *lit_ = nullptr;

	void fail(const char *why)
	{
		res_ = result::bad;
		err_ = why;
	}

	static bool is_ws(unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
	static bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }
	static int hex(unsigned c)
	{
		if (is_digit(c))
			return static_cast<int>(c - '0');
		if (c >= 'a' && c <= 'f')
			return static_cast<int>(c - 'a' + 10);
		if (c >= 'A' && c <= 'F')
			return static_cast<int>(c - 'A' + 10);
		return -1;
	}
	bool top_is_object() const
	{
		return depth_ > 0 && (objects_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64) & 1u) != 0;
	}

	void push(bool object)
	{
		if (depth_ >= max_depth) {
			fail("nesting too deep");
			return;
		}
		std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
		if (object)
			objects_[depth_ / 64] |= bit;
		else
			objects_[depth_ / 64] &= ~bit;
		++depth_;
	}

	void value_ended()
	{
		st_ = st::after_value;
		if (depth_ == 0)
			res_ = result::done;
	}

	// Skips white space and (when lenient) comments; true when c was one.
	bool skip(unsigned c)
	{
		if (is_ws(c))
			return true;
		if (!strict_ && c == '/') {
			resume_ = st_;
			st_ = st::comment_start;
			return true;
		}
		return false;
	}

	void start_string(unsigned c, bool key)
	{
		quote_ = static_cast<char>(c);
		in_key_ = key;
		st_ = st::string;
	}

	bool is_quote(unsigned c) const { return c == '"' || (!strict_ && c == '\''); }

	void start_value(unsigned c)
	{
		if (c == '{') {
			push(true);
			st_ = st::key_or_end;
		} else if (c == '[') {
			push(false);
			st_ = st::value_or_end;
		} else if (is_quote(c)) {
			start_string(c, false);
		} else if (c == '-' || is_digit(c)) {
			negative_ = c == '-';
			integer_ = true;
			overflow_ = false;
			magnitude_ = 0;
			if (strict_) {
				num_ = negative_ ? num::sign : (c == '0' ? num::zero : num::intpart);
				st_ = st::number;
			} else {
				st_ = st::scalar;
			}
			if (!negative_)
				add_digit(c);
		} else if (strict_ && (c == 't' || c == 'f' || c == 'n')) {
			lit_ = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
			st_ = st::literal;
		} else if (strict_) {
			fail("unexpected character");
		} else if (c == '}' || c == ']' || c == ',' || c == ':') {
			close_or_separate(c); // let json-c judge "[,]" and the like
		} else {
			integer_ = false;
			st_ = st::scalar;
		}
	}

	void add_digit(unsigned c)
	{
		std::uint64_t d = c - '0';
		if (magnitude_ > (UINT64_MAX - d) / 10)
			overflow_ = true;
		else
			magnitude_ = magnitude_ * 10 + d;
	}

	// A number (or lenient bare word) ended; c is reprocessed by the caller.
	void end_scalar()
	{
		if (st_ == st::number &&
		    !(num_ == num::zero || num_ == num::intpart || num_ == num::frac || num_ == num::exp_digits)) {
			fail("malformed number");
			return;
		}
		if (integer_ && ints_ != int_range::any) {
			bool ok;
			if (negative_)
				ok = !overflow_ && magnitude_ <= std::uint64_t{1} << 63;
			else if (ints_ == int_range::int64_only)
				ok = !overflow_ && magnitude_ <= INT64_MAX;
			else
				ok = !overflow_;
			if (!ok) {
				fail("integer out of range");
				return;
			}
		}
		value_ended();
	}

	void close_or_separate(unsigned c)
	{
		if (c == ',' && depth_ > 0) {
			st_ = top_is_object() ? st::key : st::value;
		} else if ((c == '}' && top_is_object()) || (c == ']' && depth_ > 0 && !top_is_object())) {
			--depth_;
			value_ended();
		} else if (c == ':' && !strict_) {
			st_ = st::value; // json-c decides whether it belongs there
		} else {
			fail("unexpected character");
		}
	}

	void number_step(unsigned c)
	{
		switch (num_) {
		case num::sign:
			if (!is_digit(c))
				return fail("malformed number");
			num_ = c == '0' ? num::zero : num::intpart;
			add_digit(c);
			return;
		case num::zero:
		case num::intpart:
			if (is_digit(c) && num_ == num::intpart) {
				add_digit(c);
				return;
			}
			if (is_digit(c))
				return fail("malformed number"); // a leading zero
			break;
		case num::dot:
			if (!is_digit(c))
				return fail("malformed number");
			num_ = num::frac;
			return;
		case num::frac:
			if (is_digit(c))
				return;
			break;
		case num::exp:
			if (c == '+' || c == '-') {
				num_ = num::exp_sign;
				return;
			}
			[[fallthrough]];
		case num::exp_sign:
			if (!is_digit(c))
				return fail("malformed number");
			num_ = num::exp_digits;
			return;
		case num::exp_digits:
			if (is_digit(c))
				return;
			break;
		}
		if (c == '.' && (num_ == num::zero || num_ == num::intpart)) {
			num_ = num::dot;
			integer_ = false;
			return;
		}
		if ((c == 'e' || c == 'E') && (num_ == num::zero || num_ == num::intpart || num_ == num::frac)) {
			num_ = num::exp;
			integer_ = false;
			return;
		}
		end_scalar();
		if (res_ == result::more)
			step(c);
	}

	void step(unsigned c)
	{
		switch (st_) {
		case st::value:
			if (!skip(c))
				start_value(c);
			return;
		case st::value_or_end:
			if (skip(c))
				return;
			if (c == ']') {
				--depth_;
				value_ended();
			} else {
				start_value(c);
			}
			return;
		case st::key_or_end:
		case st::key:
			if (skip(c))
				return;
			if (is_quote(c))
				start_string(c, true);
			else if (c == '}' && (st_ == st::key_or_end || !strict_))
				close_or_separate(c);
			else
				fail(strict_ ? "expected a quoted key" : "unexpected character");
			return;
		case st::colon:
			if (skip(c))
				return;
			if (c == ':')
				st_ = st::value;
			else
				fail("expected ':'");
			return;
		case st::after_value:
			if (skip(c))
				return;
			if (depth_ == 0)
				return fail("text after the value");
			close_or_separate(c);
			return;
		case st::string:
			if (c == static_cast<unsigned char>(quote_)) {
				if (in_key_)
					st_ = st::colon;
				else
					value_ended();
			} else if (c == '\\') {
				st_ = st::escape;
			} else if (strict_ && c < 0x20) {
				fail("control character in a string");
			}
			return;
		case st::escape:
			if (c == 'u') {
				hex_left_ = 4;
				hex_value_ = 0;
				st_ = st::unicode;
			} else if (strict_ && !(c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
						c == 'r' || c == 't')) {
				fail("bad escape in a string");
			} else {
				st_ = st::string;
			}
			return;
		case st::unicode: {
			int h = hex(c);
			if (h < 0) {
				if (strict_)
					return fail("bad \\u escape in a string");
				st_ = st::string; // json-c reports it
				return step(c);
			}
			hex_value_ = hex_value_ << 4 | static_cast<unsigned>(h);
			if (--hex_left_ == 0) {
				if (in_key_ && hex_value_ == 0)
					return fail("an object key holds a NUL character");
				st_ = st::string;
			}
			return;
		}
		case st::number:
			number_step(c);
			return;
		case st::scalar:
			if (is_ws(c) || c == ',' || c == '}' || c == ']' || c == ':' || c == '/' || is_quote(c)) {
				end_scalar();
				if (res_ == result::more)
					step(c);
			} else if (is_digit(c) && integer_) {
				add_digit(c);
			} else {
				integer_ = false;
			}
			return;
		case st::literal:
			if (c != static_cast<unsigned char>(*lit_))
				return fail("unexpected character");
			if (*++lit_ == '\0')
				value_ended();
			return;
		case st::comment_start:
			if (c == '*')
				st_ = st::comment_block;
			else if (c == '/')
				st_ = st::comment_line;
			else
				fail("unexpected character");
			return;
		case st::comment_line:
			if (c == '\n')
				st_ = resume_;
			return;
		case st::comment_block:
			if (c == '*')
				st_ = st::comment_block_star;
			return;
		case st::comment_block_star:
			st_ = c == '/' ? resume_ : c == '*' ? st::comment_block_star : st::comment_block;
			return;
		}
	}
};

} // namespace vane
