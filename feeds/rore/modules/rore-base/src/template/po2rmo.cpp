// po2rmo: builds an RMO message catalog from a gettext .po file.
//
//   po2rmo <input.po> <output.rmo>
//
// Every translated message becomes one entry under its translation key
// (context, message and, for plural forms, the form's index); the header's
// Plural-Forms value becomes the entry with key id 0. Fuzzy, obsolete and
// untranslated messages are left out, as the gettext tools do. Errors name
// the file and line and leave no output behind.
#include "keyhash.hpp"

#include <libvane/text.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

namespace {

using rore_tmpl::rmo_canon_hash;

// Converts the text of a .po file into a sorted binary catalog in three steps. po_reader gathers
// the messages and checks their shape, build turns them into keyed values and lays out the whole
// file image in memory, and main writes that image. Output starts only after reading and building
// have succeeded. Problems travel as exceptions up to main, which prints them and returns 1.
struct po_error : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// po_reader fills this keyword by keyword and hands it on only with an id and at least one str
// entry, so build may dereference id unchecked. line is that of the first keyword, 0 until one is
// seen.
struct message {
	std::size_t line = 0;
	bool fuzzy = false;
	std::optional<std::string> ctxt;
	std::optional<std::string> id;
	std::optional<std::string> id_plural;
	std::map<int, std::string> str; // index -1: msgstr
};

class po_reader {
      public:
	po_reader(std::string name, std::istream &in) : name_(std::move(name)), in_(in) {}

	std::vector<message> read()
	{
		std::vector<message> out;
		message cur;
		// A "#," line stands before the message it describes, so its flag waits here for the next
		// keyword line.
		bool flags_pending = false;
		// The string that a line of bare quoted text continues. It points into cur, so flush has
		// to clear it.
		std::string *target = nullptr;
		std::string line;
		auto flush = [&] {
			if (cur.id || cur.ctxt || !cur.str.empty()) {
				if (!cur.id)
					fail(cur.line, "message without msgid");
				if (cur.str.empty())
					fail(cur.line, "msgid without msgstr");
				// cur starts afresh with the new element's empty state.
				std::swap(out.emplace_back(), cur);
			}
			target = nullptr;
		};
		while (std::getline(in_, line)) {
			++lineno_;
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			std::string_view l = trim(line);
			if (l.empty()) {
				// A blank line does not end a message; the next message's keyword, a flag line or
				// an obsolete entry does.
				continue;
			}
			if (l[0] == '#') {
				if (l.starts_with("#,")) {
					if (cur.id || !cur.str.empty())
						flush();
					if (l.find("fuzzy") != std::string_view::npos)
						flags_pending = true;
				} else if (l.starts_with("#~") && (cur.id || !cur.str.empty())) {
					flush();
				}
				continue; // comments, references, obsolete entries
			}
			if (l[0] == '"') {
				if (!target)
					fail(lineno_, "string without a keyword");
				target->append(unquote(l));
				continue;
			}
			auto sp = l.find_first_of(" \t");
			if (sp == std::string_view::npos)
				fail(lineno_, "keyword without a string");
			std::string_view kw = l.substr(0, sp), rest = trim(l.substr(sp));
			// msgctxt or msgid start the next message.
			if ((kw == "msgctxt" && (cur.id || cur.ctxt || !cur.str.empty())) ||
			    (kw == "msgid" && (cur.id || !cur.str.empty())))
				flush();
			if (!cur.line)
				cur.line = lineno_;
			if (flags_pending) {
				cur.fuzzy = true;
				flags_pending = false;
			}
			if (kw == "msgctxt") {
				cur.ctxt = unquote(rest);
				target = &*cur.ctxt;
			} else if (kw == "msgid") {
				cur.id = unquote(rest);
				target = &*cur.id;
			} else if (kw == "msgid_plural") {
				if (!cur.id || cur.id_plural)
					fail(lineno_, "msgid_plural out of place");
				cur.id_plural = unquote(rest);
				target = &*cur.id_plural;
			} else if (kw == "msgstr") {
				if (!cur.id || cur.id_plural || cur.str.count(-1))
					fail(lineno_, "msgstr out of place");
				// The index -1 cannot be written in a file, and rmo_canon_hash adds no plural
				// suffix for it.
				target = &(cur.str[-1] = unquote(rest));
			} else if (kw.starts_with("msgstr[") && kw.back() == ']') {
				// From "msgstr[12]" this cuts the 7 leading bytes and the "]", leaving "12". Two
				// digits at most keep the index below 100, the limit of rmo_canon_hash.
				std::string digits(kw.substr(7, kw.size() - 8));
				if (!cur.id_plural || digits.empty() || digits.size() > 2 ||
				    !std::all_of(digits.begin(), digits.end(),
						 [](char c) { return c >= '0' && c <= '9'; }))
					fail(lineno_, "bad plural msgstr");
				int idx = std::stoi(digits);
				if (cur.str.count(idx))
					fail(lineno_, "plural form given twice");
				target = &(cur.str[idx] = unquote(rest));
			} else {
				fail(lineno_, "unknown keyword '" + std::string(kw) + "'");
			}
		}
		// Checked before the last flush, so that a failed read is not reported as an incomplete
		// message.
		if (in_.bad())
			throw po_error(name_ + ": read error");
		flush();
		return out;
	}

