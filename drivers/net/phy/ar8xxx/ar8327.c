// SPDX-License-Identifier: GPL-2.0-only
/*
 * AR8327/AR8337: seven ports, a 4096-entry VLAN table with each port's
 * egress tagging per VLAN, EEE on the five PHYs, IGMP snooping and a
 * port's default priority. Configured when found (probe), from the
 * device tree's (register, value) list.
 */
#include <linux/bitfield.h>
#include <linux/delay.h>
#include <linux/of.h>
#include <linux/phy.h>
#include <linux/slab.h>

#include "ar8216.h"

// Puts the switch behind two callback tables: ar8327_chip and ar8337_chip serve the shared family
// code, ar8327_sw_ops serves the swctl framework. ar8327_hw_init has to run first, because it
// allocates the ar8327_data that other handlers dereference and takes in the port status words
// that ar8327_init_port writes later. VLAN membership, port priority and age time are collected in
// memory, and ar8327_sw_hw_apply pushes them to the chip under reg_mutex. The IGMP and EEE setters
// write their registers at once. Commands to the address table and the VLAN table first wait for a
// busy bit to clear.
#define AR8327_REG_PAD0_MODE		0x0004
#define AR8327_REG_MODULE_EN		0x0030
#define   AR8327_MODULE_EN_MIB		BIT(0)
#define AR8327_REG_MIB_FUNC		0x0034
#define AR8327_REG_MAX_FRAME_SIZE	0x0078
#define AR8327_REG_PORT_STATUS(p)	(0x007c + 4 * (p))
#define AR8327_REG_EEE_CTRL		0x0100
// Two bits per PHY with i counted from 0, so port 1 (i = 0) is bit 4 and port 5 (i = 4) is bit 12.
// A set bit turns EEE off.
#define   AR8327_EEE_CTRL_DISABLE_PHY(i) BIT(4 + 2 * (i))
#define AR8327_REG_FRAME_ACK_CTRL0	0x0210
// Four ports share a register, one byte each. Port 5 lands in 0x0214 with its IGMP bits at 8-10,
// mask 0x700.
#define AR8327_REG_FRAME_ACK_CTRL(p)	(AR8327_REG_FRAME_ACK_CTRL0 + 4 * ((p) / 4))
#define   AR8327_FRAME_ACK_IGMP(p)	(GENMASK(2, 0) << (8 * ((p) % 4)))
// The same register that holds the IGMP bits of ports 4-6 (bits 0-18). The v3 bits 24 and 25 lie
// above them, so both users must change it by read-modify-write.
#define AR8327_REG_FRAME_ACK_CTRL1	0x0214
#define   AR8327_FRAME_ACK_IGMP_V3	(BIT(24) | BIT(25))
#define AR8327_REG_PORT_VLAN0(p)	(0x0420 + 8 * (p))
#define   AR8327_PORT_VLAN0_SVID	GENMASK(11, 0)
#define   AR8327_PORT_VLAN0_CVID	GENMASK(27, 16)
#define   AR8327_PORT_VLAN0_CPRI	GENMASK(31, 29)
#define AR8327_REG_PORT_VLAN1(p)	(0x0424 + 8 * (p))
#define   AR8327_PORT_VLAN1_PROP	BIT(6)
#define   AR8327_PORT_VLAN1_OUT_MODE	GENMASK(13, 12)
#define   AR8327_OUT_UNTOUCHED		3
#define AR8327_REG_ATU_DATA0		0x0600
#define AR8327_REG_ATU_DATA1		0x0604
#define   AR8327_ATU_DATA1_PORTS	GENMASK(22, 16)
#define AR8327_REG_ATU_DATA2		0x0608
#define   AR8327_ATU_STATUS		GENMASK(3, 0)
#define AR8327_REG_ATU_FUNC		0x060c
#define   AR8327_ATU_FUNC_OP		GENMASK(3, 0)
#define   AR8327_ATU_OP_FLUSH		1
#define   AR8327_ATU_OP_FLUSH_PORT	5
#define   AR8327_ATU_OP_GET_NEXT	6
#define   AR8327_ATU_FUNC_PORT		GENMASK(11, 8)
#define   AR8327_ATU_FUNC_BUSY		BIT(31)
#define AR8327_REG_VTU_FUNC0		0x0610
// Two bits per port from bit 4 up; port 6 ends at bit 17, clear of the IVL and VALID flags.
#define   AR8327_VTU_FUNC0_EG_MODE(p)	(GENMASK(1, 0) << (4 + 2 * (p)))
#define   AR8327_VTU_EG_UNTAG		1
#define   AR8327_VTU_EG_TAG		2
#define   AR8327_VTU_EG_NOT_MEMBER	3
#define   AR8327_VTU_FUNC0_IVL		BIT(19)
#define   AR8327_VTU_FUNC0_VALID	BIT(20)
#define AR8327_REG_VTU_FUNC1		0x0614
#define   AR8327_VTU_FUNC1_OP		GENMASK(2, 0)
#define   AR8327_VTU_OP_FLUSH		1
#define   AR8327_VTU_OP_LOAD		2
#define   AR8327_VTU_FUNC1_VID		GENMASK(27, 16)
#define   AR8327_VTU_FUNC1_BUSY		BIT(31)
#define AR8327_REG_ARL_CTRL		0x0618
#define AR8327_REG_FWD_CTRL0		0x0620
#define   AR8327_FWD_CTRL0_CPU_PORT_EN	BIT(10)
#define   AR8327_FWD_CTRL0_MIRROR_PORT	GENMASK(7, 4)
#define AR8327_REG_FWD_CTRL1		0x0624
// Seven port bits in each of three bytes, which names ports 0-6 in all three fields.
#define   AR8327_FWD_CTRL1_FLOOD_ALL	0x007f7f7f
#define AR8327_REG_PORT_LOOKUP(p)	(0x0660 + 0xc * (p))
#define   AR8327_PORT_LOOKUP_MEMBER	GENMASK(6, 0)
#define   AR8327_PORT_LOOKUP_IN_MODE	GENMASK(9, 8)
#define   AR8327_IN_PORT_ONLY		0
#define   AR8327_IN_SECURE		3
#define   AR8327_PORT_LOOKUP_STATE	GENMASK(18, 16)
#define   AR8327_PORT_STATE_FORWARD	4
#define   AR8327_PORT_LOOKUP_LEARN	BIT(20)
#define   AR8327_PORT_LOOKUP_ING_MIRROR	BIT(25)
#define AR8327_REG_PORT_HOL_CTRL1(p)	(0x0974 + 8 * (p))
#define   AR8327_PORT_HOL_EG_MIRROR	BIT(16)

