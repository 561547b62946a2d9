// SPDX-License-Identifier: GPL-2.0-only
/*
 * "gpio-export": requests the GPIOs that the children of a device-tree node
 * list and exports them to user space through the GPIO sysfs class, each
 * under the name its child gives ("gpio-export,name").
 */
#include <linux/gpio.h>
#include <linux/gpio/consumer.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_gpio.h>
#include <linux/platform_device.h>

// Walks the child nodes once at probe time, requesting each listed GPIO with flags built from its
// properties and then exporting it. The requests are device-managed, so they are released with the
// device and the driver has no remove function.
static int of_gpio_export_probe(struct platform_device *pdev)
{
	struct device_node *np = pdev->dev.of_node;
	struct device_node *cnp;
	int nb = 0;

	for_each_child_of_node(np, cnp) {
		const char *name = NULL;
		bool dmc;
		int max_gpio = 1;
		int i;

		of_property_read_string(cnp, "gpio-export,name", &name);
		// A named child exports just its first GPIO, since one name cannot serve several. Without
		// "gpios" the count is negative and the loop does not run.
		if (!name)
			max_gpio = of_gpio_named_count(cnp, "gpios");
		dmc = of_property_read_bool(cnp, "gpio-export,direction_may_change");

		for (i = 0; i < max_gpio; i++) {
			enum of_gpio_flags of_flags;
			unsigned long flags = 0;
			u32 val;
			int gpio;

			gpio = of_get_named_gpio_flags(cnp, "gpios", i, &of_flags);
			if (!gpio_is_valid(gpio)) {
				// The child iterator holds a reference on the current node, which leaving the loop
				// early must drop.
				of_node_put(cnp);
				return gpio;
			}

			if (of_flags == OF_GPIO_ACTIVE_LOW)
				flags |= GPIOF_ACTIVE_LOW;

			// The property's presence selects output and its value the initial level; without it
			// the GPIO is an input.
			if (!of_property_read_u32(cnp, "gpio-export,output", &val))
				flags |= val ? GPIOF_OUT_INIT_HIGH : GPIOF_OUT_INIT_LOW;
			else
				flags |= GPIOF_IN;

			// A GPIO that cannot be requested is skipped and not counted, and the others still go
			// ahead.
			if (devm_gpio_request_one(&pdev->dev, gpio, flags,
						  name ? name : np->name))
				continue;

			gpiod_export_name(gpio_to_desc(gpio), name, dmc);
			nb++;
		}
	}

	dev_info(&pdev->dev, "%d gpio(s) exported\n", nb);
	return 0;
}

static const struct of_device_id gpio_export_ids[] = {
	{ .compatible = "gpio-export" },
	{ }
};

static struct platform_driver gpio_export_driver = {
	.driver = {
		.name = "gpio-export",
		.of_match_table = gpio_export_ids,
	},
	.probe = of_gpio_export_probe,
};

module_platform_driver(gpio_export_driver);
MODULE_DESCRIPTION("Export GPIOs named in the device tree to user space");
MODULE_LICENSE("GPL");
