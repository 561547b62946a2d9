// SPDX-License-Identifier: GPL-2.0-only
/* Realtek RTL8367: ten ports (CPU port 9) on the SMI core, a slower clock. */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#include "rtl8366_smi.h"
#include "rtl8366_regs.h"

#define RTL8367_RESET_REG	0x1322
#define RTL8367_MC_BASE		0x0400

/* the RTL8366 family's counters, then the RTL8367's own */
static const char * const rtl8367_mib_names[36] = {
	"IfInOctets", "EtherStatsOctets", "EtherStatsUnderSizePkts", "EtherFragments",
	"EtherStatsPkts64Octets", "EtherStatsPkts65to127Octets",
	"EtherStatsPkts128to255Octets", "EtherStatsPkts256to511Octets",
	"EtherStatsPkts512to1023Octets", "EtherStatsPkts1024to1518Octets",
	"EtherOversizeStats", "EtherStatsJabbers", "IfInUcastPkts",
	"EtherStatsMulticastPkts", "EtherStatsBroadcastPkts", "EtherStatsDropEvents",
	"Dot3StatsFCSErrors", "Dot3StatsSymbolErrors", "Dot3InPauseFrames",
	"Dot3ControlInUnknownOpcodes", "IfOutOctets", "Dot3StatsSingleCollisionFrames",
	"Dot3StatMultipleCollisionFrames", "Dot3sDeferredTransmissions",
	"Dot3StatsLateCollisions", "EtherStatsCollisions", "Dot3StatsExcessiveCollisions",
	"Dot3OutPauseFrames", "Dot1dBasePortDelayExceededDiscards",
	"Dot1dTpPortInDiscards", "IfOutUcastPkts", "IfOutMulticastPkts",
	"IfOutBroadcastPkts", "OutOampduPkts", "InOampduPkts", "PktgenPkts",
};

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
	RTL_COMMON_MAP,
	.mib_names = rtl8367_mib_names,
	.num_mib = 36,
	.mib_rx_bytes = 0,
	.mib_tx_bytes = 20,
	.attr_global = rtl8367_global,
	.n_global = ARRAY_SIZE(rtl8367_global),
	.attr_port = rtl8367_port,
	.n_port = ARRAY_SIZE(rtl8367_port),
	.attr_vlan = rtl8367_vlan,
	.n_vlan = ARRAY_SIZE(rtl8367_vlan),
};

static int rtl8367_probe(struct platform_device *pdev)
{
	return rtl8366_smi_probe(pdev, &rtl8367_chip);
}

static const struct of_device_id rtl8367_match[] = {
	{ .compatible = "realtek,rtl8367" },
	{ }
};
MODULE_DEVICE_TABLE(of, rtl8367_match);

static struct platform_driver rtl8367_driver = {
	.driver = {
		.name = "rtl8367",
		.of_match_table = rtl8367_match,
	},
	.probe = rtl8367_probe,
	.remove = rtl8366_smi_remove,
};
module_platform_driver(rtl8367_driver);

MODULE_DESCRIPTION("Realtek RTL8367 switch driver");
MODULE_LICENSE("GPL");
