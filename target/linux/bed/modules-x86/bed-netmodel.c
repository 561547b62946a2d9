// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test-bed models of the SoC hardware the Ethernet, MDIO, switch and USB
 * PHY drivers drive, for a guest without that hardware. Test only.
 *
 * Loading the module (dtb=PATH) registers the register models with the
 * drivers' accessor layer, makes the device tree in PATH the kernel's own
 * (the guest has none), gives its interrupt and reset controllers to the
 * models and creates the tree's platform devices, so the built-in drivers
 * bind to them as on the board:
 *
 *  - two MAC models (0x19000000, 0x1a000000) wired back to back: a frame
 *    the one's transmit DMA takes from its descriptors lands in the
 *    other's receive ring (with its 4-byte check sequence), with the
 *    status counters, interrupts and statistics counters of the chip;
 *  - the MII registers of each MAC answer for the PHY at address 4 (the
 *    first MAC's bus): link, speed and duplex set from debugfs;
 *  - the GMAC/SerDes, PLL and SoC reset registers, and a reset controller
 *    whose every assert and deassert is logged with its time;
 *  - a register block for the older USB PHY and a consumer that powers the
 *    USB PHYs on and off on request;
 *  - two switches of the switch framework with attributes of every type,
 *    and an LED for the switch trigger.
 *
 * debugfs "bed-net": macN/link ("up 1000 full", "down"), macN/stall (0/1:
 * the transmit DMA stops taking descriptors), macN/mii_stuck (0/1: MII_BUSY
 * never clears), macN/runt (N: a received frame of N < 4 bytes),
 * macN/model (frames, bytes and the nanoseconds the model spent),
 * mdio_write ("BUS ADDR REG HEX": a write through the bus, result logged), resets (the log; a write clears it),
 * usb ("on NAME", "off NAME"), led (brightness and change count).
 */
#include <linux/debugfs.h>
#include <linux/etherdevice.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/irq_work.h>
#include <linux/irqdomain.h>
#include <linux/kernel_read_file.h>
#include <linux/ktime.h>
#include <linux/leds.h>
#include <linux/mii.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_fdt.h>
#include <linux/of_platform.h>
#include <linux/phy.h>
#include <linux/phy/phy.h>
#include <linux/platform_device.h>
#include <linux/reset-controller.h>
#include <linux/sched/clock.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "regio.h"
#include "swctl.h"

static char *dtb;
module_param(dtb, charp, 0444);
MODULE_PARM_DESC(dtb, "device tree blob to make the kernel's own");

static DEFINE_SPINLOCK(model_lock);	/* both MACs: a frame crosses from one to the other */
static struct dentry *bed_dir;
static struct irq_domain *cpu_domain;

/* the log of reset lines and register writes worth checking */

#define LOG_SIZE 8192
static char log_buf[LOG_SIZE];
static size_t log_len;
static DEFINE_SPINLOCK(log_lock);

static __printf(1, 2) void bed_log(const char *fmt, ...)
{
	unsigned long flags;
	va_list ap;

	spin_lock_irqsave(&log_lock, flags);
	log_len += scnprintf(log_buf + log_len, LOG_SIZE - log_len, "%llu ",
			     ktime_to_ms(ktime_get()));
	va_start(ap, fmt);
	log_len += vscnprintf(log_buf + log_len, LOG_SIZE - log_len, fmt, ap);
	va_end(ap);
	spin_unlock_irqrestore(&log_lock, flags);
}

static ssize_t log_read(struct file *f, char __user *buf, size_t n, loff_t *pos)
{
	return simple_read_from_buffer(buf, n, pos, log_buf, log_len);
}

static ssize_t log_write(struct file *f, const char __user *buf, size_t n, loff_t *pos)
{
	unsigned long flags;

	spin_lock_irqsave(&log_lock, flags);
	log_len = 0;
	spin_unlock_irqrestore(&log_lock, flags);
	return n;
}

static const struct file_operations log_fops = {
	.read = log_read,
	.write = log_write,
};

/* MAC model */

#define MAC_SPAN	0x200
#define PHY_ADDR	4

struct mac_model {
	const char *name;
	phys_addr_t phys;
	int hwirq;
	struct mac_model *peer;
	u32 regs[MAC_SPAN / 4];
	unsigned int tx_pending, rx_pending;
	u32 tx_bits, rx_bits;
	bool tx_on, rx_on, irq_level, stall, mii_stuck;
	unsigned int mii_busy;
	struct irq_work irq_work;
	/* the PHY at PHY_ADDR */
	bool has_phy;
	u16 phy[32];
	bool link;
	int speed;
	bool full;
	bool latched_down;	/* BMSR's link bit reads low once: the link dropped */
	/* the model's own cost */
	u64 frames, bytes, ns;
	u8 frame[16384];
};

static struct mac_model macs[2] = {
	{ .name = "mac0", .phys = 0x19000000, .hwirq = 4, .has_phy = true },
	{ .name = "mac1", .phys = 0x1a000000, .hwirq = 5 },
};

#define R(m, off) ((m)->regs[(off) / 4])

static u32 mac_int_status(struct mac_model *m)
{
	return (m->tx_pending ? 0x01 : 0) | ((m->tx_bits & 0x2) ? 0x02 : 0) |
	       ((m->tx_bits & 0x8) ? 0x08 : 0) | (m->rx_pending ? 0x10 : 0) |
	       ((m->rx_bits & 0x4) ? 0x40 : 0) | ((m->rx_bits & 0x8) ? 0x80 : 0);
}

static void mac_irq_work(struct irq_work *w)
{
	struct mac_model *m = container_of(w, struct mac_model, irq_work);
	unsigned int virq = cpu_domain ? irq_find_mapping(cpu_domain, m->hwirq) : 0;

	if (virq)
		generic_handle_irq_safe(virq);
}

/* the interrupt line follows status & enable; a rising edge interrupts */
static void mac_update_irq(struct mac_model *m)
{
	bool level = mac_int_status(m) & R(m, 0x198);

	if (level && !m->irq_level)
		irq_work_queue(&m->irq_work);
	m->irq_level = level;
}

static void *bus_to_virt(u32 addr, size_t len)
{
	if (!addr || !pfn_valid(PHYS_PFN(addr)) || !pfn_valid(PHYS_PFN(addr + len - 1)))
		return NULL;
	return phys_to_virt(addr);
}

struct hw_desc {
	u32 data, ctrl, next;
};

static void mac_count_size(struct mac_model *m, unsigned int len)
{
	static const unsigned int limits[] = { 64, 127, 255, 511, 1023, 1518, 1522 };
	int i;

	for (i = 0; i < ARRAY_SIZE(limits); i++)
		if (len <= limits[i]) {
			R(m, 0x80 + 4 * i)++;
			return;
		}
}

static void mac_receive(struct mac_model *m, const u8 *frame, unsigned int len)
{
	struct hw_desc *d;
	u8 *buf;

	if (!m->rx_on)
		return;
	d = bus_to_virt(R(m, 0x190), sizeof(*d));
	if (!d) {
		m->rx_bits |= 0x8;	/* bus error */
		return;
	}
	if (!(d->ctrl & BIT(31))) {
		/* no buffer: overflow, the receive DMA stops */
		m->rx_bits |= 0x4;
		m->rx_on = false;
		R(m, 0x18c) = 0;
		R(m, 0x80 + 4 * 23)++;	/* Rx Dropped Packet */
		return;
	}
	if (len + 4 > R(m, 0x010)) {
		R(m, 0x80 + 4 * 20)++;	/* Rx Oversize Packet */
		return;
	}
	buf = bus_to_virt(d->data, len + 4);
	if (!buf) {
		m->rx_bits |= 0x8;
		return;
	}
	memcpy(buf, frame, len);
	memset(buf + len, 0, 4);	/* the check sequence */
	d->ctrl = len + 4;		/* EMPTY cleared: the CPU's now */
	R(m, 0x190) = d->next;
	m->rx_pending++;
	R(m, 0x80 + 4 * 7) += len + 4;	/* Rx Byte */
	R(m, 0x80 + 4 * 8)++;		/* Rx Packet */
	mac_count_size(m, len + 4);
	if (is_multicast_ether_addr(frame))
		R(m, 0x80 + 4 * (is_broadcast_ether_addr(frame) ? 11 : 10))++;
}

/* the transmit DMA: every descriptor chain the CPU handed over */
static void mac_transmit(struct mac_model *m)
{
	u64 t0 = local_clock();

	while (m->tx_on && !m->stall) {
		struct hw_desc *first = bus_to_virt(R(m, 0x184), sizeof(*first)), *d = first;
		unsigned int len = 0, ndesc = 0;
		u32 addr = R(m, 0x184);

		if (!first) {
			m->tx_bits |= 0x8;
			break;
		}
		if ((first->ctrl & BIT(31)) || !(first->ctrl & 0x3fff))
			break;	/* the CPU's, or the stop descriptor */
		for (;;) {
			unsigned int n = d->ctrl & 0x3fff;
			const u8 *src = bus_to_virt(d->data, n);

			if (!src || len + n > sizeof(m->frame)) {
				m->tx_bits |= 0x8;
				m->tx_on = false;
				goto out;
			}
			memcpy(m->frame + len, src, n);
			len += n;
			ndesc++;
			addr = d->next;
			if (!(d->ctrl & BIT(24)))
				break;
			d = bus_to_virt(d->next, sizeof(*d));
			if (!d) {
				m->tx_bits |= 0x8;
				m->tx_on = false;
				goto out;
			}
		}
		/* hand the chain back, first descriptor last */
		d = first;
		while (ndesc-- > 0) {
			struct hw_desc *next = bus_to_virt(d->next, sizeof(*d));

			d->ctrl |= BIT(31);
			m->tx_pending++;
			if (!next)
				break;
			d = next;
		}
		R(m, 0x184) = addr;
		R(m, 0x80 + 4 * 24) += len + 4;	/* Tx Byte */
		R(m, 0x80 + 4 * 25)++;		/* Tx Packet */
		if (is_multicast_ether_addr(m->frame))
			R(m, 0x80 + 4 * (is_broadcast_ether_addr(m->frame) ? 27 : 26))++;
		mac_count_size(m, len + 4);
		m->frames++;
		m->bytes += len;
		if (m->peer)
			mac_receive(m->peer, m->frame, len);
		if (m->peer)
			mac_update_irq(m->peer);
	}
out:
	mac_update_irq(m);
	m->ns += local_clock() - t0;
}

/* the PHY */

static void phy_set_link(struct mac_model *m, bool up, int speed, bool full)
{
	/* a new speed is a new negotiation: the link drops for a moment */
	if (m->link && up && (speed != m->speed || full != m->full))
		m->latched_down = true;
	m->link = up;
	m->speed = speed;
	m->full = full;
	m->phy[MII_BMSR] = 0x7949 | (up ? BMSR_LSTATUS | BMSR_ANEGCOMPLETE : 0);
	m->phy[MII_LPA] = 0;
	m->phy[MII_STAT1000] = 0;
	if (!up)
		return;
	m->phy[MII_LPA] = LPA_LPACK | 0x1;
	switch (speed) {
	case 1000:
		m->phy[MII_STAT1000] = full ? LPA_1000FULL : LPA_1000HALF;
		break;
	case 100:
		m->phy[MII_LPA] |= full ? LPA_100FULL : LPA_100HALF;
		break;
	default:
		m->phy[MII_LPA] |= full ? LPA_10FULL : LPA_10HALF;
		break;
	}
}

static void phy_init_regs(struct mac_model *m)
{
	m->phy[MII_BMCR] = BMCR_ANENABLE | BMCR_FULLDPLX | BMCR_SPEED1000;
	m->phy[MII_PHYSID1] = 0x0243;
	m->phy[MII_PHYSID2] = 0x0c54;
	m->phy[MII_ADVERTISE] = ADVERTISE_ALL | ADVERTISE_CSMA;
	m->phy[MII_CTRL1000] = ADVERTISE_1000FULL;
	m->phy[MII_ESTATUS] = ESTATUS_1000_TFULL;
	phy_set_link(m, true, 1000, true);
}

static u16 mii_read(struct mac_model *m, unsigned int addr, unsigned int reg)
{
	if (!m->has_phy || addr != PHY_ADDR || reg >= 32)
		return 0xffff;
	if (reg == MII_BMSR && m->latched_down) {
		m->latched_down = false;
		return m->phy[reg] & ~BMSR_LSTATUS;
	}
	return m->phy[reg];
}

static void mii_write(struct mac_model *m, unsigned int addr, unsigned int reg, u16 val)
{
	if (!m->has_phy || addr != PHY_ADDR || reg >= 32)
		return;
	if (reg == MII_BMCR)
		val &= ~(BMCR_RESET | BMCR_ANRESTART);
	if (reg != MII_BMSR && reg != MII_PHYSID1 && reg != MII_PHYSID2)
		m->phy[reg] = val;
}

static u32 mac_read(void *priv, unsigned int off)
{
	struct mac_model *m = priv;
	unsigned long flags;
	u32 v;

	spin_lock_irqsave(&model_lock, flags);
	switch (off) {
	case 0x034:	/* MII_BUSY: busy for a couple of polls (or for good) */
		v = m->mii_busy || m->mii_stuck ? 1 : 0;
		if (m->mii_busy)
			m->mii_busy--;
		break;
	case 0x180:
		v = m->tx_on;
		break;
	case 0x18c:
		v = m->rx_on;
		break;
	case 0x188:
		v = (min(m->tx_pending, 255U) << 16) | (m->tx_pending ? 1 : 0) | m->tx_bits;
		break;
	case 0x194:
		v = (min(m->rx_pending, 255U) << 16) | (m->rx_pending ? 1 : 0) | m->rx_bits;
		break;
	case 0x19c:
		v = mac_int_status(m);
		break;
	default:
		v = off < MAC_SPAN ? R(m, off) : 0;
	}
	spin_unlock_irqrestore(&model_lock, flags);
	return v;
}

static void mac_write(void *priv, unsigned int off, u32 val)
{
	struct mac_model *m = priv;
	unsigned long flags;

	if (off >= MAC_SPAN)
		return;
	spin_lock_irqsave(&model_lock, flags);
	switch (off) {
	case 0x024:	/* MII_COMMAND */
		R(m, off) = val;
		if (val & 1) {
			R(m, 0x030) = mii_read(m, (R(m, 0x028) >> 8) & 0x1f, R(m, 0x028) & 0xff);
			m->mii_busy = 2;
		}
		break;
	case 0x02c:	/* MII_WRITE_DATA */
		R(m, off) = val;
		mii_write(m, (R(m, 0x028) >> 8) & 0x1f, R(m, 0x028) & 0xff, val & 0xffff);
		m->mii_busy = 2;
		break;
	case 0x180:
		m->tx_on = val & 1;
		mac_transmit(m);
		break;
	case 0x18c:
		m->rx_on = val & 1;
		R(m, off) = val;
		break;
	case 0x188:
		if ((val & 1) && m->tx_pending)
			m->tx_pending--;
		m->tx_bits &= ~(val & 0xa);
		mac_update_irq(m);
		break;
	case 0x194:
		if ((val & 1) && m->rx_pending)
			m->rx_pending--;
		m->rx_bits &= ~(val & 0xc);
		mac_update_irq(m);
		break;
	case 0x198:
		R(m, off) = val;
		mac_update_irq(m);
		break;
	case 0x19c:
		break;
	default:
		R(m, off) = val;
	}
	spin_unlock_irqrestore(&model_lock, flags);
}

static const struct regio_model_ops mac_ops = {
	.read = mac_read,
	.write = mac_write,
};

/* plain register blocks: GMAC/SerDes, PLL, the older USB PHY */

struct block_model {
	const char *name;
	phys_addr_t phys;
	size_t size;
	bool log;
	u32 regs[64];
};

static struct block_model blocks[] = {
	{ .name = "gmac", .phys = 0x18070000, .size = 0x100, .log = true },
	{ .name = "pll", .phys = 0x18050000, .size = 0x100, .log = true },
	{ .name = "usbphy", .phys = 0x1b800000, .size = 0x10, .log = true },
};

static u32 block_read(void *priv, unsigned int off)
{
	struct block_model *b = priv;
	u32 v = off / 4 < ARRAY_SIZE(b->regs) ? b->regs[off / 4] : 0;

	if (b->phys == 0x18070000) {
		if (off == 0x20)
			v |= 0x8;	/* SGMII in use: the fix-up runs */
		if (off == 0x18)
			v |= 0x8000;	/* the SerDes is calibrated */
		if (off == 0x58)
			v = 0x0f;	/* the link state machine settled */
	}
	return v;
}

static void block_write(void *priv, unsigned int off, u32 val)
{
	struct block_model *b = priv;

	if (off / 4 < ARRAY_SIZE(b->regs))
		b->regs[off / 4] = val;
	if (b->log)
		bed_log("write %s+%02x %08x\n", b->name, off, val);
}

static const struct regio_model_ops block_ops = {
	.read = block_read,
	.write = block_write,
};

/* reset controller: the lines are the bits of the SoC's reset register */

static u32 reset_bits;
static struct reset_controller_dev rcdev;

static int bed_reset_assert(struct reset_controller_dev *rc, unsigned long id)
{
	reset_bits |= BIT(id);
	bed_log("assert %lu\n", id);
	return 0;
}

static int bed_reset_deassert(struct reset_controller_dev *rc, unsigned long id)
{
	reset_bits &= ~BIT(id);
	bed_log("deassert %lu\n", id);
	return 0;
}

static int bed_reset_status(struct reset_controller_dev *rc, unsigned long id)
{
	return !!(reset_bits & BIT(id));
}

static const struct reset_control_ops bed_reset_ops = {
	.assert = bed_reset_assert,
	.deassert = bed_reset_deassert,
	.status = bed_reset_status,
};

static u32 resetreg_read(void *priv, unsigned int off)
{
	return reset_bits;
}

static void resetreg_write(void *priv, unsigned int off, u32 val)
{
	bed_log("write reset %08x\n", val);
	reset_bits = val;
}

static const struct regio_model_ops resetreg_ops = {
	.read = resetreg_read,
	.write = resetreg_write,
};

/* interrupt controller: the CPU's lines, raised by the models */

static void bed_irq_noop(struct irq_data *d)
{
}

static struct irq_chip bed_irq_chip = {
	.name = "bed-cpu",
	.irq_mask = bed_irq_noop,
	.irq_unmask = bed_irq_noop,
};

static int bed_irq_map(struct irq_domain *d, unsigned int irq, irq_hw_number_t hw)
{
	irq_set_chip_and_handler(irq, &bed_irq_chip, handle_simple_irq);
	return 0;
}

static const struct irq_domain_ops bed_irq_ops = {
	.map = bed_irq_map,
	.xlate = irq_domain_xlate_onecell,
};

/* debugfs of the MAC models */

static int mac_model_show(struct seq_file *s, void *unused)
{
	struct mac_model *m = s->private;

	seq_printf(s, "frames %llu bytes %llu ns %llu\n", m->frames, m->bytes, m->ns);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(mac_model);

static ssize_t mac_link_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	struct mac_model *m = file_inode(f)->i_private;
	char buf[32], dup[8] = "full";
	unsigned long flags;
	int speed = 1000;

	if (n >= sizeof(buf) || copy_from_user(buf, ubuf, n))
		return -EINVAL;
	buf[n] = 0;
	spin_lock_irqsave(&model_lock, flags);
	if (!strncmp(buf, "down", 4))
		phy_set_link(m, false, 0, false);
	else if (sscanf(buf, "up %d %7s", &speed, dup) >= 1)
		phy_set_link(m, true, speed, !strcmp(dup, "full"));
	spin_unlock_irqrestore(&model_lock, flags);
	return n;
}

static const struct file_operations mac_link_fops = {
	.write = mac_link_write,
};

static ssize_t mac_stall_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	struct mac_model *m = file_inode(f)->i_private;
	unsigned long flags;
	bool stall;

	if (kstrtobool_from_user(ubuf, n, &stall))
		return -EINVAL;
	spin_lock_irqsave(&model_lock, flags);
	m->stall = stall;
	if (!stall)
		mac_transmit(m);
	spin_unlock_irqrestore(&model_lock, flags);
	return n;
}

