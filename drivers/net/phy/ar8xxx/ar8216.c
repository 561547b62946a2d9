// SPDX-License-Identifier: GPL-2.0-only
/*
 * Atheros/Qualcomm AR8xxx switch chips on the switch configuration
 * framework: AR8216, AR8229, AR8236, AR8316, the AR724X/AR933X built-in
 * switch (this file) and AR8327/AR8337 (ar8327.c).
 *
 * A switch is found two ways: from a device-tree node on an MDIO bus (the
 * MDIO device driver "ar8xxx-switch"), or by the PHY library scanning a
 * bus and finding the chip's PHYs (the PHY driver, one switch per bus).
 */
#include <linux/bitfield.h>
#include <linux/delay.h>
#include <linux/etherdevice.h>
#include <linux/if_vlan.h>
#include <linux/irqflags.h>
#include <linux/mdio.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/of_mdio.h>
#include <linux/of_net.h>
#include <linux/phy.h>
#include <linux/skbuff.h>
#include <linux/slab.h>

#include "ar8216.h"

/* AR8216-style registers */
#define AR8216_REG_POWER_ON		0x0008
#define AR8216_REG_FLOOD_MASK		0x002c
#define   AR8216_FLOOD_BC_DP		GENMASK(30, 25)
#define AR8216_REG_GLOBAL_CTRL		0x0030
#define   AR8216_GCTRL_MTU		GENMASK(10, 0)
#define   AR8236_GCTRL_MTU		GENMASK(13, 0)
#define AR8216_REG_VTU			0x0040
#define   AR8216_VTU_OP			GENMASK(2, 0)
// An operation code shares its register with an active bit. The driver waits for that bit to read
// 0 before it writes the next operation.
#define   AR8216_VTU_OP_FLUSH		1
#define   AR8216_VTU_OP_LOAD		2
#define   AR8216_VTU_ACTIVE		BIT(3)
#define   AR8216_VTU_VID		GENMASK(27, 16)
#define AR8216_REG_VTU_DATA		0x0044
#define   AR8216_VTUDATA_MEMBER		GENMASK(9, 0)
#define   AR8216_VTUDATA_VALID		BIT(11)
#define AR8216_REG_ATU_FUNC0		0x0050
#define   AR8216_ATU_OP			GENMASK(2, 0)
#define   AR8216_ATU_OP_FLUSH		1
#define   AR8216_ATU_OP_FLUSH_PORT	5
#define   AR8216_ATU_OP_GET_NEXT	6
#define   AR8216_ATU_ACTIVE		BIT(3)
#define   AR8216_ATU_PORT		GENMASK(11, 8)
#define   AR8216_ATU_ADDR5		GENMASK(23, 16)
#define   AR8216_ATU_ADDR4		GENMASK(31, 24)
#define AR8216_REG_ATU_FUNC1		0x0054
#define AR8216_REG_ATU_FUNC2		0x0058
#define   AR8216_ATU_PORTS		GENMASK(5, 0)
#define   AR8216_ATU_STATUS		GENMASK(19, 16)
#define AR8216_REG_ATU_CTRL		0x005c
#define AR8216_REG_CPU_PORT		0x0078
#define   AR8216_CPU_PORT_EN		BIT(8)
#define   AR8216_MIRROR_PORT		GENMASK(7, 4)
#define AR8216_REG_MIB_FUNC		0x0080
#define AR8216_REG_MDIO_CTRL		0x0098
#define   AR8216_MDIO_DATA		GENMASK(15, 0)
#define   AR8216_MDIO_REG		GENMASK(20, 16)
#define   AR8216_MDIO_PHY		GENMASK(25, 21)
#define   AR8216_MDIO_CMD_READ		BIT(27)
#define   AR8216_MDIO_MASTER_EN		BIT(30)
#define   AR8216_MDIO_BUSY		BIT(31)
#define AR8229_REG_OPER_MODE0		0x0004
#define AR8229_REG_OPER_MODE1		0x0008
#define AR724X_REG_PORT4_PHY		0x0600

// Each port has a 0x100 byte block, starting one block above the global registers: port 0 at
// 0x0100, port 5 at 0x0600. The control register of port 2 is thus 0x0304.
#define AR8216_PORT_OFFSET(p)		(0x0100 * (p) + 0x0100)
#define AR8216_REG_PORT_STATUS(p)	(AR8216_PORT_OFFSET(p) + 0x0000)
#define AR8216_REG_PORT_CTRL(p)		(AR8216_PORT_OFFSET(p) + 0x0004)
#define   AR8216_PORT_CTRL_STATE	GENMASK(2, 0)
#define   AR8216_PORT_STATE_DISABLED	0
#define   AR8216_PORT_STATE_FORWARD	4
#define   AR8216_PORT_CTRL_SINGLE_VLAN	BIT(7)
#define   AR8216_PORT_CTRL_VLAN_MODE	GENMASK(9, 8)
// Egress modes as ar8216_port_ctrl picks them: keep with VLANs off, strip or add per port with
// VLANs on.
#define   AR8216_OUT_KEEP		0
#define   AR8216_OUT_STRIP		1
#define   AR8216_OUT_ADD		2
#define   AR8216_PORT_CTRL_HEADER	BIT(11)
#define   AR8216_PORT_CTRL_LEARN	BIT(14)
#define   AR8216_PORT_CTRL_MIRROR_RX	BIT(16)
#define   AR8216_PORT_CTRL_MIRROR_TX	BIT(17)
#define AR8216_REG_PORT_VLAN(p)		(AR8216_PORT_OFFSET(p) + 0x0008)
#define   AR8216_PORT_VLAN_DEFAULT_ID	GENMASK(11, 0)
#define   AR8216_PORT_VLAN_DEST_PORTS	GENMASK(25, 16)
#define   AR8216_PORT_VLAN_MODE		GENMASK(31, 30)
// Port-only ingress goes with VLANs off and secure ingress with VLANs on. The same two values are
// used in the AR8236-style second word.
#define   AR8216_IN_PORT_ONLY		0
#define   AR8216_IN_SECURE		3
/* AR8236-style chips: the member set and ingress mode in a second word */
#define AR8236_REG_PORT_VLAN2(p)	(AR8216_PORT_OFFSET(p) + 0x000c)
#define   AR8236_PORT_VLAN2_MEMBER	GENMASK(22, 16)
#define   AR8236_PORT_VLAN2_MODE	GENMASK(31, 30)

// A fixed 100 Mbit/s full duplex link for the CPU port. The automatic link bit is left out, which
// makes ar8xxx_sw_get_port_link report the port as up without looking at the link bit.
#define AR8216_STATUS_CPU		(FIELD_PREP(AR8216_PORT_STATUS_SPEED, 1) | \
					 AR8216_PORT_STATUS_TXMAC | AR8216_PORT_STATUS_RXMAC | \
					 AR8216_PORT_STATUS_DUPLEX)
// The same with speed code 2, 1000 Mbit/s, for chips that ar8xxx_has_gige accepts.
#define AR8316_STATUS_CPU		(FIELD_PREP(AR8216_PORT_STATUS_SPEED, 2) | \
					 AR8216_PORT_STATUS_TXMAC | AR8216_PORT_STATUS_RXMAC | \
					 AR8216_PORT_STATUS_DUPLEX)

// Only the upper half of the PHY id is compared, so the PHY driver is offered more PHYs than it
// serves. ar8xxx_phy_probe narrows the match by address and by the full ids in ar8xxx_is_possible.
#define AR8XXX_PHY_ID_MASK		0xffff0000
#define AR8XXX_PHY_ID			0x004d0000

#define AR8XXX_VER_AR8216		0x01
#define AR8XXX_VER_AR8236		0x03
#define AR8XXX_VER_AR8316		0x10
#define AR8XXX_VER_AR8327		0x12
#define AR8XXX_VER_AR8337		0x13

// Bounds the temporary array and the table walk in ar8xxx_sw_get_arl_table.
#define AR8XXX_ARL_MAX			100

// Holds the switches registered by either way of finding them. A PHY probe looks here for a switch
// already known on its bus, and ar8xxx_dev_list_lock also guards use_count.
static LIST_HEAD(ar8xxx_dev_list);
static DEFINE_MUTEX(ar8xxx_dev_list_lock);

/* register access */

static void ar8xxx_split_addr(u32 reg, u16 *r1, u16 *r2, u16 *page)
{
	*r1 = (reg >> 1) & 0x1e;
	*r2 = (reg >> 6) & 0x7;
	*page = (reg >> 9) & 0x1ff;
}

// The page stays selected in the chip until the next write to it. The caller must hold mdio_lock
// from here to its last half-word access, or another bus user could change the page in between.
static void ar8xxx_select_page(struct mii_bus *bus, u16 page)
{
	__mdiobus_write(bus, 0x18, 0, page);
	udelay(5);
}

// A 32-bit register is read as two 16-bit MDIO registers behind a page. Register 0x20104 splits
// into page 0x100, r2 = 4 and r1 = 2, so the low half comes from PHY address 0x14 register 2 and
// the high half from register 3.
u32 ar8xxx_read(struct ar8xxx_priv *priv, int reg)
{
	struct mii_bus *bus = priv->mii_bus;
	unsigned long flags;
	u16 r1, r2, page;
	u32 lo, hi;

	ar8xxx_split_addr(reg, &r1, &r2, &page);
	mutex_lock(&bus->mdio_lock);
	local_irq_save(flags);
	ar8xxx_select_page(bus, page);
	lo = __mdiobus_read(bus, 0x10 | r2, r1) & 0xffff;
	hi = __mdiobus_read(bus, 0x10 | r2, r1 + 1) & 0xffff;
	local_irq_restore(flags);
	mutex_unlock(&bus->mdio_lock);
	return (hi << 16) | lo;
}

// The order of the two halves depends on the chip. Chips described in this file leave mii_lo_first
// unset and get the high half first. priv->chip must be set before any register write, while
// ar8xxx_read works without it.
static void ar8xxx_write_locked(struct ar8xxx_priv *priv, u16 r1, u16 r2, u32 val)
{
	struct mii_bus *bus = priv->mii_bus;

	if (priv->chip->mii_lo_first) {
		__mdiobus_write(bus, 0x10 | r2, r1, val & 0xffff);
		__mdiobus_write(bus, 0x10 | r2, r1 + 1, val >> 16);
	} else {
		__mdiobus_write(bus, 0x10 | r2, r1 + 1, val >> 16);
		__mdiobus_write(bus, 0x10 | r2, r1, val & 0xffff);
	}
}

void ar8xxx_write(struct ar8xxx_priv *priv, int reg, u32 val)
{
	struct mii_bus *bus = priv->mii_bus;
	unsigned long flags;
	u16 r1, r2, page;

	ar8xxx_split_addr(reg, &r1, &r2, &page);
	mutex_lock(&bus->mdio_lock);
	local_irq_save(flags);
	ar8xxx_select_page(bus, page);
	ar8xxx_write_locked(priv, r1, r2, val);
	local_irq_restore(flags);
	mutex_unlock(&bus->mdio_lock);
}

/* read and write under one hold of the bus: no other MDIO user between */
u32 ar8xxx_rmw(struct ar8xxx_priv *priv, int reg, u32 mask, u32 val)
{
	struct mii_bus *bus = priv->mii_bus;
	unsigned long flags;
	u16 r1, r2, page;
	u32 ret;

	ar8xxx_split_addr(reg, &r1, &r2, &page);
	mutex_lock(&bus->mdio_lock);
	local_irq_save(flags);
	ar8xxx_select_page(bus, page);
	ret = __mdiobus_read(bus, 0x10 | r2, r1) & 0xffff;
	ret |= (u32)(__mdiobus_read(bus, 0x10 | r2, r1 + 1) & 0xffff) << 16;
	// val has to be shifted into place already. Bits of val outside the mask are OR-ed in as well,
	// which ar8216_get_arl_entry uses to set the active bit. The return value is what was written,
	// not a read back.
	ret = (ret & ~mask) | val;
	ar8xxx_write_locked(priv, r1, r2, ret);
	local_irq_restore(flags);
	mutex_unlock(&bus->mdio_lock);
	return ret;
}

