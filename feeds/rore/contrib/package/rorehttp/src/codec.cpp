// Percent-encoding, percent-decoding and the header-attribute grammar, plus
// the small helpers both parsers share.
#include "rorehttp.h"

#include "internal.h"

#include <libvane/text.h>

#include <cstdarg>

namespace rorehttp {

namespace {
// Encodes and decodes percent-escapes, finds attributes in header values and formats the trace and
// error texts the parsers share. Encoding and decoding work in two passes over the input, the
// first counting the output and the second filling an allocation of that size plus a terminator.
// Attribute lookup has two steps: find_attribute returns a view into the caller's text without
// allocating, and attribute_value turns that view into an owned, decoded copy. Results handed out
// as plain char pointers belong to the caller, and null can mean a failed allocation as well as no
// result.
void *default_realloc(void *p, std::size_t n) noexcept
{
	return std::realloc(p, n);
}
} // namespace

// heap_free calls std::free directly, so a replacement must return memory that std::free accepts.
realloc_hook heap_realloc = default_realloc;

// Folds only ASCII A to Z, whatever the locale; bytes above 127 must match exactly.
bool iequals(std::string_view a, std::string_view b) noexcept
{
	if (a.size() != b.size())
		return false;
	for (std::size_t i = 0; i < a.size(); i++) {
		auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
		if (x >= 'A' && x <= 'Z')
			x += 'a' - 'A';
		if (y >= 'A' && y <= 'Z')
			y += 'a' - 'A';
		if (x != y)
			return false;
	}
	return true;
}

byte_text describe_byte(int c) noexcept
{
	// Zero-filling supplies the terminator for the branches below that store characters one by
	// one.
	byte_text t{};
	if (c < 0)
		std::snprintf(t.text, sizeof t.text, "<EOF>");
	else if (c == '\t')
		std::snprintf(t.text, sizeof t.text, "\\t");
	else if (c == '\n')
		std::snprintf(t.text, sizeof t.text, "\\n");
	else if (c == '\r')
		std::snprintf(t.text, sizeof t.text, "\\r");
	else if (c >= 32 && c <= 126)
		t.text[0] = static_cast<char>(c);
	else {
		// Byte 0x1F splits into 1 and 15, so its text reads \x1F.
		static const char hex[] = "0123456789ABCDEF";
		t.text[0] = '\\';
		t.text[1] = 'x';
		t.text[2] = hex[(c >> 4) & 15];
		t.text[3] = hex[c & 15];
	}
	return t;
}

heap_ptr<char> format_error(const char *state_name, unsigned long offset, const char *message) noexcept
{
	// The first call only measures and returns the length without the terminator, hence the + 1
	// below. Both calls must keep the same format and arguments, or the text could be cut off.
	int n = std::snprintf(nullptr, 0, "At %s, byte offset %lu, %s", state_name, offset, message);
	if (n < 0)
		return nullptr;
	heap_ptr<char> text(static_cast<char *>(heap_alloc(static_cast<std::size_t>(n) + 1)));
	if (text)
		std::snprintf(text.get(), static_cast<std::size_t>(n) + 1, "At %s, byte offset %lu, %s", state_name,
			      offset, message);
	return text;
}

namespace {
void trace_bytes(std::FILE *trace, const char *data, std::size_t length) noexcept
{
	std::fprintf(trace, "%s=(%lu)[", data ? "data" : "null", static_cast<unsigned long>(length));
	// Null data may come with a length, which is printed while the loop is skipped. Bytes below 32
	// become dots, so line breaks in the data cannot split the trace line.
	for (std::size_t i = 0; data && i < length; i++) {
		unsigned char c = static_cast<unsigned char>(data[i]);
		std::fputc(c < 32 ? '.' : c, trace);
	}
	std::fputs("]\n", trace);
}
} // namespace

void trace_state(std::FILE *trace, int from, const char *from_name, int to, const char *to_name) noexcept
{
	if (trace && from != to)
		std::fprintf(trace, "State %d (%s) -> %d (%s)\n", from, from_name, to, to_name);
}

void trace_callback(std::FILE *trace, int event, const char *event_name, const char *data, std::size_t length) noexcept
{
	if (!trace)
		return;
	std::fprintf(trace, "Callback %d (%s) ", event, event_name);
	trace_bytes(trace, data, length);
}

void trace_buffer(std::FILE *trace, int index, const char *name, bool append, const char *data,
		  std::size_t length) noexcept
{
	if (!trace)
		return;
	std::fprintf(trace, "Buffer %d (%s) %s ", index, name, append ? "append" : "set");
	trace_bytes(trace, data, length);
}

void trace_parse(std::FILE *trace, const char *data, std::size_t length) noexcept
{
	if (!trace)
		return;
	std::fputs("Parsing buffer ", trace);
	trace_bytes(trace, data, length);
}

namespace {

bool is_unreserved(unsigned char c) noexcept
{
	if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
		return true;
	// The view leaves out the literal's terminator, so a zero byte is not found here and gets
	// escaped.
	return std::string_view("-_.!~*'()").find(char(c)) != std::string_view::npos;
}

bool is_reserved(unsigned char c) noexcept
{
	return std::string_view("#$&+,/:;=?@").find(char(c)) != std::string_view::npos;
}

// A length of 0 means that text is zero-terminated and gets measured, so an empty buffer without a
// terminator must not be passed with length 0. Null text becomes an empty view.
std::string_view input(const char *text, std::size_t length) noexcept
{
	if (!text)
		return {};
	return {text, length ? length : std::strlen(text)};
}

// Counts the output of decoding (first pass) or writes it (second pass,
// out != null). Returns false on a strict-mode failure.
bool decode_pass(std::string_view in, int flags, char *out, std::size_t &out_len, bool &changed) noexcept
{
	out_len = 0;
	changed = false;
	for (std::size_t i = 0; i < in.size(); i++) {
		unsigned char c = static_cast<unsigned char>(in[i]);
		if (c == '%') {
			// A digit missing at the end becomes -1 and fails the check below. For a final "%4"
			// strict mode then fails, while otherwise the '%' is copied as it stands and '4'
			// follows as ordinary text.
			int hi = i + 1 < in.size() ? vane::hex_value(in[i + 1]) : -1;
			int lo = i + 2 < in.size() ? vane::hex_value(in[i + 2]) : -1;
			if (hi >= 0 && lo >= 0) {
				if (out)
					out[out_len] = static_cast<char>(hi * 16 + lo);
				out_len++;
				// Skipping both digits means decoded bytes are not looked at again: "%2B" gives
				// '+' even with LH_DECODE_PLUS, and "%2541" gives "%41".
				i += 2;
				changed = true;
				continue;
			}
			if (flags & LH_DECODE_STRICT)
				return false;
		} else if (c == '+' && (flags & LH_DECODE_PLUS)) {
			if (out)
				out[out_len] = ' ';
			out_len++;
			changed = true;
			continue;
		}
		if (out)
			out[out_len] = static_cast<char>(c);
		out_len++;
	}
	return true;
}

// Null covers a strict-mode failure, LH_DECODE_IF_NEEDED with nothing to change, and a failed
// allocation; out_length is left alone in all three cases.
heap_ptr<char> decode(std::string_view in, int flags, std::size_t *out_length) noexcept
{
	std::size_t n = 0;
	bool changed = false;
	if (!decode_pass(in, flags, nullptr, n, changed))
		return nullptr;
	if (!changed && (flags & LH_DECODE_IF_NEEDED))
		return nullptr;
	heap_ptr<char> out(static_cast<char *>(heap_alloc(n + 1)));
	if (!out)
		return nullptr;
	// The same input and flags have already passed once, so this pass cannot fail and writes
	// exactly n bytes.
	decode_pass(in, flags, out.get(), n, changed);
	out.get()[n] = '\0';
	// The output may contain zero bytes, from "%00" for instance, so strlen cannot replace this
	// length.
	if (out_length)
		*out_length = n;
	return out;
}

} // namespace

// With flags 0, malformed escapes are copied and unchanged text is still returned, so null here
// means only that memory ran out.
heap_ptr<char> decode_plain(const char *p, std::size_t n, std::size_t *out_length) noexcept
{
	return decode({p, n}, 0, out_length);
}

} // namespace rorehttp