static const struct file_operations mac_stall_fops = {
	.write = mac_stall_write,
};

static ssize_t mac_mii_stuck_write(struct file *f, const char __user *ubuf, size_t n,
				   loff_t *pos)
{
	struct mac_model *m = file_inode(f)->i_private;
	bool stuck;

	if (kstrtobool_from_user(ubuf, n, &stuck))
		return -EINVAL;
	m->mii_stuck = stuck;
	return n;
}

static const struct file_operations mac_mii_stuck_fops = {
	.write = mac_mii_stuck_write,
};

/* "BUS ADDR REG VALUE": one write through the bus's own operation, its
 * result logged */
static ssize_t mdio_write_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	char buf[64], bus_id[MII_BUS_ID_SIZE];
	unsigned int addr, reg, val;
	struct mii_bus *bus;
	int ret;

	if (n >= sizeof(buf) || copy_from_user(buf, ubuf, n))
		return -EINVAL;
	buf[n] = 0;
	if (sscanf(buf, "%60s %u %u %x", bus_id, &addr, &reg, &val) != 4)
		return -EINVAL;
	bus = mdio_find_bus(bus_id);
	if (!bus)
		return -ENODEV;
	ret = mdiobus_write(bus, addr, reg, val);
	put_device(&bus->dev);
	bed_log("mdio write %s %u %u %04x: %d\n", bus_id, addr, reg, val, ret);
	return n;
}

