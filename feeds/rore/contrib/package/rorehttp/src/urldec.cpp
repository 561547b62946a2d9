// Streaming application/x-www-form-urlencoded decoder.
#include "rorehttp.h"

#include "internal.h"

#include <libvane/reader.h>

using namespace rorehttp;

namespace {

// The values serve as indexes into state_names, so a new state needs its text at the same position
// there.
enum urldec_state {
	URLDEC_START_NAME = 0,
	URLDEC_NAME = 1,
	URLDEC_START_VALUE = 2,
	URLDEC_VALUE = 3,
	URLDEC_END = 4,
	URLDEC_ERROR = 5,
};

const char *const state_names[] = {
	"start of tuple name", "reading tuple name", "start of tuple value",
	"reading tuple value", "end of body",        "parser error state",
};

const char *const event_names[] = {"TUPLE", "NAME", "VALUE", "EOF", "ERROR"};

// FLAG_NAME_SEEN is set by the first byte of a name and lasts across chunks until the next pair
// starts. FLAG_COLLECT holds the callback's answer to the TUPLE event and decides for the whole
// pair whether its pieces are buffered or streamed.
enum : unsigned { FLAG_NAME_SEEN = 1, FLAG_COLLECT = 2 };

// Pseudo-bytes fed after the chunk's bytes.
constexpr int END_OF_CHUNK = -1;
// Both pseudo-bytes are negative, so a test for c >= 0 tells a real byte from either of them.
constexpr int END_OF_INPUT = -2;

enum class step { ok, failed };

} // namespace

struct lh_urldec {
	int state = URLDEC_START_NAME;
	// Offset into the current chunk, not into the body. Each parse call resets it to 0, so a token
	// continued from the previous chunk starts at the first byte of the new one.
	std::size_t token_start = 0;
	// Grows only after a whole chunk went through, so during a call it is the body offset at which
	// the current chunk starts.
	unsigned long consumed = 0;
	// Bounds the name and the value separately, and only while a pair is being collected.
	std::size_t size_limit = 4096;
	heap_ptr<char> error_message;
	unsigned flags = 0;
	lh_buffer name;
	lh_buffer value;
	std::FILE *trace = nullptr;
	lh_urldec_callback callback = nullptr;
	void *context = nullptr;
};

namespace {

constexpr machine<lh_urldec> steps{state_names, event_names, URLDEC_ERROR, LH_URLDEC_ERROR};

bool emit(lh_urldec *p, int event, const char *data, std::size_t length)
{
	return steps.emit(p, event, data, length);
}

void go(lh_urldec *p, int to)
{
	steps.go(p, to);
}

step fail(lh_urldec *p, std::size_t pos, const char *message)
{
	steps.fail(p, pos, message);
	return step::failed;
}

// Memory exhaustion: no message, but the parser cannot go on.
step fail_silently(lh_urldec *p)
{
	go(p, URLDEC_ERROR);
	return step::failed;
}

// Hands the piece [token start, pos) of the chunk on: appended to the
// collecting buffer, or reported as an event when streaming.
step piece(lh_urldec *p, const char *chunk, std::size_t pos, bool is_name)
{
	// At the end of input there is no chunk: pos and token_start are both 0, so n is 0 and the
	// null pointer is not read.
	const char *data = chunk ? chunk + p->token_start : nullptr;
	std::size_t n = pos > p->token_start ? pos - p->token_start : 0;
	if (p->flags & FLAG_COLLECT) {
		lh_buffer &b = is_name ? p->name : p->value;
		// Counts what earlier chunks already left in the buffer. With the default 4096 and 4000
		// bytes held, 96 more still fit and 97 fail.
		if (b.length + n > p->size_limit)
			return fail(p, pos,
				    is_name ? "the key exceeds the maximum allowed size"
					    : "the value exceeds the maximum allowed size");
		if (n) {
			trace_buffer(p->trace, is_name ? 0 : 1, is_name ? "name" : "value", true, data, n);
			if (!b.append(data, n))
				return fail_silently(p);
		}
	} else if (n) {
		emit(p, is_name ? LH_URLDEC_NAME : LH_URLDEC_VALUE, data, n);
	}
	return step::ok;
}

void end_pair(lh_urldec *p)
{
	// A streamed pair was already reported piece by piece. A collected pair without a name byte
	// yields no NAME or VALUE: in "a&&b" the middle pair shows up as a TUPLE event alone, and the
	// value in "=v" is dropped.
	if ((p->flags & FLAG_COLLECT) && (p->flags & FLAG_NAME_SEEN)) {
		emit(p, LH_URLDEC_NAME, p->name.data, p->name.length);
		// An empty value is reported with null data, so "a" and "a=" look the same to the
		// callback.
		if (p->value.length)
			emit(p, LH_URLDEC_VALUE, p->value.data, p->value.length);
		else
			emit(p, LH_URLDEC_VALUE, nullptr, 0);
	}
}

// After a name or value piece: "&" ends the pair and starts the next one,
// the end of input ends the pair and the body; the end of a chunk ends
// nothing.
void end_piece(lh_urldec *p, int c)
{
	if (c == '&') {
		end_pair(p);
		go(p, URLDEC_START_NAME);
	} else if (c == END_OF_INPUT) {
		end_pair(p);
		go(p, URLDEC_END);
	}
}

// One step of the machine; c is a byte, END_OF_CHUNK or END_OF_INPUT.
step feed(lh_urldec *p, const char *chunk, std::size_t pos, int c)
{
	// The two start states do not consume c. They record the position, change state and loop, so
	// that the same byte is judged again as part of the name or value.
	for (;;) {
		switch (p->state) {
		case URLDEC_START_NAME:
			p->token_start = pos;
			p->flags &= ~FLAG_NAME_SEEN;
			// Also reached with a pseudo-byte: after a chunk ending in "a=1&" the next TUPLE event
			// is sent at once, before it is known whether more bytes follow.
			if (emit(p, LH_URLDEC_TUPLE, nullptr, 0))
				p->flags |= FLAG_COLLECT;
			else
				p->flags &= ~FLAG_COLLECT;
			trace_buffer(p->trace, 0, "name", false, nullptr, 0);
			trace_buffer(p->trace, 1, "value", false, nullptr, 0);
			p->name.clear();
			p->value.clear();
			go(p, URLDEC_NAME);
			continue;

		case URLDEC_NAME:
			// Name bytes are not copied one by one. They stay in the chunk until a delimiter or
			// the chunk's end makes piece() take the whole span.
			if (c >= 0 && c != '=' && c != '&') {
				p->flags |= FLAG_NAME_SEEN;
				return step::ok;
			}
			if (piece(p, chunk, pos, true) != step::ok)
				return step::failed;
			if (c == '=')
				go(p, URLDEC_START_VALUE);
			else
				end_piece(p, c);
			return step::ok;

		case URLDEC_START_VALUE:
			// c is what follows the "=". In "a=1" the "=" at 1 selects this state and the "1" at 2
			// sets token_start to 2.
			p->token_start = pos;
			go(p, URLDEC_VALUE);
			continue;

		case URLDEC_VALUE:
			if (c >= 0 && c != '&')
				return step::ok;
			if (piece(p, chunk, pos, false) != step::ok)
				return step::failed;
			end_piece(p, c);
			return step::ok;

		case URLDEC_END:
			// Repeated end-of-input calls and empty chunks are accepted after the end; only a real
			// byte is an error.
			if (c < 0)
				return step::ok;
			return fail(p, pos, "expected EOF, but got trailing junk");

		default:
			return fail(p, pos, "parser is in unrecoverable error state");
		}
	}
}

} // namespace

