/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Header parsing of the flash splitters, free of any MTD call: the kernel
 * builds it into the splitters, and the same source is compiled in user
 * space for the fuzz harness. Every function is handed the bytes read so
 * far and the size of the partition, and never trusts a length from flash
 * beyond that size.
 */
#ifndef MTDSPLIT_HDR_H
#define MTDSPLIT_HDR_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum mtdsplit_part_type {
	MTDSPLIT_PART_TYPE_UNK = 0,
	MTDSPLIT_PART_TYPE_SQUASHFS = 1,
	MTDSPLIT_PART_TYPE_JFFS2 = 2,
	MTDSPLIT_PART_TYPE_UBI = 3,
};

#define MTDSPLIT_ELF_EHDR_LEN		64
#define MTDSPLIT_ELF_PHDR32_LEN		28
#define MTDSPLIT_ELF_PHDR64_LEN		48
#define MTDSPLIT_SQUASHFS_HDR_LEN	48
#define MTDSPLIT_TRX_HDR_LEN		124

/* The kind of root file system the 4 bytes at @magic start, or 0. */
int mtdsplit_rootfs_kind(const u8 *magic);

/*
 * Reads @len bytes at @offset of the partition into @buf: 0 when all of
 * them were read, else a negative error (-EIO for a short read).
 */
typedef int (*mtdsplit_read_fn)(void *ctx, u64 offset, void *buf, size_t len);

/*
 * Size of the ELF image whose 64-byte header is @ehdr: the end of its
 * section-header table, or else the end of the furthest program segment
 * (program headers read through @read). Header fields are read in the byte
 * order the header's own EI_DATA names. Returns 0 and the size, -EINVAL for
 * no ELF header, a class other than 1 or 2, an unknown byte order or an
 * image that would end past @part_size, or the error of @read.
 */
int mtdsplit_elf_image_size(const u8 *ehdr, u64 part_size,
			    mtdsplit_read_fn read, void *ctx, u64 *size);

/*
 * Length of the squashfs image whose 48-byte super block is @sb, lying at
 * @offset of a partition of @part_size bytes: 0 and the length; -EINVAL
 * for no squashfs magic or an image past the partition, -ENODEV for an
 * empty one.
 */
int mtdsplit_squashfs_len(const u8 *sb, u64 offset, u64 part_size, u64 *len);

struct mtdsplit_trx_layout {
	u64 kernel_offset, kernel_size;
	u64 rootfs_offset;
};

/*
 * Layout of a TRX image behind a 32-byte vendor header (@hdr: the first
 * 124 bytes): 0 and the layout; -ENOENT for no TRX magic, -ENODATA for no
 * uImage behind it, -EINVAL for a root offset below the TRX header's size
 * or at or past the end of the partition.
 */
int mtdsplit_trx_parse(const u8 *hdr, u64 part_size,
		       struct mtdsplit_trx_layout *layout);


#define MTDSPLIT_UIMAGE_HDR_LEN		64
#define MTDSPLIT_SEAMA_HDR_LEN		28
#define MTDSPLIT_LZMA_HDR_LEN		13
#define MTDSPLIT_RARIRU_HDR_LEN		512
#define MTDSPLIT_EVA_HDR_LEN		8
#define MTDSPLIT_WRGG_HDR_LEN		160

struct mtdsplit_uimage_params {
	u32 magic;		/* default 0x27051956 */
	u32 ih_type;		/* default 2 (kernel) */
	u32 offset;		/* header offset in the block, default 0 */
	u32 padding;		/* default 0 */
	u32 partition_magic;	/* checked when offset and it are both set */
};

/*
 * A uImage header (@hdr, at @offset of an erase block whose first word is
 * @block_word) in a block with @avail bytes from the block's start to the
 * end of the partition: 0 and the image size, -EINVAL when it is none or
 * does not fit.
 */
int mtdsplit_uimage_check(const u8 *hdr, u32 block_word, u64 avail,
			  const struct mtdsplit_uimage_params *p, u64 *image_size);

/* A Seama header: 0, the kernel's offset and the image's end, or -EINVAL. */
int mtdsplit_seama_check(const u8 *hdr, u64 part_size, u64 *kernel_offset,
			 u64 *image_end);

/* An LZMA-alone header: 0, or -EINVAL. */
int mtdsplit_lzma_check(const u8 *hdr);

/* A 512-byte header of versions 1 to 3: 0, the kernel's length (header
 * included) and the root offset it names, or -EINVAL. */
int mtdsplit_rariru_check(const u8 *hdr, u64 part_size, u64 *kernel_len,
			  u64 *rootfs_offset);

/* An EVA header: 0, the kernel's length and the root offset, or -EINVAL. */
int mtdsplit_eva_check(const u8 *hdr, u64 part_size, u64 *kernel_len,
		       u64 *rootfs_offset);

/* A WRGG header: 0 and the kernel's end, or -EINVAL. */
int mtdsplit_wrgg_check(const u8 *hdr, u64 part_size, u64 *kernel_end);

#ifdef __cplusplus
}
#endif

#endif