static const struct file_operations mdio_write_fops = {
	.write = mdio_write_write,
};

/* a received frame shorter than its own check sequence: N bytes in all */
static ssize_t mac_runt_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	struct mac_model *m = file_inode(f)->i_private;
	unsigned long flags;
	struct hw_desc *d;
	unsigned int len;

	if (kstrtouint_from_user(ubuf, n, 0, &len) || len > 3)
		return -EINVAL;
	spin_lock_irqsave(&model_lock, flags);
	d = m->rx_on ? bus_to_virt(R(m, 0x190), sizeof(*d)) : NULL;
	if (d && (d->ctrl & BIT(31))) {
		d->ctrl = len;
		R(m, 0x190) = d->next;
		m->rx_pending++;
		mac_update_irq(m);
	}
	spin_unlock_irqrestore(&model_lock, flags);
	return n;
}

static const struct file_operations mac_runt_fops = {
	.write = mac_runt_write,
};

/* the test switches */

#define SW_PORTS	7
#define SW_VLANS	128
#define SW_ATTRS	6

struct sw_value {
	u32 i;
	char s[32];
	struct swctl_port ports[SW_PORTS];
	int nports;
	struct swctl_link link;
};

struct bed_switch {
	struct swctl_device dev;
	struct sw_value global[SW_ATTRS];
	struct sw_value port[SW_PORTS][SW_ATTRS];
	struct sw_value vlan[SW_VLANS][SW_ATTRS];
	int pvid[SW_PORTS];
	struct sw_value vlan_ports[SW_VLANS];
	u16 phy[SW_PORTS][32];
	u64 traffic;
};

