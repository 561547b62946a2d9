// SPDX-License-Identifier: GPL-2.0
/*
 * Switch configuration framework: the switch registry, the default
 * attributes, the port map from the device tree and the generic-netlink
 * family "switch" through which user space lists, reads and writes the
 * attributes of every registered switch.
 */
#include <linux/capability.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/mii.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/of.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <net/genetlink.h>
#include <net/netlink.h>

#include "swctl.h"

/* a list reply buffer: one page less what the core keeps for itself */
#define SWCTL_LIST_BUF 3856

// Keeps the registered switches in a list and serves them over generic netlink. A driver calls
// register_switch, which allocates the per-port buffers, enables the default attributes its ops
// can back and adds the switch to the list. A request goes from the ops table to a dump, list, get
// or set handler; the last three find the switch by id and hold its sw_mutex to the end, because
// port lists and link records pass through buffers that belong to the switch. swdevs_lock guards
// the list and the id counter.
static LIST_HEAD(swdevs);
static DEFINE_MUTEX(swdevs_lock);
// The last id handed out. Ids start at 1 and are not given out again after a switch goes away,
// unlike the number in devname.
static unsigned int swdev_id;

// Declared ahead of its definition: the message builders need its address, while the definition
// needs the ops table, which refers to the handlers that call those builders.
static struct genl_family swctl_family;

// Each value is at once an index in default_global, a bit in def_global and, added to 0x1000, the
// request id: reset is 0x1001. Reordering the values changes the ids clients see.
enum {
	GLOBAL_APPLY,
	GLOBAL_RESET,
	GLOBAL_COUNT
};

// The same scheme for ports. The link attribute is 0x1001 too; the command in the request tells it
// from the global one.
enum {
	PORT_PVID,
	PORT_LINK,
	PORT_COUNT
};

enum {
	VLAN_PORTS,
	VLAN_COUNT
};

/* default attribute handlers */

static int swctl_get_vlan_ports(struct swctl_device *dev,
				const struct swctl_attribute *attr,
				struct swctl_value *val)
{
	if (val->port_vlan < 0 || (unsigned int)val->port_vlan >= dev->vlans)
		return -EINVAL;
	if (!dev->ops->get_vlan_ports)
		return -EOPNOTSUPP;
	// The reply is built from val->value.ports and val->len. The first already points at the
	// cleared portbuf; len starts at 0, so the driver has to set it for any port to be reported.
	return dev->ops->get_vlan_ports(dev, val);
}

// Points the PVID of the untagged members at this VLAN, then gives the whole list to the driver.
// Port numbers are checked as the loop reaches them, so an error part-way ends the call before the
// membership write, while PVIDs written earlier in the loop stay as they are.
static int swctl_set_vlan_ports(struct swctl_device *dev,
				const struct swctl_attribute *attr,
				struct swctl_value *val)
{
	const struct swctl_driver_ops *ops = dev->ops;
	int i, ret;

	if (val->port_vlan < 0 || (unsigned int)val->port_vlan >= dev->vlans)
		return -EINVAL;
	if (val->len < 0 || (unsigned int)val->len > dev->ports)
		return -EINVAL;
	if (!ops->set_vlan_ports)
		return -EOPNOTSUPP;

	for (i = 0; i < val->len; i++) {
		struct swctl_port *p = &val->value.ports[i];

		if (p->id >= dev->ports)
			return -EINVAL;
		// The PVID decides which VLAN an incoming untagged frame joins, so it must follow untagged
		// membership. BIT(2) is 4: a port with flags 4 is skipped, one with flags 0 gets the new
		// PVID.
		if (ops->set_port_pvid && !(p->flags & BIT(SWCTL_PORT_FLAG_TAGGED))) {
			ret = ops->set_port_pvid(dev, p->id, val->port_vlan);
			if (ret)
				return ret;
		}
	}
	return ops->set_vlan_ports(dev, val);
}

static int swctl_set_pvid(struct swctl_device *dev,
			  const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	if (val->port_vlan < 0 || (unsigned int)val->port_vlan >= dev->ports)
		return -EINVAL;
	if (!dev->ops->set_port_pvid)
		return -EOPNOTSUPP;
	// For port attributes port_vlan is the port number; the VLAN travels in value.i.
	return dev->ops->set_port_pvid(dev, val->port_vlan, val->value.i);
}

static int swctl_get_pvid(struct swctl_device *dev,
			  const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	int pvid = 0, ret;

	if (val->port_vlan < 0 || (unsigned int)val->port_vlan >= dev->ports)
		return -EINVAL;
	if (!dev->ops->get_port_pvid)
		return -EOPNOTSUPP;
	ret = dev->ops->get_port_pvid(dev, val->port_vlan, &pvid);
	// Copied back even when the op failed; swctl_get_attr then sends the error and does not use
	// val.
	val->value.i = pvid;
	return ret;
}

static int swctl_get_link(struct swctl_device *dev,
			  const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	struct swctl_link *link = val->value.link;

	if (val->port_vlan < 0 || (unsigned int)val->port_vlan >= dev->ports)
		return -EINVAL;
	if (!dev->ops->get_port_link)
		return -EOPNOTSUPP;
	// Fields the driver does not fill in then read as zero: link down, speed 0, no flags.
	memset(link, 0, sizeof(*link));
	return dev->ops->get_port_link(dev, val->port_vlan, link);
}

