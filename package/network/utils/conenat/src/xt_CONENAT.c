// SPDX-License-Identifier: GPL-2.0-only
/*
 * CONENAT: source NAT in which a UDP mapping from an inside address and
 * port to an outside port does not depend on the remote end, and lets any
 * remote host reach the inside endpoint through it while the mapping lives
 * (full cone, RFC 3489). Other protocols are masqueraded.
 *
 * A mapping remembers the connections that use it; it goes when the last
 * of them is destroyed (connection events feed a collector that runs
 * 100 ms later), or when a check before reuse finds none of them left.
 * All state is per network namespace.
 */
#include <linux/hash.h>
#include <linux/inetdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/nf_nat.h>
#include <linux/random.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <net/net_namespace.h>
#include <net/netns/generic.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_core.h>
#include <net/netfilter/nf_conntrack_ecache.h>
#include <net/netfilter/nf_conntrack_zones.h>
#include <net/netfilter/nf_nat.h>

// Gives 2^10 = 1024 buckets in each of the two mapping tables.
#define CONE_HASH_BITS		10
#define CONE_PORT_MIN		1024
#define CONE_PORT_COUNT		64512	/* 1024 to 65535 */
/* Candidates one search looks at before it takes a port over: keeps the
 * time a new mapping costs bounded when the range is (nearly) full. */
#define CONE_SEARCH_MAX		128
#define CONE_GC_DELAY		(HZ / 10)

// One inside endpoint bound to one outside port. A mapping sits in both hash tables at once and
// must leave both before it is freed. Ports are in host byte order and int_addr in network order.
// refer_count equals the length of original_tuples, so the two must change together.
struct cone_mapping {
	u16			port;		/* outside */
	int			ifindex;	/* outside interface */
	__be32			int_addr;
	u16			int_port;
	int			refer_count;
	struct list_head	original_tuples;	/* of cone_tuple_ref */
	struct hlist_node	node_by_ext_port;
	struct hlist_node	node_by_int_src;
};

// Names a connection by a copy of its original-direction tuple instead of a pointer. A mapping
// thus holds no reference on its connections and does not keep them alive.
struct cone_tuple_ref {
	struct nf_conntrack_tuple	tuple;
	struct list_head		list;
};

// Both directions are kept because the inside endpoint is the source of the original tuple for an
// outgoing connection, but the source of the reply tuple for an incoming one. cone_gc tries them
// in that order.
struct cone_dead_tuple {
	struct nf_conntrack_tuple	tuple_original;
	struct nf_conntrack_tuple	tuple_reply;
	struct list_head		list;
};

struct cone_net {
	struct net		*net;
	DECLARE_HASHTABLE(cone_by_ext_port, CONE_HASH_BITS);
	DECLARE_HASHTABLE(cone_by_int_src, CONE_HASH_BITS);
	// Guards both tables, the mappings in them and search_next. Where both spinlocks are needed,
	// as in cone_gc, this one is taken before dead_lock; the opposite order elsewhere could
	// deadlock.
	spinlock_t		index_lock;
	u32			search_next;	/* where the next search starts */
	// Set when the namespace goes away. From then on no mapping is used or added and the collector
	// is not queued again.
	bool			dying;

	struct list_head	cone_dead_queue;
	// Guards cone_dead_queue, which the event callback fills and cone_gc empties.
	spinlock_t		dead_lock;
	struct delayed_work	cone_gc_work;

	struct mutex		mutex;		/* the three below */
	int			tg_refer_count;
	struct notifier_block	ct_event_notifier;
	bool			ct_event_notifier_registered;
};

static unsigned int cone_net_id __read_mostly;
static struct workqueue_struct *cone_wq;

static struct cone_net *cone_pernet(struct net *net)
{
	return net_generic(net, cone_net_id);
}

