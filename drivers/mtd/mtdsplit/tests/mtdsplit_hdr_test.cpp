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

// Stores the low `width` bytes of `v` at `at`, growing the buffer with zeros when it is too short.
// For big-endian the shift starts at the top byte: 0x1234 with width 2 shifts by 8, then 0, and
// stores 12 34; little-endian stores 34 12.
void put(bytes &b, std::size_t at, std::uint64_t v, std::size_t width, bool be)
{
	if (b.size() < at + width)
		b.resize(at + width);
	for (std::size_t i = 0; i < width; i++)
		b[at + i] = static_cast<std::uint8_t>(v >> (8 * (be ? width - 1 - i : i)));
}

// Backing store for read_flash; `reads` lets a test prove how often the parser called back, or
// that it did not.
struct flash {
	bytes data;
	int reads = 0;
};

int read_flash(void *ctx, u64 offset, void *buf, size_t len)
{
	auto *f = static_cast<flash *>(ctx);
	// Counted before the range check, so a failed read shows up as well.
	f->reads++;
	if (offset + len > f->data.size())
		return -EIO;
	std::memcpy(buf, f->data.data() + offset, len);
	return 0;
}

// A 32-bit ELF header with section headers at `shoff` (entry size 40, `shnum` entries).
bytes elf32(bool be, std::uint32_t shoff, std::uint16_t shnum)
{
	// The program-header fields stay zero, so a header with `shoff` 0 describes an empty image
	// until a test fills them in.
	bytes h(64, 0);
	h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = 1, h[5] = be ? 2 : 1;
	put(h, 0x20, shoff, 4, be);
	put(h, 0x2e, 40, 2, be);
	put(h, 0x30, shnum, 2, be);
	return h;
}

TEST(ElfImageSize, SectionTableEndsTheImage)
{
	// The table ends at 0x1000 + 5 * 40 = 0x10c8, so partitions of 0x10c8 and 0x10c7 bytes sit on
	// either side of the limit. The last case has a sum above 32 bits and takes a 1 TiB partition
	// to hold it.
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
		// A null context will do because a nonzero section offset keeps the parser from calling
		// read_flash, which would dereference it.
		EXPECT_EQ(mtdsplit_elf_image_size(c.hdr.data(), c.part, read_flash, nullptr, &size), c.ret) << c.what;
		if (c.ret == 0) {
			EXPECT_EQ(size, c.size) << c.what;
		}
	}
}

TEST(ElfImageSize, RefusesWhatIsNoElfHeader)
{
	// Valid as it stands, with an end at 0x100 + 40 = 0x128, so each refusal below comes from the
	// one byte that was changed.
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
	// The first segment ends at 0x3000 and the second at 0x110, so a parser that kept the last end
	// instead of the largest would fail. The entry size of 32 exceeds the 28 bytes read per
	// header, which shows that the stride comes from the file: the second header is at 0x60.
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
		// The last field written ends at 0x74, but reading the second header takes bytes up to
		// 0x7c; without the padding read_flash would return -EIO.
		f.data.resize(0x100);
		std::uint64_t size = 0;
		EXPECT_EQ(mtdsplit_elf_image_size(f.data.data(), 0x10000, read_flash, &f, &size), 0);
		EXPECT_EQ(size, 0x3000u);
		EXPECT_EQ(f.reads, 2);
		// a program-header table past the partition is refused before any read
		f.reads = 0;
		// The first header would need 0x40 + 28 = 0x5c bytes, more than the 0x50 of this
		// partition.
		EXPECT_EQ(mtdsplit_elf_image_size(f.data.data(), 0x50, read_flash, &f, &size), -EINVAL);
		EXPECT_EQ(f.reads, 0);
	}
}

