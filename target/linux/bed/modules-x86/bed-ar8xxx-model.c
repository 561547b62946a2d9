// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test-bed register models of the AR8xxx switch chips, each on an MDIO bus
 * of its own, so the built-in switch driver runs its real probe,
 * configuration and read-back paths. Test only.
 *
 * A "corvane,bed-ar8xxx-mdio" node (created as a platform device by
 * bed-netmodel.ko, so load this module first) gives one bus and one chip:
 *
 *   corvane,chip-id = <ID>;     register 0 (version << 8 | revision)
 *   corvane,phy-id = <ID>;      the PHYs' identifier (addresses 0-4)
 *   corvane,phys-behind;        the PHYs answer only through the switch's
 *                               MDIO control register (AR724X, AR8229)
 *   corvane,phy-stuck;          PHY 0 never leaves reset
 *   corvane,flaky-id;           register 0 changes after three reads
 *   corvane,mute;               nothing answers (every read 0xffff)
 *   corvane,aneg-off;           PHY 0 drops the auto-negotiation bit written to it
 *   corvane,scan;               the bus is scanned for PHYs (no child nodes)
 *   corvane,attach = "gmii";    a network device of the model's attaches to
 *                               PHY 0 in that mode ("gmii", "rgmii",
 *                               "rgmii-id") and is brought up
 *   corvane,attach-phy4 = "rgmii";  another one to PHY 4 (NAME.4)
 *
 * The chip latches the first 16-bit half of a 32-bit write and commits on
 * the second (high half first on the AR8216-style chips, low half first on
 * AR8327/AR8337), runs VLAN table, address table, MIB and PHY access
 * commands when their busy bit is written and clears it at once.
 *
 * debugfs "bed-ar8xxx/NAME": regs (every non-zero register outside the
 * MIB blocks), vtu (valid entries: "VID VALUE"), phy (per PHY: reads of
 * register 0, registers 0, 4, 9), log (register and PHY writes in order;
 * a write clears it), stats (32-bit reads, writes, page selects, MIB
 * captures), and for an attached device tx (the last frame sent, hex) and
 * rx (write a frame in hex: it goes through eth_type_trans and what the
 * stack would see is kept for reading back).
 */
#include <linux/debugfs.h>
#include <linux/etherdevice.h>
#include <linux/mii.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/of.h>
#include <linux/of_mdio.h>
#include <linux/phy.h>
#include <linux/platform_device.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#define REG_SPACE	0x40000
#define NPHY		5
#define LOG_SIZE	8192
#define FRAME_MAX	256

struct arl_model {
	u8 mac[ETH_ALEN];
	u8 ports;
};

/* a moved MAC: the first entry for it is stale, the third is the current one */
static const struct arl_model arl_entries[] = {
	{ { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 }, BIT(1) },
	{ { 0x02, 0x11, 0x22, 0x33, 0x44, 0x66 }, BIT(2) },
	{ { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 }, BIT(1) | BIT(3) },
};

struct chip_model {
	spinlock_t lock;
	const char *name;
	u32 *regs;
	u32 id;
	bool lo_first;		/* AR8327/AR8337 */
	bool phys_behind, phy_stuck, flaky, mute, aneg_off;
	u16 page;
	u16 latch;
	int latch_reg;
	unsigned int id_reads;
	unsigned int reset_reads;
	u16 phy[NPHY][32];
	u16 phy_dbg[NPHY][64];
	unsigned int bmcr_reads[NPHY];
	u32 phy_id;
	u32 vtu[4096];
	unsigned int arl_cursor;
	unsigned long reads, writes, pages, captures;
	char *log;
	size_t log_len;

	struct mii_bus *bus;
	struct net_device *ndev;
	u8 tx[FRAME_MAX], rx[FRAME_MAX];
	unsigned int tx_len, rx_len;
	struct dentry *dir;
};

static struct dentry *top_dir;

static __printf(2, 3) void model_log(struct chip_model *m, const char *fmt, ...)
{
	va_list ap;

	if (m->log_len >= LOG_SIZE - 64)
		return;
	va_start(ap, fmt);
	m->log_len += vscnprintf(m->log + m->log_len, LOG_SIZE - m->log_len, fmt, ap);
	va_end(ap);
}

