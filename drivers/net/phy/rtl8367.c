// SPDX-License-Identifier: GPL-2.0-only
/* Realtek RTL8367: ten ports (CPU port 9) on the SMI core, a slower clock. */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#include "rtl8366_smi.h"
#include "rtl8366_regs.h"

// Gives the shared SMI core the RTL8367 register addresses, limits and attribute tables through
// one descriptor, which the generated probe passes on.
#define RTL8367_RESET_REG	0x1322
#define RTL8367_MC_BASE		0x0400

static const struct swctl_attribute rtl8367_global[] = {
	RTL_VLAN_FIELDS,
	RTL_RESET_MIBS,
	RTL_FIELD("max_length", "Get/Set the maximum length of valid packets (0 = 1522, "
		  "1 = 1536, 2 = 1552, 3 = 16000)", RTL_MAXLEN_CTRL, 0, 3),
};

static const struct swctl_attribute rtl8367_port[] = {
	RTL_RESET_MIB,
	RTL_MIB,
};

static const struct swctl_attribute rtl8367_vlan[] = {
	RTL_VLAN_ATTRS,
};

// port_mask 0x3FF is ten one bits, ports 0 to 9. Each of the 32 member configurations takes four
// registers from 0x0400, so entry 31 starts at 0x047C and the block ends at 0x047F.
static const struct rtl_chip rtl8367_chip = {
	.name = "RTL8367",
	.cmd_read = 0xB9,
	.cmd_write = 0xB8,
	.clk_delay_ns = 1500,
	.ports = 10,
	.cpu_port = 9,
	.num_mc = 32,
	.port_mask = 0x3FF,
	.id_reg = 0x2002,
	.id_val = 0x6367,
	.reset_reg = RTL8367_RESET_REG,
	.mc_base = RTL8367_MC_BASE,
	.num_mib = 36,
	RTL_CHIP_COMMON(rtl8367_global, rtl8367_port, rtl8367_vlan),
};

RTL_PLATFORM_DRIVER(rtl8367, rtl8367_chip);

MODULE_DESCRIPTION("Realtek RTL8367 switch driver");
MODULE_LICENSE("GPL");
