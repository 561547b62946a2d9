// SPDX-License-Identifier: GPL-2.0-only
/*
 * FLOWOFFLOAD: moves established TCP connections and UDP connections out
 * of the forwarding path into one software flow table shared by every
 * rule and namespace; their later packets are forwarded by the flow
 * table's fast path on the receiving device's ingress hook, which this
 * module installs on each device a flow uses and removes once no flow
 * needs it (or when the device goes away).
 */
#include <linux/module.h>
#include <linux/netfilter.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/tcp.h>
#include <linux/workqueue.h>
#include <net/ip.h>
#include <net/xfrm.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_core.h>
#include <net/netfilter/nf_conntrack_extend.h>
#include <net/netfilter/nf_conntrack_helper.h>
#include <net/netfilter/nf_conntrack_seqadj.h>
#include <net/netfilter/nf_flow_table.h>

#include "xt_FLOWOFFLOAD.h"

/* One per device that flows use: its ingress hook runs the fast path. The
 * record holds a reference on the device until it is freed. */
struct offload_ingress_hook {
	struct list_head	list;
	struct nf_hook_ops	ops;
	// Set when the hook is registered, so that unregistering uses the same namespace that
	// registering used.
	possible_net_t		net;
	bool			registered;
	// Cleared before each walk of the flow table, then set again by the walk or by a packet that
	// starts a new flow on the device.
	bool			used;
};

static struct nf_flowtable offload_flowtable;
static LIST_HEAD(offload_hook_list);
// Guards the list and the flags of its records. The packet path takes it too, hence the _bh
// variants. It is dropped around hook registration and removal, which may sleep.
static DEFINE_SPINLOCK(offload_hook_lock);
static struct delayed_work offload_hook_work;

static unsigned int offload_ingress_dispatch(void *priv, struct sk_buff *skb,
					     const struct nf_hook_state *state)
{
	// skb->protocol is in network byte order, so the case labels are converted rather than the
	// field. Frames of other protocols, ARP for example, go on to the normal stack untouched.
	switch (skb->protocol) {
	case htons(ETH_P_IP):
		return nf_flow_offload_ip_hook(priv, skb, state);
	case htons(ETH_P_IPV6):
		return nf_flow_offload_ipv6_hook(priv, skb, state);
	}

	return NF_ACCEPT;
}

// The family is unspecified because one table holds both IPv4 and IPv6 flows; the dispatcher picks
// the handler for each packet.
static const struct nf_flowtable_type offload_flowtable_type = {
	.family	= NFPROTO_UNSPEC,
	.hook	= offload_ingress_dispatch,
	.owner	= THIS_MODULE,
};

/* Called in packet context: a new record is registered by the work item,
 * which runs at once. */
static void flow_offload_note_device(struct net_device *dev)
{
	struct offload_ingress_hook *hook;

	spin_lock_bh(&offload_hook_lock);
	list_for_each_entry(hook, &offload_hook_list, list) {
		if (hook->ops.dev == dev) {
			hook->used = true;
			goto out;
		}
	}

	// The allocation may not sleep, with a spinlock held in packet context. If it fails nothing is
	// recorded, and the next flow that uses this device tries again.
	hook = kzalloc(sizeof(*hook), GFP_ATOMIC);
	if (!hook)
		goto out;

	dev_hold(dev);
	hook->ops.hook = offload_ingress_dispatch;
	hook->ops.dev = dev;
	hook->ops.priv = &offload_flowtable;
	hook->ops.pf = NFPROTO_NETDEV;
	hook->ops.hooknum = NF_NETDEV_INGRESS;
	hook->ops.priority = 10;
	list_add(&hook->list, &offload_hook_list);
	// A delay of 0 also pulls forward a run that is already pending, such as the periodic one up
	// to a second away.
	mod_delayed_work(system_power_efficient_wq, &offload_hook_work, 0);
out:
	spin_unlock_bh(&offload_hook_lock);
}

