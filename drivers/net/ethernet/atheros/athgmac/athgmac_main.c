// SPDX-License-Identifier: GPL-2.0
/*
 * The SoCs' built-in gigabit Ethernet MAC: probe from the device tree,
 * descriptor rings, NAPI polling, link programming, hang recovery and the
 * SerDes/SGMII and GMAC set-up steps.
 */
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/etherdevice.h>
#include <linux/if_ether.h>
#include <linux/interrupt.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_mdio.h>
#include <linux/of_net.h>
#include <linux/of_platform.h>
#include <linux/phy.h>
#include <linux/platform_device.h>
#include <linux/regmap.h>
#include <linux/reset.h>
#include <linux/rtnetlink.h>
#include <linux/skbuff.h>
#ifdef CONFIG_ATH79
#include <asm/mach-ath79/ath79.h>
#endif

#include "athgmac.h"

// Drives the MAC from probe to removal. Opening builds both rings and starts the PHY; reception
// and interrupts begin when athgmac_link_adjust is told of a link. The interrupt handler masks the
// poll sources, and athgmac_poll reclaims sent frames, passes up received ones and unmasks the
// sources when no work is left. The rings use free-running curr and dirty counters, masked on use,
// and DESC_EMPTY in a descriptor tells who owns it. A stuck DMA engine or a transmit timeout
// queues the restart work, which rebuilds the rings under the RTNL lock.
static int athgmac_msg_level = -1;
module_param_named(msg_level, athgmac_msg_level, int, 0);
MODULE_PARM_DESC(msg_level, "Message level (-1=defaults,0=none,...,16=all)");

#define ATHGMAC_RX_RING_ORDER	8
#define ATHGMAC_TX_RING_MAX	128
#define ATHGMAC_RX_RING_MAX	256
#define ATHGMAC_FRAME_OVERHEAD	24	/* MTU + this = maximum frame length */
#define ATHGMAC_MIN_MTU		68
#define ATHGMAC_GMAC_SPAN	0x100	/* the GMAC/SerDes block's registers */
#define QCA956X_PLL_BASE	0x18050000
#define QCA956X_PLL_SERDES	0x4c
#define ATH79_RESET_MODULE	0x1806001c
#define QCA956X_RESET_SGMII_ANALOG BIT(12)
#define QCA956X_RESET_SGMII	BIT(8)

/*
 * The tail of each receive fragment holds the socket buffer's shared
 * information once the fragment is wrapped: 256 bytes on the board, the
 * structure's size where it is larger (64-bit test guests).
 */
#define ATHGMAC_RX_TAIL \
	max_t(unsigned int, 256, SKB_DATA_ALIGN(sizeof(struct skb_shared_info)))

/* chip table */

#define AR7240_FIFODATA { 0x0010ffff, 0x015500aa, 0x01f00140 }

// The one entry with desc_split: frames go out in pieces of up to 512 bytes, so the ring has 512
// descriptors where the others have 128. max_frame_len is used by athgmac_probe as the largest
// MTU, which makes the longest frame 1516 + 24 = 1540 bytes.
static const struct athgmac_dcfg athgmac_dcfg_ar7100 = {
	.type = AR7100, .fifodata = { 0x0fff0000, 0x00001fff, 0x008001ff },
	.desc_pktlen_mask = 0xfff, .max_frame_len = 1516, .tx_hang_workaround = false,
	.rx_buf_offset = 64, .tx_ring_size = 512, .desc_split = 512,
};

static const struct athgmac_dcfg athgmac_dcfg_ar9130 = {
	.type = AR9130, .fifodata = { 0x0fff0000, 0x00001fff, 0x00780fff },
	.desc_pktlen_mask = 0xfff, .max_frame_len = 1516, .tx_hang_workaround = false,
	.rx_buf_offset = 64, .tx_ring_size = 128,
};

// The receive offset is 64 + 2: with a 14-byte Ethernet header after it, the IP header starts at
// byte 80 and is aligned.
#define ATHGMAC_DCFG(_name, _type, _mask, _mtu)					\
static const struct athgmac_dcfg athgmac_dcfg_##_name = {			\
	.type = _type, .fifodata = AR7240_FIFODATA,				\
	.desc_pktlen_mask = _mask, .max_frame_len = _mtu,			\
	.tx_hang_workaround = true, .rx_buf_offset = 66, .tx_ring_size = 128,	\
}

ATHGMAC_DCFG(ar7240, AR7240, 0xfff, 1516);
ATHGMAC_DCFG(ar7241, AR7241, 0xfff, 1516);
ATHGMAC_DCFG(ar7242, AR7242, 0xfff, 1516);
ATHGMAC_DCFG(ar9330, AR9330, 0xfff, 1516);
// The length field has 14 bits here, so the largest MTU is 16383 - 24 = 16359 and the longest
// frame still fits the mask.
ATHGMAC_DCFG(ar9340, AR9340, 0x3fff, 0x3fff - ATHGMAC_FRAME_OVERHEAD);
ATHGMAC_DCFG(qca9530, QCA9530, 0x3fff, 0x3fff - ATHGMAC_FRAME_OVERHEAD);
ATHGMAC_DCFG(qca9550, QCA9550, 0x3fff, 1516);
ATHGMAC_DCFG(qca9560, QCA9560, 0x3fff, 1516);

static const struct of_device_id athgmac_match[] = {
	{ .compatible = "qca,ar7100-eth", .data = &athgmac_dcfg_ar7100 },
	{ .compatible = "qca,ar7240-eth", .data = &athgmac_dcfg_ar7240 },
	{ .compatible = "qca,ar7241-eth", .data = &athgmac_dcfg_ar7241 },
	{ .compatible = "qca,ar7242-eth", .data = &athgmac_dcfg_ar7242 },
	{ .compatible = "qca,ar9130-eth", .data = &athgmac_dcfg_ar9130 },
	{ .compatible = "qca,ar9330-eth", .data = &athgmac_dcfg_ar9330 },
	{ .compatible = "qca,ar9340-eth", .data = &athgmac_dcfg_ar9340 },
	{ .compatible = "qca,qca9530-eth", .data = &athgmac_dcfg_qca9530 },
	{ .compatible = "qca,qca9550-eth", .data = &athgmac_dcfg_qca9550 },
	{ .compatible = "qca,qca9560-eth", .data = &athgmac_dcfg_qca9560 },
	{ }
};
MODULE_DEVICE_TABLE(of, athgmac_match);

/* GMAC configuration block */

struct athgmac_gmac_prop {
	const char *name;
	u32 mask;	/* a flag bit, or a 2-bit field's mask */
	u8 shift;	/* bit position of a 2-bit field, 0 for a flag */
};

// In these tables the empty last row, with its NULL name, ends the walk in athgmac_setup_gmac.
static const struct athgmac_gmac_prop gmac_ar9330[] = {
	{ "switch-phy-swap", 0x80 },
	{ "switch-phy-addr-swap", 0x100 },
	{ }
};

static const struct athgmac_gmac_prop gmac_ar9340[] = {
	{ "rgmii-gmac0", 0x1 },
	{ "mii-gmac0", 0x2 },
	{ "mii-gmac0-slave", 0x10 },
	{ "gmii-gmac0", 0x4 },
	{ "switch-phy-swap", 0x80 },
	{ "switch-only-mode", 0x40 },
	{ "rxdv-delay", 3, 16 },
	{ "rxd-delay", 3, 14 },
	{ "txd-delay", 3, 18 },
	{ "txen-delay", 3, 20 },
	{ }
};

static const struct athgmac_gmac_prop gmac_qca9550[] = {
	{ "rgmii-enabled", 0x1 },
	{ "ge0-sgmii", 0x40 },
	{ "txen-delay", 3, 20 },
	{ "txd-delay", 3, 18 },
	{ "rxdv-delay", 3, 16 },
	{ "rxd-delay", 3, 14 },
	{ }
};

static const struct athgmac_gmac_prop gmac_qca9560[] = {
	{ "switch-phy-swap", 0x100 },
	{ "switch-phy-addr-swap", 0x200 },
	{ }
};

static const struct of_device_id athgmac_gmac_match[] = {
	{ .compatible = "qca,ar9330-gmac", .data = gmac_ar9330 },
	{ .compatible = "qca,ar9340-gmac", .data = gmac_ar9340 },
	{ .compatible = "qca,qca9550-gmac", .data = gmac_qca9550 },
	{ .compatible = "qca,qca9560-gmac", .data = gmac_qca9560 },
	{ }
};

/* The GMAC configuration block "gmac-config"/"device" points at, mapped. */
static struct device_node *athgmac_gmac_node(struct device_node *np)
{
	// The node returned carries a reference that the caller must drop with of_node_put. NULL means
	// there is no "gmac-config" child or its handle leads nowhere, and callers take that as
	// nothing to set up.
	struct device_node *cfg = of_get_child_by_name(np, "gmac-config");
	struct device_node *dev;

	if (!cfg)
		return NULL;
	dev = of_parse_phandle(cfg, "device", 0);
	of_node_put(cfg);
	return dev;
}