static bool is_8327(struct chip_model *m)
{
	return m->lo_first;
}

/* MIB blocks: base, stride, RxGoodByte and TxByte offsets */
static void mib_layout(struct chip_model *m, u32 *base, u32 *stride, u32 *rxb, u32 *txb)
{
	if (is_8327(m)) {
		*base = 0x1000, *stride = 0x100, *rxb = 0x3c, *txb = 0x84;
	} else if ((m->id >> 8) == 1) {
		*base = 0x19000, *stride = 0xa0, *rxb = 0x38, *txb = 0x7c;
	} else {
		*base = 0x20000, *stride = 0x100, *rxb = 0x3c, *txb = 0x84;
	}
}

static bool in_mib(struct chip_model *m, u32 reg)
{
	u32 base, stride, rxb, txb;

	mib_layout(m, &base, &stride, &rxb, &txb);
	return reg >= base && reg < base + 7 * stride;
}

#define R(m, r) ((m)->regs[(r) / 4])

/* a capture: every port's block holds the counts since the last one */
static void mib_capture(struct chip_model *m, bool flush)
{
	u32 base, stride, rxb, txb, off;
	int p;

	mib_layout(m, &base, &stride, &rxb, &txb);
	for (p = 0; p < 7; p++) {
		for (off = 0; off < stride; off += 4)
			R(m, base + p * stride + off) = flush ? 0 : 1;
		if (flush)
			continue;
		R(m, base + p * stride + rxb) = 1000 * (p + 1);
		R(m, base + p * stride + rxb + 4) = 0;
		R(m, base + p * stride + txb) = 2000 * (p + 1);
		R(m, base + p * stride + txb + 4) = 0;
	}
	if (!flush)
		m->captures++;
}

static u16 mphy_read(struct chip_model *m, int addr, int reg)
{
	u16 v;

	if (addr >= NPHY || reg >= 32)
		return 0xffff;
	v = m->phy[addr][reg];
	if (reg == MII_BMCR) {
		m->bmcr_reads[addr]++;
		if ((v & BMCR_RESET) && !(m->phy_stuck && addr == 0))
			m->phy[addr][reg] &= ~BMCR_RESET;
	}
	return v;
}

static void mphy_write(struct chip_model *m, int addr, int reg, u16 val)
{
	if (addr >= NPHY || reg >= 32)
		return;
	model_log(m, "phy %d %02x %04x\n", addr, reg, val);
	if (reg == 0x1e) {
		m->phy_dbg[addr][m->phy[addr][0x1d] & 63] = val;
		return;
	}
	if (reg == MII_BMSR || reg == MII_PHYSID1 || reg == MII_PHYSID2)
		return;
	/* a PHY 0 that will not keep auto-negotiation on */
	if (reg == MII_BMCR && addr == 0 && m->aneg_off)
		val &= ~BMCR_ANENABLE;
	m->phy[addr][reg] = val;
}

static void arl_next(struct chip_model *m)
{
	const struct arl_model *e = NULL;
	u32 d0, d1, fresh;

	if (is_8327(m))
		fresh = !R(m, 0x600) && !(R(m, 0x604) & 0xffff);
	else
		fresh = !(R(m, 0x50) & 0xffff0000) && !R(m, 0x54);
	if (fresh)
		m->arl_cursor = 0;
	if (m->arl_cursor < ARRAY_SIZE(arl_entries))
		e = &arl_entries[m->arl_cursor++];
	if (is_8327(m)) {
		d0 = e ? (e->mac[2] << 24) | (e->mac[3] << 16) | (e->mac[4] << 8) | e->mac[5] : 0;
		d1 = e ? (e->ports << 16) | (e->mac[0] << 8) | e->mac[1] : 0;
		R(m, 0x600) = d0;
		R(m, 0x604) = d1;
		R(m, 0x608) = e ? 0xf : 0;
	} else {
		R(m, 0x54) = e ? (e->mac[0] << 24) | (e->mac[1] << 16) | (e->mac[2] << 8) | e->mac[3] : 0;
		R(m, 0x50) = (R(m, 0x50) & 0xffff) | (e ? (e->mac[4] << 24) | (e->mac[5] << 16) : 0);
		R(m, 0x58) = e ? (0xf << 16) | e->ports : 0;
	}
}