// The caller must have taken the record off the list and released the spinlock. The hook goes
// first, because it still uses the device and the memory released after it.
static void offload_hook_free(struct offload_ingress_hook *hook)
{
	if (hook->registered)
		nf_unregister_net_hook(read_pnet(&hook->net), &hook->ops);
	dev_put(hook->ops.dev);
	kfree(hook);
}

struct offload_hook_walk {
	bool in_use;
};

static void offload_hook_mark_used(struct nf_flowtable *flowtable,
				   struct flow_offload *flow, void *data)
{
	// The original direction alone covers both devices: its input device and the device its route
	// leaves by. A flow entering on index 3 and leaving on 5 marks both hooks, as replies arrive
	// on 5.
	const struct flow_offload_tuple *tuple =
		&flow->tuplehash[FLOW_OFFLOAD_DIR_ORIGINAL].tuple;
	struct offload_hook_walk *walk = data;
	struct net *net = nf_ct_net(flow->ct);
	struct offload_ingress_hook *hook;
	// No device has index -1, so a flow without a usable cached route matches on its input device
	// only.
	int oif = -1;

	if (tuple->xmit_type == FLOW_OFFLOAD_XMIT_NEIGH && tuple->dst_cache)
		oif = tuple->dst_cache->dev->ifindex;

	spin_lock_bh(&offload_hook_lock);
	list_for_each_entry(hook, &offload_hook_list, list) {
		/* interface indexes repeat across namespaces */
		if (!net_eq(dev_net(hook->ops.dev), net))
			continue;
		if (hook->ops.dev->ifindex == tuple->iifidx ||
		    hook->ops.dev->ifindex == oif)
			hook->used = true;
	}
	walk->in_use = true;
	spin_unlock_bh(&offload_hook_lock);
}

/* Registers new hooks, then removes those no flow uses. Runs under the
 * RTNL lock, so a device cannot be unregistered half-way through. */
static void offload_hook_refresh(struct work_struct *work)
{
	struct offload_hook_walk walk = { .in_use = false };
	struct offload_ingress_hook *hook;
	int err;

	rtnl_lock();
	spin_lock_bh(&offload_hook_lock);
restart:
	// The lock is dropped for each registration and the list may change meanwhile, so the scan
	// starts over from the head. It ends because each round either marks one record registered or
	// deletes it.
	list_for_each_entry(hook, &offload_hook_list, list) {
		if (hook->registered)
			continue;

		// Set before the lock is dropped, so that the restarted scan skips this record.
		hook->registered = true;
		write_pnet(&hook->net, dev_net(hook->ops.dev));
		spin_unlock_bh(&offload_hook_lock);
		// The device may have begun to unregister between the packet that noted it and this run;
		// its record is then dropped like one whose registration failed.
		if (hook->ops.dev->reg_state == NETREG_REGISTERED)
			err = nf_register_net_hook(read_pnet(&hook->net), &hook->ops);
		else
			err = -ENODEV;
		spin_lock_bh(&offload_hook_lock);
		if (err) {
			// Reset so that offload_hook_free does not unregister a hook that was not registered.
			hook->registered = false;
			list_del(&hook->list);
			spin_unlock_bh(&offload_hook_lock);
			offload_hook_free(hook);
			spin_lock_bh(&offload_hook_lock);
		}
		goto restart;
	}
	// Clearing comes before the walk, so a mark set by a packet during the walk survives until the
	// removal pass.
	list_for_each_entry(hook, &offload_hook_list, list)
		hook->used = false;
	spin_unlock_bh(&offload_hook_lock);

	err = nf_flow_table_iterate(&offload_flowtable, offload_hook_mark_used, &walk);
	// After any other error the marks may be incomplete, so no hook is removed in this run.
	if (!err || err == -EAGAIN) {
		spin_lock_bh(&offload_hook_lock);
restart_unused:
		list_for_each_entry(hook, &offload_hook_list, list) {
			// A record added since the first loop is not registered yet and has its own run
			// queued, so it is kept.
			if (!hook->registered || hook->used)
				continue;
			list_del(&hook->list);
			spin_unlock_bh(&offload_hook_lock);
			offload_hook_free(hook);
			spin_lock_bh(&offload_hook_lock);
			goto restart_unused;
		}
		spin_unlock_bh(&offload_hook_lock);
	}
	rtnl_unlock();

	// While the walk finds flows the work repeats every second. With an empty table it stops, and
	// the next new device record starts it again.
	if (walk.in_use)
		queue_delayed_work(system_power_efficient_wq, &offload_hook_work, HZ);
}

