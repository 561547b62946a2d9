/*
 * Looks up a property by walking the tree's token stream once from the start, without building any
 * structure. The depth counter and the `inside` flag track whether the walk is in the wanted node;
 * the first property there with a matching name ends the search. The result points into the blob,
 * so it lives only as long as the blob does.
 */
#include "fdt.h"

namespace {

enum : std::uint32_t { begin_node = 1, end_node = 2, prop = 3, nop = 4, end = 9 };

bool same(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b) {
		++a;
		++b;
	}
	return *a == *b;
}

// "chosen" matches "chosen" and "chosen@0".
bool node_matches(const char *wanted, const char *actual)
{
	while (*wanted != '\0' && *wanted == *actual) {
		++wanted;
		++actual;
	}
	return *wanted == '\0' && (*actual == '\0' || *actual == '@');
}

} // namespace

const std::uint8_t *fdt_find_property(const std::uint8_t *blob, const char *node, const char *name,
				      std::uint32_t *length)
{
	if (load_be32(blob) != fdt_magic)
		return nullptr;
	const std::uint32_t total = load_be32(blob + 4);
	const std::uint32_t off_struct = load_be32(blob + 8);
	const std::uint32_t off_strings = load_be32(blob + 12);
	if (total < 40 || off_struct >= total || off_strings >= total)
		return nullptr;

	const bool want_root = node[0] == '\0';
	std::uint32_t at = off_struct;
	int depth = 0;
	bool inside = false;
	while (at + 4 <= total) {
		const std::uint32_t token = load_be32(blob + at);
		at += 4;
		if (token == begin_node) {
			const char *node_name = reinterpret_cast<const char *>(blob + at);
			std::uint32_t n = 0;
			while (at + n < total && blob[at + n] != '\0')
				++n;
			if (at + n >= total)
				return nullptr;
			// Skips the name with its NUL, padded to 4 bytes: "chosen" (6) takes 8, the root's
			// empty name 4.
			at += (n + 4) & ~3u;
			++depth;
			inside = want_root ? depth == 1 : depth == 2 && node_matches(node, node_name);
		} else if (token == end_node) {
			if (depth == 0)
				return nullptr;
			--depth;
			// Closing a direct child returns the walk to the root node.
			inside = want_root && depth == 1;
		} else if (token == prop) {
			if (at + 8 > total)
				return nullptr;
			const std::uint32_t len = load_be32(blob + at);
			const std::uint32_t name_offset = load_be32(blob + at + 4);
			at += 8;
			// Subtracting from total, which `at` does not exceed here, avoids the overflow that at
			// + len could have.
			if (len > total - at || name_offset >= total - off_strings)
				return nullptr;
			if (inside && same(name, reinterpret_cast<const char *>(blob + off_strings + name_offset))) {
				*length = len;
				return blob + at;
			}
			at += (len + 3) & ~3u;
		} else if (token == nop) {
			continue;
		} else {
			return nullptr; // end, or a token this reader does not know
		}
	}
	return nullptr;
}
