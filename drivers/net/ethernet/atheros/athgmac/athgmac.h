/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The SoCs' built-in gigabit Ethernet MAC: registers, descriptors, rings
 * and the per-interface state shared by the driver's files.
 */
#ifndef ATHGMAC_H
#define ATHGMAC_H

#include <linux/bitops.h>
#include <linux/cache.h>
#include <linux/netdevice.h>
#include <linux/phy.h>
#include <linux/platform_device.h>
#include <linux/reset.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/workqueue.h>

#include "regio.h"

/* Maps the MAC's registers and descriptors and holds the state of one interface, with small inline
   helpers as the way to reach both. Register access goes through athgmac_rr and athgmac_wr on
   mac_base, and the bit helpers are built from those two. Descriptors are found by index through
   athgmac_ring_desc, while a parallel athgmac_buf array keeps the driver's own data for them. Chip
   differences come from the constant athgmac_dcfg behind each struct athgmac, so mac_base and dcfg
   must be set before the helpers are used. */
#define ATHGMAC_DRV_NAME	"athgmac"

/* MAC registers */
#define MAC_CONFIG1		0x000
#define MAC_CONFIG1_TXE		BIT(0)
#define MAC_CONFIG1_RXE		BIT(2)
#define MAC_CONFIG1_TFC		BIT(4)
#define MAC_CONFIG1_RFC		BIT(5)
#define MAC_CONFIG1_SR		BIT(31)
/* Bits 0 to 3, which include both TXE and RXE; the flow-control bits stay clear. */
#define MAC_CONFIG1_INIT	0x0f

#define MAC_CONFIG2		0x004
#define MAC_CONFIG2_FDX		BIT(0)
/* Contains neither the duplex bit nor an interface-speed bit, so those have to be ORed in
   separately. */
#define MAC_CONFIG2_SETUP	0x14
#define MAC_CONFIG2_IF_10_100	BIT(8)
#define MAC_CONFIG2_IF_1000	BIT(9)

#define MAX_FRAME_LENGTH	0x010
#define MII_CONFIG		0x020
#define MII_CONFIG_RESET	BIT(31)
#define MII_COMMAND		0x024
#define MII_COMMAND_READ	1
#define MII_ADDRESS		0x028
#define MII_WRITE_DATA		0x02c
#define MII_READ_DATA		0x030
#define MII_BUSY		0x034
#define INTERFACE_CONTROL	0x038
#define INTERFACE_CONTROL_SPEED100 BIT(16)
#define STATION_ADDRESS1	0x040
#define STATION_ADDRESS2	0x044
#define FIFO_CONFIG0		0x048
#define FIFO_CONFIG1		0x04c
#define FIFO_CONFIG2		0x050
#define FIFO_CONFIG3		0x054
#define FIFO_CONFIG4		0x058
#define FIFO_CONFIG5		0x05c
#define FIFO_CONFIG5_BYTE_PER_CLK BIT(19)
#define FIFO_CONFIG0_INIT	0x1f00
#define FIFO_CONFIG4_INIT	0xffff
/* Leaves bit 19, BYTE_PER_CLK, clear. */
#define FIFO_CONFIG5_INIT	0x7efef

#define STATS_BASE		0x080
#define STATS_COUNT		44

#define TX_CONTROL		0x180
#define TX_DESCRIPTOR		0x184
#define TX_STATUS		0x188
#define RX_CONTROL		0x18c
#define RX_DESCRIPTOR		0x190
#define RX_STATUS		0x194
#define INT_ENABLE		0x198
#define INT_STATUS		0x19c
#define FIFO_DEPTH		0x1a8
#define RX_STATE		0x1b0
#define TX_STATE		0x1b4

#define DMA_CONTROL_START	1

#define TX_STATUS_PS		BIT(0)	/* packet sent */
#define TX_STATUS_UR		BIT(1)	/* underrun */
#define TX_STATUS_BE		BIT(3)	/* bus error */
#define RX_STATUS_PR		BIT(0)	/* packet received */
#define RX_STATUS_OF		BIT(2)	/* overflow */
#define RX_STATUS_BE		BIT(3)	/* bus error */