// Polls up to ten times with a sleep of 1 to 2 ms after each miss, so it gives up after 10 to 20
// ms plus bus time and must run where sleeping is allowed. val is compared with the masked
// register, so it may hold no bits outside mask.
int ar8216_wait_bit(struct ar8xxx_priv *priv, int reg, u32 mask, u32 val)
{
	u32 t = 0;
	int i;

	for (i = 0; i < 10; i++) {
		t = ar8xxx_read(priv, reg);
		if ((t & mask) == val)
			return 0;
		usleep_range(1000, 2000);
	}
	pr_err("ar8216: timeout on reg %08x: %08x & %08x != %08x\n",
	       (unsigned int)reg, t, mask, val);
	return -ETIMEDOUT;
}

/* PHYs */

struct mii_bus *ar8xxx_phy_bus(struct ar8xxx_priv *priv)
{
	// Chips with an MDIO master of their own have their PHYs on sw_mii_bus; with the others the
	// PHYs answer on the bus the switch itself sits on.
	return priv->sw_mii_bus ? priv->sw_mii_bus : priv->mii_bus;
}

// The debug address and its data go out under one hold of the bus lock, so no other access can
// change the selected debug register between the two writes.
void ar8xxx_phy_dbg_write(struct ar8xxx_priv *priv, int phy_addr, u16 dbg_addr, u16 dbg_data)
{
	struct mii_bus *bus = ar8xxx_phy_bus(priv);

	mutex_lock(&bus->mdio_lock);
	__mdiobus_write(bus, phy_addr, AR8XXX_PHY_DEBUG_ADDR, dbg_addr);
	__mdiobus_write(bus, phy_addr, AR8XXX_PHY_DEBUG_DATA, dbg_data);
	mutex_unlock(&bus->mdio_lock);
}

/* 20 ms waits (at most 30) until no PHY has its reset bit set */
static void ar8xxx_phy_wait_reset(struct ar8xxx_priv *priv, struct mii_bus *bus)
{
	int i, round;

	for (round = 0; round < 30; round++) {
		msleep(20);
		for (i = 0; i < AR8XXX_NUM_PHYS; i++) {
			int v = mdiobus_read(bus, i, MII_BMCR);

			// A read error ends the wait at once and without the warning below.
			if (v < 0)
				return;
			if (v & BMCR_RESET)
				break;
		}
		// The index gets this far only if no PHY left the inner loop early, which means that all
		// of them have finished their reset.
		if (i == AR8XXX_NUM_PHYS) {
			usleep_range(1000, 2000);
			return;
		}
	}
	dev_warn(priv->pdev, "PHYs still in reset after %d waits\n", round);
}

// Sets what each PHY advertises and puts it into reset with autonegotiation enabled. All PHYs are
// reset first and one shared wait follows, so the waiting time does not add up per PHY. The chip's
// fixup, where there is one, runs before the other writes to the same PHY.
void ar8xxx_phy_init(struct ar8xxx_priv *priv)
{
	struct mii_bus *bus = ar8xxx_phy_bus(priv);
	int i;

	for (i = 0; i < AR8XXX_NUM_PHYS; i++) {
		if (priv->chip->phy_fixup)
			priv->chip->phy_fixup(priv, i);
		mdiobus_write(bus, i, MII_ADVERTISE, ADVERTISE_ALL | ADVERTISE_PAUSE_CAP |
			      ADVERTISE_PAUSE_ASYM);
		if (ar8xxx_has_gige(priv))
			mdiobus_write(bus, i, MII_CTRL1000, ADVERTISE_1000FULL);
		mdiobus_write(bus, i, MII_BMCR, BMCR_RESET | BMCR_ANENABLE);
	}
	ar8xxx_phy_wait_reset(priv, bus);
}

/* the PHYs behind the AR724X built-in switch and the AR8229 */
static int ar8216_phy_read(struct ar8xxx_priv *priv, int addr, int regnum)
{
	u32 t;
	int err;

	// An address without a PHY reads as all ones, the usual sign of an empty address, so a bus
	// scan passes over it without an error.
	if (addr >= AR8XXX_NUM_PHYS || regnum > 31)
		return 0xffff;
	// Writing the busy bit starts the transfer, and the chip clears it when the data is there.
	// Command, wait and data fetch belong together; the lock of the inner bus, held by the MDIO
	// core around this hook, keeps two transfers apart.
	ar8xxx_write(priv, AR8216_REG_MDIO_CTRL, AR8216_MDIO_BUSY | AR8216_MDIO_MASTER_EN |
		     AR8216_MDIO_CMD_READ | FIELD_PREP(AR8216_MDIO_PHY, addr) |
		     FIELD_PREP(AR8216_MDIO_REG, regnum));
	err = ar8216_wait_bit(priv, AR8216_REG_MDIO_CTRL, AR8216_MDIO_BUSY, 0);
	if (err)
		return err;
	t = ar8xxx_read(priv, AR8216_REG_MDIO_CTRL);
	return t & AR8216_MDIO_DATA;
}

static int ar8216_phy_write(struct ar8xxx_priv *priv, int addr, int regnum, u16 val)
{
	if (addr >= AR8XXX_NUM_PHYS || regnum > 31)
		return -EINVAL;
	// No read command bit means a write, and the data sits in the low 16 bits of the same word.
	ar8xxx_write(priv, AR8216_REG_MDIO_CTRL, AR8216_MDIO_BUSY | AR8216_MDIO_MASTER_EN |
		     FIELD_PREP(AR8216_MDIO_PHY, addr) | FIELD_PREP(AR8216_MDIO_REG, regnum) | val);
	return ar8216_wait_bit(priv, AR8216_REG_MDIO_CTRL, AR8216_MDIO_BUSY, 0);
}

// The inner bus exists only for chips that have both phy_read and phy_write, so neither hook is
// tested for NULL here.
static int ar8xxx_sw_mii_read(struct mii_bus *bus, int addr, int regnum)
{
	struct ar8xxx_priv *priv = bus->priv;

	return priv->chip->phy_read(priv, addr, regnum);
}

static int ar8xxx_sw_mii_write(struct mii_bus *bus, int addr, int regnum, u16 val)
{
	struct ar8xxx_priv *priv = bus->priv;

	return priv->chip->phy_write(priv, addr, regnum, val);
}

/* MIB counters */

#define MIB_DESC(s, o, n, b) { .size = (s), .offset = (o), .name = (n), .basic = (b) }

// Offsets are relative to the port's counter block, and a size of 2 marks a 64-bit counter in two
// words. The position matters: mib_rxb_id and mib_txb_id of the chip entry are indexes into this
// table, 14 and 29 here.
static const struct ar8xxx_mib_desc ar8216_mibs[37] = {
	MIB_DESC(1, 0x00, "RxBroad", false),
	MIB_DESC(1, 0x04, "RxPause", false),
	MIB_DESC(1, 0x08, "RxMulti", false),
	MIB_DESC(1, 0x0c, "RxFcsErr", false),
	MIB_DESC(1, 0x10, "RxAlignErr", false),
	MIB_DESC(1, 0x14, "RxRunt", false),
	MIB_DESC(1, 0x18, "RxFragment", false),
	MIB_DESC(1, 0x1c, "Rx64Byte", false),
	MIB_DESC(1, 0x20, "Rx128Byte", false),
	MIB_DESC(1, 0x24, "Rx256Byte", false),
	MIB_DESC(1, 0x28, "Rx512Byte", false),
	MIB_DESC(1, 0x2c, "Rx1024Byte", false),
	MIB_DESC(1, 0x30, "RxMaxByte", false),
	MIB_DESC(1, 0x34, "RxTooLong", false),
	MIB_DESC(2, 0x38, "RxGoodByte", true),
	MIB_DESC(2, 0x40, "RxBadByte", false),
	MIB_DESC(1, 0x48, "RxOverFlow", false),
	MIB_DESC(1, 0x4c, "Filtered", false),
	MIB_DESC(1, 0x50, "TxBroad", false),
	MIB_DESC(1, 0x54, "TxPause", false),
	MIB_DESC(1, 0x58, "TxMulti", false),
	MIB_DESC(1, 0x5c, "TxUnderRun", false),
	MIB_DESC(1, 0x60, "Tx64Byte", false),
	MIB_DESC(1, 0x64, "Tx128Byte", false),
	MIB_DESC(1, 0x68, "Tx256Byte", false),
	MIB_DESC(1, 0x6c, "Tx512Byte", false),
	MIB_DESC(1, 0x70, "Tx1024Byte", false),
	MIB_DESC(1, 0x74, "TxMaxByte", false),
	MIB_DESC(1, 0x78, "TxOverSize", false),
	MIB_DESC(2, 0x7c, "TxByte", true),
	MIB_DESC(1, 0x84, "TxCollision", false),
	MIB_DESC(1, 0x88, "TxAbortCol", false),
	MIB_DESC(1, 0x8c, "TxMultiCol", false),
	MIB_DESC(1, 0x90, "TxSingleCol", false),
	MIB_DESC(1, 0x94, "TxExcDefer", false),
	MIB_DESC(1, 0x98, "TxDefer", false),
	MIB_DESC(1, 0x9c, "TxLateCol", false),
};

// The two extra 1518 byte buckets move all that follows them, so the byte counters are at index 15
// and 31 here. An entry added or removed before them needs the same change in AR8236_MIBS.
const struct ar8xxx_mib_desc ar8236_mibs[39] = {
	MIB_DESC(1, 0x00, "RxBroad", false),
	MIB_DESC(1, 0x04, "RxPause", false),
	MIB_DESC(1, 0x08, "RxMulti", false),
	MIB_DESC(1, 0x0c, "RxFcsErr", false),
	MIB_DESC(1, 0x10, "RxAlignErr", false),
	MIB_DESC(1, 0x14, "RxRunt", false),
	MIB_DESC(1, 0x18, "RxFragment", false),
	MIB_DESC(1, 0x1c, "Rx64Byte", false),
	MIB_DESC(1, 0x20, "Rx128Byte", false),
	MIB_DESC(1, 0x24, "Rx256Byte", false),
	MIB_DESC(1, 0x28, "Rx512Byte", false),
	MIB_DESC(1, 0x2c, "Rx1024Byte", false),
	MIB_DESC(1, 0x30, "Rx1518Byte", false),
	MIB_DESC(1, 0x34, "RxMaxByte", false),
	MIB_DESC(1, 0x38, "RxTooLong", false),
	MIB_DESC(2, 0x3c, "RxGoodByte", true),
	MIB_DESC(2, 0x44, "RxBadByte", false),
	MIB_DESC(1, 0x4c, "RxOverFlow", false),
	MIB_DESC(1, 0x50, "Filtered", false),
	MIB_DESC(1, 0x54, "TxBroad", false),
	MIB_DESC(1, 0x58, "TxPause", false),
	MIB_DESC(1, 0x5c, "TxMulti", false),
	MIB_DESC(1, 0x60, "TxUnderRun", false),
	MIB_DESC(1, 0x64, "Tx64Byte", false),
	MIB_DESC(1, 0x68, "Tx128Byte", false),
	MIB_DESC(1, 0x6c, "Tx256Byte", false),
	MIB_DESC(1, 0x70, "Tx512Byte", false),
	MIB_DESC(1, 0x74, "Tx1024Byte", false),
	MIB_DESC(1, 0x78, "Tx1518Byte", false),
	MIB_DESC(1, 0x7c, "TxMaxByte", false),
	MIB_DESC(1, 0x80, "TxOverSize", false),
	MIB_DESC(2, 0x84, "TxByte", true),
	MIB_DESC(1, 0x8c, "TxCollision", false),
	MIB_DESC(1, 0x90, "TxAbortCol", false),
	MIB_DESC(1, 0x94, "TxMultiCol", false),
	MIB_DESC(1, 0x98, "TxSingleCol", false),
	MIB_DESC(1, 0x9c, "TxExcDefer", false),
	MIB_DESC(1, 0xa0, "TxDefer", false),
	MIB_DESC(1, 0xa4, "TxLateCol", false),
};

