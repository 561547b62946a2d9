// SPDX-License-Identifier: GPL-2.0-only
/*
 * The Realtek switches' SMI: a two-wire serial link (SDA, SCK) bit-banged on
 * GPIO lines, and what the RTL8366S, RTL8366RB and RTL8367 drivers share
 * above it: VLANs (a 4096-entry table plus the member configurations that
 * the ports' primary VLANs point at), port link, MIB counters and the
 * register-field attributes.
 *
 * A transfer: start condition; command byte; register address, low byte
 * then high byte; for a read the data's low byte, an acknowledge bit 0 from
 * the host, the high byte and a final 1; for a write the data's low and
 * high byte. Every byte the host sends is acknowledged by the chip pulling
 * SDA low, polled for up to 6 clock cycles. Bytes go most significant bit
 * first; the host changes SDA only while SCK is low, except for the start
 * (SDA falls while SCK is high) and the stop (SDA rises while SCK is high).
 *
 * A chip on an MDIO bus ("mii-bus") is reached through PHY address 0
 * instead: the register address into register 16, the data into 17, the
 * command into 18 (1 read, 2 write), a read's result from 19; the whole
 * sequence under the bus lock.
 */
#include <linux/delay.h>
#include <linux/gpio.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_gpio.h>
#include <linux/of_mdio.h>
#include <linux/phy.h>
#include <linux/slab.h>

#include "rtl8366_smi.h"

