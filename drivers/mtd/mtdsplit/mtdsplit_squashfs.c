// SPDX-License-Identifier: GPL-2.0-only
/*
 * "squashfs-split": cuts "rootfs" into the squashfs image and a writable
 * "rootfs_data" partition from the next erase block behind it.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/slab.h>

#include "mtdsplit.h"

static int mtdsplit_parse_squashfs(struct mtd_info *master,
				   const struct mtd_partition **pparts,
				   struct mtd_part_parser_data *data)
{
	struct mtd_partition *part;
	struct mtd_info *parent = mtd_get_master(master);
	size_t squashfs_len;
	u64 base, end, offset;
	int ret;

	ret = mtd_get_squashfs_len(master, 0, &squashfs_len);
	if (ret)
		return ret;

	/* erase blocks count on the whole device, not on the partition */
	base = mtd_get_master_ofs(master, 0);
	end = ALIGN(base + squashfs_len, (u64)parent->erasesize);
	offset = end - base;
	if (offset >= master->size)
		return -ENODEV;

	part = kzalloc(sizeof(*part), GFP_KERNEL);
	if (!part) {
		pr_alert("mtdsplit_squashfs: unable to allocate memory for \"%s\" partition\n",
			 "rootfs_data");
		return -ENOMEM;
	}
	part->name = "rootfs_data";
	part->offset = offset;
	part->size = round_down(master->size - offset, (u64)parent->erasesize);

	*pparts = part;
	return 1;
}

static struct mtd_part_parser mtdsplit_squashfs_parser = {
	.owner = THIS_MODULE,
	.name = "squashfs-split",
	.parse_fn = mtdsplit_parse_squashfs,
	.type = MTD_PARSER_TYPE_ROOTFS,
};

static int __init mtdsplit_squashfs_init(void)
{
	register_mtd_parser(&mtdsplit_squashfs_parser);
	return 0;
}
subsys_initcall(mtdsplit_squashfs_init);
