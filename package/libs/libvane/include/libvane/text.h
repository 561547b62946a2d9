// Small text helpers every program shares: hex encoding of byte runs and the
// check for a name the shell may use as a variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vane {

// The value of one hex digit (either case), -1 for anything else.
constexpr int hex_value(char c) noexcept
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Two lower-case hex digits per byte, no separator, into out (which holds
// 2 * data.size() chars; no terminating NUL). Allocates nothing.
inline void hex_encode(std::span<const std::uint8_t> data, char *out) noexcept
{
	static constexpr char digits[] = "0123456789abcdef";
	for (std::uint8_t b : data) {
		*out++ = digits[b >> 4];
		*out++ = digits[b & 15];
	}
}

// The same as a new string.
inline std::string hex_encode(std::span<const std::uint8_t> data)
{
	std::string out(data.size() * 2, '\0');
	hex_encode(data, out.data());
	return out;
}

// Decodes pairs of hex digits (either case) into out. The number of bytes
// written, or nullopt when text has an odd length, a non-hex character or
// more bytes than out holds (out may then be partly written).
inline std::optional<std::size_t> hex_decode(std::string_view text, std::span<std::uint8_t> out)
{
	if (text.size() % 2 || text.size() / 2 > out.size())
		return std::nullopt;
	for (std::size_t i = 0; i < text.size(); i += 2) {
		int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
		if (hi < 0 || lo < 0)
			return std::nullopt;
		out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
	}
	return text.size() / 2;
}

// The same into a new vector; nullopt on an odd length or a non-hex character.
inline std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text)
{
	std::vector<std::uint8_t> out(text.size() / 2);
	if (!hex_decode(text, out))
		return std::nullopt;
	return out;
}

// The bytes of a text, for byte-wise tests without the sign of char.
inline std::span<const std::uint8_t> text_bytes(std::string_view s) noexcept
{
	return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// True for a name the shell takes as a variable: [A-Za-z_][A-Za-z0-9_]*.
constexpr bool is_shell_name(std::string_view name) noexcept
{
	if (name.empty())
		return false;
	for (std::size_t i = 0; i < name.size(); i++) {
		char c = name[i];
		bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
		if (!alpha && (i == 0 || c < '0' || c > '9'))
			return false;
	}
	return true;
}

} // namespace vane