/* the RTL8366 family's 33 counters, then the three the RTL8367 adds */
const char * const rtl8366_mib_names[RTL_MIB_NAMES] = {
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
EXPORT_SYMBOL_GPL(rtl8366_mib_names);

/* the wire */

static void smi_delay(struct rtl8366_smi *smi)
{
	// This is the minimum hold time after a line change, not a full clock period; one written bit
	// spends it three times, once for the data and once for each clock level.
	ndelay(smi->chip->clk_delay_ns);
}

static void smi_clock(struct rtl8366_smi *smi, int level)
{
	gpiod_set_value(smi->sck, level);
	smi_delay(smi);
}

// Begins with SDA driven high so that it can fall while SCK is high. It ends with SCK low, the
// state smi_write_bits() needs before it may change SDA.
static void smi_start(struct rtl8366_smi *smi)
{
	gpiod_direction_output(smi->sda, 1);
	smi_clock(smi, 1);
	gpiod_set_value(smi->sda, 0);
	smi_delay(smi);
	smi_clock(smi, 0);
}

// Drives SDA low first, while SCK is still low after the last bit, so that raising it later under
// a high SCK forms the stop. Callers run this after a failed transfer too, which returns the lines
// to rest for the next start.
static void smi_stop(struct rtl8366_smi *smi)
{
	gpiod_direction_output(smi->sda, 0);
	smi_delay(smi);
	smi_clock(smi, 1);
	gpiod_set_value(smi->sda, 1);
	smi_delay(smi);
	/* the lines rest high; SDA is an input between transfers */
	gpiod_direction_input(smi->sda);
}

// Sends the low "bits" bits of data, highest first, and must be entered with SCK low. Each bit is
// put on SDA, given time to settle, then clocked high and low.
static void smi_write_bits(struct rtl8366_smi *smi, u32 data, int bits)
{
	// SDA may have been an input until now, after an acknowledge or a read. Switching it to output
	// with the first bit already on it avoids a moment of the wrong level.
	gpiod_direction_output(smi->sda, (data >> (bits - 1)) & 1);
	while (bits--) {
		gpiod_set_value(smi->sda, (data >> bits) & 1);
		smi_delay(smi);
		smi_clock(smi, 1);
		smi_clock(smi, 0);
	}
}

// Releases SDA to the chip and samples it while SCK is high, shifting each new bit in at the
// bottom: levels 1, 0, 1 give 5. SCK is low again on return.
static u32 smi_read_bits(struct rtl8366_smi *smi, int bits)
{
	u32 data = 0;

	gpiod_direction_input(smi->sda);
	while (bits--) {
		smi_clock(smi, 1);
		data = (data << 1) | !!gpiod_get_value(smi->sda);
		smi_clock(smi, 0);
	}
	return data;
}

// Each poll is one whole clock cycle with SDA released, and the first 0 read ends the wait. Six 1
// bits in a row make it give up with -ETIMEDOUT.
static int smi_wait_ack(struct rtl8366_smi *smi)
{
	int i;

	for (i = 0; i < 6; i++)
		if (smi_read_bits(smi, 1) == 0)
			return 0;
	dev_err(smi->parent, "ACK timeout\n");
	return -ETIMEDOUT;
}

static int smi_write_byte(struct rtl8366_smi *smi, u8 data)
{
	smi_write_bits(smi, data, 8);
	return smi_wait_ack(smi);
}

// The part reads and writes have in common: start, command, address. It stops at the first byte
// that is not acknowledged, and the caller still has to send the stop.
static int smi_send_head(struct rtl8366_smi *smi, u8 cmd, u16 addr)
{
	int err;

	smi_start(smi);
	err = smi_write_byte(smi, cmd);
	if (!err)
		err = smi_write_byte(smi, addr & 0xFF);
	if (!err)
		err = smi_write_byte(smi, addr >> 8);
	return err;
}

/* the chip behind an MDIO bus */

enum { MDIO_ADDR = 16, MDIO_DATA, MDIO_CMD, MDIO_RESULT };

static int mdio_read_reg(struct rtl8366_smi *smi, u16 addr, u16 *data)
{
	int ret;

	// The double-underscore accessors expect the caller to hold mdio_lock. Holding it from address
	// to result keeps another user of the bus from changing the address register in between.
	mutex_lock(&smi->bus->mdio_lock);
	ret = __mdiobus_write(smi->bus, 0, MDIO_ADDR, addr);
	if (!ret)
		ret = __mdiobus_write(smi->bus, 0, MDIO_CMD, 1);
	if (!ret)
		ret = __mdiobus_read(smi->bus, 0, MDIO_RESULT);
	// After a full sequence ret is the register value, 0 to 0xFFFF, so only a negative number
	// means failure here.
	mutex_unlock(&smi->bus->mdio_lock);
	if (ret < 0)
		return ret;
	*data = ret;
	return 0;
}

static int mdio_write_reg(struct rtl8366_smi *smi, u16 addr, u16 data)
{
	int ret;

	mutex_lock(&smi->bus->mdio_lock);
	ret = __mdiobus_write(smi->bus, 0, MDIO_ADDR, addr);
	if (!ret)
		ret = __mdiobus_write(smi->bus, 0, MDIO_DATA, data);
	// The command goes last because it acts on the address and data already in place.
	if (!ret)
		ret = __mdiobus_write(smi->bus, 0, MDIO_CMD, 2);
	mutex_unlock(&smi->bus->mdio_lock);
	return ret;
}

// Reads one 16-bit register over whichever link the probe found. *data is set only on success.
// With an MDIO bus this takes a mutex and may sleep; on GPIO lines it runs under a spinlock with
// interrupts off.
int rtl8366_smi_read_reg(struct rtl8366_smi *smi, u16 addr, u16 *data)
{
	unsigned long flags;
	u16 lo, hi;
	int err;

	if (smi->bus)
		return mdio_read_reg(smi, addr, data);
	// The whole transfer runs under the lock, because a second user's clock edges would be taken
	// as bits of this one.
	spin_lock_irqsave(&smi->lock, flags);
	err = smi_send_head(smi, smi->chip->cmd_read, addr);
	if (!err) {
		lo = smi_read_bits(smi, 8);
		// The host's 0 acknowledges the low byte and asks for the high one; the 1 after that byte
		// ends the read. A register holding 0x1234 arrives as 0x34, then 0x12.
		smi_write_bits(smi, 0, 1);
		hi = smi_read_bits(smi, 8);
		smi_write_bits(smi, 1, 1);
		*data = lo | hi << 8;
	}
	smi_stop(smi);
	spin_unlock_irqrestore(&smi->lock, flags);
	return err;
}
EXPORT_SYMBOL_GPL(rtl8366_smi_read_reg);

// Writes one register. With last_ack false the high data byte is clocked out without polling for
// its acknowledge, for a write that the chip does not answer to the end. On an MDIO bus last_ack
// has no effect.
static int smi_write(struct rtl8366_smi *smi, u16 addr, u16 data, bool last_ack)
{
	unsigned long flags;
	int err;

	if (smi->bus)
		return mdio_write_reg(smi, addr, data);
	spin_lock_irqsave(&smi->lock, flags);
	err = smi_send_head(smi, smi->chip->cmd_write, addr);
	if (!err)
		err = smi_write_byte(smi, data & 0xFF);
	if (!err) {
		if (last_ack)
			err = smi_write_byte(smi, data >> 8);
		else
			smi_write_bits(smi, data >> 8, 8);
	}
	smi_stop(smi);
	spin_unlock_irqrestore(&smi->lock, flags);
	return err;
}

int rtl8366_smi_write_reg(struct rtl8366_smi *smi, u16 addr, u16 data)
{
	return smi_write(smi, addr, data, true);
}
EXPORT_SYMBOL_GPL(rtl8366_smi_write_reg);

// Changes only the bits in mask and writes the others back as read. The read and the write are two
// transfers, each locked on its own, so callers that share a register must not overlap.
static int smi_rmw(struct rtl8366_smi *smi, u16 addr, u16 mask, u16 set)
{
	u16 v;
	int err = rtl8366_smi_read_reg(smi, addr, &v);

	if (err)
		return err;
	return rtl8366_smi_write_reg(smi, addr, (v & ~mask) | (set & mask));
}

/* the chip's reset: bit 0 of the reset register clears itself when done */
static int rtl_reset_chip(struct rtl8366_smi *smi)
{
	const struct rtl_chip *c = smi->chip;
	int i, err;
	u16 v;

	// Chips with reset_no_ack set leave the last byte of this write unacknowledged; waiting for it
	// would report a timeout for a reset that did start.
	err = smi_write(smi, c->reset_reg, 1, !c->reset_no_ack);
	if (err)
		return err;
	// Sleeps before each look, so the chip gets at least 1 ms before the first read. Ten looks
	// with bit 0 still set end in -EIO, and a failed read ends the wait at once.
	for (i = 0; i < 10; i++) {
		msleep(1);
		err = rtl8366_smi_read_reg(smi, c->reset_reg, &v);
		if (err)
			return err;
		if (!(v & 1))
			return 0;
	}
	dev_err(smi->parent, "Timeout waiting for the switch to reset\n");
	return -EIO;
}

/* VLANs: the 4K table */

struct rtl_vlan4k {
	// members and untag are port masks with bit n for port n. A port set in members but not in
	// untag sends the VLAN's frames tagged.
	u16 members, untag, fid;
};

// The table is reached indirectly: the VLAN id goes to the address register, command 2 fetches the
// entry, and three data registers then hold members, untagged ports and fid. *v is filled only
// when every access succeeded.
static int rtl_get_vlan4k(struct rtl8366_smi *smi, u16 vid, struct rtl_vlan4k *v)
{
	const struct rtl_chip *c = smi->chip;
	u16 d[3];
	int i, err;

	err = rtl8366_smi_write_reg(smi, c->tbl_addr, vid);
	if (!err)
		err = rtl8366_smi_write_reg(smi, c->tbl_cmd, 2);
	for (i = 0; !err && i < 3; i++)
		err = rtl8366_smi_read_reg(smi, c->tbl_data + i, &d[i]);
	if (err)
		return err;
	v->members = d[0] & c->port_mask;
	v->untag = d[1] & c->port_mask;
	v->fid = d[2] & 7;
	return 0;
}

// The reverse order of the read: all three data registers are filled before command 1 stores them,
// so an error on the way leaves the table entry as it was.
static int rtl_set_vlan4k(struct rtl8366_smi *smi, u16 vid, const struct rtl_vlan4k *v)
{
	const struct rtl_chip *c = smi->chip;
	int err;

	err = rtl8366_smi_write_reg(smi, c->tbl_addr, vid);
	if (!err)
		err = rtl8366_smi_write_reg(smi, c->tbl_data, v->members & c->port_mask);
	if (!err)
		err = rtl8366_smi_write_reg(smi, c->tbl_data + 1, v->untag & c->port_mask);
	if (!err)
		err = rtl8366_smi_write_reg(smi, c->tbl_data + 2, v->fid & 7);
	if (!err)
		err = rtl8366_smi_write_reg(smi, c->tbl_cmd, 1);
	return err;
}

/* VLANs: the member configurations */

static int rtl_get_mc(struct rtl8366_smi *smi, int index, u16 *vid, struct rtl_vlan4k *v)
{
	// Each configuration takes four registers: VLAN id, members, untagged ports, fid. With the
	// base at 0x0210, index 3 starts at 0x021C.
	u16 base = smi->chip->mc_base + 4 * index, d[4];
	int i, err = 0;

	for (i = 0; i < 4 && !err; i++)
		err = rtl8366_smi_read_reg(smi, base + i, &d[i]);
	if (err)
		return err;
	*vid = d[0] & 0xFFF;
	v->members = d[1];
	v->untag = d[2];
	v->fid = d[3];
	return 0;
}

// Writes the four registers one by one, so an error part of the way leaves the configuration with
// both old and new fields.
static int rtl_set_mc(struct rtl8366_smi *smi, int index, u16 vid, const struct rtl_vlan4k *v)
{
	u16 base = smi->chip->mc_base + 4 * index;
	int err;

	err = rtl8366_smi_write_reg(smi, base, vid);
	if (!err)
		err = rtl8366_smi_write_reg(smi, base + 1, v->members);
	if (!err)
		err = rtl8366_smi_write_reg(smi, base + 2, v->untag);
	if (!err)
		err = rtl8366_smi_write_reg(smi, base + 3, v->fid);
	return err;
}

// A port's PVID register holds the index of a member configuration, not a VLAN id, so a
// configuration is in use while a port's register equals its index.
static bool rtl_mc_used(struct rtl8366_smi *smi, int index)
{
	const struct rtl_chip *c = smi->chip;
	int p;
	u16 v;

	for (p = 0; p < c->ports; p++)
		if (!rtl8366_smi_read_reg(smi, c->pvid_base + p, &v) && v == index)
			return true;
	return false;
}

/*
 * The member configuration of a VLAN id, taken over from the 4K table:
 * the one that has the id already, else one that has no members and no
 * port points at. -ENOSPC when all are taken.
 */
static int rtl_mc_for_vid(struct rtl8366_smi *smi, u16 vid)
{
	struct rtl_vlan4k v, v4k;
	int i, err, free = -1;
	u16 mvid;

	// The scan goes on after a free entry is found, since a later one may already hold the id and
	// must be preferred to a duplicate. Example: after rtl_reset_switch() every entry has id 0 and
	// all ports point at entry 0, so id 7 gets entry 1, the first without members or a port.
	for (i = 0; i < smi->chip->num_mc; i++) {
		err = rtl_get_mc(smi, i, &mvid, &v);
		if (err)
			return err;
		if (mvid == vid)
			goto found;
		if (free < 0 && !v.members && !rtl_mc_used(smi, i))
			free = i;
	}
	if (free < 0)
		return -ENOSPC;
	i = free;
found:
	// An entry that already had the id is refreshed as well, so it matches the 4K table before a
	// port is pointed at it.
	err = rtl_get_vlan4k(smi, vid, &v4k);
	if (!err)
		err = rtl_set_mc(smi, i, vid, &v4k);
	return err ? err : i;
}

// Turns the two masks into a port list, lowest port first. With members 0x21 and untag 0x01 the
// result is port 0 untagged and port 5 tagged. The ports array must have room for every port of
// the chip.
static int rtl_get_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct rtl8366_smi *smi = to_smi(dev);
	struct rtl_vlan4k v;
	int i, err;

	err = rtl_get_vlan4k(smi, val->port_vlan, &v);
	if (err)
		return err;
	val->len = 0;
	for (i = 0; i < smi->chip->ports; i++) {
		struct swctl_port *p;

		if (!(v.members & BIT(i)))
			continue;
		p = &val->value.ports[val->len++];
		p->id = i;
		p->flags = v.untag & BIT(i) ? 0 : BIT(SWCTL_PORT_FLAG_TAGGED);
	}
	return 0;
}