static int athgmac_gmac_map(struct device_node *gmac, struct regio *io)
{
	struct resource res;
	int ret = of_address_to_resource(gmac, 0, &res);

	// At least ATHGMAC_GMAC_SPAN bytes are mapped even if the device tree gives a shorter range,
	// because the SerDes code reaches offsets up to 0x58.
	if (!ret)
		ret = regio_map_phys(res.start, max_t(resource_size_t, resource_size(&res),
						      ATHGMAC_GMAC_SPAN), io);
	if (ret)
		pr_err("%pOF: can't map GMAC registers\n", gmac);
	return ret;
}

// Translates the device tree properties of the GMAC node into bits of the block's first register,
// using the table for the matching chip. A board without the node, or with a block not in the
// match list, is left as it is and reported as success.
int athgmac_setup_gmac(struct device_node *np)
{
	const struct athgmac_gmac_prop *prop;
	const struct of_device_id *match;
	struct device_node *gmac;
	struct regio io;
	u32 val, v;
	int ret = 0;

	gmac = athgmac_gmac_node(np);
	if (!gmac)
		return 0;
	match = of_match_node(athgmac_gmac_match, gmac);
	if (!match)
		goto out;
	if (athgmac_gmac_map(gmac, &io)) {
		ret = -ENOMEM;
		goto out;
	}
	val = regio_read(&io, 0);
	for (prop = match->data; prop->name; prop++) {
		// An absent property leaves its bits as they were found; a property present with the value
		// 0 clears them.
		if (of_property_read_u32(gmac, prop->name, &v))
			continue;
		// A field is replaced as a whole: "rxd-delay" = 2 has mask 3 and shift 14, so bits 14 and
		// 15 are cleared and 2 << 14 = 0x8000 is set. Larger values are cut to two bits.
		if (prop->shift) {
			val &= ~(prop->mask << prop->shift);
			val |= (v & prop->mask) << prop->shift;
		} else if (v) {
			val |= prop->mask;
		} else {
			val &= ~prop->mask;
		}
	}
	regio_write(&io, 0, val);
	regio_unmap(&io);
out:
	of_node_put(gmac);
	return ret;
}
EXPORT_SYMBOL_GPL(athgmac_setup_gmac);

/* SerDes and SGMII */

#define GMAC_SGMII_RESET	0x14
#define GMAC_SGMII_SERDES	0x18
#define GMAC_MR_AN_CONTROL	0x1c
#define GMAC_SGMII_CONFIG	0x20
#define GMAC_SERDES_CTRL	0x34
#define GMAC_SGMII_DEBUG	0x58

#define SGMII_FIXUP_TRIES	21
#define SERDES_LOCK_TRIES	10000	/* 10 µs apart: 100 ms */

// can_sleep must be false where a spinlock is held, as msleep would schedule there; mdelay spins
// instead.
static void athgmac_wait(bool can_sleep, unsigned int ms)
{
	if (can_sleep)
		msleep(ms);
	else
		mdelay(ms);
}

// Brings the SGMII block out of reset and restarts its negotiation until the debug register shows
// an accepted state. Probe calls it with can_sleep set; athgmac_link_adjust calls it without,
// because the PHY callback holds ag->lock with interrupts off.
static void athgmac_sgmii_fixup(struct device_node *np, bool can_sleep)
{
	// The bits are set one at a time and accumulate, so the reset register steps through 0x10,
	// 0x14, 0x1c, 0x1d and 0x1f.
	static const u32 release[] = { 0x10, 0x4, 0x8, 0x1, 0x2 };
	struct device_node *gmac = athgmac_gmac_node(np);
	struct regio io;
	u32 status = 0;
	int i, tries;

	if (!gmac)
		return;
	if (athgmac_gmac_map(gmac, &io))
		goto out;
	// Blocks whose configuration register lacks this bit are left alone.
	if (!(regio_read(&io, GMAC_SGMII_CONFIG) & 0x8))
		goto unmap;

	regio_write(&io, GMAC_SGMII_RESET, 0);
	udelay(10);
	for (i = 0; i < ARRAY_SIZE(release); i++) {
		regio_rmw(&io, GMAC_SGMII_RESET, 0, release[i]);
		udelay(10);
	}
	// Each round pulses bit 0x8000 while 0x1000 stays set, waits 300 ms and looks at the low byte
	// of the debug register.
	for (tries = 1; ; tries++) {
		regio_rmw(&io, GMAC_MR_AN_CONTROL, 0, 0x9000);
		udelay(200);
		regio_rmw(&io, GMAC_MR_AN_CONTROL, 0x8000, 0);
		athgmac_wait(can_sleep, 300);
		status = regio_read(&io, GMAC_SGMII_DEBUG) & 0xff;
		if (status == 0x0f || status == 0x10)
			break;
		// With 21 rounds of 300 ms this gives up after about 6.3 seconds. The caller is not told
		// and carries on.
		if (tries >= SGMII_FIXUP_TRIES) {
			pr_err("athgmac: max retries for SGMII fixup exceeded\n");
			break;
		}
	}
unmap:
	regio_unmap(&io);
out:
	of_node_put(gmac);
}

// Clears the given bits in the SoC's reset register, which releases the blocks they hold. Board
// builds use the platform's helper; other builds map the register just for this access.
static void athgmac_reset_release(u32 mask)
{
#ifdef CONFIG_ATH79
	ath79_device_reset_clear(mask);
#else
	struct regio io;

	if (regio_map_phys(ATH79_RESET_MODULE, 4, &io))
		return;
	regio_rmw(&io, 0, mask, 0);
	regio_unmap(&io);
#endif
}

// Sets the SerDes calibration value and PLL, releases the analog reset and then the SGMII reset,
// and waits for the lock bit. It sleeps in the closing fix-up, so it belongs in process context.
static void athgmac_serdes_init(struct device_node *np)
{
	struct device_node *gmac = athgmac_gmac_node(np);
	struct device_node *cfg;
	struct regio io, pll;
	// The default of 7 stays when "serdes-cal" is absent, since a failed property read leaves cal
	// untouched.
	u32 cal = 7, val;
	int i;

	cfg = of_get_child_by_name(np, "gmac-config");
	if (cfg) {
		of_property_read_u32(cfg, "serdes-cal", &cal);
		of_node_put(cfg);
	}
	if (!gmac)
		goto fixup;
	if (athgmac_gmac_map(gmac, &io))
		goto put;

	regio_rmw(&io, GMAC_SERDES_CTRL, 0x7, 0x2);
	// The calibration value is four bits wide at bit 23; the default 7 becomes 0x03800000.
	regio_rmw(&io, GMAC_SGMII_SERDES, 0xf << 23, (cal & 0xf) << 23);
	if (!regio_map_phys(QCA956X_PLL_BASE + QCA956X_PLL_SERDES, 4, &pll)) {
		regio_write(&pll, 0, 5);
		regio_unmap(&pll);
	}
	// The mask 0x87ffff89 keeps bits 23 to 26 and the value ORed in does not touch them, so the
	// calibration written above survives this step.
	val = regio_read(&io, GMAC_SGMII_SERDES);
	regio_write(&io, GMAC_SGMII_SERDES, (val & 0x87ffff89) | 0x18030116);

	athgmac_reset_release(QCA956X_RESET_SGMII_ANALOG);
	athgmac_reset_release(QCA956X_RESET_SGMII);
	/* the lock is awaited for a bounded time */
	for (i = 0; i < SERDES_LOCK_TRIES; i++) {
		if (regio_read(&io, GMAC_SGMII_SERDES) & 0x8000)
			break;
		udelay(10);
	}
	// A missing lock is reported but does not stop the set-up.
	if (i == SERDES_LOCK_TRIES)
		pr_err("%pOF: SerDes calibration did not lock\n", gmac);
	regio_unmap(&io);
put:
	of_node_put(gmac);
// Reached even without a usable GMAC mapping; the fix-up looks the node up for itself and returns
// if there is none.
fixup:
	athgmac_sgmii_fixup(np, true);
}

/* hardware */

static void athgmac_hw_stop(struct athgmac *ag)
{
	// Interrupts go off first, then both DMA directions. athgmac_link_adjust turns interrupts and
	// reception on again, and each transmitted frame restarts the transmitter.
	athgmac_wr(ag, INT_ENABLE, 0);
	athgmac_wr(ag, RX_CONTROL, 0);
	athgmac_wr(ag, TX_CONTROL, 0);
}

static void athgmac_hw_set_macaddr(struct athgmac *ag, const unsigned char *mac)
{
	// The address is stored last byte first: 00:11:22:33:44:55 gives 0x55443322 here and
	// 0x11000000 in the second register.
	athgmac_wr(ag, STATION_ADDRESS1, mac[5] << 24 | mac[4] << 16 | mac[3] << 8 | mac[2]);
	athgmac_wr(ag, STATION_ADDRESS2, mac[1] << 24 | mac[0] << 16);
}

