// SPDX-License-Identifier: GPL-2.0
/*
 * USB PHY of the older Atheros SoCs: powered through the "usb-phy",
 * "usb-host" and "usb-ohci-dll" reset lines, then two register writes.
 */
#include <linux/delay.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/phy/phy.h>
#include <linux/platform_device.h>
#include <linux/reset.h>

#include "phy-ar7xxx-usb.h"
#include "regio.h"

// Powers a USB PHY by cycling three reset lines and then writing two registers. Probe maps the
// registers and obtains the lines before it hands the operations to the shared registration
// helper, because consumers may power the PHY on as soon as that helper has registered the
// provider. Power-on begins by calling power-off, so it starts from full reset whatever the
// previous state. All resources are device-managed, so a failed probe needs no cleanup.
struct ar7100_usb_phy {
	struct reset_control *rst_phy;
	struct reset_control *rst_host;
	struct reset_control *rst_ohci_dll;
	struct regio io;
};

static int ar7100_usb_phy_power_off(struct phy *phy)
{
	struct ar7100_usb_phy *priv = phy_get_drvdata(phy);
	int err = 0;

	// Errors are ORed so that each line is switched even if an earlier one failed; the result is
	// zero only when all three succeeded.
	err |= reset_control_assert(priv->rst_host);
	err |= reset_control_assert(priv->rst_phy);
	err |= reset_control_assert(priv->rst_ohci_dll);
	return err;
}

static int ar7100_usb_phy_power_on(struct phy *phy)
{
	struct ar7100_usb_phy *priv = phy_get_drvdata(phy);
	int err;

	// Puts the lines in reset and holds them there for at least 100 ms. The sleeps here require a
	// context that may sleep.
	err = ar7100_usb_phy_power_off(phy);
	msleep(100);
	// Released in the reverse of the order in which power-off asserts them: DLL, PHY, then host.
	err |= reset_control_deassert(priv->rst_ohci_dll);
	err |= reset_control_deassert(priv->rst_phy);
	err |= reset_control_deassert(priv->rst_host);
	msleep(500);
	// Written only after the resets are released and 500 ms have passed, and repeated at each
	// power-on rather than once at probe.
	regio_write(&priv->io, 4, 0x000f0000);
	regio_write(&priv->io, 0, 0x00020c00);
	return err;
}

static const struct phy_ops ar7100_usb_phy_ops = {
	.power_on = ar7100_usb_phy_power_on,
	.power_off = ar7100_usb_phy_power_off,
	.owner = THIS_MODULE,
};

static int ar7100_usb_phy_probe(struct platform_device *pdev)
{
	struct ar7100_usb_phy *priv;
	struct resource *res;
	int err;

	priv = devm_kzalloc(&pdev->dev, sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;

	res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res)
		return -EINVAL;
	err = devm_regio_map(&pdev->dev, res, &priv->io);
	if (err)
		return err;

	priv->rst_phy = devm_reset_control_get(&pdev->dev, "usb-phy");
	if (IS_ERR(priv->rst_phy)) {
		dev_err(&pdev->dev, "phy reset is missing\n");
		return PTR_ERR(priv->rst_phy);
	}
	priv->rst_host = devm_reset_control_get(&pdev->dev, "usb-host");
	if (IS_ERR(priv->rst_host)) {
		dev_err(&pdev->dev, "host reset is missing\n");
		return PTR_ERR(priv->rst_host);
	}
	priv->rst_ohci_dll = devm_reset_control_get(&pdev->dev, "usb-ohci-dll");
	if (IS_ERR(priv->rst_ohci_dll)) {
		dev_err(&pdev->dev, "ohci-dll reset is missing\n");
		return PTR_ERR(priv->rst_ohci_dll);
	}

	// priv becomes the PHY's driver data, which both power callbacks read back.
	return ar7xxx_usb_phy_register(pdev, &ar7100_usb_phy_ops, priv);
}

// The empty last entry ends the table.
static const struct of_device_id ar7100_usb_phy_match[] = {
	{ .compatible = "qca,ar7100-usb-phy" },
	{ }
};
MODULE_DEVICE_TABLE(of, ar7100_usb_phy_match);

static struct platform_driver ar7100_usb_phy_driver = {
	.probe = ar7100_usb_phy_probe,
	.driver = {
		.name = "ar7100-usb-phy",
		.of_match_table = ar7100_usb_phy_match,
	},
};
module_platform_driver(ar7100_usb_phy_driver);

MODULE_DESCRIPTION("Atheros AR7100 USB PHY");
MODULE_LICENSE("GPL");