#define AR8327_NUM_PORTS		7
// The largest age that still fits the 16-bit field after ar8327_sw_hw_apply rounds it to units of
// 7: (458742 + 3) / 7 = 65535.
#define AR8327_ARL_AGE_MAX		(7 * 0xffff - 3)

/* the chip's own state beside the family's */
struct ar8327_data {
	// Status words for ports 0 and 6 from the device tree, kept for ar8327_init_port. They stay 0
	// when the list has no entry for that port.
	u32 port0_status;
	u32 port6_status;
	// Priority 0-7 per port; ar8327_setup_port puts it in the register on the next apply.
	u8 vlan_prio[AR8327_NUM_PORTS];
	u8 eee_off;			/* PHYs with EEE switched off */
	u8 vlan_tagged[AR8XXX_MAX_VLANS];	/* per VLAN: its tagged members */
};

// Gives NULL until ar8327_hw_init has allocated the state, so callers that dereference the result
// depend on that order.
static struct ar8327_data *ar8327_data(struct ar8xxx_priv *priv)
{
	return priv->chip_data;
}

// Writes the pairs to the chip in list order, except the status words of ports 0 and 6, which are
// stored instead. A missing property, or one shorter than a single pair, gives -EINVAL.
static int ar8327_hw_config_of(struct ar8xxx_priv *priv, struct device_node *np)
{
	struct ar8327_data *data = ar8327_data(priv);
	const __be32 *paddr;
	int len, i;

	paddr = of_get_property(np, "qca,ar8327-initvals", &len);
	// The property length is in bytes here, and one pair takes 8. The cast keeps the comparison
	// signed.
	if (!paddr || len < 2 * (int)sizeof(*paddr))
		return -EINVAL;
	len /= sizeof(*paddr);
	// Now len counts cells: 24 bytes are 6 cells, or 3 pairs. Testing i + 1 ignores a lone last
	// cell, so 5 cells give 2 pairs.
	for (i = 0; i + 1 < len; i += 2) {
		u32 reg = be32_to_cpup(paddr + i);
		u32 val = be32_to_cpup(paddr + i + 1);

		switch (reg) {
		// Held back because ar8327_init_port writes the whole status register of these ports and
		// needs the values at that point.
		case AR8327_REG_PORT_STATUS(0):
			data->port0_status = val;
			break;
		case AR8327_REG_PORT_STATUS(6):
			data->port6_status = val;
			break;
		default:
			ar8xxx_write(priv, reg, val);
		}
	}
	return 0;
}

// With a device-tree node the initvals property is mandatory, and its error ends the setup before
// the PHYs are touched. Without a node the chip keeps its register values and both stored port
// status words stay 0.
static int ar8327_hw_init(struct ar8xxx_priv *priv)
{
	struct device_node *np = priv->pdev ? priv->pdev->of_node : NULL;
	int ret;

	// An earlier allocation is reused, so a repeated call keeps the settings already stored in it.
	// kzalloc starts a new one with no tagged members, priority 0 and EEE marked as on.
	if (!priv->chip_data)
		priv->chip_data = kzalloc(sizeof(struct ar8327_data), GFP_KERNEL);
	if (!priv->chip_data)
		return -ENOMEM;
	if (np) {
		ret = ar8327_hw_config_of(priv, np);
		if (ret)
			return ret;
	}
	// Comes after the register list, so the PHYs are brought up with the chip's configured values
	// in place.
	ar8xxx_phy_init(priv);
	return 0;
}

/* the chip's PHY errata: no hibernation; revision 1's 100BASE-TX rise time */
static void ar8327_phy_fixup(struct ar8xxx_priv *priv, int phy)
{
	if (priv->chip_rev == 1)
		ar8xxx_phy_dbg_write(priv, phy, 0x3d, 0x68a0);
	ar8xxx_phy_dbg_write(priv, phy, 0x0b, 0x3c40);
}