extern "C" lh_urldec *lh_urldec_new(std::FILE *trace)
{
	lh_urldec *p = heap_new<lh_urldec>();
	if (p)
		p->trace = trace;
	return p;
}

extern "C" void lh_urldec_set_callback(lh_urldec *parser, lh_urldec_callback callback, void *context)
{
	parser->callback = callback;
	parser->context = context;
}

extern "C" void lh_urldec_set_size_limit(lh_urldec *parser, std::size_t limit)
{
	// A smaller limit is ignored without notice and the former one stays in force.
	if (limit >= 1024)
		parser->size_limit = limit;
}

extern "C" bool lh_urldec_parse(lh_urldec *parser, const char *data, std::size_t length)
{
	lh_urldec *p = parser;
	p->token_start = 0;
	if (!data) {
		trace_parse(p->trace, nullptr, 0);
		return feed(p, nullptr, 0, END_OF_INPUT) == step::ok;
	}
	trace_parse(p->trace, data, length);
	for (vane::byte_reader in(data, length); !in.empty();) {
		// Inside a name or value only "=" and "&" matter: skip to them.
		if (p->state == URLDEC_VALUE || (p->state == URLDEC_NAME && (p->flags & FLAG_NAME_SEEN))) {
			// A name may be skipped only once FLAG_NAME_SEEN is set, since skipped bytes never
			// reach feed(). Without that condition the flag could stay clear and end_pair() would
			// drop the pair.
			auto rest = in.rest();
			const void *amp = std::memchr(rest.data(), '&', rest.size());
			std::size_t stop =
				amp ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(amp) - rest.data())
				    : rest.size();
			if (p->state == URLDEC_NAME) {
				// Searching only up to the "&" keeps the "=" of a later pair out: in "b&c=1" the
				// name ends at the "&".
				const void *eq = std::memchr(rest.data(), '=', stop);
				if (eq)
					stop = static_cast<std::size_t>(static_cast<const std::uint8_t *>(eq) -
									rest.data());
			}
			in.skip(stop);
			if (in.empty())
				break;
		}
		std::size_t pos = in.offset();
		if (feed(p, data, pos, *in.u8()) != step::ok)
			return false;
	}
	// Hands on the unfinished token while the caller's chunk is still valid. The state is kept, so
	// "x" followed by "yz=1" in the next call collects the name "xyz".
	if (feed(p, data, length, END_OF_CHUNK) != step::ok)
		return false;
	p->consumed += length;
	return true;
}

extern "C" void lh_urldec_free(lh_urldec *parser)
{
	heap_delete(parser);
}