// Folds address and port into a bucket key. With a = 5 and p = 2 it gives (7 / 2) * 8 + 2 = 26,
// the division being an integer one. The sum may wrap and keys may collide, since
// cone_find_by_int_src compares both real values. Adding and finding must use this same function.
static u32 cone_int_src_key(__be32 addr, u16 port)
{
	u32 a = (__force u32)addr, p = port;

	return ((a + p) / 2) * (a + p + 1) + p;
}

// A zero port or address, or an interface index of -1, marks an entry that cannot be translated
// to; cone_mapping_alive removes such a mapping on sight.
static bool cone_mapping_valid(const struct cone_mapping *m)
{
	return m->port && m->int_addr && m->int_port && m->ifindex != -1;
}

static struct cone_mapping *cone_find_by_ext_port(struct cone_net *cn, u16 port,
						  int ifindex)
{
	struct cone_mapping *m;

	// The bucket depends on the port alone; the interface is compared here, so one port number can
	// serve different mappings on different interfaces.
	hash_for_each_possible(cn->cone_by_ext_port, m, node_by_ext_port, port)
		if (m->port == port && m->ifindex == ifindex)
			return m;
	return NULL;
}

static struct cone_mapping *cone_find_by_int_src(struct cone_net *cn, __be32 addr,
						 u16 port)
{
	struct cone_mapping *m;

	hash_for_each_possible(cn->cone_by_int_src, m, node_by_int_src,
			       cone_int_src_key(addr, port))
		if (m->int_addr == addr && m->int_port == port)
			return m;
	return NULL;
}

// Unlinks the mapping from both tables and frees it with its remembered tuples. The caller holds
// the index lock and must not touch the mapping afterwards. The connections themselves stay in
// conntrack.
static void cone_mapping_kill(struct cone_mapping *m)
{
	struct cone_tuple_ref *ref, *next;

	hash_del(&m->node_by_ext_port);
	hash_del(&m->node_by_int_src);
	list_for_each_entry_safe(ref, next, &m->original_tuples, list) {
		list_del(&ref->list);
		kfree(ref);
	}
	kfree(m);
}

static void cone_mapping_remember(struct cone_mapping *m,
				  const struct nf_conntrack_tuple *tuple)
{
	struct cone_tuple_ref *ref;

	// Atomic allocation, because callers hold a spinlock with bottom halves disabled. On failure
	// neither list nor count changes, so they still agree.
	ref = kmalloc(sizeof(*ref), GFP_ATOMIC);
	if (!ref)
		return;
	ref->tuple = *tuple;
	list_add(&ref->list, &m->original_tuples);
	m->refer_count++;
}

/* Forgets the connections that are gone; kills a mapping left with none.
 * Called with the index lock held. */
static bool cone_mapping_alive(struct cone_net *cn, struct cone_mapping *m,
			       const struct nf_conntrack_zone *zone)
{
	struct cone_tuple_ref *ref, *next;
	struct nf_conntrack_tuple_hash *h;

	// Accepting NULL lets callers pass the result of a find function straight in.
	if (!m)
		return false;
	if (!cone_mapping_valid(m)) {
		cone_mapping_kill(m);
		return false;
	}

	list_for_each_entry_safe(ref, next, &m->original_tuples, list) {
		// A hit comes with a reference on the connection. Only its existence matters, so the
		// reference is given back at once; without that the connection could never be freed.
		h = nf_conntrack_find_get(cn->net, zone, &ref->tuple);
		if (h) {
			nf_ct_put(nf_ct_tuplehash_to_ctrack(h));
			continue;
		}
		list_del(&ref->list);
		kfree(ref);
		m->refer_count--;
	}

	if (m->refer_count <= 0) {
		cone_mapping_kill(m);
		return false;
	}
	return true;
}

// A port also counts as free when its mapping has no live connection left. That mapping is deleted
// on the way, so asking can change the tables.
static bool cone_port_free(struct cone_net *cn, u16 port, int ifindex,
			   const struct nf_conntrack_zone *zone)
{
	return !cone_mapping_alive(cn, cone_find_by_ext_port(cn, port, ifindex), zone);
}

