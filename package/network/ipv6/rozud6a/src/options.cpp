// The option table, option values given on the command line, hexadecimal
// and DNS name helpers.
#include "rozud6a.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <resolv.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include <libvane/reader.h>
#include <libvane/text.h>

namespace {

// Describes the known options in one table and uses it to encode command line values and to decide
// which options a message may request. option_from_text splits "option:value", finds the row and
// passes its flags to option_value, which encodes by type and refuses bad input with nullopt. In
// the other direction, name_expand and names_text turn received DNS names into text.
constexpr std::uint16_t I = OPT_INTERNAL | OPT_NO_PASSTHRU; // 0x60

// Sorted by code, searched linearly.
constexpr option_row option_table[] = {
	{1, I, nullptr},
	{2, I, nullptr},
	{3, I, nullptr},
	{4, I, nullptr},
	{5, I, nullptr},
	{6, OPT_INTERNAL, nullptr},
	{7, I, nullptr},
	{8, OPT_INTERNAL, nullptr},
	{9, OPT_INTERNAL, nullptr},
	{11, OPT_NO_PASSTHRU, "authentication"},
	{12, I, nullptr},
	{13, I, nullptr},
	{14, OPT_INTERNAL, nullptr},
	{15, OPT_USER_CLASS | OPT_ARRAY, "userclass"},
	{16, OPT_HEX, "vendorclass"},
	{18, OPT_INTERNAL, nullptr},
	{19, OPT_INTERNAL, nullptr},
	{20, I, nullptr},
	{21, OPT_DNS_STR | OPT_ORO, "sipserver_d"},
	{22, OPT_IP6 | OPT_ARRAY | OPT_ORO, "sipserver_a"},
	{23, OPT_IP6 | OPT_ARRAY | OPT_ORO, "dns"},
	{24, OPT_DNS_STR | OPT_ORO, "search"},
	{25, I, nullptr},
	{26, OPT_INTERNAL, nullptr},
	{31, OPT_IP6 | OPT_ARRAY | OPT_ORO, "sntpservers"},
	{32, I | OPT_ORO | OPT_ORO_STATELESS, nullptr},
	{37, I, nullptr},
	{38, I, nullptr},
	{39, I | OPT_ORO, nullptr},
	{43, I, nullptr},
	{44, I, nullptr},
	{45, I, nullptr},
	{46, I, nullptr},
	{47, I, nullptr},
	{48, I, nullptr},
	{53, I, nullptr},
	{56, OPT_HEX | OPT_ORO, "ntpserver"},
	{61, I, nullptr},
	{64, I | OPT_ORO, nullptr},
	{66, I, nullptr},
	{67, OPT_INTERNAL | OPT_ORO | OPT_ORO_STATEFUL, nullptr},
	{68, OPT_HEX, "vss"},
	{79, I, nullptr},
	{80, I, nullptr},
	{81, I, nullptr},
	{82, I | OPT_ORO | OPT_ORO_SOLICIT, nullptr},
	{83, I | OPT_ORO | OPT_ORO_STATELESS, nullptr},
	{87, I, nullptr},
	{89, I, nullptr},
	{90, I, nullptr},
	{91, I, nullptr},
	{92, I, nullptr},
	{93, I, nullptr},
	{94, I | OPT_ORO, nullptr},
	{95, I | OPT_ORO, nullptr},
	{96, I | OPT_ORO, nullptr},
	{100, I, nullptr},
	{101, I, nullptr},
	{102, I, nullptr},
	{105, I, nullptr},
	{106, I, nullptr},
	{107, I, nullptr},
	{108, I, nullptr},
	{109, I, nullptr},
	{110, I, nullptr},
	{112, OPT_STR | OPT_NO_PASSTHRU, "mud_url_v6"},
	{114, I, nullptr},
	{115, I, nullptr},
	{116, I, nullptr},
	{117, I, nullptr},
	{118, I, nullptr},
	{119, I, nullptr},
	{120, I, nullptr},
	{121, I, nullptr},
	{122, I, nullptr},
	{123, I, nullptr},
	{124, I, nullptr},
	{125, I, nullptr},
	{126, I, nullptr},
	{127, I, nullptr},
	{128, I, nullptr},
	{129, I, nullptr},
	{130, I, nullptr},
	{131, I, nullptr},
	{132, I, nullptr},
	{133, I, nullptr},
	{134, I, nullptr},
	{135, I, nullptr},
};
// Catches a row lost or added by accident; change the number together with the table.
static_assert(std::size(option_table) == 88);

bool is_separator(char c)
{
	return c == ',' || c == ' ' || c == '\t';
}

} // namespace

