// SPDX-License-Identifier: GPL-2.0
/*
 * The LED trigger of a switch (named after the switch, "switchN"): each LED
 * that selects it follows the link and the traffic of the ports in its
 * port_mask, filtered by mode (link, tx, rx) and speed_mask.
 */
#include <linux/ctype.h>
#include <linux/kernel.h>
#include <linux/leds.h>
#include <linux/slab.h>
#include <linux/workqueue.h>

#include "swctl.h"

// Drives LEDs from switch port state by polling. Each LED that selects the trigger gets its own
// record, whose sysfs files choose ports, modes and speeds. A delayed work reads link, speed and
// byte counters once for the union of the watched ports, then derives each LED's level from that
// shared snapshot. It rearms itself only while some LED watches a port, so changes of port_mask
// start and stop it. One mutex covers the list, the snapshot and changes to the settings; nobody
// may hold it while waiting for the work, which takes it too.
#define SWCTL_LED_PORTS		32
#define SWCTL_LED_INTERVAL	(HZ / 10)	/* 25 ticks at 250 Hz */

#define MODE_LINK	BIT(0)
#define MODE_TX		BIT(1)
#define MODE_RX		BIT(2)
#define MODE_DEFAULT	(MODE_LINK | MODE_TX | MODE_RX)

// One bit per class, so a port matches when its class ANDed with speed_mask is not zero: 0x0c
// follows ports at 100 and 1000 only.
#define SPEED_UNKNOWN	BIT(0)
#define SPEED_10	BIT(1)
#define SPEED_100	BIT(2)
#define SPEED_1000	BIT(3)
#define SPEED_DEFAULT	0x0f

struct swctl_led_trigger {
	struct led_trigger trig;
	struct swctl_device *swdev;
	struct mutex lock;		/* leds, port_mask */
	struct list_head leds;
	struct delayed_work work;
	bool registered;

	u32 port_mask;			/* union of every LED's */
	// Bit n is set when port n was up at the latest poll. port_speed is meaningful only for ports
	// whose bit is set here, since a port that goes down keeps its old class.
	u32 port_link;
	u8 port_speed[SWCTL_LED_PORTS];
	u64 tx_bytes[SWCTL_LED_PORTS];
	u64 rx_bytes[SWCTL_LED_PORTS];
};

struct swctl_led {
	struct list_head list;
	struct led_classdev *cdev;
	struct swctl_led_trigger *st;
	u32 port_mask;
	u32 mode;
	u8 speed_mask;
	// Counter sum at the last update in which a port qualified; it is only compared for equality.
	u32 traffic;
	// Last level set by the trigger, kept so that the LED is written only when the level changes.
	enum led_brightness brightness;
	bool link;
};

static void swctl_led_set(struct swctl_led *led, enum led_brightness level)
{
	led->brightness = level;
	led_set_brightness(led->cdev, level);
}

static u8 swctl_speed_class(int speed)
{
	switch (speed) {
	case 10:
		return SPEED_10;
	case 100:
		return SPEED_100;
	case 1000:
		return SPEED_1000;
	default:
		return SPEED_UNKNOWN;
	}
}

// Runs under the trigger's lock, once per poll. The LED is dark unless at least one of its ports
// is up at an accepted speed; otherwise it rests at the steady level and leaves it for one poll
// whenever the byte sum moved.
static void swctl_led_update(struct swctl_led *led)
{
	struct swctl_led_trigger *st = led->st;
	bool link = led->port_mask & st->port_link;
	bool qualifies = false;
	u32 sum = 0;
	int port;

	if (!link) {
		if (led->brightness != LED_OFF)
			swctl_led_set(led, LED_OFF);
		led->link = false;
		return;
	}

	for (port = 0; port < SWCTL_LED_PORTS; port++) {
		if (!(led->port_mask & st->port_link & BIT(port)))
			continue;
		if (!(st->port_speed[port] & led->speed_mask))
			continue;
		qualifies = true;
		// Truncation and wraparound of the sum do no harm, because only a difference from the
		// previous sum matters.
		if (led->mode & MODE_TX)
			sum += lower_32_bits(st->tx_bytes[port]);
		if (led->mode & MODE_RX)
			sum += lower_32_bits(st->rx_bytes[port]);
	}

	if (!qualifies) {
		if (led->brightness != LED_OFF)
			swctl_led_set(led, LED_OFF);
	} else {
		// With link mode the LED rests lit and blinks off; without it the LED rests dark and
		// flashes on.
		enum led_brightness steady = (led->mode & MODE_LINK) ? LED_FULL : LED_OFF;
		enum led_brightness blink = steady == LED_FULL ? LED_OFF : LED_FULL;

		// Returning to steady takes precedence over a new blink, so constant traffic alternates
		// the two levels, one poll each: about 100 ms off, 100 ms on.
		if (led->brightness != steady)
			swctl_led_set(led, steady);
		else if (sum != led->traffic)
			swctl_led_set(led, blink);
		led->traffic = sum;
	}
	led->link = link;
}

