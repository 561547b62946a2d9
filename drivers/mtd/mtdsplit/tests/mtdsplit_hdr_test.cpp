// The splitters' header parsing on hand-made headers: ELF in both byte
// orders and classes, squashfs lengths against the partition, TRX offsets.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "mtdsplit_hdr.h"

namespace {

using bytes = std::vector<std::uint8_t>;

void put(bytes &b, std::size_t at, std::uint64_t v, int width, bool be)
{
	if (b.size() < at + width)
		b.resize(at + width);
	for (int i = 0; i < width; i++)
		b[at + i] = static_cast<std::uint8_t>(v >> (8 * (be ? width - 1 - i : i)));
}

struct flash {
	bytes data;
	int reads = 0;
};

int read_flash(void *ctx, u64 offset, void *buf, size_t len)
{
	auto *f = static_cast<flash *>(ctx);
	f->reads++;
	if (offset + len > f->data.size())
		return -EIO;
	std::memcpy(buf, f->data.data() + offset, len);
	return 0;
}

// A 32-bit ELF header with section headers at `shoff` (entry size 40, `shnum` entries).
bytes elf32(bool be, std::uint32_t shoff, std::uint16_t shnum)
{
	bytes h(64, 0);
	h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = 1, h[5] = be ? 2 : 1;
	put(h, 0x20, shoff, 4, be);
	put(h, 0x2e, 40, 2, be);
	put(h, 0x30, shnum, 2, be);
	return h;
}

TEST(ElfImageSize, SectionTableEndsTheImage)
{
	struct {
		const char *what;
		bytes hdr;
		std::uint64_t part;
		int ret;
		std::uint64_t size;
	} cases[] = {
		{"big-endian", elf32(true, 0x1000, 5), 0x10000, 0, 0x1000 + 200},
		{"little-endian read in its own byte order", elf32(false, 0x1000, 5), 0x10000, 0, 0x10c8},
		{"image filling the partition", elf32(true, 0x1000, 5), 0x10c8, 0, 0x10c8},
		{"image past the partition", elf32(true, 0x1000, 5), 0x10c7, -EINVAL, 0},
		{"no overflow of offset plus table", elf32(true, 0xffffffff, 0xffff), 1ull << 40, 0,
		 0xffffffffull + 40ull * 0xffff},
	};
	for (auto &c : cases) {
		std::uint64_t size = 0;
		EXPECT_EQ(mtdsplit_elf_image_size(c.hdr.data(), c.part, read_flash, nullptr, &size), c.ret) << c.what;
		if (c.ret == 0) {
			EXPECT_EQ(size, c.size) << c.what;
		}
	}
}

TEST(ElfImageSize, RefusesWhatIsNoElfHeader)
{
	bytes good = elf32(true, 0x100, 1);
	struct {
		const char *what;
		std::size_t at;
		std::uint8_t value;
	} cases[] = {
		{"bad magic", 1, 'e'}, {"class 3", 4, 3}, {"class 0", 4, 0}, {"byte order 0", 5, 0}, {"byte order 3", 5, 3},
	};
	for (auto &c : cases) {
		bytes h = good;
		h[c.at] = c.value;
		std::uint64_t size = 0;
		EXPECT_EQ(mtdsplit_elf_image_size(h.data(), 0x10000, read_flash, nullptr, &size), -EINVAL) << c.what;
	}
}

TEST(ElfImageSize, ProgramHeadersWhenNoSectionTable)
{
	for (bool be : {true, false}) {
		flash f;
		f.data = elf32(be, 0, 0);
		put(f.data, 0x1c, 0x40, 4, be); // program headers at 0x40
		put(f.data, 0x2a, 32, 2, be);   // entry size
		put(f.data, 0x2c, 2, 2, be);    // two entries
		put(f.data, 0x40 + 4, 0x1000, 4, be);
		put(f.data, 0x40 + 0x10, 0x2000, 4, be); // ends at 0x3000
		put(f.data, 0x60 + 4, 0x100, 4, be);
		put(f.data, 0x60 + 0x10, 0x10, 4, be);
		f.data.resize(0x100);
		std::uint64_t size = 0;
		EXPECT_EQ(mtdsplit_elf_image_size(f.data.data(), 0x10000, read_flash, &f, &size), 0);
		EXPECT_EQ(size, 0x3000u);
		EXPECT_EQ(f.reads, 2);
		// a program-header table past the partition is refused before any read
		f.reads = 0;
		EXPECT_EQ(mtdsplit_elf_image_size(f.data.data(), 0x50, read_flash, &f, &size), -EINVAL);
		EXPECT_EQ(f.reads, 0);
	}
}

TEST(ElfImageSize, SixtyFourBitClass)
{
	bytes h(64, 0);
	h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = 2, h[5] = 2;
	put(h, 0x28, 0x1'0000'2000ull, 8, true); // only the low 32 bits count
	put(h, 0x3a, 64, 2, true);
	put(h, 0x3c, 3, 2, true);
	std::uint64_t size = 0;
	EXPECT_EQ(mtdsplit_elf_image_size(h.data(), 0x10000, read_flash, nullptr, &size), 0);
	EXPECT_EQ(size, 0x2000u + 192);
}

bytes squashfs(std::uint64_t bytes_used)
{
	bytes sb(48, 0);
	std::memcpy(sb.data(), "hsqs", 4);
	put(sb, 40, bytes_used, 8, false);
	return sb;
}

TEST(SquashfsLen, AgainstThePartition)
{
	struct {
		const char *what;
		bytes sb;
		std::uint64_t offset, part;
		int ret;
	} cases[] = {
		{"fits", squashfs(0x10001), 0, 0x20000, 0},
		{"fits exactly", squashfs(0x10000), 0x10000, 0x20000, 0},
		{"one byte too long", squashfs(0x10001), 0x10000, 0x20000, -EINVAL},
		{"empty", squashfs(0), 0, 0x20000, -ENODEV},
		{"high bits ignored", squashfs(0x1'0000'0100ull), 0, 0x20000, 0},
		{"offset past the partition", squashfs(1), 0x30000, 0x20000, -EINVAL},
		{"no magic", bytes(48, 0), 0, 0x20000, -EINVAL},
	};
	for (auto &c : cases) {
		std::uint64_t len = 0;
		EXPECT_EQ(mtdsplit_squashfs_len(c.sb.data(), c.offset, c.part, &len), c.ret) << c.what;
	}
	std::uint64_t len = 0;
	ASSERT_EQ(mtdsplit_squashfs_len(squashfs(0x1'0000'0100ull).data(), 0, 0x20000, &len), 0);
	EXPECT_EQ(len, 0x100u);
}

bytes trx(std::uint32_t r, bool uimage = true)
{
	bytes h(124, 0);
	std::memcpy(h.data() + 32, "HDR0", 4);
	put(h, 52, r, 4, false);
	if (uimage)
		put(h, 60, 0x27051956, 4, true);
	return h;
}

TEST(TrxParse, Offsets)
{
	struct {
		const char *what;
		bytes hdr;
		std::uint64_t part;
		int ret;
	} cases[] = {
		{"good", trx(0x1000), 0x10000, 0},
		{"root offset below the TRX header", trx(27), 0x10000, -EINVAL},
		{"root offset at the header's end", trx(28), 0x10000, 0},
		{"root at the end of the partition", trx(0x10000 - 32), 0x10000, -EINVAL},
		{"root offset past the partition", trx(0xfffffff0), 0x10000, -EINVAL},
		{"no uImage", trx(0x1000, false), 0x10000, -ENODATA},
		{"no TRX", bytes(124, 0), 0x10000, -ENOENT},
	};
	for (auto &c : cases) {
		mtdsplit_trx_layout l {};
		EXPECT_EQ(mtdsplit_trx_parse(c.hdr.data(), c.part, &l), c.ret) << c.what;
	}
	mtdsplit_trx_layout l {};
	ASSERT_EQ(mtdsplit_trx_parse(trx(0x1000).data(), 0x10000, &l), 0);
	EXPECT_EQ(l.kernel_offset, 60u);
	EXPECT_EQ(l.kernel_size, 0x1000u - 28);
	EXPECT_EQ(l.rootfs_offset, 0x1020u);
}

TEST(RootfsKind, Magics)
{
	EXPECT_EQ(mtdsplit_rootfs_kind(reinterpret_cast<const u8 *>("hsqs")), MTDSPLIT_PART_TYPE_SQUASHFS);
	const u8 jffs2[] = {0x19, 0x85, 0x20, 0x03};
	EXPECT_EQ(mtdsplit_rootfs_kind(jffs2), MTDSPLIT_PART_TYPE_JFFS2);
	EXPECT_EQ(mtdsplit_rootfs_kind(reinterpret_cast<const u8 *>("UBI#")), MTDSPLIT_PART_TYPE_UBI);
	EXPECT_EQ(mtdsplit_rootfs_kind(reinterpret_cast<const u8 *>("sqsh")), MTDSPLIT_PART_TYPE_UNK);
}

} // namespace