// Starts a capture or flush of the chip's counters and waits until the chip is no longer busy.
// Callers hold mib_lock from here until they have read the counters, so that no second operation
// runs in between.
static int ar8xxx_mib_op(struct ar8xxx_priv *priv, u32 op)
{
	unsigned int reg = priv->chip->mib_func;

	ar8xxx_rmw(priv, reg, AR8XXX_MIB_FUNC, FIELD_PREP(AR8XXX_MIB_FUNC, op));
	return ar8216_wait_bit(priv, reg, AR8XXX_MIB_BUSY, 0);
}

/* the mib lock held: adds the chip's counters of the port (or clears them) */
static void ar8xxx_mib_fetch_port_stat(struct ar8xxx_priv *priv, int port, bool flush)
{
	const struct ar8xxx_chip *chip = priv->chip;
	u64 *mib_stats = &priv->mib_stats[port * chip->num_mibs];
	// For port 2 of an AR8236 the block starts at 0x20000 + 2 * 0x100 = 0x20200, and TxByte at
	// offset 0x84 is read from 0x20284 and 0x20288.
	unsigned int base = chip->reg_port_stats_start + chip->reg_port_stats_length * port;
	unsigned int i;

	for (i = 0; i < chip->num_mibs; i++) {
		const struct ar8xxx_mib_desc *mib = &chip->mib_decs[i];
		u64 t;

		// With mib_type 0 only the received and sent byte counters are read, which saves most of
		// the slow MDIO reads. The other totals stay as they are.
		if (!priv->mib_type && !mib->basic)
			continue;
		t = ar8xxx_read(priv, base + mib->offset);
		// The low word comes first and the high word four bytes after it.
		if (mib->size == 2)
			t |= (u64)ar8xxx_read(priv, base + mib->offset + 4) << 32;
		if (flush)
			mib_stats[i] = 0;
		else
			mib_stats[i] += t;
	}
}

// Adds a fresh capture of every port to the software totals and then queues itself again. A failed
// capture only skips this round, and polling goes on.
static void ar8xxx_mib_work_func(struct work_struct *work)
{
	struct ar8xxx_priv *priv = container_of(work, struct ar8xxx_priv, mib_work.work);
	int i;

	mutex_lock(&priv->mib_lock);
	if (!ar8xxx_mib_op(priv, AR8XXX_MIB_FUNC_CAPTURE)) {
		for (i = 0; i < priv->dev.ports; i++)
			ar8xxx_mib_fetch_port_stat(priv, i, false);
	}
	mutex_unlock(&priv->mib_lock);
	schedule_delayed_work(&priv->mib_work, msecs_to_jiffies(priv->mib_poll_interval));
}

// Does nothing for a poll interval of 0, which is how polling is turned off. The running flag is
// set before the work is queued so that ar8xxx_mib_stop knows there is something to cancel.
static void ar8xxx_mib_start(struct ar8xxx_priv *priv)
{
	if (!ar8xxx_has_mib_counters(priv) || !priv->mib_poll_interval)
		return;
	priv->mib_work_running = true;
	schedule_delayed_work(&priv->mib_work, msecs_to_jiffies(priv->mib_poll_interval));
}

static void ar8xxx_mib_stop(struct ar8xxx_priv *priv)
{
	if (!priv->mib_work_running)
		return;
	// Waits for a running round to end and also copes with work that queues itself again. The work
	// takes mib_lock, so calling this with that lock held would deadlock.
	cancel_delayed_work_sync(&priv->mib_work);
	priv->mib_work_running = false;
}

static int ar8xxx_mib_init(struct ar8xxx_priv *priv)
{
	if (!ar8xxx_has_mib_counters(priv))
		return 0;
	if (WARN_ON(!priv->chip->mib_decs || !priv->chip->num_mibs))
		return -EINVAL;
	// One row of counters per port, indexed as port * num_mibs + counter. dev.ports must be set by
	// now; lowering it later is harmless, because the rows of the remaining ports keep their
	// place.
	priv->mib_stats = kcalloc(priv->dev.ports * priv->chip->num_mibs, sizeof(u64), GFP_KERNEL);
	return priv->mib_stats ? 0 : -ENOMEM;
}

/* the AR8216-style chips' hooks */

static u32 ar8216_read_port_status(struct ar8xxx_priv *priv, int port)
{
	return ar8xxx_read(priv, AR8216_REG_PORT_STATUS(port));
}

// Waits for the previous table operation, then starts the flush and returns without waiting for
// its end. The next table operation does that wait. Callers hold reg_mutex.
static int ar8216_atu_flush(struct ar8xxx_priv *priv)
{
	int ret;

	ret = ar8216_wait_bit(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE, 0);
	if (!ret)
		ar8xxx_write(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_OP_FLUSH | AR8216_ATU_ACTIVE);
	else
		pr_err("ar8216: timeout waiting for atu to become ready\n");
	return ret;
}

// Works like ar8216_atu_flush, but the port number goes into the command word and limits the flush
// to addresses learned on that port.
static int ar8216_atu_flush_port(struct ar8xxx_priv *priv, int port)
{
	int ret;

	ret = ar8216_wait_bit(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE, 0);
	if (!ret)
		ar8xxx_write(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_OP_FLUSH_PORT |
			     AR8216_ATU_ACTIVE | FIELD_PREP(AR8216_ATU_PORT, port));
	else
		pr_err("ar8216: timeout waiting for atu to become ready\n");
	return ret;
}

// The data word must be in place before the command word, because writing the active bit starts
// the operation. op holds the operation code and, for a load, the VLAN ID. If the table stays busy
// the operation is dropped with only the timeout message of ar8216_wait_bit.
static void ar8216_vtu_op(struct ar8xxx_priv *priv, u32 op, u32 val)
{
	if (ar8216_wait_bit(priv, AR8216_REG_VTU, AR8216_VTU_ACTIVE, 0))
		return;
	if (FIELD_GET(AR8216_VTU_OP, op) == AR8216_VTU_OP_LOAD)
		ar8xxx_write(priv, AR8216_REG_VTU_DATA, val | AR8216_VTUDATA_VALID);
	ar8xxx_write(priv, AR8216_REG_VTU, op | AR8216_VTU_ACTIVE);
}

static void ar8216_vtu_flush(struct ar8xxx_priv *priv)
{
	ar8216_vtu_op(priv, AR8216_VTU_OP_FLUSH, 0);
}

static void ar8216_vtu_load_vlan(struct ar8xxx_priv *priv, u32 vid, u32 port_mask)
{
	ar8216_vtu_op(priv, AR8216_VTU_OP_LOAD | FIELD_PREP(AR8216_VTU_VID, vid),
		      FIELD_PREP(AR8216_VTUDATA_MEMBER, port_mask));
}

// Builds the control value shared by both styles of port setup. Tagging is a property of the port
// and not of a VLAN: a port in vlan_tagged sends every VLAN tagged, and any other port sends all
// of them untagged.
static u32 ar8216_port_ctrl(struct ar8xxx_priv *priv, int port)
{
	u32 egress = AR8216_OUT_KEEP;

	if (priv->vlan)
		egress = (priv->vlan_tagged & BIT(port)) ? AR8216_OUT_ADD : AR8216_OUT_STRIP;
	return AR8216_PORT_CTRL_LEARN | FIELD_PREP(AR8216_PORT_CTRL_STATE, AR8216_PORT_STATE_FORWARD) |
	       FIELD_PREP(AR8216_PORT_CTRL_VLAN_MODE, egress);
}

static u32 ar8216_port_pvid(struct ar8xxx_priv *priv, int port)
{
	// Two lookups are needed, as pvid holds an index into the VLAN table and not a VLAN ID. With
	// pvid 3 and vlan_id[3] = 100 the port's default VLAN ID is 100.
	return priv->vlan_id[priv->pvid[port]];
}

static void ar8216_setup_port(struct ar8xxx_priv *priv, int port, u32 members)
{
	u32 ctrl = ar8216_port_ctrl(priv, port) | AR8216_PORT_CTRL_SINGLE_VLAN;
	u32 ingress = priv->vlan ? AR8216_IN_SECURE : AR8216_IN_PORT_ONLY;

	/* frames to and from the CPU port carry the chip's header */
	if (priv->vlan && port == AR8216_PORT_CPU)
		ctrl |= AR8216_PORT_CTRL_HEADER;
	// The mirror bits of this register are not in the mask, so a port setup leaves them to
	// ar8216_set_mirror_regs.
	ar8xxx_rmw(priv, AR8216_REG_PORT_CTRL(port),
		   AR8216_PORT_CTRL_STATE | AR8216_PORT_CTRL_SINGLE_VLAN |
		   AR8216_PORT_CTRL_VLAN_MODE | AR8216_PORT_CTRL_HEADER | AR8216_PORT_CTRL_LEARN,
		   ctrl);
	ar8xxx_write(priv, AR8216_REG_PORT_VLAN(port),
		     FIELD_PREP(AR8216_PORT_VLAN_DEFAULT_ID, ar8216_port_pvid(priv, port)) |
		     FIELD_PREP(AR8216_PORT_VLAN_DEST_PORTS, members) |
		     FIELD_PREP(AR8216_PORT_VLAN_MODE, ingress));
}

// The AR8236 style spreads over two registers what ar8216_setup_port puts into one: the default
// VLAN ID goes into the first word, the member ports and the ingress mode into the second.
static void ar8236_setup_port(struct ar8xxx_priv *priv, int port, u32 members)
{
	u32 ingress = priv->vlan ? AR8216_IN_SECURE : AR8216_IN_PORT_ONLY;

	ar8xxx_rmw(priv, AR8216_REG_PORT_CTRL(port),
		   AR8216_PORT_CTRL_STATE | AR8216_PORT_CTRL_VLAN_MODE | AR8216_PORT_CTRL_LEARN,
		   ar8216_port_ctrl(priv, port));
	ar8xxx_write(priv, AR8216_REG_PORT_VLAN(port),
		     FIELD_PREP(AR8216_PORT_VLAN_DEFAULT_ID, ar8216_port_pvid(priv, port)));
	ar8xxx_write(priv, AR8236_REG_PORT_VLAN2(port),
		     FIELD_PREP(AR8236_PORT_VLAN2_MEMBER, members) |
		     FIELD_PREP(AR8236_PORT_VLAN2_MODE, ingress));
}

// The CPU port has no PHY to follow, so its link is forced to a fixed speed, while the other ports
// take the link state automatically.
static void ar8216_init_port(struct ar8xxx_priv *priv, int port)
{
	u32 status = AR8216_PORT_STATUS_LINK_AUTO;

	if (port == AR8216_PORT_CPU)
		status = ar8xxx_has_gige(priv) ? AR8316_STATUS_CPU : AR8216_STATUS_CPU;
	ar8xxx_write(priv, AR8216_REG_PORT_STATUS(port), status);
	// Zero leaves the port disabled. It starts to forward only when setup_port runs from the apply
	// step that ends ar8xxx_sw_reset_switch.
	ar8xxx_write(priv, AR8216_REG_PORT_CTRL(port), 0);
}

static void ar8216_init_globals(struct ar8xxx_priv *priv)
{
	/* the two bytes of the chip's header fit beside a full frame */
	ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CTRL, AR8216_GCTRL_MTU,
		   FIELD_PREP(AR8216_GCTRL_MTU, 1518 + 8 + 2));
	ar8xxx_reg_set(priv, AR8216_REG_CPU_PORT, AR8216_CPU_PORT_EN);
}