static bool flowoffload_skip(struct sk_buff *skb, int family)
{
	// A packet with a security path came through IPsec and stays on the normal path.
	if (secpath_exists(skb))
		return true;

	// ihl counts 32-bit words: 5 is the plain 20-byte header, while 6 means 24 bytes and so IP
	// options.
	if (family == NFPROTO_IPV4 && ip_hdr(skb)->ihl > 5)
		return true;

	return false;
}

/* The route toward the source of direction dir's tuple, out of ifindex. */
static struct dst_entry *flowoffload_dst(const struct nf_conn *ct,
					 enum ip_conntrack_dir dir,
					 const struct xt_action_param *par,
					 int ifindex)
{
	const struct nf_conntrack_tuple *t = &ct->tuplehash[dir].tuple;
	struct dst_entry *dst = NULL;
	struct flowi fl;

	memset(&fl, 0, sizeof(fl));
	switch (xt_family(par)) {
	case NFPROTO_IPV4:
		fl.u.ip4.daddr = t->src.u3.ip;
		fl.u.ip4.flowi4_oif = ifindex;
		break;
	case NFPROTO_IPV6:
		fl.u.ip6.saddr = t->dst.u3.in6;
		fl.u.ip6.daddr = t->src.u3.in6;
		fl.u.ip6.flowi6_oif = ifindex;
		break;
	default:
		return NULL;
	}

	// dst starts as NULL, so a failed lookup yields NULL. On success the caller owns a reference
	// to the route.
	nf_route(xt_net(par), &dst, &fl, false, xt_family(par));
	return dst;
}

static int flowoffload_route(struct nf_flow_route *route, const struct nf_conn *ct,
			     const struct xt_action_param *par,
			     enum ip_conntrack_dir dir)
{
	struct dst_entry *this_dst, *other_dst;

	// Using the opposite tuple's source gives the real peer even under NAT. If client L reaches
	// server S masqueraded as W, the tuples are L to S and S to W: the forward route leads to S,
	// the return route to L.
	this_dst = flowoffload_dst(ct, !dir, par, xt_out(par)->ifindex);
	other_dst = flowoffload_dst(ct, dir, par, xt_in(par)->ifindex);
	// Both routes are needed, and neither may need an IPsec transform. dst_release accepts NULL,
	// so one exit serves every combination.
	if (!this_dst || !other_dst || dst_xfrm(this_dst) || dst_xfrm(other_dst)) {
		dst_release(this_dst);
		dst_release(other_dst);
		return -ENOENT;
	}

	// Each direction pairs the route it leaves by with the device it arrives on, so the two
	// entries mirror each other.
	route->tuple[dir].dst = this_dst;
	route->tuple[dir].in.ifindex = xt_in(par)->ifindex;
	route->tuple[dir].xmit_type = FLOW_OFFLOAD_XMIT_NEIGH;
	route->tuple[!dir].dst = other_dst;
	route->tuple[!dir].in.ifindex = xt_out(par)->ifindex;
	route->tuple[!dir].xmit_type = FLOW_OFFLOAD_XMIT_NEIGH;
	return 0;
}