// Stops DMA in both directions, parks both engines on stop_desc and clears their status. Once it
// has run the engines no longer point into the rings, which athgmac_hw_disable relies on before it
// frees them.
static void athgmac_dma_reset(struct athgmac *ag)
{
	u32 val;
	int i;

	athgmac_wr(ag, RX_CONTROL, 0);
	athgmac_wr(ag, TX_CONTROL, 0);
	mdelay(1);

	// The stop descriptor links to itself, so an engine that follows the next pointer stays on it.
	athgmac_wr(ag, RX_DESCRIPTOR, ag->stop_desc_dma);
	athgmac_wr(ag, TX_DESCRIPTOR, ag->stop_desc_dma);

	// The packet bits are acknowledged once per packet, as the poll paths do, so one write would
	// not clear a backlog; 256 writes cover a full default receive ring.
	for (i = 0; i < 256; i++) {
		athgmac_wr(ag, RX_STATUS, RX_STATUS_PR);
		athgmac_wr(ag, TX_STATUS, TX_STATUS_PS);
	}
	athgmac_wr(ag, RX_STATUS, RX_STATUS_OF | RX_STATUS_BE);
	athgmac_wr(ag, TX_STATUS, TX_STATUS_UR | TX_STATUS_BE);

	val = athgmac_rr(ag, RX_STATUS);
	if (val)
		netdev_alert(ag->ndev, "%s: unable to clear DMA Rx status: %08x\n",
			     ag->ndev->name, val);
	val = athgmac_rr(ag, TX_STATUS);
	// The top byte of the transmit status is ignored here; any bit left in the receive status is
	// reported.
	if (val & 0xffffff)
		netdev_alert(ag->ndev, "%s: unable to clear DMA Tx status: %08x\n",
			     ag->ndev->name, val);
}

static void athgmac_hw_setup(struct athgmac *ag)
{
	struct device_node *np = ag->pdev->dev.of_node;

	// This write replaces the register, which also ends the soft reset that athgmac_hw_init
	// started through MAC_CONFIG1_SR.
	athgmac_wr(ag, MAC_CONFIG1, of_property_read_bool(np, "flow-control") ?
		   MAC_CONFIG1_INIT | MAC_CONFIG1_TFC | MAC_CONFIG1_RFC : MAC_CONFIG1_INIT);
	athgmac_sb(ag, MAC_CONFIG2, MAC_CONFIG2_SETUP);
	// Zero is only a placeholder: athgmac_open and athgmac_fast_reset write the length for the
	// current MTU afterwards.
	athgmac_wr(ag, MAX_FRAME_LENGTH, 0);
	athgmac_wr(ag, FIFO_CONFIG0, FIFO_CONFIG0_INIT);
	athgmac_wr(ag, FIFO_CONFIG1, ag->fifodata[0]);
	athgmac_wr(ag, FIFO_CONFIG2, ag->fifodata[1]);
	athgmac_wr(ag, FIFO_CONFIG4, FIFO_CONFIG4_INIT);
	athgmac_wr(ag, FIFO_CONFIG5, FIFO_CONFIG5_INIT);
}

static unsigned int athgmac_max_frame_len(unsigned int mtu)
{
	return mtu + ATHGMAC_FRAME_OVERHEAD;
}

// The full reset, used at probe. It sleeps for 300 ms in total and must run in process context;
// athgmac_fast_reset is the short form for link changes.
static void athgmac_hw_init(struct athgmac *ag)
{
	athgmac_wr(ag, MAC_CONFIG1, 0);
	athgmac_hw_stop(ag);
	athgmac_sb(ag, MAC_CONFIG1, MAC_CONFIG1_SR);
	udelay(20);

	reset_control_assert(ag->mac_reset);
	// The MDIO reset is optional and is held only during probe, so it may be NULL.
	if (ag->mdio_reset)
		reset_control_assert(ag->mdio_reset);
	msleep(100);
	reset_control_deassert(ag->mac_reset);
	if (ag->mdio_reset)
		reset_control_deassert(ag->mdio_reset);
	msleep(200);

	// The reset lines have just been pulsed, so the registers are programmed only now.
	athgmac_hw_setup(ag);
	athgmac_dma_reset(ag);
}

/* rings */

static bool athgmac_fill_rx_buf(struct athgmac *ag, struct athgmac_buf *buf,
				struct athgmac_desc *desc,
				void *(*alloc)(unsigned int size))
{
	struct device *dev = &ag->pdev->dev;
	void *data;

	// The tail behind rx_buf_size is reserved for the shared info that napi_build_skb places
	// there. Only the first rx_buf_size bytes are mapped, so the device is not given that part.
	data = alloc(ag->rx_buf_size + ATHGMAC_RX_TAIL);
	if (!data)
		return false;
	buf->rx.dma_addr = dma_map_single(dev, data, ag->rx_buf_size, DMA_FROM_DEVICE);
	if (dma_mapping_error(dev, buf->rx.dma_addr)) {
		skb_free_frag(data);
		buf->rx.rx_buf = NULL;
		return false;
	}
	buf->rx.rx_buf = data;
	// The device writes the frame after the headroom, while the mapping starts at the beginning of
	// the fragment. The slot keeps the unshifted address because that is what has to be unmapped.
	// ctrl is left to the caller.
	desc->data = (u32)buf->rx.dma_addr + ag->rx_buf_offset;
	return true;
}

static void *athgmac_alloc_frag(unsigned int size)
{
	return netdev_alloc_frag(size);
}

static void *athgmac_napi_alloc_frag(unsigned int size)
{
	return napi_alloc_frag(size);
}

// Chains the descriptors into a circle and marks them all DESC_EMPTY. On the transmit side that
// flag means the CPU may fill the descriptor; on the receive side it means the device may.
static void athgmac_ring_link(struct athgmac_ring *ring)
{
	unsigned int size = athgmac_ring_size(ring);
	unsigned int i;

	for (i = 0; i < size; i++) {
		struct athgmac_desc *desc = athgmac_ring_desc(ring, i);

		// The mask closes the circle and needs a power-of-two size: with 128 descriptors, entry
		// 127 links to 128 & 127 = 0.
		desc->next = (u32)(ring->descs_dma + DESC_SIZE * ((i + 1) & (size - 1)));
		desc->ctrl = DESC_EMPTY;
	}
}

// Allocates both rings and fills the receive side with buffers. A failure halfway leaves what was
// built in place, so a caller must run athgmac_rings_cleanup on error.
static int athgmac_rings_init(struct athgmac *ag)
{
	struct athgmac_ring *tx = &ag->tx_ring;
	struct athgmac_ring *rx = &ag->rx_ring;
	unsigned int tx_size = athgmac_ring_size(tx);
	unsigned int rx_size = athgmac_ring_size(rx);
	unsigned int i;

	// One zeroed array and one DMA block serve both rings, with the receive part behind the
	// transmit part. Only the transmit pointers are therefore ever freed.
	tx->buf = kcalloc(tx_size + rx_size, sizeof(*tx->buf), GFP_KERNEL);
	if (!tx->buf)
		return -ENOMEM;
	tx->descs_cpu = dma_alloc_coherent(&ag->pdev->dev, (tx_size + rx_size) * DESC_SIZE,
					   &tx->descs_dma, GFP_KERNEL);
	if (!tx->descs_cpu) {
		kfree(tx->buf);
		tx->buf = NULL;
		return -ENOMEM;
	}
	rx->buf = &tx->buf[tx_size];
	rx->descs_cpu = tx->descs_cpu + tx_size * DESC_SIZE;
	rx->descs_dma = tx->descs_dma + tx_size * DESC_SIZE;

	athgmac_ring_link(tx);
	tx->curr = 0;
	tx->dirty = 0;
	netdev_reset_queue(ag->ndev);

	athgmac_ring_link(rx);
	for (i = 0; i < rx_size; i++) {
		if (!athgmac_fill_rx_buf(ag, &rx->buf[i], athgmac_ring_desc(rx, i),
					 athgmac_alloc_frag))
			return -ENOMEM;
	}
	rx->curr = 0;
	rx->dirty = 0;
	// The descriptors must have reached memory before athgmac_hw_enable gives their address to the
	// device.
	wmb();
	return 0;
}