/* The outside port for a new mapping of an inside port, by the rule's
 * range. Called with the index lock held. */
static u16 cone_choose_port(struct cone_net *cn, const struct nf_nat_ipv4_range *r,
			    int ifindex, u16 original_port,
			    const struct nf_conntrack_zone *zone)
{
	struct cone_mapping *holder;
	// The search covers the n ports from m upwards, beginning at offset start. Without a port
	// range in the rule that is 1024 to 65535.
	u32 m = CONE_PORT_MIN, n = CONE_PORT_COUNT, start = 0, i, tries;
	u16 port;

	if (r->flags & NF_NAT_RANGE_PROTO_SPECIFIED) {
		u32 min = ntohs(r->min.udp.port), max = ntohs(r->max.udp.port);

		/* 32-bit arithmetic: 1-65535 and 0-65535 have sizes, not 0 */
		m = min;
		n = max >= min ? max - min + 1 : 1;
	}

	if (r->flags & (NF_NAT_RANGE_PROTO_RANDOM | NF_NAT_RANGE_PROTO_RANDOM_FULLY)) {
		// A random start replaces both the attempt to keep the inside port and the continuation
		// from the last search.
		start = get_random_u32() % n;
	} else {
		// Keeping the inside port comes first. Without a range it is tried whatever its number,
		// even below 1024. With the range 5000-5003, port 5001 is tried, but 6000 is not, as 6000
		// - 5000 = 1000 is not below 4.
		if (!(r->flags & NF_NAT_RANGE_PROTO_SPECIFIED) ||
		    (original_port >= m && original_port - m < n)) {
			if (cone_port_free(cn, original_port, ifindex, zone))
				return original_port;
		}
		/* on from where the last search ended, so that filling the
		 * range costs a few candidates per mapping, not the range */
		if (cn->search_next >= m && cn->search_next - m < n)
			start = cn->search_next - m;
	}

	tries = min_t(u32, n, CONE_SEARCH_MAX);
	for (i = 0; i < tries; i++) {
		// The modulo wraps inside the range. With 5000-5003 and search_next 5003, m is 5000, n is
		// 4 and start is 3, so the order is 5003, 5000, 5001, 5002.
		port = (u16)(m + (start + i) % n);
		if (cone_port_free(cn, port, ifindex, zone)) {
			cn->search_next = (u32)port + 1;
			return port;
		}
	}

	/* all held: the port at the start is taken over */
	port = (u16)(m + start);
	holder = cone_find_by_ext_port(cn, port, ifindex);
	// The old holder has to go first, or two mappings would claim the same outside port and a
	// lookup could return either one. Moving search_next on makes the next takeover hit a
	// different port.
	if (holder)
		cone_mapping_kill(holder);
	cn->search_next = (u32)port + 1;
	return port;
}

// Returns the first IPv4 address on the interface, or 0 when there is none. The RCU read lock
// keeps the address list valid while it is read, and the address is copied out before the lock is
// dropped.
static __be32 cone_device_address(const struct net_device *dev)
{
	const struct in_device *in_dev;
	const struct in_ifaddr *ifa;
	__be32 addr = 0;

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (in_dev) {
		ifa = rcu_dereference(in_dev->ifa_list);
		if (ifa)
			addr = ifa->ifa_local;
	}
	rcu_read_unlock();
	return addr;
}

// Handles the way in: a new UDP connection to a mapped outside port gets its destination rewritten
// to the inside endpoint. The sender plays no part in the lookup, which is what makes the cone
// full. Anything else continues with the next rule.
static unsigned int cone_tg_prerouting(struct sk_buff *skb, const struct xt_action_param *par,
				       struct nf_conn *ct)
{
	const struct nf_conntrack_tuple *orig = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	struct cone_net *cn = cone_pernet(xt_net(par));
	struct nf_nat_range2 range = {};
	struct cone_mapping *m;
	struct net_device *dev;
	unsigned int ret;
	int ifindex;

	if (nf_ct_protonum(ct) != IPPROTO_UDP)
		return XT_CONTINUE;