using namespace rorehttp;

extern "C" char *lh_urlencode(const char *text, std::size_t length, std::size_t *out_length, int flags)
{
	std::string_view in = input(text, length);
	std::size_t n = 0;
	bool changed = false;
	// For "a b&" with flags 0 the count is 1 + 3 + 1 + 1 = 6, giving "a%20b&". LH_ENCODE_FULL
	// escapes '&' too and makes it 8; LH_ENCODE_SPACE_PLUS alone gives "a+b&" and needs 4.
	for (unsigned char c : vane::text_bytes(in)) {
		if (is_unreserved(c) || (is_reserved(c) && !(flags & LH_ENCODE_FULL))) {
			n++;
		} else if (c == ' ' && (flags & LH_ENCODE_SPACE_PLUS)) {
			n++;
			changed = true;
		} else {
			n += 3;
			changed = true;
		}
	}
	if (!changed && (flags & LH_ENCODE_IF_NEEDED))
		return nullptr;
	char *out = static_cast<char *>(heap_alloc(n + 1));
	if (!out)
		return nullptr;
	static const char hex[] = "0123456789ABCDEF";
	char *w = out;
	// These branches must mirror the counting loop, since n bounds what may be written.
	for (unsigned char c : vane::text_bytes(in)) {
		if (is_unreserved(c) || (is_reserved(c) && !(flags & LH_ENCODE_FULL))) {
			*w++ = static_cast<char>(c);
		} else if (c == ' ' && (flags & LH_ENCODE_SPACE_PLUS)) {
			*w++ = '+';
		} else {
			*w++ = '%';
			*w++ = hex[c >> 4];
			*w++ = hex[c & 15];
		}
	}
	*w = '\0';
	if (out_length)
		*out_length = n;
	return out;
}