/* RGMII delays of the PHY that serves a MAC directly (AR8337) */
static void ar8337_phy_rgmii_set(struct ar8xxx_priv *priv, struct phy_device *phydev)
{
	int addr = phydev->mdio.addr;

	// The ID mode matches both tests and gets both delays. RXID gets the first write, TXID the
	// second, and other modes leave the PHY as it is.
	if (phydev->interface == PHY_INTERFACE_MODE_RGMII_ID ||
	    phydev->interface == PHY_INTERFACE_MODE_RGMII_RXID)
		ar8xxx_phy_dbg_write(priv, addr, 0x00, 0x82ee);
	if (phydev->interface == PHY_INTERFACE_MODE_RGMII_ID ||
	    phydev->interface == PHY_INTERFACE_MODE_RGMII_TXID)
		ar8xxx_phy_dbg_write(priv, addr, 0x05, 0x3d47);
}

static void ar8327_init_globals(struct ar8xxx_priv *priv)
{
	// Mirror port 0xf lies outside ports 0-6, so mirroring has no destination until
	// ar8327_set_mirror_regs picks one.
	ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL0, AR8327_FWD_CTRL0_MIRROR_PORT,
		   AR8327_FWD_CTRL0_CPU_PORT_EN | FIELD_PREP(AR8327_FWD_CTRL0_MIRROR_PORT, 0xf));
	ar8xxx_write(priv, AR8327_REG_FWD_CTRL1, AR8327_FWD_CTRL1_FLOOD_ALL);
	// The sum is 1528 bytes; the mask limits the change to the low 14 bits of the register.
	ar8xxx_rmw(priv, AR8327_REG_MAX_FRAME_SIZE, 0x3fff, 1518 + 8 + 2);
	ar8xxx_reg_set(priv, AR8327_REG_MODULE_EN, AR8327_MODULE_EN_MIB);
}

// Puts a port in a neutral state with whole-register writes, which also clear its mirror bit and
// priority. The member mask becomes 0, so the port has no forwarding partners until
// ar8327_setup_port fills it in.
static void ar8327_init_port(struct ar8xxx_priv *priv, int port)
{
	struct ar8327_data *data = ar8327_data(priv);
	// Ports 1-5 take their link state from autonegotiation; ports 0 and 6 get the stored
	// device-tree words instead.
	u32 status = AR8216_PORT_STATUS_LINK_AUTO;

	if (port == AR8216_PORT_CPU)
		status = data->port0_status;
	else if (port == 6)
		status = data->port6_status;
	ar8xxx_write(priv, AR8327_REG_PORT_STATUS(port), status);
	ar8xxx_write(priv, AR8327_REG_PORT_VLAN0(port), 0);
	ar8xxx_write(priv, AR8327_REG_PORT_VLAN1(port),
		     FIELD_PREP(AR8327_PORT_VLAN1_OUT_MODE, AR8327_OUT_UNTOUCHED));
	ar8xxx_write(priv, AR8327_REG_PORT_LOOKUP(port), AR8327_PORT_LOOKUP_LEARN |
		     FIELD_PREP(AR8327_PORT_LOOKUP_STATE, AR8327_PORT_STATE_FORWARD));
}

// Sets one port's default VLAN, priority and forwarding partners. In VLAN mode the ingress check
// is the secure one; otherwise the members mask alone decides.
static void ar8327_setup_port(struct ar8xxx_priv *priv, int port, u32 members)
{
	struct ar8327_data *data = ar8327_data(priv);
	// pvid holds an index into the VLAN table, not a VLAN ID. With pvid 3 and vlan_id[3] = 100,
	// the port's default tag is 100.
	u32 vid = priv->vlan_id[priv->pvid[port]];
	u32 mode = priv->vlan ? AR8327_IN_SECURE : AR8327_IN_PORT_ONLY;

	ar8xxx_write(priv, AR8327_REG_PORT_VLAN0(port),
		     FIELD_PREP(AR8327_PORT_VLAN0_SVID, vid) |
		     FIELD_PREP(AR8327_PORT_VLAN0_CVID, vid) |
		     FIELD_PREP(AR8327_PORT_VLAN0_CPRI, data->vlan_prio[port]));
	ar8xxx_write(priv, AR8327_REG_PORT_VLAN1(port), AR8327_PORT_VLAN1_PROP |
		     FIELD_PREP(AR8327_PORT_VLAN1_OUT_MODE, AR8327_OUT_UNTOUCHED));
	// A read-modify-write, because this register also carries the ingress mirror bit, which
	// ar8327_set_mirror_regs owns.
	ar8xxx_rmw(priv, AR8327_REG_PORT_LOOKUP(port),
		   AR8327_PORT_LOOKUP_MEMBER | AR8327_PORT_LOOKUP_IN_MODE |
		   AR8327_PORT_LOOKUP_STATE | AR8327_PORT_LOOKUP_LEARN,
		   FIELD_PREP(AR8327_PORT_LOOKUP_MEMBER, members) |
		   FIELD_PREP(AR8327_PORT_LOOKUP_IN_MODE, mode) |
		   FIELD_PREP(AR8327_PORT_LOOKUP_STATE, AR8327_PORT_STATE_FORWARD) |
		   AR8327_PORT_LOOKUP_LEARN);
}