// Frees both rings and whatever buffers they still hold. The device, the poll and the
// out-of-memory timer must be stopped beforehand.
static void athgmac_rings_cleanup(struct athgmac *ag)
{
	struct athgmac_ring *tx = &ag->tx_ring;
	struct athgmac_ring *rx = &ag->rx_ring;
	struct device *dev = &ag->pdev->dev;
	unsigned int tx_size = athgmac_ring_size(tx);
	unsigned int rx_size = athgmac_ring_size(rx);
	unsigned int bytes = 0, pkts = 0, i;

	// A NULL array means nothing was allocated or it is already freed, so a second call does
	// nothing.
	if (!tx->buf)
		return;

	for (i = 0; i < rx_size; i++) {
		struct athgmac_buf *buf = &rx->buf[i];

		// Empty slots occur when filling stopped early or when a received buffer was not replaced.
		if (!buf->rx.rx_buf)
			continue;
		dma_unmap_single(dev, buf->rx.dma_addr, ag->rx_buf_size, DMA_FROM_DEVICE);
		skb_free_frag(buf->rx.rx_buf);
		buf->rx.rx_buf = NULL;
	}

	while (tx->curr != tx->dirty) {
		unsigned int idx = tx->dirty & (tx_size - 1);
		struct athgmac_desc *desc = athgmac_ring_desc(tx, idx);
		struct athgmac_buf *buf = &tx->buf[idx];

		// A descriptor the device had not finished counts as a transmit error.
		if (!(desc->ctrl & DESC_EMPTY)) {
			desc->ctrl = 0;
			ag->ndev->stats.tx_errors++;
		}
		// Only a frame's last descriptor has the skb, so a split frame is counted and freed once.
		if (buf->tx.skb) {
			bytes += buf->tx.len;
			pkts++;
			dev_kfree_skb_any(buf->tx.skb);
			buf->tx.skb = NULL;
		}
		tx->dirty++;
	}
	netdev_completed_queue(ag->ndev, pkts, bytes);

	dma_free_coherent(dev, (tx_size + rx_size) * DESC_SIZE, tx->descs_cpu, tx->descs_dma);
	kfree(tx->buf);
	tx->buf = NULL;
	rx->buf = NULL;
	tx->descs_cpu = NULL;
	rx->descs_cpu = NULL;
	netdev_reset_queue(ag->ndev);
}

// Undoes athgmac_hw_disable but starts no DMA: reception waits for athgmac_link_adjust,
// transmission for the first frame.
static void athgmac_hw_enable(struct athgmac *ag)
{
	napi_enable(&ag->napi);
	athgmac_wr(ag, TX_DESCRIPTOR, ag->tx_ring.descs_dma);
	athgmac_wr(ag, RX_DESCRIPTOR, ag->rx_ring.descs_dma);
	netif_start_queue(ag->ndev);
}

// The order matters: the queue and the device are quieted, then the poll, then the timer that the
// poll may have armed. Only when none of them can reach the rings any more are the rings freed.
static void athgmac_hw_disable(struct athgmac *ag)
{
	netif_stop_queue(ag->ndev);
	athgmac_hw_stop(ag);
	athgmac_dma_reset(ag);
	napi_disable(&ag->napi);
	del_timer_sync(&ag->oom_timer);
	athgmac_rings_cleanup(ag);
}

/* transmit completion */

static bool athgmac_check_dma_stuck(struct athgmac *ag)
{
	u32 rx_sm, tx_sm, rx_fd;

	// A hang is considered only when more than a tenth of a second has passed since the last
	// transmit and the carrier is up; a link that is down also leaves frames waiting.
	if (!time_after(jiffies, ag->tx_start + HZ / 10) || !netif_carrier_ok(ag->ndev))
		return false;

	rx_sm = athgmac_rr(ag, RX_STATE);
	// This combination of receive state fields is taken as a hang by itself.
	if ((rx_sm & 0x7) == 0x3 && ((rx_sm >> 4) & 0x7) == 0x6)
		return true;

	// The other pattern needs all four readings to be zero: transmit state, both receive state
	// fields and the FIFO depth, while a frame is still waiting to be sent.
	tx_sm = athgmac_rr(ag, TX_STATE);
	rx_fd = athgmac_rr(ag, FIFO_DEPTH);
	return ((tx_sm >> 4) & 0x7) == 0 && (rx_sm & 0x7) == 0 &&
	       ((rx_sm >> 4) & 0x7) == 0 && rx_fd == 0;
}

// Reclaims sent frames from dirty up to curr and returns how many were completed. With flush, as
// athgmac_fast_reset uses it, descriptors the device still owns are taken back as well.
static int athgmac_tx_packets(struct athgmac *ag, bool flush)
{
	struct athgmac_ring *ring = &ag->tx_ring;
	unsigned int ring_mask = athgmac_ring_size(ring) - 1;
	struct device *dev = &ag->pdev->dev;
	unsigned int bytes_compl = 0, pkts = 0, n = 0;
	bool dma_stuck = false;

	while (ring->dirty + n != ring->curr) {
		unsigned int i = (ring->dirty + n) & ring_mask;
		struct athgmac_desc *desc = athgmac_ring_desc(ring, i);
		struct sk_buff *skb = ring->buf[i].tx.skb;

		if (!flush && !(desc->ctrl & DESC_EMPTY)) {
			// The half-second delay leaves a false alarm time to clear: a later call that
			// completes a frame cancels the restart.
			if (ag->tx_hang_workaround && athgmac_check_dma_stuck(ag)) {
				schedule_delayed_work(&ag->restart_work, HZ / 2);
				dma_stuck = true;
			}
			break;
		}
		if (flush)
			desc->ctrl |= DESC_EMPTY;
		// n counts descriptors passed since dirty. If the third piece of a frame is still pending,
		// the loop ends with n = 2 and dirty unmoved, and the next poll checks the frame again
		// from its first piece.
		n++;
		if (!skb)
			continue;

		/* the first descriptor of the frame holds its mapping */
		dma_unmap_single(dev, athgmac_ring_desc(ring, ring->dirty & ring_mask)->data,
				 ring->buf[i].tx.len, DMA_TO_DEVICE);
		// The _any variant is needed because the flush can come with interrupts off, under
		// ag->lock.
		dev_kfree_skb_any(skb);
		ring->buf[i].tx.skb = NULL;
		bytes_compl += ring->buf[i].tx.len;
		pkts++;
		ring->dirty += n;
		while (n > 0) {
			// The sent bit is acknowledged once per descriptor, so a frame of three pieces takes
			// three writes.
			athgmac_wr(ag, TX_STATUS, TX_STATUS_PS);
			n--;
		}
	}

	if (!pkts)
		return 0;

	ag->ndev->stats.tx_bytes += bytes_compl;
	ag->ndev->stats.tx_packets += pkts;
	netdev_completed_queue(ag->ndev, pkts, bytes_compl);
	// Waking below three quarters and stopping near full keeps the queue from flapping: a ring of
	// 128 stops at 126 descriptors in use and wakes below 96.
	if ((ring->curr - ring->dirty) < (athgmac_ring_size(ring) * 3) / 4)
		netif_wake_queue(ag->ndev);
	// Completed frames show that the transmitter is moving, so a pending restart is dropped unless
	// this very call asked for it.
	if (!dma_stuck)
		cancel_delayed_work(&ag->restart_work);
	return pkts;
}

/* link */

static void athgmac_fast_reset(struct athgmac *ag)
{
	struct net_device *ndev = ag->ndev;
	u32 rx_ds, mii_reg;

	// Resets the MAC on a link change without rebuilding the rings. Frames still queued for
	// transmission are dropped, while the receive ring and its buffers stay in use.
	athgmac_hw_stop(ag);
	// Both registers are read ahead of the reset, which would lose them, and written back at the
	// end.
	mii_reg = athgmac_rr(ag, MII_CONFIG);
	rx_ds = athgmac_rr(ag, RX_DESCRIPTOR);

	athgmac_tx_packets(ag, true);

	reset_control_assert(ag->mac_reset);
	udelay(10);
	reset_control_deassert(ag->mac_reset);
	udelay(10);

	athgmac_dma_reset(ag);
	athgmac_hw_setup(ag);
	// The transmit ring is empty after the flush, so its indices can return to 0 and match the
	// base address written below.
	ag->tx_ring.curr = 0;
	ag->tx_ring.dirty = 0;
	netdev_reset_queue(ndev);

	athgmac_wr(ag, MAX_FRAME_LENGTH, athgmac_max_frame_len(ndev->mtu));
	// Reception resumes at the descriptor where the device stopped, because the receive ring's
	// curr and dirty were not reset.
	athgmac_wr(ag, RX_DESCRIPTOR, rx_ds);
	athgmac_wr(ag, TX_DESCRIPTOR, ag->tx_ring.descs_dma);
	athgmac_wr(ag, MII_CONFIG, mii_reg);
	athgmac_hw_set_macaddr(ag, ndev->dev_addr);
}

// Writes the PLL value for the speed: "pll-data" lists 1000, 100 and 10 Mbit/s in that order.
// Without a regmap nothing happens.
static void athgmac_set_pll(struct athgmac *ag, unsigned int speed)
{
	u32 val;

	if (!ag->pll_regmap)
		return;
	switch (speed) {
	case SPEED_1000:
		val = ag->plldata[0];
		break;
	case SPEED_100:
		val = ag->plldata[1];
		break;
	default:
		val = ag->plldata[2];
		break;
	}
	// Zero means that no value was given; the register then keeps its contents.
	if (val)
		regmap_write(ag->pll_regmap, ag->pllreg[1], val);
}