static int swctl_set_link(struct swctl_device *dev,
			  const struct swctl_attribute *attr,
			  struct swctl_value *val)
{
	if (val->port_vlan < 0 || (unsigned int)val->port_vlan >= dev->ports)
		return -EINVAL;
	if (!dev->ops->set_port_link)
		return -EOPNOTSUPP;
	return dev->ops->set_port_link(dev, val->port_vlan, val->value.link);
}

// Without an apply_config op the request succeeds and does nothing, so a client can send apply to
// a switch that needs no such step.
static int swctl_apply(struct swctl_device *dev,
		       const struct swctl_attribute *attr,
		       struct swctl_value *val)
{
	return dev->ops->apply_config ? dev->ops->apply_config(dev) : 0;
}

static int swctl_reset(struct swctl_device *dev,
		       const struct swctl_attribute *attr,
		       struct swctl_value *val)
{
	return dev->ops->reset_switch ? dev->ops->reset_switch(dev) : 0;
}

static const struct swctl_attribute default_global[GLOBAL_COUNT] = {
	[GLOBAL_APPLY] = {
		.type = SWCTL_TYPE_NOVAL,
		.name = "apply",
		.description = "Activate changes in the hardware",
		.set = swctl_apply,
	},
	[GLOBAL_RESET] = {
		.type = SWCTL_TYPE_NOVAL,
		.name = "reset",
		.description = "Reset the switch",
		.set = swctl_reset,
	},
};

// The link attribute has a setter even if the driver only supplies get_port_link; a set request
// then ends in swctl_set_link with -EOPNOTSUPP.
static const struct swctl_attribute default_port[PORT_COUNT] = {
	[PORT_PVID] = {
		.type = SWCTL_TYPE_INT,
		.name = "pvid",
		.description = "Primary VLAN ID",
		.set = swctl_set_pvid,
		.get = swctl_get_pvid,
	},
	[PORT_LINK] = {
		.type = SWCTL_TYPE_LINK,
		.name = "link",
		.description = "Get port link information",
		.set = swctl_set_link,
		.get = swctl_get_link,
	},
};

static const struct swctl_attribute default_vlan[VLAN_COUNT] = {
	[VLAN_PORTS] = {
		.type = SWCTL_TYPE_PORTS,
		.name = "ports",
		.description = "VLAN port mapping",
		.set = swctl_set_vlan_ports,
		.get = swctl_get_vlan_ports,
	},
};

static const struct swctl_attribute *swctl_attr_by_name(const struct swctl_attrlist *list,
							 const char *name)
{
	int i;

	for (i = 0; i < list->n_attr; i++)
		if (!strcmp(list->attr[i].name, name))
			return &list->attr[i];
	return NULL;
}

// Works out the three masks from the ops the driver supplies. A clear bit hides the default from
// the list replies and makes swctl_lookup_attr refuse its id. For PVID and VLAN ports one op of
// the pair is enough; the missing direction answers -EOPNOTSUPP.
static void swctl_defaults_init(struct swctl_device *dev)
{
	const struct swctl_driver_ops *ops = dev->ops;

	dev->def_global = 0;
	dev->def_port = 0;
	dev->def_vlan = 0;
	__set_bit(GLOBAL_APPLY, &dev->def_global);
	__set_bit(GLOBAL_RESET, &dev->def_global);
	if (ops->get_vlan_ports || ops->set_vlan_ports)
		__set_bit(VLAN_PORTS, &dev->def_vlan);
	if (ops->get_port_pvid || ops->set_port_pvid)
		__set_bit(PORT_PVID, &dev->def_port);
	// A driver attribute called "link" displaces the default, so clients do not see two of the
	// same name. A driver with a setter but no getter gets no default link.
	if (ops->get_port_link && !swctl_attr_by_name(&ops->attr_port, "link"))
		__set_bit(PORT_LINK, &dev->def_port);
}

/* the generic link setter for ports that are PHYs */

int switch_generic_set_link(struct swctl_device *dev, int port, struct swctl_link *link)
{
	u16 ctrl;

	if (WARN_ON(!dev->ops->phy_write16))
		return -ENOTSUPP;

	// The first write drops any forced speed and duplex, the second enables and restarts
	// autonegotiation. The speed and duplex in the record are ignored on this path.
	if (link->aneg) {
		dev->ops->phy_write16(dev, port, MII_BMCR, 0);
		return dev->ops->phy_write16(dev, port, MII_BMCR,
					     BMCR_ANENABLE | BMCR_ANRESTART);
	}

	// Forced mode leaves BMCR_ANENABLE out, which turns autonegotiation off. 100 Mbit/s full
	// duplex gives 0x2000 | 0x0100 = 0x2100; 10 Mbit/s half duplex is plain 0.
	ctrl = link->duplex ? BMCR_FULLDPLX : 0;
	switch (link->speed) {
	case 10:
		break;
	case 100:
		ctrl |= BMCR_SPEED100;
		break;
	case 1000:
		ctrl |= BMCR_SPEED1000;
		break;
	// Any other speed, 0 included, is refused before the PHY is written.
	default:
		return -ENOTSUPP;
	}
	return dev->ops->phy_write16(dev, port, MII_BMCR, ctrl);
}
EXPORT_SYMBOL_GPL(switch_generic_set_link);