static struct bed_switch *sw_a, *sw_b;

static struct sw_value *sw_slot(struct swctl_device *dev, const struct swctl_attribute *attr,
				int index)
{
	struct bed_switch *s = container_of(dev, struct bed_switch, dev);

	switch (attr->ofs) {
	case 0:
		return &s->global[attr->id];
	case 1:
		return &s->port[index][attr->id];
	default:
		return &s->vlan[index][attr->id];
	}
}

static int sw_set(struct swctl_device *dev, const struct swctl_attribute *attr,
		  struct swctl_value *val)
{
	struct sw_value *v = sw_slot(dev, attr, val->port_vlan);

	switch (attr->type) {
	case SWCTL_TYPE_INT:
		if (attr->max && val->value.i > attr->max)
			return -EINVAL;
		v->i = val->value.i;
		break;
	case SWCTL_TYPE_STRING:
		strscpy(v->s, val->value.s, sizeof(v->s));
		break;
	case SWCTL_TYPE_PORTS:
		v->nports = val->len;
		memcpy(v->ports, val->value.ports, sizeof(*v->ports) * val->len);
		break;
	case SWCTL_TYPE_LINK:
		v->link = *val->value.link;
		v->link.link = true;
		break;
	case SWCTL_TYPE_NOVAL:
		v->i++;		/* how often the action ran */
		break;
	}
	return 0;
}