// Changes the clock on AR7100 and AR9130. pllreg holds the control register, the value register
// and the bit position of a two-bit control field.
static void athgmac_pll_toggle(struct athgmac *ag, unsigned int speed)
{
	u32 mask, shift = ag->pllreg[2];

	if (ag->pll_regmap) {
		mask = 3 << shift;
		// The field goes to 2 before the new value is written, then to 3 and back to 0, with 100
		// µs after each change.
		regmap_update_bits(ag->pll_regmap, ag->pllreg[0], mask, 2 << shift);
		udelay(100);
		athgmac_set_pll(ag, speed);
		regmap_update_bits(ag->pll_regmap, ag->pllreg[0], mask, 3 << shift);
		udelay(100);
		regmap_update_bits(ag->pll_regmap, ag->pllreg[0], mask, 0);
		udelay(100);
	}
	if (ag->has_mii_base) {
		u32 bits = speed == SPEED_1000 ? 0x20 : speed == SPEED_100 ? 0x10 : 0;

		// Bits 4 and 5 hold the speed: 0x20 for 1000, 0x10 for 100 and 0 for 10 Mbit/s. The read
		// that follows pushes the write out to the device.
		regio_rmw(&ag->mii_base, 0, 0x30, bits);
		(void)regio_read(&ag->mii_base, 0);
	}
}

static void athgmac_link_fixup_bit(struct athgmac *ag)
{
	struct regio io;

	if (regio_map_phys(ATHGMAC_LINK_FIXUP_PHYS, 4, &io))
		return;
	regio_rmw(&io, 0, ATHGMAC_LINK_FIXUP_BIT, 0);
	regio_unmap(&io);
}

// Programs the MAC for ag->link, ag->speed and ag->duplex, which the caller sets first. update is
// true for a real change of link; the restart work passes false to get registers and interrupts
// back without touching the clocks or logging.
void athgmac_link_adjust(struct athgmac *ag, bool update)
{
	struct net_device *ndev = ag->ndev;
	u32 cfg2, ifctl, fifo5;

	if (!ag->link && update) {
		athgmac_hw_stop(ag);
		netif_carrier_off(ndev);
		netif_info(ag, link, ndev, "%s: link down\n", ndev->name);
		return;
	}

	if (ag->speed != SPEED_1000 && ag->speed != SPEED_100 && ag->speed != SPEED_10) {
		/* no interface mode of the MAC's fits: leave the link down */
		netdev_err(ndev, "unsupported link speed %u\n", ag->speed);
		athgmac_hw_stop(ag);
		netif_carrier_off(ndev);
		return;
	}

	// Must come before the reads below, since the reset reprograms MAC_CONFIG2 and FIFO_CONFIG5.
	if (!athgmac_is(ag, AR7100) && !athgmac_is(ag, AR9130))
		athgmac_fast_reset(ag);

	cfg2 = athgmac_rr(ag, MAC_CONFIG2);
	cfg2 &= ~(MAC_CONFIG2_FDX | MAC_CONFIG2_IF_10_100 | MAC_CONFIG2_IF_1000);
	if (ag->duplex == DUPLEX_FULL)
		cfg2 |= MAC_CONFIG2_FDX;
	ifctl = athgmac_rr(ag, INTERFACE_CONTROL) & ~INTERFACE_CONTROL_SPEED100;
	fifo5 = athgmac_rr(ag, FIFO_CONFIG5) & ~FIFO_CONFIG5_BYTE_PER_CLK;

	switch (ag->speed) {
	case SPEED_1000:
		cfg2 |= MAC_CONFIG2_IF_1000;
		fifo5 |= FIFO_CONFIG5_BYTE_PER_CLK;
		break;
	case SPEED_100:
		cfg2 |= MAC_CONFIG2_IF_10_100;
		ifctl |= INTERFACE_CONTROL_SPEED100;
		break;
	default:
		cfg2 |= MAC_CONFIG2_IF_10_100;
		break;
	}

	// The upper half is replaced and the lower half kept, so repeated calls give the same result.
	// With a split of 512 it is (2048 - 512) / 4 = 384, turning 0x008001ff into 0x018001ff.
	if (ag->tx_ring.desc_split) {
		ag->fifodata[2] &= 0xffff;
		ag->fifodata[2] |= ((2048 - ag->tx_ring.desc_split) / 4) << 16;
	}
	athgmac_wr(ag, FIFO_CONFIG3, ag->fifodata[2]);

	if (update) {
		if (athgmac_is(ag, AR7100) || athgmac_is(ag, AR9130)) {
			athgmac_pll_toggle(ag, ag->speed);
		} else if (athgmac_is(ag, AR7242) || athgmac_is(ag, AR9340) ||
			   athgmac_is(ag, QCA9550) || athgmac_is(ag, QCA9560)) {
			athgmac_set_pll(ag, ag->speed);
			// Called with can_sleep false because ag->lock may be held here.
			if (ag->sgmii_fixup)
				athgmac_sgmii_fixup(ag->pdev->dev.of_node, false);
		}
	}

	athgmac_wr(ag, MAC_CONFIG2, cfg2);
	athgmac_wr(ag, FIFO_CONFIG5, fifo5);
	athgmac_wr(ag, INTERFACE_CONTROL, ifctl);

	if (athgmac_is(ag, QCA9530) || athgmac_is(ag, QCA9560))
		athgmac_link_fixup_bit(ag);

	// Reception and interrupts start only after speed, duplex and FIFO settings are in place.
	athgmac_wr(ag, RX_CONTROL, DMA_CONTROL_START);
	athgmac_wr(ag, INT_ENABLE, INT_INIT);
	netif_wake_queue(ndev);
	netif_carrier_on(ndev);
	if (update)
		netif_info(ag, link, ndev, "%s: link up (%sMbps/%s duplex)\n", ndev->name,
			   ag->speed == SPEED_1000 ? "1000" :
			   ag->speed == SPEED_100 ? "100" :
			   ag->speed == SPEED_10 ? "10" : "?",
			   ag->duplex == DUPLEX_FULL ? "Full" : "Half");
}
EXPORT_SYMBOL_GPL(athgmac_link_adjust);

// phylib's link callback. It copies the PHY's state under ag->lock and reprograms the MAC only if
// something changed.
static void athgmac_phy_link_adjust(struct net_device *ndev)
{
	struct athgmac *ag = netdev_priv(ndev);
	struct phy_device *phydev = ndev->phydev;
	unsigned long flags;
	bool changed;

	spin_lock_irqsave(&ag->lock, flags);
	// Speed and duplex are compared only while the link is up, so a PHY that changes them with the
	// link down causes no reset.
	changed = phydev->link != ag->link ||
		  (phydev->link && (phydev->speed != ag->speed || phydev->duplex != ag->duplex));
	ag->link = phydev->link;
	ag->speed = phydev->speed;
	ag->duplex = phydev->duplex;
	if (changed)
		athgmac_link_adjust(ag, true);
	spin_unlock_irqrestore(&ag->lock, flags);
}

int athgmac_phy_connect(struct athgmac *ag)
{
	struct device_node *np = ag->pdev->dev.of_node;
	struct net_device *ndev = ag->ndev;
	struct device_node *phy_node;
	struct phy_device *phydev;
	int ret;

	if (of_phy_is_fixed_link(np)) {
		ret = of_phy_register_fixed_link(np);
		if (ret < 0) {
			netdev_err(ndev, "Failed to register fixed PHY link: %d\n", ret);
			return ret;
		}
		// A fixed link is described by the MAC's own node. The extra reference is matched by the
		// of_node_put below, which serves both cases.
		phy_node = of_node_get(np);
	} else {
		phy_node = of_parse_phandle(np, "phy-handle", 0);
	}
	if (!phy_node) {
		netdev_err(ndev, "Could not find valid phy node\n");
		return -ENODEV;
	}

	phydev = of_phy_connect(ndev, phy_node, athgmac_phy_link_adjust, 0, ag->phy_if_mode);
	of_node_put(phy_node);
	if (!phydev) {
		netdev_err(ndev, "Could not connect to PHY device. Deferring probe.\n");
		// The PHY's driver or bus may simply not be ready yet, so the probe is tried again later.
		return -EPROBE_DEFER;
	}
	ag->phy_dev = phydev;
	netdev_info(ndev, "connected to PHY at %s [uid=%08x, driver=%s]\n",
		    phydev_name(phydev), phydev->phy_id, phydev->drv->name);
	return 0;
}
EXPORT_SYMBOL_GPL(athgmac_phy_connect);

void athgmac_phy_disconnect(struct athgmac *ag)
{
	struct device_node *np = ag->pdev->dev.of_node;

	if (ag->phy_dev)
		phy_disconnect(ag->phy_dev);
	ag->phy_dev = NULL;
	// The fixed link is unregistered only after the PHY built from it has been disconnected.
	if (of_phy_is_fixed_link(np))
		of_phy_deregister_fixed_link(np);
}
EXPORT_SYMBOL_GPL(athgmac_phy_disconnect);

/* net device */