// Sets the same limit of 1528 bytes as the AR8216 through the wider 14-bit field, and also sets
// all six bits of the flood field.
static void ar8236_init_globals(struct ar8xxx_priv *priv)
{
	ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CTRL, AR8236_GCTRL_MTU,
		   FIELD_PREP(AR8236_GCTRL_MTU, 1518 + 8 + 2));
	ar8xxx_reg_set(priv, AR8216_REG_CPU_PORT, AR8216_CPU_PORT_EN);
	ar8xxx_reg_set(priv, AR8216_REG_FLOOD_MASK, AR8216_FLOOD_BC_DP);
}

static void ar8316_init_globals(struct ar8xxx_priv *priv)
{
	// Jumbo frames: 9018 + 8 + 2 = 9028 bytes, which fits the 14-bit field but would not fit the
	// 11 bits of AR8216_GCTRL_MTU.
	ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CTRL, AR8236_GCTRL_MTU,
		   FIELD_PREP(AR8236_GCTRL_MTU, 9018 + 8 + 2));
	ar8xxx_reg_set(priv, AR8216_REG_CPU_PORT, AR8216_CPU_PORT_EN);
	ar8xxx_reg_set(priv, AR8216_REG_FLOOD_MASK, AR8216_FLOOD_BC_DP);
}

// Turns mirroring off everywhere first and on again only for a usable setting. A former source
// port thus cannot keep its mirror bits, and each early return leaves mirroring off. Callers hold
// reg_mutex.
static void ar8216_set_mirror_regs(struct ar8xxx_priv *priv)
{
	int port;

	ar8xxx_rmw(priv, AR8216_REG_CPU_PORT, AR8216_MIRROR_PORT,
		   FIELD_PREP(AR8216_MIRROR_PORT, 0xf));
	for (port = 0; port < priv->dev.ports; port++)
		ar8xxx_reg_clear(priv, AR8216_REG_PORT_CTRL(port),
				 AR8216_PORT_CTRL_MIRROR_RX | AR8216_PORT_CTRL_MIRROR_TX);
	if (!priv->mirror_rx && !priv->mirror_tx)
		return;
	// Source and monitor port both start as 0 after a reset, so enabling mirroring before the two
	// ports are told apart programs nothing.
	if (priv->source_port >= priv->dev.ports || priv->monitor_port >= priv->dev.ports ||
	    priv->source_port == priv->monitor_port)
		return;
	ar8xxx_rmw(priv, AR8216_REG_CPU_PORT, AR8216_MIRROR_PORT,
		   FIELD_PREP(AR8216_MIRROR_PORT, priv->monitor_port));
	if (priv->mirror_rx)
		ar8xxx_reg_set(priv, AR8216_REG_PORT_CTRL(priv->source_port),
			       AR8216_PORT_CTRL_MIRROR_RX);
	if (priv->mirror_tx)
		ar8xxx_reg_set(priv, AR8216_REG_PORT_CTRL(priv->source_port),
			       AR8216_PORT_CTRL_MIRROR_TX);
}

/* 0: an entry in mac and ports; -ENOENT: the table's end */
static int ar8216_get_arl_entry(struct ar8xxx_priv *priv, u8 *mac, u32 *ports, bool first)
{
	u32 r0, r1, r2;

	if (first) {
		ar8xxx_write(priv, AR8216_REG_ATU_FUNC1, 0);
		ar8xxx_write(priv, AR8216_REG_ATU_FUNC2, 0);
	}
	if (ar8216_wait_bit(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE, 0))
		return -ETIMEDOUT;
	/* a get-next without an address starts at the table's head */
	ar8xxx_rmw(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_OP | (first ? AR8216_ATU_ADDR4 |
		   AR8216_ATU_ADDR5 : 0), AR8216_ATU_OP_GET_NEXT | AR8216_ATU_ACTIVE);
	if (ar8216_wait_bit(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE, 0))
		return -ETIMEDOUT;
	// The address just found stays in these registers and is the starting point of the next
	// get-next. A walk over the table must therefore hold reg_mutex from its first call to its
	// last.
	r0 = ar8xxx_read(priv, AR8216_REG_ATU_FUNC0);
	r1 = ar8xxx_read(priv, AR8216_REG_ATU_FUNC1);
	r2 = ar8xxx_read(priv, AR8216_REG_ATU_FUNC2);
	// A status of 0 marks an empty result, which means the walk has passed the last entry.
	if (!FIELD_GET(AR8216_ATU_STATUS, r2))
		return -ENOENT;
	*ports = FIELD_GET(AR8216_ATU_PORTS, r2);
	// The first four bytes come from FUNC1, highest byte first, and the last two from the top of
	// FUNC0. 0x00112233 in FUNC1 and 0x4455 in the upper half of FUNC0 give 00:11:22:33:44:55.
	mac[0] = r1 >> 24;
	mac[1] = r1 >> 16;
	mac[2] = r1 >> 8;
	mac[3] = r1;
	mac[4] = FIELD_GET(AR8216_ATU_ADDR4, r0);
	mac[5] = FIELD_GET(AR8216_ATU_ADDR5, r0);
	return 0;
}

/* hardware init of each chip */

static void ar8xxx_soft_reset(struct ar8xxx_priv *priv)
{
	int i;

	ar8xxx_write(priv, AR8216_REG_CTRL, AR8216_CTRL_RESET);
	// The chip clears the reset bit itself when it is done. The loop allows at least a second for
	// that and then carries on in either case.
	for (i = 0; i < 1000; i++) {
		if (!(ar8xxx_read(priv, AR8216_REG_CTRL) & AR8216_CTRL_RESET))
			break;
		usleep_range(1000, 2000);
	}
}

static int ar8216_hw_init(struct ar8xxx_priv *priv)
{
	ar8xxx_soft_reset(priv);
	ar8xxx_phy_init(priv);
	return 0;
}

// The device-tree node has to name a supported MAC interface. Without a node the mode stays NA,
// which is refused like any other mode than GMII and MII.
static int ar8229_hw_init(struct ar8xxx_priv *priv)
{
	phy_interface_t mode = PHY_INTERFACE_MODE_NA;
	struct device_node *np = priv->pdev ? priv->pdev->of_node : NULL;

	ar8xxx_soft_reset(priv);
	if (np)
		of_get_phy_mode(np, &mode);
	if (mode == PHY_INTERFACE_MODE_GMII) {
		ar8xxx_write(priv, AR8229_REG_OPER_MODE0, 0x40);
	} else if (mode == PHY_INTERFACE_MODE_MII) {
		ar8xxx_write(priv, AR8229_REG_OPER_MODE0, 0x400);
	} else {
		pr_err("ar8229: unsupported mii mode\n");
		return -EINVAL;
	}
	// port4_phy is set in ar8xxx_mdiodev_probe from the device tree, before ar8xxx_start calls
	// this hook.
	if (priv->port4_phy) {
		ar8xxx_write(priv, AR8229_REG_OPER_MODE1, 0x10000000);
		ar8xxx_write(priv, AR724X_REG_PORT4_PHY, 0);
	}
	ar8xxx_phy_init(priv);
	return 0;
}

static int ar7240sw_hw_init(struct ar8xxx_priv *priv)
{
	ar8xxx_soft_reset(priv);
	// On the built-in switch the flag is set always, without asking the device tree.
	priv->port4_phy = true;
	ar8xxx_write(priv, AR724X_REG_PORT4_PHY, 0);
	ar8xxx_phy_init(priv);
	return 0;
}

// The power-on value depends on the MAC interface of the PHY device in priv->phy and, for RGMII,
// on port4_phy. This hook can run a second time from ar8xxx_phy_config_init, after port4_phy has
// changed.
static int ar8316_hw_init(struct ar8xxx_priv *priv)
{
	phy_interface_t mode = priv->phy ? priv->phy->interface : PHY_INTERFACE_MODE_NA;
	u32 val, newval;

	val = ar8xxx_read(priv, AR8216_REG_POWER_ON);
	if (mode == PHY_INTERFACE_MODE_RGMII) {
		if (priv->port4_phy) {
			newval = 0x81461bea;
			pr_info("ar8316: Using port 4 as PHY\n");
		} else {
			newval = 0x01261be2;
			pr_info("ar8316: Using port 4 as switch port\n");
		}
	} else if (mode == PHY_INTERFACE_MODE_GMII) {
		newval = 0x010e5b71;
	} else {
		pr_err("ar8316: unsupported mii mode: %d.\n", mode);
		return -EINVAL;
	}
	// A chip that already holds the right value skips the write, and with it the debug register
	// setup and the one second wait.
	if (val != newval) {
		ar8xxx_write(priv, AR8216_REG_POWER_ON, newval);
		if (priv->port4_phy && mode == PHY_INTERFACE_MODE_RGMII) {
			ar8xxx_phy_dbg_write(priv, 4, 0x12, 0x480c);
			ar8xxx_phy_dbg_write(priv, 4, 0x00, 0x824e);
			ar8xxx_phy_dbg_write(priv, 4, 0x05, 0x3d47);
			msleep(1000);
		}
	}
	ar8xxx_phy_init(priv);
	return 0;
}

/* the framework's operations, shared by the whole family */

int ar8xxx_sw_get_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	u8 ports;
	int i;

	if (val->port_vlan < 0 || val->port_vlan >= dev->vlans)
		return -EINVAL;
	// One byte of the table is the port bitmap of one VLAN: 0x0d stands for ports 0, 2 and 3.
	ports = priv->vlan_table[val->port_vlan];
	val->len = 0;
	for (i = 0; i < dev->ports; i++) {
		struct swctl_port *p;

		if (!(ports & BIT(i)))
			continue;
		p = &val->value.ports[val->len++];
		p->id = i;
		p->flags = (priv->vlan_tagged & BIT(i)) ? BIT(SWCTL_PORT_FLAG_TAGGED) : 0;
	}
	return 0;
}

int ar8xxx_sw_set_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	// New values are collected in locals and stored only after the whole list has been checked, so
	// a bad port number leaves the old VLAN unchanged. The hardware sees nothing of this before
	// the next apply.
	u8 members = 0, tagged = priv->vlan_tagged;
	int i;

	if (val->port_vlan < 0 || val->port_vlan >= dev->vlans || val->len > dev->ports)
		return -EINVAL;
	for (i = 0; i < val->len; i++) {
		struct swctl_port *p = &val->value.ports[i];

		if (p->id >= dev->ports)
			return -EINVAL;
		// Since the tagged flag is kept once per port, the setting made here also changes how the
		// port sends its other VLANs.
		if (p->flags & BIT(SWCTL_PORT_FLAG_TAGGED))
			tagged |= BIT(p->id);
		else
			tagged &= ~BIT(p->id);
		members |= BIT(p->id);
	}
	// A port that is untagged in this VLAN also takes it as its default VLAN, so the last VLAN set
	// this way wins. Tagged ports keep their pvid.
	for (i = 0; i < val->len; i++) {
		struct swctl_port *p = &val->value.ports[i];

		if (!(p->flags & BIT(SWCTL_PORT_FLAG_TAGGED)))
			priv->pvid[p->id] = val->port_vlan;
	}
	priv->vlan_tagged = tagged;
	priv->vlan_table[val->port_vlan] = members;
	return 0;
}

int ar8xxx_sw_get_pvid(struct swctl_device *dev, int port, int *vlan)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (port < 0 || port >= dev->ports)
		return -EINVAL;
	*vlan = priv->pvid[port];
	return 0;
}

int ar8xxx_sw_set_pvid(struct swctl_device *dev, int port, int vlan)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	/* a VLAN index of this chip's table */
	if (port < 0 || port >= dev->ports || vlan < 0 || vlan >= dev->vlans)
		return -EINVAL;
	priv->pvid[port] = vlan;
	return 0;
}