static void swctl_led_work(struct work_struct *work)
{
	struct swctl_led_trigger *st =
		container_of(to_delayed_work(work), struct swctl_led_trigger, work);
	struct swctl_device *swdev = st->swdev;
	const struct swctl_driver_ops *ops = swdev->ops;
	struct swctl_led *led;
	u32 mask;
	int port;

	mutex_lock(&st->lock);
	mask = st->port_mask;
	// Rebuilt from zero, so a port that is down, fails to answer or is no longer watched counts as
	// having no link.
	st->port_link = 0;
	for (port = 0; port < SWCTL_LED_PORTS; port++) {
		struct swctl_link link = { 0 };

		if (!(mask & BIT(port)))
			continue;
		if (ops->get_port_link(swdev, port, &link) == 0 && link.link) {
			st->port_link |= BIT(port);
			st->port_speed[port] = swctl_speed_class(link.speed);
		}
		if (ops->get_port_stats) {
			struct swctl_port_stats stats = { 0 };

			// A failed read keeps the previous totals, which avoids a blink without traffic.
			if (ops->get_port_stats(swdev, port, &stats) == 0) {
				st->tx_bytes[port] = stats.tx_bytes;
				st->rx_bytes[port] = stats.rx_bytes;
			}
		}
	}
	list_for_each_entry(led, &st->leds, list)
		swctl_led_update(led);
	// Tested under the lock, so a mask cleared before this point ends the polling here.
	if (st->port_mask)
		schedule_delayed_work(&st->work, SWCTL_LED_INTERVAL);
	mutex_unlock(&st->lock);
}

/* under st->lock; gives whether the polling must stop */
static bool swctl_led_recalc(struct swctl_led_trigger *st)
{
	struct swctl_led *led;
	u32 mask = 0;
	bool was = st->port_mask;

	list_for_each_entry(led, &st->leds, list)
		mask |= led->port_mask;
	st->port_mask = mask;
	// Only the change from no ports to some ports starts the work; after that it rearms itself.
	if (mask && !was)
		schedule_delayed_work(&st->work, SWCTL_LED_INTERVAL);
	return !mask && was;
}

// The cancel waits for a running work, and that work needs the lock, so it must come after the
// unlock or both would wait forever.
static void swctl_led_recalc_and_stop(struct swctl_led_trigger *st)
{
	bool stop;

	mutex_lock(&st->lock);
	stop = swctl_led_recalc(st);
	mutex_unlock(&st->lock);
	if (stop)
		cancel_delayed_work_sync(&st->work);
}

static ssize_t port_mask_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct swctl_led *led = led_trigger_get_drvdata(dev);

	return sprintf(buf, "%#x\n", led->port_mask);
}

static ssize_t port_mask_store(struct device *dev, struct device_attribute *attr,
			       const char *buf, size_t size)
{
	struct swctl_led *led = led_trigger_get_drvdata(dev);
	struct swctl_led_trigger *st = led->st;
	u32 mask;
	int ret;

	// Base 0 accepts decimal, 0x and octal input; 0x6 selects ports 1 and 2.
	ret = kstrtou32(buf, 0, &mask);
	if (ret)
		return ret;
	mutex_lock(&st->lock);
	if (mask == led->port_mask) {
		mutex_unlock(&st->lock);
		return size;
	}
	led->port_mask = mask;
	// Turned off here because the work may be about to stop and would then never darken this LED.
	if (!mask)
		swctl_led_set(led, LED_OFF);
	mutex_unlock(&st->lock);
	swctl_led_recalc_and_stop(st);
	return size;
}
static DEVICE_ATTR_RW(port_mask);

static ssize_t mode_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct swctl_led *led = led_trigger_get_drvdata(dev);
	int len = 0;

	if (!led->mode)
		return sprintf(buf, "none\n");
	if (led->mode & MODE_LINK)
		len += sprintf(buf + len, "link ");
	if (led->mode & MODE_TX)
		len += sprintf(buf + len, "tx ");
	if (led->mode & MODE_RX)
		len += sprintf(buf + len, "rx ");
	len += sprintf(buf + len, "\n");
	return len;
}

