/* SPDX-License-Identifier: GPL-2.0-only */
/* Routines the flash splitters share: finding a root file system. */
#ifndef MTDSPLIT_H
#define MTDSPLIT_H

#include <linux/mtd/mtd.h>
#include "mtdsplit_hdr.h"

#define KERNEL_PART_NAME	"kernel"
#define ROOTFS_PART_NAME	"rootfs"
#define UBI_PART_NAME		"ubi"

/* 0 and the kind at @offset; -EIO when 4 bytes cannot be read, -EINVAL
 * when they start no known file system. */
int mtd_check_rootfs_magic(struct mtd_info *mtd, size_t offset,
			   enum mtdsplit_part_type *type);

/* 0 and the first offset in [@from, @limit) where a root file system
 * starts: @from itself, then every erase-block boundary after it; else
 * -ENODEV. */
int mtd_find_rootfs_from(struct mtd_info *mtd, size_t from, size_t limit,
			 size_t *ret_offset, enum mtdsplit_part_type *type);

/* 0 and the length of the squashfs image at @offset, or an error (each
 * logged with the partition's name). */
int mtd_get_squashfs_len(struct mtd_info *master, size_t offset,
			 size_t *squashfs_len);

/* mtd_read() that counts a short read as -EIO. */
int mtdsplit_read(struct mtd_info *mtd, u64 offset, void *buf, size_t len);

#endif
