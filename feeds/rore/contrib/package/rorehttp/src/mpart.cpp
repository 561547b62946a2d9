// Streaming multipart/form-data parser.
#include "rorehttp.h"

#include "internal.h"

#include <libvane/reader.h>

using namespace rorehttp;

namespace {

// Parses a multipart body across any number of chunks and reports parts, headers and data through
// a callback. lh_mpart_parse hands bytes to feed, a state machine over the states below, whose
// helpers buffer or stream the bytes between delimiters. The callback's answers to the part-init
// and part-begin events choose whether headers and data are collected whole or streamed.
// Boundaries form a stack, so a collected Content-Type header can open a nested body. A boundary
// must be set with lh_mpart_parse_boundary before the first chunk, and a null chunk ends the
// input.
enum mpart_state {
	MPART_START_BODY = 0,
	MPART_START_BOUNDARY = 1,
	MPART_START_HEADER_NAME = 2,
	MPART_HEADER_NAME = 3,
	MPART_HEADER_NAME_END = 4,
	MPART_START_HEADER_VALUE = 5,
	MPART_HEADER_VALUE = 6,
	MPART_HEADER_VALUE_END = 7,
	MPART_START_DATA = 8,
	MPART_DATA = 9,
	MPART_START_PART_BOUNDARY = 10,
	MPART_PART_BOUNDARY = 11,
	MPART_PART_BOUNDARY_END = 12,
	MPART_END_PART_DATA = 13,
	MPART_END_FINAL_PART = 14,
	MPART_END_BODY = 15,
	MPART_ERROR = 16,
};

// Indexed by the state values above, so the order must match; the texts appear in error messages
// and traces.
const char *const state_names[] = {
	"start of multipart body",   "start of boundary",     "start of header name",   "reading header name",
	"finding header name end",   "start of header value", "reading header value",   "finding header value end",
	"start of part data",        "reading part data",     "start of part boundary", "reading part boundary",
	"finding part boundary end", "end of part data",      "end of final part",      "end of multipart body",
	"parser error state",
};

// Indexed by the LH_MPART_ event codes when a callback is traced.
const char *const event_names[] = {"BODY_BEGIN", "PART_INIT", "HEADER_NAME", "HEADER_VALUE", "PART_BEGIN",
				   "PART_DATA",  "PART_END",  "BODY_END",    "EOF",          "ERROR"};

// Boundaries start at index 3, so the one at depth 0 is traced as 3.
const char *const buffer_names[] = {"header name", "header value", "data", "boundary 1", "boundary 2", "boundary 3"};

enum : unsigned {
	// Set when a Content-Type header pushed a boundary, and consumed at the blank line that ends
	// the headers.
	FLAG_NESTED_FOUND = 1,
	FLAG_DELIVER_DATA = 2,
	// Set at the colon; without it, a line starting with a blank has nothing to continue.
	FLAG_HAVE_HEADER_NAME = 4,
	// A folded line owes one joining space, which the next collected piece adds.
	FLAG_CONTINUATION = 8,
	// Holds the callback's last answer: for the headers after PART_INIT, for the data after
	// PART_BEGIN.
	FLAG_COLLECT = 16,
	// A header line holds name bytes: a line break there is malformed,
	// not the end of the headers.
	FLAG_NAME_BYTES = 32,
};

// Bytes arrive as 0 to 255, so -1 matches no expected byte.
constexpr int END_OF_INPUT = -1;
// The outer body plus two nested levels.
constexpr int max_boundaries = 3;

enum class step { ok, failed };
// An invalid boundary is not fatal in a part header: the part is then read as ordinary data.
enum class push_result { ok, invalid, no_memory };

} // namespace

