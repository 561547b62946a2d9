// SPDX-License-Identifier: GPL-2.0-only
/*
 * "virt-mtdconcat": a device-tree node compatible "mtd-concat" whose
 * "devices" lists flash devices (by phandle) becomes one flash device made
 * of them in that order, registered with the usual partition parsing of its
 * node. A member not yet registered defers the probe.
 */
#include <linux/module.h>
#include <linux/mtd/concat.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

// Joins several registered flash devices into one. Probe resolves the phandles to devices, holding
// a reference on each, builds the concatenation over them and registers it. Those references must
// last as long as the concatenated device, so remove unregisters and destroys it before dropping
// them. The structure carries this state from probe to remove as driver data.
struct virt_concat {
	struct mtd_info *mtd;
	struct mtd_info **members;
	int count;
};

/* The registered flash device whose device-tree node is @np, or NULL. */
static struct mtd_info *mtd_by_node(struct device_node *np)
{
	struct mtd_info *mtd;
	int i;

	// Device numbers can have gaps, so -ENODEV moves on to the next index while other errors end
	// the search. A match is returned with its reference held, for virt_concat_release to drop.
	for (i = 0; i < 256; i++) {
		mtd = get_mtd_device(NULL, i);
		if (IS_ERR(mtd)) {
			if (PTR_ERR(mtd) == -ENODEV)
				continue;
			break;
		}
		if (mtd_get_of_node(mtd) == np)
			return mtd;
		put_mtd_device(mtd);
	}
	return NULL;
}

// Skips empty slots, so it also works on a partly filled array. It drops references only; the
// memory is device-managed.
static void virt_concat_release(struct virt_concat *vc)
{
	int i;

	for (i = 0; i < vc->count; i++)
		if (vc->members[i])
			put_mtd_device(vc->members[i]);
}

static int virt_concat_probe(struct platform_device *pdev)
{
	struct device_node *np = pdev->dev.of_node;
	struct virt_concat *vc;
	const char *label;
	int i, count, ret;

	count = of_count_phandle_with_args(np, "devices", NULL);
	if (count <= 0)
		return -EINVAL;

	vc = devm_kzalloc(&pdev->dev, sizeof(*vc), GFP_KERNEL);
	if (!vc)
		return -ENOMEM;
	vc->members = devm_kcalloc(&pdev->dev, count, sizeof(*vc->members), GFP_KERNEL);
	if (!vc->members)
		return -ENOMEM;
	// Set before the lookups, as virt_concat_release uses it; the zeroed array marks slots not yet
	// filled.
	vc->count = count;

	for (i = 0; i < count; i++) {
		struct device_node *member = of_parse_phandle(np, "devices", i);

		vc->members[i] = member ? mtd_by_node(member) : NULL;
		of_node_put(member);
		if (!vc->members[i]) {
			// The probe starts afresh when retried, so the references taken so far must be dropped
			// now.
			virt_concat_release(vc);
			return -EPROBE_DEFER;
		}
	}

	vc->mtd = mtd_concat_create(vc->members, count, dev_name(&pdev->dev));
	if (!vc->mtd) {
		virt_concat_release(vc);
		return -ENXIO;
	}
	// The node has to be attached before registration, because partition parsing looks for it
	// there.
	mtd_set_of_node(vc->mtd, np);
	if ((!vc->mtd->name || !*vc->mtd->name) &&
	    !of_property_read_string(np, "label", &label))
		vc->mtd->name = label;
	vc->mtd->dev.parent = &pdev->dev;

	ret = mtd_device_register(vc->mtd, NULL, 0);
	if (ret) {
		mtd_concat_destroy(vc->mtd);
		virt_concat_release(vc);
		return ret;
	}
	platform_set_drvdata(pdev, vc);
	return 0;
}

static int virt_concat_remove(struct platform_device *pdev)
{
	struct virt_concat *vc = platform_get_drvdata(pdev);

	mtd_device_unregister(vc->mtd);
	mtd_concat_destroy(vc->mtd);
	virt_concat_release(vc);
	return 0;
}

static const struct of_device_id virt_concat_of_match[] = {
	{ .compatible = "mtd-concat" },
	{ },
};
MODULE_DEVICE_TABLE(of, virt_concat_of_match);

static struct platform_driver virt_concat_driver = {
	.probe = virt_concat_probe,
	.remove = virt_concat_remove,
	.driver = {
		.name = "virt-mtdconcat",
		.of_match_table = virt_concat_of_match,
	},
};
module_platform_driver(virt_concat_driver);

MODULE_DESCRIPTION("Flash devices of the device tree concatenated into one");
MODULE_LICENSE("GPL");