static int rtl_set_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct rtl8366_smi *smi = to_smi(dev);
	struct rtl_vlan4k v, old;
	u16 vid = val->port_vlan, mvid;
	int i, err;

	if (vid >= RTL_NUM_VIDS)
		return -EINVAL;
	// The old entry is read for its fid, which a port list does not carry; members and untagged
	// ports are built anew, so an empty list empties the VLAN.
	err = rtl_get_vlan4k(smi, vid, &old);
	if (err)
		return err;
	v.members = 0;
	v.untag = 0;
	v.fid = old.fid;
	for (i = 0; i < val->len; i++) {
		u32 port = val->value.ports[i].id;

		// A bad port number is refused here, before anything has been written.
		if (port >= (u32)smi->chip->ports)
			return -EINVAL;
		v.members |= BIT(port);
		if (!(val->value.ports[i].flags & BIT(SWCTL_PORT_FLAG_TAGGED)))
			v.untag |= BIT(port);
	}
	err = rtl_set_vlan4k(smi, vid, &v);
	if (err)
		return err;
	/* a member configuration of this id follows the table */
	for (i = 0; i < smi->chip->num_mc; i++) {
		struct rtl_vlan4k mc;

		err = rtl_get_mc(smi, i, &mvid, &mc);
		if (err)
			return err;
		// The id alone is not enough: blank configurations have id 0 after a reset and would match
		// VLAN 0. Only one with members or a port pointing at it is updated.
		if (mvid == vid && (mc.members || rtl_mc_used(smi, i)))
			return rtl_set_mc(smi, i, vid, &v);
	}
	return 0;
}

