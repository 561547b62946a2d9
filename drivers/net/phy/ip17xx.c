// SPDX-License-Identifier: GPL-2.0-only
/*
 * IC+ IP175A, IP175C, IP175D and IP178C switches, found through the PHY id
 * of their first port and published through the switch configuration
 * framework. The chip is reached by plain MDIO reads and writes to its PHY
 * addresses (0-4 for the ports, 20-24 on the IP175D, 29-31 for the switch
 * core); every register the driver programs is named in the model's
 * register table, where a model lacks one it is left out.
 */
#include <linux/delay.h>
#include <linux/kernel.h>
#include <linux/mii.h>
#include <linux/module.h>
#include <linux/phy.h>
#include <linux/slab.h>

#include "swctl.h"

// Drives a small Ethernet switch over MDIO from one table of register addresses per model. Probing
// the PHY at address 0 picks the table, allocates the state, resets the chip and registers the
// switch with the configuration framework. The VLAN, tagging and primary VLAN setters change only
// the cached state; ip17xx_write_vlans, reached through apply, reset and the enable_vlan
// attribute, turns the whole cache into register values. The link attribute and the raw register
// window go straight to the bus instead. The phy_driver callbacks at the end report a fixed link
// for the PHY device that stands for the switch.
#define IP17XX_MAX_PORTS	9
#define IP17XX_VLANS		16
#define IP17XX_ID		0x90C3

struct ip17xx_reg {
	s8 phy;
	s8 reg;
};

/* 0.0 is port 0's control register, never one of the switch's: it marks a register the model lacks */
#define R(p, r)		{ p, r }
// A field left out of a model's initializer is zero in both halves, so it tests as lacking without
// being spelled out. Register 0 of a nonzero PHY address, such as 29.0, still counts as present.
#define HAS(r)		((r).phy || (r).reg)

struct ip17xx_state;

/*
 * A model's register table. The IP175C-style models (IP175A, IP175C,
 * IP178C) index their VLAN table by the VLAN index itself and forward by
 * a port mask per port, derived from the VLAN table; the IP175D carries a
 * VLAN id per table entry and forwards by the table alone.
 */
struct ip17xx_model {
	// The model tables are const and shared; anything that changes at run time belongs in
	// ip17xx_state.
	const char *name;
	int ports;
	// In each table this is ports - 1. ip17xx_reset relies on that when it stops its PHY loop one
	// port short.
	int cpu_port;
	bool vid_table;			/* IP175D: a VLAN id per entry */

	struct ip17xx_reg reset_reg;
	u16 reset_val;
	struct ip17xx_reg mode_reg;	/* bit 0: VLAN mode on */
	struct ip17xx_reg add_tag;	/* one bit per port: insert tags */
	struct ip17xx_reg rem_tag;	/* one bit per port: strip tags */
	struct ip17xx_reg vlan_count;	/* IP175C-style: VLANs in use */
	struct ip17xx_reg port_mask[IP17XX_MAX_PORTS];
	struct ip17xx_reg pvid[IP17XX_MAX_PORTS];
	struct ip17xx_reg members[IP17XX_VLANS];
	struct ip17xx_reg vid[IP17XX_VLANS];	/* IP175D: 0x1000 | vid while valid */

	// Optional; ip17xx_reset calls it after clearing the cached state and before writing the VLAN
	// registers.
	int (*model_reset)(struct ip17xx_state *st);
};

// The values are also those of the "tagged" port attribute, so their order is visible to the user.
// TAG_LEAVE must stay the largest, since ip17xx_set_tagged uses it as the upper bound.
enum { TAG_UNTAG, TAG_ADD, TAG_LEAVE };

// One switch: the framework's device embedded beside the cached configuration. The framework's
// callbacks get only the embedded dev and come back here through to_state, so the allocation must
// outlive the registration.
struct ip17xx_state {
	struct swctl_device dev;
	struct mii_bus *bus;
	const struct ip17xx_model *model;
	u8 revision;

	bool vlan_mode;
	// Port bitmask per table entry, bit n for port n. Nine ports on the IP178C need more than
	// eight bits; zero means the entry is unused.
	u16 members[IP17XX_VLANS];
	// Starts as the entry's own index; it reaches the chip only on a model with vid_table set.
	u16 vids[IP17XX_VLANS];
	// Holds a table index on every model, not a VLAN id; ip17xx_write_vlans translates it where
	// the register wants an id.
	u16 pvid[IP17XX_MAX_PORTS];
	// Kept per port, not per VLAN: a port has the same tagging in all VLANs it belongs to, and the
	// last setter wins.
	u8 tag_mode[IP17XX_MAX_PORTS];