	ifindex = xt_in(par)->ifindex;
	rcu_read_lock();
	// Mappings are filed under the outside interface. A packet sent to the outside address from
	// the inside network arrives on another interface, so the device that owns the address is
	// preferred over the receiving one. The RCU lock is needed because no reference is taken on
	// that device.
	dev = __ip_dev_find(xt_net(par), orig->dst.u3.ip, false);
	if (dev)
		ifindex = dev->ifindex;
	rcu_read_unlock();

	spin_lock_bh(&cn->index_lock);
	m = cone_find_by_ext_port(cn, ntohs(orig->dst.u.udp.port), ifindex);
	if (cn->dying || !cone_mapping_alive(cn, m, nf_ct_zone(ct))) {
		spin_unlock_bh(&cn->index_lock);
		return XT_CONTINUE;
	}

	range.flags = NF_NAT_RANGE_MAP_IPS | NF_NAT_RANGE_PROTO_SPECIFIED;
	// Equal lower and upper bounds leave only the one inside address and port to choose.
	range.min_addr.ip = m->int_addr;
	range.max_addr.ip = m->int_addr;
	range.min_proto.udp.port = htons(m->int_port);
	range.max_proto.udp.port = htons(m->int_port);
	ret = nf_nat_setup_info(ct, &range, NF_NAT_MANIP_DST);
	if (ret == NF_ACCEPT)
		cone_mapping_remember(m, orig);
	spin_unlock_bh(&cn->index_lock);
	return ret;
}

static unsigned int cone_tg_postrouting(struct sk_buff *skb, const struct xt_action_param *par,
					struct nf_conn *ct)
{
	const struct nf_nat_ipv4_multi_range_compat *mr = par->targinfo;
	const struct nf_conntrack_tuple *orig = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	const struct nf_nat_ipv4_range *r = &mr->range[0];
	struct cone_net *cn = cone_pernet(xt_net(par));
	const struct nf_conntrack_zone *zone = nf_ct_zone(ct);
	bool udp = nf_ct_protonum(ct) == IPPROTO_UDP;
	struct cone_mapping *reused = NULL, *m;
	int ifindex = xt_out(par)->ifindex;
	struct nf_nat_range2 range = {};
	unsigned int ret;
	__be32 addr;
	u16 port = 0;

	// For protocols other than UDP this range is used as built here, with the ports and random
	// flags of the rule.
	range.flags = r->flags | NF_NAT_RANGE_MAP_IPS;
	range.min_proto = r->min;
	range.max_proto = r->max;
	if (r->flags & NF_NAT_RANGE_MAP_IPS) {
		range.min_addr.ip = r->min_ip;
		range.max_addr.ip = r->max_ip;
	} else {
		addr = cone_device_address(xt_out(par));
		/* as masquerading does: no address, nothing to translate to */
		if (!addr)
			return NF_DROP;
		range.min_addr.ip = addr;
		range.max_addr.ip = addr;
	}

	// Held from the lookup until the mapping is added, so two new connections cannot pick the same
	// free port or create two mappings for one inside endpoint.
	spin_lock_bh(&cn->index_lock);
	if (udp && !cn->dying) {
		// The remote end is left out of this lookup, so one inside endpoint gets the same outside
		// port towards every destination.
		m = cone_find_by_int_src(cn, orig->src.u3.ip, ntohs(orig->src.u.udp.port));
		if (cone_mapping_alive(cn, m, zone)) {
			reused = m;
			port = m->port;
		} else {
			port = cone_choose_port(cn, r, ifindex, ntohs(orig->src.u.udp.port), zone);
		}
		// Drops the random flags of the rule: the port is already decided, and cone_choose_port
		// has taken those flags into account.
		range.flags = NF_NAT_RANGE_MAP_IPS | NF_NAT_RANGE_PROTO_SPECIFIED;
		range.min_proto.udp.port = htons(port);
		range.max_proto.udp.port = htons(port);
	}

