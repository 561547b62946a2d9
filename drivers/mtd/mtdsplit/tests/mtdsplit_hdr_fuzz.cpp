// Fuzzes the splitters' header parsing with the flash contents as input:
// the ELF, squashfs and TRX parsers each see the same bytes as a partition,
// and every read they ask for must stay inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mtdsplit_hdr.h"

namespace {

struct partition {
	std::span<const std::uint8_t> bytes;
};

int read_partition(void *ctx, u64 offset, void *buf, size_t len)
{
	auto *p = static_cast<partition *>(ctx);
	if (offset > p->bytes.size() || len > p->bytes.size() - offset)
		std::abort(); // the parser asked past the partition it was told of
	std::memcpy(buf, p->bytes.data() + offset, len);
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < MTDSPLIT_TRX_HDR_LEN)
		return 0;
	partition p { std::span(data, size) };

	u64 image = 0;
	if (mtdsplit_elf_image_size(data, size, read_partition, &p, &image) == 0 && image > size)
		std::abort();

	u64 len = 0;
	u64 at = data[0] % 64;
	if (mtdsplit_squashfs_len(data + at, at, size, &len) == 0 && (len == 0 || at + len > size))
		std::abort();

	mtdsplit_trx_layout l {};
	if (mtdsplit_trx_parse(data, size, &l) == 0 &&
	    (l.rootfs_offset >= size || l.kernel_offset + l.kernel_size != l.rootfs_offset))
		std::abort();

	(void)mtdsplit_rootfs_kind(data);

	// every other header: whatever it names stays inside the partition
	mtdsplit_uimage_params up{0x27051956, 2, data[1] % 8u * 4u, data[2], 0};
	u64 a = 0, b = 0;
	if (mtdsplit_uimage_check(data, 0, size, &up, &a) == 0 && a > size)
		std::abort();
	if (mtdsplit_seama_check(data, size, &a, &b) == 0 && (a > b || b > size))
		std::abort();
	(void)mtdsplit_lzma_check(data);
	if (size >= MTDSPLIT_RARIRU_HDR_LEN && mtdsplit_rariru_check(data, size, &a, &b) == 0 && a > size)
		std::abort();
	if (mtdsplit_eva_check(data, size, &a, &b) == 0 && (a > size || b >= size))
		std::abort();
	if (size >= MTDSPLIT_WRGG_HDR_LEN && mtdsplit_wrgg_check(data, size, &a) == 0 && a > size)
		std::abort();
	return 0;
}