// Goes from the port's PVID register to a configuration index, and from there to the VLAN id. An
// index past the last configuration gives -EIO instead of a read from unrelated registers.
static int rtl_get_pvid(struct swctl_device *dev, int port, int *vlan)
{
	struct rtl8366_smi *smi = to_smi(dev);
	struct rtl_vlan4k v;
	u16 index, vid;
	int err;

	err = rtl8366_smi_read_reg(smi, smi->chip->pvid_base + port, &index);
	if (err)
		return err;
	if (index >= smi->chip->num_mc)
		return -EIO;
	err = rtl_get_mc(smi, index, &vid, &v);
	if (!err)
		*vlan = vid;
	return err;
}

static int rtl_set_pvid(struct swctl_device *dev, int port, int vlan)
{
	struct rtl8366_smi *smi = to_smi(dev);
	int index;

	if (vlan < 0 || vlan >= RTL_NUM_VIDS)
		return -EINVAL;
	// The configuration is filled before the port is pointed at it, so the port does not pass
	// through a stale one.
	index = rtl_mc_for_vid(smi, vlan);
	if (index < 0)
		return index;
	return rtl8366_smi_write_reg(smi, smi->chip->pvid_base + port, index);
}

static int rtl_port_link(struct swctl_device *dev, int port, struct swctl_link *link)
{
	static const int speeds[4] = { 10, 100, 1000, 0 };
	struct rtl8366_smi *smi = to_smi(dev);
	u16 v;
	int err;

	err = rtl8366_smi_read_reg(smi, smi->chip->port_status + port, &v);
	if (err)
		return err;
	link->link = !!(v & BIT(4));
	// With the link down the remaining fields are left as the caller set them.
	if (!link->link)
		return 0;
	// Example: a status of 0x76 has bits 1, 2, 4, 5 and 6 set, which reads as link up at 1000
	// Mbit/s, full duplex, flow control both ways and no autonegotiation.
	link->speed = speeds[v & 3];
	link->duplex = !!(v & BIT(2));
	link->tx_flow = !!(v & BIT(5));
	link->rx_flow = !!(v & BIT(6));
	link->aneg = !!(v & BIT(7));
	return 0;
}