/* the port map */

void of_switch_load_portmap(struct swctl_device *dev)
{
	struct device_node *port;

	// The map is allocated by register_switch, so a call before that, or for a switch without a
	// device tree node, does nothing.
	if (!dev->of_node || !dev->portmap)
		return;

	for_each_child_of_node(dev->of_node, port) {
		const __be32 *prop;
		const char *segment;
		int size;
		u32 phys;

		if (!of_device_is_compatible(port, "swctl,port"))
			continue;
		if (of_property_read_string(port, "swctl,segment", &segment))
			continue;
		prop = of_get_property(port, "swctl,portmap", &size);
		if (!prop)
			continue;
		// Exactly two cells, 8 bytes: the physical port, then the virtual one. <0 4> maps physical
		// port 0 to virtual port 4.
		if (size != 2 * sizeof(*prop)) {
			pr_err("%s: failed to parse port mapping\n", port->name);
			continue;
		}
		phys = be32_to_cpup(prop++);
		if (phys >= dev->ports) {
			pr_err("%s: physical port index out of range\n", port->name);
			continue;
		}
		// A later node for the same port replaces the earlier one, whose string must be freed
		// first; on first use this is a harmless kfree(NULL). If kstrdup fails, segment stays NULL
		// and the dump sends an empty entry for the port.
		kfree(dev->portmap[phys].segment);
		dev->portmap[phys].segment = kstrdup(segment, GFP_KERNEL);
		dev->portmap[phys].virt = be32_to_cpup(prop);
	}
}
EXPORT_SYMBOL_GPL(of_switch_load_portmap);

/* registration */

int register_switch(struct swctl_device *dev, struct net_device *netdev)
{
	struct swctl_device *sdev;
	const int max_switches = 8 * sizeof(unsigned long);
	unsigned long in_use = 0;
	int err, i;

	INIT_LIST_HEAD(&dev->dev_list);
	if (netdev) {
		dev->netdev = netdev;
		// An alias set by the driver wins. The netdev name is borrowed, not copied, so it has to
		// stay valid as long as the switch is registered.
		if (!dev->alias)
			dev->alias = netdev->name;
	}
	if (WARN_ON(!dev->alias))
		return -EINVAL;

	if (dev->ports > 0) {
		// One entry per port, which is also the longest list swctl_parse_ports accepts.
		dev->portbuf = kcalloc(dev->ports, sizeof(*dev->portbuf), GFP_KERNEL);
		if (!dev->portbuf)
			return -ENOMEM;
		dev->portmap = kcalloc(dev->ports, sizeof(*dev->portmap), GFP_KERNEL);
		if (!dev->portmap) {
			kfree(dev->portbuf);
			dev->portbuf = NULL;
			return -ENOMEM;
		}
	}
	// The masks and the mutex have to be ready before list_add_tail: once swdevs_lock is dropped,
	// a request can find and lock the switch.
	swctl_defaults_init(dev);
	mutex_init(&dev->sw_mutex);

	mutex_lock(&swdevs_lock);
	// Stops the counter before it could wrap and hand out an id twice.
	if (swdev_id >= INT_MAX) {
		err = -ENOMEM;
		goto fail;
	}
	// The numbers in use are read back from the device names of the registered switches; a name of
	// another form takes no number.
	list_for_each_entry(sdev, &swdevs, dev_list) {
		if (sscanf(sdev->devname, "switch%d", &i) != 1)
			continue;
		if (i >= 0 && i < max_switches)
			__set_bit(i, &in_use);
	}
	// The lowest free number is taken: with switch0 and switch2 present in_use is 0b101, so the
	// new one becomes switch1, though its id is a fresh one.
	i = find_first_zero_bit(&in_use, max_switches);
	if (i >= SWCTL_MAX_SWITCHES) {
		err = -ENFILE;
		goto fail;
	}
	dev->id = ++swdev_id;
	snprintf(dev->devname, SWCTL_NAME_LEN, "switch%d", i);

	// Loaded before the switch joins the list, so a dump cannot see a half-filled map.
	if (dev->ports > 0)
		of_switch_load_portmap(dev);

	list_add_tail(&dev->dev_list, &swdevs);
	mutex_unlock(&swdevs_lock);

	// A switch that cannot report link state gets no LED trigger. This runs after swdevs_lock is
	// released.
	if (dev->ops->get_port_link) {
		err = swctl_led_trigger_register(dev);
		if (err)
			return err;	/* the switch stays registered */
	}
	return 0;

// Reached with swdevs_lock held, before any segment string is loaded or the switch is listed, so
// freeing the two arrays undoes everything allocated here.
fail:
	mutex_unlock(&swdevs_lock);
	kfree(dev->portbuf);
	dev->portbuf = NULL;
	kfree(dev->portmap);
	dev->portmap = NULL;
	return err;
}
EXPORT_SYMBOL_GPL(register_switch);

void unregister_switch(struct swctl_device *dev)
{
	unsigned int i;

	swctl_led_trigger_unregister(dev);
	kfree(dev->portbuf);
	dev->portbuf = NULL;
	mutex_lock(&dev->sw_mutex);
	mutex_lock(&swdevs_lock);
	list_del(&dev->dev_list);
	mutex_unlock(&swdevs_lock);
	mutex_unlock(&dev->sw_mutex);
	/* the port map goes with the switch, segment strings included */
	if (dev->portmap) {
		for (i = 0; i < dev->ports; i++)
			kfree(dev->portmap[i].segment);
		kfree(dev->portmap);
		dev->portmap = NULL;
	}
}
EXPORT_SYMBOL_GPL(unregister_switch);

