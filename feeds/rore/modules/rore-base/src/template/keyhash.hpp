// Translation keys: the 32-bit hash that identifies a message in the
// catalogs, on the server and in the browser alike.
#pragma once

#include <cstdint>
#include <string_view>

namespace rore_tmpl {

// SuperFastHash of the raw bytes; 0 for an empty input.
std::uint32_t sfh_hash(std::string_view bytes);

// Room for a canonical key; longer keys have no id.
constexpr std::size_t canon_max = 4096;

// The key id of a message: the squashed context and 0x01 (when a context is
// given), the squashed message, and for plural_index >= 0 the byte 0x02 and
// the index in decimal. 0 when no key can be formed (index of 100 or more,
// canonical text too long). No allocation.
std::uint32_t rmo_canon_hash(std::string_view msg, const std::string_view *ctx, int plural_index);

} // namespace rore_tmpl
