/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The register map the RTL8366S, RTL8366RB and RTL8367 drivers share; each
 * chip's own registers are in its driver.
 */
#ifndef RTL8366_REGS_H
#define RTL8366_REGS_H

#define RTL_RESET_REG		0x0100
#define RTL_VLAN_CTRL		0x0200	/* bit 0 VLAN mode, bit 1 4K table */
#define RTL_MC_BASE		0x0210
#define RTL_PVID_BASE		0x0260
#define RTL_TBL_ADDR		0x0270
#define RTL_TBL_DATA		0x0271
#define RTL_TBL_CMD		0x0274
#define RTL_PORT_STATUS		0x0280
#define RTL_MIB_CTRL		0x0290
#define RTL_LEARN_CTRL		0x0300	/* bit 0 */
#define RTL_BLINK_CTRL		0x0301	/* bits 0-2 */
#define RTL_MAXLEN_CTRL		0x0302	/* bits 0-1 */
#define RTL_GREEN_CTRL		0x0303	/* bits 0-1 */
#define RTL_QOS_CTRL		0x0304	/* bit 0 */
#define RTL_MIRROR_CTRL		0x0305	/* rx, tx, isolation, pause; monitor 4-7; source 8-11 */
#define RTL_PORT_LED		0x0310
#define RTL_PORT_GREEN		0x0320
#define RTL_PORT_DISABLE	0x0330
#define RTL_PORT_RATE_IN	0x0340
#define RTL_PORT_RATE_OUT	0x0350
#define RTL_MIB_BASE		0x1000

#define RTL_VLAN_FIELDS								\
	RTL_FIELD("enable_vlan", "Enable VLAN mode", RTL_VLAN_CTRL, 0, 1),	\
	RTL_FIELD("enable_vlan4k", "Enable VLAN 4K mode", RTL_VLAN_CTRL, 1, 1)

/* what the RTL8366S and RTL8366RB have alike */
#define RTL8366_FAMILY				\
	.cmd_read = 0xA9,			\
	.cmd_write = 0xA8,			\
	.clk_delay_ns = 10,			\
	.ports = 6,				\
	.cpu_port = 5,				\
	.num_mc = 16,				\
	.port_mask = 0x3F,			\
	.reset_reg = RTL_RESET_REG,		\
	.reset_no_ack = true,			\
	.mc_base = RTL_MC_BASE,			\
	.num_mib = 33

#define RTL8366_GLOBAL_ATTRS								\
	RTL_FIELD("enable_learning", "Enable learning", RTL_LEARN_CTRL, 0, 1),		\
	RTL_VLAN_FIELDS,								\
	RTL_RESET_MIBS,									\
	RTL_FIELD("blinkrate", "Get/Set LED blinking rate (0 = 43ms, 1 = 84ms, "	\
		  "2 = 120ms, 3 = 170ms, 4 = 340ms, 5 = 670ms)", RTL_BLINK_CTRL, 0, 5)

#define RTL8366_PORT_ATTRS								\
	RTL_RESET_MIB,									\
	RTL_MIB,									\
	RTL_PORT_FIELD("led", "Get/Set port group (0 - 3) led mode (0 - 15)",		\
		       RTL_PORT_LED, 0, 15)

#endif