/* the forwarding set of each port: the other members of its VLANs */
void ar8xxx_vlan_members(struct ar8xxx_priv *priv, u8 *portmask)
{
	int i, j;

	memset(portmask, 0, AR8XXX_NUM_PORTS);
	// With VLANs off each port may exchange frames with the CPU port only, so traffic between two
	// outer ports has to pass through the host.
	if (!priv->vlan) {
		for (i = 0; i < priv->dev.ports; i++) {
			if (i == AR8216_PORT_CPU)
				continue;
			portmask[i] = BIT(AR8216_PORT_CPU);
			portmask[AR8216_PORT_CPU] |= BIT(i);
		}
		return;
	}
	for (j = 0; j < priv->dev.vlans; j++) {
		u8 vp = priv->vlan_table[j];

		if (!vp)
			continue;
		// A port never appears in its own set. With VLANs 0x07 and 0x09, port 0 gets 0x06 | 0x08 =
		// 0x0e, port 1 gets 0x05 and port 3 gets 0x01.
		for (i = 0; i < priv->dev.ports; i++)
			if (vp & BIT(i))
				portmask[i] |= vp & ~BIT(i);
	}
}

// Writes the software state to the chip: VLAN table, ports, mirroring and address ageing. The VLAN
// and pvid setters only change that state, so their changes take effect here.
int ar8xxx_sw_hw_apply(struct swctl_device *dev)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	const struct ar8xxx_chip *chip = priv->chip;
	u8 portmask[AR8XXX_NUM_PORTS];
	int i;

	mutex_lock(&priv->reg_mutex);
	// The flush comes first because only VLANs with members are loaded afterwards; without it a
	// VLAN that was emptied would stay in the chip.
	chip->vtu_flush(priv);
	ar8xxx_vlan_members(priv, portmask);
	if (priv->vlan) {
		for (i = 0; i < dev->vlans; i++)
			if (priv->vlan_table[i])
				chip->vtu_load_vlan(priv, priv->vlan_id[i], priv->vlan_table[i]);
	}
	for (i = 0; i < dev->ports; i++)
		chip->setup_port(priv, i, portmask[i]);
	chip->set_mirror_regs(priv);
	// Adding 3 before dividing rounds to the nearest step of 7: the default of 300 becomes 303 / 7
	// = 43.
	if (chip->reg_arl_ctrl)
		ar8xxx_rmw(priv, chip->reg_arl_ctrl, 0xffff, (priv->arl_age_time + 3) / 7);
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

// Returns the software state and the chip to defaults: VLANs off, no members, no mirroring and an
// empty address table. Ports are first disabled by init_port and come back into use through the
// final apply.
int ar8xxx_sw_reset_switch(struct swctl_device *dev)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	const struct ar8xxx_chip *chip = priv->chip;
	int i;

	mutex_lock(&priv->reg_mutex);
	priv->vlan = false;
	memset(priv->vlan_table, 0, sizeof(priv->vlan_table));
	memset(priv->pvid, 0, sizeof(priv->pvid));
	priv->vlan_tagged = 0;
	// By default an index of the VLAN table stands for the VLAN ID of the same number.
	for (i = 0; i < dev->vlans; i++)
		priv->vlan_id[i] = i;
	for (i = 0; i < dev->ports; i++)
		chip->init_port(priv, i);
	priv->arl_age_time = 300;
	priv->mirror_rx = false;
	priv->mirror_tx = false;
	priv->source_port = 0;
	priv->monitor_port = 0;
	chip->init_globals(priv);
	chip->atu_flush(priv);
	// Released before the apply step, because ar8xxx_sw_hw_apply takes reg_mutex itself and a
	// kernel mutex cannot be taken twice.
	mutex_unlock(&priv->reg_mutex);
	return chip->sw_hw_apply(dev);
}

int ar8xxx_sw_get_port_link(struct swctl_device *dev, int port, struct swctl_link *link)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	u32 status;

	if (port < 0 || port >= dev->ports)
		return -EINVAL;
	status = priv->chip->read_port_status(priv, port);
	link->aneg = !!(status & AR8216_PORT_STATUS_LINK_AUTO);
	// A port with a forced link has no meaningful link bit and counts as up.
	link->link = link->aneg ? !!(status & AR8216_PORT_STATUS_LINK_UP) : true;
	// When the link is down the remaining fields are not written, so the caller should pass in a
	// zeroed structure.
	if (!link->link)
		return 0;
	link->duplex = !!(status & AR8216_PORT_STATUS_DUPLEX);
	link->tx_flow = !!(status & AR8216_PORT_STATUS_TXFLOW);
	link->rx_flow = !!(status & AR8216_PORT_STATUS_RXFLOW);
	switch (FIELD_GET(AR8216_PORT_STATUS_SPEED, status)) {
	case 0:
		link->speed = 10;
		break;
	case 1:
		link->speed = 100;
		break;
	case 2:
		link->speed = 1000;
		break;
	default:
		link->speed = 0;
	}
	if (priv->chip->read_port_eee_status)
		link->eee = priv->chip->read_port_eee_status(priv, port);
	return 0;
}

// Returns the totals of the last fetch and starts no capture of its own, so the numbers are as old
// as the last poll round or counter dump.
int ar8xxx_sw_get_port_stats(struct swctl_device *dev, int port, struct swctl_port_stats *stats)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	const struct ar8xxx_chip *chip = priv->chip;
	u64 *mib;

	if (port < 0 || port >= dev->ports || !priv->mib_stats)
		return -EINVAL;
	mutex_lock(&priv->mib_lock);
	mib = &priv->mib_stats[port * chip->num_mibs];
	stats->rx_bytes = mib[chip->mib_rxb_id];
	stats->tx_bytes = mib[chip->mib_txb_id];
	mutex_unlock(&priv->mib_lock);
	return 0;
}

/* attribute handlers */

AR8XXX_ATTR_HANDLERS(set_vlan)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (val->value.i > 1)
		return -EINVAL;
	// Only the software flag changes here; the port and VLAN registers follow at the next apply.
	priv->vlan = !!val->value.i;
	return 0;
}

AR8XXX_ATTR_HANDLERS(get_vlan)
{
	val->value.i = swdev_to_ar8xxx(dev)->vlan;
	return 0;
}

AR8XXX_ATTR_HANDLERS(set_vid)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (val->port_vlan < 0 || val->port_vlan >= dev->vlans || val->value.i > AR8XXX_VID_MAX)
		return -EINVAL;
	// Maps a table index to the VLAN ID used on the wire. pvid and vlan_table go on using the
	// index, so a new ID needs no change there.
	priv->vlan_id[val->port_vlan] = val->value.i;
	return 0;
}

AR8XXX_ATTR_HANDLERS(get_vid)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (val->port_vlan < 0 || val->port_vlan >= dev->vlans)
		return -EINVAL;
	val->value.i = priv->vlan_id[val->port_vlan];
	return 0;
}

AR8XXX_ATTR_HANDLERS(set_reset_mibs)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	int ret;

	if (!ar8xxx_has_mib_counters(priv) || !priv->mib_stats)
		return -EOPNOTSUPP;
	// The software totals and the chip's counters are cleared under one hold of mib_lock.
	// Otherwise a poll round in between could add old counts to the cleared totals.
	mutex_lock(&priv->mib_lock);
	memset(priv->mib_stats, 0, dev->ports * priv->chip->num_mibs * sizeof(u64));
	ret = ar8xxx_mib_op(priv, AR8XXX_MIB_FUNC_FLUSH);
	mutex_unlock(&priv->mib_lock);
	return ret;
}

AR8XXX_ATTR_HANDLERS(set_mib_poll_interval)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (!ar8xxx_has_mib_counters(priv))
		return -EOPNOTSUPP;
	// The work reads the interval each time it queues itself, so it is stopped before the change
	// and started again after it. An interval of 0 leaves it stopped.
	ar8xxx_mib_stop(priv);
	priv->mib_poll_interval = val->value.i;
	ar8xxx_mib_start(priv);
	return 0;
}

AR8XXX_ATTR_HANDLERS(get_mib_poll_interval)
{
	val->value.i = swdev_to_ar8xxx(dev)->mib_poll_interval;
	return 0;
}

AR8XXX_ATTR_HANDLERS(set_mib_type)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (!ar8xxx_has_mib_counters(priv))
		return -EOPNOTSUPP;
	if (val->value.i > 1)
		return -EINVAL;
	mutex_lock(&priv->mib_lock);
	// Taken under mib_lock so that the type cannot change halfway through a fetch.
	priv->mib_type = val->value.i;
	mutex_unlock(&priv->mib_lock);
	return 0;
}

AR8XXX_ATTR_HANDLERS(get_mib_type)
{
	val->value.i = swdev_to_ar8xxx(dev)->mib_type;
	return 0;
}

// Mirror settings reach the chip at once, without waiting for an apply. Each of the four mirror
// setters ends here.
static int ar8xxx_set_mirror(struct swctl_device *dev)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	mutex_lock(&priv->reg_mutex);
	priv->chip->set_mirror_regs(priv);
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

AR8XXX_ATTR_HANDLERS(set_mirror_rx_enable)
{
	if (val->value.i > 1)
		return -EINVAL;
	swdev_to_ar8xxx(dev)->mirror_rx = !!val->value.i;
	return ar8xxx_set_mirror(dev);
}

AR8XXX_ATTR_HANDLERS(get_mirror_rx_enable)
{
	val->value.i = swdev_to_ar8xxx(dev)->mirror_rx;
	return 0;
}

AR8XXX_ATTR_HANDLERS(set_mirror_tx_enable)
{
	if (val->value.i > 1)
		return -EINVAL;
	swdev_to_ar8xxx(dev)->mirror_tx = !!val->value.i;
	return ar8xxx_set_mirror(dev);
}

AR8XXX_ATTR_HANDLERS(get_mirror_tx_enable)
{
	val->value.i = swdev_to_ar8xxx(dev)->mirror_tx;
	return 0;
}

AR8XXX_ATTR_HANDLERS(set_mirror_monitor_port)
{
	if (val->value.i >= dev->ports)
		return -EINVAL;
	swdev_to_ar8xxx(dev)->monitor_port = val->value.i;
	return ar8xxx_set_mirror(dev);
}

AR8XXX_ATTR_HANDLERS(get_mirror_monitor_port)
{
	val->value.i = swdev_to_ar8xxx(dev)->monitor_port;
	return 0;
}

AR8XXX_ATTR_HANDLERS(set_mirror_source_port)
{
	if (val->value.i >= dev->ports)
		return -EINVAL;
	swdev_to_ar8xxx(dev)->source_port = val->value.i;
	return ar8xxx_set_mirror(dev);
}

AR8XXX_ATTR_HANDLERS(get_mirror_source_port)
{
	val->value.i = swdev_to_ar8xxx(dev)->source_port;
	return 0;
}

AR8XXX_ATTR_HANDLERS(set_port_reset_mib)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	int port = val->port_vlan, ret;

	if (!ar8xxx_has_mib_counters(priv) || !priv->mib_stats)
		return -EOPNOTSUPP;
	if (port < 0 || port >= dev->ports)
		return -EINVAL;
	// The capture is needed even though the totals become 0: the fetch reads the port's pending
	// counts and throws them away, and the other ports keep their software totals.
	mutex_lock(&priv->mib_lock);
	ret = ar8xxx_mib_op(priv, AR8XXX_MIB_FUNC_CAPTURE);
	if (!ret)
		ar8xxx_mib_fetch_port_stat(priv, port, true);
	mutex_unlock(&priv->mib_lock);
	return ret;
}

static void ar8xxx_byte_to_str(char *buf, int len, u64 byte)
{
	static const char *const units[] = { "KiB", "MiB", "GiB" };
	u64 scale = 1024, whole, rem;
	int i;

	for (i = 0; i < ARRAY_SIZE(units) - 1 && byte >= scale * 1024; i++)
		scale *= 1024;
	whole = div64_u64_rem(byte, scale, &rem);
	snprintf(buf, len, "%lu.%lu %s", (unsigned long)whole,
		 (unsigned long)div64_u64(rem * 10, scale), units[i]);
}