static int rtl_read_mib(struct rtl8366_smi *smi, int port, int counter, u64 *value)
{
	// Each port has a block of 0x100 registers and each counter four of them. With the base at
	// 0x1000, counter 3 of port 2 starts at 0x120C.
	u16 base = smi->chip->mib_base + 0x100 * port + 4 * counter, w;
	int i, err;

	*value = 0;
	// The lowest register holds the least significant 16 bits, so reading from the highest down
	// lets each step shift the earlier words up. After an error *value holds only a partial
	// result.
	for (i = 3; i >= 0; i--) {
		err = rtl8366_smi_read_reg(smi, base + i, &w);
		if (err)
			return err;
		*value = *value << 16 | w;
	}
	return 0;
}

static int rtl_port_stats(struct swctl_device *dev, int port, struct swctl_port_stats *stats)
{
	struct rtl8366_smi *smi = to_smi(dev);
	int err;

	err = rtl_read_mib(smi, port, smi->chip->mib_rx_bytes, &stats->rx_bytes);
	if (!err)
		err = rtl_read_mib(smi, port, smi->chip->mib_tx_bytes, &stats->tx_bytes);
	return err;
}

/* VLAN mode off, an empty table, every port on member configuration 0 */
static int rtl_reset_switch(struct swctl_device *dev)
{
	struct rtl8366_smi *smi = to_smi(dev);
	const struct rtl_chip *c = smi->chip;
	struct rtl_vlan4k none = { 0 };
	int i, err;

	err = rtl_reset_chip(smi);
	if (err)
		return err;
	// VLAN mode goes off before the configurations are cleared, so the chip is not filtering by
	// them while they change. The first error ends the remaining steps.
	err = rtl8366_smi_write_reg(smi, c->vlan_ctrl, 0);
	for (i = 0; !err && i < c->num_mc; i++)
		err = rtl_set_mc(smi, i, 0, &none);
	for (i = 0; !err && i < c->ports; i++)
		err = rtl8366_smi_write_reg(smi, c->pvid_base + i, 0);
	return err;
}

/* register-field attributes */