	/* the raw register window: "phy", "reg", "val" */
	u8 win_phy, win_reg;
};

#define to_state(d) container_of(d, struct ip17xx_state, dev)

static int ip17xx_read(struct ip17xx_state *st, struct ip17xx_reg r)
{
	// A lacking register reads as 0 and must not reach the bus, where 0.0 would address port 0's
	// control register.
	if (!HAS(r))
		return 0;
	return mdiobus_read(st->bus, r.phy, r.reg);
}

static int ip17xx_write(struct ip17xx_state *st, struct ip17xx_reg r, u16 val)
{
	// Writing a lacking register counts as success, so callers can run the same sequence for each
	// model without asking which registers it has. Without this test the value would land in port
	// 0's control register.
	if (!HAS(r))
		return 0;
	return mdiobus_write(st->bus, r.phy, r.reg, val);
}

/* registers in a row: one per port, one per VLAN */
#define PORT_REGS(p, b) { R(p, b), R(p, b + 1), R(p, b + 2), R(p, b + 3), R(p, b + 4), \
			  R(p, b + 5), R(p, b + 6), R(p, b + 7), R(p, b + 8) }
// The rows are written at full length whatever the model's port count. With PORT_REGS(30, 8) the
// ninth entry is 30.16, which is also the first member register, so loops over ports must stop at
// the model's own count.
#define TABLE_REGS(p, b) { R(p, b), R(p, b + 1), R(p, b + 2), R(p, b + 3), \
			   R(p, b + 4), R(p, b + 5), R(p, b + 6), R(p, b + 7), \
			   R(p, b + 8), R(p, b + 9), R(p, b + 10), R(p, b + 11), \
			   R(p, b + 12), R(p, b + 13), R(p, b + 14), R(p, b + 15) }

/* the IP175C-style models' VLAN registers */
#define IP175C_STYLE					\
	.mode_reg = R(29, 23),				\
	.add_tag = R(29, 24),				\
	.rem_tag = R(29, 25),				\
	.vlan_count = R(29, 26),			\
	.port_mask = PORT_REGS(29, 0),			\
	.members = TABLE_REGS(30, 16)

/* the IP175D keeps its entries invalid until a VLAN has members */
static int ip175d_reset(struct ip17xx_state *st)
{
	int i, err;

	// Writing 0 clears the 0x1000 bit that marks an entry valid, so no entry matches while the
	// rest of the table is rewritten.
	for (i = 0; i < IP17XX_VLANS; i++) {
		err = ip17xx_write(st, st->model->vid[i], 0);
		if (err)
			return err;
	}
	return 0;
}

static const struct ip17xx_model ip175a = {
	.name = "IC+ IP175A",
	.ports = 5,
	.cpu_port = 4,
	IP175C_STYLE,
	.pvid = PORT_REGS(30, 8),
};

static const struct ip17xx_model ip175c = {
	.name = "IC+ IP175C",
	.ports = 6,
	.cpu_port = 5,
	.reset_reg = R(30, 0),
	.reset_val = 0x175C,
	IP175C_STYLE,
	.pvid = PORT_REGS(30, 8),
};

static const struct ip17xx_model ip178c = {
	.name = "IC+ IP178C",
	.ports = 9,
	.cpu_port = 8,
	.reset_reg = R(30, 0),
	.reset_val = 0x178C,
	IP175C_STYLE,
	.pvid = PORT_REGS(31, 0),
};

static const struct ip17xx_model ip175d = {
	.name = "IC+ IP175D",
	.ports = 6,
	.cpu_port = 5,
	.vid_table = true,
	.reset_reg = R(20, 2),
	.reset_val = 0x175D,
	.mode_reg = R(22, 10),
	.add_tag = R(22, 8),
	.rem_tag = R(22, 9),
	.pvid = PORT_REGS(22, 16),
	.members = TABLE_REGS(24, 0),
	.vid = TABLE_REGS(23, 0),
	.model_reset = ip175d_reset,
};

/* the chip's registers from the driver's state */

