// SPDX-License-Identifier: GPL-2.0-only
/* Header parsing of the flash splitters; see mtdsplit_hdr.h. */
#ifdef __KERNEL__
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/string.h>
#else
#include <errno.h>
#include <string.h>
#endif

#include "mtdsplit_hdr.h"

// Validates firmware headers that the caller has already read into memory and turns them into
// offsets and lengths. Fields are put together byte by byte through rd16 and rd32, so buffers need
// no alignment and host byte order plays no part. Sums are formed in 64 bits before being held
// against the partition, which keeps 32-bit fields from wrapping past a check. The functions share
// no state and can be called in any order; only the ELF one fetches more data, through its
// callback. Buffer lengths are not passed in, so callers must supply the full header size.
static u16 rd16(const u8 *p, int be)
{
	unsigned int v = be ? ((unsigned int)p[0] << 8) | p[1] : ((unsigned int)p[1] << 8) | p[0];

	return (u16)v;
}

// The casts come before the shifts because a u8 promotes to int, where a top byte of 0x80 or more
// shifted by 24 would overflow.
static u32 rd32(const u8 *p, int be)
{
	if (be)
		return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
	return ((u32)p[3] << 24) | ((u32)p[2] << 16) | ((u32)p[1] << 8) | p[0];
}

int mtdsplit_rootfs_kind(const u8 *m)
{
	if (!memcmp(m, "hsqs", 4))
		return MTDSPLIT_PART_TYPE_SQUASHFS;
	// Matched in this byte order only: the swapped sequence 85 19 03 20 falls through to the
	// unknown type.
	if (m[0] == 0x19 && m[1] == 0x85 && m[2] == 0x20 && m[3] == 0x03)
		return MTDSPLIT_PART_TYPE_JFFS2;
	if (!memcmp(m, "UBI#", 4))
		return MTDSPLIT_PART_TYPE_UBI;
	return MTDSPLIT_PART_TYPE_UNK;
}

int mtdsplit_elf_image_size(const u8 *eh, u64 part_size,
			    mtdsplit_read_fn read, void *ctx, u64 *size)
{
	int is64, be, ret;
	u64 shoff, phoff, end = 0;
	u32 phentsize, phnum, i;

	if (eh[0] != 0x7f || eh[1] != 'E' || eh[2] != 'L' || eh[3] != 'F')
		return -EINVAL;
	if (eh[4] != 1 && eh[4] != 2)
		return -EINVAL;
	if (eh[5] != 1 && eh[5] != 2)
		return -EINVAL;
	is64 = eh[4] == 2;
	be = eh[5] == 2;

	/* only the low 32 bits of 64-bit offsets and sizes are used */
	shoff = rd32(eh + (is64 ? 0x28 + (be ? 4 : 0) : 0x20), be);
	if (shoff) {
		// Widening the first factor matters: two 16-bit values multiply as int, and 0xffff *
		// 0xffff would overflow it. With shoff 0x1000 and 5 entries of 40 bytes the end is 0x10c8.
		end = shoff + (u64)rd16(eh + (is64 ? 0x3a : 0x2e), be) *
			      rd16(eh + (is64 ? 0x3c : 0x30), be);
	} else {
		u8 ph[MTDSPLIT_ELF_PHDR64_LEN];
		size_t phlen = is64 ? MTDSPLIT_ELF_PHDR64_LEN : MTDSPLIT_ELF_PHDR32_LEN;

		// In a big-endian 64-bit field the low word comes second, hence the extra 4 bytes.
		phoff = rd32(eh + (is64 ? 0x20 + (be ? 4 : 0) : 0x1c), be);
		phentsize = rd16(eh + (is64 ? 0x36 : 0x2a), be);
		phnum = rd16(eh + (is64 ? 0x38 : 0x2c), be);
		for (i = 0; i < phnum; i++) {
			u64 at = phoff + (u64)i * phentsize, seg_end;

			// Headers are phentsize apart but phlen bytes are read, so the bound uses phlen and is
			// tested before the callback runs.
			if (at + phlen > part_size)
				return -EINVAL;
			ret = read(ctx, at, ph, phlen);
			if (ret)
				return ret;
			if (is64)
				seg_end = (u64)rd32(ph + 8 + (be ? 4 : 0), be) +
					  rd32(ph + 0x20 + (be ? 4 : 0), be);
			else
				seg_end = (u64)rd32(ph + 4, be) + rd32(ph + 0x10, be);
			// Segments need not be sorted by file position, so the largest end is kept, not the
			// last.
			if (seg_end > end)
				end = seg_end;
		}
	}
	if (end > part_size)
		return -EINVAL;
	*size = end;
	return 0;
}

int mtdsplit_squashfs_len(const u8 *sb, u64 offset, u64 part_size, u64 *len)
{
	u64 l;

	if (memcmp(sb, "hsqs", 4))
		return -EINVAL;
	/* bytes_used, little-endian; the low 32 bits */
	l = rd32(sb + 40, 0);
	if (!l)
		return -ENODEV;
	// The first test keeps the subtraction from wrapping. At offset 0x10000 of 0x20000 bytes, a
	// length of 0x10000 fits and 0x10001 does not.
	if (offset > part_size || l > part_size - offset)
		return -EINVAL;
	*len = l;
	return 0;
}

#define UIMAGE_MAGIC	0x27051956
#define TRX_VENDOR_LEN	32
#define TRX_HDR_LEN	28

int mtdsplit_trx_parse(const u8 *hdr, u64 part_size,
		       struct mtdsplit_trx_layout *layout)
{
	u64 r;