static int sw_get(struct swctl_device *dev, const struct swctl_attribute *attr,
		  struct swctl_value *val)
{
	struct sw_value *v = sw_slot(dev, attr, val->port_vlan);

	switch (attr->type) {
	case SWCTL_TYPE_INT:
		val->value.i = v->i;
		break;
	case SWCTL_TYPE_STRING:
		val->value.s = v->s;
		break;
	case SWCTL_TYPE_PORTS:
		val->len = v->nports;
		memcpy(val->value.ports, v->ports, sizeof(*v->ports) * v->nports);
		break;
	case SWCTL_TYPE_LINK:
		*val->value.link = v->link;
		break;
	}
	return 0;
}

/* a count of an action's runs, read through a sibling integer */
static int sw_get_count(struct swctl_device *dev, const struct swctl_attribute *attr,
			struct swctl_value *val)
{
	struct bed_switch *s = container_of(dev, struct bed_switch, dev);

	val->value.i = s->global[attr->max].i;
	return 0;
}

#define SW_ATTR(_scope, _id, _type, _name, _desc) {				\
	.type = _type, .name = _name, .description = _desc,			\
	.set = sw_set, .get = sw_get, .id = _id, .ofs = _scope }

static const struct swctl_attribute sw_global[] = {
	SW_ATTR(0, 0, SWCTL_TYPE_INT, "enable_vlan", "Enable VLAN mode"),
	SW_ATTR(0, 1, SWCTL_TYPE_STRING, "label", "Switch label"),
	SW_ATTR(0, 2, SWCTL_TYPE_PORTS, "mirror_ports", "Mirrored ports"),
	SW_ATTR(0, 3, SWCTL_TYPE_LINK, "uplink", "Uplink settings"),
	SW_ATTR(0, 4, SWCTL_TYPE_NOVAL, "flush_arl", "Flush the address table"),
	{ .type = SWCTL_TYPE_INT, .name = "flush_count", .get = sw_get_count, .max = 4,
	  .ofs = 0, .id = 5 },
	{ .disabled = 1, .type = SWCTL_TYPE_INT, .name = "hidden", .set = sw_set,
	  .get = sw_get, .ofs = 0, .id = 5 },
};

