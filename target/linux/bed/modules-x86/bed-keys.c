// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test-bed helper for the x86_64 guest, which has no device tree: registers
 * a "gpio-keys" device the way board code does, with platform data (the
 * board's reset key: code 0x198, active low, 60 ms) and a GPIO mapping that
 * puts the key on a line of a chip found by its label (a simulated chip
 * set up through configfs before the module loads).
 *
 *   insmod bed-keys.ko chip=LABEL line=N
 */
#include <linux/gpio/machine.h>
#include <linux/gpio_keys.h>
#include <linux/input.h>
#include <linux/module.h>
#include <linux/platform_device.h>

static char *chip = "bed-keys";
module_param(chip, charp, 0444);
MODULE_PARM_DESC(chip, "label of the GPIO chip the key is on");

static unsigned int line;
module_param(line, uint, 0444);
MODULE_PARM_DESC(line, "the key's line on that chip");

static struct gpio_keys_button bed_buttons[] = {
	{
		.code = KEY_RESTART,
		.gpio = 0,	/* a valid legacy number: the mapping is asked first */
		.active_low = 1,
		.desc = "reset",
		.type = EV_KEY,
		.debounce_interval = 60,
	},
};

static struct gpio_keys_platform_data bed_keys_data = {
	.buttons = bed_buttons,
	.nbuttons = ARRAY_SIZE(bed_buttons),
};

static struct gpiod_lookup_table bed_keys_lookup = {
	.dev_id = "gpio-keys",
	.table = {
		{ },	/* filled in at load: the chip's label is a parameter */
		{ },
	},
};

static struct platform_device *bed_keys_dev;

static int __init bed_keys_init(void)
{
	bed_keys_lookup.table[0] = (struct gpiod_lookup)
		GPIO_LOOKUP_IDX(chip, line, "reset", 0, GPIO_ACTIVE_LOW);
	gpiod_add_lookup_table(&bed_keys_lookup);
	bed_keys_dev = platform_device_register_data(NULL, "gpio-keys",
						     PLATFORM_DEVID_NONE,
						     &bed_keys_data,
						     sizeof(bed_keys_data));
	if (IS_ERR(bed_keys_dev)) {
		gpiod_remove_lookup_table(&bed_keys_lookup);
		return PTR_ERR(bed_keys_dev);
	}
	return 0;
}

static void __exit bed_keys_exit(void)
{
	platform_device_unregister(bed_keys_dev);
	gpiod_remove_lookup_table(&bed_keys_lookup);
}

module_init(bed_keys_init);
module_exit(bed_keys_exit);
MODULE_DESCRIPTION("Kernel test bed: a board-code reset key on a simulated GPIO line");
MODULE_LICENSE("GPL");