struct lh_mpart {
	int state = MPART_START_BODY;
	lh_buffer lookbehind; // CR, LF, "--" and the boundary bytes matched so far
	// Position within the delimiter, and in MPART_END_BODY the progress through the final line
	// break.
	std::size_t match_index = 0;
	// Offset in the current chunk where the pending run of name, value or data bytes starts.
	std::size_t token_start = 0;
	// Bytes of the chunks parsed in full; an error adds its position in the current chunk.
	unsigned long consumed = 0;
	// Bounds each collected name, value or data buffer; streamed bytes are not limited.
	std::size_t size_limit = 4096;
	heap_ptr<char> error_message;
	// Index of the innermost open boundary, -1 when there is none.
	int boundary_depth = -1;
	unsigned flags = 0;
	lh_buffer header_name;
	lh_buffer header_value;
	lh_buffer data;
	lh_buffer boundary[max_boundaries];
	std::FILE *trace = nullptr;
	lh_mpart_callback callback = nullptr;
	void *context = nullptr;
};

namespace {

constexpr machine<lh_mpart> steps{state_names, event_names, MPART_ERROR, LH_MPART_ERROR};

bool emit(lh_mpart *p, int event, const char *data, std::size_t length)
{
	return steps.emit(p, event, data, length);
}

void go(lh_mpart *p, int to)
{
	steps.go(p, to);
}

void set_collect(lh_mpart *p, bool on)
{
	if (on)
		p->flags |= FLAG_COLLECT;
	else
		p->flags &= ~FLAG_COLLECT;
}

bool collecting(const lh_mpart *p)
{
	return p->flags & FLAG_COLLECT;
}

const lh_buffer &current_boundary(const lh_mpart *p)
{
	return p->boundary[p->boundary_depth];
}

step fail(lh_mpart *p, std::size_t pos, const char *message)
{
	steps.fail(p, pos, message);
	return step::failed;
}

// Used where memory ran out: no message is stored and no error event is sent, so the caller sees
// only the false result.
step fail_silently(lh_mpart *p)
{
	go(p, MPART_ERROR);
	return step::failed;
}

// "expected 'x' but got 'y'"
step fail_expected(lh_mpart *p, std::size_t pos, int expected, int got)
{
	// The fixed text takes 22 characters and a described byte at most 5, so 64 bytes suffice.
	char message[64];
	std::snprintf(message, sizeof message, "expected '%s' but got '%s'", describe_byte(expected).text,
		      describe_byte(got).text);
	return fail(p, pos, message);
}

step fail_end_of_input(lh_mpart *p)
{
	// Position 0 fits the end of input, since consumed already counts all earlier chunks.
	switch (p->state) {
	case MPART_START_HEADER_NAME:
	case MPART_HEADER_NAME:
		return fail(p, 0, "unexpected <EOF> in header name");
	case MPART_START_HEADER_VALUE:
	case MPART_HEADER_VALUE:
		return fail(p, 0, "unexpected <EOF> in header value");
	default:
		return fail(p, 0, "unexpected <EOF> in part data");
	}
}

bool buffer_append(lh_mpart *p, lh_buffer &b, const char *data, std::size_t n)
{
	int index = static_cast<int>(&b == &p->header_name ? 0 : &b == &p->header_value ? 1 : 2);
	trace_buffer(p->trace, index, buffer_names[index], true, data, n);
	return b.append(data, n);
}

} // namespace

// An empty boundary would make every "\r\n--" a delimiter; a carriage
// return inside it would defeat the delimiter matching, which restarts only
// at carriage returns.
bool rorehttp::usable_content_type(std::string_view content_type) noexcept
{
	if (content_type.size() < 10 || !iequals(content_type.substr(0, 10), "multipart/"))
		return false;
	raw_value raw = find_attribute(content_type, "boundary");
	if (!raw.found || raw.text.empty() || raw.text.find('\r') != std::string_view::npos)
		return false;
	// push_boundary percent-decodes the value, so an encoded carriage return must be refused as
	// well as a literal one.
	for (std::size_t i = 0; i + 2 < raw.text.size(); i++)
		if (raw.text[i] == '%' && raw.text[i + 1] == '0' && (raw.text[i + 2] == 'd' || raw.text[i + 2] == 'D'))
			return false;
	return true;
}

