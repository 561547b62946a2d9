#include "unpack.h"

#include <lzma/LzmaDec.h>

static_assert(sizeof(CLzmaProb) == 4, "the work area holds 32-bit probability cells");

namespace {

// The SDK's marker for "the end marker was decoded" in remainLen.
constexpr unsigned end_marker_seen = 2 + 8 + 8 + 256;
constexpr std::size_t range_coder_init_bytes = 5;

} // namespace

bool unpack_lzma(const decoder_properties &properties, const std::uint8_t *in, std::size_t in_size, std::uint8_t *out,
		 std::size_t out_size)
{
	if (in_size < range_coder_init_bytes)
		return false;

	CLzmaDec dec;
	LzmaDec_Construct(&dec);
	dec.prop.lc = properties.lc;
	dec.prop.lp = properties.lp;
	dec.prop.pb = properties.pb;
	// The output buffer is the window: a match is only limited by what has
	// been produced, never by the size the packer announced.
	dec.prop.dicSize = 0xFFFFFFFFu;
	dec.probs = reinterpret_cast<CLzmaProb *>(properties.probability_table);
	dec.dic = out;
	dec.dicBufSize = out_size;
	LzmaDec_Init(&dec);

	// The first byte of the range coder is shifted out of its 32-bit code
	// and carries nothing; the SDK insists on it being zero, we do not.
	std::uint8_t init[range_coder_init_bytes] = {0, in[1], in[2], in[3], in[4]};
	SizeT used = range_coder_init_bytes;
	ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
	if (LzmaDec_DecodeToDic(&dec, out_size, init, &used, LZMA_FINISH_ANY, &status) != SZ_OK)
		return false;

	used = in_size - range_coder_init_bytes;
	const SRes result =
		LzmaDec_DecodeToDic(&dec, out_size, in + range_coder_init_bytes, &used, LZMA_FINISH_ANY, &status);
	// After an end marker the SDK also wants the coder's code to be zero;
	// the end marker alone ends the stream here.
	if (dec.remainLen >= end_marker_seen)
		return result == SZ_OK || result == SZ_ERROR_DATA;
	if (result != SZ_OK)
		return false;
	return status != LZMA_STATUS_NEEDS_MORE_INPUT;
}
