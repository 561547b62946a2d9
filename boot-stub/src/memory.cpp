// memcpy and memset for the freestanding boot code (stub and stand-in
// kernel alike): the compiler may emit calls to them for copies and clears
// of its own, and the decoder uses memcpy for its small look-ahead buffer.
// Byte loops: the pieces copied are small, and code size matters more.
#include <cstddef>
#include <cstdint>

extern "C" void *memcpy(void *dst, const void *src, std::size_t n)
{
	auto *d = static_cast<std::uint8_t *>(dst);
	const auto *s = static_cast<const std::uint8_t *>(src);
	while (n-- != 0)
		*d++ = *s++;
	return dst;
}

extern "C" void *memset(void *dst, int value, std::size_t n)
{
	auto *d = static_cast<std::uint8_t *>(dst);
	while (n-- != 0)
		*d++ = static_cast<std::uint8_t>(value);
	return dst;
}
