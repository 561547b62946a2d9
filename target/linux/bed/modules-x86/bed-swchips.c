// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test-bed models of the switch chips the built-in switch drivers drive, for
 * a guest without them. Test only.
 *
 *  - IC+ IP17xx: one MDIO bus of the model's own per chip (IP175A, IP175C,
 *    IP175D, IP178C, and one answering with an unknown model number), the
 *    chip's PHY and switch registers behind it; the PHY library finds the
 *    chips by their PHY id. debugfs bed-chips/NAME/log lists every write
 *    ("w PHY REG VALUE"; a write clears it), NAME/regs every register that
 *    is not zero ("PHY.REG VALUE").
 *  - Realtek RTL8366S, RTL8366RB, RTL8367 on SMI: a GPIO controller of
 *    two lines (0 SDA, 1 SCK) per chip, which never sleeps (the driver
 *    bit-bangs with interrupts off) and decodes the SMI protocol from the
 *    lines' changes, answering the chip's registers; a controller of chip
 *    "absent" never acknowledges, one with "corvane,reset-stuck" never
 *    finishes a reset ("corvane,debugfs" names its directory). The same
 *    chip model also answers behind an MDIO bus ("corvane,bed-smi-mdio")
 *    for a switch node with "mii-bus". debugfs bed-chips/NAME/log lists every
 *    transfer ("r ADDR VALUE", "w ADDR VALUE"; a write clears it),
 *    NAME/regs the registers that are not zero, NAME/trace the line levels
 *    after each change (one character '0'-'3': SCK * 2 + SDA) while
 *    NAME/tracing holds 1.
 */
#include <linux/debugfs.h>
#include <linux/gpio/driver.h>
#include <linux/of.h>
#include <linux/of_mdio.h>
#include <linux/platform_device.h>
#include <linux/vmalloc.h>
#include <linux/mii.h>
#include <linux/module.h>
#include <linux/phy.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>

static struct dentry *bed_dir;

/* a log of writes, read and cleared through debugfs */

#define LOG_SIZE 16384

struct model_log {
	spinlock_t lock;
	size_t len;
	char buf[LOG_SIZE];
};

static __printf(2, 3) void model_log(struct model_log *log, const char *fmt, ...)
{
	unsigned long flags;
	va_list ap;

	spin_lock_irqsave(&log->lock, flags);
	va_start(ap, fmt);
	log->len += vscnprintf(log->buf + log->len, LOG_SIZE - log->len, fmt, ap);
	va_end(ap);
	spin_unlock_irqrestore(&log->lock, flags);
}

static int log_show(struct seq_file *s, void *unused)
{
	struct model_log *log = s->private;
	unsigned long flags;
	char *copy = kmalloc(LOG_SIZE, GFP_KERNEL);
	size_t len;

	if (!copy)
		return -ENOMEM;
	spin_lock_irqsave(&log->lock, flags);
	len = log->len;
	memcpy(copy, log->buf, len);
	spin_unlock_irqrestore(&log->lock, flags);
	seq_write(s, copy, len);
	kfree(copy);
	return 0;
}

static int log_open(struct inode *inode, struct file *file)
{
	return single_open(file, log_show, inode->i_private);
}

static ssize_t log_write(struct file *file, const char __user *ubuf, size_t len, loff_t *ppos)
{
	struct model_log *log = ((struct seq_file *)file->private_data)->private;
	unsigned long flags;

	spin_lock_irqsave(&log->lock, flags);
	log->len = 0;
	spin_unlock_irqrestore(&log->lock, flags);
	return len;
}

static const struct file_operations log_fops = {
	.owner = THIS_MODULE,
	.open = log_open,
	.read = seq_read,
	.write = log_write,
	.llseek = seq_lseek,
	.release = single_release,
};

/* IC+ IP17xx behind an MDIO bus of its own */

struct ip_init {
	u8 phy, reg;
	u16 val;
};

struct ip_model {
	const char *name;
	u32 phy_mask;			/* the addresses the PHY library scans */
	const struct ip_init *init;	/* identification and fixed registers */
	struct mii_bus *bus;
	u16 regs[PHY_MAX_ADDR][32];
	struct model_log log;
};

