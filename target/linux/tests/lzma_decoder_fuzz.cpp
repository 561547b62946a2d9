// Fuzzes the kernel's LZMA decoder: the first byte picks the properties
// (any byte, refused ones included), the next two the unpacked size, the
// rest is the stream. The sanitizers catch any access outside the buffers;
// a stream that decodes must decode again to the same bytes.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <linux/lzma.h>
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 3)
		return 0;
	const std::uint8_t props[LZMA_PROPS_SIZE] = {data[0], 0x00, 0x20, 0x00, 0x00};
	lzma_decoder *dec = lzma_decoder_create(props);
	if (reinterpret_cast<std::uintptr_t>(dec) >= static_cast<std::uintptr_t>(-4095))
		return 0;
	std::size_t out_len = static_cast<std::size_t>(data[1]) << 8 | data[2];
	std::vector<std::uint8_t> out(out_len), again(out_len);
	int rc = lzma_decoder_run(dec, data + 3, size - 3, out.data(), out.size());
	if (rc == 0) {
		if (lzma_decoder_run(dec, data + 3, size - 3, again.data(), again.size()) != 0 || out != again)
			std::abort();
	} else if (rc != -EINVAL) {
		std::abort();
	}
	lzma_decoder_destroy(dec);
	return 0;
}