/* netlink */

static const struct nla_policy swctl_policy[SWCTL_ATTR_MAX + 1] = {
	[A_REQUEST_TYPE] = { .type = NLA_U32 },
	[A_SWITCH_ID] = { .type = NLA_U32 },
	[A_ATTR_ID] = { .type = NLA_U32 },
	[A_PORT_INDEX] = { .type = NLA_U32 },
	[A_VLAN_INDEX] = { .type = NLA_U32 },
	[A_VALUE_INT] = { .type = NLA_U32 },
	[A_VALUE_STRING] = { .type = NLA_NUL_STRING },
	[A_VALUE_PORTS] = { .type = NLA_NESTED },
};

// Without PE_TAGGED an entry means an untagged member.
static const struct nla_policy port_policy[SWCTL_PORT_ATTR_MAX + 1] = {
	[PE_NUMBER] = { .type = NLA_U32 },
	[PE_TAGGED] = { .type = NLA_FLAG },
};

// Covers the three fields swctl_parse_link reads. Link state, pause and EEE are only reported, and
// have no effect in a set request.
static const struct nla_policy link_policy[SWCTL_LINK_ATTR_MAX + 1] = {
	[LK_FULL_DUPLEX] = { .type = NLA_FLAG },
	[LK_AUTONEG] = { .type = NLA_FLAG },
	[LK_SPEED] = { .type = NLA_U32 },
};

/* The switch a request names, with its sw_mutex held; NULL if none. */
static struct swctl_device *swctl_get_dev(struct genl_info *info)
{
	struct swctl_device *dev = NULL, *p;
	u32 id;

	if (!info->attrs[A_SWITCH_ID])
		return NULL;
	id = nla_get_u32(info->attrs[A_SWITCH_ID]);

	mutex_lock(&swdevs_lock);
	list_for_each_entry(p, &swdevs, dev_list) {
		if (p->id == id) {
			dev = p;
			mutex_lock(&dev->sw_mutex);
			break;
		}
	}
	mutex_unlock(&swdevs_lock);
	return dev;
}

// Each successful swctl_get_dev needs one call of this; the list, get and set handlers make it
// after their out label.
static void swctl_put_dev(struct swctl_device *dev)
{
	mutex_unlock(&dev->sw_mutex);
}

/* list requests: one description message per attribute */

struct swctl_list_state {
	struct genl_info *info;
	// The buffer being filled; NULL while nothing waits to be sent.
	struct sk_buff *msg;
};

// genlmsg_reply consumes the buffer even when it fails, so the pointer is cleared either way;
// otherwise swctl_list_attrs would free it a second time.
static int swctl_send_buf(struct swctl_list_state *st)
{
	int ret = genlmsg_reply(st->msg, st->info);

	st->msg = NULL;
	return ret;
}

