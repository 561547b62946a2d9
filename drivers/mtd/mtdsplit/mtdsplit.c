// SPDX-License-Identifier: GPL-2.0-only
/* Root file-system detection shared by the flash splitters. */
#define pr_fmt(fmt) "mtdsplit: " fmt

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mtd/mtd.h>

#include "mtdsplit.h"

// Reads flash for the splitters and looks for root file systems in it. The search tries one offset
// after another through the magic check, which goes through the common read helper, as does the
// squashfs length lookup. Classifying the bytes is left to helpers that work on buffers.
int mtdsplit_read(struct mtd_info *mtd, u64 offset, void *buf, size_t len)
{
	size_t retlen;
	int ret;

	ret = mtd_read(mtd, offset, len, &retlen, buf);
	// A bit flip report means the error was corrected and the data is good, so it is not a
	// failure.
	if (ret && !mtd_is_bitflip(ret))
		return ret;
	return retlen == len ? 0 : -EIO;
}
EXPORT_SYMBOL_GPL(mtdsplit_read);

int mtd_check_rootfs_magic(struct mtd_info *mtd, size_t offset,
			   enum mtdsplit_part_type *type)
{
	u8 magic[4];
	int kind;

	if (mtdsplit_read(mtd, offset, magic, sizeof(magic)))
		return -EIO;
	kind = mtdsplit_rootfs_kind(magic);
	if (kind == MTDSPLIT_PART_TYPE_UNK)
		return -EINVAL;
	// Callers that need no kind may pass NULL; on failure the value is left untouched.
	if (type)
		*type = kind;
	return 0;
}
EXPORT_SYMBOL_GPL(mtd_check_rootfs_magic);

int mtd_find_rootfs_from(struct mtd_info *mtd, size_t from, size_t limit,
			 size_t *ret_offset, enum mtdsplit_part_type *type)
{
	size_t offset;

	// Adding 1 before aligning always moves forward. With 0x10000-byte blocks, a start of 0x12345
	// continues at 0x20000, then 0x30000. Offsets that cannot be read count as no match.
	for (offset = from; offset < limit;
	     offset = ALIGN(offset + 1, mtd->erasesize)) {
		if (!mtd_check_rootfs_magic(mtd, offset, type)) {
			*ret_offset = offset;
			return 0;
		}
	}
	return -ENODEV;
}
EXPORT_SYMBOL_GPL(mtd_find_rootfs_from);

int mtd_get_squashfs_len(struct mtd_info *master, size_t offset,
			 size_t *squashfs_len)
{
	u8 sb[MTDSPLIT_SQUASHFS_HDR_LEN];
	u64 len;
	int ret;

	if (mtdsplit_read(master, offset, sb, sizeof(sb))) {
		pr_alert("error occurred while reading from \"%s\"\n", master->name);
		return -EIO;
	}
	ret = mtdsplit_squashfs_len(sb, offset, master->size, &len);
	// The magic is compared again to tell a missing squashfs from other -EINVAL results, which get
	// the invalid size message below.
	if (ret == -EINVAL && memcmp(sb, "hsqs", 4)) {
		pr_alert("no squashfs found in \"%s\"\n", master->name);
		return ret;
	}
	if (ret == -ENODEV) {
		pr_alert("squashfs is empty in \"%s\"\n", master->name);
		return ret;
	}
	if (ret) {
		pr_alert("squashfs has invalid size in \"%s\"\n", master->name);
		return ret;
	}
	*squashfs_len = len;
	return 0;
}
EXPORT_SYMBOL_GPL(mtd_get_squashfs_len);