static const struct swctl_attribute sw_port[] = {
	SW_ATTR(1, 0, SWCTL_TYPE_INT, "max_frame", "Largest frame"),
	SW_ATTR(1, 1, SWCTL_TYPE_STRING, "name", "Port name"),
	SW_ATTR(1, 2, SWCTL_TYPE_PORTS, "isolate", "Ports this one may not reach"),
	SW_ATTR(1, 3, SWCTL_TYPE_LINK, "forced", "Forced link settings"),
	SW_ATTR(1, 4, SWCTL_TYPE_NOVAL, "reset_mib", "Reset the counters"),
};

static const struct swctl_attribute sw_vlan[] = {
	SW_ATTR(2, 0, SWCTL_TYPE_INT, "vid", "VLAN ID"),
	SW_ATTR(2, 1, SWCTL_TYPE_STRING, "name", "VLAN name"),
	SW_ATTR(2, 2, SWCTL_TYPE_PORTS, "flood", "Flood ports"),
	SW_ATTR(2, 3, SWCTL_TYPE_LINK, "policer", "Policer settings"),
	SW_ATTR(2, 4, SWCTL_TYPE_NOVAL, "clear", "Clear the entry"),
};

static int sw_get_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct bed_switch *s = container_of(dev, struct bed_switch, dev);
	struct sw_value *v = &s->vlan_ports[val->port_vlan];

	val->len = v->nports;
	memcpy(val->value.ports, v->ports, sizeof(*v->ports) * v->nports);
	return 0;
}

static int sw_set_vlan_ports(struct swctl_device *dev, struct swctl_value *val)
{
	struct bed_switch *s = container_of(dev, struct bed_switch, dev);
	struct sw_value *v = &s->vlan_ports[val->port_vlan];

	v->nports = val->len;
	memcpy(v->ports, val->value.ports, sizeof(*v->ports) * val->len);
	return 0;
}

static int sw_get_pvid(struct swctl_device *dev, int port, int *val)
{
	*val = container_of(dev, struct bed_switch, dev)->pvid[port];
	return 0;
}

static int sw_set_pvid(struct swctl_device *dev, int port, int val)
{
	container_of(dev, struct bed_switch, dev)->pvid[port] = val;
	return 0;
}

static int sw_apply(struct swctl_device *dev)
{
	bed_log("switch %s apply\n", dev->devname);
	return 0;
}

static int sw_reset(struct swctl_device *dev)
{
	bed_log("switch %s reset\n", dev->devname);
	return 0;
}

/* a port's link from its PHY registers, as switch drivers read it */
static int sw_get_port_link(struct swctl_device *dev, int port, struct swctl_link *link)
{
	struct bed_switch *s = container_of(dev, struct bed_switch, dev);
	u16 bmcr = s->phy[port][MII_BMCR];

	link->link = port != 3;		/* port 3 has no cable */
	link->aneg = bmcr & BMCR_ANENABLE;
	link->duplex = link->aneg || (bmcr & BMCR_FULLDPLX);
	link->speed = link->aneg ? 1000 : (bmcr & BMCR_SPEED1000) ? 1000 :
		      (bmcr & BMCR_SPEED100) ? 100 : 10;
	link->tx_flow = port == 0;
	link->rx_flow = port == 0;
	link->eee = port == 1 ? SWCTL_LINK_EEE_100BASET | SWCTL_LINK_EEE_1000BASET : 0;
	return 0;
}

static int sw_get_port_stats(struct swctl_device *dev, int port, struct swctl_port_stats *st)
{
	struct bed_switch *s = container_of(dev, struct bed_switch, dev);

	/* port 0 carries traffic, the others none */
	if (port == 0)
		s->traffic += 1000;
	st->tx_bytes = port == 0 ? s->traffic : 0;
	st->rx_bytes = port == 0 ? s->traffic / 2 : 0;
	return 0;
}