      private:
	std::string name_;
	std::istream &in_;
	std::size_t lineno_ = 0;

	[[noreturn]] void fail(std::size_t line, const std::string &what)
	{
		throw po_error(name_ + ":" + std::to_string(line) + ": " + what);
	}

	static std::string_view trim(std::string_view s)
	{
		while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
			s.remove_prefix(1);
		while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
			s.remove_suffix(1);
		return s;
	}

	// A C string literal with its escapes resolved.
	std::string unquote(std::string_view s)
	{
		if (s.size() < 2 || s.front() != '"' || s.back() != '"')
			fail(lineno_, "string not in double quotes");
		s = s.substr(1, s.size() - 2);
		std::string out;
		for (std::size_t i = 0; i < s.size(); ++i) {
			char c = s[i];
			if (c == '"')
				fail(lineno_, "unescaped double quote in string");
			if (c != '\\') {
				out += c;
				continue;
			}
			// The input "abc\" ends here: its last quote was taken as the closing one, which
			// leaves the backslash nothing to escape.
			if (++i >= s.size())
				fail(lineno_, "backslash at the end of a string");
			c = s[i];
			switch (c) {
			case 'n':
				out += '\n';
				break;
			case 't':
				out += '\t';
				break;
			case 'r':
				out += '\r';
				break;
			case 'a':
				out += '\a';
				break;
			case 'b':
				out += '\b';
				break;
			case 'f':
				out += '\f';
				break;
			case 'v':
				out += '\v';
				break;
			case '\\':
				out += '\\';
				break;
			case '"':
				out += '"';
				break;
			case '\'':
				out += '\'';
				break;
			case '?':
				out += '?';
				break;
			case 'x': {
				unsigned v = 0;
				std::size_t n = 0;
				// At most two digits are taken, so "\x414" is the byte 0x41 followed by the
				// character 4.
				while (i + 1 < s.size() && n < 2 && vane::hex_value(s[i + 1]) >= 0) {
					v = v * 16 + static_cast<unsigned>(vane::hex_value(s[++i]));
					++n;
				}
				if (!n)
					fail(lineno_, "\\x without hex digits");
				out += static_cast<char>(v);
				break;
			}
			default:
				if (c >= '0' && c <= '7') {
					unsigned v = static_cast<unsigned>(c - '0');
					// Up to three digits: "\101" is 64 + 1 = 65, while "\777" is 511 and does not
					// fit in a byte.
					for (int n = 1; n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7';
					     ++n)
						v = v * 8 + static_cast<unsigned>(s[++i] - '0');
					if (v > 0xFF)
						fail(lineno_, "octal escape out of range");
					out += static_cast<char>(v);
					break;
				}
				fail(lineno_, std::string("unknown escape \\") + c);
			}
		}
		return out;
	}
};

// The Plural-Forms value of a header ("nplurals=2; plural=(n != 1);").
std::optional<std::string> plural_forms(const std::string &header)
{
	// unquote has already turned the header's \n escapes into real line breaks, so its fields can
	// be read line by line.
	std::istringstream in(header);
	std::string line;
	while (std::getline(in, line)) {
		constexpr std::string_view key = "Plural-Forms:";
		if (line.size() >= key.size() && std::equal(key.begin(), key.end(), line.begin(), [](char a, char b) {
			    return std::tolower(static_cast<unsigned char>(a)) ==
				   std::tolower(static_cast<unsigned char>(b));
		    })) {
			std::string v = line.substr(key.size());
			v.erase(0, v.find_first_not_of(" \t"));
			v.erase(v.find_last_not_of(" \t") + 1);
			return v;
		}
	}
	return std::nullopt;
}

// value_id is 0 for the header's plural rule and 1 for a translation. line serves diagnostics and
// is not written to the file.
struct out_entry {
	std::uint32_t key;
	std::uint32_t value_id;
	std::string value;
	std::size_t line;
};

void put_be32(std::string &out, std::uint32_t v)
{
	for (int shift = 24; shift >= 0; shift -= 8)
		out += static_cast<char>((v >> shift) & 0xFF);
}

std::string build(const std::string &name, const std::vector<message> &msgs)
{
	std::vector<out_entry> entries;
	std::map<std::pair<std::string, std::string>, std::size_t> seen;
	for (const auto &m : msgs) {
		// The fuzzy flag does not exclude the header, so its plural rule is still taken.
		if (m.fuzzy && !m.id->empty())
			continue;
		// The 0x01 in front tells an empty context from an absent one, a difference the key hash
		// makes too.
		auto key = std::make_pair(m.ctxt ? "\1" + *m.ctxt : std::string(), *m.id);
		if (auto [it, fresh] = seen.emplace(key, m.line); !fresh)
			throw po_error(name + ":" + std::to_string(m.line) + ": duplicate message (first at line " +
				       std::to_string(it->second) + ")");
		if (m.id->empty() && !m.ctxt) {
			if (auto pf = plural_forms(m.str.at(-1)); pf && !pf->empty())
				entries.push_back({0, 0, *pf, m.line});
			continue;
		}
		std::string_view ctx_view = m.ctxt ? std::string_view(*m.ctxt) : std::string_view();
		for (const auto &[idx, text] : m.str) {
			if (text.empty())
				continue; // untranslated form
			// Plural forms are keyed by msgid and their index; msgid_plural takes no part. Key 0
			// belongs to the header entry, so a message that gets it is refused.
			std::uint32_t k = rmo_canon_hash(*m.id, m.ctxt ? &ctx_view : nullptr, idx);
			if (k == 0)
				throw po_error(name + ":" + std::to_string(m.line) + ": message too long for a key");
			entries.push_back({k, 1, text, m.line});
		}
	}
	std::stable_sort(entries.begin(), entries.end(),
			 [](const out_entry &a, const out_entry &b) { return a.key < b.key; });
	// Messages that differ only in the length of whitespace runs pass the duplicate check above
	// but share a key, because hashing squashes them. Both entries stay in the catalog.
	for (std::size_t i = 1; i < entries.size(); ++i)
		if (entries[i].key == entries[i - 1].key)
			std::cerr << name << ":" << entries[i].line << ": warning: key id " << std::hex
				  << entries[i].key << std::dec << " also used at line " << entries[i - 1].line << "\n";
	std::string file, index;
	for (const auto &e : entries) {
		// The 8 more than covers the padding of up to 3 bytes, so the offsets and index_offset fit
		// in 32 bits.
		if (file.size() > UINT32_MAX - e.value.size() - 8)
			throw po_error(name + ": catalog too large");
		auto offset = static_cast<std::uint32_t>(file.size());
		file += e.value;
		// A value of 5 bytes gets 3 of padding, one of 8 gets none. The index records the length
		// without padding.
		file.append((4 - file.size() % 4) % 4, '\0');
		put_be32(index, e.key);
		put_be32(index, e.value_id);
		put_be32(index, offset);
		put_be32(index, static_cast<std::uint32_t>(e.value.size()));
	}
	auto index_offset = static_cast<std::uint32_t>(file.size());
	file += index;
	// The last 4 bytes tell where the index begins. A single value of 5 bytes gives 8 + 16 + 4 =
	// 28 bytes, with 8 in this field.
	put_be32(file, index_offset);
	return file;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::cerr << "usage: po2rmo <input.po> <output.rmo>\n";
		return 2;
	}
	std::string in_name = argv[1], out_name = argv[2];
	try {
		std::ifstream in(in_name, std::ios::binary);
		if (!in)
			throw po_error(in_name + ": cannot open");
		po_reader reader(in_name, in);
		std::string file = build(in_name, reader.read());
		// Written beside the target and renamed at the end, so a failed write leaves an earlier
		// catalog as it was.
		std::string tmp = out_name + ".tmp";
		{
			std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
			out.write(file.data(), static_cast<std::streamsize>(file.size()));
			// Closing flushes the buffer, so the test below also sees an error in the last write.
			out.close();
			if (!out) {
				std::remove(tmp.c_str());
				throw po_error(out_name + ": cannot write");
			}
		}
		if (std::rename(tmp.c_str(), out_name.c_str()) != 0) {
			std::remove(tmp.c_str());
			throw po_error(out_name + ": cannot rename into place");
		}
	} catch (const std::exception &e) {
		std::cerr << "po2rmo: " << e.what() << "\n";
		return 1;
	}
	return 0;
}
