// SPDX-License-Identifier: GPL-2.0
/*
 * USB PHY of the later Atheros/Qualcomm SoCs: powered through the
 * "usb-phy" reset line and the optional "usb-phy-analog" and
 * "usb-suspend-override" lines.
 */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/phy/phy.h>
#include <linux/platform_device.h>
#include <linux/reset.h>

#include "phy-ar7xxx-usb.h"

// Powers a USB PHY through one mandatory and two optional reset lines. Probe collects the lines,
// storing NULL for an optional one the board does not describe, and registers the PHY last, when
// the callbacks can already use them. Power-on and power-off walk the lines in the same order with
// opposite actions, and skip the NULL ones. The first error ends either sequence, and lines
// already switched stay as they are.
struct ar7200_usb_phy {
	struct reset_control *rst_phy;
	struct reset_control *rst_phy_analog;
	struct reset_control *rst_suspend_override;
};

static int ar7200_usb_phy_power_on(struct phy *phy)
{
	struct ar7200_usb_phy *priv = phy_get_drvdata(phy);
	int err = 0;

	// This line works opposite to the other two: it is asserted while the PHY is powered and
	// released when it is off.
	if (priv->rst_suspend_override) {
		err = reset_control_assert(priv->rst_suspend_override);
		if (err)
			return err;
	}
	err = reset_control_deassert(priv->rst_phy);
	if (err)
		return err;
	// The analog line comes last, so it is touched only after the main PHY reset was released
	// successfully.
	if (priv->rst_phy_analog)
		err = reset_control_deassert(priv->rst_phy_analog);
	return err;
}

static int ar7200_usb_phy_power_off(struct phy *phy)
{
	struct ar7200_usb_phy *priv = phy_get_drvdata(phy);
	int err = 0;

	if (priv->rst_suspend_override) {
		err = reset_control_deassert(priv->rst_suspend_override);
		if (err)
			return err;
	}
	err = reset_control_assert(priv->rst_phy);
	if (err)
		return err;
	if (priv->rst_phy_analog)
		err = reset_control_assert(priv->rst_phy_analog);
	return err;
}

static const struct phy_ops ar7200_usb_phy_ops = {
	.power_on = ar7200_usb_phy_power_on,
	.power_off = ar7200_usb_phy_power_off,
	.owner = THIS_MODULE,
};

static int ar7200_usb_phy_probe(struct platform_device *pdev)
{
	struct ar7200_usb_phy *priv;

	priv = devm_kzalloc(&pdev->dev, sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;

	priv->rst_phy = devm_reset_control_get(&pdev->dev, "usb-phy");
	if (IS_ERR(priv->rst_phy)) {
		dev_err(&pdev->dev, "phy reset is missing\n");
		return PTR_ERR(priv->rst_phy);
	}
	// An absent optional line gives NULL, not an error pointer. An error here therefore means that
	// a described line could not be obtained, and probe fails.
	priv->rst_phy_analog = devm_reset_control_get_optional(&pdev->dev, "usb-phy-analog");
	if (IS_ERR(priv->rst_phy_analog))
		return PTR_ERR(priv->rst_phy_analog);
	priv->rst_suspend_override =
		devm_reset_control_get_optional(&pdev->dev, "usb-suspend-override");
	if (IS_ERR(priv->rst_suspend_override))
		return PTR_ERR(priv->rst_suspend_override);

	return ar7xxx_usb_phy_register(pdev, &ar7200_usb_phy_ops, priv);
}

static const struct of_device_id ar7200_usb_phy_match[] = {
	{ .compatible = "qca,ar7200-usb-phy" },
	{ }
};
// Exports the match table so that the module can be loaded automatically for a matching
// device-tree node.
MODULE_DEVICE_TABLE(of, ar7200_usb_phy_match);

static struct platform_driver ar7200_usb_phy_driver = {
	.probe = ar7200_usb_phy_probe,
	.driver = {
		.name = "ar7200-usb-phy",
		.of_match_table = ar7200_usb_phy_match,
	},
};
module_platform_driver(ar7200_usb_phy_driver);

MODULE_DESCRIPTION("Atheros AR7200 USB PHY");
MODULE_LICENSE("GPL");