extern "C" char *lh_urldecode(const char *text, std::size_t length, std::size_t *out_length, int flags)
{
	return decode(input(text, length), flags, out_length).release();
}

namespace {

bool is_blank(unsigned char c) noexcept
{
	return c == ' ' || c == '\t';
}

// '/' is not a token character, so the walk over the main value admits it separately and an
// unquoted attribute value stops at it.
bool is_token(unsigned char c) noexcept
{
	if (c < 33 || c > 126)
		return false;
	return std::string_view("()<>@,;:\\/[]?=\"").find(char(c)) == std::string_view::npos;
}

} // namespace

// Walks the grammar and stops at the first match: an attribute is only
// accepted once it is properly ended, and anything malformed ends the walk,
// so that a bad cookie hides the cookies after it but not those before it.
raw_value rorehttp::find_attribute(std::string_view s, const char *name) noexcept
{
	std::size_t i = 0, n = s.size();
	auto at = [&](std::size_t k) -> unsigned char { return static_cast<unsigned char>(s[k]); };
	auto ends_item = [&](std::size_t k) { return k == n || at(k) == ';' || at(k) == '\r'; };

	while (i < n && is_blank(at(i)))
		i++;
	std::size_t start = i;
	bool slash = false;
	// The main value may hold one slash, as in "text/plain"; a second one rejects the whole
	// header.
	while (i < n && (is_token(at(i)) || at(i) == '/')) {
		if (at(i) == '/') {
			if (slash)
				return {};
			slash = true;
		}
		i++;
	}
	std::string_view main = s.substr(start, i - start);
	while (i < n && is_blank(at(i)))
		i++;
	if (main.empty() || !ends_item(i))
		return {};
	if (!name)
		return {main, false, true};

	std::string_view wanted(name);
	while (i < n && at(i) == ';') {
		i++;
		while (i < n && (is_blank(at(i)) || at(i) == '\r'))
			i++;
		if (i == n)
			break;
		std::size_t name_start = i;
		while (i < n && is_token(at(i)))
			i++;
		std::string_view attr = s.substr(name_start, i - name_start);
		// The name must be followed directly by '='. A bare word ends the search even if a later
		// attribute would match.
		if (attr.empty() || i == n || at(i) != '=')
			return {};
		i++;
		raw_value v;
		if (i < n && at(i) == '"') {
			std::size_t vstart = ++i;
			// A quote after a backslash belongs to the value. When the value is empty, the byte
			// before the closing quote is the opening quote, so the loop stops at once.
			while (i < n && !(at(i) == '"' && at(i - 1) != '\\'))
				i++;
			if (i == n)
				return {};
			v.text = s.substr(vstart, i - vstart);
			v.quoted = true;
			i++;
			while (i < n && is_blank(at(i)))
				i++;
		} else {
			std::size_t vstart = i;
			while (i < n && is_token(at(i)))
				i++;
			v.text = s.substr(vstart, i - vstart);
		}
		// Checked before the names are compared, so name="a"b is rejected instead of matching as
		// a.
		if (!ends_item(i))
			return {};
		// The first matching name wins and later duplicates are not reached. An empty value still
		// counts as found.
		if (iequals(attr, wanted)) {
			v.found = true;
			return v;
		}
	}
	return {};
}

heap_ptr<char> rorehttp::attribute_value(std::string_view raw, std::size_t *out_length) noexcept
{
	std::size_t n = 0;
	heap_ptr<char> out = decode_plain(raw.data(), raw.size(), &n);
	if (!out)
		return nullptr;
	// Backslash-quote pairs become quotes; this only shrinks the text.
	char *p = out.get();
	std::size_t w = 0;
	for (std::size_t r = 0; r < n; r++) {
		// Only the backslash is dropped; the quote is copied on the next round. Since w never
		// passes r, copying within the same buffer works.
		if (p[r] == '\\' && r + 1 < n && p[r + 1] == '"')
			continue;
		p[w++] = p[r];
	}
	p[w] = '\0';
	if (out_length)
		*out_length = w;
	return out;
}

// Null stands for an absent or malformed attribute as well as a failed allocation.
extern "C" char *lh_header_attribute(const char *text, std::size_t length, const char *name, std::size_t *out_length)
{
	raw_value v = find_attribute(input(text, length), name);
	if (!v.found)
		return nullptr;
	return attribute_value(v.text, out_length).release();
}