// Appends one complete message; a buffer usually holds several. If this one does not fit,
// genlmsg_cancel cuts the buffer back to the end of the previous message, and what is already
// there can still be sent.
static int swctl_put_attr_desc(struct sk_buff *msg, struct genl_info *info,
			       const struct swctl_attribute *attr, u32 id)
{
	void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &swctl_family,
				NLM_F_MULTI, CMD_DESCRIPTION);

	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_u32(msg, A_ATTR_ID, id) ||
	    nla_put_u32(msg, A_ATTR_TYPE, attr->type) ||
	    nla_put_string(msg, A_ATTR_NAME, attr->name) ||
	    (attr->description &&
	     nla_put_string(msg, A_ATTR_DESCRIPTION, attr->description))) {
		genlmsg_cancel(msg, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(msg, hdr);
	return 0;
}

static int swctl_list_one(struct swctl_list_state *st,
			  const struct swctl_attribute *attr, u32 id)
{
	int err;

	if (!st->msg) {
		st->msg = nlmsg_new(SWCTL_LIST_BUF, GFP_KERNEL);
		if (!st->msg)
			return -ENOMEM;
	}
	err = swctl_put_attr_desc(st->msg, st->info, attr, id);
	if (!err)
		return 0;
	/* a full buffer goes out; the description starts a new one */
	err = swctl_send_buf(st);
	if (err)
		return err;
	st->msg = nlmsg_new(SWCTL_LIST_BUF, GFP_KERNEL);
	if (!st->msg)
		return -ENOMEM;
	// A description too big even for an empty buffer ends the listing with an error instead of
	// being tried again.
	return swctl_put_attr_desc(st->msg, st->info, attr, id) ? -1 : 0;
}

// Sends the driver's attributes under their index, then the enabled defaults under 0x1000 plus
// theirs. A disabled attribute is left out but keeps its index, so the ids of those after it still
// match what swctl_lookup_attr expects.
static int swctl_list_attrs(struct sk_buff *skb, struct genl_info *info)
{
	struct genlmsghdr *hdr = nlmsg_data(info->nlhdr);
	const struct swctl_attrlist *alist;
	const struct swctl_attribute *defaults;
	struct swctl_list_state st = { .info = info };
	struct swctl_device *dev;
	unsigned long *defmask;
	int n_def, i, err = 0;

	dev = swctl_get_dev(info);
	if (!dev)
		return -EINVAL;

	switch (hdr->cmd) {
	case CMD_LIST_GLOBAL_ATTRS:
		alist = &dev->ops->attr_global;
		defaults = default_global;
		n_def = ARRAY_SIZE(default_global);
		defmask = &dev->def_global;
		break;
	case CMD_LIST_PORT_ATTRS:
		alist = &dev->ops->attr_port;
		defaults = default_port;
		n_def = ARRAY_SIZE(default_port);
		defmask = &dev->def_port;
		break;
	case CMD_LIST_VLAN_ATTRS:
		alist = &dev->ops->attr_vlan;
		defaults = default_vlan;
		n_def = ARRAY_SIZE(default_vlan);
		defmask = &dev->def_vlan;
		break;
	default:
		WARN_ON(1);
		err = -EINVAL;
		goto out;
	}

	for (i = 0; !err && i < alist->n_attr; i++)
		if (!alist->attr[i].disabled)
			err = swctl_list_one(&st, &alist->attr[i], i);
	for (i = 0; !err && i < n_def; i++)
		if (test_bit(i, defmask))
			err = swctl_list_one(&st, &defaults[i],
					     SWCTL_ATTR_DEFAULTS_OFFSET + i);
	if (!err && st.msg)
		err = swctl_send_buf(&st);
out:
	// After a successful send this is NULL, which nlmsg_free accepts; after an error it may still
	// hold an unsent buffer.
	nlmsg_free(st.msg);
	swctl_put_dev(dev);
	return err;
}

/* get and set */

static const struct swctl_attribute *swctl_lookup_attr(struct swctl_device *dev,
							struct genl_info *info,
							struct swctl_value *val)
{
	struct genlmsghdr *hdr = nlmsg_data(info->nlhdr);
	const struct swctl_attrlist *alist;
	const struct swctl_attribute *defaults, *attr = NULL;
	unsigned long *defmask;
	int n_def;
	u32 id;

	if (!info->attrs[A_ATTR_ID])
		return NULL;
	id = nla_get_u32(info->attrs[A_ATTR_ID]);

	switch (hdr->cmd) {
	case CMD_SET_GLOBAL_VALUE:
	case CMD_GET_GLOBAL_VALUE:
		alist = &dev->ops->attr_global;
		defaults = default_global;
		n_def = ARRAY_SIZE(default_global);
		defmask = &dev->def_global;
		val->port_vlan = 0;
		break;
	case CMD_SET_PORT_VALUE:
	case CMD_GET_PORT_VALUE:
		alist = &dev->ops->attr_port;
		defaults = default_port;
		n_def = ARRAY_SIZE(default_port);
		defmask = &dev->def_port;
		if (!info->attrs[A_PORT_INDEX])
			return NULL;
		// port_vlan carries the port for port commands and the VLAN for VLAN commands. A missing
		// or out-of-range index returns NULL, which the handlers turn into -EINVAL.
		val->port_vlan = nla_get_u32(info->attrs[A_PORT_INDEX]);
		if ((u32)val->port_vlan >= dev->ports)
			return NULL;
		break;
	case CMD_SET_VLAN_VALUE:
	case CMD_GET_VLAN_VALUE:
		alist = &dev->ops->attr_vlan;
		defaults = default_vlan;
		n_def = ARRAY_SIZE(default_vlan);
		defmask = &dev->def_vlan;
		if (!info->attrs[A_VLAN_INDEX])
			return NULL;
		val->port_vlan = nla_get_u32(info->attrs[A_VLAN_INDEX]);
		if ((u32)val->port_vlan >= dev->vlans)
			return NULL;
		break;
	default:
		WARN_ON(1);
		return NULL;
	}

	// Ids below 0x1000 index the driver's list, the others the defaults: 0x1001 becomes 1, for a
	// port command the link attribute. The bound is tested before the bit, so test_bit never looks
	// beyond the mask.
	if (id < SWCTL_ATTR_DEFAULTS_OFFSET) {
		if (id < (u32)alist->n_attr)
			attr = &alist->attr[id];
	} else {
		id -= SWCTL_ATTR_DEFAULTS_OFFSET;
		if (id < (u32)n_def && test_bit(id, defmask))
			attr = &defaults[id];
	}
	// Leaving a disabled attribute out of the list does not stop a client from sending its id, so
	// it is refused here as well.
	if (attr && attr->disabled)
		attr = NULL;
	return attr;
}

// Turns the nested list into portbuf entries and points val at them. With no list in the request
// len stays 0, which asks for a VLAN without members.
static int swctl_parse_ports(struct swctl_device *dev, struct nlattr *head,
			     struct swctl_value *val)
{
	struct nlattr *tb[SWCTL_PORT_ATTR_MAX + 1];
	struct nlattr *nla;
	int rem;

	val->len = 0;
	val->value.ports = dev->portbuf;
	if (!head)
		return 0;
	nla_for_each_nested(nla, head, rem) {
		struct swctl_port *port;

		// Tested before an entry is stored, so portbuf is not overrun: on a six-port switch a
		// seventh entry fails the request.
		if ((unsigned int)val->len >= dev->ports)
			return -EINVAL;
		if (nla_type(nla) != A_PORT_ENTRY)
			continue;
		if (nla_parse_nested_deprecated(tb, SWCTL_PORT_ATTR_MAX, nla,
						port_policy, NULL))
			return -EINVAL;
		if (!tb[PE_NUMBER])
			return -EINVAL;
		port = &dev->portbuf[val->len++];
		// The number is not range-checked here; for the default "ports" attribute
		// swctl_set_vlan_ports does that.
		port->id = nla_get_u32(tb[PE_NUMBER]);
		port->flags = tb[PE_TAGGED] ? BIT(SWCTL_PORT_FLAG_TAGGED) : 0;
	}
	return 0;
}

// Duplex and autonegotiation count as off unless their flag is present. The speed is required even
// with autonegotiation, where switch_generic_set_link ignores it.
static int swctl_parse_link(struct swctl_device *dev, struct nlattr *nla,
			    struct swctl_link *link)
{
	struct nlattr *tb[SWCTL_LINK_ATTR_MAX + 1];

	if (nla_parse_nested_deprecated(tb, SWCTL_LINK_ATTR_MAX, nla, link_policy, NULL))
		return -EINVAL;
	link->duplex = !!tb[LK_FULL_DUPLEX];
	link->aneg = !!tb[LK_AUTONEG];
	if (!tb[LK_SPEED])
		return -EINVAL;
	link->speed = nla_get_u32(tb[LK_SPEED]);
	return 0;
}

// Takes the value the attribute's type calls for out of the request and passes it to the set
// handler, with the switch locked throughout. A missing integer or string is -EINVAL; a missing
// port list or link record means an empty one.
static int swctl_set_attr(struct sk_buff *skb, struct genl_info *info)
{
	const struct swctl_attribute *attr;
	struct swctl_device *dev;
	struct swctl_value val = { 0 };
	int err = -EINVAL;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;

	dev = swctl_get_dev(info);
	if (!dev)
		return -EINVAL;

	attr = swctl_lookup_attr(dev, info, &val);
	if (!attr || !attr->set)
		goto out;
	val.attr = attr;

	switch (attr->type) {
	case SWCTL_TYPE_NOVAL:
		break;
	case SWCTL_TYPE_INT:
		if (!info->attrs[A_VALUE_INT])
			goto out;
		val.value.i = nla_get_u32(info->attrs[A_VALUE_INT]);
		break;
	case SWCTL_TYPE_STRING:
		if (!info->attrs[A_VALUE_STRING])
			goto out;
		// Points into the request message, so a driver that keeps the string must copy it. The
		// NLA_NUL_STRING policy has already made sure of the terminator.
		val.value.s = nla_data(info->attrs[A_VALUE_STRING]);
		break;
	case SWCTL_TYPE_PORTS:
		if (dev->ports)
			memset(dev->portbuf, 0, sizeof(*dev->portbuf) * dev->ports);
		err = swctl_parse_ports(dev, info->attrs[A_VALUE_PORTS], &val);
		if (err)
			goto out;
		break;
	case SWCTL_TYPE_LINK:
		memset(&dev->linkbuf, 0, sizeof(dev->linkbuf));
		val.value.link = &dev->linkbuf;
		// Without a record the handler gets all zeros; switch_generic_set_link answers that with
		// -ENOTSUPP, as 0 is no valid speed.
		if (info->attrs[A_VALUE_LINK]) {
			err = swctl_parse_link(dev, info->attrs[A_VALUE_LINK], &dev->linkbuf);
			if (err)
				goto out;
		}
		break;
	default:
		goto out;
	}

	err = attr->set(dev, attr, &val);
out:
	swctl_put_dev(dev);
	return err;
}

/* get replies */

struct swctl_reply {
	struct genl_info *info;
	struct sk_buff *msg;
	// Header of the open message; genlmsg_end needs it to fill in the length.
	void *hdr;
	// The request's own command, repeated in each reply message.
	u8 cmd;
};

// Leaves r->msg NULL on failure, so swctl_get_attr can free it on every path.
static int swctl_reply_start(struct swctl_reply *r)
{
	r->msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!r->msg)
		return -ENOMEM;
	r->hdr = genlmsg_put(r->msg, r->info->snd_portid, r->info->snd_seq,
			     &swctl_family, 0, r->cmd);
	if (!r->hdr) {
		nlmsg_free(r->msg);
		r->msg = NULL;
		return -EMSGSIZE;
	}
	return 0;
}

