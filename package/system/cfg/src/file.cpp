// Package-file and delta-file syntax: parsing, writing, generated names.
#include "internal.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <libvane/text.h>

namespace cfg_internal {

namespace {

bool name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// FNV-1a, folded to 16 bits for the generated names.
struct fnv {
	uint32_t h = 2166136261u;
	void add(std::string_view s)
	{
		for (unsigned char c : vane::text_bytes(s)) {
			h ^= c;
			h *= 16777619u;
		}
		h ^= 0;
		h *= 16777619u; // a separator, so "ab"+"c" differs from "a"+"bc"
	}
	// XORs the two halves so that both reach the 16 bits: 0x12345678 becomes 0x1234 ^ 0x5678 =
	// 0x444c.
	unsigned fold() const { return (h >> 16) ^ (h & 0xffff); }
};

} // namespace

cfg_section *find_section(cfg_package *pkg, std::string_view name)
{
	for (auto &s : pkg->sections)
		if (s->name == name)
			return s.get();
	return nullptr;
}

long section_index(const cfg_package *pkg, const cfg_section *s)
{
	for (size_t i = 0; i < pkg->sections.size(); i++)
		if (pkg->sections[i].get() == s)
			return long(i);
	return -1;
}

namespace {

template <typename taken_fn>
std::string generated_name(std::string_view type, size_t index, const cfg_section *content, taken_fn taken)
{
	// The result depends only on the arguments and the names already taken, so a package parsed
	// again from unchanged text gets the same names. Without content only the type is hashed.
	fnv f;
	f.add(type);
	if (content) {
		for (auto &o : content->options) {
			f.add(o->name);
			if (o->type == CFG_TYPE_STRING) {
				f.add(o->value);
			} else {
				for (auto &v : o->list)
					f.add(v);
			}
		}
	}
	unsigned h = f.fold();
	char buf[16];
	// Steps through the 65536 tails from the hash on, wrapping at the end: index 3 with hash
	// 0xffff tries cfg03ffff, then cfg030000. Only the low byte of the index shows, so index 259
	// starts with cfg03 as well.
	for (unsigned n = 0; n < 0x10000; n++) {
		snprintf(buf, sizeof buf, "cfg%02x%04x", unsigned(index & 0xff), (h + n) & 0xffff);
		if (!taken(buf))
			return buf;
	}
	// 65536 sections of one index byte: fall back to a longer counter.
	for (unsigned long n = 0;; n++) {
		std::string name = "cfg" + std::to_string(index) + "x" + std::to_string(n);
		if (!taken(name))
			return name;
	}
}

} // namespace

std::string new_anonymous_name(cfg_package *pkg, std::string_view type, size_t index, const cfg_section *content)
{
	return generated_name(type, index, content,
			      [pkg](const std::string &n) { return find_section(pkg, n) != nullptr; });
}

void name_anonymous(cfg_package *pkg)
{
	// One set of the names in use, so that naming stays linear in the
	// size of the package.
	std::unordered_set<std::string> taken;
	// Existing names go in first, so a generated name cannot take one that a later section already
	// has.
	for (auto &s : pkg->sections)
		if (!s->name.empty())
			taken.insert(s->name);
	for (size_t i = 0; i < pkg->sections.size(); i++) {
		cfg_section *s = pkg->sections[i].get();
		if (s->anonymous && s->name.empty()) {
			s->name = generated_name(s->type, i, s,
						 [&](const std::string &n) { return taken.count(n) != 0; });
			// Two equal sections at index 0 and 256 share the index byte and the hash; recording
			// the first one's name makes the second move on to another tail.
			taken.insert(s->name);
		}
	}
}

// Returns err so that a caller can record the error and return it in one statement. Arguments left
// out overwrite the details of the previous error with empty ones.
int set_error(cfg_context *ctx, int err, std::string reason, std::string file, int line, int byte)
{
	ctx->err_reason = std::move(reason);
	ctx->err_file = std::move(file);
	ctx->err_line = line;
	ctx->err_byte = byte;
	return err;
}

namespace {

cfg_option *find_option(cfg_section *s, std::string_view name)
{
	for (auto &o : s->options)
		if (o->name == name)
			return o.get();
	return nullptr;
}

// Holds the state between commands: pkg and section say where the next config or option line goes.
// They and the pointers in named refer to objects held by unique_ptr, so they stay valid while the
// vectors around them grow.
struct file_parser {
	cfg_context *ctx;
	std::string_view file;
	const char *single_name;
	bool strict;
	std::vector<std::unique_ptr<cfg_package>> &out;

