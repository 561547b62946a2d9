// SPDX-License-Identifier: GPL-2.0-only
/* Realtek RTL8366S: six ports (CPU port 5) on the SMI core. */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#include "rtl8366_smi.h"
#include "rtl8366_regs.h"

// Supplies the RTL8366S constants and attribute tables to the shared SMI core, which does the
// register work. The generated probe passes the core the chip descriptor, and the descriptor leads
// to the tables.
static const struct swctl_attribute rtl8366s_global[] = {
	RTL8366_GLOBAL_ATTRS,
	RTL_FIELD("max_length", "Get/Set the maximum length of valid packets (0 = 1522, "
		  "1 = 1536, 2 = 1552, 3 = 16000)", RTL_MAXLEN_CTRL, 0, 3),
	RTL_FIELD("green_mode", "Get/Set the router green feature", RTL_GREEN_CTRL, 0, 3),
};

static const struct swctl_attribute rtl8366s_port[] = {
	RTL8366_PORT_ATTRS,
	RTL_PORT_FIELD("green_port", "Get/Set port green feature (0 - 1)", RTL_PORT_GREEN, 0, 1),
};

static const struct swctl_attribute rtl8366s_vlan[] = {
	RTL_VLAN_ATTRS,
};

// The green control register is reachable twice: from user space as green_mode (0 to 3, so bits
// 0-1) and from the device tree through green_reg.
static const struct rtl_chip rtl8366s_chip = {
	.name = "RTL8366S",
	RTL8366_FAMILY,
	.id_reg = 0x0105,
	.id_val = 0x8366,
	.initvals = true,
	.green_reg = RTL_GREEN_CTRL,
	RTL_CHIP_COMMON(rtl8366s_global, rtl8366s_port, rtl8366s_vlan),
};

RTL_PLATFORM_DRIVER(rtl8366s, rtl8366s_chip);

MODULE_DESCRIPTION("Realtek RTL8366S switch driver");
MODULE_LICENSE("GPL");