	ret = nf_nat_setup_info(ct, &range, NF_NAT_MANIP_SRC);

	if (udp && !cn->dying && ret == NF_ACCEPT) {
		if (reused) {
			cone_mapping_remember(reused, orig);
		} else {
			// If this allocation fails, the connection is still translated but no mapping exists
			// for it, so other remote hosts cannot come in through its port.
			m = kmalloc(sizeof(*m), GFP_ATOMIC);
			if (m) {
				// Read back from the reply tuple, whose destination is the outside endpoint, so
				// the mapping records the port that NAT really assigned and not the one asked for.
				m->port = ntohs(ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.u.udp.port);
				m->ifindex = ifindex;
				m->int_addr = orig->src.u3.ip;
				m->int_port = ntohs(orig->src.u.udp.port);
				m->refer_count = 0;
				INIT_LIST_HEAD(&m->original_tuples);
				hash_add(cn->cone_by_ext_port, &m->node_by_ext_port, m->port);
				hash_add(cn->cone_by_int_src, &m->node_by_int_src,
					 cone_int_src_key(m->int_addr, m->int_port));
				cone_mapping_remember(m, orig);
			}
		}
	}
	spin_unlock_bh(&cn->index_lock);
	return ret;
}

// Entry point for packets that reach a rule. The direction follows from the hook: destinations are
// rewritten before routing, sources after it. Packets without a conntrack entry are left to the
// following rules.
static unsigned int cone_tg(struct sk_buff *skb, const struct xt_action_param *par)
{
	enum ip_conntrack_info ctinfo;
	struct nf_conn *ct;

	ct = nf_ct_get(skb, &ctinfo);
	if (!ct)
		return XT_CONTINUE;

	switch (xt_hooknum(par)) {
	case NF_INET_PRE_ROUTING:
		return cone_tg_prerouting(skb, par, ct);
	case NF_INET_POST_ROUTING:
		return cone_tg_postrouting(skb, par, ct);
	}
	return XT_CONTINUE;
}

// Empties the dead queue, removing each finished connection from its mapping and deleting a
// mapping that has no users left. It runs from the delayed work and once more, directly, when the
// namespace goes away.
static void cone_gc(struct cone_net *cn)
{
	struct cone_dead_tuple *dead, *next;
	struct cone_tuple_ref *ref, *rnext;
	struct cone_mapping *m;

	spin_lock_bh(&cn->index_lock);
	spin_lock_bh(&cn->dead_lock);
	list_for_each_entry_safe(dead, next, &cn->cone_dead_queue, list) {
		const struct nf_conntrack_tuple *o = &dead->tuple_original;
		const struct nf_conntrack_tuple *r = &dead->tuple_reply;

		m = cone_find_by_int_src(cn, o->src.u3.ip, ntohs(o->src.u.udp.port));
		// For a connection that came in from outside, the original source is the remote host,
		// which normally has no mapping. The source of the reply tuple is then the inside
		// endpoint.
		if (!m)
			m = cone_find_by_int_src(cn, r->src.u3.ip, ntohs(r->src.u.udp.port));
		if (m) {
			list_for_each_entry_safe(ref, rnext, &m->original_tuples, list) {
				// Only the entry of this connection goes; other connections may still use the same
				// mapping.
				if (!nf_ct_tuple_equal(&ref->tuple, o))
					continue;
				list_del(&ref->list);
				kfree(ref);
				m->refer_count--;
			}
			if (m->refer_count <= 0)
				cone_mapping_kill(m);
		}
		list_del(&dead->list);
		kfree(dead);
	}
	spin_unlock_bh(&cn->dead_lock);
	spin_unlock_bh(&cn->index_lock);
}

static void cone_gc_worker(struct work_struct *work)
{
	cone_gc(container_of(to_delayed_work(work), struct cone_net, cone_gc_work));
}

