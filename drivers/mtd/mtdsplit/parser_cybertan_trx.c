// SPDX-License-Identifier: GPL-2.0-only
/*
 * "cybertan-trx": a TRX image with a uImage kernel behind a 32-byte vendor
 * header, cut into "header", "kernel" and "rootfs".
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/of.h>
#include <linux/slab.h>

#include "mtdsplit.h"

// Reads the first 124 bytes of the device, has mtdsplit_trx_parse work out the layout and turns it
// into three adjoining partitions that cover the device from offset 0 to its end. Failures return
// before anything is allocated, so there is nothing to undo. On success the array passes to the
// MTD core through pparts and the return value is its length.
static int cybertan_parse_partitions(struct mtd_info *master,
				     const struct mtd_partition **pparts,
				     struct mtd_part_parser_data *data)
{
	u8 hdr[MTDSPLIT_TRX_HDR_LEN];
	struct mtdsplit_trx_layout l;
	struct mtd_partition *parts;
	int ret;

	ret = mtdsplit_read(master, 0, hdr, sizeof(hdr));
	if (ret)
		return ret;
	ret = mtdsplit_trx_parse(hdr, master->size, &l);
	// These two codes only select the message; both reach the MTD core as -EINVAL.
	if (ret == -ENOENT) {
		pr_notice("%s: no TRX header found\n", master->name);
		return -EINVAL;
	}
	if (ret == -ENODATA) {
		pr_notice("%s: no uImage found\n", master->name);
		return -EINVAL;
	}
	if (ret) {
		pr_notice("%s: TRX root offset out of range\n", master->name);
		return ret;
	}

	parts = kcalloc(3, sizeof(*parts), GFP_KERNEL);
	if (!parts)
		return -ENOMEM;
	parts[0].name = "header";
	parts[0].offset = 0;
	parts[0].size = l.kernel_offset;
	parts[1].name = "kernel";
	parts[1].offset = l.kernel_offset;
	parts[1].size = l.kernel_size;
	parts[2].name = "rootfs";
	parts[2].offset = l.rootfs_offset;
	// Cannot be zero or wrap, as the parser refuses a root offset at or past master->size.
	parts[2].size = master->size - l.rootfs_offset;

	*pparts = parts;
	return 3;
}

static const struct of_device_id mtd_parser_cybertan_of_match_table[] = {
	{ .compatible = "cybertan,trx" },
	{ },
};
MODULE_DEVICE_TABLE(of, mtd_parser_cybertan_of_match_table);

static struct mtd_part_parser mtd_parser_cybertan = {
	.owner = THIS_MODULE,
	.name = "cybertan-trx",
	.of_match_table = mtd_parser_cybertan_of_match_table,
	.parse_fn = cybertan_parse_partitions,
};

module_mtd_part_parser(mtd_parser_cybertan);
MODULE_LICENSE("GPL");
