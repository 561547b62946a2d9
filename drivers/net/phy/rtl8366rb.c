// SPDX-License-Identifier: GPL-2.0-only
/* Realtek RTL8366RB: six ports (CPU port 5) on the SMI core. */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#include "rtl8366_smi.h"
#include "rtl8366_regs.h"

static const struct swctl_attribute rtl8366rb_global[] = {
	RTL_FIELD("enable_learning", "Enable learning", RTL_LEARN_CTRL, 0, 1),
	RTL_VLAN_FIELDS,
	RTL_RESET_MIBS,
	RTL_FIELD("blinkrate", "Get/Set LED blinking rate (0 = 43ms, 1 = 84ms, 2 = 120ms, "
		  "3 = 170ms, 4 = 340ms, 5 = 670ms)", RTL_BLINK_CTRL, 0, 5),
	RTL_FIELD("enable_qos", "Enable QOS", RTL_QOS_CTRL, 0, 1),
	RTL_FIELD("enable_mirror_rx", "Enable mirroring of RX packets", RTL_MIRROR_CTRL, 0, 1),
	RTL_FIELD("enable_mirror_tx", "Enable mirroring of TX packets", RTL_MIRROR_CTRL, 1, 1),
	RTL_FIELD("enable_monitor_isolation", "Enable isolation of monitor port (TX packets "
		  "will be dropped)", RTL_MIRROR_CTRL, 2, 1),
	RTL_FIELD("enable_mirror_pause_frames", "Enable mirroring of RX pause frames",
		  RTL_MIRROR_CTRL, 3, 1),
	RTL_FIELD("mirror_monitor_port", "Mirror monitor port", RTL_MIRROR_CTRL, 4, 5),
	RTL_FIELD("mirror_source_port", "Mirror source port", RTL_MIRROR_CTRL, 8, 5),
};

static const struct swctl_attribute rtl8366rb_port[] = {
	RTL_RESET_MIB,
	RTL_MIB,
	RTL_PORT_FIELD("led", "Get/Set port group (0 - 3) led mode (0 - 15)", RTL_PORT_LED, 0, 15),
	RTL_PORT_FIELD("disable", "Get/Set port state (enabled or disabled)",
		       RTL_PORT_DISABLE, 0, 1),
	RTL_PORT_FIELD("rate_in", "Get/Set port ingress bandwidth (in 64 kbps units)",
		       RTL_PORT_RATE_IN, 0, 0x3FFF),
	RTL_PORT_FIELD("rate_out", "Get/Set port egress bandwidth (in 64 kbps units)",
		       RTL_PORT_RATE_OUT, 0, 0x3FFF),
};

static const struct swctl_attribute rtl8366rb_vlan[] = {
	RTL_VLAN_ATTRS,
};

static const struct rtl_chip rtl8366rb_chip = {
	.name = "RTL8366RB",
	.cmd_read = 0xA9,
	.cmd_write = 0xA8,
	.clk_delay_ns = 10,
	.ports = 6,
	.cpu_port = 5,
	.num_mc = 16,
	.port_mask = 0x3F,
	.id_reg = 0x0509,
	.id_val = 0x5937,
	.reset_reg = RTL_RESET_REG,
	.reset_no_ack = true,
	.mc_base = RTL_MC_BASE,
	RTL_COMMON_MAP,
	.mib_names = rtl8366_mib_names,
	.num_mib = 33,
	.mib_rx_bytes = 0,
	.mib_tx_bytes = 20,
	.attr_global = rtl8366rb_global,
	.n_global = ARRAY_SIZE(rtl8366rb_global),
	.attr_port = rtl8366rb_port,
	.n_port = ARRAY_SIZE(rtl8366rb_port),
	.attr_vlan = rtl8366rb_vlan,
	.n_vlan = ARRAY_SIZE(rtl8366rb_vlan),
};

static int rtl8366rb_probe(struct platform_device *pdev)
{
	return rtl8366_smi_probe(pdev, &rtl8366rb_chip);
}

static const struct of_device_id rtl8366rb_match[] = {
	{ .compatible = "realtek,rtl8366rb" },
	{ }
};
MODULE_DEVICE_TABLE(of, rtl8366rb_match);

static struct platform_driver rtl8366rb_driver = {
	.driver = {
		.name = "rtl8366rb",
		.of_match_table = rtl8366rb_match,
	},
	.probe = rtl8366rb_probe,
	.remove = rtl8366_smi_remove,
};
module_platform_driver(rtl8366rb_driver);

MODULE_DESCRIPTION("Realtek RTL8366RB switch driver");
MODULE_LICENSE("GPL");