static int ip17xx_write_vlans(struct ip17xx_state *st)
{
	// Writes the complete VLAN setup from the cache: tagging, table, forwarding masks, primary
	// VLANs, then the mode bit. With VLAN mode off, the same registers get neutral values instead
	// of being skipped. The first bus error ends the run with later registers unwritten; the cache
	// is untouched, so another apply writes everything again.
	const struct ip17xx_model *m = st->model;
	u16 add = 0, rem = 0, mask;
	int i, j, used = 0, err;

	// TAG_LEAVE sets neither bit. With port 0 on TAG_UNTAG, port 5 on TAG_ADD and the others on
	// TAG_LEAVE, add is 0x20 and rem is 0x01.
	for (i = 0; i < m->ports; i++) {
		if (st->tag_mode[i] == TAG_ADD)
			add |= BIT(i);
		else if (st->tag_mode[i] == TAG_UNTAG)
			rem |= BIT(i);
	}
	err = ip17xx_write(st, m->add_tag, st->vlan_mode ? add : 0);
	if (!err)
		err = ip17xx_write(st, m->rem_tag, st->vlan_mode ? rem : 0);
	if (err)
		return err;

	for (i = 0; i < IP17XX_VLANS; i++) {
		// The count is the highest used index plus one, not the number of filled entries, because
		// the index is the VLAN on these models: with only entries 1 and 3 filled it is 4.
		if (st->vlan_mode && st->members[i])
			used = i + 1;
		err = ip17xx_write(st, m->members[i], st->vlan_mode ? st->members[i] : 0);
		if (err)
			return err;
		if (m->vid_table) {
			// An entry without members is written as 0 and so stays invalid, even if it has an id.
			// With members and id 100 the value is 0x1064.
			u16 v = st->vlan_mode && st->members[i] ? 0x1000 | st->vids[i] : 0;

			err = ip17xx_write(st, m->vid[i], v);
			if (err)
				return err;
		}
	}
	err = ip17xx_write(st, m->vlan_count, used);
	if (err)
		return err;

	for (i = 0; i < m->ports; i++) {
		if (!st->vlan_mode) {
			// With VLANs off each port may reach all ports: 0x1F for five ports, 0x1FF for nine.
			mask = GENMASK(m->ports - 1, 0);
		} else {
			mask = 0;
			// A port may forward to the members of every VLAN it is in. With VLAN 1 on ports 0, 1
			// and 5 (0x23) and VLAN 2 on ports 2 and 5 (0x24), port 0 gets 0x23 and port 5 gets
			// 0x27. A port in no VLAN gets 0 and reaches nobody.
			for (j = 0; j < IP17XX_VLANS; j++)
				if (st->members[j] & BIT(i))
					mask |= st->members[j];
		}
		err = ip17xx_write(st, m->port_mask[i], mask);
		if (!err)
			err = ip17xx_write(st, m->pvid[i], !st->vlan_mode ? 0 :
					   m->vid_table ? st->vids[st->pvid[i]] : st->pvid[i]);
		if (err)
			return err;
	}
	// The mode bit goes last, so VLAN mode comes on only after the table and masks have been
	// written.
	return ip17xx_write(st, m->mode_reg, st->vlan_mode ? 1 : 0);
}

static void ip17xx_clear_vlans(struct ip17xx_state *st)
{
	int i;

	// Touches the cache only; callers follow with ip17xx_write_vlans to bring the chip in line.
	// Tag modes are left alone here, and ip17xx_reset sets them itself.
	memset(st->members, 0, sizeof(st->members));
	for (i = 0; i < IP17XX_VLANS; i++)
		st->vids[i] = i;
	memset(st->pvid, 0, sizeof(st->pvid));
}