// Runs on conntrack events and only notes destroyed UDP connections. The mapping tables need
// index_lock and are left to cone_gc.
static int cone_ct_event(struct notifier_block *nb, unsigned long events, void *ptr)
{
	struct cone_net *cn = container_of(nb, struct cone_net, ct_event_notifier);
	const struct nf_ct_event *item = ptr;
	struct nf_conn *ct = item->ct;
	struct cone_dead_tuple *dead;

	// IPCT_DESTROY is a bit number, hence the shift.
	if (!(events & (1 << IPCT_DESTROY)) || !ct || nf_ct_protonum(ct) != IPPROTO_UDP)
		return NOTIFY_DONE;

	// When this fails the event is lost, but the stale reference is still dropped the next time
	// cone_mapping_alive looks at the mapping.
	dead = kmalloc(sizeof(*dead), GFP_ATOMIC);
	if (!dead)
		return NOTIFY_DONE;
	// The tuples are copied because the connection may already be freed when the collector runs.
	dead->tuple_original = ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	dead->tuple_reply = ct->tuplehash[IP_CT_DIR_REPLY].tuple;

	spin_lock_bh(&cn->dead_lock);
	list_add(&dead->list, &cn->cone_dead_queue);
	if (cone_wq && !cn->dying)
		queue_delayed_work(cone_wq, &cn->cone_gc_work, CONE_GC_DELAY);
	spin_unlock_bh(&cn->dead_lock);
	return NOTIFY_DONE;
}

// Runs for each rule added. The first one in a namespace turns on connection tracking and
// registers for its events; later ones only raise the count. If tracking cannot be enabled the
// count stays unchanged and the rule is refused.
static int cone_tg_check(const struct xt_tgchk_param *par)
{
	struct cone_net *cn = cone_pernet(par->net);
	int ret = 0;

	mutex_lock(&cn->mutex);
	if (cn->tg_refer_count == 0) {
		ret = nf_ct_netns_get(par->net, par->family);
		if (ret)
			goto out;
		cn->ct_event_notifier.notifier_call = cone_ct_event;
		// A failure here does not refuse the rule: dead mappings are then found only by the checks
		// in cone_mapping_alive.
		if (nf_conntrack_register_chain_notifier(par->net, &cn->ct_event_notifier) == 0)
			cn->ct_event_notifier_registered = true;
		else
			pr_warn("xt_CONENAT: warning: failed to register a conntrack notifier. Disable active GC for mappings.\n");
	}
	cn->tg_refer_count++;
out:
	mutex_unlock(&cn->mutex);
	return ret;
}

// The flag makes a second call do nothing. That matters because the last rule's removal and the
// namespace's exit both call this, in either order. Both hold the mutex.
static void cone_unregister_notifier(struct cone_net *cn)
{
	if (cn->ct_event_notifier_registered) {
		nf_conntrack_unregister_chain_notifier(cn->net, &cn->ct_event_notifier);
		cn->ct_event_notifier_registered = false;
	}
}

static void cone_tg_destroy(const struct xt_tgdtor_param *par)
{
	struct cone_net *cn = cone_pernet(par->net);

	mutex_lock(&cn->mutex);
	if (--cn->tg_refer_count == 0) {
		cone_unregister_notifier(cn);
		nf_ct_netns_put(par->net, par->family);
	}
	mutex_unlock(&cn->mutex);
}

// Both hooks are needed: incoming packets must get the inside address before routing, outgoing
// ones their source after the outgoing interface is known. In the nat table a rule sees only the
// first packet of a connection; conntrack applies the result to the rest.
static struct xt_target cone_tg_reg __read_mostly = {
	.name		= "CONENAT",
	.family		= NFPROTO_IPV4,
	.revision	= 0,
	.target		= cone_tg,
	.targetsize	= sizeof(struct nf_nat_ipv4_multi_range_compat),
	.table		= "nat",
	.hooks		= (1 << NF_INET_PRE_ROUTING) | (1 << NF_INET_POST_ROUTING),
	.checkentry	= cone_tg_check,
	.destroy	= cone_tg_destroy,
	.me		= THIS_MODULE,
};