// Every path returns XT_CONTINUE: this packet goes on through the rules whether or not its
// connection was offloaded.
static unsigned int flowoffload_tg(struct sk_buff *skb,
				   const struct xt_action_param *par)
{
	const struct xt_flowoffload_target_info *info = par->targinfo;
	struct nf_flow_route route = {};
	enum ip_conntrack_info ctinfo;
	enum ip_conntrack_dir dir;
	struct flow_offload *flow;
	struct tcphdr _tcph, *tcph;
	struct nf_conn *ct;
	struct net *net;

	if (flowoffload_skip(skb, xt_family(par)))
		return XT_CONTINUE;

	ct = nf_ct_get(skb, &ctinfo);
	if (!ct)
		return XT_CONTINUE;

	switch (nf_ct_protonum(ct)) {
	case IPPROTO_TCP:
		if (ct->proto.tcp.state != TCP_CONNTRACK_ESTABLISHED)
			return XT_CONTINUE;
		// Copies the header to the stack if it is not linear in the buffer, and gives NULL if the
		// packet is too short. A FIN or RST means the connection is ending, so it is not worth
		// offloading.
		tcph = skb_header_pointer(skb, par->thoff, sizeof(_tcph), &_tcph);
		if (unlikely(!tcph || tcph->fin || tcph->rst))
			return XT_CONTINUE;
		break;
	case IPPROTO_UDP:
		break;
	default:
		return XT_CONTINUE;
	}

	// Helpers must see the payload, and sequence adjustment rewrites TCP numbers; both need the
	// normal path.
	if (nfct_help(ct) || test_bit(IPS_SEQ_ADJUST_BIT, &ct->status))
		return XT_CONTINUE;
	if (!nf_ct_is_confirmed(ct))
		return XT_CONTINUE;
	// Both devices are known only for forwarded packets, and both are needed for the routes and
	// hooks.
	if (!xt_in(par) || !xt_out(par))
		return XT_CONTINUE;

	// The atomic test lets one packet per connection go on, even when several CPUs handle its
	// packets at once. The failure paths below clear the bit so that a later packet can retry.
	if (test_and_set_bit(IPS_OFFLOAD_BIT, &ct->status))
		return XT_CONTINUE;

	dir = CTINFO2DIR(ctinfo);
	if (flowoffload_route(&route, ct, par, dir) < 0)
		goto err_route;

	flow = flow_offload_alloc(ct);
	if (!flow) {
		dst_release(route.tuple[FLOW_OFFLOAD_DIR_ORIGINAL].dst);
		dst_release(route.tuple[FLOW_OFFLOAD_DIR_REPLY].dst);
		goto err_route;
	}
	/* the flow takes over both route references */
	flow_offload_route_init(flow, &route);

	if (nf_ct_protonum(ct) == IPPROTO_TCP) {
		/* the tracker will not see what the fast path forwards */
		spin_lock_bh(&ct->lock);
		// Without this, window checks could reject packets that return to the normal path after
		// the tracker has missed part of the stream.
		ct->proto.tcp.seen[0].flags |= IP_CT_TCP_FLAG_BE_LIBERAL;
		ct->proto.tcp.seen[1].flags |= IP_CT_TCP_FLAG_BE_LIBERAL;
		spin_unlock_bh(&ct->lock);
	}

	if (flow_offload_add(&offload_flowtable, flow) < 0) {
		// The flow owns the routes by now, so they are not released separately here.
		flow_offload_free(flow);
		goto err_route;
	}

	// Noted after the flow is in the table, so that the work run this triggers finds the flow and
	// keeps the hooks.
	flow_offload_note_device(xt_in(par));
	flow_offload_note_device(xt_out(par));

	net = xt_net(par);
	if (!read_pnet(&offload_flowtable.net))
		write_pnet(&offload_flowtable.net, net);

	if (info->flags & XT_FLOWOFFLOAD_HW)
		nf_flow_offload_hw_add(net, flow, ct);

	return XT_CONTINUE;

err_route:
	clear_bit(IPS_OFFLOAD_BIT, &ct->status);
	return XT_CONTINUE;
}