static int ip17xx_reset(struct swctl_device *dev)
{
	struct ip17xx_state *st = to_state(dev);
	const struct ip17xx_model *m = st->model;
	int i, err;

	// The IP175A's table names no reset register, so for it the chip-wide reset and the wait are
	// skipped and only the port PHYs are reset.
	if (HAS(m->reset_reg)) {
		err = ip17xx_write(st, m->reset_reg, m->reset_val);
		if (err)
			return err;
		// Only a negative result matters; the value read is dropped and err is overwritten further
		// on.
		err = ip17xx_read(st, m->reset_reg);
		if (err < 0)
			return err;
		usleep_range(2000, 3000);
	}
	/* every port's PHY; the last port is the CPU's and has none */
	for (i = 0; i < m->ports - 1; i++) {
		err = mdiobus_write(st->bus, i, MII_BMCR, BMCR_RESET);
		if (err)
			return err;
	}
	st->vlan_mode = false;
	ip17xx_clear_vlans(st);
	// memset works because tag_mode is an array of bytes. Zeroed memory would mean TAG_UNTAG, so
	// the fill is needed for ports to leave frames as received.
	memset(st->tag_mode, TAG_LEAVE, sizeof(st->tag_mode));
	if (m->model_reset) {
		err = m->model_reset(st);
		if (err)
			return err;
	}
	return ip17xx_write_vlans(st);
}

static int ip17xx_apply(struct swctl_device *dev)
{
	// Makes the earlier VLAN, tagging and primary VLAN settings take effect; until then they exist
	// only in the cache.
	return ip17xx_write_vlans(to_state(dev));
}

static int ip17xx_get_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);
	u16 m = st->members[val->port_vlan];
	int i;

	val->len = 0;
	for (i = 0; i < st->model->ports; i++) {
		struct swctl_port *p;

		if (!(m & BIT(i)))
			continue;
		p = &val->value.ports[val->len++];
		p->id = i;
		// TAG_LEAVE and TAG_UNTAG both show up as an untagged port here; the "tagged" attribute
		// tells them apart.
		p->flags = st->tag_mode[i] == TAG_ADD ? BIT(SWCTL_PORT_FLAG_TAGGED) : 0;
	}
	return 0;
}

static int ip17xx_set_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);
	u16 m = 0;
	int i;

	// The list replaces the old membership: ports not named drop out, and an empty list empties
	// the VLAN. A port named twice is a member once, with the tagging of its last mention.
	for (i = 0; i < val->len; i++) {
		const struct swctl_port *p = &val->value.ports[i];

		if (p->id >= (u32)st->model->ports)
			return -EINVAL;
		m |= BIT(p->id);
		// This changes the port's tagging in its other VLANs too, and replaces a TAG_LEAVE set
		// through the attribute.
		st->tag_mode[p->id] = p->flags & BIT(SWCTL_PORT_FLAG_TAGGED) ? TAG_ADD : TAG_UNTAG;
	}
	st->members[val->port_vlan] = m;
	return 0;
}

/*
 * The primary VLAN is a table index; the IP175D's register takes the VLAN
 * id of that entry.
 */
static int ip17xx_set_pvid(struct swctl_device *dev, int port, int vlan)
{
	if (vlan < 0 || vlan >= IP17XX_VLANS)
		return -EINVAL;
	to_state(dev)->pvid[port] = vlan;
	return 0;
}

static int ip17xx_get_pvid(struct swctl_device *dev, int port, int *vlan)
{
	*vlan = to_state(dev)->pvid[port];
	return 0;
}

/* attributes */

static int ip17xx_set_enable_vlan(struct swctl_device *dev, const struct swctl_attribute *attr,
				  struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);
	bool on = val->value.i != 0;

	if (val->value.i > 1)
		return -EINVAL;
	// Setting the present mode again returns early, since going on would wipe the configured
	// VLANs.
	if (on == st->vlan_mode)
		return 0;
	st->vlan_mode = on;
	// A change in either direction starts from an empty table. After switching on, no port has a
	// VLAN until members are set and applied.
	ip17xx_clear_vlans(st);
	return ip17xx_write_vlans(st);
}

static int ip17xx_get_enable_vlan(struct swctl_device *dev, const struct swctl_attribute *attr,
				  struct swctl_value *val)
{
	val->value.i = to_state(dev)->vlan_mode;
	return 0;
}

static int ip17xx_get_name(struct swctl_device *dev, const struct swctl_attribute *attr,
			   struct swctl_value *val)
{
	val->value.s = to_state(dev)->model->name;
	return 0;
}

enum { WIN_PHY, WIN_REG };

static int ip17xx_set_window(struct swctl_device *dev, const struct swctl_attribute *attr,
			     struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);

	// One bound serves both attributes, as MDIO addresses and register numbers both run from 0 to
	// 31.
	if (val->value.i >= PHY_MAX_ADDR)
		return -EINVAL;
	if (attr->id == WIN_PHY)
		st->win_phy = val->value.i;
	else
		st->win_reg = val->value.i;
	return 0;
}

