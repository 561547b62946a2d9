// SPDX-License-Identifier: GPL-2.0
/*
 * The MDIO bus each MAC block carries. The MII registers are reached
 * through the owning MAC's register map (the "regmap" phandle).
 */
#include <linux/atomic.h>
#include <linux/clk.h>
#include <linux/delay.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_mdio.h>
#include <linux/phy.h>
#include <linux/platform_device.h>
#include <linux/regmap.h>
#include <linux/reset.h>

#include "athgmac.h"

// Drives the MDIO master inside an Ethernet MAC block and offers it to the kernel as an mii_bus.
// Probe takes the register map and the optional reset line, fills in the bus and registers it.
// From then on the MDIO core calls the read, write and reset hooks, which reach their shared state
// through bus->priv. Transfers are polled, with no interrupt, and the reset hook programs a clock
// divider worked out from the reference clock.
#define MDIO_RETRY		1000
#define MDIO_DELAY_US		5
#define MDIO_MAX_FREQ		2000000
#define MDIO_BUILTIN_SWITCH_FREQ 5000000

struct athgmac_mdio {
	struct reset_control *mdio_reset;
	struct mii_bus *mii_bus;
	struct regmap *mii_regmap;
	bool builtin_switch;
};

static atomic_t athgmac_mdio_count = ATOMIC_INIT(0);

// The position of an entry, not its divisor, goes into MII_CONFIG. The equal leading pair must
// therefore stay, as dropping one would shift every later index.
static const u32 div_ar9330[] = { 4, 4, 6, 8, 10, 14, 20, 28, 34, 42, 50, 58, 66, 74, 82, 98 };
static const u32 div_ar7240[] = { 2, 2, 4, 6, 8, 12, 18, 26, 32, 40, 48, 56, 62, 70, 78, 96 };
static const u32 div_default[] = { 4, 4, 6, 8, 10, 14, 20, 28 };

static int athgmac_mdio_wait_busy(struct athgmac_mdio *am)
{
	int i;

	// Each round waits 5 us on both sides of the read, so a stuck bus is given up after at least
	// 10 ms of busy waiting.
	for (i = 0; i < MDIO_RETRY; i++) {
		u32 busy;

		udelay(MDIO_DELAY_US);
		regmap_read(am->mii_regmap, MII_BUSY, &busy);
		if (!busy)
			return 0;
		udelay(MDIO_DELAY_US);
	}
	pr_err("%s: MDIO operation timed out\n", am->mii_bus->name);
	return -ETIMEDOUT;
}

static int athgmac_mdio_read(struct mii_bus *bus, int addr, int reg)
{
	struct athgmac_mdio *am = bus->priv;
	u32 val;

	// A transfer still running has to end before the address register changes. All ones is what an
	// absent PHY reads as, so a timeout looks like an empty address to the caller.
	if (athgmac_mdio_wait_busy(am))
		return 0xffff;
	regmap_write(am->mii_regmap, MII_COMMAND, 0);
	regmap_write(am->mii_regmap, MII_ADDRESS, ((addr << 8) & 0xffff) | (reg & 0xff));
	regmap_write(am->mii_regmap, MII_COMMAND, MII_COMMAND_READ);
	if (athgmac_mdio_wait_busy(am))
		return 0xffff;
	regmap_read(am->mii_regmap, MII_READ_DATA, &val);
	val &= 0xffff;
	regmap_write(am->mii_regmap, MII_COMMAND, 0);
	return val;
}

/* a write that never completes is reported as the error it is */
static int athgmac_mdio_write(struct mii_bus *bus, int addr, int reg, u16 val)
{
	struct athgmac_mdio *am = bus->priv;

	regmap_write(am->mii_regmap, MII_ADDRESS, ((addr << 8) & 0xffff) | (reg & 0xff));
	regmap_write(am->mii_regmap, MII_WRITE_DATA, val);
	return athgmac_mdio_wait_busy(am);
}

// Finds the first divider that keeps the bus at or below the limit. With div_ar9330, a 40 MHz
// reference and the 2 MHz default, 40/14 is too fast and 40/20 is exactly 2 MHz, so *div becomes
// 6. On an error *div is left unset.
static int athgmac_mdio_get_divider(struct device_node *np, bool builtin_switch, u32 *div)
{
	const u32 *table;
	unsigned long rate;
	struct clk *ref;
	u32 max_freq;
	int ndivs, i;

	ref = of_clk_get(np, 0);
	if (IS_ERR(ref))
		return -EINVAL;
	rate = clk_get_rate(ref);
	clk_put(ref);

	if (of_property_read_u32(np, "qca,mdio-max-frequency", &max_freq))
		max_freq = builtin_switch ? MDIO_BUILTIN_SWITCH_FREQ : MDIO_MAX_FREQ;

	if (of_device_is_compatible(np, "qca,ar9330-mdio") ||
	    of_device_is_compatible(np, "qca,ar9340-mdio")) {
		table = div_ar9330;
		ndivs = ARRAY_SIZE(div_ar9330);
	} else if (of_device_is_compatible(np, "qca,ar7240-mdio")) {
		table = div_ar7240;
		ndivs = ARRAY_SIZE(div_ar7240);
	} else {
		table = div_default;
		ndivs = ARRAY_SIZE(div_default);
	}
	for (i = 0; i < ndivs; i++) {
		if (rate / table[i] <= max_freq) {
			*div = i;
			return 0;
		}
	}
	return -ENOENT;
}

