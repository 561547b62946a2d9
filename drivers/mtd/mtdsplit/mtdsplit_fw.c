// SPDX-License-Identifier: GPL-2.0-only
/*
 * Firmware splitters for the other image formats of the family: uImage,
 * Seama, bare LZMA, the 512-byte "rariru" header, EVA and WRGG. Each cuts
 * its partition into "kernel" and the root file system behind it; the
 * headers are checked by mtdsplit_hdr.c.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/of.h>
#include <linux/slab.h>

#include "mtdsplit.h"

// Offers one parser per image format, selected through its compatible string. Each parser reads
// and checks a header, locates the root file system and hands both ranges to two_parts, whose
// result is the partition count the MTD core expects. The formats differ in how they find the root
// file system: at an exact offset, by search, or by trying an offset before searching. This value
// is where such a search starts when the header gives no better place.
#define SEARCH_FROM	0x80000

static const char *rootfs_name(enum mtdsplit_part_type type, bool by_kind)
{
	return by_kind && type == MTDSPLIT_PART_TYPE_UBI ? UBI_PART_NAME
							 : ROOTFS_PART_NAME;
}

// Allocates the array that the MTD core later frees. The ranges are taken as given, so callers
// must have checked them, and they need not touch or be in flash order.
static int two_parts(const struct mtd_partition **pparts, u64 koff, u64 ksize,
		     const char *rname, u64 roff, u64 rsize)
{
	struct mtd_partition *parts = kcalloc(2, sizeof(*parts), GFP_KERNEL);

	if (!parts)
		return -ENOMEM;
	parts[0].name = KERNEL_PART_NAME;
	parts[0].offset = koff;
	parts[0].size = ksize;
	parts[1].name = rname;
	parts[1].offset = roff;
	parts[1].size = rsize;
	*pparts = parts;
	return 2;
}

/* A root file system at @at if one starts there, else the first from @from. */
static int rootfs_at_or_from(struct mtd_info *mtd, u64 at, u64 from,
			     size_t *offset, enum mtdsplit_part_type *type)
{
	// An offset at or past the end goes straight to the search. The search starts at from,
	// independently of at, so its result may lie before at.
	if (at < mtd->size && !mtd_check_rootfs_magic(mtd, at, type)) {
		*offset = at;
		return 0;
	}
	return mtd_find_rootfs_from(mtd, from, mtd->size, offset, type);
}

/* uImage */

static void uimage_params(struct mtd_info *mtd, struct mtdsplit_uimage_params *p)
{
	struct device_node *np = mtd_get_of_node(mtd);

	// These are the standard uImage magic and the kernel image type. A property that is absent
	// leaves its default in place, because of_property_read_u32 writes only on success.
	p->magic = 0x27051956;
	p->ih_type = 2;
	p->offset = 0;
	p->padding = 0;
	p->partition_magic = 0;
	if (!np || !of_device_is_compatible(np, "corvane,uimage"))
		return;
	of_property_read_u32(np, "corvane,padding", &p->padding);
	of_property_read_u32(np, "corvane,ih-magic", &p->magic);
	of_property_read_u32(np, "corvane,ih-type", &p->ih_type);
	of_property_read_u32(np, "corvane,offset", &p->offset);
	of_property_read_u32(np, "corvane,partition-magic", &p->partition_magic);
}

// Looks for a uImage header at every erase block and accepts two layouts: kernel first with the
// root file system behind it, or the root file system at offset 0 with the kernel behind it.
static int mtdsplit_parse_uimage(struct mtd_info *mtd,
				 const struct mtd_partition **pparts,
				 struct mtd_part_parser_data *data)
{
	struct mtdsplit_uimage_params p;
	enum mtdsplit_part_type type;
	u8 hdr[MTDSPLIT_UIMAGE_HDR_LEN];
	size_t rootfs;
	// Starting from zero makes a device too small for even one header end in -ENODEV.
	u64 block, size = 0;
	int ret;

	uimage_params(mtd, &p);
	for (block = 0; block < mtd->size; block += mtd->erasesize) {
		u8 word[4] = { };

		// Near the end there may be no room left for a header. Comparing with the remainder avoids
		// an overflowing sum, and block is below the size here.
		if ((u64)p.offset + sizeof(hdr) > mtd->size - block)
			break;
		ret = mtdsplit_read(mtd, block + p.offset, hdr, sizeof(hdr));
		if (ret)
			return ret;
		// The word at the block start is needed only when the header sits further in and a magic
		// is configured for it; otherwise the zeros are passed on.
		if (p.offset && p.partition_magic &&
		    mtdsplit_read(mtd, block, word, sizeof(word)))
			return -EIO;
		// The word is assembled in big-endian order; the cast keeps a first byte of 0x80 or more
		// from shifting into the sign bit.
		if (!mtdsplit_uimage_check(hdr, (u32)word[0] << 24 | word[1] << 16 |
					   word[2] << 8 | word[3],
					   mtd->size - block, &p, &size))
			break;
	}
	if (block >= mtd->size || !size)
		return -ENODEV;

