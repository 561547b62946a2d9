// SPDX-License-Identifier: GPL-2.0-only
/*
 * Hands flows of the software flow table to the outgoing device's own flow
 * offload operation. Both directions' paths are resolved first: the
 * Ethernet addresses, a VLAN tag and a bridge port, through the devices'
 * path checks, down to the device that sends. Device operations run in a
 * work item, one at a time.
 */
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_flow_table.h>

enum hw_offload_job_type {
	HW_OFFLOAD_JOB_ADD	= 0,
	HW_OFFLOAD_JOB_DEL	= 1,
};

// One queued device operation. It holds references to both devices and, for an add, to the
// connection; the flow is a bare pointer, which the flow table must keep alive until
// flow_offload_hw_release.
struct hw_offload_job {
	struct list_head		list;
	int				type;
	struct flow_offload		*flow;
	struct nf_conn			*ct;		/* add only; referenced */
	struct flow_offload_hw_path	src;		/* original direction */
	struct flow_offload_hw_path	dest;		/* reply direction */
};

// The spinlock guards only the pending list and is held briefly; the mutex is held around the
// device operations.
static LIST_HEAD(hw_offload_pending);
static DEFINE_SPINLOCK(hw_offload_lock);
static DEFINE_MUTEX(hw_offload_mutex);

/* The path of the packets that reach the tuple's source: out of the
 * tuple's input device, toward its source address through route. Called
 * under the RCU read lock. */
static int flow_offload_hw_path(struct net *net, const struct flow_offload_tuple *tuple,
				struct dst_entry *route, struct flow_offload_hw_path *path)
{
	struct net_device *dev;
	struct neighbour *n;

	dev = dev_get_by_index_rcu(net, tuple->iifidx);
	if (!dev)
		return -ENOENT;

	path->dev = dev;
	// On other device types, or without a route, the path keeps zeroed addresses and no Ethernet
	// flag, and the device's own check decides whether that will do.
	if (dev->type == ARPHRD_ETHER && route) {
		memcpy(path->eth_src, dev->dev_addr, ETH_ALEN);
		/* src_v4 and src_v6 begin at the same place */
		n = dst_neigh_lookup(route, &tuple->src_v6);
		if (n) {
			// The address is copied only while the neighbour entry is valid, and the flag tells
			// the device whether eth_dest can be used. The snapshot guards against reading an
			// address that is half updated.
			if (n->nud_state & NUD_VALID) {
				neigh_ha_snapshot(path->eth_dest, n, n->dev);
				path->flags |= FLOW_OFFLOAD_PATH_ETHERNET;
			}
			// The lookup returned a referenced entry.
			neigh_release(n);
		}
	}

	if (dev->netdev_ops->ndo_flow_offload_check)
		return dev->netdev_ops->ndo_flow_offload_check(path);

	return 0;
}

static struct dst_entry *flow_offload_hw_route(const struct flow_offload *flow,
					       enum flow_offload_tuple_dir dir)
{
	const struct flow_offload_tuple *tuple = &flow->tuplehash[dir].tuple;

	// For the other transmit types no route is handed out, so flow_offload_hw_path skips the
	// neighbour lookup.
	if (tuple->xmit_type != FLOW_OFFLOAD_XMIT_NEIGH)
		return NULL;

	return tuple->dst_cache;
}

static struct hw_offload_job *flow_offload_hw_prepare(struct net *net,
						      struct flow_offload *flow)
{
	struct flow_offload_hw_path src = {}, dest = {};
	struct hw_offload_job *job;

	// The routes are crossed on purpose: packets toward the original source are those of the reply
	// direction, so the reply tuple's route leads there, and the other way round.
	if (flow_offload_hw_path(net, &flow->tuplehash[FLOW_OFFLOAD_DIR_ORIGINAL].tuple,
				 flow_offload_hw_route(flow, FLOW_OFFLOAD_DIR_REPLY), &src))
		return NULL;
	if (flow_offload_hw_path(net, &flow->tuplehash[FLOW_OFFLOAD_DIR_REPLY].tuple,
				 flow_offload_hw_route(flow, FLOW_OFFLOAD_DIR_ORIGINAL), &dest))
		return NULL;
	// Asked only after the path is resolved, because the path check may have put another device in
	// src.dev.
	if (!src.dev->netdev_ops->ndo_flow_offload)
		return NULL;

	// The caller is in an RCU read section, so the allocation must not sleep. Zeroing leaves ct
	// NULL, which the release relies on for delete jobs.
	job = kzalloc(sizeof(*job), GFP_ATOMIC);
	if (!job)
		return NULL;

	// RCU protects the devices only until the caller leaves its read section; the references carry
	// them over to the work item.
	dev_hold(src.dev);
	dev_hold(dest.dev);
	job->flow = flow;
	job->src = src;
	job->dest = dest;
	return job;
}