static int flowoffload_chk(const struct xt_tgchk_param *par)
{
	const struct xt_flowoffload_target_info *info = par->targinfo;

	// The mask is 1, so flags 0 and 1 pass while 2 or 3 is refused.
	if (info->flags & ~XT_FLOWOFFLOAD_MASK)
		return -EINVAL;

	/* the target works on the connection of each packet */
	return nf_ct_netns_get(par->net, par->family);
}

static void flowoffload_destroy(const struct xt_tgdtor_param *par)
{
	// Balances the reference that flowoffload_chk took for the rule.
	nf_ct_netns_put(par->net, par->family);
}

static struct xt_target offload_tg_reg __read_mostly = {
	.family		= NFPROTO_UNSPEC,
	.name		= "FLOWOFFLOAD",
	.revision	= 0,
	.targetsize	= sizeof(struct xt_flowoffload_target_info),
	.usersize	= sizeof(struct xt_flowoffload_target_info),
	.checkentry	= flowoffload_chk,
	.destroy	= flowoffload_destroy,
	.target		= flowoffload_tg,
	.me		= THIS_MODULE,
};

static int flow_offload_netdev_event(struct notifier_block *this,
				     unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct offload_ingress_hook *hook, *found = NULL;

	if (event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;

	// The record is unlinked under the lock but freed after it, since unregistering the hook may
	// sleep. Freeing it also drops the device reference that would otherwise hold up the
	// unregistration.
	spin_lock_bh(&offload_hook_lock);
	list_for_each_entry(hook, &offload_hook_list, list) {
		if (hook->ops.dev == dev) {
			list_del(&hook->list);
			found = hook;
			break;
		}
	}
	spin_unlock_bh(&offload_hook_lock);

	if (found)
		offload_hook_free(found);

	nf_flow_table_cleanup(dev);

	return NOTIFY_DONE;
}

static struct notifier_block flow_offload_netdev_notifier = {
	.notifier_call	= flow_offload_netdev_event,
};

static int __init xt_flowoffload_tg_init(void)
{
	int ret;

	ret = register_netdevice_notifier(&flow_offload_netdev_notifier);
	if (ret)
		return ret;

	INIT_DELAYED_WORK(&offload_hook_work, offload_hook_refresh);

	offload_flowtable.type = &offload_flowtable_type;
	offload_flowtable.flags = NF_FLOWTABLE_HW_DEV;
	ret = nf_flow_table_init(&offload_flowtable);
	if (ret)
		goto err_notifier;

	// The target comes last: once it is registered, rules can use the table and the work item, so
	// both must be ready.
	ret = xt_register_target(&offload_tg_reg);
	if (ret)
		goto err_table;

	return 0;

err_table:
	nf_flow_table_free(&offload_flowtable);
err_notifier:
	unregister_netdevice_notifier(&flow_offload_netdev_notifier);
	return ret;
}

static void __exit xt_flowoffload_tg_exit(void)
{
	struct offload_ingress_hook *hook, *next;
	LIST_HEAD(hooks);

	// Teardown starts with the source of new flows, then stops the work that edits the hook list.
	// Only after that can the list be emptied for good.
	xt_unregister_target(&offload_tg_reg);
	cancel_delayed_work_sync(&offload_hook_work);

	rtnl_lock();
	spin_lock_bh(&offload_hook_lock);
	list_splice_init(&offload_hook_list, &hooks);
	spin_unlock_bh(&offload_hook_lock);
	list_for_each_entry_safe(hook, next, &hooks, list) {
		list_del(&hook->list);
		offload_hook_free(hook);
	}
	rtnl_unlock();

	// The hooks pass this table to the fast path as their private data, so they are all gone
	// before it is freed.
	nf_flow_table_free(&offload_flowtable);
	unregister_netdevice_notifier(&flow_offload_netdev_notifier);
}

module_init(xt_flowoffload_tg_init);
module_exit(xt_flowoffload_tg_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Netfilter FLOWOFFLOAD target: forwarding through the software flow table");
MODULE_ALIAS("ipt_FLOWOFFLOAD");
MODULE_ALIAS("ip6t_FLOWOFFLOAD");
