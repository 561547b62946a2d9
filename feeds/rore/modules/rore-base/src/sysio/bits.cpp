// sysio.bit (bit operations on Lua numbers) and sysio.bin (hex, base64,
// CRC-32).
#include "sysio.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <libvane/text.h>

namespace sysio {
namespace {

// Limits the results of bnot and lshift and is exported as "bits" and "max"; the other operations
// work on the full 64 bits. value_max is 2^52 - 1 = 4503599627370495.
constexpr int value_bits = 52;
constexpr std::uint64_t value_max = (std::uint64_t{1} << value_bits) - 1;

// Lua numbers become unsigned 64-bit integers; negative numbers wrap as
// two's complement, fractions are cut.
std::uint64_t to_bits(lua_State *L, int idx)
{
	lua_Number n = luaL_checknumber(L, idx);
	// Converting a double outside the target type's range is undefined in C++, so NaN and
	// out-of-range numbers become 0 before either cast.
	if (n >= 18446744073709551616.0 || n <= -9223372036854775808.0 || n != n)
		return 0;
	// Going through int64 gives the two's complement wrap: -1 becomes 2^64 - 1, and -1.5 is first
	// cut to -1.
	if (n < 0)
		return static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
	return static_cast<std::uint64_t>(n);
}

int push_bits(lua_State *L, std::uint64_t v)
{
	lua_pushnumber(L, static_cast<lua_Number>(v));
	return 1;
}

// Shared loop of bor, band and bxor: starts from argument 1 and applies op from left to right.
template <typename Op>
int fold(lua_State *L, Op op)
{
	int n = lua_gettop(L);
	std::uint64_t v = to_bits(L, 1);
	to_bits(L, 2); // at least two values
	for (int i = 2; i <= n; ++i)
		v = op(v, to_bits(L, i));
	return push_bits(L, v);
}

int b_bor(lua_State *L)
{
	return fold(L, [](std::uint64_t a, std::uint64_t b) { return a | b; });
}

int b_band(lua_State *L)
{
	return fold(L, [](std::uint64_t a, std::uint64_t b) { return a & b; });
}

int b_bxor(lua_State *L)
{
	return fold(L, [](std::uint64_t a, std::uint64_t b) { return a ^ b; });
}

// Clears in argument 1 the bits set in the later arguments: 15, 1, 4 gives 10. With a single
// argument the value comes back converted but otherwise unchanged.
int b_unset(lua_State *L)
{
	std::uint64_t v = to_bits(L, 1);
	int n = lua_gettop(L);
	for (int i = 2; i <= n; ++i)
		v &= ~to_bits(L, i);
	return push_bits(L, v);
}

// The complement within the 52 bits a Lua number holds exactly.
int b_bnot(lua_State *L)
{
	return push_bits(L, ~to_bits(L, 1) & value_max);
}

std::uint64_t shift_count(lua_State *L, int idx)
{
	lua_Number n = luaL_checknumber(L, idx);
	// Written as a negated test so that NaN is refused along with negative numbers.
	if (!(n >= 0))
		luaL_argerror(L, idx, "invalid shift count");
	// The cap keeps a huge count inside the integer range. 64 means "everything shifted out",
	// which the right shifts test for because C++ leaves a shift by the full width undefined.
	return n > 64 ? 64 : static_cast<std::uint64_t>(n);
}

int b_lshift(lua_State *L)
{
	std::uint64_t v = to_bits(L, 1);
	std::uint64_t c = shift_count(L, 2);
	// Zero can be shifted by any count, so it must return before the overflow test refuses large
	// counts.
	if (v == 0)
		return push_bits(L, 0);
	// Tests before shifting that no bit would pass bit 51: 1 shifted by 51 is accepted, 2 by 51
	// and 1 by 52 raise.
	if (c >= value_bits || v > (value_max >> c))
		raise(L, "arithmetic overflow");
	return push_bits(L, v << c);
}

int b_rshift(lua_State *L)
{
	std::uint64_t v = to_bits(L, 1);
	std::uint64_t c = shift_count(L, 2);
	return push_bits(L, c >= 64 ? 0 : v >> c);
}

int b_arshift(lua_State *L)
{
	auto v = static_cast<std::int64_t>(to_bits(L, 1));
	std::uint64_t c = shift_count(L, 2);
	// The signed type copies the sign bit downwards, so -8 shifted by 1 is -4. The result is
	// pushed directly because push_bits would turn it into a large positive number.
	std::int64_t r = c >= 64 ? (v < 0 ? -1 : 0) : (v >> c);
	lua_pushnumber(L, static_cast<lua_Number>(r));
	return 1;
}

int b_div(lua_State *L)
{
	std::uint64_t v = to_bits(L, 1);
	int n = lua_gettop(L);
	for (int i = 2; i <= n; ++i) {
		std::uint64_t d = to_bits(L, i);
		// Tested after conversion, so a divisor such as 0.5, cut to 0, raises too.
		if (d == 0)
			raise(L, "division by zero");
		v /= d;
	}
	return push_bits(L, v);
}

int b_check(lua_State *L)
{
	std::uint64_t v = to_bits(L, 1);
	std::uint64_t bits = to_bits(L, 2);
	// True when all bits of the mask are set, not just some; a mask of 0 therefore gives true.
	lua_pushboolean(L, (v & bits) == bits);
	return 1;
}

int b_cast(lua_State *L)
{
	return push_bits(L, to_bits(L, 1));
}

// Byte order of a 32-bit value (host <-> network order of addresses).
int b_bswap(lua_State *L)
{
	// The cast keeps the low 32 bits: 1 becomes 16777216 (0x01000000).
	auto v = static_cast<std::uint32_t>(to_bits(L, 1));
	return push_bits(L, __builtin_bswap32(v));
}

// "set" and "tobit" are second names for bor and cast, so a change to either function shows under
// both names.
const luaL_Reg bit_functions[] = {
	{"bor", entry<b_bor>},       {"set", entry<b_bor>},       {"band", entry<b_band>},
	{"bxor", entry<b_bxor>},     {"unset", entry<b_unset>},   {"bnot", entry<b_bnot>},
	{"lshift", entry<b_lshift>}, {"rshift", entry<b_rshift>}, {"arshift", entry<b_arshift>},
	{"div", entry<b_div>},       {"check", entry<b_check>},   {"cast", entry<b_cast>},
	{"tobit", entry<b_cast>},    {"bswap", entry<b_bswap>},   {nullptr, nullptr},
};

// ---- binary encodings ----

int e_hexlify(lua_State *L)
{
	std::size_t len = 0;
	const auto *in = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &len));
	if (len == 0) {
		lua_pushvalue(L, 1);
		return 1;
	}
	if (len > (static_cast<std::size_t>(-1) >> 1))
		raise(L, "size overflow");
	auto *out = static_cast<char *>(scratch(L, len * 2));
	vane::hex_encode({in, len}, out);
	lua_pushlstring(L, out, len * 2);
	return 1;
}

