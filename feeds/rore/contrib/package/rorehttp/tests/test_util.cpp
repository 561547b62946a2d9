/*
 * Turns parser callbacks into values the tests can compare. run_urldec and run_mpart set up a
 * parser, let feed() push the body through in chosen chunks, and return a transcript that recorder
 * builds from the events; form_parts does the same but assembles whole form parts. A null,
 * zero-length parse call marks the end of input, so feed() never passes null for an empty chunk.
 * The remaining helpers run commands, handle files and hex, and own a temporary directory.
 */
#include "test_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <libvane/text.h>

namespace rh_test {

// Escapes one byte at a time without looking at its neighbours, so escaping pieces and joining
// them gives the same text as escaping the whole. The backslash is escaped as well, which keeps a
// literal "\r" in the data distinct from a CR.
std::string escape(std::string_view bytes)
{
	std::string out;
	for (unsigned char c : vane::text_bytes(bytes)) {
		switch (c) {
		case '\r':
			out += "\\r";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '"':
			out += "\\\"";
			break;
		default:
			if (c >= 32 && c < 127) {
				out += static_cast<char>(c);
			} else {
				char hex[8];
				std::snprintf(hex, sizeof hex, "\\x%02X", c);
				out += hex;
			}
		}
	}
	return out;
}

namespace {

// Collects events into a transcript, merging consecutive pieces of one kind.
struct recorder {
	// Indexed by event number, so the order of the name tables must follow the values of the
	// library's event constants.
	const char *const *names;
	// Events whose data may arrive in several calls and is then merged into one entry.
	std::vector<int> piece_events;
	std::vector<std::pair<int, std::string>> list; // event, "(data)" or ""
	int error_event;
	transcript result;