	if (memcmp(hdr + TRX_VENDOR_LEN, "HDR0", 4))
		return -ENOENT;
	if (rd32(hdr + TRX_VENDOR_LEN + TRX_HDR_LEN, 1) != UIMAGE_MAGIC)
		return -ENODATA;
	r = rd32(hdr + 52, 0);
	// r counts from the TRX header, not from the partition. The lower bound keeps kernel_size from
	// going below zero; r = 0x1000 gives a kernel of 0xfe4 bytes at 60 and a root at 0x1020.
	if (r < TRX_HDR_LEN || r + TRX_VENDOR_LEN >= part_size)
		return -EINVAL;
	layout->kernel_offset = TRX_VENDOR_LEN + TRX_HDR_LEN;
	layout->kernel_size = r - TRX_HDR_LEN;
	layout->rootfs_offset = r + TRX_VENDOR_LEN;
	return 0;
}


int mtdsplit_uimage_check(const u8 *hdr, u32 block_word, u64 avail,
			  const struct mtdsplit_uimage_params *p, u64 *image_size)
{
	u64 size;

	if (rd32(hdr, 1) != p->magic)
		return -EINVAL;
	if (p->offset && p->partition_magic && block_word != p->partition_magic)
		return -EINVAL;
	if (hdr[28] != 5 || hdr[30] != p->ih_type)
		return -EINVAL;
	// Counted from the block's start, as avail is, so the header's offset is included: 0x20 + 64 +
	// 0 + 0x1000 = 0x1060.
	size = (u64)p->offset + MTDSPLIT_UIMAGE_HDR_LEN + p->padding + rd32(hdr + 12, 1);
	if (size > avail)
		return -EINVAL;
	*image_size = size;
	return 0;
}

int mtdsplit_seama_check(const u8 *hdr, u64 part_size, u64 *kernel_offset,
			 u64 *image_end)
{
	u64 meta, end;

	if (rd32(hdr, 1) != 0x5EA3A417)
		return -EINVAL;
	meta = rd16(hdr + 6, 1);
	end = MTDSPLIT_SEAMA_HDR_LEN + meta + rd32(hdr + 8, 1);
	if (end > part_size)
		return -EINVAL;
	*kernel_offset = MTDSPLIT_SEAMA_HDR_LEN + meta;
	*image_end = end;
	return 0;
}

int mtdsplit_lzma_check(const u8 *hdr)
{
	u32 dict = rd32(hdr + 1, 0);

	if (hdr[0] >= 225)
		return -EINVAL;
	// Subtracting 1 flips the lowest set bit and those below it, so the AND is zero only for a
	// power of two.
	if (!dict || (dict & (dict - 1)))
		return -EINVAL;
	if (rd32(hdr + 9, 0))
		return -EINVAL;
	return 0;
}

int mtdsplit_rariru_check(const u8 *hdr, u64 part_size, u64 *kernel_len,
			  u64 *rootfs_offset)
{
	u32 version = rd32(hdr, 0);
	unsigned int at;

	if (version == 1)
		at = 0x80;
	else if (version == 2 || version == 3)
		at = 0x74;
	else
		return -EINVAL;
	if (version == 1 && rd32(hdr + at, 1) != 512)
		return -EINVAL;
	*kernel_len = MTDSPLIT_RARIRU_HDR_LEN + (u64)rd32(hdr + at + 4, 1);
	if (*kernel_len > part_size)
		return -EINVAL;
	*rootfs_offset = rd32(hdr + at + 8, 1);
	return 0;
}

int mtdsplit_eva_check(const u8 *hdr, u64 part_size, u64 *kernel_len,
		       u64 *rootfs_offset)
{
	u64 len, off;

	if (rd32(hdr, 0) != 0xFEED1281)
		return -EINVAL;
	len = rd32(hdr + 4, 0);
	// Rounds up to 64 KiB, then skips 256 bytes: len 0x12345 becomes 0x1235d, 0x20000 and finally
	// 0x20100.
	off = ((len + 24 + 0xFFFF) & ~(u64)0xFFFF) + 256;
	if (len > part_size || off >= part_size)
		return -EINVAL;
	*kernel_len = len;
	*rootfs_offset = off;
	return 0;
}

int mtdsplit_wrgg_check(const u8 *hdr, u64 part_size, u64 *kernel_end)
{
	u32 magic = rd32(hdr + 0x24, 0);
	u64 end;

	if (magic == 0x20080321) {
		end = (u64)rd32(hdr + 0x6C, 1) + 160;
		// Big-endian is tried first; a size that does not fit is read again as little-endian, and
		// the check below judges that second result.
		if (end > part_size)
			end = (u64)rd32(hdr + 0x6C, 0) + 160;
	} else if (magic == 0x20040220) {
		end = (u64)rd32(hdr + 0x2C, 0) + 96;
	} else {
		return -EINVAL;
	}
	if (end > part_size)
		return -EINVAL;
	*kernel_end = end;
	return 0;
}

#ifdef __KERNEL__
EXPORT_SYMBOL_GPL(mtdsplit_uimage_check);
EXPORT_SYMBOL_GPL(mtdsplit_seama_check);
EXPORT_SYMBOL_GPL(mtdsplit_lzma_check);
EXPORT_SYMBOL_GPL(mtdsplit_rariru_check);
EXPORT_SYMBOL_GPL(mtdsplit_eva_check);
EXPORT_SYMBOL_GPL(mtdsplit_wrgg_check);
EXPORT_SYMBOL_GPL(mtdsplit_rootfs_kind);
EXPORT_SYMBOL_GPL(mtdsplit_elf_image_size);
EXPORT_SYMBOL_GPL(mtdsplit_squashfs_len);
EXPORT_SYMBOL_GPL(mtdsplit_trx_parse);
#endif