/* a committed 32-bit write and what the chip does with it */
static void reg_write(struct chip_model *m, u32 reg, u32 val)
{
	m->writes++;
	if (reg == 0) {
		model_log(m, "reg 00000 %08x\n", val);
		if (val & BIT(31))
			m->reset_reads = 2;
		return;
	}
	if (is_8327(m)) {
		switch (reg) {
		case 0x34:
			R(m, reg) = val & ~BIT(17);
			if (val & BIT(17) || ((val >> 24) & 7)) {
				if (((val >> 24) & 7) == 3)
					mib_capture(m, false);
				else if (((val >> 24) & 7) == 1)
					mib_capture(m, true);
			}
			return;
		case 0x60c:
			R(m, reg) = val & ~BIT(31);
			if ((val & 0xf) == 6)
				arl_next(m);
			else if (val & 0xf)
				model_log(m, "atu op %u port %u\n", val & 0xf, (val >> 8) & 0xf);
			return;
		case 0x614:
			R(m, reg) = val & ~BIT(31);
			if ((val & 7) == 1)
				memset(m->vtu, 0, sizeof(m->vtu));
			else if ((val & 7) == 2)
				m->vtu[(val >> 16) & 0xfff] = R(m, 0x610);
			return;
		case 0x610:
			R(m, reg) = val;
			return;
		}
	} else {
		switch (reg) {
		case 0x40:
			R(m, reg) = val & ~BIT(3);
			if ((val & 7) == 1)
				memset(m->vtu, 0, sizeof(m->vtu));
			else if ((val & 7) == 2)
				m->vtu[(val >> 16) & 0xfff] = R(m, 0x44);
			return;
		case 0x44:
			R(m, reg) = val;
			return;
		case 0x50:
			R(m, reg) = val & ~BIT(3);
			if ((val & 7) == 6)
				arl_next(m);
			else if (val & 7)
				model_log(m, "atu op %u port %u\n", val & 7, (val >> 8) & 0xf);
			return;
		case 0x80:
			R(m, reg) = val & ~BIT(17);
			if (((val >> 24) & 7) == 3)
				mib_capture(m, false);
			else if (((val >> 24) & 7) == 1)
				mib_capture(m, true);
			return;
		case 0x98:
			if (val & BIT(31)) {
				int addr = (val >> 21) & 0x1f, r = (val >> 16) & 0x1f;

				if (val & BIT(27))
					val = (val & 0xffff0000) | mphy_read(m, addr, r);
				else
					mphy_write(m, addr, r, val & 0xffff);
			}
			R(m, reg) = val & ~BIT(31);
			return;
		}
	}
	if (!in_mib(m, reg))
		model_log(m, "reg %05x %08x\n", reg, val);
	R(m, reg) = val;
}

static bool is_port_status(struct chip_model *m, u32 reg, int *port)
{
	if (is_8327(m)) {
		if (reg < 0x7c || reg > 0x94 || reg & 3)
			return false;
		*port = (reg - 0x7c) / 4;
		return true;
	}
	if (reg < 0x100 || reg >= 0x800 || (reg & 0xff))
		return false;
	*port = reg / 0x100 - 1;
	return true;
}

static u32 reg_read(struct chip_model *m, u32 reg)
{
	u32 v = R(m, reg);
	int port;

	m->reads++;
	if (reg == 0) {
		v = m->id;
		if (m->reset_reads) {
			m->reset_reads--;
			v |= BIT(31);
		}
		if (m->flaky && ++m->id_reads > 3)
			v ^= 0x0001;
		return v;
	}
	/* ports 1 (100 full) and 2 (1000 full) have link; the others none */
	if (is_port_status(m, reg, &port)) {
		if (!(v & BIT(9)))
			return v | BIT(8);
		if (port == 1)
			return v | BIT(8) | BIT(6) | 0x3c | 1;
		if (port == 2)
			return v | BIT(8) | BIT(6) | 0x3c | 2;
		return v;
	}
	return v;
}

/* the MDIO side: page select at 0x18, halves at 0x10-0x17, PHYs at 0-4 */