/* the field is as wide as its largest value needs */
static u16 rtl_field_mask(const struct swctl_attribute *attr)
{
	// A max of 5 needs three bits and gives mask 7; a max of 1 gives mask 1. The max has to be at
	// least 1 for the mask to be valid.
	return GENMASK(fls(attr->max) - 1, 0);
}

// For these attributes id is the position of the field's lowest bit and max sets its width; the
// caller works out the register.
static int rtl_get_field(struct rtl8366_smi *smi, const struct swctl_attribute *attr,
			 u16 reg, u32 *value)
{
	u16 v;
	int err = rtl8366_smi_read_reg(smi, reg, &v);

	if (!err)
		*value = (v >> attr->id) & rtl_field_mask(attr);
	return err;
}

static int rtl_set_field(struct rtl8366_smi *smi, const struct swctl_attribute *attr,
			 u16 reg, u32 value)
{
	u16 mask = rtl_field_mask(attr);

	// The limit is max, not the width: with a max of 5 the value 6 would fit in the three bits but
	// is refused.
	if (value > (u32)attr->max)
		return -EINVAL;
	return smi_rmw(smi, reg, mask << attr->id, value << attr->id);
}

int rtl_attr_get_field(struct swctl_device *dev, const struct swctl_attribute *attr,
		       struct swctl_value *val)
{
	return rtl_get_field(to_smi(dev), attr, attr->ofs, &val->value.i);
}
EXPORT_SYMBOL_GPL(rtl_attr_get_field);

int rtl_attr_set_field(struct swctl_device *dev, const struct swctl_attribute *attr,
		       struct swctl_value *val)
{
	return rtl_set_field(to_smi(dev), attr, attr->ofs, val->value.i);
}
EXPORT_SYMBOL_GPL(rtl_attr_set_field);

int rtl_attr_get_port_field(struct swctl_device *dev, const struct swctl_attribute *attr,
			    struct swctl_value *val)
{
	// Per-port fields lie in consecutive registers, one for each port, so the port number is added
	// to the register of port 0.
	return rtl_get_field(to_smi(dev), attr, attr->ofs + val->port_vlan, &val->value.i);
}
EXPORT_SYMBOL_GPL(rtl_attr_get_port_field);

int rtl_attr_set_port_field(struct swctl_device *dev, const struct swctl_attribute *attr,
			    struct swctl_value *val)
{
	return rtl_set_field(to_smi(dev), attr, attr->ofs + val->port_vlan, val->value.i);
}
EXPORT_SYMBOL_GPL(rtl_attr_set_port_field);

int rtl_attr_reset_mibs(struct swctl_device *dev, const struct swctl_attribute *attr,
			struct swctl_value *val)
{
	struct rtl8366_smi *smi = to_smi(dev);

	return smi_rmw(smi, smi->chip->mib_ctrl, 1, 1);
}
EXPORT_SYMBOL_GPL(rtl_attr_reset_mibs);

int rtl_attr_reset_mib(struct swctl_device *dev, const struct swctl_attribute *attr,
		       struct swctl_value *val)
{
	struct rtl8366_smi *smi = to_smi(dev);
	// Bit 0 of this register resets the counters of all ports, so the ports' own bits start at 1:
	// port 0 uses bit 1 and port 5 bit 6.
	u16 bit = BIT(1 + val->port_vlan);

	return smi_rmw(smi, smi->chip->mib_ctrl, bit, bit);
}
EXPORT_SYMBOL_GPL(rtl_attr_reset_mib);

int rtl_attr_get_mib(struct swctl_device *dev, const struct swctl_attribute *attr,
		     struct swctl_value *val)
{
	struct rtl8366_smi *smi = to_smi(dev);
	const struct rtl_chip *c = smi->chip;
	int i, len, err;
	u64 v;

	// The text is built in smi->info, which the VLAN description uses too, so it stays valid only
	// until the next such request. scnprintf() returns what it really stored, so len stays below
	// RTL_INFO_LEN and a text that is too long is cut off.
	len = scnprintf(smi->info, RTL_INFO_LEN, "Port %d MIB counters\n", val->port_vlan);
	for (i = 0; i < c->num_mib; i++) {
		err = rtl_read_mib(smi, val->port_vlan, i, &v);
		if (err)
			return err;
		// Names are looked up by counter number, so mib_names must follow the chip's counter order
		// and have at least num_mib entries.
		len += scnprintf(smi->info + len, RTL_INFO_LEN - len, "%-36s: %llu\n",
				 c->mib_names[i], v);
	}
	val->value.s = smi->info;
	return 0;
}
EXPORT_SYMBOL_GPL(rtl_attr_get_mib);