/* PHY id 0x0243:0x0Cxx: the model number in bits 4-9 of register 3 */
#define IP_PORT_PHYS(reg3, n)						\
	{ 0, 2, 0x0243 }, { 0, 3, reg3 }, { 1, 2, 0x0243 }, { 1, 3, reg3 }, \
	{ 2, 2, 0x0243 }, { 2, 3, reg3 }, { 3, 2, 0x0243 }, { 3, 3, reg3 }, \
	{ 4, 2, 0x0243 }, { 4, 3, reg3 }

static const struct ip_init ip175a_init[] = { IP_PORT_PHYS(0x0C50 | 1, 5), { } };
static const struct ip_init ip175c_init[] = { IP_PORT_PHYS(0x0D80 | 1, 5), { } };
static const struct ip_init ip175d_init[] = {
	IP_PORT_PHYS(0x0D80 | 2, 5), { 20, 0, 0x175D }, { }
};
static const struct ip_init ip178c_init[] = {
	IP_PORT_PHYS(0x0D80 | 3, 5),
	{ 5, 2, 0x0243 }, { 5, 3, 0x0D83 }, { 6, 2, 0x0243 }, { 6, 3, 0x0D83 },
	{ 7, 2, 0x0243 }, { 7, 3, 0x0D83 }, { }
};
/* model number 0x3F: an IC+ switch of no known kind */
static const struct ip_init ipunknown_init[] = { IP_PORT_PHYS(0x0FF0 | 4, 5), { } };

static struct ip_model ip_models[] = {
	{ .name = "ip175a", .phy_mask = 0x1F, .init = ip175a_init },
	{ .name = "ip175c", .phy_mask = 0x1F, .init = ip175c_init },
	{ .name = "ip175d", .phy_mask = 0x1F, .init = ip175d_init },
	{ .name = "ip178c", .phy_mask = 0xFF, .init = ip178c_init },
	{ .name = "ipunknown", .phy_mask = 0x1F, .init = ipunknown_init },
};

static void ip_reset_regs(struct ip_model *m)
{
	const struct ip_init *i;
	int phy;

	memset(m->regs, 0, sizeof(m->regs));
	for (phy = 0; phy < 8; phy++) {
		if (!(m->phy_mask & BIT(phy)))
			continue;
		m->regs[phy][MII_BMCR] = BMCR_ANENABLE | BMCR_SPEED100 | BMCR_FULLDPLX;
		/* ports 0 and 1 have a link partner */
		m->regs[phy][MII_BMSR] = phy < 2 ? 0x786D : 0x7849;
	}
	for (i = m->init; i->phy || i->reg; i++)
		m->regs[i->phy][i->reg] = i->val;
}

static int ip_read(struct mii_bus *bus, int phy, int reg)
{
	struct ip_model *m = bus->priv;

	return m->regs[phy][reg];
}

static int ip_write(struct mii_bus *bus, int phy, int reg, u16 val)
{
	struct ip_model *m = bus->priv;

	model_log(&m->log, "w %d %d %04x\n", phy, reg, val);
	/* identification registers are read-only */
	if (phy < 8 && (m->phy_mask & BIT(phy)) && (reg == MII_PHYSID1 || reg == MII_PHYSID2))
		return 0;
	if (reg == MII_BMCR && phy < 8 && (m->phy_mask & BIT(phy))) {
		/* a PHY reset completes at once and restores the defaults */
		if (val & BMCR_RESET)
			val = BMCR_ANENABLE | BMCR_SPEED100 | BMCR_FULLDPLX;
		val &= ~BMCR_ANRESTART;
	}
	m->regs[phy][reg] = val;
	return 0;
}

