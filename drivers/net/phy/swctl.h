/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Switch configuration framework: switch-chip drivers publish a switch as
 * typed global, port and VLAN attributes, which user space lists, reads and
 * writes over the generic-netlink family "switch".
 */
#ifndef SWCTL_H
#define SWCTL_H

#include <linux/leds.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/types.h>
#include <linux/workqueue.h>

#include "swctl-uapi.h"

/* Contract between a switch-chip driver and the framework: the driver describes its chip through
   attribute lists and callbacks, and each callback takes the switch device plus, where needed, a
   port and a structure to read or fill. The LED trigger works on the same device, polling the link
   and statistics callbacks and keeping its state behind led_trigger. When LED triggers are not
   built in, the two trigger functions become stubs, so callers need no conditionals. */
struct device_node;
struct net_device;
struct swctl_device;
struct swctl_attribute;
struct swctl_value;
struct swctl_led_trigger;

/* Counts the terminating null, so devname holds at most 15 characters. */
#define SWCTL_NAME_LEN		16
#define SWCTL_MAX_SWITCHES	32

/* one port of a port list */
struct swctl_port {
	u32 id;
	u32 flags;		/* BIT(SWCTL_PORT_FLAG_TAGGED): tagged member */
};

/* one entry of the device-tree port map */
struct swctl_portmap {
	u32 virt;
	const char *segment;
};

struct swctl_link {
	bool link;
	bool duplex;
	bool aneg;
	bool tx_flow;
	bool rx_flow;
	/* The LED trigger puts any other value, such as 2500, in its unknown class. */
	int speed;		/* 0 unknown, 10, 100, 1000 */
	u32 eee;		/* SWCTL_LINK_EEE_* */
};

/* Running totals, not differences: the LED trigger compares successive readings to detect traffic. */
struct swctl_port_stats {
	u64 tx_bytes;
	u64 rx_bytes;
};

struct swctl_value {
	const struct swctl_attribute *attr;
	int port_vlan;
	int len;
	/* The members overlap, so only one is valid at a time. The pointer members hold no data
	   themselves; what they point at must outlive the value. */
	union {
		u32 i;
		const char *s;
		struct swctl_port *ports;
		struct swctl_link *link;
	} value;
};

struct swctl_attribute {
	int disabled;
	int type;
	const char *name;
	const char *description;
	int (*set)(struct swctl_device *dev, const struct swctl_attribute *attr,
		   struct swctl_value *val);
	int (*get)(struct swctl_device *dev, const struct swctl_attribute *attr,
		   struct swctl_value *val);
	/* the driver's own */
	int id;
	int ofs;
	int max;
};

struct swctl_attrlist {
	int n_attr;
	const struct swctl_attribute *attr;
};

struct swctl_driver_ops {
	struct swctl_attrlist attr_global, attr_port, attr_vlan;

	int (*get_vlan_ports)(struct swctl_device *dev, struct swctl_value *val);
	int (*set_vlan_ports)(struct swctl_device *dev, struct swctl_value *val);
	int (*get_port_pvid)(struct swctl_device *dev, int port, int *val);
	int (*set_port_pvid)(struct swctl_device *dev, int port, int val);
	int (*apply_config)(struct swctl_device *dev);
	int (*reset_switch)(struct swctl_device *dev);
	/* The LED trigger calls this and get_port_stats from a workqueue with its mutex held. They may
	   sleep, but must not unregister the trigger, which would wait for the very work that is
	   running. */
	int (*get_port_link)(struct swctl_device *dev, int port, struct swctl_link *link);
	int (*set_port_link)(struct swctl_device *dev, int port, struct swctl_link *link);
	/* May be NULL for the LED trigger: its counters then stay at zero and no LED blinks. */
	int (*get_port_stats)(struct swctl_device *dev, int port,
			      struct swctl_port_stats *stats);
	int (*phy_read16)(struct swctl_device *dev, int addr, u8 reg, u16 *value);
	int (*phy_write16)(struct swctl_device *dev, int addr, u8 reg, u16 value);
};

struct swctl_device {
	struct device_node *of_node;
	const struct swctl_driver_ops *ops;
	/* The LED trigger uses this buffer itself as its name, so it must be filled before the trigger
	   is registered and stay unchanged until it is unregistered. */
	char devname[SWCTL_NAME_LEN];
	const char *name;
	const char *alias;
	struct net_device *netdev;

	unsigned int ports;
	unsigned int vlans;
	unsigned int cpu_port;

	/* the framework's */
	unsigned int id;
	struct list_head dev_list;
	unsigned long def_global, def_port, def_vlan;

	struct mutex sw_mutex;
	struct swctl_port *portbuf;
	struct swctl_portmap *portmap;
	struct swctl_link linkbuf;

	char buf[128];

	/* NULL while no trigger is registered, including after a failed registration. */
	struct swctl_led_trigger *led_trigger;
};

int register_switch(struct swctl_device *dev, struct net_device *netdev);
void unregister_switch(struct swctl_device *dev);
int switch_generic_set_link(struct swctl_device *dev, int port, struct swctl_link *link);
void of_switch_load_portmap(struct swctl_device *dev);

/* the LED trigger, swctl_leds.c */
#if IS_ENABLED(CONFIG_LEDS_TRIGGERS)
int swctl_led_trigger_register(struct swctl_device *dev);
void swctl_led_trigger_unregister(struct swctl_device *dev);
#else
/* Returns success so that a kernel without LED triggers can still bring up the switch; led_trigger
   is left untouched. */
static inline int swctl_led_trigger_register(struct swctl_device *dev) { return 0; }
static inline void swctl_led_trigger_unregister(struct swctl_device *dev) { }
#endif

#endif