int e_unhexlify(lua_State *L)
{
	std::size_t len = 0;
	const auto *in = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &len));
	if (len == 0) {
		lua_pushvalue(L, 1);
		return 1;
	}
	if (len % 2)
		return push_errno(L, EINVAL);
	auto *out = static_cast<std::uint8_t *>(scratch(L, len / 2));
	// Two digits make one byte, so the output span is exactly half the input.
	if (!vane::hex_decode({reinterpret_cast<const char *>(in), len}, {out, len / 2}))
		return push_errno(L, EINVAL);
	lua_pushlstring(L, reinterpret_cast<const char *>(out), len / 2);
	return 1;
}

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or -1 outside the alphabet. "=" is also -1, which makes the
// decoder refuse it anywhere but in the final padding. The element type is explicitly signed
// because plain char may not hold -1.
constexpr std::array<signed char, 256> b64_table = [] {
	std::array<signed char, 256> t{};
	for (auto &v : t)
		v = -1;
	for (int i = 0; i < 64; ++i)
		t[static_cast<unsigned char>(b64_alphabet[i])] = static_cast<signed char>(i);
	return t;
}();

int e_b64encode(lua_State *L)
{
	std::size_t len = 0;
	const auto *in = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &len));
	if (len == 0) {
		lua_pushvalue(L, 1);
		return 1;
	}
	// Keeps the rounded-up group count times 4 from wrapping; 4 input bytes need (4 + 2) / 3 * 4 =
	// 8 characters.
	if (len / 3 >= (static_cast<std::size_t>(-1) >> 2))
		raise(L, "size overflow");
	std::size_t outlen = (len + 2) / 3 * 4;
	auto *out = static_cast<char *>(scratch(L, outlen));
	char *o = out;
	std::size_t i = 0;
	for (; i + 3 <= len; i += 3) {
		std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
		*o++ = b64_alphabet[v >> 18];
		*o++ = b64_alphabet[(v >> 12) & 63];
		*o++ = b64_alphabet[(v >> 6) & 63];
		*o++ = b64_alphabet[v & 63];
	}
	// One or two bytes are left. Missing bytes count as zero bits: one byte gives two characters
	// and "==", two bytes give three and "=".
	if (i < len) {
		std::uint32_t v = std::uint32_t{in[i]} << 16;
		if (i + 1 < len)
			v |= std::uint32_t{in[i + 1]} << 8;
		*o++ = b64_alphabet[v >> 18];
		*o++ = b64_alphabet[(v >> 12) & 63];
		*o++ = i + 1 < len ? b64_alphabet[(v >> 6) & 63] : '=';
		*o++ = '=';
	}
	lua_pushlstring(L, out, outlen);
	return 1;
}