static u32 reg_of(struct chip_model *m, int addr, int regnum)
{
	return ((u32)m->page << 9) | ((addr & 7) << 6) | ((regnum & 0x1e) << 1);
}

static int model_mdio_read(struct mii_bus *bus, int addr, int regnum)
{
	struct chip_model *m = bus->priv;
	unsigned long flags;
	int v = 0xffff;

	if (m->mute)
		return 0xffff;
	spin_lock_irqsave(&m->lock, flags);
	if (addr < NPHY && !m->phys_behind) {
		v = mphy_read(m, addr, regnum);
	} else if (addr >= 0x10 && addr <= 0x17) {
		u32 reg = reg_of(m, addr, regnum);

		if (reg < REG_SPACE) {
			/* the low half reads the register, the high half its copy */
			if (!(regnum & 1))
				R(m, REG_SPACE - 4) = reg_read(m, reg);
			v = (regnum & 1) ? R(m, REG_SPACE - 4) >> 16 : R(m, REG_SPACE - 4) & 0xffff;
		}
	}
	spin_unlock_irqrestore(&m->lock, flags);
	return v;
}

static int model_mdio_write(struct mii_bus *bus, int addr, int regnum, u16 val)
{
	struct chip_model *m = bus->priv;
	unsigned long flags;

	if (m->mute)
		return 0;
	spin_lock_irqsave(&m->lock, flags);
	if (addr == 0x18 && regnum == 0) {
		m->page = val & 0x1ff;
		m->pages++;
	} else if (addr < NPHY && !m->phys_behind) {
		mphy_write(m, addr, regnum, val);
	} else if (addr >= 0x10 && addr <= 0x17) {
		u32 reg = reg_of(m, addr, regnum);
		bool high = regnum & 1;

		/* the first half is latched, the second commits */
		if (high != m->lo_first) {
			m->latch = val;
			m->latch_reg = reg;
		} else if (m->latch_reg == reg && reg < REG_SPACE - 4) {
			u32 full = high ? ((u32)val << 16) | m->latch : ((u32)m->latch << 16) | val;

			reg_write(m, reg, full);
			m->latch_reg = -1;
		} else {
			model_log(m, "torn write %05x\n", reg);
		}
	}
	spin_unlock_irqrestore(&m->lock, flags);
	return 0;
}

/* debugfs */