static u32 ar8327_read_port_status(struct ar8xxx_priv *priv, int port)
{
	return ar8xxx_read(priv, AR8327_REG_PORT_STATUS(port));
}

// Reads the chip's setting rather than eee_off. Ports 0 and 6 have no PHY here and report no EEE;
// an enabled PHY port reports both speeds.
static u32 ar8327_read_port_eee_status(struct ar8xxx_priv *priv, int port)
{
	u32 ctrl;

	if (port < 1 || port > AR8XXX_NUM_PHYS)
		return 0;
	ctrl = ar8xxx_read(priv, AR8327_REG_EEE_CTRL);
	if (ctrl & AR8327_EEE_CTRL_DISABLE_PHY(port - 1))
		return 0;
	return SWCTL_LINK_EEE_100BASET | SWCTL_LINK_EEE_1000BASET;
}

// Runs one address-table command to completion and returns a wait error if either poll times out.
// On return the data registers hold the command's result, which ar8327_get_arl_entry relies on.
static int ar8327_atu_op(struct ar8xxx_priv *priv, u32 op)
{
	int ret;

	// The table must be idle before the function register is written, or a command still in
	// progress would be disturbed.
	ret = ar8216_wait_bit(priv, AR8327_REG_ATU_FUNC, AR8327_ATU_FUNC_BUSY, 0);
	if (ret) {
		pr_err("ar8216: timeout waiting for atu to become ready\n");
		return ret;
	}
	// Command and busy bit go out in a single write, and that write starts the operation. The chip
	// clears the bit when it has finished.
	ar8xxx_write(priv, AR8327_REG_ATU_FUNC, op | AR8327_ATU_FUNC_BUSY);
	return ar8216_wait_bit(priv, AR8327_REG_ATU_FUNC, AR8327_ATU_FUNC_BUSY, 0);
}

static int ar8327_atu_flush(struct ar8xxx_priv *priv)
{
	return ar8327_atu_op(priv, AR8327_ATU_OP_FLUSH);
}

// Port 3 gives the operation word 0x305: the port in bits 8-11 and the command 5 in the low bits.
static int ar8327_atu_flush_port(struct ar8xxx_priv *priv, int port)
{
	return ar8327_atu_op(priv, AR8327_ATU_OP_FLUSH_PORT |
			     FIELD_PREP(AR8327_ATU_FUNC_PORT, port));
}

// Steps through the address table one entry per call. It returns 0 with an entry, -ENOENT at the
// end of the table, or the wait error; mac and ports are written on success alone.
static int ar8327_get_arl_entry(struct ar8xxx_priv *priv, u8 *mac, u32 *ports, bool first)
{
	u32 d0, d1, d2;
	int ret;

	// Zeroed data registers start the walk at the beginning. Later calls leave them alone, since
	// the chip searches on from the entry they still hold, so nothing else may write them between
	// calls.
	if (first) {
		ar8xxx_write(priv, AR8327_REG_ATU_DATA0, 0);
		ar8xxx_write(priv, AR8327_REG_ATU_DATA1, 0);
		ar8xxx_write(priv, AR8327_REG_ATU_DATA2, 0);
	}
	ret = ar8327_atu_op(priv, AR8327_ATU_OP_GET_NEXT);
	if (ret)
		return ret;
	d0 = ar8xxx_read(priv, AR8327_REG_ATU_DATA0);
	d1 = ar8xxx_read(priv, AR8327_REG_ATU_DATA1);
	d2 = ar8xxx_read(priv, AR8327_REG_ATU_DATA2);
	// A status of 0 marks the end of the table, not a usable entry.
	if (!FIELD_GET(AR8327_ATU_STATUS, d2))
		return -ENOENT;
	*ports = FIELD_GET(AR8327_ATU_DATA1_PORTS, d1);
	// The address is split over two words, first byte highest. With d1 = 0x0004aabb and d0 =
	// 0xccddeeff the port mask is 0x04 (port 2) and the address aa:bb:cc:dd:ee:ff; assigning to u8
	// drops the upper bits.
	mac[0] = d1 >> 8;
	mac[1] = d1;
	mac[2] = d0 >> 24;
	mac[3] = d0 >> 16;
	mac[4] = d0 >> 8;
	mac[5] = d0;
	return 0;
}

// Waits for the previous VLAN-table command but not for its own, so the next call's wait covers
// that. If the table stays busy the command is dropped and the caller is not told.
static void ar8327_vtu_op(struct ar8xxx_priv *priv, u32 op, u32 val)
{
	if (ar8216_wait_bit(priv, AR8327_REG_VTU_FUNC1, AR8327_VTU_FUNC1_BUSY, 0))
		return;
	// The entry's contents must be in place before the write to VTU_FUNC1, which starts the load.
	// A flush needs no contents.
	if (FIELD_GET(AR8327_VTU_FUNC1_OP, op) == AR8327_VTU_OP_LOAD)
		ar8xxx_write(priv, AR8327_REG_VTU_FUNC0, val);
	ar8xxx_write(priv, AR8327_REG_VTU_FUNC1, op | AR8327_VTU_FUNC1_BUSY);
}