namespace {

push_result push_boundary(lh_mpart *p, std::string_view content_type)
{
	// With three boundaries open the depth is 2, and 2 + 1 >= 3 refuses a fourth.
	if (p->boundary_depth + 1 >= max_boundaries || !usable_content_type(content_type))
		return push_result::invalid;
	std::size_t n = 0;
	heap_ptr<char> value = attribute_value(find_attribute(content_type, "boundary").text, &n);
	if (!value)
		return push_result::no_memory;
	int index = p->boundary_depth + 1;
	lh_buffer &b = p->boundary[index];
	trace_buffer(p->trace, 3 + index, buffer_names[3 + index], false, value.get(), n);
	// The look-behind holds at most CR, LF, two dashes, n boundary bytes and a terminator, n + 5
	// in all. Reserving n + 8 here is what lets feed ignore the results of its set and append
	// calls. A boundary of 3 bytes uses 8 of the 11 reserved.
	if (!b.set(value.get(), n) || !p->lookbehind.reserve(n + 8)) {
		b.clear();
		return push_result::no_memory;
	}
	// Raised last, so that a failure above leaves the enclosing boundary current.
	p->boundary_depth = index;
	return push_result::ok;
}

void pop_boundary(lh_mpart *p)
{
	int index = p->boundary_depth;
	trace_buffer(p->trace, 3 + index, buffer_names[3 + index], false, nullptr, 0);
	p->boundary[index].clear();
	p->boundary_depth--;
}

// Passes part data on: appended when collecting, reported when streaming,
// dropped when the part's data is not delivered (an enclosing part of a
// nested multipart body).
step data_piece(lh_mpart *p, const char *data, std::size_t n, std::size_t pos)
{
	if (!(p->flags & FLAG_DELIVER_DATA))
		return step::ok;
	if (collecting(p)) {
		// The limit itself is allowed: with 4000 bytes held and a limit of 4096, a piece of 96
		// passes and one of 97 fails.
		if (p->data.length + n > p->size_limit)
			return fail(p, pos, "the value exceeds the maximum allow size");
		if (n && !buffer_append(p, p->data, data, n))
			return fail_silently(p);
	} else if (n) {
		emit(p, LH_MPART_PART_DATA, data, n);
	}
	return step::ok;
}

// Called at the colon and at a chunk's end, so a streamed name split across chunks arrives as
// several HEADER_NAME events.
step header_name_piece(lh_mpart *p, const char *data, std::size_t n, std::size_t pos)
{
	if (collecting(p)) {
		if (p->header_name.length + n > p->size_limit)
			return fail(p, pos, "the name exceeds the maximum allowed size");
		if (n && !buffer_append(p, p->header_name, data, n))
			return fail_silently(p);
	} else if (n) {
		emit(p, LH_MPART_HEADER_NAME, data, n);
	}
	return step::ok;
}

step header_value_piece(lh_mpart *p, const char *data, std::size_t n, std::size_t pos)
{
	if (collecting(p)) {
		// The joining space counts toward the limit. Clearing the flag once it is added keeps a
		// folded line that spans several chunks from getting a second one.
		bool space = p->flags & FLAG_CONTINUATION;
		if (p->header_value.length + (space ? 1 : 0) + n > p->size_limit)
			return fail(p, pos, "the value exceeds the maximum allowed size");
		if (space) {
			if (!buffer_append(p, p->header_value, " ", 1))
				return fail_silently(p);
			p->flags &= ~FLAG_CONTINUATION;
		}
		if (n && !buffer_append(p, p->header_value, data, n))
			return fail_silently(p);
	} else if (n) {
		emit(p, LH_MPART_HEADER_VALUE, data, n);
	}
	return step::ok;
}

// Reports the header collected so far, detecting a nested multipart body.
step finish_header(lh_mpart *p)
{
	// Streamed headers were already reported piece by piece. Nested bodies are therefore detected
	// only in headers the callback chose to collect.
	if (!collecting(p) || p->header_name.length == 0)
		return step::ok;
	if (p->header_value.length && iequals(p->header_name.view(), "Content-Type")) {
		switch (push_boundary(p, p->header_value.view())) {
		case push_result::ok:
			p->flags |= FLAG_NESTED_FOUND;
			break;
		case push_result::no_memory:
			return fail_silently(p);
		case push_result::invalid:
			break;
		}
	}
	emit(p, LH_MPART_HEADER_NAME, p->header_name.data, p->header_name.length);
	// An empty value is reported as null with length 0, so a collected name is still followed by a
	// value event.
	if (p->header_value.length)
		emit(p, LH_MPART_HEADER_VALUE, p->header_value.data, p->header_value.length);
	else
		emit(p, LH_MPART_HEADER_VALUE, nullptr, 0);
	return step::ok;
}

// The pending look-behind bytes turned out to be data.
step flush_lookbehind(lh_mpart *p, std::size_t pos)
{
	return data_piece(p, p->lookbehind.data, p->lookbehind.length, pos);
}

// One step; c is a byte or END_OF_INPUT, last tells whether it is the
// chunk's last byte.
step feed(lh_mpart *p, const char *chunk, std::size_t pos, int c, bool last)
{
	// Returning ok consumes the byte, while continue hands the same byte to the state just
	// entered.
	for (;;) {
		switch (p->state) {
		case MPART_START_BODY:
			p->match_index = 0;
			if (p->boundary_depth < 0)
				return fail(p, pos, "Invalid boundary value");
			emit(p, LH_MPART_BODY_BEGIN, current_boundary(p).data, current_boundary(p).length);
			go(p, MPART_START_BOUNDARY);
			continue;

		case MPART_START_BOUNDARY: {
			const lh_buffer &b = current_boundary(p);
			std::size_t mi = p->match_index;
			// With boundary "ab" the expected bytes are '-', '-', 'a', 'b', CR and LF: six, which
			// is b.length + 4. The cast keeps boundary bytes above 127 comparable with c.
			int expected = mi < 2               ? '-'
				       : mi < 2 + b.length  ? static_cast<unsigned char>(b.data[mi - 2])
				       : mi == 2 + b.length ? '\r'
							    : '\n';
			if (c != expected)
				return fail_expected(p, pos, expected, c);
			if (++p->match_index == b.length + 4) {
				p->match_index = 0;
				set_collect(p, emit(p, LH_MPART_PART_INIT, nullptr, 0));
				go(p, MPART_START_HEADER_NAME);
			}
			return step::ok;
		}

		case MPART_START_HEADER_NAME:
			if (c == END_OF_INPUT)
				return fail_end_of_input(p);
			if (c == ' ' || c == '\t') {
				if (!(p->flags & FLAG_HAVE_HEADER_NAME))
					return fail(p, pos,
						    "found header continuation line without preceeding header name");
				p->flags |= FLAG_CONTINUATION;
				go(p, MPART_START_HEADER_VALUE);
				return step::ok;
			}
			// A header is complete only once the next line does not start with a blank, so it is
			// reported here, before its buffers are cleared. The carriage return of the blank line
			// after the headers comes through here too and reports the last one.
			if (finish_header(p) != step::ok)
				return step::failed;
			trace_buffer(p->trace, 0, buffer_names[0], false, nullptr, 0);
			trace_buffer(p->trace, 1, buffer_names[1], false, nullptr, 0);
			p->header_name.clear();
			p->header_value.clear();
			p->flags &= ~(FLAG_HAVE_HEADER_NAME | FLAG_CONTINUATION | FLAG_NAME_BYTES);
			p->token_start = pos;
			go(p, MPART_HEADER_NAME);
			continue;

		case MPART_HEADER_NAME:
			if (c == END_OF_INPUT)
				return fail_end_of_input(p);
			if (c == '\r') {
				// Without name bytes before it, the carriage return belongs to the blank line that
				// ends the headers.
				if (p->flags & FLAG_NAME_BYTES)
					return fail_expected(p, pos, ':', c);
				go(p, MPART_HEADER_NAME_END);
			} else if (c == ':') {
				if (header_name_piece(p, chunk + p->token_start, pos - p->token_start, pos) != step::ok)
					return step::failed;
				p->flags |= FLAG_HAVE_HEADER_NAME;
				go(p, MPART_START_HEADER_VALUE);
			} else {
				p->flags |= FLAG_NAME_BYTES;
				// token_start is only valid within this chunk, so the partial name must be passed
				// on before the chunk ends.
				if (last)
					return header_name_piece(p, chunk + p->token_start, pos + 1 - p->token_start,
								 pos);
			}
			return step::ok;

		case MPART_HEADER_NAME_END:
			if (c != '\n')
				return fail_expected(p, pos, '\n', c);
			// A nested body starts right after the headers, so the enclosing part gets no
			// PART_BEGIN event.
			if (p->flags & FLAG_NESTED_FOUND) {
				p->flags &= ~FLAG_NESTED_FOUND;
				go(p, MPART_START_BODY);
			} else {
				go(p, MPART_START_DATA);
			}
			return step::ok;

		case MPART_START_HEADER_VALUE:
			if (c == END_OF_INPUT)
				return fail_end_of_input(p);
			if (c == ' ' || c == '\t')
				return step::ok;
			p->token_start = pos;
			go(p, MPART_HEADER_VALUE);
			continue;

		case MPART_HEADER_VALUE:
			if (c == END_OF_INPUT)
				return fail_end_of_input(p);
			if (c == '\r' || last) {
				// A carriage return is left out of the value, while an ordinary last byte is
				// included.
				std::size_t end = c == '\r' ? pos : pos + 1;
				if (header_value_piece(p, chunk + p->token_start, end - p->token_start, pos) !=
				    step::ok)
					return step::failed;
				if (c == '\r')
					go(p, MPART_HEADER_VALUE_END);
			}
			return step::ok;

		case MPART_HEADER_VALUE_END:
			if (c != '\n')
				return fail_expected(p, pos, '\n', c);
			go(p, MPART_START_HEADER_NAME);
			return step::ok;

		case MPART_START_DATA:
			if (c == END_OF_INPUT)
				return fail_end_of_input(p);
			// This waits for the first byte after the headers. The answer replaces the one given
			// for the headers, so headers can be collected and data streamed.
			set_collect(p, emit(p, LH_MPART_PART_BEGIN, nullptr, 0));
			trace_buffer(p->trace, 2, buffer_names[2], false, nullptr, 0);
			p->data.clear();
			p->flags |= FLAG_DELIVER_DATA;
			p->token_start = pos;
			go(p, MPART_DATA);
			continue;

		case MPART_DATA:
			if (c == END_OF_INPUT)
				return fail_end_of_input(p);
			if (c == '\r' || last) {
				std::size_t end = c == '\r' ? pos : pos + 1;
				if (data_piece(p, chunk + p->token_start, end - p->token_start, pos) != step::ok)
					return step::failed;
				if (c == '\r') {
					// Held back instead of reported, since it may begin a delimiter that continues
					// in the next chunk.
					p->lookbehind.set("\r", 1);
					p->token_start = pos;
					go(p, MPART_START_PART_BOUNDARY);
				}
			}
			return step::ok;

		case MPART_START_PART_BOUNDARY:
			if (c == END_OF_INPUT)
				return fail_end_of_input(p);
			if (c == '\n') {
				p->lookbehind.append("\n", 1);
				p->match_index = 0;
				go(p, MPART_PART_BOUNDARY);
			} else if (c == '\r') {
				// In CR CR LF the first CR is data and the second may start the delimiter, so the
				// first is flushed and the look-behind starts again.
				if (flush_lookbehind(p, pos) != step::ok)
					return step::failed;
				p->lookbehind.set("\r", 1);
				p->token_start = pos;
			} else {
				// Appending the byte before the flush delivers it together with the held CR;
				// token_start then moves past it so that it is not delivered twice.
				char byte = static_cast<char>(c);
				p->lookbehind.append(&byte, 1);
				if (flush_lookbehind(p, pos) != step::ok)
					return step::failed;
				p->token_start = pos + 1;
				go(p, MPART_DATA);
			}
			return step::ok;

		case MPART_PART_BOUNDARY: {
			if (c == END_OF_INPUT)
				return fail_end_of_input(p);
			const lh_buffer &b = current_boundary(p);
			std::size_t mi = p->match_index;
			int expected = mi < 2 ? '-' : static_cast<unsigned char>(b.data[mi - 2]);
			char byte = static_cast<char>(c);
			if (c == expected) {
				p->lookbehind.append(&byte, 1);
				if (++p->match_index < b.length + 2)
					return step::ok;
				// Collected data is reported whole, once the delimiter is complete. A buffer never
				// written to has no storage, so an empty text replaces the null pointer.
				if (collecting(p) && (p->flags & FLAG_DELIVER_DATA))
					emit(p, LH_MPART_PART_DATA, p->data.data ? p->data.data : "", p->data.length);
				emit(p, LH_MPART_PART_END, nullptr, 0);
				p->flags &= ~FLAG_DELIVER_DATA;
				go(p, MPART_PART_BOUNDARY_END);
				return step::ok;
			}
			// A carriage return may open a new delimiter, so it starts a fresh look-behind instead
			// of joining the old one. Any other byte joins: with boundary "ab", CR LF "--ax" is
			// flushed as six bytes of data.
			if (c != '\r')
				p->lookbehind.append(&byte, 1);
			if (flush_lookbehind(p, pos) != step::ok)
				return step::failed;
			if (c == '\r') {
				p->lookbehind.set("\r", 1);
				p->token_start = pos;
				go(p, MPART_START_PART_BOUNDARY);
			} else {
				p->token_start = pos + 1;
				go(p, MPART_DATA);
			}
			return step::ok;
		}

		case MPART_PART_BOUNDARY_END:
			if (c == '-') {
				go(p, MPART_END_FINAL_PART);
			} else if (c == '\r') {
				go(p, MPART_END_PART_DATA);
			} else {
				// PART_END has already been reported, so the match cannot be taken back as data
				// and another byte is an error.
				char message[64];
				std::snprintf(message, sizeof message, "expected '-' or '\\r' but got '%s'",
					      describe_byte(c).text);
				return fail(p, pos, message);
			}
			return step::ok;

		case MPART_END_PART_DATA:
			if (c != '\n')
				return fail_expected(p, pos, '\n', c);
			p->match_index = 0;
			set_collect(p, emit(p, LH_MPART_PART_INIT, nullptr, 0));
			go(p, MPART_START_HEADER_NAME);
			return step::ok;

		case MPART_END_FINAL_PART:
			if (c != '-')
				return fail_expected(p, pos, '-', c);
			// Reported before the pop, which empties the boundary text.
			emit(p, LH_MPART_BODY_END, current_boundary(p).data, current_boundary(p).length);
			pop_boundary(p);
			if (p->boundary_depth < 0) {
				p->match_index = 0;
				go(p, MPART_END_BODY);
			} else {
				// Back in the enclosing part. FLAG_DELIVER_DATA has been clear since the last
				// PART_END, so what follows is skipped up to the outer delimiter.
				p->token_start = pos + 1;
				go(p, MPART_DATA);
			}
			return step::ok;

		case MPART_END_BODY:
			// The closing line break is required: CR moves match_index to 1, then LF moves it to 2
			// and reports EOF. After that only the end of input is accepted.
			if (p->match_index == 0) {
				if (c != '\r')
					return fail_expected(p, pos, '\r', c);
				p->match_index = 1;
			} else if (p->match_index == 1) {
				if (c != '\n')
					return fail_expected(p, pos, '\n', c);
				p->match_index = 2;
				emit(p, LH_MPART_EOF, nullptr, 0);
			} else if (c != END_OF_INPUT) {
				return fail(p, pos, "expected EOF, but got trailing junk");
			}
			return step::ok;

		default:
			// Feeding the parser again after an error replaces the message and sends another error
			// event.
			return fail(p, pos, "parser is in unrecoverable error state");
		}
	}
}

} // namespace