static int athgmac_mdio_reset(struct mii_bus *bus)
{
	struct athgmac_mdio *am = bus->priv;
	struct device_node *np = bus->dev.of_node ? bus->dev.of_node : bus->parent->of_node;
	u32 t;

	// Without a clock or a fitting divider a fixed index per chip is used, so the reset does not
	// fail for that reason.
	if (athgmac_mdio_get_divider(np, am->builtin_switch, &t)) {
		if (of_device_is_compatible(np, "qca,ar9340-mdio"))
			t = 11;
		else if (am->builtin_switch)
			t = 4;
		else
			t = 7;
	}
	regmap_write(am->mii_regmap, MII_CONFIG, t | MII_CONFIG_RESET);
	udelay(100);
	regmap_write(am->mii_regmap, MII_CONFIG, t);
	udelay(100);
	return 0;
}

static int athgmac_mdio_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct device_node *np = dev->of_node;
	struct athgmac_mdio *am;
	struct mii_bus *bus;
	u32 mask = 0;
	int i, err;

	am = devm_kzalloc(dev, sizeof(*am), GFP_KERNEL);
	if (!am)
		return -ENOMEM;
	am->mii_regmap = regio_syscon_regmap(np, "regmap");
	if (IS_ERR(am->mii_regmap))
		return PTR_ERR(am->mii_regmap);

	bus = devm_mdiobus_alloc(dev);
	if (!bus)
		return -ENOMEM;
	am->mdio_reset = devm_reset_control_get_optional_exclusive(dev, "mdio");
	if (IS_ERR(am->mdio_reset))
		return PTR_ERR(am->mdio_reset);
	am->builtin_switch = of_property_read_bool(np, "builtin-switch");

	bus->name = "athgmac_mdio";
	bus->read = athgmac_mdio_read;
	bus->write = athgmac_mdio_write;
	bus->reset = athgmac_mdio_reset;
	bus->priv = am;
	bus->parent = dev;
	// The counter only grows, which keeps the ids of several MAC blocks apart when their nodes
	// share a name: the first gets suffix .0, the next .1.
	snprintf(bus->id, MII_BUS_ID_SIZE, "%s.%d", np->name,
		 atomic_inc_return(&athgmac_mdio_count) - 1);

	// The mask stays 0, which scans every address, when the property is absent or the built-in
	// switch sits on this bus.
	if (!am->builtin_switch)
		of_property_read_u32(np, "phy-mask", &mask);
	bus->phy_mask = mask;
	for (i = 0; i < PHY_MAX_ADDR; i++)
		bus->irq[i] = PHY_POLL;

	// The reset line is optional and NULL when the node has none; the 300 ms of waiting are then
	// skipped too.
	if (am->mdio_reset) {
		reset_control_assert(am->mdio_reset);
		msleep(100);
		reset_control_deassert(am->mdio_reset);
		msleep(200);
	}

	// Must be set before registration, which already calls the hooks: the timeout message in
	// athgmac_mdio_wait_busy takes the bus name from here.
	am->mii_bus = bus;
	err = of_mdiobus_register(bus, np);
	if (err)
		return err;
	platform_set_drvdata(pdev, am);
	return 0;
}

static int athgmac_mdio_remove(struct platform_device *pdev)
{
	struct athgmac_mdio *am = platform_get_drvdata(pdev);

	mdiobus_unregister(am->mii_bus);
	return 0;
}

static const struct of_device_id athgmac_mdio_match[] = {
	{ .compatible = "qca,ar7240-mdio" },
	{ .compatible = "qca,ar9330-mdio" },
	{ .compatible = "qca,ar9340-mdio" },
	{ .compatible = "qca,ath79-mdio" },
	{ }
};
MODULE_DEVICE_TABLE(of, athgmac_mdio_match);

static struct platform_driver athgmac_mdio_driver = {
	.probe = athgmac_mdio_probe,
	.remove = athgmac_mdio_remove,
	.driver = {
		.name = "athgmac-mdio",
		.of_match_table = athgmac_mdio_match,
	},
};

static int __init athgmac_mdio_driver_init(void)
{
	return platform_driver_register(&athgmac_mdio_driver);
}

static void __exit athgmac_mdio_driver_exit(void)
{
	platform_driver_unregister(&athgmac_mdio_driver);
}

module_init(athgmac_mdio_driver_init);
module_exit(athgmac_mdio_driver_exit);

MODULE_DESCRIPTION("MDIO bus of the Atheros/Qualcomm SoC Ethernet MACs");
MODULE_LICENSE("GPL v2");