	cfg_package *pkg = nullptr;
	cfg_section *section = nullptr;
	// Named sections of each package seen so far (a second block of one
	// name continues the first).
	std::unordered_map<cfg_package *, std::unordered_map<std::string, cfg_section *>> named;

	void open_package(std::string_view name)
	{
		// An option line after this needs a new config line first, even when the package is one
		// seen before.
		section = nullptr;
		for (auto &p : out) {
			if (p->name == name) {
				pkg = p.get();
				return;
			}
		}
		auto p = std::make_unique<cfg_package>();
		p->name = name;
		p->ctx = ctx;
		pkg = p.get();
		out.push_back(std::move(p));
	}

	// 0, or a reason for a syntax error at word `bad`.
	const char *command(std::vector<token> &w, size_t &bad)
	{
		const std::string &cmd = w[0].text;
		bad = 0;
		if (cmd == "package") {
			if (w.size() < 2)
				return "missing package name";
			// The comma expression sets bad to the first surplus word and returns the text, so the
			// reported position is that of the word.
			if (w.size() > 2)
				return bad = 2, "too many arguments";
			if (!cfg_valid_package_name(w[1].text))
				return bad = 1, "invalid package name";
			// With single_name the line is checked but changes neither the package nor the current
			// section.
			if (!single_name)
				open_package(w[1].text);
			return nullptr;
		}
		if (cmd == "config") {
			if (w.size() < 2)
				return "missing section type";
			if (w.size() > 3)
				return bad = 3, "too many arguments";
			if (!cfg_valid_type(w[1].text))
				return bad = 1, "invalid section type";
			if (w.size() == 3 && !cfg_valid_name(w[2].text))
				return bad = 2, "invalid section name";
			if (!pkg)
				return "no package name before the first section";
			if (w.size() == 3) {
				auto &names = named[pkg];
				auto it = names.find(w[2].text);
				// A repeated name continues its section: the newer type replaces the old one, and
				// later option lines merge into the existing options. Anonymous sections are not
				// entered in named, so each such line makes a new section.
				if (it != names.end()) {
					it->second->type = w[1].text;
					section = it->second;
					return nullptr;
				}
			}
			auto s = std::make_unique<cfg_section>();
			s->type = w[1].text;
			s->package = pkg;
			if (w.size() == 3)
				s->name = w[2].text;
			else
				s->anonymous = true;
			section = s.get();
			if (!section->anonymous)
				named[pkg][section->name] = section;
			pkg->sections.push_back(std::move(s));
			return nullptr;
		}
		if (cmd == "option" || cmd == "list") {
			if (w.size() < 2)
				return "missing option name";
			if (w.size() < 3)
				return "missing value";
			if (w.size() > 3)
				return bad = 3, "too many arguments";
			if (!cfg_valid_name(w[1].text))
				return bad = 1, "invalid option name";
			if (!section)
				return "option outside a section";
			cfg_option *o = find_option(section, w[1].text);
			if (!o) {
				auto n = std::make_unique<cfg_option>();
				n->name = w[1].text;
				n->section = section;
				o = n.get();
				section->options.push_back(std::move(n));
				if (cmd == "list") {
					o->type = CFG_TYPE_LIST;
					o->list.push_back(std::move(w[2].text));
				} else {
					o->value = std::move(w[2].text);
				}
				return nullptr;
			}
			// A later option line replaces what was there, a whole list included.
			if (cmd == "option") {
				o->type = CFG_TYPE_STRING;
				o->list.clear();
				o->value = std::move(w[2].text);
			} else {
				// A string turns into a list with its value as the first element: option x 'a'
				// followed by list x 'b' gives a, b.
				if (o->type == CFG_TYPE_STRING) {
					o->type = CFG_TYPE_LIST;
					o->list.push_back(std::move(o->value));
					o->value.clear();
				}
				o->list.push_back(std::move(w[2].text));
			}
			return nullptr;
		}
		return "invalid command";
	}
};

} // namespace

int parse_packages(cfg_context *ctx, std::string_view text, std::string_view file, const char *single_name, bool strict,
		   std::vector<std::unique_ptr<cfg_package>> &out)
{
	file_parser fp{ctx, file, single_name, strict, out, nullptr, nullptr, {}};
	if (single_name)
		fp.open_package(single_name);

	lexer lx(text);
	std::vector<token> words;
	parse_error perr;
	for (;;) {
		int r = lx.next(words, perr);
		if (r == 0)
			break;
		const char *reason = nullptr;
		int line = 0, byte = 0;
		if (r < 0) {
			reason = perr.reason.c_str();
			line = perr.line;
			byte = perr.byte;
		} else {
			size_t bad = 0;
			// next returns 1 only with at least one word, which command relies on when it reads
			// w[0].
			reason = fp.command(words, bad);
			if (reason) {
				line = words[bad].line;
				byte = words[bad].byte;
			}
		}
		if (!reason)
			continue;
		// Strict parsing is all or nothing: out is emptied, including what it held before the
		// call.
		if (strict) {
			out.clear();
			return set_error(ctx, CFG_ERR_PARSE, reason, std::string(file), line, byte);
		}
		char msg[64];
		snprintf(msg, sizeof msg, " at line %d, byte %d", line, byte);
		ctx->warnings.push_back("Parse error (" + std::string(reason) + ") in " + std::string(file) + msg +
					", skipped");
		if (r < 0) {
			// The lexer stopped inside the bad line (an unterminated quote
			// reads to the end): resume on the line after the error.
			lx.seek_line(perr.line + 1);
		}
	}
	// Waits until the whole text is read, because later lines can still add explicit names to
	// avoid and options that enter the hash.
	for (auto &p : out)
		name_anonymous(p.get());
	return CFG_OK;
}

size_t deltas_complete_length(std::string_view text)
{
	lexer lx(text);
	std::vector<token> words;
	parse_error perr;
	size_t good = 0;
	for (;;) {
		int r = lx.next(words, perr);
		if (r == 0)
			break;
		if (r < 0) {
			// An open quote runs to the end: a cut-off record. Any other
			// error is the parser's to report.
			if (perr.reason == "unterminated quote")
				return good;
			return text.size();
		}
		size_t at = lx.offset();
		// next also returns 1 for a last command without a newline, so the byte before the offset
		// decides: in "a.b='1'\nc.d='2'" only the first 8 bytes count as complete.
		if (at == 0 || text[at - 1] != '\n')
			break;
		good = at;
	}
	// Blank lines or comments after the last record are complete too.
	if (text.find_first_not_of(" \t\r\n", good) == std::string_view::npos)
		return text.size();
	return good;
}

int parse_deltas(cfg_context *ctx, std::string_view text, std::string_view file, std::vector<cfg_delta> &out)
{
	// A writer appends each record with its newline in one write; a record
	// cut off by a writer's death is not applied.
	text = text.substr(0, deltas_complete_length(text));

	lexer lx(text);
	std::vector<token> words;
	parse_error perr;
	for (;;) {
		int r = lx.next(words, perr);
		if (r == 0)
			return CFG_OK;
		if (r < 0)
			return set_error(ctx, CFG_ERR_PARSE, perr.reason, std::string(file), perr.line, perr.byte);
		// A record is a single word, since cfg_quote keeps the blanks of a value inside quotes.
		if (words.size() > 1)
			return set_error(ctx, CFG_ERR_PARSE, "too many arguments", std::string(file), words[1].line,
					 words[1].byte);
		const std::string &w = words[0].text;
		cfg_delta d;
		size_t i = 0;
		switch (w.empty() ? 0 : w[0]) {
		case '+':
			d.cmd = CFG_CMD_ADD;
			i = 1;
			break;
		case '-':
			d.cmd = CFG_CMD_REMOVE;
			i = 1;
			break;
		case '@':
			d.cmd = CFG_CMD_RENAME;
			i = 1;
			break;
		case '^':
			d.cmd = CFG_CMD_REORDER;
			i = 1;
			break;
		case '|':
			d.cmd = CFG_CMD_LIST_ADD;
			i = 1;
			break;
		case '~':
			d.cmd = CFG_CMD_LIST_DEL;
			i = 1;
			break;
		default:
			d.cmd = CFG_CMD_CHANGE;
			break;
		}
		std::string_view rec(w);
		rec.remove_prefix(i);
		// Only the first '=' splits, and the dot is sought only to its left: "lan.x=a.b=c" gives
		// section lan, option x and value "a.b=c".
		size_t eq = rec.find('=');
		std::string_view ref = rec.substr(0, eq);
		if (eq != std::string_view::npos) {
			d.has_value = true;
			d.value = rec.substr(eq + 1);
		}
		size_t dot = ref.find('.');
		d.section = ref.substr(0, dot);
		if (dot != std::string_view::npos)
			d.option = ref.substr(dot + 1);

		// Testing dot instead of an empty option refuses "lan."; a second dot ends up in the
		// option and fails the name check there.
		bool ok = cfg_valid_name(d.section) && (dot == std::string_view::npos || cfg_valid_name(d.option));
		switch (d.cmd) {
		case CFG_CMD_REMOVE:
			ok = ok && !d.has_value;
			break;
		case CFG_CMD_ADD:
			ok = ok && d.option.empty() && d.has_value && cfg_valid_type(d.value);
			break;
		case CFG_CMD_REORDER:
			ok = ok && d.option.empty() && d.has_value && !d.value.empty() &&
			     d.value.find_first_not_of("0123456789") == std::string::npos;
			break;
		case CFG_CMD_RENAME:
			ok = ok && d.has_value && cfg_valid_name(d.value);
			break;
		// Without an option the value is a section type and is checked as one; with an option it
		// is free text and may be empty.
		case CFG_CMD_CHANGE:
			ok = ok && d.has_value && (!d.option.empty() || cfg_valid_type(d.value));
			break;
		case CFG_CMD_LIST_ADD:
		case CFG_CMD_LIST_DEL:
			ok = ok && d.has_value && !d.option.empty();
			break;
		}
		// Records already moved to out stay there when a later one fails, so a caller has to look
		// at the return code before using them.
		if (!ok)
			return set_error(ctx, CFG_ERR_PARSE, "invalid change record", std::string(file), words[0].line,
					 words[0].byte);
		out.push_back(std::move(d));
	}
}

} // namespace cfg_internal