// Gives up the message: genlmsg_reply consumes it on success and failure alike, so r->msg is
// cleared before the call.
static int swctl_reply_send(struct swctl_reply *r)
{
	struct sk_buff *msg = r->msg;

	genlmsg_end(msg, r->hdr);
	r->msg = NULL;
	return genlmsg_reply(msg, r->info);
}

/* A port list, continued in further messages when one is full. */
static int swctl_put_ports(struct swctl_reply *r, const struct swctl_value *val)
{
	struct nlattr *list, *entry;
	int i = 0, err;

	if (!val->value.ports)
		return -EINVAL;

	for (;;) {
		list = nla_nest_start(r->msg, A_VALUE_PORTS);
		if (!list)
			return -1;
		for (; i < val->len; i++) {
			const struct swctl_port *p = &val->value.ports[i];

			entry = nla_nest_start(r->msg, A_PORT_ENTRY);
			if (!entry)
				break;
			if (nla_put_u32(r->msg, PE_NUMBER, p->id) ||
			    ((p->flags & BIT(SWCTL_PORT_FLAG_TAGGED)) &&
			     nla_put_flag(r->msg, PE_TAGGED))) {
				// An entry that does not fit is taken back whole and i stays where it is, so the
				// next message starts with the same port.
				nla_nest_cancel(r->msg, entry);
				break;
			}
			nla_nest_end(r->msg, entry);
		}
		nla_nest_end(r->msg, list);
		if (i >= val->len)
			return 0;
		/* this message is full: send it, continue the list in another */
		err = swctl_reply_send(r);
		if (err)
			return err;
		err = swctl_reply_start(r);
		if (err)
			return err;
		// One entry must fit in the fresh message: three bare headers of 4 bytes (list, entry,
		// tagged flag) and 8 bytes for the number, 20 in all. Otherwise the loop would keep
		// sending empty lists without moving on.
		if (nla_total_size(0) * 3 + nla_total_size(4) > (unsigned int)skb_tailroom(r->msg))
			return -1;
	}
}

