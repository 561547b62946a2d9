// SPDX-License-Identifier: GPL-2.0-only
/* Realtek RTL8366S: six ports (CPU port 5) on the SMI core. */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#include "rtl8366_smi.h"
#include "rtl8366_regs.h"

static const struct swctl_attribute rtl8366s_global[] = {
	RTL_FIELD("enable_learning", "Enable learning", RTL_LEARN_CTRL, 0, 1),
	RTL_VLAN_FIELDS,
	RTL_RESET_MIBS,
	RTL_FIELD("blinkrate", "Get/Set LED blinking rate (0 = 43ms, 1 = 84ms, 2 = 120ms, "
		  "3 = 170ms, 4 = 340ms, 5 = 670ms)", RTL_BLINK_CTRL, 0, 5),
	RTL_FIELD("max_length", "Get/Set the maximum length of valid packets (0 = 1522, "
		  "1 = 1536, 2 = 1552, 3 = 16000 (9216?))", RTL_MAXLEN_CTRL, 0, 3),
	RTL_FIELD("green_mode", "Get/Set the router green feature", RTL_GREEN_CTRL, 0, 3),
};

static const struct swctl_attribute rtl8366s_port[] = {
	RTL_RESET_MIB,
	RTL_MIB,
	RTL_PORT_FIELD("led", "Get/Set port group (0 - 3) led mode (0 - 15)", RTL_PORT_LED, 0, 15),
	RTL_PORT_FIELD("green_port", "Get/Set port green feature (0 - 1)", RTL_PORT_GREEN, 0, 1),
};

static const struct swctl_attribute rtl8366s_vlan[] = {
	RTL_VLAN_ATTRS,
};

static const struct rtl_chip rtl8366s_chip = {
	.name = "RTL8366S",
	.cmd_read = 0xA9,
	.cmd_write = 0xA8,
	.clk_delay_ns = 10,
	.ports = 6,
	.cpu_port = 5,
	.num_mc = 16,
	.port_mask = 0x3F,
	.id_reg = 0x0105,
	.id_val = 0x8366,
	.reset_reg = RTL_RESET_REG,
	.reset_no_ack = true,
	.mc_base = RTL_MC_BASE,
	RTL_COMMON_MAP,
	.green_reg = RTL_GREEN_CTRL,
	.mib_names = rtl8366_mib_names,
	.num_mib = 33,
	.mib_rx_bytes = 0,
	.mib_tx_bytes = 20,
	.attr_global = rtl8366s_global,
	.n_global = ARRAY_SIZE(rtl8366s_global),
	.attr_port = rtl8366s_port,
	.n_port = ARRAY_SIZE(rtl8366s_port),
	.attr_vlan = rtl8366s_vlan,
	.n_vlan = ARRAY_SIZE(rtl8366s_vlan),
};

static int rtl8366s_probe(struct platform_device *pdev)
{
	return rtl8366_smi_probe(pdev, &rtl8366s_chip);
}

static const struct of_device_id rtl8366s_match[] = {
	{ .compatible = "realtek,rtl8366s" },
	{ }
};
MODULE_DEVICE_TABLE(of, rtl8366s_match);

static struct platform_driver rtl8366s_driver = {
	.driver = {
		.name = "rtl8366s",
		.of_match_table = rtl8366s_match,
	},
	.probe = rtl8366s_probe,
	.remove = rtl8366_smi_remove,
};
module_platform_driver(rtl8366s_driver);

MODULE_DESCRIPTION("Realtek RTL8366S switch driver");
MODULE_LICENSE("GPL");