static int ip_regs_show(struct seq_file *s, void *unused)
{
	struct ip_model *m = s->private;
	int phy, reg;

	mutex_lock(&m->bus->mdio_lock);
	for (phy = 0; phy < PHY_MAX_ADDR; phy++)
		for (reg = 0; reg < 32; reg++)
			if (m->regs[phy][reg])
				seq_printf(s, "%d.%d %04x\n", phy, reg, m->regs[phy][reg]);
	mutex_unlock(&m->bus->mdio_lock);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(ip_regs);

static int ip_models_add(void)
{
	int i, err;

	for (i = 0; i < ARRAY_SIZE(ip_models); i++) {
		struct ip_model *m = &ip_models[i];
		struct dentry *d;

		spin_lock_init(&m->log.lock);
		ip_reset_regs(m);
		d = debugfs_create_dir(m->name, bed_dir);
		debugfs_create_file("log", 0644, d, &m->log, &log_fops);
		m->bus = mdiobus_alloc();
		if (!m->bus)
			return -ENOMEM;
		m->bus->name = "bed switch chip";
		snprintf(m->bus->id, MII_BUS_ID_SIZE, "bed-%s", m->name);
		m->bus->read = ip_read;
		m->bus->write = ip_write;
		m->bus->priv = m;
		m->bus->phy_mask = ~m->phy_mask;
		err = mdiobus_register(m->bus);
		if (err)
			return err;
		debugfs_create_file("regs", 0444, d, m, &ip_regs_fops);
	}
	return 0;
}


/* Realtek switches on SMI, behind a GPIO controller of their own */

enum { SMI_SDA, SMI_SCK };

/* where the chip is in a transfer */
enum smi_phase {
	SMI_IDLE,		/* waiting for a start */
	SMI_HOST_BYTE,		/* shifting in a byte from the host */
	SMI_ACK,		/* acknowledging it: SDA low from the next falling edge */
	SMI_ACK_CLOCKED,	/* the acknowledge was clocked; released at the falling edge */
	SMI_CHIP_BYTE,		/* shifting a data byte out */
	SMI_HOST_BIT,		/* the host's acknowledge (0) or final bit (1) */
	SMI_DONE,		/* waiting for the stop */
};

struct smi_kind {
	const char *name;
	u8 cmd_read, cmd_write;
	u16 id_reg, id_val, reset_reg;
	bool reset_no_ack;
	int ports;
};

static const struct smi_kind smi_kinds[] = {
	{ "rtl8366rb", 0xA9, 0xA8, 0x0509, 0x5937, 0x0100, true, 6 },
	{ "rtl8366s", 0xA9, 0xA8, 0x0105, 0x8366, 0x0100, true, 6 },
	{ "rtl8367", 0xB9, 0xB8, 0x2002, 0x6367, 0x1322, false, 10 },
	{ "absent" },
};

/* the register map the drivers share */
#define M_TBL_ADDR	0x0270
#define M_TBL_DATA	0x0271
#define M_TBL_CMD	0x0274
#define M_PORT_STATUS	0x0280
#define M_MIB_CTRL	0x0290
#define M_MIB_BASE	0x1000
#define M_MIB_COUNTERS	36

#define TRACE_SIZE	65536

struct smi_model {
	const struct smi_kind *kind;
	struct gpio_chip gc;
	spinlock_t lock;
	u16 *regs;			/* 64K registers */
	u16 (*table)[3];		/* the 4K VLAN table */
	int reset_reads;		/* reads of the reset register that still show it busy */
	bool reset_stuck;		/* "corvane,reset-stuck": the reset never completes */

	/* the lines */
	int sck, sda_host, sda_out, chip_sda;	/* host value, host drives, chip's level */

	/* the transfer */
	enum smi_phase phase;
	int bits, byte_no, ack_after;
	u8 byte, cmd;
	u16 addr, data;
	bool read;

	u16 mdio[4];			/* behind an MDIO bus: address, data, command, result */

	struct model_log log;
	bool tracing;
	size_t trace_len;
	char *trace;
	struct dentry *dir;
};

static void smi_model_reset(struct smi_model *m)
{
	const struct smi_kind *k = m->kind;
	int p, i;

	memset(m->regs, 0, 65536 * sizeof(u16));
	memset(m->table, 0, 4096 * sizeof(*m->table));
	m->regs[k->id_reg] = k->id_val;
	/* port 0: 1000 full, autonegotiated; port 1: 100 full, transmit pause */
	m->regs[M_PORT_STATUS] = 0x02 | 0x04 | 0x10 | 0x80;
	m->regs[M_PORT_STATUS + 1] = 0x01 | 0x04 | 0x10 | 0x20;
	/* counter i of port p starts at (p + 1) * 1000 + i; byte counters beyond 32 bits */
	for (p = 0; p < k->ports; p++)
		for (i = 0; i < M_MIB_COUNTERS; i++) {
			u64 v = (p + 1) * 1000 + i;
			u16 base = M_MIB_BASE + 0x100 * p + 4 * i;

			if (i == 0 || i == 20)
				v += 0x100000000ULL;
			m->regs[base] = v;
			m->regs[base + 1] = v >> 16;
			m->regs[base + 2] = v >> 32;
			m->regs[base + 3] = v >> 48;
		}
}

static u16 smi_model_read(struct smi_model *m, u16 addr)
{
	if (addr == m->kind->reset_reg && m->reset_reads > 0) {
		m->reset_reads--;
		return 1;
	}
	return m->regs[addr];
}

static void smi_model_write(struct smi_model *m, u16 addr, u16 val)
{
	const struct smi_kind *k = m->kind;
	int p;

	if (addr == k->id_reg)
		return;
	if (addr == k->reset_reg && (val & 1)) {
		smi_model_reset(m);
		/* busy for the first read after the reset */
		m->reset_reads = m->reset_stuck ? INT_MAX : 1;
		return;
	}
	if (addr == M_TBL_CMD) {
		u16 vid = m->regs[M_TBL_ADDR] & 0xFFF;

		if (val == 1)
			memcpy(m->table[vid], &m->regs[M_TBL_DATA], sizeof(m->table[vid]));
		else if (val == 2)
			memcpy(&m->regs[M_TBL_DATA], m->table[vid], sizeof(m->table[vid]));
		return;
	}
	if (addr == M_MIB_CTRL) {
		for (p = 0; p < k->ports; p++)
			if ((val & 1) || (val & BIT(1 + p)))
				memset(&m->regs[M_MIB_BASE + 0x100 * p], 0,
				       4 * M_MIB_COUNTERS * sizeof(u16));
		return;		/* the bits clear themselves */
	}
	m->regs[addr] = val;
}

/* a byte from the host is complete */
static void smi_host_byte(struct smi_model *m)
{
	const struct smi_kind *k = m->kind;
	bool ack = true;

	switch (m->byte_no++) {
	case 0:
		m->cmd = m->byte;
		m->read = m->byte == k->cmd_read;
		ack = m->read || m->byte == k->cmd_write;
		break;
	case 1:
		m->addr = m->byte;
		break;
	case 2:
		m->addr |= m->byte << 8;
		if (m->read) {
			m->data = smi_model_read(m, m->addr);
			model_log(&m->log, "r %04x %04x\n", m->addr, m->data);
		}
		break;
	case 3:
		m->data = m->byte;
		break;
	case 4:
		m->data |= m->byte << 8;
		model_log(&m->log, "w %04x %04x\n", m->addr, m->data);
		smi_model_write(m, m->addr, m->data);
		/* the reset command's last byte gets no acknowledge */
		if (m->addr == k->reset_reg && k->reset_no_ack)
			ack = false;
		break;
	}
	if (!ack) {
		m->phase = SMI_DONE;
		return;
	}
	m->phase = SMI_ACK;
}

/* what follows an acknowledge */
static void smi_after_ack(struct smi_model *m)
{
	m->chip_sda = 1;
	if (m->read && m->byte_no == 3) {
		m->phase = SMI_CHIP_BYTE;
		m->byte = m->data & 0xFF;
		m->bits = 0;
		m->chip_sda = m->byte >> 7;
	} else if (m->byte_no >= 5) {
		m->phase = SMI_DONE;
	} else {
		m->phase = SMI_HOST_BYTE;
		m->bits = 0;
		m->byte = 0;
	}
}

static int smi_sda_level(struct smi_model *m)
{
	return m->sda_out ? m->sda_host : m->chip_sda;
}

static void smi_trace(struct smi_model *m)
{
	if (m->tracing && m->trace_len < TRACE_SIZE)
		m->trace[m->trace_len++] = '0' + m->sck * 2 + smi_sda_level(m);
}

static void smi_sck_edge(struct smi_model *m, int level)
{
	if (level) {
		/* rising: data moves */
		switch (m->phase) {
		case SMI_HOST_BYTE:
			m->byte = m->byte << 1 | m->sda_host;
			if (++m->bits == 8)
				smi_host_byte(m);
			break;
		case SMI_ACK:
			/* the host samples while SCK is high: the acknowledge must be there */
			m->phase = SMI_ACK_CLOCKED;
			break;
		case SMI_CHIP_BYTE:
			if (++m->bits == 8)
				m->phase = SMI_HOST_BIT;
			break;
		case SMI_HOST_BIT:
			if (m->byte_no == 3 && m->sda_host == 0) {
				/* acknowledged: the high byte follows */
				m->byte_no = 4;
				m->phase = SMI_CHIP_BYTE;
				m->byte = m->data >> 8;
				m->bits = -1;	/* presented at the falling edge */
			} else {
				m->phase = SMI_DONE;
			}
			break;
		default:
			break;
		}
		return;
	}
	/* falling: the chip changes SDA */
	switch (m->phase) {
	case SMI_ACK:
		m->chip_sda = 0;
		break;
	case SMI_ACK_CLOCKED:
		smi_after_ack(m);
		break;
	case SMI_CHIP_BYTE:
		if (m->bits < 0)
			m->bits = 0;
		m->chip_sda = m->bits < 8 ? (m->byte >> (7 - m->bits)) & 1 : 1;
		break;
	default:
		m->chip_sda = 1;
		break;
	}
}

static void smi_sda_edge(struct smi_model *m, int level)
{
	if (!m->sck)
		return;
	if (!level) {
		/* start */
		m->phase = SMI_HOST_BYTE;
		m->bits = 0;
		m->byte = 0;
		m->byte_no = 0;
		m->read = false;
		m->chip_sda = 1;
	} else {
		/* stop */
		m->phase = SMI_IDLE;
		m->chip_sda = 1;
	}
}

static void smi_line(struct smi_model *m, unsigned int line, int out, int value)
{
	unsigned long flags;
	int before;

	if (m->kind->cmd_read == 0) {
		/* no chip on the lines: they only follow the host */
		if (line == SMI_SCK)
			m->sck = value;
		else
			m->sda_out = out, m->sda_host = value;
		m->chip_sda = 1;
		return;
	}
	spin_lock_irqsave(&m->lock, flags);
	if (line == SMI_SCK) {
		if (value != m->sck) {
			m->sck = value;
			smi_sck_edge(m, value);
			smi_trace(m);
		}
	} else {
		before = smi_sda_level(m);
		m->sda_out = out;
		if (out)
			m->sda_host = value;
		if (out && before != value)
			smi_sda_edge(m, value);
		if (before != smi_sda_level(m))
			smi_trace(m);
	}
	spin_unlock_irqrestore(&m->lock, flags);
}

static int smi_gpio_get(struct gpio_chip *gc, unsigned int line)
{
	struct smi_model *m = gpiochip_get_data(gc);

	return line == SMI_SCK ? m->sck : smi_sda_level(m);
}

static void smi_gpio_set(struct gpio_chip *gc, unsigned int line, int value)
{
	struct smi_model *m = gpiochip_get_data(gc);

	smi_line(m, line, line == SMI_SCK ? 1 : m->sda_out, !!value);
}

static int smi_gpio_dir_out(struct gpio_chip *gc, unsigned int line, int value)
{
	smi_line(gpiochip_get_data(gc), line, 1, !!value);
	return 0;
}

static int smi_gpio_dir_in(struct gpio_chip *gc, unsigned int line)
{
	struct smi_model *m = gpiochip_get_data(gc);

	if (line == SMI_SDA)
		smi_line(m, line, 0, m->sda_host);
	return 0;
}

static int smi_gpio_get_dir(struct gpio_chip *gc, unsigned int line)
{
	struct smi_model *m = gpiochip_get_data(gc);

	if (line == SMI_SDA && !m->sda_out)
		return GPIO_LINE_DIRECTION_IN;
	return GPIO_LINE_DIRECTION_OUT;
}

static int smi_regs_show(struct seq_file *s, void *unused)
{
	struct smi_model *m = s->private;
	unsigned long flags;
	u16 *copy = vmalloc(65536 * sizeof(u16));
	int i;

	if (!copy)
		return -ENOMEM;
	spin_lock_irqsave(&m->lock, flags);
	memcpy(copy, m->regs, 65536 * sizeof(u16));
	spin_unlock_irqrestore(&m->lock, flags);
	for (i = 0; i < 65536; i++)
		if (copy[i] && (i < M_MIB_BASE || i >= M_MIB_BASE + 0x100 * 10))
			seq_printf(s, "%04x %04x\n", i, copy[i]);
	vfree(copy);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(smi_regs);

static int smi_table_show(struct seq_file *s, void *unused)
{
	struct smi_model *m = s->private;
	int i;

	for (i = 0; i < 4096; i++)
		if (m->table[i][0] || m->table[i][1] || m->table[i][2])
			seq_printf(s, "%d %04x %04x %d\n", i, m->table[i][0], m->table[i][1],
				   m->table[i][2]);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(smi_table);

static int smi_trace_show(struct seq_file *s, void *unused)
{
	struct smi_model *m = s->private;

	seq_write(s, m->trace, m->trace_len);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(smi_trace);

static int smi_tracing_set(void *data, u64 val)
{
	struct smi_model *m = data;
	unsigned long flags;

	spin_lock_irqsave(&m->lock, flags);
	if (val && !m->tracing)
		m->trace_len = 0;
	m->tracing = !!val;
	spin_unlock_irqrestore(&m->lock, flags);
	return 0;
}

static int smi_tracing_get(void *data, u64 *val)
{
	*val = ((struct smi_model *)data)->tracing;
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(smi_tracing_fops, smi_tracing_get, smi_tracing_set, "%llu\n");

/* a chip model of the node's "corvane,chip", with its debugfs files */
static struct smi_model *smi_model_new(struct platform_device *pdev)
{
	const struct smi_kind *kind = NULL;
	struct smi_model *m;
	const char *name;
	int i;

	if (of_property_read_string(pdev->dev.of_node, "corvane,chip", &name))
		return ERR_PTR(-EINVAL);
	for (i = 0; i < ARRAY_SIZE(smi_kinds); i++)
		if (!strcmp(smi_kinds[i].name, name))
			kind = &smi_kinds[i];
	if (!kind)
		return ERR_PTR(-EINVAL);

	m = devm_kzalloc(&pdev->dev, sizeof(*m), GFP_KERNEL);
	if (!m)
		return ERR_PTR(-ENOMEM);
	m->kind = kind;
	m->reset_stuck = of_property_read_bool(pdev->dev.of_node, "corvane,reset-stuck");
	m->regs = devm_kzalloc(&pdev->dev, 65536 * sizeof(u16), GFP_KERNEL);
	m->table = devm_kzalloc(&pdev->dev, 4096 * sizeof(*m->table), GFP_KERNEL);
	m->trace = devm_kzalloc(&pdev->dev, TRACE_SIZE, GFP_KERNEL);
	if (!m->regs || !m->table || !m->trace)
		return ERR_PTR(-ENOMEM);
	spin_lock_init(&m->lock);
	spin_lock_init(&m->log.lock);
	if (kind->cmd_read)
		smi_model_reset(m);
	m->sck = 1;
	m->sda_host = 1;
	m->chip_sda = 1;

	name = of_get_property(pdev->dev.of_node, "corvane,debugfs", NULL) ?: kind->name;
	m->dir = debugfs_create_dir(name, bed_dir);
	debugfs_create_file("log", 0644, m->dir, &m->log, &log_fops);
	debugfs_create_file("regs", 0444, m->dir, m, &smi_regs_fops);
	debugfs_create_file("table", 0444, m->dir, m, &smi_table_fops);
	debugfs_create_file("trace", 0444, m->dir, m, &smi_trace_fops);
	debugfs_create_file("tracing", 0644, m->dir, m, &smi_tracing_fops);
	return m;
}

static int smi_model_probe(struct platform_device *pdev)
{
	struct smi_model *m = smi_model_new(pdev);

	if (IS_ERR(m))
		return PTR_ERR(m);
	m->gc.label = m->kind->name;
	m->gc.parent = &pdev->dev;
	m->gc.owner = THIS_MODULE;
	m->gc.base = -1;
	m->gc.ngpio = 2;
	m->gc.can_sleep = false;
	m->gc.get = smi_gpio_get;
	m->gc.set = smi_gpio_set;
	m->gc.direction_input = smi_gpio_dir_in;
	m->gc.direction_output = smi_gpio_dir_out;
	m->gc.get_direction = smi_gpio_get_dir;
	return devm_gpiochip_add_data(&pdev->dev, &m->gc, m);
}

/*
 * The same chip behind an MDIO bus: PHY address 0, register 16 the
 * address, 17 the data, 18 the command (1 read, 2 write), 19 the result.
 */
static int smi_mdio_read(struct mii_bus *bus, int phy, int reg)
{
	struct smi_model *m = bus->priv;

	if (phy != 0 || reg < 16 || reg > 19)
		return 0xFFFF;
	return m->mdio[reg - 16];
}

static int smi_mdio_write(struct mii_bus *bus, int phy, int reg, u16 val)
{
	struct smi_model *m = bus->priv;
	unsigned long flags;

	if (phy != 0 || reg < 16 || reg > 18)
		return 0;
	m->mdio[reg - 16] = val;
	if (reg != 18)
		return 0;
	spin_lock_irqsave(&m->lock, flags);
	if (val == 1) {
		m->mdio[3] = smi_model_read(m, m->mdio[0]);
		model_log(&m->log, "r %04x %04x\n", m->mdio[0], m->mdio[3]);
	} else if (val == 2) {
		model_log(&m->log, "w %04x %04x\n", m->mdio[0], m->mdio[1]);
		smi_model_write(m, m->mdio[0], m->mdio[1]);
	}
	spin_unlock_irqrestore(&m->lock, flags);
	return 0;
}

static int smi_mdio_probe(struct platform_device *pdev)
{
	struct smi_model *m = smi_model_new(pdev);
	struct mii_bus *bus;

	if (IS_ERR(m))
		return PTR_ERR(m);
	bus = devm_mdiobus_alloc(&pdev->dev);
	if (!bus)
		return -ENOMEM;
	bus->name = "bed switch chip";
	snprintf(bus->id, MII_BUS_ID_SIZE, "bed-mdio-%s", m->kind->name);
	bus->read = smi_mdio_read;
	bus->write = smi_mdio_write;
	bus->priv = m;
	bus->parent = &pdev->dev;
	bus->phy_mask = ~0;
	return devm_of_mdiobus_register(&pdev->dev, bus, pdev->dev.of_node);
}

static const struct of_device_id smi_mdio_match[] = {
	{ .compatible = "corvane,bed-smi-mdio" },
	{ }
};

static struct platform_driver smi_mdio_driver = {
	.driver = {
		.name = "bed-smi-mdio",
		.of_match_table = smi_mdio_match,
	},
	.probe = smi_mdio_probe,
};

static const struct of_device_id smi_model_match[] = {
	{ .compatible = "corvane,bed-smi-gpio" },
	{ }
};

static struct platform_driver smi_model_driver = {
	.driver = {
		.name = "bed-smi-gpio",
		.of_match_table = smi_model_match,
	},
	.probe = smi_model_probe,
};

static int __init bed_swchips_init(void)
{
	int err;

	bed_dir = debugfs_create_dir("bed-chips", NULL);
	err = ip_models_add();
	if (err)
		return err;
	/* the Realtek drivers wait for these lines and buses; they bind once they exist */
	err = platform_driver_register(&smi_mdio_driver);
	if (err)
		return err;
	return platform_driver_register(&smi_model_driver);
}

/* the models stay until power-off: the drivers bound to them never let go */
module_init(bed_swchips_init);

MODULE_DESCRIPTION("Test-bed models of the IC+ and Realtek switch chips");
MODULE_LICENSE("GPL");
