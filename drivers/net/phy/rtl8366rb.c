// SPDX-License-Identifier: GPL-2.0-only
/* Realtek RTL8366RB: six ports (CPU port 5) on the SMI core. */
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#include "rtl8366_smi.h"
#include "rtl8366_regs.h"

// Describes the RTL8366RB to the shared SMI core as constant data; no function here touches a
// register itself. The chip descriptor points to the three attribute tables, and the probe
// generated at the end hands that descriptor to the core. In the mirror control register bits 0 to
// 3 are on/off switches, while the two port numbers start at bits 4 and 8 and go no higher than 5,
// the last port.
static const struct swctl_attribute rtl8366rb_global[] = {
	RTL8366_GLOBAL_ATTRS,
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

// Both rates count 64 kbps units and may go up to 0x3FFF: 16383 x 64 kbps is 1048512 kbps, just
// above a gigabit.
static const struct swctl_attribute rtl8366rb_port[] = {
	RTL8366_PORT_ATTRS,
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
	RTL8366_FAMILY,
	.id_reg = 0x0509,
	.id_val = 0x5937,
	RTL_CHIP_COMMON(rtl8366rb_global, rtl8366rb_port, rtl8366rb_vlan),
};

RTL_PLATFORM_DRIVER(rtl8366rb, rtl8366rb_chip);

MODULE_DESCRIPTION("Realtek RTL8366RB switch driver");
MODULE_LICENSE("GPL");
