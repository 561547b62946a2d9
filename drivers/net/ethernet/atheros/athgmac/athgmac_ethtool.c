// SPDX-License-Identifier: GPL-2.0
/*
 * ethtool operations: message level, autonegotiation restart, ring
 * parameters, the MAC's 44 statistics counters and the PHY's link settings.
 */
#include <linux/ethtool.h>
#include <linux/log2.h>
#include <linux/mii.h>
#include <linux/netdevice.h>
#include <linux/phy.h>

#include "athgmac.h"

// Answers ethtool requests from the driver's private structure and the MAC's registers, and leaves
// the link settings to phylib. Ring sizes are stored as powers of two in each ring's order field,
// so a requested size is rounded up, and a running interface is stopped and reopened to apply it.
// Where the transmit ring splits frames, the user sees frames while the driver counts descriptors,
// four to a frame. One index ties each statistic's name, mask and register together.
#define ATHGMAC_TX_RING_MAX	128
#define ATHGMAC_RX_RING_MAX	256
#define ATHGMAC_TX_SPLIT_DESCS	4	/* descriptors per frame with desc_split */

// One row per hardware counter; mask keeps the register bits that belong to the count.
struct athgmac_statistic {
	const char *name;
	u32 mask;
};

// The row order is the register order: row i describes the register at STATS_BASE + i * 4, so "Rx
// Byte" in row 7 is read at offset 28. Inserting or moving a row would pair names and masks with
// the wrong registers.
static const struct athgmac_statistic athgmac_statistics[STATS_COUNT] = {
	{ "Tx/Rx 64 Byte", 0x3ffff },
	{ "Tx/Rx 65-127 Byte", 0x3ffff },
	{ "Tx/Rx 128-255 Byte", 0x3ffff },
	{ "Tx/Rx 256-511 Byte", 0x3ffff },
	{ "Tx/Rx 512-1023 Byte", 0x3ffff },
	{ "Tx/Rx 1024-1518 Byte", 0x3ffff },
	{ "Tx/Rx 1519-1522 Byte VLAN", 0x3ffff },
	{ "Rx Byte", 0xffffff },
	{ "Rx Packet", 0x3ffff },
	{ "Rx FCS Error", 0xfff },
	{ "Rx Multicast Packet", 0x3ffff },
	{ "Rx Broadcast Packet", 0x3fffff },
	{ "Rx Control Frame Packet", 0x3ffff },
	{ "Rx Pause Frame Packet", 0xfff },
	{ "Rx Unknown OPCode Packet", 0xfff },
	{ "Rx Alignment Error", 0xfff },
	{ "Rx Frame Length Error", 0xffff },
	{ "Rx Code Error", 0xfff },
	{ "Rx Carrier Sense Error", 0xfff },
	{ "Rx Undersize Packet", 0xfff },
	{ "Rx Oversize Packet", 0xfff },
	{ "Rx Fragments", 0xfff },
	{ "Rx Jabber", 0xfff },
	{ "Rx Dropped Packet", 0xfff },
	{ "Tx Byte", 0xffffff },
	{ "Tx Packet", 0x3ffff },
	{ "Tx Multicast Packet", 0x3ffff },
	{ "Tx Broadcast Packet", 0x3ffff },
	{ "Tx Pause Control Frame", 0xfff },
	{ "Tx Deferral Packet", 0xfff },
	{ "Tx Excessive Deferral Packet", 0xfff },
	{ "Tx Single Collision Packet", 0xfff },
	{ "Tx Multiple Collision", 0xfff },
	{ "Tx Late Collision Packet", 0xfff },
	{ "Tx Excessive Collision Packet", 0xfff },
	{ "Tx Total Collision", 0x1fff },
	{ "Tx Pause Frames Honored", 0xfff },
	{ "Tx Drop Frame", 0xfff },
	{ "Tx Jabber Frame", 0xfff },
	{ "Tx FCS Error", 0xfff },
	{ "Tx Control Frame", 0xfff },
	{ "Tx Oversize Frame", 0xfff },
	{ "Tx Undersize Frame", 0xfff },
	{ "Tx Fragment", 0xfff },
};

static u32 athgmac_get_msglevel(struct net_device *ndev)
{
	struct athgmac *ag = netdev_priv(ndev);

	return ag->msg_enable;
}

static void athgmac_set_msglevel(struct net_device *ndev, u32 msg_level)
{
	struct athgmac *ag = netdev_priv(ndev);

	ag->msg_enable = msg_level;
}

static int athgmac_nway_reset(struct net_device *ndev)
{
	struct phy_device *phydev = ndev->phydev;

	if (!phydev)
		return -ENODEV;
	// Both bits are set in one write, because a restart has no effect while autonegotiation is
	// disabled.
	return phy_set_bits(phydev, MII_BMCR, BMCR_ANRESTART | BMCR_ANENABLE);
}