int rtl_attr_get_vlan_info(struct swctl_device *dev, const struct swctl_attribute *attr,
			   struct swctl_value *val)
{
	struct rtl8366_smi *smi = to_smi(dev);
	struct rtl_vlan4k v;
	int i, len, err;

	err = rtl_get_vlan4k(smi, val->port_vlan, &v);
	if (err)
		return err;
	len = scnprintf(smi->info, RTL_INFO_LEN, "VLAN %d: Ports: '", val->port_vlan);
	// Tagged ports get a "t" and nothing separates the ports: members 0x21 with untag 0x01 prints
	// as 05t.
	for (i = 0; i < smi->chip->ports; i++)
		if (v.members & BIT(i))
			len += scnprintf(smi->info + len, RTL_INFO_LEN - len, "%d%s", i,
					 v.untag & BIT(i) ? "" : "t");
	scnprintf(smi->info + len, RTL_INFO_LEN - len,
		  "', members=%04x, untag=%04x, fid=%u", v.members, v.untag, v.fid);
	val->value.s = smi->info;
	return 0;
}
EXPORT_SYMBOL_GPL(rtl_attr_get_vlan_info);

int rtl_attr_get_vlan_fid(struct swctl_device *dev, const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	struct rtl_vlan4k v;
	int err = rtl_get_vlan4k(to_smi(dev), val->port_vlan, &v);

	if (!err)
		val->value.i = v.fid;
	return err;
}
EXPORT_SYMBOL_GPL(rtl_attr_get_vlan_fid);

int rtl_attr_set_vlan_fid(struct swctl_device *dev, const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	struct rtl8366_smi *smi = to_smi(dev);
	struct rtl_vlan4k v;
	int err;

	// The fid field has three bits, and rtl_set_vlan4k() would cut a larger value down without an
	// error.
	if (val->value.i > 7)
		return -EINVAL;
	// The entry is written back as a whole, so its members and untagged ports have to be read
	// first.
	err = rtl_get_vlan4k(smi, val->port_vlan, &v);
	if (err)
		return err;
	v.fid = val->value.i;
	return rtl_set_vlan4k(smi, val->port_vlan, &v);
}
EXPORT_SYMBOL_GPL(rtl_attr_set_vlan_fid);

/* probe */

static struct gpio_desc *rtl_get_line(struct rtl8366_smi *smi, const char *prop)
{
	struct device_node *np = smi->parent->of_node;
	int gpio = of_get_named_gpio(np, prop, 0);
	int err;

	// The error is passed on as it is, so a GPIO controller that is not ready yet can still defer
	// the probe.
	if (gpio < 0)
		return ERR_PTR(gpio);
	err = devm_gpio_request(smi->parent, gpio, prop);
	if (err)
		return ERR_PTR(err);
	return gpio_to_desc(gpio);
}

static void rtl_put_bus(void *bus)
{
	put_device(&((struct mii_bus *)bus)->dev);
}

/* the MDIO bus of "mii-bus", if the node names one; the probe waits for it */
static int rtl_get_bus(struct rtl8366_smi *smi)
{
	struct device_node *np = of_parse_phandle(smi->parent->of_node, "mii-bus", 0);

	if (!np)
		return 0;
	// The lookup takes a reference on the bus device. The devm action drops it when the driver
	// detaches, or at once if the action cannot be registered.
	smi->bus = of_mdio_find_bus(np);
	of_node_put(np);
	if (!smi->bus)
		return -EPROBE_DEFER;
	return devm_add_action_or_reset(smi->parent, rtl_put_bus, smi->bus);
}

/* "realtek,initvals": (register, value) pairs written in order */
static int rtl_initvals(struct rtl8366_smi *smi)
{
	struct device_node *np = smi->parent->of_node;
	int n = of_property_count_u32_elems(np, "realtek,initvals");
	u32 reg, val;
	int i, err;

	// The count is negative when the property is absent; that and an empty list both mean there is
	// nothing to write.
	if (n <= 0)
		return 0;
	if (n % 2)
		return -EINVAL;
	for (i = 0; i < n; i += 2) {
		of_property_read_u32_index(np, "realtek,initvals", i, &reg);
		of_property_read_u32_index(np, "realtek,initvals", i + 1, &val);
		// The cells are 32 bits wide and the registers 16, so larger numbers are refused rather
		// than cut. Pairs before a bad one have been written by then.
		if (reg > 0xFFFF || val > 0xFFFF)
			return -EINVAL;
		err = rtl8366_smi_write_reg(smi, reg, val);
		if (err)
			return err;
	}
	return 0;
}