int e_b64decode(lua_State *L)
{
	std::size_t len = 0;
	const auto *in = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &len));
	if (len == 0) {
		lua_pushvalue(L, 1);
		return 1;
	}
	// With the empty string handled above, this also guarantees at least four bytes for the
	// padding test below.
	if (len % 4)
		return push_errno(L, EINVAL);
	// "=" only as the last character, or as the last two.
	std::size_t pad = 0;
	if (in[len - 1] == '=')
		pad = in[len - 2] == '=' ? 2 : 1;
	// Sized for whole groups, since the loop also writes the bytes that padding stands for.
	auto *out = static_cast<char *>(scratch(L, len / 4 * 3));
	std::size_t o = 0;
	for (std::size_t i = 0; i < len; i += 4) {
		std::uint32_t v = 0;
		for (std::size_t k = 0; k < 4; ++k) {
			std::size_t pos = i + k;
			int d;
			if (pos >= len - pad)
				d = 0;
			else if ((d = b64_table[in[pos]]) < 0)
				return push_errno(L, EINVAL);
			v = v << 6 | static_cast<std::uint32_t>(d);
		}
		out[o++] = static_cast<char>(v >> 16);
		out[o++] = static_cast<char>(v >> 8);
		out[o++] = static_cast<char>(v);
	}
	// Drops the padding's bytes: "TQ==" decodes to 4D 00 00 with pad 2, leaving the single byte
	// "M".
	lua_pushlstring(L, out, o - pad);
	return 1;
}

// Entry i is the effect of shifting byte i through the CRC, low bit first, so e_crc32 can take a
// whole byte per step.
constexpr std::array<std::uint32_t, 256> crc_table = [] {
	std::array<std::uint32_t, 256> t{};
	for (std::uint32_t i = 0; i < 256; ++i) {
		std::uint32_t c = i;
		for (int k = 0; k < 8; ++k)
			c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
		t[i] = c;
	}
	return t;
}();

int e_crc32(lua_State *L)
{
	std::size_t len = 0;
	const auto *in = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &len));
	// The previous value may come back signed, as this call returns it.
	std::uint32_t crc = 0;
	if (!lua_isnoneornil(L, 2))
		crc = static_cast<std::uint32_t>(to_bits(L, 2) & 0xffffffffu);
	// Undoes the complement applied at the end of the previous call, so crc32(b, crc32(a)) equals
	// crc32(a .. b). Without a previous value the register starts with all bits set.
	crc = ~crc;
	for (std::size_t i = 0; i < len; ++i)
		crc = crc_table[(crc ^ in[i]) & 0xff] ^ (crc >> 8);
	crc = ~crc;
	// Results from 2^31 up are returned as negative numbers; to_bits and the mask above restore
	// the same 32 bits when one is passed back.
	lua_pushnumber(L, static_cast<lua_Number>(static_cast<std::int32_t>(crc)));
	return 1;
}

const luaL_Reg bin_functions[] = {
	{"hexlify", entry<e_hexlify>},     {"unhexlify", entry<e_unhexlify>}, {"b64encode", entry<e_b64encode>},
	{"b64decode", entry<e_b64decode>}, {"crc32", entry<e_crc32>},         {nullptr, nullptr},
};

} // namespace

// Expects the module table on top of the stack and adds the "bit" and "bin" tables to it.
void open_bits(lua_State *L)
{
	lua_newtable(L);
	set_functions(L, bit_functions);
	lua_pushinteger(L, value_bits);
	lua_setfield(L, -2, "bits");
	// Pushed as a number because lua_Integer can be too narrow for 52 bits.
	lua_pushnumber(L, static_cast<lua_Number>(value_max));
	lua_setfield(L, -2, "max");
	lua_setfield(L, -2, "bit");
	lua_newtable(L);
	set_functions(L, bin_functions);
	lua_setfield(L, -2, "bin");
}

} // namespace sysio
