// SPDX-License-Identifier: GPL-2.0-only
/*
 * "elf-loader-fw": a firmware partition that starts with an ELF-wrapped
 * kernel; the root file system follows the ELF image, at it or at a later
 * erase-block boundary.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/of.h>
#include <linux/slab.h>

#include "mtdsplit.h"

// Splits a firmware partition in two at the root file system found behind an ELF image. The parser
// reads the ELF header, has the image size worked out through the elf_read callback, and searches
// from there to the end of the partition. It returns the number of partitions, or a negative error
// if a step fails.
static int elf_read(void *ctx, u64 offset, void *buf, size_t len)
{
	return mtdsplit_read(ctx, offset, buf, len);
}

static int mtdsplit_parse_elf(struct mtd_info *mtd,
			      const struct mtd_partition **pparts,
			      struct mtd_part_parser_data *data)
{
	u8 ehdr[MTDSPLIT_ELF_EHDR_LEN];
	enum mtdsplit_part_type type;
	struct mtd_partition *parts;
	size_t rootfs_offset;
	u64 image_size;
	int ret;

	ret = mtdsplit_read(mtd, 0, ehdr, sizeof(ehdr));
	if (ret)
		return ret;
	ret = mtdsplit_elf_image_size(ehdr, mtd->size, elf_read, mtd, &image_size);
	if (ret)
		return ret;

	// An image ending at 0x212345 with 0x10000-byte blocks is tried at 0x212345, then at 0x220000
	// and onwards.
	ret = mtd_find_rootfs_from(mtd, image_size, mtd->size, &rootfs_offset,
				   &type);
	if (ret)
		return ret;

	// The array passes to the MTD core, which frees it with kfree. Zeroed memory leaves the unused
	// fields at their defaults.
	parts = kcalloc(2, sizeof(*parts), GFP_KERNEL);
	if (!parts)
		return -ENOMEM;

	parts[0].name = KERNEL_PART_NAME;
	parts[0].offset = 0;
	// The kernel partition runs up to the root file system, so it includes any padding behind the
	// ELF image.
	parts[0].size = rootfs_offset;
	parts[1].name = type == MTDSPLIT_PART_TYPE_UBI ? UBI_PART_NAME
						       : ROOTFS_PART_NAME;
	parts[1].offset = rootfs_offset;
	parts[1].size = mtd->size - rootfs_offset;

	*pparts = parts;
	return 2;
}

static const struct of_device_id mtdsplit_elf_of_match_table[] = {
	{ .compatible = "corvane,elf" },
	{ },
};
MODULE_DEVICE_TABLE(of, mtdsplit_elf_of_match_table);

static struct mtd_part_parser mtdsplit_elf_parser = {
	.owner = THIS_MODULE,
	.name = "elf-loader-fw",
	.of_match_table = mtdsplit_elf_of_match_table,
	.parse_fn = mtdsplit_parse_elf,
	.type = MTD_PARSER_TYPE_FIRMWARE,
};

module_mtd_part_parser(mtdsplit_elf_parser);
