/* SPDX-License-Identifier: GPL-2.0 */
#ifndef PHY_AR7XXX_USB_H
#define PHY_AR7XXX_USB_H

struct phy_ops;
struct platform_device;

/*
 * What both USB PHY drivers do last at probe: create the one PHY (priv as
 * its driver data), drive the optional "gpios" line high (requested under
 * the device's name and exported; a property that cannot be parsed is
 * ignored) and register the provider. 0 or the error, logged.
 */
int ar7xxx_usb_phy_register(struct platform_device *pdev, const struct phy_ops *ops, void *priv);

#endif