AR8XXX_ATTR_HANDLERS(get_port_mib)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	const struct ar8xxx_chip *chip = priv->chip;
	int port = val->port_vlan, len = 0, ret;
	char *buf = priv->mib_buf;
	unsigned int i;
	u64 *mib;

	if (!ar8xxx_has_mib_counters(priv))
		return -EOPNOTSUPP;
	if (port < 0 || port >= dev->ports)
		return -EINVAL;
	if (!priv->mib_stats) {
		val->value.s = "No MIB data";
		return 0;
	}
	// A fresh capture is added to the totals before printing, so the dump is up to date even with
	// polling turned off.
	mutex_lock(&priv->mib_lock);
	ret = ar8xxx_mib_op(priv, AR8XXX_MIB_FUNC_CAPTURE);
	if (ret) {
		mutex_unlock(&priv->mib_lock);
		return ret;
	}
	ar8xxx_mib_fetch_port_stat(priv, port, false);
	mib = &priv->mib_stats[port * chip->num_mibs];
	// scnprintf returns the bytes really stored, so len stays below the buffer size and a text
	// that is too long is cut off.
	len += scnprintf(buf + len, sizeof(priv->mib_buf) - len, "Port %d MIB counters\n", port);
	for (i = 0; i < chip->num_mibs; i++) {
		len += scnprintf(buf + len, sizeof(priv->mib_buf) - len, "%-36s: ",
				 chip->mib_decs[i].name);
		if (i == chip->mib_rxb_id || i == chip->mib_txb_id) {
			char unit[32];

			ar8xxx_byte_to_str(unit, sizeof(unit), mib[i]);
			len += scnprintf(buf + len, sizeof(priv->mib_buf) - len, "%llu (%s)\n",
					 mib[i], unit);
		} else {
			len += scnprintf(buf + len, sizeof(priv->mib_buf) - len, "%llu\n", mib[i]);
		}
	}
	mutex_unlock(&priv->mib_lock);
	// The text lives in priv and not on the stack, since the caller reads it after this function
	// has returned. The next dump overwrites it.
	val->value.s = buf;
	val->len = len;
	return 0;
}

AR8XXX_ATTR_HANDLERS(get_arl_table)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	struct arl_entry {
		u8 mac[ETH_ALEN];
		u32 ports;
	} *arl;
	char *buf = priv->arl_buf;
	const int size = sizeof(priv->arl_buf);
	int n = 0, len = 0, i, j, port;

	if (!priv->chip->get_arl_entry)
		return -EOPNOTSUPP;
	arl = kcalloc(AR8XXX_ARL_MAX, sizeof(*arl), GFP_KERNEL);
	if (!arl)
		return -ENOMEM;

	// The table is first copied into arl under reg_mutex and printed after the unlock. The lock
	// keeps flushes and link checks from disturbing the address registers that get_arl_entry
	// continues from.
	mutex_lock(&priv->reg_mutex);
	// n == 0 asks for the first entry and so restarts the walk. Any error, a timeout as well as
	// the end of the table, stops the loop, and the entries read so far are still printed.
	while (n < AR8XXX_ARL_MAX) {
		struct arl_entry *a = &arl[n];

		if (priv->chip->get_arl_entry(priv, a->mac, &a->ports, n == 0))
			break;
		/* a MAC seen before has moved: the earlier entry loses those ports */
		for (j = 0; j < n; j++)
			if (ether_addr_equal(arl[j].mac, a->mac))
				arl[j].ports &= ~a->ports;
		n++;
	}
	mutex_unlock(&priv->reg_mutex);

	len += scnprintf(buf + len, size - len, "address resolution table\n");
	if (n == AR8XXX_ARL_MAX)
		len += scnprintf(buf + len, size - len,
				 "Too many entries found, displaying the first %d only!\n",
				 AR8XXX_ARL_MAX);
	for (port = 0; port < dev->ports; port++) {
		for (i = 0; i < n; i++) {
			// Output is grouped by port. An entry with two port bits is printed under both ports,
			// and one whose bits were all removed by a later duplicate is not printed.
			if (!(arl[i].ports & BIT(port)))
				continue;
			len += scnprintf(buf + len, size - len,
					 "Port %d: MAC %02x:%02x:%02x:%02x:%02x:%02x\n", port,
					 arl[i].mac[0], arl[i].mac[1], arl[i].mac[2],
					 arl[i].mac[3], arl[i].mac[4], arl[i].mac[5]);
		}
	}
	kfree(arl);
	val->value.s = buf;
	val->len = len;
	return 0;
}

AR8XXX_ATTR_HANDLERS(set_flush_arl_table)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	int ret;

	mutex_lock(&priv->reg_mutex);
	ret = priv->chip->atu_flush(priv);
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

AR8XXX_ATTR_HANDLERS(set_flush_port_arl_table)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	int port = val->port_vlan, ret;

	if (port < 0 || port >= dev->ports)
		return -EINVAL;
	mutex_lock(&priv->reg_mutex);
	ret = priv->chip->atu_flush_port(priv, port);
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

static const struct swctl_attribute ar8xxx_sw_attr_globals[] = {
	AR8XXX_GLOBAL_ATTRS(5)
	{ .type = SWCTL_TYPE_STRING, .name = "arl_table", .description = "Get ARL table",
	  .get = ar8xxx_sw_get_arl_table },
	{ .type = SWCTL_TYPE_NOVAL, .name = "flush_arl_table", .description = "Flush ARL table",
	  .set = ar8xxx_sw_set_flush_arl_table },
};

static const struct swctl_attribute ar8xxx_sw_attr_port[] = {
	{ .type = SWCTL_TYPE_NOVAL, .name = "reset_mib",
	  .description = "Reset single port MIB counters", .set = ar8xxx_sw_set_port_reset_mib },
	{ .type = SWCTL_TYPE_STRING, .name = "mib", .description = "Get port's MIB counters",
	  .get = ar8xxx_sw_get_port_mib },
	{ .type = SWCTL_TYPE_NOVAL, .name = "flush_arl_table",
	  .description = "Flush port's ARL table entries", .set = ar8xxx_sw_set_flush_port_arl_table },
};

// These attributes are addressed by VLAN table index, which the handlers receive in port_vlan.
static const struct swctl_attribute ar8xxx_sw_attr_vlan[] = {
	{ .type = SWCTL_TYPE_INT, .name = "vid", .description = "VLAN ID (0-4094)",
	  .set = ar8xxx_sw_set_vid, .get = ar8xxx_sw_get_vid, .max = 4094 },
};

// The setters store state in priv, and apply_config writes it to the chip. Counters, mirroring and
// address table attributes act on the chip directly.
static const struct swctl_driver_ops ar8xxx_sw_ops = {
	.attr_global = { .attr = ar8xxx_sw_attr_globals, .n_attr = ARRAY_SIZE(ar8xxx_sw_attr_globals) },
	.attr_port = { .attr = ar8xxx_sw_attr_port, .n_attr = ARRAY_SIZE(ar8xxx_sw_attr_port) },
	.attr_vlan = { .attr = ar8xxx_sw_attr_vlan, .n_attr = ARRAY_SIZE(ar8xxx_sw_attr_vlan) },
	.get_vlan_ports = ar8xxx_sw_get_vlan_ports,
	.set_vlan_ports = ar8xxx_sw_set_vlan_ports,
	.get_port_pvid = ar8xxx_sw_get_pvid,
	.set_port_pvid = ar8xxx_sw_set_pvid,
	.apply_config = ar8xxx_sw_hw_apply,
	.reset_switch = ar8xxx_sw_reset_switch,
	.get_port_link = ar8xxx_sw_get_port_link,
	.get_port_stats = ar8xxx_sw_get_port_stats,
};

/* the chips */

#define AR8216_STYLE_HOOKS \
	.swops = &ar8xxx_sw_ops, \
	.read_port_status = ar8216_read_port_status, \
	.atu_flush = ar8216_atu_flush, \
	.atu_flush_port = ar8216_atu_flush_port, \
	.vtu_flush = ar8216_vtu_flush, \
	.vtu_load_vlan = ar8216_vtu_load_vlan, \
	.set_mirror_regs = ar8216_set_mirror_regs, \
	.get_arl_entry = ar8216_get_arl_entry, \
	.sw_hw_apply = ar8xxx_sw_hw_apply, \
	.mib_func = AR8216_REG_MIB_FUNC, \
	.reg_arl_ctrl = AR8216_REG_ATU_CTRL

// The two ids are the positions of RxGoodByte and TxByte in ar8236_mibs and must follow any change
// of that table.
#define AR8236_MIBS \
	.reg_port_stats_start = 0x20000, \
	.reg_port_stats_length = 0x100, \
	.mib_decs = ar8236_mibs, \
	.num_mibs = ARRAY_SIZE(ar8236_mibs), \
	.mib_rxb_id = 15, \
	.mib_txb_id = 31

// Reached through the device tree only, as ar8xxx_chip_by_version has no case for it. Its phy_read
// and phy_write make the probe create an inner MDIO bus for the PHYs.
static const struct ar8xxx_chip ar7240sw_chip = {
	.caps = AR8XXX_CAP_MIB_COUNTERS,
	AR8236_MIBS,
	.hw_init = ar7240sw_hw_init,
	.name = "Atheros AR724X/AR933X built-in",
	.ports = 5,
	.vlans = 16,
	AR8216_STYLE_HOOKS,
	.init_globals = ar8236_init_globals,
	.init_port = ar8216_init_port,
	.setup_port = ar8236_setup_port,
	.phy_read = ar8216_phy_read,
	.phy_write = ar8216_phy_write,
};

static const struct ar8xxx_chip ar8229_chip = {
	.caps = AR8XXX_CAP_MIB_COUNTERS,
	AR8236_MIBS,
	.hw_init = ar8229_hw_init,
	.name = "Atheros AR8229",
	.ports = 6,
	.vlans = 16,
	AR8216_STYLE_HOOKS,
	.init_globals = ar8236_init_globals,
	.init_port = ar8216_init_port,
	.setup_port = ar8236_setup_port,
	.phy_read = ar8216_phy_read,
	.phy_write = ar8216_phy_write,
};

// Has no PHY access hooks, so its PHYs are used directly on the bus the switch is attached to.
static const struct ar8xxx_chip ar8236_chip = {
	.caps = AR8XXX_CAP_MIB_COUNTERS,
	AR8236_MIBS,
	.hw_init = ar8216_hw_init,
	.name = "Atheros AR8236",
	.ports = 6,
	.vlans = 16,
	AR8216_STYLE_HOOKS,
	.init_globals = ar8236_init_globals,
	.init_port = ar8216_init_port,
	.setup_port = ar8236_setup_port,
};

// The only chip here that uses ar8216_setup_port, and so the only one whose CPU port gets the two
// byte header. Its counter block of 0xa0 bytes ends right after the last entry of ar8216_mibs at
// 0x9c.
static const struct ar8xxx_chip ar8216_chip = {
	.caps = AR8XXX_CAP_MIB_COUNTERS,
	.reg_port_stats_start = 0x19000,
	.reg_port_stats_length = 0xa0,
	.mib_decs = ar8216_mibs,
	.num_mibs = ARRAY_SIZE(ar8216_mibs),
	.mib_rxb_id = 14,
	.mib_txb_id = 29,
	.hw_init = ar8216_hw_init,
	.name = "Atheros AR8216",
	.ports = 6,
	.vlans = 16,
	AR8216_STYLE_HOOKS,
	.init_globals = ar8216_init_globals,
	.init_port = ar8216_init_port,
	.setup_port = ar8216_setup_port,
};

// The one gigabit chip in this file, which selects the faster CPU port status and the 1000 Mbit/s
// advertisement. Its VLAN table has 128 entries instead of 16.
static const struct ar8xxx_chip ar8316_chip = {
	.caps = AR8XXX_CAP_GIGE | AR8XXX_CAP_MIB_COUNTERS,
	AR8236_MIBS,
	.hw_init = ar8316_hw_init,
	.name = "Atheros AR8316",
	.ports = 6,
	.vlans = 128,
	AR8216_STYLE_HOOKS,
	.init_globals = ar8316_init_globals,
	.init_port = ar8216_init_port,
	.setup_port = ar8236_setup_port,
};