#define INT_TX_PS		BIT(0)
#define INT_TX_UR		BIT(1)
#define INT_TX_BE		BIT(3)
/* Receive causes sit four bits above their place in RX_STATUS: overflow is bit 2 there and bit 6
   here. Transmit causes keep their positions. */
#define INT_RX_PR		BIT(4)
#define INT_RX_OF		BIT(6)
#define INT_RX_BE		BIT(7)
/* Bits 0, 3, 4, 6 and 7: every cause named above except transmit underrun. */
#define INT_INIT		0xd9	/* link up */
/* Bits 0, 4 and 6: packet sent, packet received and overflow. Taking them out of INT_INIT leaves
   0x88, so bus errors still interrupt during a poll. */
#define INT_POLL		0x51	/* masked while polling */

/* the 32-bit register beside MAC0 whose bit 27 clears at link change */
#define ATHGMAC_LINK_FIXUP_PHYS	0x190001bc
#define ATHGMAC_LINK_FIXUP_BIT	BIT(27)

/* descriptors */
#define DESC_EMPTY		BIT(31)
#define DESC_MORE		BIT(24)
#define DESC_SIZE		32	/* one every 32 bytes */

/* The struct is 16 bytes but slots are DESC_SIZE apart, so plain pointer arithmetic would land
   inside a slot; go through athgmac_ring_desc. */
struct athgmac_desc {
	u32 data;
	u32 ctrl;
	u32 next;
	u32 pad;
} __aligned(4);

/* Nothing records which member is in use: the ring an entry belongs to decides, and reading the
   other member yields garbage. */
struct athgmac_buf {
	union {
		struct {
			struct sk_buff *skb;
			unsigned int len;
		} tx;
		struct {
			void *rx_buf;
			dma_addr_t dma_addr;
		} rx;
	};
};

struct athgmac_ring {
	struct athgmac_buf *buf;
	u8 *descs_cpu;
	dma_addr_t descs_dma;
	u16 desc_split;
	/* Base-2 logarithm of the entry count, so a ring's size is a power of two. */
	u16 order;
	unsigned int curr;
	unsigned int dirty;
};

enum athgmac_type {
	AR7100,
	AR7240,
	AR7241,
	AR7242,
	AR9130,
	AR9330,
	AR9340,
	QCA9530,
	QCA9550,
	QCA9560,
};

struct athgmac_dcfg {
	enum athgmac_type type;
	u32 fifodata[3];
	u16 desc_pktlen_mask;
	unsigned int max_frame_len;	/* the largest MTU */
	bool tx_hang_workaround;
	u8 rx_buf_offset;
	u16 tx_ring_size;		/* descriptors */
	u16 desc_split;
};

struct athgmac_int_stats {
	unsigned long rx_pr;
	unsigned long rx_be;
	unsigned long rx_of;
	unsigned long tx_ps;
	unsigned long tx_be;
	unsigned long tx_ur;
	unsigned long total;
};

#define ATHGMAC_NAPI_WEIGHT	32
/* One more than the weight, giving indexes 0 to 32; change both together. */
#define ATHGMAC_NAPI_HIST	33

struct athgmac_napi_stats {
	unsigned long napi_calls;
	unsigned long rx_count;
	unsigned long rx_packets;
	unsigned long rx_packets_max;
	unsigned long tx_count;
	unsigned long tx_packets;
	unsigned long tx_packets_max;
	unsigned long rx[ATHGMAC_NAPI_HIST];
	unsigned long tx[ATHGMAC_NAPI_HIST];
};

struct athgmac_debug {
	struct dentry *debugfs;
	struct athgmac_int_stats int_stats;
	struct athgmac_napi_stats napi_stats;
};