static void athgmac_get_ringparam(struct net_device *ndev, struct ethtool_ringparam *er,
				  struct kernel_ethtool_ringparam *kernel_er,
				  struct netlink_ext_ack *extack)
{
	struct athgmac *ag = netdev_priv(ndev);

	er->tx_max_pending = ATHGMAC_TX_RING_MAX;
	er->rx_max_pending = ATHGMAC_RX_RING_MAX;
	er->rx_mini_max_pending = 0;
	er->rx_jumbo_max_pending = 0;
	er->rx_pending = athgmac_ring_size(&ag->rx_ring);
	er->rx_mini_pending = 0;
	er->rx_jumbo_pending = 0;
	er->tx_pending = athgmac_ring_size(&ag->tx_ring);
	// A split ring of 512 descriptors is reported as 128 frames, in the same unit as the
	// advertised maximum.
	if (ag->tx_ring.desc_split)
		er->tx_pending /= ATHGMAC_TX_SPLIT_DESCS;
}

static int athgmac_set_ringparam(struct net_device *ndev, struct ethtool_ringparam *er,
				 struct kernel_ethtool_ringparam *kernel_er,
				 struct netlink_ext_ack *extack)
{
	struct athgmac *ag = netdev_priv(ndev);
	unsigned int tx_size, rx_size;
	int err;

	// Zero sizes and requests for mini or jumbo rings are refused, whereas sizes above the maximum
	// are quietly clamped below.
	if (er->rx_mini_pending != 0 || er->rx_jumbo_pending != 0 ||
	    er->rx_pending == 0 || er->tx_pending == 0)
		return -EINVAL;

	tx_size = min_t(unsigned int, er->tx_pending, ATHGMAC_TX_RING_MAX);
	rx_size = min_t(unsigned int, er->rx_pending, ATHGMAC_RX_RING_MAX);

	// The rings have to be torn down while order still holds the old size, since
	// athgmac_rings_cleanup derives from it both the slots to walk and the DMA memory to free.
	if (netif_running(ndev)) {
		err = athgmac_stop(ndev);
		if (err)
			return err;
	}
	// The clamp above works in frames, the order below in descriptors: 100 frames become 400
	// descriptors, order 9 and a ring of 512. Without splitting, 100 gives order 7, a ring of 128.
	if (ag->tx_ring.desc_split)
		tx_size *= ATHGMAC_TX_SPLIT_DESCS;
	ag->tx_ring.order = order_base_2(tx_size);
	ag->rx_ring.order = order_base_2(rx_size);
	// Calling athgmac_stop directly does not clear the network core's running flag, so this still
	// tells whether the interface was up on entry.
	if (netif_running(ndev))
		return athgmac_open(ndev);
	return 0;
}

static void athgmac_get_strings(struct net_device *ndev, u32 sset, u8 *data)
{
	int i;

	if (sset != ETH_SS_STATS)
		return;
	// Each name fills a fixed slot of ETH_GSTRING_LEN bytes; strscpy cuts a longer one and always
	// terminates it.
	for (i = 0; i < STATS_COUNT; i++)
		strscpy(data + i * ETH_GSTRING_LEN, athgmac_statistics[i].name, ETH_GSTRING_LEN);
}

static void athgmac_get_ethtool_stats(struct net_device *ndev, struct ethtool_stats *stats,
				      u64 *data)
{
	struct athgmac *ag = netdev_priv(ndev);
	int i;

	// The values are the registers' present contents and are not accumulated in software, so a
	// counter with a 24-bit mask never shows more than 16777215.
	for (i = 0; i < STATS_COUNT; i++)
		data[i] = athgmac_rr(ag, STATS_BASE + i * 4) & athgmac_statistics[i].mask;
}

static int athgmac_get_sset_count(struct net_device *ndev, int sset)
{
	// ethtool sizes its buffers by this count, so it must match the number of entries the strings
	// and statistics callbacks write.
	return sset == ETH_SS_STATS ? STATS_COUNT : -EOPNOTSUPP;
}

const struct ethtool_ops athgmac_ethtool_ops = {
	.get_msglevel = athgmac_get_msglevel,
	.set_msglevel = athgmac_set_msglevel,
	.nway_reset = athgmac_nway_reset,
	.get_link = ethtool_op_get_link,
	.get_ringparam = athgmac_get_ringparam,
	.set_ringparam = athgmac_set_ringparam,
	.get_strings = athgmac_get_strings,
	.get_ethtool_stats = athgmac_get_ethtool_stats,
	.get_sset_count = athgmac_get_sset_count,
	.get_ts_info = ethtool_op_get_ts_info,
	.get_link_ksettings = phy_ethtool_get_link_ksettings,
	.set_link_ksettings = phy_ethtool_set_link_ksettings,
};