static int ip17xx_get_window(struct swctl_device *dev, const struct swctl_attribute *attr,
			     struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);

	val->value.i = attr->id == WIN_PHY ? st->win_phy : st->win_reg;
	return 0;
}

static int ip17xx_set_val(struct swctl_device *dev, const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);

	if (val->value.i > 0xFFFF)
		return -EINVAL;
	// Writes at once and past the cache, so a VLAN register changed this way is overwritten by the
	// next ip17xx_write_vlans.
	return mdiobus_write(st->bus, st->win_phy, st->win_reg, val->value.i);
}

static int ip17xx_get_val(struct swctl_device *dev, const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);
	int ret = mdiobus_read(st->bus, st->win_phy, st->win_reg);

	if (ret < 0)
		return ret;
	val->value.i = ret;
	return 0;
}

/* the port's own PHY: every port but the CPU's */
static int ip17xx_port_phy(struct ip17xx_state *st, int port)
{
	// Port numbers and PHY addresses coincide for the ports that have a PHY, so the port number
	// doubles as the address.
	return port == st->model->cpu_port ? -EOPNOTSUPP : port;
}

static int ip17xx_get_status(struct swctl_device *dev, const struct swctl_attribute *attr,
			     struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);
	int phy = ip17xx_port_phy(st, val->port_vlan), ret;

	if (phy < 0)
		return phy;
	/* the link bit latches low: the second read is the present state */
	mdiobus_read(st->bus, phy, MII_BMSR);
	ret = mdiobus_read(st->bus, phy, MII_BMSR);
	if (ret < 0)
		return ret;
	val->value.i = !!(ret & BMSR_LSTATUS);
	return 0;
}

static int ip17xx_get_link(struct swctl_device *dev, const struct swctl_attribute *attr,
			   struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);
	int phy = ip17xx_port_phy(st, val->port_vlan), ret;

	if (phy < 0)
		return phy;
	ret = mdiobus_read(st->bus, phy, MII_BMCR);
	if (ret < 0)
		return ret;
	// Under autonegotiation the speed bit does not tell the negotiated speed, so 0 is returned,
	// the same value that ip17xx_set_link takes to select it.
	if (ret & BMCR_ANENABLE)
		val->value.i = 0;
	else
		val->value.i = ret & BMCR_SPEED100 ? 100 : 10;
	return 0;
}

static int ip17xx_set_link(struct swctl_device *dev, const struct swctl_attribute *attr,
			   struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);
	int phy = ip17xx_port_phy(st, val->port_vlan);
	u16 bmcr;

	if (phy < 0)
		return phy;
	// Takes effect immediately, without apply. Forced speeds are full duplex and leave
	// BMCR_ANENABLE clear, which turns autonegotiation off.
	switch (val->value.i) {
	case 0:
		bmcr = BMCR_ANENABLE | BMCR_ANRESTART;
		break;
	case 10:
		bmcr = BMCR_FULLDPLX;
		break;
	case 100:
		bmcr = BMCR_SPEED100 | BMCR_FULLDPLX;
		break;
	default:
		return -EINVAL;
	}
	return mdiobus_write(st->bus, phy, MII_BMCR, bmcr);
}

static int ip17xx_set_tagged(struct swctl_device *dev, const struct swctl_attribute *attr,
			     struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);

	if (val->value.i > TAG_LEAVE)
		return -EINVAL;
	st->tag_mode[val->port_vlan] = val->value.i;
	return 0;
}

static int ip17xx_get_tagged(struct swctl_device *dev, const struct swctl_attribute *attr,
			     struct swctl_value *val)
{
	val->value.i = to_state(dev)->tag_mode[val->port_vlan];
	return 0;
}

static int ip17xx_set_vid(struct swctl_device *dev, const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	struct ip17xx_state *st = to_state(dev);

	if (val->value.i > 4094)
		return -EINVAL;
	// Not checked against other entries. The id is written on the next apply, both to this entry
	// and as the primary VLAN of ports pointing at it.
	st->vids[val->port_vlan] = val->value.i;
	return 0;
}

static int ip17xx_get_vid(struct swctl_device *dev, const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	val->value.i = to_state(dev)->vids[val->port_vlan];
	return 0;
}