// Flags are sent only when set, so a missing one means off; the speed is always sent. An eee value
// of 0x28 yields both EEE flags.
static int swctl_put_link(struct sk_buff *msg, const struct swctl_link *link)
{
	struct nlattr *nest = nla_nest_start(msg, A_VALUE_LINK);

	if (!nest)
		return -EMSGSIZE;
	if ((link->link && nla_put_flag(msg, LK_UP)) ||
	    (link->duplex && nla_put_flag(msg, LK_FULL_DUPLEX)) ||
	    (link->aneg && nla_put_flag(msg, LK_AUTONEG)) ||
	    (link->tx_flow && nla_put_flag(msg, LK_TX_PAUSE)) ||
	    (link->rx_flow && nla_put_flag(msg, LK_RX_PAUSE)) ||
	    nla_put_u32(msg, LK_SPEED, link->speed) ||
	    ((link->eee & SWCTL_LINK_EEE_100BASET) && nla_put_flag(msg, LK_EEE_100)) ||
	    ((link->eee & SWCTL_LINK_EEE_1000BASET) && nla_put_flag(msg, LK_EEE_1000))) {
		nla_nest_cancel(msg, nest);
		return -EMSGSIZE;
	}
	nla_nest_end(msg, nest);
	return 0;
}

// Runs the get handler, then copies its result into a reply by attribute type. The switch stays
// locked until the reply is sent, since val may point into portbuf or linkbuf, which the next
// request clears.
static int swctl_get_attr(struct sk_buff *skb, struct genl_info *info)
{
	struct genlmsghdr *hdr = nlmsg_data(info->nlhdr);
	struct swctl_reply r = { .info = info, .cmd = hdr->cmd };
	const struct swctl_attribute *attr;
	struct swctl_device *dev;
	struct swctl_value val = { 0 };
	int err = -EINVAL;

	dev = swctl_get_dev(info);
	if (!dev)
		return -EINVAL;

	attr = swctl_lookup_attr(dev, info, &val);
	if (!attr || !attr->get)
		goto out;
	val.attr = attr;

	if (attr->type == SWCTL_TYPE_PORTS) {
		if (dev->ports)
			memset(dev->portbuf, 0, sizeof(*dev->portbuf) * dev->ports);
		val.value.ports = dev->portbuf;
	} else if (attr->type == SWCTL_TYPE_LINK) {
		memset(&dev->linkbuf, 0, sizeof(dev->linkbuf));
		val.value.link = &dev->linkbuf;
	}

	// Called before a reply is allocated, so a handler's error goes straight back to the client.
	err = attr->get(dev, attr, &val);
	if (err)
		goto out;

	err = swctl_reply_start(&r);
	if (err)
		goto out;

	switch (attr->type) {
	case SWCTL_TYPE_INT:
		err = nla_put_u32(r.msg, A_VALUE_INT, val.value.i) ? -EMSGSIZE : 0;
		break;
	case SWCTL_TYPE_STRING:
		err = nla_put_string(r.msg, A_VALUE_STRING, val.value.s ? val.value.s : "")
			? -EMSGSIZE : 0;
		break;
	case SWCTL_TYPE_PORTS:
		err = swctl_put_ports(&r, &val);
		break;
	case SWCTL_TYPE_LINK:
		err = swctl_put_link(r.msg, val.value.link);
		break;
	case SWCTL_TYPE_NOVAL:
		break;
	default:
		err = -EINVAL;
	}
	if (!err)
		err = swctl_reply_send(&r);
out:
	// NULL once the reply has been sent; still a buffer if the value did not fit.
	nlmsg_free(r.msg);
	swctl_put_dev(dev);
	return err;
}

/* the switch dump */

static int swctl_put_switch(struct sk_buff *msg, u32 portid, u32 seq,
			    struct swctl_device *dev)
{
	struct nlattr *map, *entry;
	unsigned int i;
	void *hdr;