static int sw_phy_read16(struct swctl_device *dev, int addr, u8 reg, u16 *value)
{
	struct bed_switch *s = container_of(dev, struct bed_switch, dev);

	if (addr >= SW_PORTS || reg >= 32)
		return -EINVAL;
	*value = s->phy[addr][reg];
	return 0;
}

static int sw_phy_write16(struct swctl_device *dev, int addr, u8 reg, u16 value)
{
	struct bed_switch *s = container_of(dev, struct bed_switch, dev);

	if (addr >= SW_PORTS || reg >= 32)
		return -EINVAL;
	s->phy[addr][reg] = value;
	bed_log("switch %s phy %d reg %u %04x\n", dev->devname, addr, reg, value);
	return 0;
}

static const struct swctl_driver_ops sw_a_ops = {
	.attr_global = { ARRAY_SIZE(sw_global), sw_global },
	.attr_port = { ARRAY_SIZE(sw_port), sw_port },
	.attr_vlan = { ARRAY_SIZE(sw_vlan), sw_vlan },
	.get_vlan_ports = sw_get_vlan_ports,
	.set_vlan_ports = sw_set_vlan_ports,
	.get_port_pvid = sw_get_pvid,
	.set_port_pvid = sw_set_pvid,
	.apply_config = sw_apply,
	.reset_switch = sw_reset,
	.get_port_link = sw_get_port_link,
	.set_port_link = switch_generic_set_link,
	.get_port_stats = sw_get_port_stats,
	.phy_read16 = sw_phy_read16,
	.phy_write16 = sw_phy_write16,
};

/* the second switch: no VLAN callbacks, a "link" of its own */
static const struct swctl_attribute sw_b_port[] = {
	SW_ATTR(1, 0, SWCTL_TYPE_INT, "link", "Link state word"),
};

static const struct swctl_driver_ops sw_b_ops = {
	.attr_port = { ARRAY_SIZE(sw_b_port), sw_b_port },
	.get_port_link = sw_get_port_link,
};

static struct bed_switch *bed_switch_add(const struct swctl_driver_ops *ops, const char *name,
					 unsigned int ports, unsigned int vlans,
					 struct device_node *np)
{
	struct bed_switch *s = vzalloc(sizeof(*s));
	int err;

	if (!s)
		return ERR_PTR(-ENOMEM);
	s->dev.ops = ops;
	s->dev.name = name;
	s->dev.alias = name;
	s->dev.ports = ports;
	s->dev.vlans = vlans;
	s->dev.cpu_port = ports - 1;
	s->dev.of_node = np;
	for (err = 0; err < SW_PORTS; err++)
		s->phy[err][MII_BMCR] = BMCR_ANENABLE | BMCR_FULLDPLX | BMCR_SPEED1000;
	err = register_switch(&s->dev, NULL);
	if (err) {
		vfree(s);
		return ERR_PTR(err);
	}
	return s;
}

/* writing N to "switches": register until N exist (or one fails), report,
 * remove them again */
static ssize_t switches_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	static const struct swctl_driver_ops empty_ops;
	struct bed_switch *extra[40];
	unsigned int want, i, made = 0;
	long err = 0;

	if (kstrtouint_from_user(ubuf, n, 0, &want) || want > ARRAY_SIZE(extra))
		return -EINVAL;
	for (i = 0; i < want; i++) {
		extra[i] = bed_switch_add(&empty_ops, "bed-extra", 1, 0, NULL);
		if (IS_ERR(extra[i])) {
			err = PTR_ERR(extra[i]);
			break;
		}
		made++;
	}
	bed_log("switches made %u error %ld\n", made, err);
	for (i = 0; i < made; i++) {
		unregister_switch(&extra[i]->dev);
		vfree(extra[i]);
	}
	return n;
}

static const struct file_operations switches_fops = {
	.write = switches_write,
};

/* an LED for the switch trigger */

static unsigned int led_changes;
static enum led_brightness led_level;

static void bed_led_set(struct led_classdev *cdev, enum led_brightness b)
{
	if (b != led_level)
		led_changes++;
	led_level = b;
}

static struct led_classdev bed_led = {
	.name = "bed:switch",
	.brightness_set = bed_led_set,
	.max_brightness = 255,
};

static int led_show(struct seq_file *s, void *unused)
{
	seq_printf(s, "%u %u\n", led_level, led_changes);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(led);

/* the USB PHY consumer */

static struct device *usb_dev;

static ssize_t usb_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	char buf[32], name[16];
	struct phy *phy;
	bool on;
	int err;

	if (!usb_dev || n >= sizeof(buf) || copy_from_user(buf, ubuf, n))
		return -EINVAL;
	buf[n] = 0;
	if (sscanf(buf, "on %15s", name) == 1)
		on = true;
	else if (sscanf(buf, "off %15s", name) == 1)
		on = false;
	else
		return -EINVAL;
	phy = phy_get(usb_dev, name);
	if (IS_ERR(phy))
		return PTR_ERR(phy);
	bed_log("usb %s %s start\n", name, on ? "on" : "off");
	err = on ? phy_power_on(phy) : phy_power_off(phy);
	bed_log("usb %s %s done %d\n", name, on ? "on" : "off", err);
	phy_put(usb_dev, phy);
	return err ? err : n;
}