int athgmac_open(struct net_device *ndev)
{
	struct athgmac *ag = netdev_priv(ndev);
	unsigned int max_frame_len = athgmac_max_frame_len(ndev->mtu);
	int ret;

	netif_carrier_off(ndev);
	// The 66 extra bytes cover the largest rx_buf_offset in the chip table. An MTU of 1500 gives
	// 1524 + 66 = 1590, rounded up to 1600. The rings are unmapped with this size, so it must not
	// change while they exist.
	ag->rx_buf_size = ALIGN(max_frame_len + 64 + 2, 32);
	athgmac_wr(ag, MAX_FRAME_LENGTH, max_frame_len);
	athgmac_hw_set_macaddr(ag, ndev->dev_addr);

	ret = athgmac_rings_init(ag);
	// athgmac_rings_init may have filled part of the receive ring before it failed.
	if (ret) {
		athgmac_rings_cleanup(ag);
		return ret;
	}
	athgmac_hw_enable(ag);
	// Started last, because its link callback may enable reception straight away.
	phy_start(ndev->phydev);
	return 0;
}

int athgmac_stop(struct net_device *ndev)
{
	struct athgmac *ag = netdev_priv(ndev);
	unsigned long flags;

	netif_carrier_off(ndev);
	phy_stop(ndev->phydev);

	spin_lock_irqsave(&ag->lock, flags);
	// Clearing ag->link stops the hardware through the usual link-down path, and the next link-up
	// after a reopen is then seen as a change.
	if (ag->link) {
		ag->link = 0;
		athgmac_link_adjust(ag, true);
	}
	spin_unlock_irqrestore(&ag->lock, flags);

	athgmac_hw_disable(ag);
	return 0;
}

// Writes a mapped frame into one or more descriptors from curr on and returns their number, or -1
// if the ring has no room. curr is not moved. The first descriptor keeps DESC_EMPTY, so the device
// does not start on the frame until the caller clears it.
static int athgmac_fill_tx_desc(struct athgmac *ag, struct athgmac_ring *ring,
				dma_addr_t addr, unsigned int len)
{
	unsigned int ring_mask = athgmac_ring_size(ring) - 1;
	// Without desc_split the limit equals the length, and the frame takes one descriptor.
	unsigned int split = ring->desc_split ? ring->desc_split : len;
	unsigned int ndesc = 0;

	do {
		unsigned int i = (ring->curr + ndesc) & ring_mask;
		struct athgmac_desc *desc = athgmac_ring_desc(ring, i);
		unsigned int cur_len = len;

		if (!(desc->ctrl & DESC_EMPTY)) {
			/* hand back what this frame took so far */
			while (ndesc--)
				athgmac_ring_desc(ring, (ring->curr + ndesc) & ring_mask)->ctrl =
					DESC_EMPTY;
			return -1;
		}
		// With a split of 512, 1514 bytes become 512, 512 and 490. A frame of 514 would leave 2,
		// so it is cut into 508 and 6.
		if (len > split) {
			cur_len = split;
			/* no fragment of 4 bytes or less may follow */
			if (len <= split + 4)
				cur_len -= 4;
		}
		desc->data = (u32)addr;
		addr += cur_len;
		len -= cur_len;
		if (len > 0)
			cur_len |= DESC_MORE;
		/* the first one stays the CPU's until the chain is complete */
		if (!ndesc)
			cur_len |= DESC_EMPTY;
		desc->ctrl = cur_len;
		ndesc++;
	} while (len > 0);

	return ndesc;
}

// Maps the frame, describes it in the ring and starts the transmitter. Frames that cannot be sent
// are freed, counted as dropped and still answered with NETDEV_TX_OK, because the skb is gone and
// must not be queued again.
static netdev_tx_t athgmac_hard_start_xmit(struct sk_buff *skb, struct net_device *ndev)
{
	struct athgmac *ag = netdev_priv(ndev);
	struct athgmac_ring *ring = &ag->tx_ring;
	unsigned int ring_mask = athgmac_ring_size(ring) - 1;
	unsigned int ring_min;
	dma_addr_t dma_addr;
	int n;

	// The length rule for fragments applies to whole frames too.
	if (skb->len <= 4)
		goto drop;

	dma_addr = dma_map_single(&ag->pdev->dev, skb->data, skb->len, DMA_TO_DEVICE);
	if (dma_mapping_error(&ag->pdev->dev, dma_addr))
		goto drop;

	n = athgmac_fill_tx_desc(ag, ring, dma_addr, skb->len & ag->desc_pktlen_mask);
	if (n < 0) {
		dma_unmap_single(&ag->pdev->dev, dma_addr, skb->len, DMA_TO_DEVICE);
		goto drop;
	}

	// The skb is attached to the frame's last descriptor, so athgmac_tx_packets frees it only once
	// all the pieces before it are done.
	ring->buf[(ring->curr + n - 1) & ring_mask].tx.skb = skb;
	ring->buf[(ring->curr + n - 1) & ring_mask].tx.len = skb->len;
	// The byte count must equal the tx.len stored above, since completion reports that value back
	// to the queue accounting.
	netdev_sent_queue(ndev, skb->len);
	skb_tx_timestamp(skb);

	// Hands the complete chain to the device. Once curr has moved as well, the poll may free the
	// skb, so it is not used below.
	athgmac_ring_desc(ring, ring->curr & ring_mask)->ctrl &= ~DESC_EMPTY;
	ring->curr += n;
	// The descriptors must be in memory before the register write below makes the device read
	// them.
	wmb();

	// The queue stops while there is still room: a split frame takes up to four descriptors, so 8
	// are kept back there, and 2 otherwise.
	ring_min = ring->desc_split ? 8 : 2;
	if (ring->curr - ring->dirty >= athgmac_ring_size(ring) - ring_min)
		netif_stop_queue(ndev);

	// The stuck check measures from this time.
	ag->tx_start = jiffies;
	athgmac_wr(ag, TX_CONTROL, DMA_CONTROL_START);
	return NETDEV_TX_OK;

drop:
	ndev->stats.tx_dropped++;
	dev_kfree_skb(skb);
	return NETDEV_TX_OK;
}

static int athgmac_do_ioctl(struct net_device *ndev, struct ifreq *ifr, int cmd)
{
	switch (cmd) {
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
		if (!ndev->phydev)
			break;
		return phy_mii_ioctl(ndev->phydev, ifr, cmd);
	default:
		break;
	}
	return -EOPNOTSUPP;
}

// Armed by athgmac_poll when a receive buffer could not be allocated; scheduling the poll tries
// the refill again.
static void athgmac_oom_timer_handler(struct timer_list *t)
{
	struct athgmac *ag = from_timer(ag, t, oom_timer);

	napi_schedule(&ag->napi);
}

// The restart sleeps and takes the RTNL lock, so it is left to the work item.
static void athgmac_tx_timeout(struct net_device *ndev, unsigned int txqueue)
{
	struct athgmac *ag = netdev_priv(ndev);

	netif_info(ag, tx_err, ndev, "%s: tx timeout\n", ndev->name);
	schedule_delayed_work(&ag->restart_work, 1);
}

// Tears both rings down and builds them anew. The RTNL lock keeps this apart from opening,
// stopping and ethtool's resizing.
static void athgmac_restart_work_func(struct work_struct *work)
{
	struct athgmac *ag = container_of(work, struct athgmac, restart_work.work);

	rtnl_lock();
	athgmac_hw_disable(ag);
	if (athgmac_rings_init(ag)) {
		athgmac_rings_cleanup(ag);
		netdev_err(ag->ndev, "restart: no memory for the rings\n");
		rtnl_unlock();
		return;
	}
	athgmac_hw_enable(ag);
	// athgmac_hw_disable turned reception and interrupts off and no link event will follow, so the
	// MAC is programmed again from the stored state.
	if (ag->link)
		athgmac_link_adjust(ag, false);
	rtnl_unlock();
}