const option_row *option_find(std::uint16_t code)
{
	for (auto &r : option_table)
		if (r.code == code)
			return &r;
	return nullptr;
}

const option_row *option_find(std::string_view name)
{
	for (auto &r : option_table)
		if (r.name && name == r.name)
			return &r;
	return nullptr;
}

// Unknown codes may be requested in any message, as the user asked for them by number. Known ones
// need OPT_ORO and may be tied to a message type: 82 goes only into SOLICIT, 32 only into
// INFORMATION-REQUEST, and 67 into anything but the latter.
bool option_requested_in(std::uint16_t code, std::uint8_t msg)
{
	auto *r = option_find(code);
	if (!r)
		return true;
	if (!(r->flags & OPT_ORO))
		return false;
	if ((r->flags & OPT_ORO_SOLICIT) && msg != MSG_SOLICIT)
		return false;
	if ((r->flags & OPT_ORO_STATELESS) && msg != MSG_INFOREQ)
		return false;
	if ((r->flags & OPT_ORO_STATEFUL) && msg == MSG_INFOREQ)
		return false;
	return true;
}

// Skips other characters between byte pairs but not inside one: "00:1f" gives 00 1f, while "0:1f"
// fails. Text without digits yields an empty vector, not nullopt, so callers check for that.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text)
{
	std::vector<std::uint8_t> out;
	std::size_t i = 0;
	while (i < text.size()) {
		int hi = vane::hex_value(text[i]);
		if (hi < 0) {
			++i;
			continue;
		}
		if (i + 1 >= text.size() || vane::hex_value(text[i + 1]) < 0)
			return std::nullopt;
		out.push_back(static_cast<std::uint8_t>(hi << 4 | vane::hex_value(text[i + 1])));
		i += 2;
	}
	return out;
}

// Encodes the value without an option header. Array types are split at commas and blanks, with
// repeated separators ignored, and the encoded items are joined. One bad item rejects the whole
// value.
std::optional<std::vector<std::uint8_t>> option_value(std::string_view value, std::uint16_t flags)
{
	std::vector<std::string_view> items;
	if (flags & OPT_ARRAY) {
		std::size_t i = 0;
		while (i < value.size()) {
			while (i < value.size() && is_separator(value[i]))
				++i;
			std::size_t j = i;
			while (j < value.size() && !is_separator(value[j]))
				++j;
			if (j > i)
				items.push_back(value.substr(i, j - i));
			i = j;
		}
	} else {
		items.push_back(value);
	}
	std::vector<std::uint8_t> out;
	for (auto item : items) {
		if (item.empty())
			return std::nullopt;
		switch (flags & OPT_TYPE_MASK) {
		case OPT_HEX: {
			auto b = hex_decode(item);
			if (!b || b->empty())
				return std::nullopt;
			out.insert(out.end(), b->begin(), b->end());
			break;
		}
		case OPT_IP6: {
			in6_addr a;
			// inet_pton needs a terminated string, which a view into the middle of the argument is
			// not.
			std::string s(item);
			if (inet_pton(AF_INET6, s.c_str(), &a) != 1)
				return std::nullopt;
			auto *p = reinterpret_cast<const std::uint8_t *>(&a);
			out.insert(out.end(), p, p + 16);
			break;
		}
		case OPT_STR:
			out.insert(out.end(), item.begin(), item.end());
			break;
		case OPT_DNS_STR: {
			// A separator means several names, which only an array takes.
			if (item.find_first_of(", \t") != std::string_view::npos)
				return std::nullopt;
			std::string s(item);
			std::uint8_t buf[256];
			// Passing no pointer list makes dn_comp write the name uncompressed.
			int n = dn_comp(s.c_str(), buf, sizeof(buf), nullptr, nullptr);
			if (n <= 0)
				return std::nullopt;
			out.insert(out.end(), buf, buf + n);
			break;
		}
		case OPT_USER_CLASS:
			if (item.size() > 0xFFFF)
				return std::nullopt;
			// Each user class carries its own two-byte length: "office" becomes 00 06 and the six
			// letters.
			out.push_back(static_cast<std::uint8_t>(item.size() >> 8));
			out.push_back(static_cast<std::uint8_t>(item.size()));
			out.insert(out.end(), item.begin(), item.end());
			break;
		default:
			return std::nullopt;
		}
	}
	// The upper bound is what the option's 16-bit length field can hold.
	if (out.empty() || out.size() > 0xFFFF)
		return std::nullopt;
	return out;
}

