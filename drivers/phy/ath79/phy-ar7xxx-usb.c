// SPDX-License-Identifier: GPL-2.0
/* The probe steps both USB PHY drivers share. */
#include <linux/device.h>
#include <linux/err.h>
#include <linux/gpio.h>
#include <linux/of_gpio.h>
#include <linux/phy/phy.h>
#include <linux/platform_device.h>

#include "phy-ar7xxx-usb.h"

// Creates a PHY, attaches the caller's data, raises an optional GPIO and publishes the PHY to
// device-tree consumers last.
int ar7xxx_usb_phy_register(struct platform_device *pdev, const struct phy_ops *ops, void *priv)
{
	struct device *dev = &pdev->dev;
	struct phy_provider *provider;
	struct phy *phy;
	int gpio, err;

	phy = devm_phy_create(dev, NULL, ops);
	if (IS_ERR(phy)) {
		dev_err(dev, "failed to create PHY\n");
		return PTR_ERR(phy);
	}
	// Must precede the provider registration, after which a consumer may call power_on, which
	// reads this pointer.
	phy_set_drvdata(phy, priv);

	gpio = of_get_named_gpio(dev->of_node, "gpios", 0);
	// A missing property yields a negative number, which fails this test, so boards without the
	// line carry on.
	if (gpio_is_valid(gpio)) {
		err = devm_gpio_request_one(dev, gpio, GPIOF_OUT_INIT_HIGH | GPIOF_EXPORT_DIR_FIXED,
					    dev_name(dev));
		if (err) {
			dev_err(dev, "failed to request gpio\n");
			return err;
		}
	}

	provider = devm_of_phy_provider_register(dev, of_phy_simple_xlate);
	return PTR_ERR_OR_ZERO(provider);
}