// Takes up to limit frames off the ring, refills the emptied slots and then passes the frames up
// as one list. curr moves as frames are taken and dirty as slots are refilled. The return value
// includes frames that were dropped, as they use up budget too.
static int athgmac_rx_packets(struct athgmac *ag, int limit)
{
	struct net_device *ndev = ag->ndev;
	struct athgmac_ring *ring = &ag->rx_ring;
	unsigned int ring_size = athgmac_ring_size(ring);
	unsigned int ring_mask = ring_size - 1;
	struct device *dev = &ag->pdev->dev;
	struct sk_buff *skb, *next;
	LIST_HEAD(rx_list);
	int done = 0;

	while (done < limit) {
		unsigned int i = ring->curr & ring_mask;
		struct athgmac_desc *desc = athgmac_ring_desc(ring, i);
		struct athgmac_buf *buf = &ring->buf[i];
		unsigned int pktlen;

		// On this ring DESC_EMPTY means the device has not filled the descriptor yet.
		if (desc->ctrl & DESC_EMPTY)
			break;
		// curr is a whole ring ahead of dirty, so every slot has been used without a refill and
		// this one has no buffer.
		if (ring->dirty + ring_size == ring->curr) {
			netdev_err(ndev, "%s,%d: assertion failed\n", __FILE__, __LINE__);
			break;
		}

		athgmac_wr(ag, RX_STATUS, RX_STATUS_PR);
		pktlen = desc->ctrl & ag->desc_pktlen_mask;
		dma_unmap_single(dev, buf->rx.dma_addr, ag->rx_buf_size, DMA_FROM_DEVICE);

		if (pktlen < ETH_FCS_LEN) {
			/* shorter than its check sequence: nothing to hand on */
			ndev->stats.rx_length_errors++;
			ndev->stats.rx_errors++;
			skb_free_frag(buf->rx.rx_buf);
			goto next;
		}
		// The device's length includes the 4-byte check sequence: 64 becomes 60 in the skb and in
		// the statistics.
		pktlen -= ETH_FCS_LEN;

		ndev->stats.rx_packets++;
		ndev->stats.rx_bytes += pktlen;

		// The skb is built around the fragment without copying, and the size must be the one
		// athgmac_fill_rx_buf allocated, as the shared info is placed at its end.
		skb = napi_build_skb(buf->rx.rx_buf, ag->rx_buf_size + ATHGMAC_RX_TAIL);
		if (!skb) {
			skb_free_frag(buf->rx.rx_buf);
			goto next;
		}
		skb_reserve(skb, ag->rx_buf_offset);
		skb_put(skb, pktlen);
		skb->dev = ndev;
		skb->ip_summed = CHECKSUM_NONE;
		list_add_tail(&skb->list, &rx_list);
next:
		// The fragment now belongs to the skb or has been freed. NULL tells the refill that the
		// slot needs a new one.
		buf->rx.rx_buf = NULL;
		done++;
		ring->curr++;
	}

	/* refill */
	for (; ring->curr - ring->dirty > 0; ring->dirty++) {
		unsigned int i = ring->dirty & ring_mask;
		struct athgmac_desc *desc = athgmac_ring_desc(ring, i);
		struct athgmac_buf *buf = &ring->buf[i];

		// On failure dirty stays on the empty slot, which is how athgmac_poll recognises that
		// memory ran out.
		if (!buf->rx.rx_buf &&
		    !athgmac_fill_rx_buf(ag, buf, desc, athgmac_napi_alloc_frag))
			break;
		// The slot goes back to the device only after its buffer address has been set.
		desc->ctrl = DESC_EMPTY;
	}
	wmb();

	list_for_each_entry_safe(skb, next, &rx_list, list)
		skb->protocol = eth_type_trans(skb, ndev);
	netif_receive_skb_list(&rx_list);
	return done;
}

// The NAPI poll: reclaims sent frames, receives up to limit frames and decides whether polling
// goes on. Only received frames count against the budget.
static int athgmac_poll(struct napi_struct *napi, int limit)
{
	struct athgmac *ag = container_of(napi, struct athgmac, napi);
	struct athgmac_ring *rx_ring = &ag->rx_ring;
	unsigned int rx_mask = athgmac_ring_size(rx_ring) - 1;
	struct net_device *ndev = ag->ndev;
	unsigned long flags;
	int tx_done, rx_done;
	u32 status;

	tx_done = athgmac_tx_packets(ag, false);
	rx_done = athgmac_rx_packets(ag, limit);
	athgmac_debug_update_napi_stats(ag, rx_done, tx_done);

	// The slot at dirty has a buffer unless the refill stopped there. Polling then ends with the
	// interrupt sources still masked, and the timer starts it again after about a tenth of a
	// second.
	if (!rx_ring->buf[rx_ring->dirty & rx_mask].rx.rx_buf) {
		netif_err(ag, rx_err, ndev, "%s: out of memory\n", ndev->name);
		mod_timer(&ag->oom_timer, jiffies + HZ / 10 + 1);
		napi_complete(napi);
		return 0;
	}

	status = athgmac_rr(ag, RX_STATUS);
	// An overflow is acknowledged and counted, and receive DMA is started again.
	if (unlikely(status & RX_STATUS_OF)) {
		athgmac_wr(ag, RX_STATUS, RX_STATUS_OF);
		ndev->stats.rx_fifo_errors++;
		athgmac_wr(ag, RX_CONTROL, DMA_CONTROL_START);
	}

	if (rx_done < limit) {
		// Work that arrived during the poll keeps it going. Returning the full limit without
		// completing makes NAPI call again, which a smaller number would not do.
		if (status & RX_STATUS_PR)
			return limit;
		if (athgmac_rr(ag, TX_STATUS) & TX_STATUS_PS)
			return limit;
		// Polling is completed before the sources are unmasked, so that the next interrupt can
		// schedule it again.
		napi_complete_done(napi, rx_done);
		spin_lock_irqsave(&ag->lock, flags);
		athgmac_sb(ag, INT_ENABLE, INT_POLL);
		spin_unlock_irqrestore(&ag->lock, flags);
		return rx_done;
	}
	return limit;
}

static irqreturn_t athgmac_interrupt(int irq, void *dev_id)
{
	struct net_device *ndev = dev_id;
	struct athgmac *ag = netdev_priv(ndev);
	u32 status;

	status = athgmac_rr(ag, INT_STATUS);
	// With no cause pending the interrupt was not raised by this MAC.
	if (unlikely(!status))
		return IRQ_NONE;

	if (unlikely(status & INT_TX_BE)) {
		athgmac_wr(ag, TX_STATUS, TX_STATUS_BE);
		netdev_err(ndev, "TX BUS error\n");
	}
	if (unlikely(status & INT_RX_BE)) {
		athgmac_wr(ag, RX_STATUS, RX_STATUS_BE);
		netdev_err(ndev, "RX BUS error\n");
	}
	if (likely(status & INT_POLL)) {
		// The poll sources stay masked until athgmac_poll runs out of work, so a busy link causes
		// no interrupt per frame.
		athgmac_cb(ag, INT_ENABLE, INT_POLL);
		napi_schedule(&ag->napi);
	}
	athgmac_debug_update_int_stats(ag, status);
	return IRQ_HANDLED;
}

static int athgmac_change_mtu(struct net_device *ndev, int new_mtu)
{
	struct athgmac *ag = netdev_priv(ndev);

	ndev->mtu = new_mtu;
	athgmac_wr(ag, MAX_FRAME_LENGTH, athgmac_max_frame_len(new_mtu));
	return 0;
}

static const struct net_device_ops athgmac_netdev_ops = {
	.ndo_open = athgmac_open,
	.ndo_stop = athgmac_stop,
	.ndo_start_xmit = athgmac_hard_start_xmit,
	.ndo_eth_ioctl = athgmac_do_ioctl,
	.ndo_tx_timeout = athgmac_tx_timeout,
	.ndo_change_mtu = athgmac_change_mtu,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
};

static const char *athgmac_phy_mode_name(phy_interface_t mode)
{
	const char *name = phy_modes(mode);

	return name && *name ? name : "unknown";
}

/* MII control interface value by MAC index and PHY mode; -1: none fits */
static int athgmac_mii_if(int mac_idx, phy_interface_t mode)
{
	// The same mode has different values per MAC: RGMII is 2 on MAC 0 and 0 on the others, RMII 3
	// and 1.
	if (mac_idx == 0) {
		switch (mode) {
		case PHY_INTERFACE_MODE_MII:
			return 1;
		case PHY_INTERFACE_MODE_GMII:
			return 0;
		case PHY_INTERFACE_MODE_RGMII:
		case PHY_INTERFACE_MODE_RGMII_ID:
		case PHY_INTERFACE_MODE_RGMII_RXID:
		case PHY_INTERFACE_MODE_RGMII_TXID:
			return 2;
		case PHY_INTERFACE_MODE_RMII:
			return 3;
		default:
			return -1;
		}
	}
	switch (mode) {
	case PHY_INTERFACE_MODE_RMII:
		return 1;
	case PHY_INTERFACE_MODE_RGMII:
	case PHY_INTERFACE_MODE_RGMII_ID:
	case PHY_INTERFACE_MODE_RGMII_RXID:
	case PHY_INTERFACE_MODE_RGMII_TXID:
		return 0;
	default:
		return -1;
	}
}

static void athgmac_gmac_sgmii_enable(struct device_node *np)
{
	struct device_node *gmac = athgmac_gmac_node(np);
	struct regio io;

	if (!gmac)
		return;
	if (!athgmac_gmac_map(gmac, &io)) {
		regio_rmw(&io, 0, 0, 0x40);
		regio_unmap(&io);
	}
	of_node_put(gmac);
}

// Turns the level into a mask of that many low bits: 3 gives 0x7 and 0 gives none. Negative levels
// and those above 31, where the shift would be undefined, give the default 0xff.
static u32 athgmac_msg_enable(int level)
{
	if (level < 0 || level > 31)
		return 0xff;
	if (level == 0)
		return 0;
	return (1U << level) - 1;
}

