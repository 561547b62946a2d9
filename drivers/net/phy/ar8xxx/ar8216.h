/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Atheros/Qualcomm AR8xxx switch chips: the shared state, the chip
 * descriptor and the register access that ar8216.c (the AR8216-style chips,
 * the bus drivers) and ar8327.c (AR8327/AR8337) both use.
 *
 * The chips' 32-bit registers sit behind 16-bit MDIO registers: a page
 * select at MDIO address 0x18, then two halves at addresses 0x10-0x17.
 */
#ifndef AR8216_H
#define AR8216_H

#include <linux/bitops.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/phy.h>
#include <linux/workqueue.h>

#include "swctl.h"

#define AR8XXX_CAP_GIGE		BIT(0)
#define AR8XXX_CAP_MIB_COUNTERS	BIT(1)

#define AR8XXX_NUM_PORTS	7
#define AR8XXX_NUM_PHYS		5
#define AR8XXX_MAX_VLANS	4096
#define AR8XXX_VID_MAX		4094
#define AR8216_PORT_CPU		0

/* register 0: identification and soft reset */
#define AR8216_REG_CTRL			0x0000
#define   AR8216_CTRL_REVISION		GENMASK(7, 0)
#define   AR8216_CTRL_VERSION		GENMASK(15, 8)
#define   AR8216_CTRL_RESET		BIT(31)

#define AR8XXX_MIB_FUNC			GENMASK(26, 24)
#define AR8XXX_MIB_BUSY			BIT(17)
#define AR8XXX_MIB_FUNC_FLUSH		1
#define AR8XXX_MIB_FUNC_CAPTURE		3

/* a PHY's debug registers: address to 0x1D, value to 0x1E */
#define AR8XXX_PHY_DEBUG_ADDR		0x1d
#define AR8XXX_PHY_DEBUG_DATA		0x1e

/* one counter of a port's MIB block */
struct ar8xxx_mib_desc {
	unsigned int size;	/* in 32-bit words: 1 or 2 */
	unsigned int offset;
	const char *name;
	bool basic;		/* the only ones read with MIB type 0 */
};

/* the port status word, as each chip's read_port_status gives it */
#define AR8216_PORT_STATUS_SPEED	GENMASK(1, 0)
#define AR8216_PORT_STATUS_TXMAC	BIT(2)
#define AR8216_PORT_STATUS_RXMAC	BIT(3)
#define AR8216_PORT_STATUS_TXFLOW	BIT(4)
#define AR8216_PORT_STATUS_RXFLOW	BIT(5)
#define AR8216_PORT_STATUS_DUPLEX	BIT(6)
#define AR8216_PORT_STATUS_LINK_UP	BIT(8)
#define AR8216_PORT_STATUS_LINK_AUTO	BIT(9)

struct ar8xxx_priv;

struct ar8xxx_chip {
	unsigned long caps;
	bool config_at_probe;
	bool mii_lo_first;
	unsigned int reg_port_stats_start;
	unsigned int reg_port_stats_length;
	unsigned int reg_arl_ctrl;

	int (*hw_init)(struct ar8xxx_priv *priv);
	void (*cleanup)(struct ar8xxx_priv *priv);

	const char *name;
	int vlans;
	int ports;
	const struct swctl_driver_ops *swops;

	void (*init_globals)(struct ar8xxx_priv *priv);
	void (*init_port)(struct ar8xxx_priv *priv, int port);
	void (*setup_port)(struct ar8xxx_priv *priv, int port, u32 members);
	u32 (*read_port_status)(struct ar8xxx_priv *priv, int port);
	u32 (*read_port_eee_status)(struct ar8xxx_priv *priv, int port);
	int (*atu_flush)(struct ar8xxx_priv *priv);
	int (*atu_flush_port)(struct ar8xxx_priv *priv, int port);
	void (*vtu_flush)(struct ar8xxx_priv *priv);
	void (*vtu_load_vlan)(struct ar8xxx_priv *priv, u32 vid, u32 port_mask);
	void (*phy_fixup)(struct ar8xxx_priv *priv, int phy);
	void (*set_mirror_regs)(struct ar8xxx_priv *priv);
	int (*get_arl_entry)(struct ar8xxx_priv *priv, u8 *mac, u32 *ports, bool first);
	int (*sw_hw_apply)(struct swctl_device *dev);
	void (*phy_rgmii_set)(struct ar8xxx_priv *priv, struct phy_device *phydev);
	int (*phy_read)(struct ar8xxx_priv *priv, int addr, int regnum);
	int (*phy_write)(struct ar8xxx_priv *priv, int addr, int regnum, u16 val);