static ssize_t mode_store(struct device *dev, struct device_attribute *attr,
			  const char *buf, size_t size)
{
	struct swctl_led *led = led_trigger_get_drvdata(dev);
	char text[128], *p, *word;
	u32 mode = 0;
	bool any = false;

	// strsep writes into its string, so it needs a copy. The bound size + 1 leaves room for the
	// terminator; input beyond 127 characters is cut.
	strscpy(text, buf, min(sizeof(text), size + 1));
	p = text;
	while ((word = strsep(&p, " \t\n")) != NULL) {
		// Adjacent separators yield empty words. Skipping them lets the output of mode_show, with
		// its trailing space, be written back.
		if (!*word)
			continue;
		any = true;
		// Clears only the words before it: "link none tx" gives tx alone.
		if (!strcmp(word, "none"))
			mode = 0;
		else if (!strcmp(word, "link"))
			mode |= MODE_LINK;
		else if (!strcmp(word, "tx"))
			mode |= MODE_TX;
		else if (!strcmp(word, "rx"))
			mode |= MODE_RX;
		else
			return -EINVAL;
	}
	if (!any)
		return -EINVAL;
	// The mode is stored only after all words parsed, so a rejected write leaves the old one in
	// force.
	mutex_lock(&led->st->lock);
	led->mode = mode;
	mutex_unlock(&led->st->lock);
	return size;
}
static DEVICE_ATTR_RW(mode);

static ssize_t speed_mask_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct swctl_led *led = led_trigger_get_drvdata(dev);

	return sprintf(buf, "%#x\n", led->speed_mask);
}

static ssize_t speed_mask_store(struct device *dev, struct device_attribute *attr,
				const char *buf, size_t size)
{
	struct swctl_led *led = led_trigger_get_drvdata(dev);
	u8 mask;
	int ret;

	ret = kstrtou8(buf, 0, &mask);
	if (ret)
		return ret;
	mutex_lock(&led->st->lock);
	// Bits above the four classes are dropped, so 0xff reads back as 0xf. A mask of 0 matches no
	// port and darkens the LED at the next poll.
	led->speed_mask = mask & SPEED_DEFAULT;
	mutex_unlock(&led->st->lock);
	return size;
}
static DEVICE_ATTR_RW(speed_mask);

static struct attribute *swctl_led_attrs[] = {
	&dev_attr_port_mask.attr,
	&dev_attr_mode.attr,
	&dev_attr_speed_mask.attr,
	NULL
};
// Generates swctl_led_groups, which the trigger hands to the LED core to create the files.
ATTRIBUTE_GROUPS(swctl_led);

// The new record has an empty port_mask, so selecting the trigger starts no polling until ports
// are written.
static int swctl_led_activate(struct led_classdev *cdev)
{
	struct swctl_led_trigger *st =
		container_of(cdev->trigger, struct swctl_led_trigger, trig);
	struct swctl_led *led;

	led = kzalloc(sizeof(*led), GFP_KERNEL);
	if (!led)
		return -ENOMEM;
	led->cdev = cdev;
	led->st = st;
	led->mode = MODE_DEFAULT;
	led->speed_mask = SPEED_DEFAULT;
	led->brightness = cdev->brightness;
	led_set_trigger_data(cdev, led);

	mutex_lock(&st->lock);
	list_add_tail(&led->list, &st->leds);
	mutex_unlock(&st->lock);
	return 0;
}

static void swctl_led_deactivate(struct led_classdev *cdev)
{
	struct swctl_led *led = led_get_trigger_data(cdev);
	struct swctl_led_trigger *st;

	if (!led)
		return;
	st = led->st;
	// Once unlinked under the lock, the record is out of the work's reach and can be freed below,
	// even if other LEDs keep the polling alive.
	mutex_lock(&st->lock);
	list_del(&led->list);
	mutex_unlock(&st->lock);
	swctl_led_recalc_and_stop(st);
	led_set_trigger_data(cdev, NULL);
	kfree(led);
}

int swctl_led_trigger_register(struct swctl_device *swdev)
{
	struct swctl_led_trigger *st;
	int err;

	st = kzalloc(sizeof(*st), GFP_KERNEL);
	if (!st)
		return -ENOMEM;
	st->swdev = swdev;
	mutex_init(&st->lock);
	INIT_LIST_HEAD(&st->leds);
	INIT_DELAYED_WORK(&st->work, swctl_led_work);
	st->trig.name = swdev->devname;
	st->trig.activate = swctl_led_activate;
	st->trig.deactivate = swctl_led_deactivate;
	st->trig.groups = swctl_led_groups;
	swdev->led_trigger = st;

	// Registration can activate LEDs at once, those naming this trigger as their default, so the
	// lock, list and work must be initialised before it.
	err = led_trigger_register(&st->trig);
	if (err) {
		swdev->led_trigger = NULL;
		kfree(st);
		return err;
	}
	st->registered = true;
	return 0;
}

void swctl_led_trigger_unregister(struct swctl_device *swdev)
{
	struct swctl_led_trigger *st = swdev->led_trigger;

	if (!st)
		return;
	cancel_delayed_work_sync(&st->work);
	if (st->registered)
		led_trigger_unregister(&st->trig);
	// A write to port_mask between the first cancel and the trigger's removal can start the work
	// again; it must be idle before st is freed.
	cancel_delayed_work_sync(&st->work);
	swdev->led_trigger = NULL;
	kfree(st);
}