// Sets the device up in dependency order: GMAC block, resources, software state, hardware reset,
// child devices, PHY, debug files and finally registration. Most resources are device-managed; the
// labels at the end undo the PHY connection and the NAPI context.
static int athgmac_probe(struct platform_device *pdev)
{
	struct device_node *np = pdev->dev.of_node;
	const struct athgmac_dcfg *dcfg;
	struct net_device *ndev;
	struct resource *res;
	struct athgmac *ag;
	u8 addr[ETH_ALEN];
	unsigned int tx_size;
	int irq, err, val;

	if (!np)
		return -ENODEV;
	ndev = devm_alloc_etherdev_mqs(&pdev->dev, sizeof(*ag), 1, 1);
	if (!ndev)
		return -ENOMEM;

	res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res)
		return -EINVAL;

	dcfg = of_device_get_match_data(&pdev->dev);
	if (!dcfg)
		return -EINVAL;

	if (of_property_read_bool(np, "qca956x-serdes-fixup"))
		athgmac_serdes_init(np);

	err = athgmac_setup_gmac(np);
	if (err)
		return err;

	ag = netdev_priv(ndev);
	ag->dcfg = dcfg;
	ag->pdev = pdev;
	ag->ndev = ndev;
	ag->mac_idx = -1;
	ag->msg_enable = athgmac_msg_enable(athgmac_msg_level);
	spin_lock_init(&ag->lock);
	SET_NETDEV_DEV(ndev, &pdev->dev);

	ag->mac_reset = devm_reset_control_get_exclusive(&pdev->dev, "mac");
	if (IS_ERR(ag->mac_reset)) {
		dev_err(&pdev->dev, "missing mac reset\n");
		return PTR_ERR(ag->mac_reset);
	}

	// All three values have to be present in the device tree, otherwise the chip's defaults are
	// used. They are copied because athgmac_link_adjust modifies the third one.
	if (of_property_read_u32_array(np, "fifo-data", ag->fifodata, 3))
		memcpy(ag->fifodata, dcfg->fifodata, sizeof(ag->fifodata));
	of_property_read_u32_array(np, "pll-data", ag->plldata, 3);
	of_property_read_u32_array(np, "pll-reg", ag->pllreg, 3);
	// Boards without a usable PLL handle get NULL, and the PLL steps then skip themselves.
	ag->pll_regmap = regio_syscon_regmap(np, "pll-handle");
	if (IS_ERR(ag->pll_regmap))
		ag->pll_regmap = NULL;
	ag->sgmii_fixup = of_property_read_bool(np, "qca955x-sgmii-fixup");

	if (devm_regio_map(&pdev->dev, res, &ag->mac_base))
		return -ENOMEM;
	res = platform_get_resource(pdev, IORESOURCE_MEM, 1);
	if (res) {
		if (devm_regio_map(&pdev->dev, res, &ag->mii_base))
			return -ENOMEM;
		ag->has_mii_base = true;
	}

	irq = platform_get_irq(pdev, 0);
	if (irq < 0)
		return irq;
	err = devm_request_irq(&pdev->dev, irq, athgmac_interrupt, 0, dev_name(&pdev->dev),
			       ndev);
	if (err) {
		dev_err(&pdev->dev, "unable to request IRQ %d\n", irq);
		return err;
	}

	ndev->netdev_ops = &athgmac_netdev_ops;
	ndev->ethtool_ops = &athgmac_ethtool_ops;
	INIT_DELAYED_WORK(&ag->restart_work, athgmac_restart_work_func);
	timer_setup(&ag->oom_timer, athgmac_oom_timer_handler, 0);

	tx_size = dcfg->tx_ring_size;
	// Ring sizes are kept as exponents: order 8 for 256 receive descriptors, and 7 or 9 for 128 or
	// 512 transmit descriptors.
	ag->rx_ring.order = ilog2(1 << ATHGMAC_RX_RING_ORDER);
	ag->tx_ring.order = ilog2(roundup_pow_of_two(tx_size));
	ag->tx_ring.desc_split = dcfg->desc_split;
	ag->desc_pktlen_mask = dcfg->desc_pktlen_mask;
	ag->tx_hang_workaround = dcfg->tx_hang_workaround;
	ag->rx_buf_offset = dcfg->rx_buf_offset;
	ndev->min_mtu = ATHGMAC_MIN_MTU;
	ndev->max_mtu = dcfg->max_frame_len;

	ag->stop_desc = dmam_alloc_coherent(&pdev->dev, sizeof(*ag->stop_desc),
					    &ag->stop_desc_dma, GFP_KERNEL);
	if (!ag->stop_desc)
		return -ENOMEM;
	// Linked to itself so that athgmac_dma_reset can park both engines on it. It must exist before
	// athgmac_hw_init runs.
	ag->stop_desc->data = 0;
	ag->stop_desc->ctrl = 0;
	ag->stop_desc->next = (u32)ag->stop_desc_dma;

	err = of_get_mac_address(np, addr);
	if (err || !is_valid_ether_addr(addr)) {
		dev_err(&pdev->dev, "invalid MAC address, using random address\n");
		eth_random_addr(addr);
	}
	eth_hw_addr_set(ndev, addr);

	err = of_get_phy_mode(np, &ag->phy_if_mode);
	if (err) {
		dev_err(&pdev->dev, "missing phy-mode property in DT\n");
		return err;
	}

	if (athgmac_is(ag, QCA9560) && ag->phy_if_mode == PHY_INTERFACE_MODE_SGMII)
		athgmac_gmac_sgmii_enable(np);

	// Without this property mac_idx stays -1 and the interface selection bits are left alone.
	if (!of_property_read_u32(np, "qca,mac-idx", &val)) {
		ag->mac_idx = val;
		if (ag->has_mii_base) {
			int mii_if = athgmac_mii_if(val, ag->phy_if_mode);

			if (mii_if < 0) {
				WARN(1, "Impossible PHY mode defined.\n");
			} else {
				regio_rmw(&ag->mii_base, 0, 0x3, mii_if);
				(void)regio_read(&ag->mii_base, 0);
			}
		}
	}

	netif_napi_add_weight(ndev, &ag->napi, athgmac_poll, ATHGMAC_NAPI_WEIGHT);

	/* held only for the reset at probe: the MDIO bus driver takes it then */
	ag->mdio_reset = reset_control_get_optional_exclusive(&pdev->dev, "mdio");
	if (IS_ERR(ag->mdio_reset)) {
		err = PTR_ERR(ag->mdio_reset);
		goto err_napi;
	}
	athgmac_hw_init(ag);
	reset_control_put(ag->mdio_reset);
	ag->mdio_reset = NULL;

	// Creates the devices for the child nodes, such as an MDIO bus, before the PHY is looked up.
	// The resets have been released by now.
	err = of_platform_populate(np, NULL, NULL, &pdev->dev);
	if (err)
		return err;

	err = athgmac_phy_connect(ag);
	if (err)
		goto err_napi;

	err = athgmac_debugfs_init(ag);
	if (err)
		goto err_phy;

	platform_set_drvdata(pdev, ndev);
	// Registered after the rest is ready, because the interface can be opened as soon as it is
	// visible.
	err = register_netdev(ndev);
	if (err) {
		dev_err(&pdev->dev, "unable to register net device\n");
		platform_set_drvdata(pdev, NULL);
		athgmac_debugfs_exit(ag);
		goto err_phy;
	}

	netdev_info(ndev, "%s: Atheros GMAC at 0x%08lx, irq %d, mode: %s\n",
		   ndev->name, (unsigned long)platform_get_resource(pdev, IORESOURCE_MEM, 0)->start,
		   irq, athgmac_phy_mode_name(ag->phy_if_mode));
	return 0;

// Falls through, so a failure after the PHY connection also removes the NAPI context.
err_phy:
	athgmac_phy_disconnect(ag);
err_napi:
	netif_napi_del(&ag->napi);
	return err;
}

static int athgmac_remove(struct platform_device *pdev)
{
	struct net_device *ndev = platform_get_drvdata(pdev);
	struct athgmac *ag;

	if (!ndev)
		return 0;
	ag = netdev_priv(ndev);
	athgmac_debugfs_exit(ag);
	athgmac_phy_disconnect(ag);
	unregister_netdev(ndev);
	cancel_delayed_work_sync(&ag->restart_work);
	netif_napi_del(&ag->napi);
	platform_set_drvdata(pdev, NULL);
	return 0;
}

static struct platform_driver athgmac_driver = {
	.probe = athgmac_probe,
	.remove = athgmac_remove,
	.driver = {
		.name = ATHGMAC_DRV_NAME,
		.of_match_table = athgmac_match,
	},
};

// The debugfs root comes first because a device may be probed during registration, and
// athgmac_debugfs_init fails without it.
static int __init athgmac_module_init(void)
{
	int ret;

	ret = athgmac_debugfs_root_init();
	if (ret)
		return ret;
	ret = platform_driver_register(&athgmac_driver);
	if (ret)
		athgmac_debugfs_root_exit();
	return ret;
}

// Unregistering the driver removes the devices and their debugfs directories, so the root goes
// last.
static void __exit athgmac_module_exit(void)
{
	platform_driver_unregister(&athgmac_driver);
	athgmac_debugfs_root_exit();
}

module_init(athgmac_module_init);
module_exit(athgmac_module_exit);

MODULE_DESCRIPTION("Atheros/Qualcomm SoC built-in gigabit Ethernet MAC");
MODULE_LICENSE("GPL v2");
