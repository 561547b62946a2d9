#include "keyhash.hpp"

#include <array>

namespace rore_tmpl {

namespace {

std::uint32_t u(unsigned char c)
{
	return c;
}
// The byte as a signed 8-bit value, sign-extended, as a 32-bit pattern.
std::uint32_t s(unsigned char c)
{
	return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
}
std::uint32_t pair(const unsigned char *p)
{
	return u(p[0]) + (u(p[1]) << 8);
}

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends text with whitespace runs squashed to one space, leading
// whitespace dropped and one trailing space removed. false when it does not
// fit in `room` bytes.
bool squash(std::string_view text, char *out, std::size_t &len, std::size_t room)
{
	std::size_t start = len;
	bool in_space = true; // at the start, whitespace is dropped
	for (char c : text) {
		if (is_space(c)) {
			if (in_space)
				continue;
			in_space = true;
			c = ' ';
		} else {
			in_space = false;
		}
		if (len >= room)
			return false;
		out[len++] = c;
	}
	if (len > start && out[len - 1] == ' ')
		--len;
	return true;
}

} // namespace

std::uint32_t sfh_hash(std::string_view bytes)
{
	if (bytes.empty())
		return 0;
	const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
	std::size_t len = bytes.size();
	auto h = static_cast<std::uint32_t>(len);
	for (std::size_t groups = len / 4; groups; --groups, p += 4) {
		h += pair(p);
		std::uint32_t t = (pair(p + 2) << 11) ^ h;
		h = (h << 16) ^ t;
		h += h >> 11;
	}
	switch (len % 4) {
	case 3:
		h += pair(p);
		h ^= h << 16;
		h ^= s(p[2]) << 18;
		h += h >> 11;
		break;
	case 2:
		h += pair(p);
		h ^= h << 11;
		h += h >> 17;
		break;
	case 1:
		h += s(p[0]);
		h ^= h << 10;
		h += h >> 1;
		break;
	default:
		break;
	}
	h ^= h << 3;
	h += h >> 5;
	h ^= h << 4;
	h += h >> 17;
	h ^= h << 25;
	h += h >> 6;
	return h;
}

std::uint32_t rmo_canon_hash(std::string_view msg, const std::string_view *ctx, int plural_index)
{
	if (plural_index >= 100)
		return 0;
	std::array<char, canon_max> area;
	char *out = area.data();
	std::size_t len = 0;
	// A plural form keeps 3 bytes of room for its suffix.
	std::size_t room = plural_index >= 0 ? canon_max - 3 : canon_max;
	if (ctx) {
		if (!squash(*ctx, out, len, room) || len >= room)
			return 0;
		out[len++] = '\1';
	}
	if (!squash(msg, out, len, room))
		return 0;
	if (plural_index >= 0) {
		out[len++] = '\2';
		if (plural_index >= 10)
			out[len++] = static_cast<char>('0' + plural_index / 10);
		out[len++] = static_cast<char>('0' + plural_index % 10);
	}
	return sfh_hash(std::string_view(out, len));
}

} // namespace rore_tmpl
