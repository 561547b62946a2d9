/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * The wire protocol of the switch configuration framework: the generic
 * netlink family "switch", version 1. Shared by the kernel and the swctl
 * tool; nothing but numbers.
 */
#ifndef SWCTL_UAPI_H
#define SWCTL_UAPI_H

#define SWCTL_GENL_NAME		"switch"
#define SWCTL_GENL_VERSION	1

/* commands */
enum {
	CMD_UNSPEC,
	CMD_SWITCH_DUMP,	/* dump of all switches */
	CMD_DESCRIPTION,	/* every switch or attribute description sent back */
	CMD_LIST_GLOBAL_ATTRS,
	CMD_GET_GLOBAL_VALUE,
	CMD_SET_GLOBAL_VALUE,
	CMD_LIST_PORT_ATTRS,
	CMD_GET_PORT_VALUE,
	CMD_SET_PORT_VALUE,
	CMD_LIST_VLAN_ATTRS,
	CMD_GET_VLAN_VALUE,
	CMD_SET_VLAN_VALUE,
	SWCTL_CMD_COUNT
};

/* top-level attributes */
enum {
	A_UNSPEC,
	A_REQUEST_TYPE,		/* u32, not used by any handler */
	A_SWITCH_ID,		/* u32 */
	A_DEVICE_NAME,		/* string */
	A_ALIAS,		/* string */
	A_CHIP_NAME,		/* string */
	A_VLAN_COUNT,		/* u32 */
	A_PORTS,		/* u32; nested inside A_PORT_MAP: one per port */
	A_PORT_MAP,		/* nested */
	A_CPU_PORT,		/* u32 */
	A_ATTR_ID,		/* u32 */
	A_ATTR_TYPE,		/* u32: SWCTL_TYPE_* */
	A_ATTR_NAME,		/* string */
	A_PORT_INDEX,		/* u32 */
	A_VLAN_INDEX,		/* u32 */
	A_VALUE_INT,		/* u32 */
	A_VALUE_STRING,		/* string */
	A_VALUE_PORTS,		/* nested list of A_PORT_ENTRY */
	A_VALUE_LINK,		/* nested LK_* */
	A_ATTR_DESCRIPTION,	/* string */
	A_PORT_ENTRY,		/* nested PE_* */
	A_LAST			/* carries nothing: closes the range */
};
#define SWCTL_ATTR_MAX A_LAST	/* 21 */

/* inside A_PORT_ENTRY */
enum {
	PE_UNSPEC,
	PE_NUMBER,		/* u32 */
	PE_TAGGED,		/* flag */
	PE_LAST
};
#define SWCTL_PORT_ATTR_MAX (PE_LAST - 1)

/* inside A_VALUE_LINK */
enum {
	LK_UNSPEC,
	LK_UP,			/* flag */
	LK_FULL_DUPLEX,		/* flag */
	LK_AUTONEG,		/* flag */
	LK_TX_PAUSE,		/* flag */
	LK_RX_PAUSE,		/* flag */
	LK_SPEED,		/* u32 */
	LK_EEE_100,		/* flag */
	LK_EEE_1000,		/* flag */
	LK_LAST
};
#define SWCTL_LINK_ATTR_MAX LK_LAST	/* 9 */

/* inside each A_PORTS of A_PORT_MAP */
enum {
	PM_UNSPEC,
	PM_SEGMENT,		/* string */
	PM_VIRTUAL_PORT,	/* u32 */
	PM_LAST
};
#define SWCTL_PORTMAP_ATTR_MAX (PM_LAST - 1)

/* attribute value types */
enum {
	SWCTL_TYPE_UNSPEC,
	SWCTL_TYPE_INT,		/* 1: 32-bit integer */
	SWCTL_TYPE_STRING,	/* 2: NUL-terminated string */
	SWCTL_TYPE_PORTS,	/* 3: port list */
	SWCTL_TYPE_LINK,	/* 4: link record */
	SWCTL_TYPE_NOVAL	/* 5: no value (an action) */
};

/* request ids of the default attributes: 0x1000 + index in their list */
#define SWCTL_ATTR_DEFAULTS_OFFSET 0x1000

/* port entry flags */
#define SWCTL_PORT_FLAG_TAGGED 2	/* the bit number: flags & (1 << 2) */

/* link record EEE bits */
#define SWCTL_LINK_EEE_100BASET		0x08
#define SWCTL_LINK_EEE_1000BASET	0x20

#endif