	// The kernel partition is extended to the root file system found at or after the image's end,
	// so the two cover the whole device.
	if (block == 0) {
		ret = mtd_find_rootfs_from(mtd, size, mtd->size, &rootfs, &type);
		if (ret)
			return ret;
		return two_parts(pparts, 0, rootfs, rootfs_name(type, true),
				 rootfs, mtd->size - rootfs);
	}
	/* the kernel behind the root file system */
	ret = mtd_check_rootfs_magic(mtd, 0, &type);
	if (ret)
		return -ENODEV;
	// With a header at 0x300000 and a size of 0x180000, the root file system gets 0 to 0x300000
	// and the kernel 0x300000 to 0x480000. Flash behind the kernel belongs to neither.
	return two_parts(pparts, block, size, rootfs_name(type, true), 0, block);
}

static const struct of_device_id uimage_of_match[] = {
	{ .compatible = "denx,uimage" },
	{ .compatible = "corvane,uimage" },
	{ },
};

static struct mtd_part_parser uimage_parser = {
	.owner = THIS_MODULE,
	.name = "uimage-fw",
	.of_match_table = uimage_of_match,
	.parse_fn = mtdsplit_parse_uimage,
	.type = MTD_PARSER_TYPE_FIRMWARE,
};

/* Seama */

static int mtdsplit_parse_seama(struct mtd_info *mtd,
				const struct mtd_partition **pparts,
				struct mtd_part_parser_data *data)
{
	enum mtdsplit_part_type type;
	u8 hdr[MTDSPLIT_SEAMA_HDR_LEN];
	u64 koff, end;
	size_t rootfs;
	int ret;

	ret = mtdsplit_read(mtd, 0, hdr, sizeof(hdr));
	if (ret)
		return ret;
	ret = mtdsplit_seama_check(hdr, mtd->size, &koff, &end);
	if (ret)
		return ret;
	// The exact end of the image is tried first, then erase blocks from SEARCH_FROM.
	ret = rootfs_at_or_from(mtd, end, SEARCH_FROM, &rootfs, &type);
	if (ret)
		return ret;
	// The fallback search does not depend on koff, so this keeps the unsigned kernel size below
	// from wrapping.
	if (rootfs < koff)
		return -EINVAL;
	return two_parts(pparts, koff, rootfs - koff, rootfs_name(type, true),
			 rootfs, mtd->size - rootfs);
}

static const struct of_device_id seama_of_match[] = {
	{ .compatible = "seama" },
	{ },
};

static struct mtd_part_parser seama_parser = {
	.owner = THIS_MODULE,
	.name = "seama-fw",
	.of_match_table = seama_of_match,
	.parse_fn = mtdsplit_parse_seama,
	.type = MTD_PARSER_TYPE_FIRMWARE,
};

/* bare LZMA */

static int mtdsplit_parse_lzma(struct mtd_info *mtd,
			       const struct mtd_partition **pparts,
			       struct mtd_part_parser_data *data)
{
	enum mtdsplit_part_type type;
	u8 hdr[MTDSPLIT_LZMA_HDR_LEN];
	size_t rootfs;
	int ret;

	ret = mtdsplit_read(mtd, 0, hdr, sizeof(hdr));
	if (ret)
		return ret;
	ret = mtdsplit_lzma_check(hdr);
	if (ret)
		return ret;
	// No image length is taken from this header, so the search starts at the second erase block;
	// the first holds the header itself.
	ret = mtd_find_rootfs_from(mtd, mtd->erasesize, mtd->size, &rootfs, &type);
	if (ret)
		return ret;
	return two_parts(pparts, 0, rootfs, ROOTFS_PART_NAME, rootfs,
			 mtd->size - rootfs);
}

static const struct of_device_id lzma_of_match[] = {
	{ .compatible = "lzma" },
	{ },
};

static struct mtd_part_parser lzma_parser = {
	.owner = THIS_MODULE,
	.name = "lzma-fw",
	.of_match_table = lzma_of_match,
	.parse_fn = mtdsplit_parse_lzma,
	.type = MTD_PARSER_TYPE_FIRMWARE,
};

/* the 512-byte header */

static int mtdsplit_parse_rariru(struct mtd_info *mtd,
				 const struct mtd_partition **pparts,
				 struct mtd_part_parser_data *data)
{
	enum mtdsplit_part_type type;
	size_t rootfs;
	u64 klen, roff;
	u8 *hdr;
	int ret;