// Sets up the link, checks the chip, resets it and registers the switch last, so that no request
// reaches it half configured. Memory, GPIO lines and the bus reference are device-managed, so the
// error paths simply return.
int rtl8366_smi_probe(struct platform_device *pdev, const struct rtl_chip *chip)
{
	struct rtl8366_smi *smi;
	struct swctl_driver_ops *ops;
	u16 id;
	int err;

	smi = devm_kzalloc(&pdev->dev, sizeof(*smi), GFP_KERNEL);
	ops = devm_kzalloc(&pdev->dev, sizeof(*ops), GFP_KERNEL);
	if (!smi || !ops)
		return -ENOMEM;
	smi->parent = &pdev->dev;
	smi->chip = chip;
	spin_lock_init(&smi->lock);

	err = rtl_get_bus(smi);
	if (err)
		return err;
	if (!smi->bus) {
		smi->sda = rtl_get_line(smi, "gpio-sda");
		if (IS_ERR(smi->sda))
			return PTR_ERR(smi->sda);
		smi->sck = rtl_get_line(smi, "gpio-sck");
		if (IS_ERR(smi->sck))
			return PTR_ERR(smi->sck);
		// Transfers toggle the lines under a spinlock with interrupts off, which rules out GPIO
		// controllers that have to sleep, such as expanders on I2C.
		if (gpiod_cansleep(smi->sda) || gpiod_cansleep(smi->sck)) {
			dev_err(&pdev->dev, "the SMI lines must not sleep\n");
			return -EINVAL;
		}
		gpiod_direction_input(smi->sda);
		gpiod_direction_output(smi->sck, 1);
	}

	// The id is checked before the reset, so the setup is not written to a chip of another kind.
	// The read also shows that the link works.
	err = rtl8366_smi_read_reg(smi, chip->id_reg, &id);
	if (err)
		return err;
	if (id != chip->id_val) {
		dev_err(&pdev->dev, "unknown chip id %04x\n", id);
		return -ENODEV;
	}

	ops->attr_global = (struct swctl_attrlist){ chip->n_global, chip->attr_global };
	ops->attr_port = (struct swctl_attrlist){ chip->n_port, chip->attr_port };
	ops->attr_vlan = (struct swctl_attrlist){ chip->n_vlan, chip->attr_vlan };
	ops->get_vlan_ports = rtl_get_vlan_ports;
	ops->set_vlan_ports = rtl_set_vlan_ports;
	ops->get_port_pvid = rtl_get_pvid;
	ops->set_port_pvid = rtl_set_pvid;
	ops->reset_switch = rtl_reset_switch;
	ops->get_port_link = rtl_port_link;
	ops->get_port_stats = rtl_port_stats;

	smi->sw.ops = ops;
	smi->sw.name = chip->name;
	smi->sw.alias = dev_name(&pdev->dev);
	smi->sw.ports = chip->ports;
	smi->sw.cpu_port = chip->cpu_port;
	smi->sw.vlans = RTL_NUM_VIDS;
	smi->sw.of_node = pdev->dev.of_node;

	// The reset comes first because it clears VLAN registers and would undo start values written
	// earlier.
	err = rtl_reset_switch(&smi->sw);
	if (!err && chip->initvals)
		err = rtl_initvals(smi);
	// A green_reg of 0 means the chip description names no such register; the device tree has to
	// ask for the feature as well.
	if (!err && chip->green_reg &&
	    of_property_read_bool(pdev->dev.of_node, "realtek,green-ethernet-features"))
		err = smi_rmw(smi, chip->green_reg, 3, 3);
	if (err)
		return err;
	err = register_switch(&smi->sw, NULL);
	if (err)
		return err;
	platform_set_drvdata(pdev, smi);
	dev_info(&pdev->dev, "%s switch registered\n", chip->name);
	return 0;
}
EXPORT_SYMBOL_GPL(rtl8366_smi_probe);

int rtl8366_smi_remove(struct platform_device *pdev)
{
	// The switch must be unregistered here, since smi and its ops are device-managed and are freed
	// once this returns.
	struct rtl8366_smi *smi = platform_get_drvdata(pdev);

	if (smi)
		unregister_switch(&smi->sw);
	return 0;
}
EXPORT_SYMBOL_GPL(rtl8366_smi_remove);

MODULE_DESCRIPTION("Realtek switch SMI core");
MODULE_LICENSE("GPL");