	const struct ar8xxx_mib_desc *mib_decs;
	unsigned int num_mibs;
	unsigned int mib_func;
	int mib_rxb_id;
	int mib_txb_id;
};

struct ar8xxx_priv {
	struct swctl_device dev;
	struct mii_bus *mii_bus;	/* the bus the chip sits on */
	struct mii_bus *sw_mii_bus;	/* the child bus of the PHYs behind the switch */
	struct phy_device *phy;		/* the PHY-id path: the PHY at address 0 */
	struct mdio_device *mdio_dev;	/* the device-tree path */
	struct device *pdev;		/* of either: messages and properties */
	const struct ar8xxx_chip *chip;
	void *chip_data;
	bool initialized;

	u8 chip_ver;
	u8 chip_rev;

	struct mutex reg_mutex;
	struct mutex mib_lock;
	struct delayed_work mib_work;
	bool mib_work_running;
	u32 mib_poll_interval;
	u8 mib_type;
	u64 *mib_stats;		/* ports x counters */
	u32 mib_pending;	/* captured but not yet read (a poll) */

	u16 vlan_id[AR8XXX_MAX_VLANS];
	u8 vlan_table[AR8XXX_MAX_VLANS];
	u8 vlan_tagged;
	u16 pvid[AR8XXX_NUM_PORTS];
	bool vlan;

	bool mirror_rx;
	bool mirror_tx;
	int source_port;
	int monitor_port;

	int arl_age_time;
	bool port4_phy;
	bool link_up[AR8XXX_NUM_PORTS];

	char arl_buf[3456];
	char mib_buf[2600];

	struct list_head list;
	unsigned int use_count;
};

static inline struct ar8xxx_priv *swdev_to_ar8xxx(struct swctl_device *dev)
{
	return container_of(dev, struct ar8xxx_priv, dev);
}

static inline bool ar8xxx_has_gige(struct ar8xxx_priv *priv)
{
	return priv->chip->caps & AR8XXX_CAP_GIGE;
}

static inline bool ar8xxx_has_mib_counters(struct ar8xxx_priv *priv)
{
	return priv->chip->caps & AR8XXX_CAP_MIB_COUNTERS;
}

/* register access: the MDIO bus lock held, local interrupts off */
u32 ar8xxx_read(struct ar8xxx_priv *priv, int reg);
void ar8xxx_write(struct ar8xxx_priv *priv, int reg, u32 val);
u32 ar8xxx_rmw(struct ar8xxx_priv *priv, int reg, u32 mask, u32 val);
static inline void ar8xxx_reg_set(struct ar8xxx_priv *priv, int reg, u32 val)
{
	ar8xxx_rmw(priv, reg, 0, val);
}
static inline void ar8xxx_reg_clear(struct ar8xxx_priv *priv, int reg, u32 val)
{
	ar8xxx_rmw(priv, reg, val, 0);
}
/* up to 10 reads 1-2 ms apart until (reg & mask) == val; -ETIMEDOUT */
int ar8216_wait_bit(struct ar8xxx_priv *priv, int reg, u32 mask, u32 val);

void ar8xxx_phy_dbg_write(struct ar8xxx_priv *priv, int phy_addr, u16 dbg_addr, u16 dbg_data);
struct mii_bus *ar8xxx_phy_bus(struct ar8xxx_priv *priv);
void ar8xxx_phy_init(struct ar8xxx_priv *priv);

/* the shared framework operations and attribute handlers */
int ar8xxx_sw_get_vlan_ports(struct swctl_device *dev, struct swctl_value *val);
int ar8xxx_sw_set_vlan_ports(struct swctl_device *dev, struct swctl_value *val);
int ar8xxx_sw_get_pvid(struct swctl_device *dev, int port, int *vlan);
int ar8xxx_sw_set_pvid(struct swctl_device *dev, int port, int vlan);
int ar8xxx_sw_hw_apply(struct swctl_device *dev);
int ar8xxx_sw_reset_switch(struct swctl_device *dev);
int ar8xxx_sw_get_port_link(struct swctl_device *dev, int port, struct swctl_link *link);
int ar8xxx_sw_get_port_stats(struct swctl_device *dev, int port, struct swctl_port_stats *stats);
void ar8xxx_vlan_members(struct ar8xxx_priv *priv, u8 *portmask);

