// Just enough of a flattened device tree reader for the stand-in kernel:
// the header and the properties of the root node and its direct children.
// Every read is checked against the blob's total size.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t fdt_magic = 0xD00DFEED;

inline std::uint32_t load_be32(const std::uint8_t *p)
{
	return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Finds property `name` of the node `node` ("" for the root node, otherwise
// a child of the root whose name is `node` or starts with `node` + '@').
// Returns its value and length, or null if the blob or the walk is broken or
// the property is absent.
const std::uint8_t *fdt_find_property(const std::uint8_t *blob, const char *node, const char *name,
				      std::uint32_t *length);