static const struct swctl_attribute ip17xx_global[] = {
	{ .type = SWCTL_TYPE_INT, .name = "enable_vlan", .description = "Enable VLAN mode",
	  .set = ip17xx_set_enable_vlan, .get = ip17xx_get_enable_vlan, .max = 1 },
	{ .type = SWCTL_TYPE_STRING, .name = "name", .description = "Switch model",
	  .get = ip17xx_get_name },
	{ .type = SWCTL_TYPE_INT, .name = "phy", .description = "PHY address of the register window",
	  .set = ip17xx_set_window, .get = ip17xx_get_window, .id = WIN_PHY, .max = 31 },
	{ .type = SWCTL_TYPE_INT, .name = "reg", .description = "Register of the register window",
	  .set = ip17xx_set_window, .get = ip17xx_get_window, .id = WIN_REG, .max = 31 },
	{ .type = SWCTL_TYPE_INT, .name = "val", .description = "Value of the register window",
	  .set = ip17xx_set_val, .get = ip17xx_get_val, .max = 0xFFFF },
};

static const struct swctl_attribute ip17xx_port[] = {
	{ .type = SWCTL_TYPE_INT, .name = "status", .description = "Link up (1) or down (0)",
	  .get = ip17xx_get_status },
	{ .type = SWCTL_TYPE_INT, .name = "link",
	  .description = "Link speed: 0 for autonegotiation, 10 or 100 forced",
	  .set = ip17xx_set_link, .get = ip17xx_get_link },
	{ .type = SWCTL_TYPE_INT, .name = "tagged",
	  .description = "Tagging: 0 untag, 1 add tags, 2 leave as received",
	  .set = ip17xx_set_tagged, .get = ip17xx_get_tagged, .max = 2 },
};

static const struct swctl_attribute ip17xx_vlan[] = {
	{ .type = SWCTL_TYPE_INT, .name = "vid", .description = "VLAN ID (0-4094)",
	  .set = ip17xx_set_vid, .get = ip17xx_get_vid, .max = 4094 },
};

// Has no per-VLAN attributes: on these models the table index is itself the VLAN, so there is no
// id to set.
static const struct swctl_driver_ops ip17xx_ops = {
	.attr_global = { ARRAY_SIZE(ip17xx_global), ip17xx_global },
	.attr_port = { ARRAY_SIZE(ip17xx_port), ip17xx_port },
	.get_vlan_ports = ip17xx_get_vlan_ports,
	.set_vlan_ports = ip17xx_set_vlan_ports,
	.get_port_pvid = ip17xx_get_pvid,
	.set_port_pvid = ip17xx_set_pvid,
	.apply_config = ip17xx_apply,
	.reset_switch = ip17xx_reset,
};

static const struct swctl_driver_ops ip175d_ops = {
	.attr_global = { ARRAY_SIZE(ip17xx_global), ip17xx_global },
	.attr_port = { ARRAY_SIZE(ip17xx_port), ip17xx_port },
	.attr_vlan = { ARRAY_SIZE(ip17xx_vlan), ip17xx_vlan },
	.get_vlan_ports = ip17xx_get_vlan_ports,
	.set_vlan_ports = ip17xx_set_vlan_ports,
	.get_port_pvid = ip17xx_get_pvid,
	.set_port_pvid = ip17xx_set_pvid,
	.apply_config = ip17xx_apply,
	.reset_switch = ip17xx_reset,
};

/* the model from the identification registers; NULL for a chip of another kind */
static const struct ip17xx_model *ip17xx_identify(struct mii_bus *bus, u8 *revision)
{
	int id2 = mdiobus_read(bus, 0, MII_PHYSID1);
	int id3 = mdiobus_read(bus, 0, MII_PHYSID2);
	int model;

	if (id2 < 0 || id3 < 0)
		return NULL;
	// Joins the low bits of the first id register with the top six bits of the second: 0x0243 << 6
	// is 0x90C0, and 0x0C00 >> 10 adds 3, giving 0x90C3.
	if ((((id3 >> 10) | (id2 << 6)) & 0xFFFF) != IP17XX_ID)
		return NULL;
	// Bits 4 to 9 are the model and bits 0 to 3 the revision: 0x0D80 gives model 0x18, revision 0.
	model = (id3 >> 4) & 0x3F;
	*revision = id3 & 0xF;
	if (model == 5)
		return &ip175a;
	// Three chips share this model number, so they are told apart by what answers at further
	// addresses: a PHY at 5 means IP178C, the IP175D shows its number at 20.0, and the IP175C is
	// what remains.
	if (model == 0x18) {
		if (mdiobus_read(bus, 5, MII_PHYSID1) == 0x243)
			return &ip178c;
		if (mdiobus_read(bus, 20, MII_BMCR) == 0x175D)
			return &ip175d;
		return &ip175c;
	}
	pr_info("IP17xx: Found an unknown IC+ switch with model number %02x, revision %X.\n",
		model, *revision);
	return NULL;
}