TEST(ElfImageSize, SixtyFourBitClass)
{
	bytes h(64, 0);
	h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = 2, h[5] = 2;
	// Big-endian, so the low word 0x2000 lies at 0x2c; the word at 0x28 holds the ignored 1. Three
	// entries of 64 bytes add 192.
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
	// The offset case needs its own check in the parser: 0x20000 - 0x30000 would wrap to a huge
	// remainder and let a length of 1 through.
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
	// The loop compares return codes only, so the length itself is checked here, on the value
	// whose high word must be dropped.
	std::uint64_t len = 0;
	ASSERT_EQ(mtdsplit_squashfs_len(squashfs(0x1'0000'0100ull).data(), 0, 0x20000, &len), 0);
	EXPECT_EQ(len, 0x100u);
}

bytes trx(std::uint32_t r, bool uimage = true)
{
	bytes h(124, 0);
	// Vendor header of 32 bytes, then the TRX header of 28, so its magic is at 32, the root offset
	// at 52 and the uImage magic at 60.
	std::memcpy(h.data() + 32, "HDR0", 4);
	put(h, 52, r, 4, false);
	if (uimage)
		put(h, 60, 0x27051956, 4, true);
	return h;
}

TEST(TrxParse, Offsets)
{
	// Limits on both sides: 28 gives an empty kernel and is accepted, while 0x10000 - 32 puts the
	// root exactly at the partition's end. 0xfffffff0 + 32 would wrap to 0x10 in 32 bits and look
	// valid.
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
	// The same letters in swapped order must not count as squashfs.
	EXPECT_EQ(mtdsplit_rootfs_kind(reinterpret_cast<const u8 *>("sqsh")), MTDSPLIT_PART_TYPE_UNK);
}

TEST(FirmwareHeaders, UimageSeamaLzma)
{
	bytes u(64, 0);
	put(u, 0, 0x27051956, 4, true);
	put(u, 12, 0x1000, 4, true);
	u[28] = 5, u[30] = 2;
	mtdsplit_uimage_params p{0x27051956, 2, 0, 0, 0};
	std::uint64_t size = 0;
	EXPECT_EQ(mtdsplit_uimage_check(u.data(), 0, 0x2000, &p, &size), 0);
	EXPECT_EQ(size, 0x1040u);
	// One byte less than the 64 + 0x1000 = 0x1040 the image takes.
	EXPECT_EQ(mtdsplit_uimage_check(u.data(), 0, 0x103f, &p, &size), -EINVAL) << "does not fit";
	u[28] = 4;
	EXPECT_EQ(mtdsplit_uimage_check(u.data(), 0, 0x2000, &p, &size), -EINVAL) << "not Linux";
	u[28] = 5;
	// Both must be nonzero for the block word to be compared; the offset also adds 0x20 to the
	// size.
	p.offset = 0x20, p.partition_magic = 0x12345678;
	EXPECT_EQ(mtdsplit_uimage_check(u.data(), 0x12345678, 0x2000, &p, &size), 0);
	EXPECT_EQ(size, 0x1060u);
	EXPECT_EQ(mtdsplit_uimage_check(u.data(), 0x12345679, 0x2000, &p, &size), -EINVAL) << "block magic";

	bytes s(28, 0);
	put(s, 0, 0x5EA3A417, 4, true);
	put(s, 6, 0x10, 2, true);
	put(s, 8, 0x100, 4, true);
	std::uint64_t koff = 0, end = 0;
	EXPECT_EQ(mtdsplit_seama_check(s.data(), 0x1000, &koff, &end), 0);
	EXPECT_EQ(koff, 28u + 0x10);
	EXPECT_EQ(end, 28u + 0x10 + 0x100);
	// In 32 bits 28 + 0x10 + 0xffffffff would wrap to 0x2b and fit, so this fails unless the sum
	// is 64 bits wide.
	put(s, 8, 0xffffffff, 4, true);
	EXPECT_EQ(mtdsplit_seama_check(s.data(), 0x1000, &koff, &end), -EINVAL) << "no overflow past the partition";

	bytes l(13, 0);
	l[0] = 0x5d;
	put(l, 1, 0x800000, 4, false);
	put(l, 5, 0x123456, 4, false);
	EXPECT_EQ(mtdsplit_lzma_check(l.data()), 0);
	l[0] = 225;
	EXPECT_EQ(mtdsplit_lzma_check(l.data()), -EINVAL);
	l[0] = 0x5d;
	put(l, 1, 0x800001, 4, false);
	EXPECT_EQ(mtdsplit_lzma_check(l.data()), -EINVAL) << "dictionary no power of two";
	put(l, 1, 0x800000, 4, false);
	// Byte 9 is the lowest byte of the size's upper half, so the size becomes 4 GiB plus 0x123456.
	l[9] = 1;
	EXPECT_EQ(mtdsplit_lzma_check(l.data()), -EINVAL) << "unpacked size above 4 GiB";
}