static void ar8327_vtu_flush(struct ar8xxx_priv *priv)
{
	ar8327_vtu_op(priv, AR8327_VTU_OP_FLUSH, 0);
}

// Builds one table entry from the two port masks. Ports outside members are marked as non-members
// even if their tagged bit is set.
static void ar8327_vtu_load(struct ar8xxx_priv *priv, u32 vid, u32 members, u32 tagged)
{
	u32 val = AR8327_VTU_FUNC0_VALID | AR8327_VTU_FUNC0_IVL;
	int i;

	for (i = 0; i < AR8327_NUM_PORTS; i++) {
		u32 mode = AR8327_VTU_EG_NOT_MEMBER;

		if (members & BIT(i))
			mode = (tagged & BIT(i)) ? AR8327_VTU_EG_TAG : AR8327_VTU_EG_UNTAG;
		// Members 0x07 with tagged 0x01 give mode 2 for port 0, 1 for ports 1 and 2, and 3 for
		// ports 3-6: 0x3fd60, or 0x1bfd60 with VALID and IVL.
		val |= mode << (4 + 2 * i);
	}
	ar8327_vtu_op(priv, AR8327_VTU_OP_LOAD | FIELD_PREP(AR8327_VTU_FUNC1_VID, vid), val);
}

// Has no tagging argument, so members leave untagged. ar8327_sw_hw_apply calls ar8327_vtu_load
// directly to pass the tagged mask.
static void ar8327_vtu_load_vlan(struct ar8xxx_priv *priv, u32 vid, u32 port_mask)
{
	ar8327_vtu_load(priv, vid, port_mask, 0);
}

// Removes the old mirror setup from every port before adding the new one, so a changed source port
// leaves no stale bit behind. With both directions off, a port out of range, or source equal to
// monitor, mirroring ends up disabled.
static void ar8327_set_mirror_regs(struct ar8xxx_priv *priv)
{
	int port;

	// The destination goes first, so nothing is copied while the per-port bits are being cleared.
	ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL0, AR8327_FWD_CTRL0_MIRROR_PORT,
		   FIELD_PREP(AR8327_FWD_CTRL0_MIRROR_PORT, 0xf));
	for (port = 0; port < AR8327_NUM_PORTS; port++) {
		ar8xxx_reg_clear(priv, AR8327_REG_PORT_LOOKUP(port), AR8327_PORT_LOOKUP_ING_MIRROR);
		ar8xxx_reg_clear(priv, AR8327_REG_PORT_HOL_CTRL1(port), AR8327_PORT_HOL_EG_MIRROR);
	}
	if (!priv->mirror_rx && !priv->mirror_tx)
		return;
	if (priv->source_port >= priv->dev.ports || priv->monitor_port >= priv->dev.ports ||
	    priv->source_port == priv->monitor_port)
		return;
	ar8xxx_rmw(priv, AR8327_REG_FWD_CTRL0, AR8327_FWD_CTRL0_MIRROR_PORT,
		   FIELD_PREP(AR8327_FWD_CTRL0_MIRROR_PORT, priv->monitor_port));
	if (priv->mirror_rx)
		ar8xxx_reg_set(priv, AR8327_REG_PORT_LOOKUP(priv->source_port),
			       AR8327_PORT_LOOKUP_ING_MIRROR);
	if (priv->mirror_tx)
		ar8xxx_reg_set(priv, AR8327_REG_PORT_HOL_CTRL1(priv->source_port),
			       AR8327_PORT_HOL_EG_MIRROR);
}

/* VLAN ports: tagging is per VLAN on this chip */

static int ar8327_sw_get_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	struct ar8327_data *data = ar8327_data(priv);
	u8 ports;
	int i;

	if (val->port_vlan < 0 || val->port_vlan >= dev->vlans)
		return -EINVAL;
	// The stored configuration, which can differ from the chip until the next apply.
	ports = priv->vlan_table[val->port_vlan];
	val->len = 0;
	for (i = 0; i < dev->ports; i++) {
		struct swctl_port *p;

		if (!(ports & BIT(i)))
			continue;
		// Entries are packed without gaps, so the caller's array needs room for up to dev->ports
		// of them.
		p = &val->value.ports[val->len++];
		p->id = i;
		p->flags = (data->vlan_tagged[val->port_vlan] & BIT(i)) ?
			   BIT(SWCTL_PORT_FLAG_TAGGED) : 0;
	}
	return 0;
}

// Replaces a VLAN's port list in memory; the chip changes on the next apply. An empty list is
// accepted and leaves the VLAN without members, so the apply skips it.
static int ar8327_sw_set_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	struct ar8327_data *data = ar8327_data(priv);
	u8 members = 0, tagged = 0;
	int i;

	if (val->port_vlan < 0 || val->port_vlan >= dev->vlans || val->len > dev->ports)
		return -EINVAL;
	// Checks the whole list before storing anything, so a bad port ID leaves the old configuration
	// intact.
	for (i = 0; i < val->len; i++) {
		struct swctl_port *p = &val->value.ports[i];

		if (p->id >= dev->ports)
			return -EINVAL;
		members |= BIT(p->id);
		if (p->flags & BIT(SWCTL_PORT_FLAG_TAGGED))
			tagged |= BIT(p->id);
	}
	// An untagged member also takes this VLAN as its default. Listing a port untagged in VLAN 3
	// and then in VLAN 5 leaves its pvid at 5; a tagged member keeps the pvid it had.
	for (i = 0; i < val->len; i++) {
		struct swctl_port *p = &val->value.ports[i];

		if (!(p->flags & BIT(SWCTL_PORT_FLAG_TAGGED)))
			priv->pvid[p->id] = val->port_vlan;
	}
	priv->vlan_table[val->port_vlan] = members;
	data->vlan_tagged[val->port_vlan] = tagged;
	return 0;
}