	// The header is 512 bytes, so it is kept on the heap rather than on the small kernel stack.
	hdr = kmalloc(MTDSPLIT_RARIRU_HDR_LEN, GFP_KERNEL);
	if (!hdr)
		return -ENOMEM;
	ret = mtdsplit_read(mtd, 0, hdr, MTDSPLIT_RARIRU_HDR_LEN);
	if (!ret)
		ret = mtdsplit_rariru_check(hdr, mtd->size, &klen, &roff);
	// Freed before the result is examined, so success and failure share one path; the needed
	// values are already in klen and roff.
	kfree(hdr);
	if (ret)
		return ret;
	ret = rootfs_at_or_from(mtd, roff, SEARCH_FROM, &rootfs, &type);
	if (ret)
		return ret;
	// The kernel partition has the length from the header and is not stretched to the root file
	// system, so a gap between them belongs to neither.
	return two_parts(pparts, 0, klen, ROOTFS_PART_NAME, rootfs,
			 mtd->size - rootfs);
}

static const struct of_device_id rariru_of_match[] = {
	{ .compatible = "rariru,firmware" },
	{ },
};

static struct mtd_part_parser rariru_parser = {
	.owner = THIS_MODULE,
	.name = "rariru-fw",
	.of_match_table = rariru_of_match,
	.parse_fn = mtdsplit_parse_rariru,
	.type = MTD_PARSER_TYPE_FIRMWARE,
};

/* EVA */

static int mtdsplit_parse_eva(struct mtd_info *mtd,
			      const struct mtd_partition **pparts,
			      struct mtd_part_parser_data *data)
{
	enum mtdsplit_part_type type;
	u8 hdr[MTDSPLIT_EVA_HDR_LEN];
	u64 klen, roff;
	int ret;

	ret = mtdsplit_read(mtd, 0, hdr, sizeof(hdr));
	if (ret)
		return ret;
	ret = mtdsplit_eva_check(hdr, mtd->size, &klen, &roff);
	if (ret)
		return ret;
	// There is no search here: the root file system must start exactly where the header check
	// places it, and a read error also ends in -EINVAL.
	if (mtd_check_rootfs_magic(mtd, roff, &type))
		return -EINVAL;
	return two_parts(pparts, 0, klen, ROOTFS_PART_NAME, roff,
			 mtd->size - roff);
}

static const struct of_device_id eva_of_match[] = {
	{ .compatible = "avm,eva-firmware" },
	{ },
};

static struct mtd_part_parser eva_parser = {
	.owner = THIS_MODULE,
	.name = "eva-fw",
	.of_match_table = eva_of_match,
	.parse_fn = mtdsplit_parse_eva,
	.type = MTD_PARSER_TYPE_FIRMWARE,
};

/* WRGG */

static int mtdsplit_parse_wrgg(struct mtd_info *mtd,
			       const struct mtd_partition **pparts,
			       struct mtd_part_parser_data *data)
{
	enum mtdsplit_part_type type;
	size_t rootfs;
	u64 kend;
	u8 *hdr;
	int ret;

	hdr = kmalloc(MTDSPLIT_WRGG_HDR_LEN, GFP_KERNEL);
	if (!hdr)
		return -ENOMEM;
	ret = mtdsplit_read(mtd, 0, hdr, MTDSPLIT_WRGG_HDR_LEN);
	if (!ret)
		ret = mtdsplit_wrgg_check(hdr, mtd->size, &kend);
	kfree(hdr);
	if (ret)
		return ret;
	// The later of the two offsets is used, so the search cannot begin inside the kernel. An end
	// of 0x60000 starts it at 0x80000, an end of 0x123456 at 0x123456 itself.
	ret = mtd_find_rootfs_from(mtd, max_t(u64, SEARCH_FROM, kend), mtd->size,
				   &rootfs, &type);
	if (ret)
		return ret;
	return two_parts(pparts, 0, rootfs, ROOTFS_PART_NAME, rootfs,
			 mtd->size - rootfs);
}

static const struct of_device_id wrgg_of_match[] = {
	{ .compatible = "wrg" },
	{ },
};

static struct mtd_part_parser wrgg_parser = {
	.owner = THIS_MODULE,
	.name = "wrgg-fw",
	.of_match_table = wrgg_of_match,
	.parse_fn = mtdsplit_parse_wrgg,
	.type = MTD_PARSER_TYPE_FIRMWARE,
};

// One module can have a single init function, so the six parsers are registered here together
// instead of through a module macro for each.
static int __init mtdsplit_fw_init(void)
{
	register_mtd_parser(&uimage_parser);
	register_mtd_parser(&seama_parser);
	register_mtd_parser(&lzma_parser);
	register_mtd_parser(&rariru_parser);
	register_mtd_parser(&eva_parser);
	register_mtd_parser(&wrgg_parser);
	return 0;
}
// In a built-in kernel this level runs before ordinary device drivers, so the parsers are
// registered by the time those drivers add flash devices.
subsys_initcall(mtdsplit_fw_init);