TEST(FirmwareHeaders, RariruEvaWrgg)
{
	struct {
		std::uint32_t version;
		std::size_t at;
		int ret;
	} versions[] = {{1, 0x80, 0}, {2, 0x74, 0}, {3, 0x74, 0}, {0, 0x80, -EINVAL}, {4, 0x74, -EINVAL}};
	for (auto &v : versions) {
		bytes h(512, 0);
		put(h, 0, v.version, 4, false);
		// Only version 1 has this word checked; versions 2 and 3 shift the fields to 0x74 but
		// ignore its value.
		put(h, v.at, 512, 4, true);
		put(h, v.at + 4, 0x1000, 4, true);
		put(h, v.at + 8, 0x20000, 4, true);
		std::uint64_t klen = 0, roff = 0;
		EXPECT_EQ(mtdsplit_rariru_check(h.data(), 0x100000, &klen, &roff), v.ret) << v.version;
		if (v.ret == 0) {
			EXPECT_EQ(klen, 512u + 0x1000);
			EXPECT_EQ(roff, 0x20000u);
		}
	}

	bytes e(8, 0);
	put(e, 0, 0xFEED1281, 4, false);
	put(e, 4, 0x12345, 4, false);
	std::uint64_t klen = 0, roff = 0;
	EXPECT_EQ(mtdsplit_eva_check(e.data(), 0x100000, &klen, &roff), 0);
	EXPECT_EQ(klen, 0x12345u);
	EXPECT_EQ(roff, 0x20000u + 256);
	// The length alone would fit in 0x20000 bytes; the root at 0x20100 is what gets it refused.
	EXPECT_EQ(mtdsplit_eva_check(e.data(), 0x20000, &klen, &roff), -EINVAL) << "root past the partition";

	bytes w(160, 0);
	put(w, 0x24, 0x20080321, 4, false);
	put(w, 0x6C, 0x1000, 4, true);
	std::uint64_t kend = 0;
	EXPECT_EQ(mtdsplit_wrgg_check(w.data(), 0x100000, &kend), 0);
	EXPECT_EQ(kend, 0x1000u + 160);
	put(w, 0x6C, 0x1000, 4, false); // big-endian reading does not fit: little-endian
	// Read as big-endian the bytes give 0x100000, and adding 160 passes the partition's end, which
	// triggers the second reading.
	EXPECT_EQ(mtdsplit_wrgg_check(w.data(), 0x100000, &kend), 0);
	EXPECT_EQ(kend, 0x1000u + 160);
	put(w, 0x24, 0x20040220, 4, false);
	put(w, 0x2C, 0x2000, 4, false);
	EXPECT_EQ(mtdsplit_wrgg_check(w.data(), 0x100000, &kend), 0);
	EXPECT_EQ(kend, 0x2000u + 96);
	put(w, 0x24, 0x12345678, 4, false);
	EXPECT_EQ(mtdsplit_wrgg_check(w.data(), 0x100000, &kend), -EINVAL);
}

} // namespace