// Rebuilds the chip's VLAN table, port setup, mirroring and age time from memory. reg_mutex covers
// the whole sequence, so attribute handlers that take it cannot interleave their register changes.
static int ar8327_sw_hw_apply(struct swctl_device *dev)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	struct ar8327_data *data = ar8327_data(priv);
	u8 portmask[AR8XXX_NUM_PORTS];
	int i;

	mutex_lock(&priv->reg_mutex);
	// Flushing first removes VLANs that lost their members, since the loop below loads just those
	// that have some.
	ar8327_vtu_flush(priv);
	// Fills portmask, which ar8327_setup_port needs for each port further down.
	ar8xxx_vlan_members(priv, portmask);
	if (priv->vlan) {
		// The loop index is the table slot, while the chip is given the VLAN ID stored for it.
		for (i = 0; i < dev->vlans; i++)
			if (priv->vlan_table[i])
				ar8327_vtu_load(priv, priv->vlan_id[i], priv->vlan_table[i],
						data->vlan_tagged[i]);
	}
	for (i = 0; i < dev->ports; i++)
		ar8327_setup_port(priv, i, portmask[i]);
	// Runs after the ports are set up, since it edits the same lookup registers.
	ar8327_set_mirror_regs(priv);
	// Rounds to the nearest multiple of 7 seconds: 300 becomes 303 / 7 = 43, which is 301 seconds.
	ar8xxx_rmw(priv, AR8327_REG_ARL_CTRL, 0xffff, (priv->arl_age_time + 3) / 7);
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

static int ar8327_sw_reset_switch(struct swctl_device *dev)
{
	struct ar8327_data *data = ar8327_data(swdev_to_ar8xxx(dev));

	// The shared reset has no knowledge of this chip's private tables, so they are cleared here
	// before it runs.
	memset(data->vlan_tagged, 0, sizeof(data->vlan_tagged));
	memset(data->vlan_prio, 0, sizeof(data->vlan_prio));
	return ar8xxx_sw_reset_switch(dev);
}

/* the chip's own attributes */

static int ar8327_sw_set_arl_age_time(struct swctl_device *dev, const struct swctl_attribute *attr,
				      struct swctl_value *val)
{
	// A larger value would overflow the 16-bit register field. The attribute entry sets no .max,
	// so the upper limit is enforced here.
	if (val->value.i > AR8327_ARL_AGE_MAX)
		return -EINVAL;
	swdev_to_ar8xxx(dev)->arl_age_time = val->value.i;
	return 0;
}

static int ar8327_sw_get_arl_age_time(struct swctl_device *dev, const struct swctl_attribute *attr,
				      struct swctl_value *val)
{
	val->value.i = swdev_to_ar8xxx(dev)->arl_age_time;
	return 0;
}

// True only when all three bits of the port are set; a partial setting counts as off.
static bool ar8327_port_igmp(struct ar8xxx_priv *priv, int port)
{
	u32 mask = AR8327_FRAME_ACK_IGMP(port);

	return (ar8xxx_read(priv, AR8327_REG_FRAME_ACK_CTRL(port)) & mask) == mask;
}

static void ar8327_set_port_igmp(struct ar8xxx_priv *priv, int port, bool on)
{
	u32 mask = AR8327_FRAME_ACK_IGMP(port);

	ar8xxx_rmw(priv, AR8327_REG_FRAME_ACK_CTRL(port), mask, on ? mask : 0);
}