extern "C" lh_mpart *lh_mpart_new(std::FILE *trace)
{
	lh_mpart *p = heap_new<lh_mpart>();
	if (!p)
		return nullptr;
	p->trace = trace;
	if (!p->lookbehind.reserve(8)) {
		heap_delete(p);
		return nullptr;
	}
	return p;
}

extern "C" void lh_mpart_set_callback(lh_mpart *parser, lh_mpart_callback callback, void *context)
{
	parser->callback = callback;
	parser->context = context;
}

extern "C" void lh_mpart_set_size_limit(lh_mpart *parser, std::size_t limit)
{
	// Smaller limits are ignored and leave the previous one in force.
	if (limit >= 1024)
		parser->size_limit = limit;
}

extern "C" const char *lh_mpart_parse_boundary(lh_mpart *parser, const char *content_type, std::size_t *out_length)
{
	if (!content_type || push_boundary(parser, content_type) != push_result::ok)
		return nullptr;
	const lh_buffer &b = current_boundary(parser);
	if (out_length)
		*out_length = b.length;
	// Points into the parser's own buffer, which pop_boundary empties at the end of the body, so a
	// caller that needs the text longer must copy it.
	return b.data;
}

extern "C" bool lh_mpart_parse(lh_mpart *parser, const char *data, std::size_t length)
{
	lh_mpart *p = parser;
	// Runs left open by the previous chunk were passed on at its last byte, so offsets start
	// afresh.
	p->token_start = 0;
	// The end of input succeeds only in MPART_END_BODY after the final line break. A non-null
	// chunk of length 0 feeds nothing and returns true.
	if (!data) {
		trace_parse(p->trace, nullptr, 0);
		return feed(p, nullptr, 0, END_OF_INPUT, false) == step::ok;
	}
	trace_parse(p->trace, data, length);
	for (vane::byte_reader in(data, length); !in.empty();) {
		// Inside part data only carriage returns (and the chunk's last
		// byte) matter: skip to the next one.
		if (p->state == MPART_DATA) {
			auto rest = in.rest();
			const void *cr = std::memchr(rest.data(), '\r', rest.size());
			// Without a carriage return the reader stops at the last byte, not past it, so feed
			// still sees last as true and passes on the whole run from token_start. The loop
			// condition keeps rest from being empty, so the subtraction cannot wrap.
			in.skip(cr ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(cr) - rest.data())
				   : rest.size() - 1);
		}
		std::size_t pos = in.offset();
		int c = *in.u8();
		// The reader has already moved past c, so empty() tells that c was the chunk's last byte.
		if (feed(p, data, pos, c, in.empty()) != step::ok)
			return false;
	}
	// Added only after the whole chunk succeeded, since fail adds pos, counted from the chunk's
	// start, to this total.
	p->consumed += length;
	return true;
}

extern "C" void lh_mpart_free(lh_mpart *parser)
{
	// Null is accepted, as heap_delete checks for it.
	heap_delete(parser);
}