/* probe and removal, shared by both ways of finding a switch */

static struct ar8xxx_priv *ar8xxx_create(void)
{
	// Zeroed memory matters here: ar8xxx_free accepts a partly built structure because unset
	// pointers are NULL and the MIB running flag is false.
	struct ar8xxx_priv *priv = kzalloc(sizeof(*priv), GFP_KERNEL);

	if (!priv)
		return NULL;
	mutex_init(&priv->reg_mutex);
	mutex_init(&priv->mib_lock);
	INIT_DELAYED_WORK(&priv->mib_work, ar8xxx_mib_work_func);
	INIT_LIST_HEAD(&priv->list);
	return priv;
}

/* the MIB work is stopped before anything it reads goes away */
static void ar8xxx_free(struct ar8xxx_priv *priv)
{
	ar8xxx_mib_stop(priv);
	if (priv->chip && priv->chip->cleanup)
		priv->chip->cleanup(priv);
	kfree(priv->chip_data);
	kfree(priv->mib_stats);
	kfree(priv);
}

/* register 0 must answer and read the same ten more times */
static int ar8xxx_id_chip(struct ar8xxx_priv *priv)
{
	u32 val;
	u16 id;
	int i;

	val = ar8xxx_read(priv, AR8216_REG_CTRL);
	// All ones in both halves is what a bus without an answering device returns.
	if (val == ~0U)
		return -ENODEV;
	id = val & 0xffff;
	for (i = 0; i < 10; i++) {
		val = ar8xxx_read(priv, AR8216_REG_CTRL);
		// Only the low half, with version and revision, is compared, since the upper half may
		// differ between reads. This runs before a chip is chosen on the PHY way, which is
		// possible because it only reads registers.
		if ((val & 0xffff) != id)
			return -ENODEV;
	}
	priv->chip_ver = FIELD_GET(AR8216_CTRL_VERSION, id);
	priv->chip_rev = FIELD_GET(AR8216_CTRL_REVISION, id);
	return 0;
}

// Used on the PHY way only; a device-tree node names its chip through the compatible string.
static int ar8xxx_chip_by_version(struct ar8xxx_priv *priv)
{
	switch (priv->chip_ver) {
	case AR8XXX_VER_AR8216:
		priv->chip = &ar8216_chip;
		break;
	case AR8XXX_VER_AR8236:
		priv->chip = &ar8236_chip;
		break;
	case AR8XXX_VER_AR8316:
		priv->chip = &ar8316_chip;
		break;
	case AR8XXX_VER_AR8327:
		priv->chip = &ar8327_chip;
		break;
	case AR8XXX_VER_AR8337:
		priv->chip = &ar8337_chip;
		break;
	default:
		pr_err("ar8216: Unknown Atheros device [ver=%d, rev=%d]\n",
		       priv->chip_ver, priv->chip_rev);
		return -ENODEV;
	}
	return 0;
}

// Copies the chip's limits into the framework's device. The counters are set up last because their
// size depends on the port count stored just before.
static int ar8xxx_setup_switch(struct ar8xxx_priv *priv)
{
	struct swctl_device *swdev = &priv->dev;

	swdev->name = priv->chip->name;
	swdev->vlans = priv->chip->vlans;
	swdev->ports = priv->chip->ports;
	swdev->ops = priv->chip->swops;
	swdev->cpu_port = AR8216_PORT_CPU;
	return ar8xxx_mib_init(priv);
}

// The hardware is initialized only once, and again only if the first attempt failed. The switch
// reset runs on each call, so a repeated start drops VLANs and mirroring configured before.
static int ar8xxx_start(struct ar8xxx_priv *priv)
{
	int ret;

	if (!priv->initialized) {
		ret = priv->chip->hw_init(priv);
		if (ret)
			return ret;
		priv->initialized = true;
	}
	ret = priv->dev.ops->reset_switch(&priv->dev);
	if (ret)
		return ret;
	ar8xxx_mib_start(priv);
	return 0;
}

// The caller holds ar8xxx_dev_list_lock, and register_switch must have run, because the message
// prints the device name.
static void ar8xxx_registered(struct ar8xxx_priv *priv)
{
	pr_info("%s: %s rev. %u switch registered on %s\n", priv->dev.devname,
		priv->chip->name, priv->chip_rev, dev_name(&priv->mii_bus->dev));
	list_add(&priv->list, &ar8xxx_dev_list);
}

/* the device-tree way */

static const struct of_device_id ar8xxx_mdiodev_of_match[] = {
	{ .compatible = "qca,ar7240sw", .data = &ar7240sw_chip },
	{ .compatible = "qca,ar8229", .data = &ar8229_chip },
	{ .compatible = "qca,ar8236", .data = &ar8236_chip },
	{ .compatible = "qca,ar8327", .data = &ar8327_chip },
	{ }
};

// Builds up in stages: private data, identification, counters, inner MDIO bus, switch registration
// and start. The labels at the end undo these in reverse, each falling through to the next.
static int ar8xxx_mdiodev_probe(struct mdio_device *mdiodev)
{
	const struct of_device_id *match;
	struct device_node *np = mdiodev->dev.of_node, *mnp;
	struct ar8xxx_priv *priv;
	struct swctl_device *swdev;
	int ret;

	match = of_match_device(ar8xxx_mdiodev_of_match, &mdiodev->dev);
	if (!match)
		return -EINVAL;
	priv = ar8xxx_create();
	if (!priv)
		return -ENOMEM;
	priv->mii_bus = mdiodev->bus;
	priv->mdio_dev = mdiodev;
	priv->pdev = &mdiodev->dev;
	priv->chip = match->data;
	swdev = &priv->dev;
	swdev->of_node = np;
	of_property_read_u32(np, "qca,mib-poll-interval", &priv->mib_poll_interval);

	// The chip entry comes from the match table, so the read only proves that a device answers
	// steadily and records its version and revision.
	ret = ar8xxx_id_chip(priv);
	if (ret)
		goto free;
	ret = ar8xxx_setup_switch(priv);
	if (ret)
		goto free;

	// This bus must exist before ar8xxx_start, as the hardware init reaches the PHYs through
	// ar8xxx_phy_bus.
	if (priv->chip->phy_read && priv->chip->phy_write) {
		priv->sw_mii_bus = mdiobus_alloc();
		if (!priv->sw_mii_bus) {
			ret = -ENOMEM;
			goto free;
		}
		priv->sw_mii_bus->priv = priv;
		priv->sw_mii_bus->name = "ar8xxx-mdio";
		priv->sw_mii_bus->read = ar8xxx_sw_mii_read;
		priv->sw_mii_bus->write = ar8xxx_sw_mii_write;
		priv->sw_mii_bus->parent = &mdiodev->dev;
		// A set bit excludes an address from the scan, so only the first AR8XXX_NUM_PHYS addresses
		// are tried.
		priv->sw_mii_bus->phy_mask = (u32)~GENMASK(AR8XXX_NUM_PHYS - 1, 0);
		snprintf(priv->sw_mii_bus->id, MII_BUS_ID_SIZE, "%s", dev_name(&mdiodev->dev));
		mnp = of_get_child_by_name(np, "mdio-bus");
		ret = of_mdiobus_register(priv->sw_mii_bus, mnp);
		of_node_put(mnp);
		if (ret) {
			mdiobus_free(priv->sw_mii_bus);
			// The bus label would unregister a bus that never got registered, so the failed bus is
			// freed here and the code jumps past that label.
			priv->sw_mii_bus = NULL;
			goto free;
		}
	}

	swdev->alias = dev_name(&mdiodev->dev);
	if (of_property_read_bool(np, "qca,phy4-mii-enable")) {
		priv->port4_phy = true;
		// The last port leaves the switch when its PHY serves a separate MAC. The counters were
		// allocated for the full port count before this.
		swdev->ports--;
	}

	ret = register_switch(swdev, NULL);
	if (ret)
		goto bus;
	mutex_lock(&ar8xxx_dev_list_lock);
	ar8xxx_registered(priv);
	mutex_unlock(&ar8xxx_dev_list_lock);

	ret = ar8xxx_start(priv);
	if (ret)
		goto unregister;
	// Set only on success, so the remove hook can tell an unfinished probe by the NULL pointer.
	dev_set_drvdata(&mdiodev->dev, priv);
	return 0;

unregister:
	mutex_lock(&ar8xxx_dev_list_lock);
	list_del(&priv->list);
	mutex_unlock(&ar8xxx_dev_list_lock);
	// Polling has to end before the switch is unregistered and its data freed; the call does
	// nothing if the start failed before polling began.
	ar8xxx_mib_stop(priv);
	unregister_switch(swdev);
bus:
	if (priv->sw_mii_bus) {
		mdiobus_unregister(priv->sw_mii_bus);
		mdiobus_free(priv->sw_mii_bus);
	}
free:
	ar8xxx_free(priv);
	return ret;
}

// Takes the switch off the list first so that no PHY probe can find it any more, then stops
// polling, and frees the private data last because the inner bus and the framework both point to
// it.
static void ar8xxx_mdiodev_remove(struct mdio_device *mdiodev)
{
	struct ar8xxx_priv *priv = dev_get_drvdata(&mdiodev->dev);

	if (!priv)
		return;
	mutex_lock(&ar8xxx_dev_list_lock);
	list_del(&priv->list);
	mutex_unlock(&ar8xxx_dev_list_lock);
	ar8xxx_mib_stop(priv);
	unregister_switch(&priv->dev);
	if (priv->sw_mii_bus) {
		mdiobus_unregister(priv->sw_mii_bus);
		mdiobus_free(priv->sw_mii_bus);
	}
	ar8xxx_free(priv);
}

static struct mdio_driver ar8xxx_mdio_driver = {
	.probe = ar8xxx_mdiodev_probe,
	.remove = ar8xxx_mdiodev_remove,
	.mdiodrv.driver = {
		.name = "ar8xxx-switch",
		.of_match_table = ar8xxx_mdiodev_of_match,
	},
};

/* the PHY-id way: the chip's PHYs found on a scanned bus */

static bool ar8xxx_is_possible(struct mii_bus *bus)
{
	int i;

	// One PHY with a known id is enough. Addresses that fail to read are skipped, as not all need
	// to be populated.
	for (i = 0; i < AR8XXX_NUM_PHYS; i++) {
		int hi = mdiobus_read(bus, i, MII_PHYSID1);
		int lo = mdiobus_read(bus, i, MII_PHYSID2);
		u32 id;

		if (hi < 0 || lo < 0)
			continue;
		// The two id registers form one number: 0x004d and 0xd036 give 0x004dd036.
		id = ((u32)hi << 16) | (u32)lo;
		switch (id) {
		case 0x004dd033:
		case 0x004dd034:
		case 0x004dd036:
		case 0x004dd041:
		case 0x004dd042:
		case 0x004dd043:
			return true;
		}
	}
	return false;
}

/* AR8216 header mode: two bytes in front of every frame to and from the CPU port */

static void ar8216_rx_header(struct net_device *dev, struct sk_buff *skb)
{
	struct ar8xxx_priv *priv = READ_ONCE(dev->header_switch);
	unsigned int port;
	u8 *buf;

	// The header is there only while VLANs are on, matching the header bit in ar8216_setup_port.
	// The length check makes sure that the header and the Ethernet header after it lie in the
	// linear part; other frames pass unchanged.
	if (!priv || !READ_ONCE(priv->vlan) || skb_headlen(skb) < 2 + ETH_HLEN)
		return;
	// The low three bits of the first byte name the port the frame came in on. They must be read
	// before the pull removes the header.
	port = skb->data[0] & 0x7;
	skb_pull(skb, 2);
	if (port >= priv->dev.ports || (priv->vlan_tagged & BIT(port)))
		return;
	/* a tagged frame from an untagged port belongs to the port's own VLAN */
	buf = skb->data;
	if (skb_headlen(skb) >= ETH_HLEN + 2 && buf[12] == 0x81 && buf[13] == 0x00) {
		// Only the 12-bit VLAN ID is replaced and the upper four bits of the tag, priority
		// included, are kept. For VLAN 0x123 a byte 14 of 0xa5 becomes 0xa1 and byte 15 becomes
		// 0x23.
		u16 vid = priv->vlan_id[priv->pvid[port]] & VLAN_VID_MASK;

		buf[14] = (buf[14] & 0xf0) | (vid >> 8);
		buf[15] = vid & 0xff;
	}
}