static int ar8327_sw_set_igmp_snooping(struct swctl_device *dev, const struct swctl_attribute *attr,
				       struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	int port;

	if (val->value.i > 1)
		return -EINVAL;
	mutex_lock(&priv->reg_mutex);
	// The CPU port is left out, here and in the getter.
	for (port = 0; port < dev->ports; port++)
		if (port != AR8216_PORT_CPU)
			ar8327_set_port_igmp(priv, port, val->value.i);
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

static int ar8327_sw_get_igmp_snooping(struct swctl_device *dev, const struct swctl_attribute *attr,
				       struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	int port;

	// Starts from 1 and drops to 0 at the first port found off, so a mix of settings reads as 0.
	val->value.i = 1;
	mutex_lock(&priv->reg_mutex);
	for (port = 0; port < dev->ports; port++)
		if (port != AR8216_PORT_CPU && !ar8327_port_igmp(priv, port))
			val->value.i = 0;
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

static int ar8327_sw_set_igmp_v3(struct swctl_device *dev, const struct swctl_attribute *attr,
				 struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (val->value.i > 1)
		return -EINVAL;
	mutex_lock(&priv->reg_mutex);
	ar8xxx_rmw(priv, AR8327_REG_FRAME_ACK_CTRL1, AR8327_FRAME_ACK_IGMP_V3,
		   val->value.i ? AR8327_FRAME_ACK_IGMP_V3 : 0);
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

static int ar8327_sw_get_igmp_v3(struct swctl_device *dev, const struct swctl_attribute *attr,
				 struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	mutex_lock(&priv->reg_mutex);
	// Either of the two bits counts as enabled, while the setter changes both together.
	val->value.i = !!(ar8xxx_read(priv, AR8327_REG_FRAME_ACK_CTRL1) & AR8327_FRAME_ACK_IGMP_V3);
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

static int ar8327_sw_set_port_igmp_snooping(struct swctl_device *dev,
					    const struct swctl_attribute *attr,
					    struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (val->port_vlan < 0 || val->port_vlan >= dev->ports || val->value.i > 1)
		return -EINVAL;
	mutex_lock(&priv->reg_mutex);
	ar8327_set_port_igmp(priv, val->port_vlan, val->value.i);
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

static int ar8327_sw_get_port_igmp_snooping(struct swctl_device *dev,
					    const struct swctl_attribute *attr,
					    struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (val->port_vlan < 0 || val->port_vlan >= dev->ports)
		return -EINVAL;
	mutex_lock(&priv->reg_mutex);
	val->value.i = ar8327_port_igmp(priv, val->port_vlan);
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

// Records the choice in eee_off and writes it to the chip at once, without waiting for an apply.
// Port 3 uses bit 2 of eee_off and bit 8 of the register.
static int ar8327_sw_set_eee(struct swctl_device *dev, const struct swctl_attribute *attr,
			     struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	struct ar8327_data *data = ar8327_data(priv);
	int port = val->port_vlan;

	/* the five PHYs are ports 1-5 */
	if (port < 1 || port > AR8XXX_NUM_PHYS || val->value.i > 1)
		return -EINVAL;
	if (val->value.i)
		data->eee_off &= ~BIT(port - 1);
	else
		data->eee_off |= BIT(port - 1);
	mutex_lock(&priv->reg_mutex);
	// The register bit disables EEE, so enabling clears it.
	ar8xxx_rmw(priv, AR8327_REG_EEE_CTRL, AR8327_EEE_CTRL_DISABLE_PHY(port - 1),
		   val->value.i ? 0 : AR8327_EEE_CTRL_DISABLE_PHY(port - 1));
	mutex_unlock(&priv->reg_mutex);
	return 0;
}

static int ar8327_sw_get_eee(struct swctl_device *dev, const struct swctl_attribute *attr,
			     struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
	int port = val->port_vlan;

	if (port < 1 || port > AR8XXX_NUM_PHYS)
		return -EINVAL;
	// Answers from eee_off without reading the chip; a set bit means off, hence the negation.
	val->value.i = !(ar8327_data(priv)->eee_off & BIT(port - 1));
	return 0;
}

static int ar8327_sw_set_vlan_prio(struct swctl_device *dev, const struct swctl_attribute *attr,
				   struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (val->port_vlan < 0 || val->port_vlan >= dev->ports || val->value.i > 7)
		return -EINVAL;
	// Held in memory until the next apply. The limit of 7 matches the 3-bit CPRI field it ends up
	// in.
	ar8327_data(priv)->vlan_prio[val->port_vlan] = val->value.i;
	return 0;
}

static int ar8327_sw_get_vlan_prio(struct swctl_device *dev, const struct swctl_attribute *attr,
				   struct swctl_value *val)
{
	struct ar8xxx_priv *priv = swdev_to_ar8xxx(dev);

	if (val->port_vlan < 0 || val->port_vlan >= dev->ports)
		return -EINVAL;
	val->value.i = ar8327_data(priv)->vlan_prio[val->port_vlan];
	return 0;
}

// The argument 6 is the highest port number, used as the mirror ports' limit. The macro ends with
// its own comma, so none follows it.
static const struct swctl_attribute ar8327_sw_attr_globals[] = {
	AR8XXX_GLOBAL_ATTRS(6)
	{ .type = SWCTL_TYPE_INT, .name = "arl_age_time", .description = "ARL age time (secs)",
	  .set = ar8327_sw_set_arl_age_time, .get = ar8327_sw_get_arl_age_time },
	{ .type = SWCTL_TYPE_STRING, .name = "arl_table", .description = "Get ARL table",
	  .get = ar8xxx_sw_get_arl_table },
	{ .type = SWCTL_TYPE_NOVAL, .name = "flush_arl_table", .description = "Flush ARL table",
	  .set = ar8xxx_sw_set_flush_arl_table },
	{ .type = SWCTL_TYPE_INT, .name = "igmp_snooping", .description = "Enable IGMP Snooping",
	  .set = ar8327_sw_set_igmp_snooping, .get = ar8327_sw_get_igmp_snooping, .max = 1 },
	{ .type = SWCTL_TYPE_INT, .name = "igmp_v3", .description = "Enable IGMPv3 support",
	  .set = ar8327_sw_set_igmp_v3, .get = ar8327_sw_get_igmp_v3, .max = 1 },
};

// Handlers for these entries find the port number in val->port_vlan.
static const struct swctl_attribute ar8327_sw_attr_port[] = {
	{ .type = SWCTL_TYPE_NOVAL, .name = "reset_mib",
	  .description = "Reset single port MIB counters", .set = ar8xxx_sw_set_port_reset_mib },
	{ .type = SWCTL_TYPE_STRING, .name = "mib", .description = "Get port's MIB counters",
	  .get = ar8xxx_sw_get_port_mib },
	{ .type = SWCTL_TYPE_INT, .name = "enable_eee", .description = "Enable EEE PHY sleep mode",
	  .set = ar8327_sw_set_eee, .get = ar8327_sw_get_eee, .max = 1 },
	{ .type = SWCTL_TYPE_NOVAL, .name = "flush_arl_table",
	  .description = "Flush port's ARL table entries", .set = ar8xxx_sw_set_flush_port_arl_table },
	{ .type = SWCTL_TYPE_INT, .name = "igmp_snooping",
	  .description = "Enable port's IGMP Snooping",
	  .set = ar8327_sw_set_port_igmp_snooping, .get = ar8327_sw_get_port_igmp_snooping,
	  .max = 1 },
	{ .type = SWCTL_TYPE_INT, .name = "vlan_prio",
	  .description = "Port VLAN default priority (VLAN PCP) (0-7)",
	  .set = ar8327_sw_set_vlan_prio, .get = ar8327_sw_get_vlan_prio, .max = 7 },
};

static const struct swctl_attribute ar8327_sw_attr_vlan[] = {
	{ .type = SWCTL_TYPE_INT, .name = "vid", .description = "VLAN ID (0-4094)",
	  .set = ar8xxx_sw_set_vid, .get = ar8xxx_sw_get_vid, .max = 4094 },
};

// VLAN ports, apply and reset use this chip's own versions because tagging is kept per VLAN in
// ar8327_data; the other operations are the family's.
static const struct swctl_driver_ops ar8327_sw_ops = {
	.attr_global = { .attr = ar8327_sw_attr_globals, .n_attr = ARRAY_SIZE(ar8327_sw_attr_globals) },
	.attr_port = { .attr = ar8327_sw_attr_port, .n_attr = ARRAY_SIZE(ar8327_sw_attr_port) },
	.attr_vlan = { .attr = ar8327_sw_attr_vlan, .n_attr = ARRAY_SIZE(ar8327_sw_attr_vlan) },
	.get_vlan_ports = ar8327_sw_get_vlan_ports,
	.set_vlan_ports = ar8327_sw_set_vlan_ports,
	.get_port_pvid = ar8xxx_sw_get_pvid,
	.set_port_pvid = ar8xxx_sw_set_pvid,
	.apply_config = ar8327_sw_hw_apply,
	.reset_switch = ar8327_sw_reset_switch,
	.get_port_link = ar8xxx_sw_get_port_link,
	.get_port_stats = ar8xxx_sw_get_port_stats,
};

// Initialisers common to both chips; the last has no comma, so the user adds it. ARRAY_SIZE works
// on ar8236_mibs because the header declares it with its length, which must stay so.
#define AR8327_COMMON \
	.caps = AR8XXX_CAP_GIGE | AR8XXX_CAP_MIB_COUNTERS, \
	.config_at_probe = true, \
	.mii_lo_first = true, \
	.reg_port_stats_start = 0x1000, \
	.reg_port_stats_length = 0x100, \
	.reg_arl_ctrl = AR8327_REG_ARL_CTRL, \
	.hw_init = ar8327_hw_init, \
	.vlans = AR8XXX_MAX_VLANS, \
	.ports = AR8327_NUM_PORTS, \
	.swops = &ar8327_sw_ops, \
	.init_globals = ar8327_init_globals, \
	.init_port = ar8327_init_port, \
	.setup_port = ar8327_setup_port, \
	.read_port_status = ar8327_read_port_status, \
	.read_port_eee_status = ar8327_read_port_eee_status, \
	.atu_flush = ar8327_atu_flush, \
	.atu_flush_port = ar8327_atu_flush_port, \
	.vtu_flush = ar8327_vtu_flush, \
	.vtu_load_vlan = ar8327_vtu_load_vlan, \
	.phy_fixup = ar8327_phy_fixup, \
	.set_mirror_regs = ar8327_set_mirror_regs, \
	.get_arl_entry = ar8327_get_arl_entry, \
	.sw_hw_apply = ar8327_sw_hw_apply, \
	.mib_decs = ar8236_mibs, \
	.num_mibs = ARRAY_SIZE(ar8236_mibs), \
	.mib_func = AR8327_REG_MIB_FUNC, \
	.mib_rxb_id = 15, \
	.mib_txb_id = 31

const struct ar8xxx_chip ar8327_chip = {
	AR8327_COMMON,
	.name = "Atheros AR8327",
};

// Differs from ar8327_chip by its name and the RGMII delay hook, which is NULL there.
const struct ar8xxx_chip ar8337_chip = {
	AR8327_COMMON,
	.name = "Atheros AR8337",
	.phy_rgmii_set = ar8337_phy_rgmii_set,
};