static const struct file_operations usb_fops = {
	.write = usb_write,
};

static int bed_usb_probe(struct platform_device *pdev)
{
	usb_dev = &pdev->dev;
	return 0;
}

static const struct of_device_id bed_usb_match[] = {
	{ .compatible = "corvane,bed-usb" },
	{ }
};

static struct platform_driver bed_usb_driver = {
	.probe = bed_usb_probe,
	.driver = { .name = "bed-usb", .of_match_table = bed_usb_match },
};

/* the device tree */

static int bed_load_tree(void)
{
	void *data = NULL, *blob;
	size_t size;
	ssize_t got;

	if (of_root) {
		pr_err("bed-net: the kernel already has a device tree\n");
		return -EEXIST;
	}
	got = kernel_read_file_from_path(dtb, 0, &data, 1 << 20, &size, READING_UNKNOWN);
	if (got < 0) {
		pr_err("bed-net: cannot read %s: %zd\n", dtb, got);
		return got;
	}
	/* the unflattened tree points into the blob: it stays */
	blob = kmemdup(data, got, GFP_KERNEL);
	vfree(data);
	if (!blob)
		return -ENOMEM;
	if (!of_fdt_unflatten_tree(blob, NULL, &of_root)) {
		pr_err("bed-net: %s is no device tree\n", dtb);
		return -EINVAL;
	}
	return 0;
}

static int __init bed_net_init(void)
{
	struct device_node *np;
	struct dentry *d;
	int i, err;

	if (!dtb)
		return -EINVAL;

	bed_dir = debugfs_create_dir("bed-net", NULL);
	debugfs_create_file("resets", 0644, bed_dir, NULL, &log_fops);
	debugfs_create_file("mdio_write", 0200, bed_dir, NULL, &mdio_write_fops);

	for (i = 0; i < ARRAY_SIZE(macs); i++) {
		struct mac_model *m = &macs[i];

		m->peer = &macs[!i];
		init_irq_work(&m->irq_work, mac_irq_work);
		phy_init_regs(m);
		err = regio_model_register(m->phys, MAC_SPAN, &mac_ops, m);
		if (err)
			return err;
		d = debugfs_create_dir(m->name, bed_dir);
		debugfs_create_file("link", 0200, d, m, &mac_link_fops);
		debugfs_create_file("stall", 0200, d, m, &mac_stall_fops);
		debugfs_create_file("mii_stuck", 0200, d, m, &mac_mii_stuck_fops);
		debugfs_create_file("runt", 0200, d, m, &mac_runt_fops);
		debugfs_create_file("model", 0444, d, m, &mac_model_fops);
	}
	/* the register beside the first MAC the link programming touches */
	macs[0].regs[0x1bc / 4] = 0xffffffff;
	for (i = 0; i < ARRAY_SIZE(blocks); i++) {
		err = regio_model_register(blocks[i].phys, blocks[i].size, &block_ops, &blocks[i]);
		if (err)
			return err;
	}
	err = regio_model_register(0x1806001c, 4, &resetreg_ops, NULL);
	if (err)
		return err;

	err = bed_load_tree();
	if (err)
		return err;

	np = of_find_compatible_node(NULL, NULL, "qca,ar7100-cpu-intc");
	if (np) {
		cpu_domain = irq_domain_add_linear(np, 8, &bed_irq_ops, NULL);
		of_node_put(np);
	}
	np = of_find_compatible_node(NULL, NULL, "qca,ar7100-reset");
	if (np) {
		rcdev.ops = &bed_reset_ops;
		rcdev.owner = THIS_MODULE;
		rcdev.of_node = np;
		rcdev.of_reset_n_cells = 1;
		rcdev.nr_resets = 32;
		err = reset_controller_register(&rcdev);
		if (err)
			return err;
	}

	np = of_find_compatible_node(NULL, NULL, "corvane,bed-switch");
	if (np) {
		sw_a = bed_switch_add(&sw_a_ops, "Bed switch", SW_PORTS, SW_VLANS, np);
		if (IS_ERR(sw_a))
			return PTR_ERR(sw_a);
		sw_b = bed_switch_add(&sw_b_ops, "Bed switch B", 3, 0, NULL);
		if (IS_ERR(sw_b))
			return PTR_ERR(sw_b);
		err = led_classdev_register(NULL, &bed_led);
		if (err)
			return err;
		debugfs_create_file("led", 0444, bed_dir, NULL, &led_fops);
		debugfs_create_file("switches", 0200, bed_dir, NULL, &switches_fops);
	}

	err = platform_driver_register(&bed_usb_driver);
	if (err)
		return err;
	debugfs_create_file("usb", 0200, bed_dir, NULL, &usb_fops);

	/* the platform devices of the tree: the built-in drivers bind now */
	return of_platform_default_populate(NULL, NULL, NULL);
}

/* the models stay until power-off: the drivers bound to them never let go */
module_init(bed_net_init);

MODULE_DESCRIPTION("Test-bed models of the SoC's Ethernet, switch and USB PHY hardware");
MODULE_LICENSE("GPL");