// Fields not set here start as zero, since the per-namespace memory is handed over cleared: no
// rules, no registered notifier, not dying, and a search position of 0.
static int __net_init cone_net_init(struct net *net)
{
	struct cone_net *cn = cone_pernet(net);

	cn->net = net;
	hash_init(cn->cone_by_ext_port);
	hash_init(cn->cone_by_int_src);
	spin_lock_init(&cn->index_lock);
	INIT_LIST_HEAD(&cn->cone_dead_queue);
	spin_lock_init(&cn->dead_lock);
	INIT_DELAYED_WORK(&cn->cone_gc_work, cone_gc_worker);
	mutex_init(&cn->mutex);
	return 0;
}

/* Runs before the namespace's tables go (they are torn down after us), so
 * later packets and rule removals find the state empty but usable. */
static void __net_exit cone_net_exit(struct net *net)
{
	struct cone_net *cn = cone_pernet(net);
	struct cone_mapping *m;
	struct hlist_node *next;
	int bkt;

	mutex_lock(&cn->mutex);
	// First of all, so that no further event can add to the dead queue after it is emptied below.
	cone_unregister_notifier(cn);
	mutex_unlock(&cn->mutex);

	spin_lock_bh(&cn->dead_lock);
	// Set under dead_lock, which cone_ct_event holds while testing it, so the work cannot be
	// queued again after the cancel.
	cn->dying = true;
	spin_unlock_bh(&cn->dead_lock);
	cancel_delayed_work_sync(&cn->cone_gc_work);
	// Frees the queue entries that the cancelled work did not get to.
	cone_gc(cn);

	spin_lock_bh(&cn->index_lock);
	// Set again under index_lock, so packet handlers that take this lock later see it and add no
	// mapping after the tables are cleared.
	cn->dying = true;
	hash_for_each_safe(cn->cone_by_ext_port, bkt, next, m, node_by_ext_port)
		cone_mapping_kill(m);
	spin_unlock_bh(&cn->index_lock);
}

static struct pernet_operations cone_net_ops = {
	.init	= cone_net_init,
	.exit	= cone_net_exit,
	.id	= &cone_net_id,
	.size	= sizeof(struct cone_net),
};

static int __init cone_tg_init(void)
{
	int ret;

	pr_info("xt_CONENAT: RFC3489 Full Cone NAT module\n");
	pr_notice("xt_CONENAT: UDP mappings independent of the remote end, per namespace\n");

	// Created before anything that could queue work. Without it the module still loads, and
	// cone_ct_event then skips the queuing.
	cone_wq = alloc_ordered_workqueue("xt_CONENAT", 0);
	if (!cone_wq)
		pr_warn("xt_CONENAT: warning: failed to create workqueue\n");

	// Must come before the target: cone_tg_check and the packet handlers expect the per-namespace
	// state to exist. The error labels undo the steps in reverse.
	ret = register_pernet_subsys(&cone_net_ops);
	if (ret)
		goto err_wq;

	ret = xt_register_target(&cone_tg_reg);
	if (ret)
		goto err_pernet;
	return 0;

err_pernet:
	unregister_pernet_subsys(&cone_net_ops);
err_wq:
	if (cone_wq)
		destroy_workqueue(cone_wq);
	return ret;
}

static void __exit cone_tg_exit(void)
{
	// Goes first so that no new rule can use the target while its state is taken down. The
	// workqueue goes last, because leaving the namespaces still cancels work on it.
	xt_unregister_target(&cone_tg_reg);
	/* every namespace's collector is cancelled and run once, every
	 * mapping deleted */
	unregister_pernet_subsys(&cone_net_ops);
	if (cone_wq) {
		flush_workqueue(cone_wq);
		destroy_workqueue(cone_wq);
	}
}

module_init(cone_tg_init);
module_exit(cone_tg_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Netfilter CONENAT target: full-cone NAT for UDP (RFC 3489)");
MODULE_ALIAS("ipt_CONENAT");