static void flow_offload_hw_queue(struct hw_offload_job *job)
{
	spin_lock_bh(&hw_offload_lock);
	// Appending keeps the order of arrival, so an add runs before a later delete of the same flow.
	list_add_tail(&job->list, &hw_offload_pending);
	spin_unlock_bh(&hw_offload_lock);

	// Does nothing if the work is already waiting, which is enough because one run takes the whole
	// list.
	schedule_work(&nf_flow_offload_hw_work);
}

static bool flow_offload_hw_add(struct net *net, struct flow_offload *flow,
				struct nf_conn *ct)
{
	struct hw_offload_job *job;

	job = flow_offload_hw_prepare(net, flow);
	if (!job)
		return false;

	// Taken before queueing, as the work may run and drop the reference at once. When false is
	// returned above, nothing is held.
	nf_conntrack_get(&ct->ct_general);
	job->type = HW_OFFLOAD_JOB_ADD;
	job->ct = ct;
	flow_offload_hw_queue(job);
	return true;
}

static bool flow_offload_hw_del(struct net *net, struct flow_offload *flow)
{
	struct hw_offload_job *job;

	job = flow_offload_hw_prepare(net, flow);
	if (!job)
		return false;

	job->type = HW_OFFLOAD_JOB_DEL;
	flow_offload_hw_queue(job);
	return true;
}

/* The job's end: the flow table may free the flow after this. */
static void flow_offload_hw_release(struct hw_offload_job *job)
{
	// The bit comes first in this function, and job->flow must not be touched after it.
	if (job->type == HW_OFFLOAD_JOB_ADD)
		clear_bit(NF_FLOW_HW_DEV_PENDING, &job->flow->flags);
	else
		set_bit(NF_FLOW_HW_DEV_DEAD, &job->flow->flags);

	dev_put(job->src.dev);
	dev_put(job->dest.dev);
	if (job->ct)
		nf_ct_put(job->ct);
	kfree(job);
}

static void flow_offload_hw_work(struct work_struct *work)
{
	struct hw_offload_job *job, *next;
	LIST_HEAD(jobs);
	int ret;

	// The list is moved to a private one so that the device operations, which may sleep, run
	// without the spinlock. Jobs queued meanwhile wait for the next run.
	spin_lock_bh(&hw_offload_lock);
	list_splice_init(&hw_offload_pending, &jobs);
	spin_unlock_bh(&hw_offload_lock);

	// The safe variant is needed because the release frees the job.
	list_for_each_entry_safe(job, next, &jobs, list) {
		const struct net_device_ops *ops = job->src.dev->netdev_ops;

		mutex_lock(&hw_offload_mutex);
		switch (job->type) {
		case HW_OFFLOAD_JOB_ADD:
			// The connection may have died or the flow been torn down since the job was queued.
			// The device is then left alone, but the release still clears the pending bit.
			if (nf_ct_is_dying(job->ct) ||
			    test_bit(NF_FLOW_TEARDOWN, &job->flow->flags))
				break;
			ret = ops->ndo_flow_offload(FLOW_OFFLOAD_HW_ADD, job->flow,
						    &job->src, &job->dest);
			// Set before the release clears the pending bit, so an accepted flow is never seen
			// with neither.
			if (ret >= 0)
				set_bit(NF_FLOW_HW_DEV, &job->flow->flags);
			break;
		case HW_OFFLOAD_JOB_DEL:
			ops->ndo_flow_offload(FLOW_OFFLOAD_HW_DEL, job->flow,
					      &job->src, &job->dest);
			break;
		}
		mutex_unlock(&hw_offload_mutex);

		list_del(&job->list);
		flow_offload_hw_release(job);
	}
}

static const struct nf_flow_table_hw flow_offload_hw = {
	.add	= flow_offload_hw_add,
	.del	= flow_offload_hw_del,
};

static int __init nf_flow_table_hw_module_init(void)
{
	// The work must be ready before registration, since an add can arrive and schedule it right
	// after.
	INIT_WORK(&nf_flow_offload_hw_work, flow_offload_hw_work);
	nf_flow_table_hw_register(&flow_offload_hw);
	return 0;
}

static void __exit nf_flow_table_hw_module_exit(void)
{
	struct hw_offload_job *job, *next;
	LIST_HEAD(jobs);

	// The order matters: unregister first so that no new jobs come in, then wait for a running
	// work item. Jobs it had not taken are still pending, and their flags and references are
	// settled below without calling a device.
	nf_flow_table_hw_unregister(&flow_offload_hw);
	cancel_work_sync(&nf_flow_offload_hw_work);

	spin_lock_bh(&hw_offload_lock);
	list_splice_init(&hw_offload_pending, &jobs);
	spin_unlock_bh(&hw_offload_lock);
	list_for_each_entry_safe(job, next, &jobs, list) {
		list_del(&job->list);
		flow_offload_hw_release(job);
	}
}

module_init(nf_flow_table_hw_module_init);
module_exit(nf_flow_table_hw_module_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Netfilter flow table: hand-over to devices' own flow offload");
MODULE_ALIAS("nf-flow-table-hw");