	hdr = genlmsg_put(msg, portid, seq, &swctl_family, NLM_F_MULTI, CMD_DESCRIPTION);
	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_u32(msg, A_SWITCH_ID, dev->id) ||
	    nla_put_string(msg, A_DEVICE_NAME, dev->devname) ||
	    nla_put_string(msg, A_ALIAS, dev->alias) ||
	    nla_put_string(msg, A_CHIP_NAME, dev->name) ||
	    nla_put_u32(msg, A_VLAN_COUNT, dev->vlans) ||
	    nla_put_u32(msg, A_PORTS, dev->ports) ||
	    nla_put_u32(msg, A_CPU_PORT, dev->cpu_port))
		goto cancel;
	map = nla_nest_start(msg, A_PORT_MAP);
	if (!map)
		goto cancel;
	for (i = 0; i < dev->ports; i++) {
		entry = nla_nest_start(msg, A_PORTS);
		if (!entry)
			goto cancel;
		// A port without a segment still gets an entry, an empty one, so the position in the map
		// gives the port number.
		if (dev->portmap && dev->portmap[i].segment &&
		    (nla_put_string(msg, PM_SEGMENT, dev->portmap[i].segment) ||
		     nla_put_u32(msg, PM_VIRTUAL_PORT, dev->portmap[i].virt)))
			goto cancel;
		nla_nest_end(msg, entry);
	}
	nla_nest_end(msg, map);
	genlmsg_end(msg, hdr);
	return 0;

// A switch is sent whole or not at all; swctl_dump_switches offers it again in the next buffer.
cancel:
	genlmsg_cancel(msg, hdr);
	return -EMSGSIZE;
}

// Netlink calls this repeatedly, with a new buffer each time, until it returns 0. cb->args[0]
// carries the number of switches already sent from one call to the next.
static int swctl_dump_switches(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct swctl_device *dev;
	int start = cb->args[0];
	int idx = 0;

	mutex_lock(&swdevs_lock);
	list_for_each_entry(dev, &swdevs, dev_list) {
		if (++idx <= start)
			continue;
		if (swctl_put_switch(skb, NETLINK_CB(cb->skb).portid,
				     cb->nlh->nlmsg_seq, dev) < 0) {
			// Takes back the count for the switch that did not fit. If the third one fails, idx
			// goes from 3 to 2, and the next call skips two and starts with the third.
			idx--;
			break;
		}
	}
	mutex_unlock(&swdevs_lock);
	cb->args[0] = idx;
	return skb->len;
}

/*
 * The lenient checks the family's clients were written for: attributes the
 * policy does not type are passed on, unknown ones ignored.
 */
#define SWCTL_VALIDATE (GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP)

// Dump, list and get are open to unprivileged users; the three set commands carry GENL_ADMIN_PERM,
// checked by the netlink core before swctl_set_attr makes its own capability test.
static const struct genl_ops swctl_ops[] = {
	{
		.cmd = CMD_SWITCH_DUMP,
		.dumpit = swctl_dump_switches,
		.validate = SWCTL_VALIDATE,
	},
	{
		.cmd = CMD_LIST_GLOBAL_ATTRS,
		.doit = swctl_list_attrs,
		.validate = SWCTL_VALIDATE,
	},
	{
		.cmd = CMD_LIST_PORT_ATTRS,
		.doit = swctl_list_attrs,
		.validate = SWCTL_VALIDATE,
	},
	{
		.cmd = CMD_LIST_VLAN_ATTRS,
		.doit = swctl_list_attrs,
		.validate = SWCTL_VALIDATE,
	},
	{
		.cmd = CMD_GET_GLOBAL_VALUE,
		.doit = swctl_get_attr,
		.validate = SWCTL_VALIDATE,
	},
	{
		.cmd = CMD_GET_PORT_VALUE,
		.doit = swctl_get_attr,
		.validate = SWCTL_VALIDATE,
	},
	{
		.cmd = CMD_GET_VLAN_VALUE,
		.doit = swctl_get_attr,
		.validate = SWCTL_VALIDATE,
	},
	{
		.cmd = CMD_SET_GLOBAL_VALUE,
		.flags = GENL_ADMIN_PERM,
		.doit = swctl_set_attr,
		.validate = SWCTL_VALIDATE,
	},
	{
		.cmd = CMD_SET_PORT_VALUE,
		.flags = GENL_ADMIN_PERM,
		.doit = swctl_set_attr,
		.validate = SWCTL_VALIDATE,
	},
	{
		.cmd = CMD_SET_VLAN_VALUE,
		.flags = GENL_ADMIN_PERM,
		.doit = swctl_set_attr,
		.validate = SWCTL_VALIDATE,
	},
};

// With netnsok false the family exists in the initial network namespace only.
static struct genl_family swctl_family __ro_after_init = {
	.name = SWCTL_GENL_NAME,
	.version = SWCTL_GENL_VERSION,
	.hdrsize = 0,
	.maxattr = SWCTL_ATTR_MAX,
	.policy = swctl_policy,
	.netnsok = false,
	.module = THIS_MODULE,
	.ops = swctl_ops,
	.n_ops = ARRAY_SIZE(swctl_ops),
	/* the commands may keep the lenient checks (SWCTL_VALIDATE) */
	.resv_start_op = SWCTL_CMD_COUNT,
};

static int __init swctl_init(void)
{
	int err = genl_register_family(&swctl_family);

	if (err)
		pr_err("swctl: cannot register the generic-netlink family: %d\n", err);
	return err;
}

// When built in, this runs before the device-level initcalls of the switch drivers, so the family
// is there by the time the first switch registers.
subsys_initcall(swctl_init);