	void add(int event, const char *data, std::size_t length)
	{
		// The message goes into result.error and the list gets just the bare name, so the event
		// text stays free of byte offsets.
		if (event == error_event) {
			result.error.assign(data ? data : "", length);
			list.emplace_back(event, "");
			return;
		}
		bool piece = std::find(piece_events.begin(), piece_events.end(), event) != piece_events.end();
		if (piece && !list.empty() && list.back().first == event && data) {
			std::string &s = list.back().second;
			// Inserts before the closing parenthesis: "(ab)" followed by the piece "c" becomes
			// "(abc)".
			s.insert(s.size() - 1, escape({data, length}));
			return;
		}
		// Null data gives the bare name, while non-null data of length 0 gives "()", so the two
		// stay distinguishable in a transcript.
		list.emplace_back(event, data ? "(" + escape({data, length}) + ")" : "");
	}
	// Appends to result.events, so it is meant to be called once, after parsing.
	transcript finish()
	{
		for (auto &[event, text] : list) {
			if (!result.events.empty())
				result.events += ' ';
			result.events += names[event] + text;
		}
		return result;
	}
};

const char *const urldec_names[] = {"TUPLE", "NAME", "VALUE", "EOF", "ERROR"};
const char *const mpart_names[] = {"BODY_BEGIN", "PART_INIT", "HEADER_NAME", "HEADER_VALUE", "PART_BEGIN",
				   "PART_DATA",  "PART_END",  "BODY_END",    "EOF",          "ERROR"};

// Feeds body in the given chunks, each one in a buffer of its exact size so
// that the sanitizer catches any read past a chunk.
template <typename Parse>
bool feed(std::string_view body, const cuts &sizes, bool end, Parse parse)
{
	std::size_t at = 0;
	// Runs one pass more than there are sizes, to feed whatever is left. For 10 bytes and sizes
	// {4, 20} the chunks are 4 and 6, and the extra pass finds nothing and stops. An empty body is
	// still fed as an empty chunk, since at is then 0.
	for (std::size_t k = 0; k <= sizes.size(); k++) {
		std::size_t n = k < sizes.size() ? std::min(sizes[k], body.size() - at) : body.size() - at;
		if (k == sizes.size() && n == 0 && at > 0)
			break;
		std::vector<char> chunk(body.begin() + static_cast<std::ptrdiff_t>(at),
					body.begin() + static_cast<std::ptrdiff_t>(at + n));
		// An empty vector may return null from data(), which with length 0 would signal the end of
		// input, so "" is passed in its place.
		if (!parse(chunk.empty() ? "" : chunk.data(), n))
			return false;
		at += n;
	}
	return !end || parse(nullptr, 0);
}

} // namespace

transcript run_urldec(std::string_view body, bool collect, const cuts &sizes, std::size_t limit, bool end)
{
	struct ctx {
		recorder rec;
		bool collect;
	} c{{urldec_names, {LH_URLDEC_NAME, LH_URLDEC_VALUE}, {}, LH_URLDEC_ERROR, {}}, collect};
	std::unique_ptr<lh_urldec, void (*)(lh_urldec *)> p(lh_urldec_new(nullptr), lh_urldec_free);
	if (!p)
		throw std::runtime_error("out of memory");
	lh_urldec_set_callback(
		p.get(),
		[](lh_urldec *, int event, const char *data, std::size_t length, void *context) {
			auto *x = static_cast<ctx *>(context);
			x->rec.add(event, data, length);
			// Collecting is asked for at the TUPLE event; the answer to the other events is false.
			return event == LH_URLDEC_TUPLE && x->collect;
		},
		&c);
	if (limit)
		lh_urldec_set_size_limit(p.get(), limit);
	c.rec.result.ok =
		feed(body, sizes, end, [&](const char *d, std::size_t n) { return lh_urldec_parse(p.get(), d, n); });
	return c.rec.finish();
}

transcript run_mpart(std::string_view content_type, std::string_view body, const mpart_policy &policy,
		     const cuts &sizes, bool end)
{
	// Declared before the parser, so the context outlives it.
	struct ctx {
		recorder rec;
		mpart_policy policy;
	} c{{mpart_names, {LH_MPART_HEADER_NAME, LH_MPART_HEADER_VALUE, LH_MPART_PART_DATA}, {}, LH_MPART_ERROR, {}},
	    policy};
	std::unique_ptr<lh_mpart, void (*)(lh_mpart *)> p(lh_mpart_new(nullptr), lh_mpart_free);
	if (!p)
		throw std::runtime_error("out of memory");
	lh_mpart_set_callback(
		p.get(),
		[](lh_mpart *, int event, const char *data, std::size_t length, void *context) {
			auto *x = static_cast<ctx *>(context);
			x->rec.add(event, data, length);
			// The answer to PART_INIT decides whether the part's headers are collected, and the
			// answer to PART_BEGIN does the same for its data.
			if (event == LH_MPART_PART_INIT)
				return x->policy.collect_headers;
			if (event == LH_MPART_PART_BEGIN)
				return x->policy.collect_data;
			return false;
		},
		&c);
	if (policy.limit)
		lh_mpart_set_size_limit(p.get(), policy.limit);
	// The library takes a C string, and a string_view need not end in NUL.
	std::string ct(content_type);
	// The boundary must be set before parsing, as a parser without one refuses input.
	if (!lh_mpart_parse_boundary(p.get(), ct.c_str(), nullptr)) {
		c.rec.result.ok = false;
		c.rec.result.error = "Invalid boundary value";
		return c.rec.finish();
	}
	c.rec.result.ok =
		feed(body, sizes, end, [&](const char *d, std::size_t n) { return lh_mpart_parse(p.get(), d, n); });
	return c.rec.finish();
}

namespace {
// A null name asks for the leading value, such as "form-data". The flag found tells an absent
// attribute from an empty one, as both return an empty string.
std::string attribute(std::string_view text, const char *name, bool &found)
{
	std::size_t n = 0;
	std::unique_ptr<char, void (*)(void *)> v(lh_header_attribute(text.data(), text.size(), name, &n), std::free);
	found = v != nullptr;
	return v ? std::string(v.get(), n) : std::string();
}
} // namespace

std::vector<form_part> form_parts(std::string_view content_type, std::string_view body, const cuts &sizes, bool &ok)
{
	struct ctx {
		std::vector<form_part> parts;
		form_part current;
		std::string header;
	} c;
	std::unique_ptr<lh_mpart, void (*)(lh_mpart *)> p(lh_mpart_new(nullptr), lh_mpart_free);
	lh_mpart_set_callback(
		p.get(),
		[](lh_mpart *, int event, const char *data, std::size_t length, void *context) {
			auto *x = static_cast<ctx *>(context);
			std::string_view d(data ? data : "", length);
			switch (event) {
			case LH_MPART_PART_INIT:
				x->current = {};
				// Collected headers arrive whole, which the attribute lookup below needs.
				return true;
			case LH_MPART_HEADER_NAME:
				x->header.clear();
				// Header names are case-insensitive, so they are lowered before the comparison.
				for (char ch : d)
					x->header += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
				return false;
			case LH_MPART_HEADER_VALUE:
				if (x->header == "content-disposition") {
					bool found = false;
					if (attribute(d, nullptr, found) == "form-data") {
						x->current.name = attribute(d, "name", found);
						x->current.filename = attribute(d, "filename", x->current.has_filename);
					}
				}
				return false;
			case LH_MPART_PART_BEGIN:
				// Parts with a filename are streamed and so escape the size limit; plain fields
				// are collected and bounded by it. PART_DATA appends, which suits both.
				return !x->current.has_filename;
			case LH_MPART_PART_DATA:
				x->current.data.append(d);
				return false;
			case LH_MPART_PART_END:
				x->parts.push_back(x->current);
				return false;
			default:
				return false;
			}
		},
		&c);
	lh_mpart_set_size_limit(p.get(), 102400);
	std::string ct(content_type);
	// Short-circuits, so nothing is fed when the boundary is refused.
	ok = lh_mpart_parse_boundary(p.get(), ct.c_str(), nullptr) != nullptr &&
	     feed(body, sizes, true, [&](const char *d, std::size_t n) { return lh_mpart_parse(p.get(), d, n); });
	return c.parts;
}

std::string run(const std::string &command, int *status)
{
	std::unique_ptr<FILE, int (*)(FILE *)> f(popen(command.c_str(), "r"), pclose);
	if (!f)
		throw std::runtime_error("cannot run " + command);
	std::string out;
	char buf[65536];
	std::size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
		out.append(buf, n);
	// release() gives up ownership first, so the stream is not closed a second time by the
	// deleter, and the exit status can be read here. A command that did not exit normally is
	// reported as -1.
	int st = pclose(f.release());
	if (status)
		*status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return out;
}

std::string read_file(const std::filesystem::path &p)
{
	std::ifstream in(p, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + p.string());
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void write_file(const std::filesystem::path &p, std::string_view data)
{
	std::ofstream out(p, std::ios::binary);
	out.write(data.data(), static_cast<std::streamsize>(data.size()));
	if (!out)
		throw std::runtime_error("cannot write " + p.string());
}

std::vector<unsigned char> unhex(std::string_view hex)
{
	std::vector<unsigned char> out;
	// Reads two digits at a time; an odd digit at the end is dropped, so "4a0" gives the single
	// byte 0x4A.
	for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
	return out;
}

temp_dir::temp_dir()
{
	std::string tmpl = (std::filesystem::temp_directory_path() / "rorehttp-test-XXXXXX").string();
	// mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
	if (!mkdtemp(tmpl.data()))
		throw std::runtime_error("mkdtemp failed");
	path_ = tmpl;
}

temp_dir::~temp_dir()
{
	std::error_code ec;
	// The error_code overload keeps a failed removal from throwing out of the destructor.
	std::filesystem::remove_all(path_, ec);
}

} // namespace rh_test
