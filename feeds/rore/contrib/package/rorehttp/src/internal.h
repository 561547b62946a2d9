// Pieces shared by the codecs and both parsers. Not installed.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include <libvane/reader.h>

namespace rorehttp {

// Every heap allocation of the library goes through this one function
// (realloc semantics, null on failure), so that tests can make any of them
// fail and check that the failure surfaces as the call's error result.
using realloc_hook = void *(*)(void *, std::size_t) noexcept;
extern realloc_hook heap_realloc;

inline void *heap_alloc(std::size_t n) noexcept
{
	return heap_realloc(nullptr, n ? n : 1);
}
inline void heap_free(void *p) noexcept
{
	std::free(p);
}

struct heap_deleter {
	void operator()(void *p) const noexcept { heap_free(p); }
};
template <typename T>
using heap_ptr = std::unique_ptr<T, heap_deleter>;

// Parser records are handed to C callers as plain pointers; they are built
// in heap_alloc'd storage so that their creation can fail softly.
template <typename T>
T *heap_new() noexcept
{
	void *mem = heap_alloc(sizeof(T));
	return mem ? ::new (mem) T() : nullptr;
}
template <typename T>
void heap_delete(T *p) noexcept
{
	if (p) {
		std::destroy_at(p);
		heap_free(p);
	}
}

// Growable, always zero-terminated byte buffer. Growth failure leaves the
// old contents intact and reports false.
struct lh_buffer {
	char *data = nullptr;
	std::size_t capacity = 0;
	std::size_t length = 0;

	lh_buffer() = default;
	lh_buffer(const lh_buffer &) = delete;
	lh_buffer &operator=(const lh_buffer &) = delete;
	~lh_buffer() { heap_free(data); }

	bool reserve(std::size_t need) noexcept
	{
		if (need <= capacity)
			return true;
		// Grow at least geometrically: pieces can be one byte long
		// (a run of carriage returns in part data), and exact growth
		// would then copy the buffer once per byte.
		std::size_t cap = capacity * 2 > need ? capacity * 2 : need;
		void *p = heap_realloc(data, cap);
		if (!p)
			return false;
		data = static_cast<char *>(p);
		capacity = cap;
		return true;
	}
	bool append(const char *p, std::size_t n) noexcept
	{
		if (!reserve(length + n + 1))
			return false;
		if (n)
			std::memcpy(data + length, p, n);
		length += n;
		data[length] = '\0';
		return true;
	}
	bool set(const char *p, std::size_t n) noexcept
	{
		clear();
		return append(p, n);
	}
	void clear() noexcept
	{
		length = 0;
		if (data)
			data[0] = '\0';
	}
	std::string_view view() const noexcept { return {data ? data : "", length}; }
};

// Describes one input byte for "got '%s'" messages. c < 0 is the end of input.
struct byte_text {
	char text[8];
};
byte_text describe_byte(int c) noexcept;

// Formats "At <state>, byte offset <n>, <message>" into a heap text; null
// when out of memory.
heap_ptr<char> format_error(const char *state_name, unsigned long offset, const char *message) noexcept;

// Trace helpers: no-ops when trace is null.
void trace_state(std::FILE *trace, int from, const char *from_name, int to, const char *to_name) noexcept;
void trace_callback(std::FILE *trace, int event, const char *event_name, const char *data, std::size_t length) noexcept;
void trace_buffer(std::FILE *trace, int index, const char *name, bool append, const char *data,
		  std::size_t length) noexcept;
void trace_parse(std::FILE *trace, const char *data, std::size_t length) noexcept;

// The event, state and error steps both streaming parsers share. Parser
// has the members state, consumed, error_message, trace, callback and
// context; the name tables are indexed by state and event numbers.
template <typename Parser>
struct machine {
	const char *const *state_names;
	const char *const *event_names;
	int error_state;
	int error_event;

	// Hands an event to the callback; its answer, false without one.
	bool emit(Parser *p, int event, const char *data, std::size_t length) const noexcept
	{
		trace_callback(p->trace, event, event_names[event], data, length);
		return p->callback ? p->callback(p, event, data, length, p->context) : false;
	}
	void go(Parser *p, int to) const noexcept
	{
		trace_state(p->trace, p->state, state_names[p->state], to, state_names[to]);
		p->state = to;
	}
	// Keeps "At <state>, byte offset <n>, <message>" as the parser's error
	// ("Out of memory" when even that fails), enters the error state and
	// reports the text as the error event.
	void fail(Parser *p, std::size_t pos, const char *message) const noexcept
	{
		p->error_message = format_error(state_names[p->state], p->consumed + pos, message);
		const char *text = p->error_message ? p->error_message.get() : "Out of memory";
		go(p, error_state);
		emit(p, error_event, text, std::strlen(text));
	}
};

// Percent-decodes [p, p+n) without "+" handling into a heap text.
heap_ptr<char> decode_plain(const char *p, std::size_t n, std::size_t *out_length) noexcept;

// The undecoded value of attribute `name` (the main value when null) of a
// header value, as lh_header_attribute finds it; found false when absent or
// malformed before it. Allocates nothing.
struct raw_value {
	std::string_view text;
	bool quoted = false;
	bool found = false;
};
raw_value find_attribute(std::string_view text, const char *name) noexcept;
template <vane::temporary_buffer R>
raw_value find_attribute(R &&, const char *) = delete; // text points into the header value
// Decodes a raw attribute value into a heap text; null when out of memory.
heap_ptr<char> attribute_value(std::string_view raw, std::size_t *out_length) noexcept;

// Whether a content type is multipart/... with a boundary the parser can
// use. Allocates nothing.
bool usable_content_type(std::string_view content_type) noexcept;

bool iequals(std::string_view a, std::string_view b) noexcept;

} // namespace rorehttp