static int ar8216_tx_header(struct net_device *dev, struct sk_buff *skb)
{
	struct ar8xxx_priv *priv = READ_ONCE(dev->header_switch);
	u8 *buf;

	if (!priv)
		return -ENODEV;
	// With VLANs off the chip expects no header, so the frame goes out as it is.
	if (!READ_ONCE(priv->vlan))
		return 0;
	// Makes sure of two bytes of headroom that no clone shares before the header is written. On
	// failure nothing has been pushed yet.
	if (skb_cow_head(skb, 2))
		return -ENOMEM;
	buf = skb_push(skb, 2);
	buf[0] = 0x10;
	buf[1] = 0x80;
	return 0;
}

// The device finds its switch through header_switch, which both hooks test for NULL on every
// frame.
static void ar8216_header_on(struct ar8xxx_priv *priv, struct net_device *dev)
{
	dev->header_switch = priv;
	dev->priv_flags |= IFF_SWITCH_HEADER;
	dev->rx_header = ar8216_rx_header;
	dev->tx_header = ar8216_tx_header;
}

/* the switch goes, the device stays: it sends nothing from now on */
static void ar8216_header_gone(struct ar8xxx_priv *priv)
{
	struct net_device *dev = priv->phy ? priv->phy->attached_dev : NULL;

	// Clears the pointer only if it still names this switch; ar8216_tx_header then returns
	// -ENODEV, and received frames are left untouched.
	if (dev && dev->header_switch == priv)
		WRITE_ONCE(dev->header_switch, NULL);
}

static int ar8xxx_phy_probe(struct phy_device *phydev)
{
	struct mii_bus *bus = phydev->mdio.bus;
	struct ar8xxx_priv *priv;
	struct swctl_device *swdev;
	int addr = phydev->mdio.addr;
	int ret;

	// Only these three addresses take part; address 0 stands for the switch as a whole, and a PHY
	// at any other address is declined.
	if (addr != 0 && addr != 3 && addr != 4)
		return -ENODEV;
	if (!ar8xxx_is_possible(bus))
		return -ENODEV;

	// Held through the whole probe so that two PHYs of one chip cannot both miss the list and
	// create the switch twice.
	mutex_lock(&ar8xxx_dev_list_lock);
	list_for_each_entry(priv, &ar8xxx_dev_list, list)
		if (priv->mii_bus == bus)
			goto found;

	priv = ar8xxx_create();
	if (!priv) {
		ret = -ENOMEM;
		goto unlock;
	}
	priv->mii_bus = bus;
	priv->pdev = &phydev->mdio.dev;
	of_property_read_u32(phydev->mdio.dev.of_node, "qca,mib-poll-interval",
			     &priv->mib_poll_interval);
	ret = ar8xxx_id_chip(priv);
	if (!ret)
		ret = ar8xxx_chip_by_version(priv);
	if (!ret)
		ret = ar8xxx_setup_switch(priv);
	if (ret)
		goto free;
	swdev = &priv->dev;
	swdev->alias = dev_name(&bus->dev);
	ret = register_switch(swdev, NULL);
	if (ret)
		goto free;
	ar8xxx_registered(priv);

found:
	// Counts the PHY devices that share this switch. The last one to be removed takes the switch
	// down.
	priv->use_count++;
	// Chips with config_at_probe are started here by the PHY at address 0. The others wait for
	// ar8xxx_phy_config_init, and their PHYs get just the fixup, if the chip has one.
	if (addr == 0 && priv->chip->config_at_probe) {
		priv->phy = phydev;
		ret = ar8xxx_start(priv);
		if (ret)
			goto drop;
	} else if (priv->chip->phy_fixup) {
		priv->chip->phy_fixup(priv, addr);
	}
	phydev->priv = priv;
	mutex_unlock(&ar8xxx_dev_list_lock);
	return 0;

drop:
	// If other PHYs still use the switch it stays registered and only this probe fails. Otherwise
	// the code runs on through the free and unlock labels.
	if (--priv->use_count) {
		mutex_unlock(&ar8xxx_dev_list_lock);
		return ret;
	}
	list_del(&priv->list);
	ar8xxx_mib_stop(priv);
	unregister_switch(&priv->dev);
free:
	ar8xxx_free(priv);
unlock:
	mutex_unlock(&ar8xxx_dev_list_lock);
	return ret;
}

// Drops this PHY's share of the switch. Only the last PHY stops polling, detaches the network
// device's header hooks, unregisters the switch and frees it, all under the list lock so that a
// probe cannot pick it up meanwhile.
static void ar8xxx_phy_remove(struct phy_device *phydev)
{
	struct ar8xxx_priv *priv = phydev->priv;

	if (!priv)
		return;
	phydev->priv = NULL;
	mutex_lock(&ar8xxx_dev_list_lock);
	if (--priv->use_count == 0) {
		list_del(&priv->list);
		ar8xxx_mib_stop(priv);
		ar8216_header_gone(priv);
		unregister_switch(&priv->dev);
		ar8xxx_free(priv);
	}
	mutex_unlock(&ar8xxx_dev_list_lock);
}

static int ar8xxx_phy_config_init(struct phy_device *phydev)
{
	struct ar8xxx_priv *priv = phydev->priv;
	int ret;

	if (!priv)
		return 0;
	// These chips were already started in the probe, so only the interface setting and
	// autonegotiation are left to do.
	if (priv->chip->config_at_probe) {
		int bmcr;

		if (priv->chip->phy_rgmii_set)
			priv->chip->phy_rgmii_set(priv, phydev);

		// A PHY set to a fixed speed must not have autonegotiation turned back on.
		if (phydev->autoneg != AUTONEG_ENABLE)
			return 0;
		bmcr = phy_read(phydev, MII_BMCR);
		if (bmcr < 0)
			return bmcr;
		if (!(bmcr & BMCR_ANENABLE)) {
			pr_info("ANEG disabled, re-enabling ...\n");
			phy_write(phydev, MII_BMCR, bmcr | BMCR_ANENABLE | BMCR_ANRESTART);
		}
		return 0;
	}

	// Set before the start because ar8316_hw_init takes the MAC interface mode from priv->phy.
	priv->phy = phydev;
	if (phydev->mdio.addr == 0) {
		ret = ar8xxx_start(priv);
		if (ret)
			return ret;
		// Only the AR8216 puts its header on CPU port frames, and the hooks need a network device
		// to hang on.
		if (priv->chip == &ar8216_chip && phydev->attached_dev)
			ar8216_header_on(priv, phydev->attached_dev);
		return 0;
	}
	if (priv->chip == &ar8316_chip) {
		/* the fifth PHY serves a MAC of its own */
		priv->dev.ports = 5;
		priv->port4_phy = true;
		// Called directly, as ar8xxx_start would skip it once the switch is initialized. With
		// RGMII the changed port4_phy selects another power-on value, so the register is written
		// again.
		return ar8316_hw_init(priv);
	}
	return 0;
}

static int ar8xxx_phy_get_features(struct phy_device *phydev)
{
	struct ar8xxx_priv *priv = phydev->priv;

	// Starts from the 10 and 100 Mbit/s modes and adds 1000 Mbit/s full duplex only for gigabit
	// chips.
	linkmode_copy(phydev->supported, PHY_BASIC_FEATURES);
	if (priv && ar8xxx_has_gige(priv))
		linkmode_set_bit(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, phydev->supported);
	return 0;
}

// Compares each port with the state seen last time and reports changes. link_up starts out false,
// so ports that are already up are reported on the first call. The caller holds reg_mutex for the
// flush.
static void ar8xxx_check_link_states(struct ar8xxx_priv *priv)
{
	int i;

	for (i = 0; i < priv->dev.ports; i++) {
		bool up = !!(priv->chip->read_port_status(priv, i) & AR8216_PORT_STATUS_LINK_UP);

		if (up == priv->link_up[i])
			continue;
		priv->link_up[i] = up;
		pr_info("Port %d is %s\n", i, up ? "up" : "down");
		// Addresses learned on a port that lost its link are dropped, so a host that moves to
		// another port is not looked for on the old one.
		if (!up)
			priv->chip->atu_flush_port(priv, i);
	}
}

// The PHY at address 0 reports the link between the MAC and the switch, not that of a cable. The
// regular polling of this PHY is also what drives the link check of all ports; the other PHYs get
// the generic handling.
static int ar8xxx_phy_read_status(struct phy_device *phydev)
{
	struct ar8xxx_priv *priv = phydev->priv;
	struct swctl_link link = { 0 };

	if (!priv || phydev->mdio.addr != 0)
		return genphy_read_status(phydev);

	mutex_lock(&priv->reg_mutex);
	ar8xxx_check_link_states(priv);
	mutex_unlock(&priv->reg_mutex);

	// Called after the unlock and takes no lock itself. link was zeroed above, so fields that the
	// call leaves alone read as 0.
	ar8xxx_sw_get_port_link(&priv->dev, AR8216_PORT_CPU, &link);
	phydev->link = link.link;
	if (!link.link)
		return 0;
	phydev->speed = link.speed == 10 || link.speed == 100 || link.speed == 1000 ?
			link.speed : 0;
	phydev->duplex = link.duplex ? DUPLEX_FULL : DUPLEX_HALF;
	phydev->pause = 0;
	phydev->asym_pause = 0;
	if (phydev->attached_dev)
		netif_carrier_on(phydev->attached_dev);
	return 0;
}

// Address 0 stands for the forced CPU port link, so there is nothing to negotiate there.
static int ar8xxx_phy_config_aneg(struct phy_device *phydev)
{
	if (phydev->mdio.addr == 0)
		return 0;
	return genphy_config_aneg(phydev);
}

// Reports success without touching the PHY; ar8xxx_phy_init resets all PHYs of the switch together
// during hardware init.
static int ar8xxx_phy_soft_reset(struct phy_device *phydev)
{
	return 0;
}

static struct phy_driver ar8xxx_phy_driver[] = {
	{
		.phy_id = AR8XXX_PHY_ID,
		.phy_id_mask = AR8XXX_PHY_ID_MASK,
		.name = "Atheros AR8216/AR8236/AR8316",
		.probe = ar8xxx_phy_probe,
		.remove = ar8xxx_phy_remove,
		.config_init = ar8xxx_phy_config_init,
		.get_features = ar8xxx_phy_get_features,
		.config_aneg = ar8xxx_phy_config_aneg,
		.read_status = ar8xxx_phy_read_status,
		.soft_reset = ar8xxx_phy_soft_reset,
	}
};

// Registers the PHY driver and then the MDIO device driver. If the second fails the first is taken
// back, so the module never stays half registered.
static int __init ar8216_init(void)
{
	int ret;

	ret = phy_drivers_register(ar8xxx_phy_driver, ARRAY_SIZE(ar8xxx_phy_driver), THIS_MODULE);
	if (ret)
		return ret;
	ret = mdio_driver_register(&ar8xxx_mdio_driver);
	if (ret)
		phy_drivers_unregister(ar8xxx_phy_driver, ARRAY_SIZE(ar8xxx_phy_driver));
	return ret;
}
module_init(ar8216_init);

MODULE_DESCRIPTION("Atheros/Qualcomm AR8xxx switch chips");
MODULE_LICENSE("GPL");
