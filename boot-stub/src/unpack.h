// One-call, in-place unpacking of the range-coded data of an LZMA-alone
// stream, on top of the LZMA SDK decoder. Built for the boot stub and for
// the host (tests, benchmarks) alike.
#pragma once

#include <cstddef>
#include <cstdint>

// The decoder's properties as the loader keeps them: four 32-bit words.
struct decoder_properties {
	std::uint32_t lc;
	std::uint32_t lp;
	std::uint32_t pb;
	std::uint32_t *probability_table;
};

// Number of 32-bit probability cells the decoder needs for lc and lp.
constexpr std::uint32_t probability_cells(std::uint32_t lc, std::uint32_t lp)
{
	return 1846u + (768u << (lc + lp));
}

// Decodes `in` (the data after the 13-byte header) straight into `out`.
// The whole output serves as the dictionary: the header's dictionary size
// plays no part. Stops after `out_size` bytes or at an end marker, whichever
// comes first; never writes past `out_size`. Returns false on a data error:
// the input ends while a byte is still needed (including the final
// normalisation), or a match reaches back before the first output byte.
// `properties.probability_table` must hold probability_cells(lc, lp) cells.
bool unpack_lzma(const decoder_properties &properties, const std::uint8_t *in, std::size_t in_size, std::uint8_t *out,
		 std::size_t out_size);