using namespace cfg_internal;

bool cfg_valid_name(std::string_view name)
{
	if (name.empty())
		return false;
	for (char c : name)
		if (!name_char(c))
			return false;
	return true;
}

bool cfg_valid_type(std::string_view name)
{
	// Allows '-' on top of the name characters, but no blanks or quotes, which is what lets
	// cfg_export write a type unquoted.
	if (name.empty())
		return false;
	for (char c : name)
		if (!name_char(c) && c != '-')
			return false;
	return true;
}

bool cfg_valid_package_name(std::string_view name)
{
	return cfg_valid_type(name);
}

std::string cfg_quote(std::string_view value)
{
	std::string r;
	r.reserve(value.size() + 2);
	r += '\'';
	for (char c : value) {
		// Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
		// added and the quote reopened: it's becomes 'it'\''s'.
		if (c == '\'')
			r += "'\\''";
		else
			r += c;
	}
	r += '\'';
	return r;
}

std::string cfg_format_delta(const cfg_delta &d, std::string_view package)
{
	std::string r;
	// The marks mirror the switch in parse_deltas, and the two must change together.
	switch (d.cmd) {
	case CFG_CMD_CHANGE:
		break;
	case CFG_CMD_ADD:
		r += '+';
		break;
	case CFG_CMD_REMOVE:
		r += '-';
		break;
	case CFG_CMD_RENAME:
		r += '@';
		break;
	case CFG_CMD_REORDER:
		r += '^';
		break;
	case CFG_CMD_LIST_ADD:
		r += '|';
		break;
	case CFG_CMD_LIST_DEL:
		r += '~';
		break;
	}
	// parse_deltas knows only section and option: it would read "net.lan=x" as option lan of
	// section net. Records meant for it need an empty package here, and the ending newline is left
	// to the writer.
	if (!package.empty()) {
		r += package;
		r += '.';
	}
	r += d.section;
	if (!d.option.empty()) {
		r += '.';
		r += d.option;
	}
	if (d.has_value) {
		r += '=';
		r += cfg_quote(d.value);
	}
	return r;
}

std::string cfg_export(const cfg_package *pkg, bool header)
{
	std::string r;
	// Without the header the text names no package, so parse_packages needs single_name to read it
	// back.
	if (header) {
		r += "package ";
		r += pkg->name;
		r += "\n\n";
	}
	for (auto &s : pkg->sections) {
		r += "config ";
		r += s->type;
		// The generated name of an anonymous section is not written; parsing the text makes one
		// anew from content and position.
		if (!s->anonymous) {
			r += ' ';
			r += cfg_quote(s->name);
		}
		r += '\n';
		for (auto &o : s->options) {
			if (o->type == CFG_TYPE_STRING) {
				r += "\toption ";
				r += o->name;
				r += ' ';
				r += cfg_quote(o->value);
				r += '\n';
			} else {
				// An empty list gives no line at all, so the option is absent when the text is
				// read back.
				for (auto &v : o->list) {
					r += "\tlist ";
					r += o->name;
					r += ' ';
					r += cfg_quote(v);
					r += '\n';
				}
			}
		}
		r += '\n';
	}
	return r;
}