static int regs_show(struct seq_file *s, void *unused)
{
	struct chip_model *m = s->private;
	u32 reg;

	for (reg = 0; reg < REG_SPACE - 4; reg += 4)
		if (R(m, reg) && !in_mib(m, reg))
			seq_printf(s, "%05x %08x\n", reg, R(m, reg));
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(regs);

static int vtu_show(struct seq_file *s, void *unused)
{
	struct chip_model *m = s->private;
	int i;

	for (i = 0; i < 4096; i++)
		if (m->vtu[i])
			seq_printf(s, "%d %08x\n", i, m->vtu[i]);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(vtu);

static int phy_show(struct seq_file *s, void *unused)
{
	struct chip_model *m = s->private;
	int i;

	for (i = 0; i < NPHY; i++)
		seq_printf(s, "%d %u %04x %04x %04x\n", i, m->bmcr_reads[i], m->phy[i][0],
			   m->phy[i][4], m->phy[i][9]);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(phy);

static int stats_show(struct seq_file *s, void *unused)
{
	struct chip_model *m = s->private;

	seq_printf(s, "reads %lu writes %lu pages %lu captures %lu\n", m->reads, m->writes,
		   m->pages, m->captures);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(stats);

static int log_show(struct seq_file *s, void *unused)
{
	struct chip_model *m = s->private;

	seq_write(s, m->log, m->log_len);
	return 0;
}

static int log_open(struct inode *inode, struct file *file)
{
	return single_open(file, log_show, inode->i_private);
}

static ssize_t log_write(struct file *f, const char __user *buf, size_t n, loff_t *pos)
{
	struct chip_model *m = file_inode(f)->i_private;
	unsigned long flags;

	spin_lock_irqsave(&m->lock, flags);
	m->log_len = 0;
	spin_unlock_irqrestore(&m->lock, flags);
	return n;
}

static const struct file_operations log_fops = {
	.open = log_open,
	.read = seq_read,
	.write = log_write,
	.llseek = seq_lseek,
	.release = single_release,
};

static int frame_show(struct seq_file *s, const u8 *frame, unsigned int len)
{
	seq_printf(s, "%*phN\n", (int)min(len, 64U), frame);
	return 0;
}

static int tx_show(struct seq_file *s, void *unused)
{
	struct chip_model *m = s->private;

	return frame_show(s, m->tx, m->tx_len);
}
DEFINE_SHOW_ATTRIBUTE(tx);

static int rx_show(struct seq_file *s, void *unused)
{
	struct chip_model *m = s->private;

	return frame_show(s, m->rx, m->rx_len);
}

static int rx_open(struct inode *inode, struct file *file)
{
	return single_open(file, rx_show, inode->i_private);
}

/* a frame from the chip: through eth_type_trans, kept as the stack sees it */
static ssize_t rx_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	struct chip_model *m = file_inode(f)->i_private;
	char text[2 * FRAME_MAX + 2];
	u8 frame[FRAME_MAX];
	struct sk_buff *skb;
	size_t len;

	if (!m->ndev || n >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, ubuf, n))
		return -EFAULT;
	text[n] = 0;
	len = strcspn(text, "\n") / 2;
	if (len < ETH_HLEN + 2 || hex2bin(frame, text, len))
		return -EINVAL;
	skb = netdev_alloc_skb(m->ndev, len + NET_IP_ALIGN);
	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, NET_IP_ALIGN);
	skb_put_data(skb, frame, len);
	skb->protocol = eth_type_trans(skb, m->ndev);
	m->rx_len = min_t(unsigned int, skb->len + ETH_HLEN, FRAME_MAX);
	memcpy(m->rx, skb_mac_header(skb), m->rx_len);
	kfree_skb(skb);
	return n;
}

static const struct file_operations rx_fops = {
	.open = rx_open,
	.read = seq_read,
	.write = rx_write,
	.llseek = seq_lseek,
	.release = single_release,
};

/* the attached network device: keeps what it is given to send */

struct model_ndev {
	struct chip_model *m;
};

static netdev_tx_t model_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct chip_model *m = ((struct model_ndev *)netdev_priv(dev))->m;

	m->tx_len = min_t(unsigned int, skb->len, FRAME_MAX);
	skb_copy_bits(skb, 0, m->tx, m->tx_len);
	dev->stats.tx_packets++;
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

static const struct net_device_ops model_ndev_ops = {
	.ndo_start_xmit = model_xmit,
};

static void model_adjust_link(struct net_device *dev)
{
}

static int model_attach(struct platform_device *pdev, struct chip_model *m, const char *mode,
			int addr)
{
	struct phy_device *phy = mdiobus_get_phy(m->bus, addr);
	phy_interface_t iface = PHY_INTERFACE_MODE_GMII;
	struct net_device *ndev;
	int err;

	if (!phy)
		return -ENODEV;
	if (!strcmp(mode, "rgmii"))
		iface = PHY_INTERFACE_MODE_RGMII;
	else if (!strcmp(mode, "rgmii-id"))
		iface = PHY_INTERFACE_MODE_RGMII_ID;
	ndev = alloc_etherdev(sizeof(struct model_ndev));
	if (!ndev)
		return -ENOMEM;
	((struct model_ndev *)netdev_priv(ndev))->m = m;
	ndev->netdev_ops = &model_ndev_ops;
	eth_hw_addr_random(ndev);
	if (addr)
		snprintf(ndev->name, IFNAMSIZ, "%s.%d", m->name, addr);
	else
		snprintf(ndev->name, IFNAMSIZ, "%s", m->name);
	SET_NETDEV_DEV(ndev, &pdev->dev);
	/* the device stays until power-off, as the models do */
	err = register_netdev(ndev);
	if (err) {
		free_netdev(ndev);
		return err;
	}
	err = phy_connect_direct(ndev, phy, model_adjust_link, iface);
	if (err)
		return err;
	phy_start(phy);
	if (!addr)
		m->ndev = ndev;
	return 0;
}

static int model_probe(struct platform_device *pdev)
{
	struct device_node *np = pdev->dev.of_node;
	const char *attach = NULL;
	struct chip_model *m;
	int i, err;

	m = devm_kzalloc(&pdev->dev, sizeof(*m), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	spin_lock_init(&m->lock);
	m->name = np->name;
	m->regs = devm_kzalloc(&pdev->dev, REG_SPACE, GFP_KERNEL);
	m->log = devm_kzalloc(&pdev->dev, LOG_SIZE, GFP_KERNEL);
	if (!m->regs || !m->log)
		return -ENOMEM;
	of_property_read_u32(np, "corvane,chip-id", &m->id);
	m->phy_id = 0x004dd036;
	of_property_read_u32(np, "corvane,phy-id", &m->phy_id);
	m->lo_first = (m->id >> 8) == 0x12 || (m->id >> 8) == 0x13;
	m->phys_behind = of_property_read_bool(np, "corvane,phys-behind");
	m->phy_stuck = of_property_read_bool(np, "corvane,phy-stuck");
	m->flaky = of_property_read_bool(np, "corvane,flaky-id");
	m->mute = of_property_read_bool(np, "corvane,mute");
	m->aneg_off = of_property_read_bool(np, "corvane,aneg-off");
	m->latch_reg = -1;
	for (i = 0; i < NPHY; i++) {
		m->phy[i][MII_BMCR] = BMCR_ANENABLE;
		m->phy[i][MII_BMSR] = 0x796d;
		m->phy[i][MII_PHYSID1] = m->phy_id >> 16;
		m->phy[i][MII_PHYSID2] = m->phy_id & 0xffff;
	}

	m->bus = devm_mdiobus_alloc(&pdev->dev);
	if (!m->bus)
		return -ENOMEM;
	m->bus->name = "bed-ar8xxx";
	m->bus->priv = m;
	m->bus->read = model_mdio_read;
	m->bus->write = model_mdio_write;
	m->bus->parent = &pdev->dev;
	snprintf(m->bus->id, MII_BUS_ID_SIZE, "%s", m->name);

	m->dir = debugfs_create_dir(m->name, top_dir);
	debugfs_create_file("regs", 0444, m->dir, m, &regs_fops);
	debugfs_create_file("vtu", 0444, m->dir, m, &vtu_fops);
	debugfs_create_file("phy", 0444, m->dir, m, &phy_fops);
	debugfs_create_file("stats", 0444, m->dir, m, &stats_fops);
	debugfs_create_file("log", 0644, m->dir, m, &log_fops);

	if (of_property_read_bool(np, "corvane,scan")) {
		m->bus->phy_mask = (u32)~GENMASK(NPHY - 1, 0);
		err = devm_mdiobus_register(&pdev->dev, m->bus);
	} else {
		err = devm_of_mdiobus_register(&pdev->dev, m->bus, np);
	}
	if (err)
		return err;

	if (!of_property_read_string(np, "corvane,attach", &attach)) {
		err = model_attach(pdev, m, attach, 0);
		if (err)
			return err;
		debugfs_create_file("tx", 0444, m->dir, m, &tx_fops);
		debugfs_create_file("rx", 0644, m->dir, m, &rx_fops);
	}
	/* a second device on PHY 4 (the AR8316's port 4 used as a PHY) */
	if (!of_property_read_string(np, "corvane,attach-phy4", &attach)) {
		err = model_attach(pdev, m, attach, 4);
		if (err)
			return err;
	}
	return 0;
}

static const struct of_device_id model_of_match[] = {
	{ .compatible = "corvane,bed-ar8xxx-mdio" },
	{ }
};

static struct platform_driver model_driver = {
	.probe = model_probe,
	.driver = {
		.name = "bed-ar8xxx-mdio",
		.of_match_table = model_of_match,
		/* the models stay until power-off */
		.suppress_bind_attrs = true,
	},
};

static int __init model_init(void)
{
	top_dir = debugfs_create_dir("bed-ar8xxx", NULL);
	return platform_driver_register(&model_driver);
}
module_init(model_init);

MODULE_DESCRIPTION("Test-bed register models of the AR8xxx switch chips");
MODULE_LICENSE("GPL");