struct athgmac {
	/* rings first, each on its own cache line */
	struct athgmac_ring rx_ring ____cacheline_aligned;
	struct athgmac_ring tx_ring ____cacheline_aligned;

	int mac_idx;
	u16 desc_pktlen_mask;
	u16 rx_buf_size;
	u8 rx_buf_offset;
	unsigned int tx_hang_workaround:1;

	struct net_device *ndev;
	struct platform_device *pdev;
	const struct athgmac_dcfg *dcfg;
	spinlock_t lock;
	struct napi_struct napi;
	u32 msg_enable;

	struct regio mac_base;
	struct regio mii_base;
	bool has_mii_base;

	struct athgmac_desc *stop_desc;
	dma_addr_t stop_desc_dma;

	struct phy_device *phy_dev;
	phy_interface_t phy_if_mode;
	unsigned int link;
	unsigned int speed;
	int duplex;

	struct delayed_work restart_work;
	struct timer_list oom_timer;

	struct reset_control *mac_reset;
	struct reset_control *mdio_reset;

	u32 fifodata[3];
	u32 plldata[3];
	u32 pllreg[3];
	struct regmap *pll_regmap;

	bool sgmii_fixup;
	struct device_node *gmac_config;

	unsigned long tx_start;	/* jiffies of the last transmit start */

	struct athgmac_debug debug;
};

/* Dereferences dcfg, so it must not be called before that pointer is set. */
static inline bool athgmac_is(const struct athgmac *ag, enum athgmac_type type)
{
	return ag->dcfg->type == type;
}

static inline u32 athgmac_rr(const struct athgmac *ag, unsigned int reg)
{
	return regio_read(&ag->mac_base, reg);
}

/* every write is read back so that writes reach the device in order */
static inline void athgmac_wr(const struct athgmac *ag, unsigned int reg, u32 value)
{
	regio_write(&ag->mac_base, reg, value);
	(void)regio_read(&ag->mac_base, reg);
	/* Orders this register write ahead of later stores to memory as well. */
	wmb();
}

/* A separate read and write without a lock, so callers that may touch the same register at once
   must serialise themselves, or one change is lost. */
static inline void athgmac_sb(const struct athgmac *ag, unsigned int reg, u32 mask)
{
	athgmac_wr(ag, reg, athgmac_rr(ag, reg) | mask);
}

/* Bits outside `mask` are written back as read; the same locking rule holds as for athgmac_sb. */
static inline void athgmac_cb(const struct athgmac *ag, unsigned int reg, u32 mask)
{
	athgmac_wr(ag, reg, athgmac_rr(ag, reg) & ~mask);
}

/* Neither wraps nor checks `idx`: a running counter has to be reduced to the ring size first.
   Index 3 is byte 96. */
static inline struct athgmac_desc *athgmac_ring_desc(struct athgmac_ring *ring, unsigned int idx)
{
	return (struct athgmac_desc *)&ring->descs_cpu[idx * DESC_SIZE];
}

/* Order 7 gives 128 entries. As a power of two, size - 1 can serve as an index mask. */
static inline unsigned int athgmac_ring_size(const struct athgmac_ring *ring)
{
	return 1U << ring->order;
}

extern const struct ethtool_ops athgmac_ethtool_ops;

/* exported to other kernel code */
int athgmac_setup_gmac(struct device_node *np);
void athgmac_link_adjust(struct athgmac *ag, bool update);
int athgmac_phy_connect(struct athgmac *ag);
void athgmac_phy_disconnect(struct athgmac *ag);
int athgmac_debugfs_init(struct athgmac *ag);
void athgmac_debugfs_exit(struct athgmac *ag);
int athgmac_debugfs_root_init(void);
void athgmac_debugfs_root_exit(void);
void athgmac_debug_update_int_stats(struct athgmac *ag, u32 status);
void athgmac_debug_update_napi_stats(struct athgmac *ag, int rx, int tx);

int athgmac_stop(struct net_device *ndev);
int athgmac_open(struct net_device *ndev);

#endif
