// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test-bed helper: stands in for the board's flash and asks for the MAC
 * addresses the board's drivers would.
 *
 * Each device-tree node compatible "corvane,bed-ramflash" becomes a RAM
 * flash (64 KiB erase blocks) holding the file its "corvane,image" names,
 * loaded before the device registers, so its partitions are parsed and
 * split exactly as a real flash's would be. Then every node with an
 * "mtd-mac-address" gets of_get_mac_address() called on it and the result
 * logged as "bed-mac: <node> <error> <address>".
 */
#include <linux/etherdevice.h>
#include <linux/kernel_read_file.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>
#include <linux/of.h>
#include <linux/of_net.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "mtdsplit.h"

#define BED_ERASE_SIZE	0x10000
#define BED_MAX_FLASH	8

struct bed_flash {
	struct mtd_info mtd;
	void *mem;
};

static struct bed_flash *flashes[BED_MAX_FLASH];

static int bed_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	struct bed_flash *f = container_of(mtd, struct bed_flash, mtd);

	memset(f->mem + instr->addr, 0xff, instr->len);
	return 0;
}

static int bed_read(struct mtd_info *mtd, loff_t from, size_t len,
		    size_t *retlen, u_char *buf)
{
	struct bed_flash *f = container_of(mtd, struct bed_flash, mtd);

	memcpy(buf, f->mem + from, len);
	*retlen = len;
	return 0;
}

static int bed_write(struct mtd_info *mtd, loff_t to, size_t len,
		     size_t *retlen, const u_char *buf)
{
	struct bed_flash *f = container_of(mtd, struct bed_flash, mtd);

	memcpy(f->mem + to, buf, len);
	*retlen = len;
	return 0;
}

static int bed_flash_add(struct device_node *np, int slot)
{
	const char *path, *name;
	struct bed_flash *f;
	void *data = NULL;
	size_t file_size;
	ssize_t got;
	ktime_t t0;
	int ret;

	if (of_property_read_string(np, "corvane,image", &path))
		return -EINVAL;
	got = kernel_read_file_from_path(path, 0, &data, 64 << 20, &file_size,
					 READING_UNKNOWN);
	if (got < 0) {
		pr_err("bed-flash: cannot read %s: %zd\n", path, got);
		return got;
	}

	f = kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f) {
		vfree(data);
		return -ENOMEM;
	}
	f->mem = data;
	if (of_property_read_string(np, "label", &name))
		name = np->name;

	f->mtd.name = name;
	f->mtd.type = MTD_NORFLASH;
	f->mtd.flags = MTD_CAP_NORFLASH;
	f->mtd.size = round_down(got, BED_ERASE_SIZE);
	f->mtd.erasesize = BED_ERASE_SIZE;
	f->mtd.writesize = 1;
	f->mtd.writebufsize = 1;
	f->mtd.owner = THIS_MODULE;
	f->mtd._erase = bed_erase;
	f->mtd._read = bed_read;
	f->mtd._write = bed_write;
	mtd_set_of_node(&f->mtd, np);

	t0 = ktime_get();
	ret = mtd_device_register(&f->mtd, NULL, 0);
	pr_info("bed-flash: %s (%llu bytes) registered in %lld us: %d\n", name,
		(unsigned long long)f->mtd.size,
		ktime_us_delta(ktime_get(), t0), ret);
	if (ret) {
		vfree(f->mem);
		kfree(f);
		return ret;
	}
	flashes[slot] = f;
	return 0;
}

static int elf_read(void *ctx, u64 offset, void *buf, size_t len)
{
	return mtdsplit_read(ctx, offset, buf, len);
}

/*
 * The splitters' own work on the registered "firmware" partition, without
 * the registration of the partitions they produce: the ELF header and size,
 * the search for the root file system, the squashfs length behind it.
 */
static void bed_time_split(void)
{
	enum mtdsplit_part_type type;
	struct mtd_info *mtd;
	u8 ehdr[MTDSPLIT_ELF_EHDR_LEN];
	size_t rootfs, sqlen = 0;
	u64 image = 0;
	ktime_t t0;
	int ret;

	mtd = get_mtd_device_nm("firmware");
	if (IS_ERR(mtd))
		return;
	t0 = ktime_get();
	ret = mtdsplit_read(mtd, 0, ehdr, sizeof(ehdr));
	if (!ret)
		ret = mtdsplit_elf_image_size(ehdr, mtd->size, elf_read, mtd, &image);
	if (!ret)
		ret = mtd_find_rootfs_from(mtd, image, mtd->size, &rootfs, &type);
	if (!ret)
		ret = mtd_get_squashfs_len(mtd, rootfs, &sqlen);
	pr_info("bed-split: firmware (%llu bytes) parsed in %lld ns: %d\n",
		(unsigned long long)mtd->size, ktime_to_ns(ktime_sub(ktime_get(), t0)), ret);
	put_mtd_device(mtd);
}

static int bed_trigger_probe(struct platform_device *pdev)
{
	return 0;
}

static const struct of_device_id bed_trigger_ids[] = {
	{ .compatible = "corvane,bed-trigger" },
	{ }
};

/* A driver bound after the flashes exist makes the deferred probes (the
 * concatenation of two of them) run again. */
static struct platform_driver bed_trigger_driver = {
	.probe = bed_trigger_probe,
	.driver = {
		.name = "bed-trigger",
		.of_match_table = bed_trigger_ids,
	},
};

static int __init bed_helper_init(void)
{
	struct device_node *np;
	int slot = 0;

	for_each_compatible_node(np, NULL, "corvane,bed-ramflash") {
		if (slot < BED_MAX_FLASH && !bed_flash_add(np, slot))
			slot++;
	}

	bed_time_split();
	if (platform_driver_register(&bed_trigger_driver))
		pr_err("bed-trigger: cannot register\n");

	for_each_node_with_property(np, "mtd-mac-address") {
		u8 mac[ETH_ALEN] = { };
		int ret = of_get_mac_address(np, mac);

		pr_info("bed-mac: %pOF %d %pM\n", np, ret, mac);
	}
	return 0;
}

static void __exit bed_helper_exit(void)
{
	int i;

	platform_driver_unregister(&bed_trigger_driver);
	for (i = BED_MAX_FLASH - 1; i >= 0; i--) {
		if (!flashes[i])
			continue;
		mtd_device_unregister(&flashes[i]->mtd);
		vfree(flashes[i]->mem);
		kfree(flashes[i]);
	}
}

module_init(bed_helper_init);
module_exit(bed_helper_exit);
MODULE_DESCRIPTION("Kernel test bed: RAM flash from a file, MAC lookups");
MODULE_LICENSE("GPL");