static int ip17xx_probe(struct phy_device *pdev)
{
	const struct ip17xx_model *model;
	struct ip17xx_state *st;
	u8 revision = 0;
	int err;

	/* the switch answers at PHY address 0; its other ports are plain PHYs */
	if (pdev->mdio.addr != 0)
		return -ENODEV;
	model = ip17xx_identify(pdev->mdio.bus, &revision);
	if (!model)
		return -ENODEV;

	st = kzalloc(sizeof(*st), GFP_KERNEL);
	if (!st)
		return -ENOMEM;
	st->bus = pdev->mdio.bus;
	st->model = model;
	st->revision = revision;
	st->dev.name = model->name;
	st->dev.alias = dev_name(&pdev->mdio.dev);
	st->dev.ports = model->ports;
	st->dev.cpu_port = model->cpu_port;
	st->dev.vlans = IP17XX_VLANS;
	st->dev.ops = model->vid_table ? &ip175d_ops : &ip17xx_ops;

	// Reset comes before registration, so the cache has its defaults and the chip matches it when
	// the framework can first call in.
	err = ip17xx_reset(&st->dev);
	if (err)
		goto fail;
	err = register_switch(&st->dev, NULL);
	if (err)
		goto fail;
	// Set only on success; on failure st is freed and priv never points at it.
	pdev->priv = st;
	pr_info("IP17xx: Found %s at %s\n", model->name, dev_name(&pdev->mdio.dev));
	return 0;
fail:
	kfree(st);
	return err;
}

static void ip17xx_remove(struct phy_device *pdev)
{
	struct ip17xx_state *st = pdev->priv;

	if (!st)
		return;
	// Unregister first: the framework's device lives inside st, so freeing st earlier would leave
	// it with a dangling device.
	unregister_switch(&st->dev);
	kfree(st);
	pdev->priv = NULL;
}

/* the PHY at address 0 stands for the switch: its link is the CPU port's, always up */
static int ip17xx_config_init(struct phy_device *pdev)
{
	return 0;
}

static int ip17xx_config_aneg(struct phy_device *pdev)
{
	// Negotiation is left to the "link" attribute per port; acting here would alter port 0 only,
	// whose PHY shares this address.
	return 0;
}

static int ip17xx_read_status(struct phy_device *pdev)
{
	// Fixed values, not read from the chip: the PHY registers at address 0 describe port 0's
	// cable, not the link to the CPU.
	pdev->speed = SPEED_100;
	pdev->duplex = DUPLEX_FULL;
	pdev->pause = 0;
	pdev->asym_pause = 0;
	pdev->link = 1;
	return 0;
}

static int ip17xx_soft_reset(struct phy_device *pdev)
{
	// Does nothing on purpose of the bus: ip17xx_reset has already reset port 0's PHY along with
	// the others during probe.
	return 0;
}

// The mask leaves out the model and revision bits, so one entry matches the whole family and
// ip17xx_identify sorts out the model.
static struct phy_driver ip17xx_driver[] = {
	{
		.phy_id = 0x02430C00,
		.phy_id_mask = 0x0FFFFC00,
		.name = "IC+ IP17xx",
		.features = PHY_BASIC_FEATURES,
		.probe = ip17xx_probe,
		.remove = ip17xx_remove,
		.config_init = ip17xx_config_init,
		.config_aneg = ip17xx_config_aneg,
		.read_status = ip17xx_read_status,
		.soft_reset = ip17xx_soft_reset,
	},
};

module_phy_driver(ip17xx_driver);

MODULE_DESCRIPTION("IC+ IP17xx switch driver");
MODULE_LICENSE("GPL");