// Returns the complete option with its header: "15:office" gives 00 0f 00 08 00 06 and the six
// letters. Splitting happens at the first colon, so the colons of an IPv6 value survive.
std::optional<std::vector<std::uint8_t>> option_from_text(std::string_view text)
{
	auto colon = text.find(':');
	if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size())
		return std::nullopt;
	std::string opt(text.substr(0, colon));
	std::string_view value = text.substr(colon + 1);

	std::uint16_t code;
	const option_row *row = option_find(std::string_view(opt));
	if (row) {
		code = row->code;
	} else {
		char *end = nullptr;
		// Base 0 accepts decimal, 0x hexadecimal and, with a leading 0, octal. The end check
		// refuses misspelt names, which would otherwise be read as 0.
		unsigned long c = std::strtoul(opt.c_str(), &end, 0);
		if (!end || *end || c >= 65536)
			return std::nullopt;
		code = static_cast<std::uint16_t>(c);
		// Looks the number up again so that "23" and "dns" are encoded alike and internal options
		// are refused under either form.
		row = option_find(code);
	}
	std::optional<std::vector<std::uint8_t>> data;
	if (row) {
		if (row->flags & OPT_INTERNAL)
			return std::nullopt;
		data = option_value(value, row->flags);
	} else if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
		   value.back() == value.front()) {
		data = option_value(value.substr(1, value.size() - 2), OPT_STR);
	} else {
		data = option_value(value, OPT_HEX);
	}
	if (!data)
		return std::nullopt;
	std::vector<std::uint8_t> o{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
				    static_cast<std::uint8_t>(data->size() >> 8),
				    static_cast<std::uint8_t>(data->size())};
	o.insert(o.end(), data->begin(), data->end());
	return o;
}

// Decodes one name at pos and moves pos past it, but only on success. The first pass checks label
// lengths and the total wire size, so dn_expand sees exactly one complete name: 01 61 01 62 00
// takes 5 bytes and reads "a.b".
std::optional<std::string> name_expand(std::span<const std::uint8_t> buf, std::size_t &pos)
{
	// DHCPv6 and RA names are never compressed (RFC 8415 10, RFC 8106 5.2):
	// a pointer is refused rather than followed.
	vane::byte_reader r(buf.subspan(std::min(pos, buf.size())));
	std::size_t wire = 0;
	for (;;) {
		auto len = r.u8();
		if (!len || (*len & 0xC0) || ++wire + *len > NS_MAXCDNAME)
			return std::nullopt;
		wire += *len;
		if (*len == 0)
			break;
		if (!r.skip(*len))
			return std::nullopt;
	}
	auto name = buf.subspan(pos, r.offset());
	char text[NS_MAXDNAME];
	// Both passes must agree on the length, or pos would land inside another name.
	if (dn_expand(name.data(), name.data() + name.size(), name.data(), text, sizeof(text)) !=
	    static_cast<int>(name.size()))
		return std::nullopt;
	pos += name.size();
	return std::string(text);
}

// Joins the names with single spaces. A malformed name ends the list but keeps those before it; an
// empty one is skipped, and the loop still advances because name_expand has moved pos.
std::string names_text(std::span<const std::uint8_t> buf)
{
	std::string out;
	std::size_t pos = 0;
	while (pos < buf.size()) {
		auto n = name_expand(buf, pos);
		if (!n)
			break;
		if (n->empty())
			continue;
		if (!out.empty())
			out.push_back(' ');
		out += *n;
	}
	return out;
}
