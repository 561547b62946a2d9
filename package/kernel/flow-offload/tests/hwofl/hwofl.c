// SPDX-License-Identifier: GPL-2.0-only
/*
 * Test bed only: two Ethernet devices, hwofl0 and hwofl1, joined like a
 * veth pair (what one sends the other receives), whose flow offload
 * operation offloads nothing but logs each request with the two paths it
 * was given, one kernel log line per request:
 *   hwofl: add|del DEV: orig DEV F SRC DST PROTO/VID reply DEV F SRC DST PROTO/VID
 */
#include <linux/etherdevice.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>

struct hwofl_priv {
	struct net_device __rcu *peer;
};

static struct net_device *hwofl_dev[2];

static netdev_tx_t hwofl_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct hwofl_priv *priv = netdev_priv(dev);
	struct net_device *peer;
	unsigned int len = skb->len;

	rcu_read_lock();
	peer = rcu_dereference(priv->peer);
	if (peer && dev_forward_skb(peer, skb) == NET_RX_SUCCESS) {
		dev->stats.tx_packets++;
		dev->stats.tx_bytes += len;
	} else {
		if (!peer)
			kfree_skb(skb);
		dev->stats.tx_dropped++;
	}
	rcu_read_unlock();
	return NETDEV_TX_OK;
}

static int hwofl_flow_offload(enum flow_offload_hw_op op, struct flow_offload *flow,
			      struct flow_offload_hw_path *src,
			      struct flow_offload_hw_path *dest)
{
	pr_info("hwofl: %s %s: orig %s %x %pM %pM %04x/%u reply %s %x %pM %pM %04x/%u\n",
		op == FLOW_OFFLOAD_HW_ADD ? "add" : "del", src->dev->name,
		src->dev->name, src->flags, src->eth_src, src->eth_dest,
		ntohs(src->vlan_proto), src->vlan_id,
		dest->dev->name, dest->flags, dest->eth_src, dest->eth_dest,
		ntohs(dest->vlan_proto), dest->vlan_id);
	return 0;
}

static const struct net_device_ops hwofl_ops = {
	.ndo_start_xmit		= hwofl_xmit,
	.ndo_set_mac_address	= eth_mac_addr,
	.ndo_validate_addr	= eth_validate_addr,
	.ndo_flow_offload	= hwofl_flow_offload,
};

static void hwofl_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &hwofl_ops;
	dev->needs_free_netdev = true;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
	dev->features |= NETIF_F_LLTX;
	eth_hw_addr_random(dev);
}

static int __init hwofl_init(void)
{
	int i, err;

	for (i = 0; i < 2; i++) {
		hwofl_dev[i] = alloc_netdev(sizeof(struct hwofl_priv), "hwofl%d",
					    NET_NAME_ENUM, hwofl_setup);
		if (!hwofl_dev[i]) {
			err = -ENOMEM;
			goto err;
		}
	}
	rcu_assign_pointer(((struct hwofl_priv *)netdev_priv(hwofl_dev[0]))->peer, hwofl_dev[1]);
	rcu_assign_pointer(((struct hwofl_priv *)netdev_priv(hwofl_dev[1]))->peer, hwofl_dev[0]);
	for (i = 0; i < 2; i++) {
		err = register_netdev(hwofl_dev[i]);
		if (err) {
			if (i) {
				unregister_netdev(hwofl_dev[0]);
				hwofl_dev[0] = NULL;
			}
			goto err;
		}
	}
	return 0;

err:
	for (i = 0; i < 2; i++)
		if (hwofl_dev[i])
			free_netdev(hwofl_dev[i]);
	return err;
}

static void __exit hwofl_exit(void)
{
	rtnl_lock();
	RCU_INIT_POINTER(((struct hwofl_priv *)netdev_priv(hwofl_dev[0]))->peer, NULL);
	RCU_INIT_POINTER(((struct hwofl_priv *)netdev_priv(hwofl_dev[1]))->peer, NULL);
	unregister_netdevice(hwofl_dev[0]);
	unregister_netdevice(hwofl_dev[1]);
	rtnl_unlock();
}

module_init(hwofl_init);
module_exit(hwofl_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test bed: Ethernet pair with a flow offload operation");