#define AR8XXX_ATTR_HANDLERS(x) \
	int ar8xxx_sw_##x(struct swctl_device *dev, const struct swctl_attribute *attr, \
			  struct swctl_value *val)
AR8XXX_ATTR_HANDLERS(set_vlan);
AR8XXX_ATTR_HANDLERS(get_vlan);
AR8XXX_ATTR_HANDLERS(set_vid);
AR8XXX_ATTR_HANDLERS(get_vid);
AR8XXX_ATTR_HANDLERS(set_reset_mibs);
AR8XXX_ATTR_HANDLERS(set_mib_poll_interval);
AR8XXX_ATTR_HANDLERS(get_mib_poll_interval);
AR8XXX_ATTR_HANDLERS(set_mib_type);
AR8XXX_ATTR_HANDLERS(get_mib_type);
AR8XXX_ATTR_HANDLERS(set_mirror_rx_enable);
AR8XXX_ATTR_HANDLERS(get_mirror_rx_enable);
AR8XXX_ATTR_HANDLERS(set_mirror_tx_enable);
AR8XXX_ATTR_HANDLERS(get_mirror_tx_enable);
AR8XXX_ATTR_HANDLERS(set_mirror_monitor_port);
AR8XXX_ATTR_HANDLERS(get_mirror_monitor_port);
AR8XXX_ATTR_HANDLERS(set_mirror_source_port);
AR8XXX_ATTR_HANDLERS(get_mirror_source_port);
AR8XXX_ATTR_HANDLERS(get_arl_table);
AR8XXX_ATTR_HANDLERS(set_flush_arl_table);
AR8XXX_ATTR_HANDLERS(set_port_reset_mib);
AR8XXX_ATTR_HANDLERS(get_port_mib);
AR8XXX_ATTR_HANDLERS(set_flush_port_arl_table);

/*
 * The global attributes every chip of the family has first; the mirror
 * ports' range is the chip's ports.
 */
#define AR8XXX_GLOBAL_ATTRS(last_port) \
	{ .type = SWCTL_TYPE_INT, .name = "enable_vlan", .description = "Enable VLAN mode", \
	  .set = ar8xxx_sw_set_vlan, .get = ar8xxx_sw_get_vlan, .max = 1 }, \
	{ .type = SWCTL_TYPE_NOVAL, .name = "reset_mibs", .description = "Reset all MIB counters", \
	  .set = ar8xxx_sw_set_reset_mibs }, \
	{ .type = SWCTL_TYPE_INT, .name = "ar8xxx_mib_poll_interval", \
	  .description = "MIB polling interval in msecs (0 to disable)", \
	  .set = ar8xxx_sw_set_mib_poll_interval, .get = ar8xxx_sw_get_mib_poll_interval }, \
	{ .type = SWCTL_TYPE_INT, .name = "ar8xxx_mib_type", \
	  .description = "MIB type (0=basic 1=extended)", \
	  .set = ar8xxx_sw_set_mib_type, .get = ar8xxx_sw_get_mib_type }, \
	{ .type = SWCTL_TYPE_INT, .name = "enable_mirror_rx", \
	  .description = "Enable mirroring of RX packets", \
	  .set = ar8xxx_sw_set_mirror_rx_enable, .get = ar8xxx_sw_get_mirror_rx_enable, .max = 1 }, \
	{ .type = SWCTL_TYPE_INT, .name = "enable_mirror_tx", \
	  .description = "Enable mirroring of TX packets", \
	  .set = ar8xxx_sw_set_mirror_tx_enable, .get = ar8xxx_sw_get_mirror_tx_enable, .max = 1 }, \
	{ .type = SWCTL_TYPE_INT, .name = "mirror_monitor_port", \
	  .description = "Mirror monitor port", \
	  .set = ar8xxx_sw_set_mirror_monitor_port, .get = ar8xxx_sw_get_mirror_monitor_port, \
	  .max = (last_port) }, \
	{ .type = SWCTL_TYPE_INT, .name = "mirror_source_port", \
	  .description = "Mirror source port", \
	  .set = ar8xxx_sw_set_mirror_source_port, .get = ar8xxx_sw_get_mirror_source_port, \
	  .max = (last_port) },

extern const struct ar8xxx_mib_desc ar8236_mibs[39];
extern const struct ar8xxx_chip ar8327_chip;
extern const struct ar8xxx_chip ar8337_chip;

#endif
