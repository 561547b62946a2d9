// Text escaping for templates and pages. Each routine appends its result to
// `out`, any type with `out += char`, `out += const char *` and
// `out.append(std::string_view)` (std::string, or a Lua buffer adapter).
#pragma once

#include <cstddef>
#include <string_view>

namespace rore_tmpl {

namespace detail {

inline bool is_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_cont(unsigned char c)
{
	return (c & 0xC0) == 0x80;
}

// The reference for a markup character, or nullptr.
inline const char *markup_ref(unsigned char c)
{
	switch (c) {
	case '"':
		return "&#34;";
	case '&':
		return "&#38;";
	case '\'':
		return "&#39;";
	case '<':
		return "&#60;";
	case '>':
		return "&#62;";
	default:
		return nullptr;
	}
}

// One UTF-8 sequence from a lead byte at text[i] (>= 0x80): copied when
// valid, else one "?" for every byte counted. Returns the bytes consumed.
template <class Out>
std::size_t utf8_one(Out &out, std::string_view text, std::size_t i)
{
	auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
	unsigned char lead = at(i);
	std::size_t want = 0;
	if ((lead & 0xE0) == 0xC0)
		want = 2;
	else if ((lead & 0xF0) == 0xE0)
		want = 3;
	else if ((lead & 0xF8) == 0xF0)
		want = 4;
	else if ((lead & 0xFC) == 0xF8)
		want = 5;
	else if ((lead & 0xFE) == 0xFC)
		want = 6;
	if (want == 0) { // stray continuation byte, 0xFE, 0xFF
		out += '?';
		return 1;
	}
	std::size_t n = 1;
	while (n < want + 1 && i + n < text.size() && detail::is_cont(at(i + n)))
		++n;
	bool ok = n == want && want <= 4;
	if (ok) {
		unsigned char b1 = at(i + 1);
		bool overlong =
			lead == 0xC0 || lead == 0xC1 || (lead == 0xE0 && b1 <= 0x9F) || (lead == 0xF0 && b1 <= 0x8F);
		bool surrogate = lead == 0xED && b1 >= 0xA0;
		bool nonchar = lead == 0xEF && b1 == 0xBF && (at(i + 2) == 0xBE || at(i + 2) == 0xBF);
		ok = !overlong && !surrogate && !nonchar;
	}
	if (ok)
		out.append(text.substr(i, n));
	else
		out += '?';
	return n;
}

} // namespace detail

// Text made safe inside a double-quoted Lua string literal; with `html`,
// also safe as HTML character data (" & ' < > as numeric references).
// A carriage return is copied as it is.
template <class Out>
void luastr_escape(Out &out, std::string_view text, bool html)
{
	for (char ch : text) {
		auto c = static_cast<unsigned char>(ch);
		if (c == '\\')
			out += "\\\\";
		else if (c == '\n')
			out += "\\n";
		else if (c == '"')
			out += html ? "&#34;" : "\\\"";
		else if (const char *ref = html ? detail::markup_ref(c) : nullptr)
			out += ref;
		else
			out += ch;
	}
}

// Invalid UTF-8 sequences (and NUL bytes) replaced by "?".
template <class Out>
void utf8_sanitise(Out &out, std::string_view text)
{
	for (std::size_t i = 0; i < text.size();) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c == 0) {
			out += '?';
			++i;
		} else if (c < 0x80) {
			out += static_cast<char>(c);
			++i;
		} else {
			i += detail::utf8_one(out, text, i);
		}
	}
}

// HTML character data: control bytes dropped (tab, line feed and carriage
// return kept), markup characters as references, UTF-8 sanitised.
template <class Out>
void pcdata(Out &out, std::string_view text)
{
	for (std::size_t i = 0; i < text.size();) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c >= 0x80) {
			i += detail::utf8_one(out, text, i);
			continue;
		}
		++i;
		if (c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F)
			continue;
		if (const char *ref = detail::markup_ref(c))
			out += ref;
		else
			out += static_cast<char>(c);
	}
}

// Tags removed, whitespace runs kept to their first character, markup
// characters as references.
template <class Out>
void striptags(Out &out, std::string_view text)
{
	bool last_space = true; // whitespace at the start is dropped
	for (std::size_t i = 0; i < text.size(); ++i) {
		auto c = static_cast<unsigned char>(text[i]);
		if (c == '<' && i + 2 < text.size()) {
			auto next = static_cast<unsigned char>(text[i + 1]);
			bool letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
			if (next == '/' || letter) {
				auto close = text.find('>', i + 1);
				if (close == std::string_view::npos)
					continue; // the '<' is dropped
				if (!last_space) {
					out += ' ';
					last_space = true;
				}
				i = close;
				continue;
			}
		}
		if (detail::is_space(c)) {
			if (!last_space)
				out += static_cast<char>(c);
			last_space = true;
			continue;
		}
		last_space = false;
		if (const char *ref = detail::markup_ref(c))
			out += ref;
		else
			out += static_cast<char>(c);
	}
}

} // namespace rore_tmpl
