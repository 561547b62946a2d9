// SPDX-License-Identifier: GPL-2.0-only
/*
 * Buttons and switches on GPIO lines, reported to user space as "button"
 * uevents instead of input events. Takes over the "gpio-keys" (interrupt)
 * and "gpio-keys-polled" (polling) device-tree bindings.
 */
#include <linux/delay.h>
#include <linux/gpio.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio_keys.h>
#include <linux/input.h>
#include <linux/interrupt.h>
#include <linux/jiffies.h>
#include <linux/kobject.h>
#include <linux/module.h>
#include <linux/netlink.h>
#include <linux/of.h>
#include <linux/of_irq.h>
#include <linux/platform_device.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/workqueue.h>

// Reads each GPIO line, from a delayed work item after an interrupt or from a periodic poll, and
// broadcasts a netlink uevent when its debounced state changes. Both probes share one setup
// routine that builds a state record per line from platform data or the device tree. Both modes
// then meet in gpio_keys_handle_button, which compares the reading with the last reported state
// and queues a job; the job's work function builds and sends the message, then frees the job.
// Removal must stop the interrupts before cancelling the work they queue.
#define BH_SKB_SIZE	2048
// Limit for one string with its terminator. A message has at most nine strings, the header and
// eight variables, so at most 9 * 128 = 1152 bytes, which fits the 2048-byte buffer.
#define BH_SCRATCH_SIZE	128

#define DRV_NAME	"gpio-keys"
#define PFX		DRV_NAME ": "

struct button_line_state {
	// Used in interrupt mode only; polling uses the single work item of the device.
	struct delayed_work work;
	unsigned long last_change;	/* jiffies of the last report, 0 = none */
	// Index into button_code_names, checked at probe.
	int map_entry;
	int last_state;			/* -1 unknown, 0 released, 1 pressed */
	// Consecutive readings that differed from last_state. Once it has reached threshold, the next
	// differing reading is reported.
	int count;
	int threshold;
	bool can_sleep;
	// 0 when no interrupt is in use, which tells removal that there is nothing to disable.
	int irq;
	// Stays 0 when the GPIO controller accepts the debounce time itself, and in polled mode.
	int software_debounce;		/* ms */
	struct gpio_desc *gpiod;
	const struct gpio_keys_button *b;
};

struct button_dev_state {
	bool polled;
	struct delayed_work work;
	struct device *dev;
	struct gpio_keys_platform_data *pdata;
	// One entry per button, in the order of pdata->buttons, allocated together with this struct.
	struct button_line_state data[];
};

// One pending event. button_hotplug_create_event allocates it and button_hotplug_work frees it,
// whether or not the message could be sent.
struct button_uevent_job {
	// Points into the static name table and is not copied.
	const char *name;
	unsigned int type;
	const char *action;
	long seen;
	struct sk_buff *skb;
	struct work_struct work;
};

struct bh_map {
	unsigned int code;
	const char *name;
};

#define BH_MAP(_code, _name) { .code = (_code), .name = (_name) }

/* Key code to button name; searched from the top, first match wins. */
static const struct bh_map button_code_names[] = {
	BH_MAP(BTN_0, "BTN_0"),
	BH_MAP(BTN_1, "BTN_1"),
	BH_MAP(BTN_2, "BTN_2"),
	BH_MAP(BTN_3, "BTN_3"),
	BH_MAP(BTN_4, "BTN_4"),
	BH_MAP(BTN_5, "BTN_5"),
	BH_MAP(BTN_6, "BTN_6"),
	BH_MAP(BTN_7, "BTN_7"),
	BH_MAP(BTN_8, "BTN_8"),
	BH_MAP(BTN_9, "BTN_9"),
	BH_MAP(0x0f4, "brightness_zero"),
	BH_MAP(0x0ab, "config"),
	BH_MAP(0x085, "copy"),
	BH_MAP(0x0a1, "eject"),
	BH_MAP(0x08a, "help"),
	BH_MAP(0x21e, "lights_toggle"),
	BH_MAP(0x0a9, "phone"),
	BH_MAP(0x074, "power"),
	BH_MAP(0x164, "reboot"),
	BH_MAP(0x198, "reset"),
	BH_MAP(0x0f7, "rfkill"),
	BH_MAP(0x189, "video"),
	BH_MAP(0x072, "volume_down"),
	BH_MAP(0x073, "volume_up"),
	BH_MAP(0x0f6, "wwan"),
	BH_MAP(0x0ee, "wlan"),
	BH_MAP(0x211, "wps"),
};

// Returns the index rather than the name, so -1 is the failure value and 0 is a valid hit on
// BTN_0. Code 0x198, for example, gives 19, "reset".
static int button_get_index(unsigned int code)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(button_code_names); i++)
		if (button_code_names[i].code == code)
			return i;
	return -1;
}

static __printf(3, 4) int bh_event_add_var(struct button_uevent_job *job,
					   int argv, const char *format, ...)
{
	char buf[BH_SCRATCH_SIZE];
	va_list args;
	int len;

	// A non-zero argv adds nothing and counts as success; the callers here pass 0.
	if (argv)
		return 0;

	va_start(args, format);
	len = vsnprintf(buf, sizeof(buf), format, args);
	va_end(args);

	// vsnprintf returns the length the full text would need, so 128 or more means it was cut. A
	// negative result also lands here, as the comparison is unsigned.
	if (len >= sizeof(buf)) {
		WARN(1, "buffer size too small");
		return -ENOMEM;
	}

	// The extra byte copies the terminating NUL, which separates the strings of a uevent message.
	skb_put_data(job->skb, buf, len + 1);
	return 0;
}

// Each step runs only if the ones before it succeeded, so the first error is the one returned.
// TYPE is added for switches only; a key's event carries no TYPE.
static int button_hotplug_fill_event(struct button_uevent_job *job)
{
	int ret;

	ret = bh_event_add_var(job, 0, "HOME=%s", "/");
	if (!ret)
		ret = bh_event_add_var(job, 0, "PATH=%s",
				       "/sbin:/bin:/usr/sbin:/usr/bin");
	if (!ret)
		ret = bh_event_add_var(job, 0, "SUBSYSTEM=%s", "button");
	if (!ret)
		ret = bh_event_add_var(job, 0, "ACTION=%s", job->action);
	if (!ret)
		ret = bh_event_add_var(job, 0, "BUTTON=%s", job->name);
	if (!ret && job->type == EV_SW)
		ret = bh_event_add_var(job, 0, "TYPE=%s", "switch");
	if (!ret)
		ret = bh_event_add_var(job, 0, "SEEN=%ld", job->seen);
	if (!ret)
		ret = bh_event_add_var(job, 0, "SEQNUM=%llu",
				       uevent_next_seqnum());
	return ret;
}

static void button_hotplug_work(struct work_struct *work)
{
	struct button_uevent_job *job =
		container_of(work, struct button_uevent_job, work);
	int ret;

	// Runs from the workqueue, so it may sleep for memory.
	job->skb = alloc_skb(BH_SKB_SIZE, GFP_KERNEL);
	if (!job->skb)
		goto out_free_job;

	// The message opens with a header string such as "pressed@", ahead of the variables.
	ret = bh_event_add_var(job, 0, "%s@", job->action);
	if (!ret)
		ret = button_hotplug_fill_event(job);
	if (ret) {
		pr_err(PFX "work error %d\n", ret);
		kfree_skb(job->skb);
		goto out_free_job;
	}

	NETLINK_CB(job->skb).dst_group = 1;
	// The buffer is handed over here and not touched again; only the job itself is left to free.
	broadcast_uevent(job->skb, 0, 1, GFP_KERNEL);

out_free_job:
	kfree(job);
}

static int button_hotplug_create_event(const char *name, unsigned int type,
				       unsigned long seen, int pressed)
{
	struct button_uevent_job *job;

	pr_debug(PFX "create event, name=%s, seen=%lu, pressed=%d\n",
		 name, seen, pressed);

	// May sleep, so this must be called from process context, as both work functions do.
	job = kzalloc(sizeof(*job), GFP_KERNEL);
	if (!job)
		return -ENOMEM;

	job->name = name;
	job->type = type;
	job->seen = seen;
	job->action = pressed ? "pressed" : "released";
	INIT_WORK(&job->work, button_hotplug_work);
	schedule_work(&job->work);
	return 0;
}

static int gpio_button_get_value(struct button_line_state *bdata)
{
	int val;

	// Lines behind a slow bus such as an I2C expander can only be read by the sleeping variant.
	// Both variants return the logical value, with active-low already applied.
	if (bdata->can_sleep)
		val = gpiod_get_value_cansleep(bdata->gpiod);
	else
		val = gpiod_get_value(bdata->gpiod);

	return val ? 1 : 0;
}

static void gpio_keys_handle_button(struct button_line_state *bdata)
{
	// Platform data may leave the type at 0, which counts as a key.
	unsigned int type = bdata->b->type ?: EV_KEY;
	int state = gpio_button_get_value(bdata);
	unsigned long now = jiffies;
	unsigned long seen;

	// Applies to keys only. A switch has a meaningful position at start, so its first reading
	// differs from -1 and is reported whichever way it stands.
	if (bdata->last_state == -1 && type == EV_KEY && state == 0) {
		/* a key that is up at start has nothing to report */
		bdata->last_state = 0;
		bdata->count = 0;
		return;
	}

	// A reading that falls back to the reported state was a bounce, so counting starts afresh.
	if (state == bdata->last_state) {
		bdata->count = 0;
		return;
	}

	// With a threshold of 3, three differing readings are counted and the fourth is reported. In
	// interrupt mode the threshold is 0, so the first differing reading is reported.
	if (bdata->count < bdata->threshold) {
		bdata->count++;
		return;
	}

	// Whole seconds since the previous report, or 0 for the first one. The unsigned subtraction
	// stays right when jiffies wraps around.
	seen = bdata->last_change ? (now - bdata->last_change) / HZ : 0;
	button_hotplug_create_event(button_code_names[bdata->map_entry].name,
				    type, seen, state);

	bdata->last_change = now;
	bdata->last_state = state;
	bdata->count = 0;
}

static void gpio_keys_polled_queue_work(struct button_dev_state *bdev)
{
	struct gpio_keys_platform_data *pdata = bdev->pdata;
	unsigned long delay = msecs_to_jiffies(pdata->poll_interval);

	// Intervals of a second or more are rounded to a full second, so that the wakeup can be shared
	// with other timers.
	if (delay >= HZ)
		delay = round_jiffies_relative(delay);
	schedule_delayed_work(&bdev->work, delay);
}

static void gpio_keys_polled_poll(struct work_struct *work)
{
	struct button_dev_state *bdev =
		container_of(work, struct button_dev_state, work.work);
	int i;

	for (i = 0; i < bdev->pdata->nbuttons; i++) {
		struct button_line_state *bdata = &bdev->data[i];

		if (bdata->gpiod)
			gpio_keys_handle_button(bdata);
	}
	// Queued again only after all lines are read, so polls do not overlap and the interval runs
	// from the end of one to the start of the next.
	gpio_keys_polled_queue_work(bdev);
}

static void gpio_keys_polled_open(struct button_dev_state *bdev)
{
	struct gpio_keys_platform_data *pdata = bdev->pdata;

	if (pdata->enable)
		pdata->enable(bdev->dev);
	gpio_keys_polled_queue_work(bdev);
}

static void gpio_keys_polled_close(struct button_dev_state *bdev)
{
	struct gpio_keys_platform_data *pdata = bdev->pdata;

	if (pdata->disable)
		pdata->disable(bdev->dev);
}

static void gpio_keys_irq_work_func(struct work_struct *work)
{
	struct button_line_state *bdata =
		container_of(work, struct button_line_state, work.work);

	gpio_keys_handle_button(bdata);
}

static irqreturn_t button_handle_irq(int irq, void *_bdata)
{
	struct button_line_state *bdata = _bdata;

	// Each interrupt restarts the delay, so the line is read once it has been quiet for the
	// debounce time. With 5 ms and edges at 0, 2 and 4 ms, the reading comes at about 9 ms.
	mod_delayed_work(system_wq, &bdata->work,
			 msecs_to_jiffies(bdata->software_debounce));
	return IRQ_HANDLED;
}

static struct gpio_keys_platform_data *
gpio_keys_get_devtree_pdata(struct device *dev)
{
	struct device_node *node = dev->of_node, *pp;
	struct gpio_keys_platform_data *pdata;
	struct gpio_keys_button *button;
	int nbuttons;
	int i = 0;

	// NULL means there is no device-tree node, which the caller reports as missing platform data;
	// real failures come back as error pointers.
	if (!node)
		return NULL;

	nbuttons = of_get_child_count(node);
	if (nbuttons == 0)
		return ERR_PTR(-EINVAL);

	// One block holds the platform data and, right behind it, the button array. It is released
	// with the device.
	pdata = devm_kzalloc(dev, sizeof(*pdata) + nbuttons * sizeof(*button),
			     GFP_KERNEL);
	if (!pdata)
		return ERR_PTR(-ENOMEM);

	button = (struct gpio_keys_button *)(pdata + 1);
	pdata->buttons = button;
	pdata->nbuttons = nbuttons;
	pdata->rep = of_property_read_bool(node, "autorepeat");
	// Stays 0 if the property is absent; the polled probe then refuses the device, while interrupt
	// mode does not use it.
	of_property_read_u32(node, "poll-interval", &pdata->poll_interval);

	for_each_child_of_node(node, pp) {
		button = (struct gpio_keys_button *)&pdata->buttons[i++];

		// 0 if the child has no interrupt; the probe then derives one from the GPIO line.
		button->irq = irq_of_parse_and_map(pp, 0);

		if (of_property_read_u32(pp, "linux,code", &button->code)) {
			dev_err(dev, "Button node '%pOF' without keycode\n", pp);
			// The loop holds a reference on the current child, so leaving it early must drop that
			// reference.
			of_node_put(pp);
			return ERR_PTR(-EINVAL);
		}

		button->desc = of_get_property(pp, "label", NULL);

		if (of_property_read_u32(pp, "linux,input-type", &button->type))
			button->type = EV_KEY;

		button->wakeup = of_property_read_bool(pp, "gpio-key,wakeup");

		if (of_property_read_u32(pp, "debounce-interval",
					 &button->debounce_interval))
			button->debounce_interval = 5;

		// A negative number is not a valid GPIO, which steers the probe to look the line up
		// through the child node.
		button->gpio = -ENOENT;	/* described by the device tree */
	}

	return pdata;
}

static const struct of_device_id gpio_keys_of_match[] = {
	{ .compatible = "gpio-keys", },
	{ },
};
MODULE_DEVICE_TABLE(of, gpio_keys_of_match);

static const struct of_device_id gpio_keys_polled_of_match[] = {
	{ .compatible = "gpio-keys-polled", },
	{ },
};
MODULE_DEVICE_TABLE(of, gpio_keys_polled_of_match);

// Shared first half of both probes. It leaves work items and interrupts to the caller, and its
// device-managed allocations are released if the probe fails. On success *_bdev is set.
static int gpio_keys_button_probe(struct platform_device *pdev,
				  struct button_dev_state **_bdev, int polled)
{
	struct device *dev = &pdev->dev;
	struct gpio_keys_platform_data *pdata = dev_get_platdata(dev);
	struct button_dev_state *bdev;
	struct gpio_keys_button *buttons;
	struct device_node *prev = NULL;
	int error = 0;
	int i;

	if (!pdata) {
		pdata = gpio_keys_get_devtree_pdata(dev);
		if (IS_ERR(pdata))
			return PTR_ERR(pdata);
		if (!pdata) {
			dev_err(dev, "missing platform data\n");
			return -EINVAL;
		}
	}

	// Also keeps the threshold calculation below from dividing by zero.
	if (polled && !pdata->poll_interval) {
		dev_err(dev, "missing poll_interval value\n");
		return -EINVAL;
	}

	buttons = devm_kmemdup(dev, pdata->buttons,
			       pdata->nbuttons * sizeof(pdata->buttons[0]),
			       GFP_KERNEL);
	if (!buttons) {
		dev_err(dev, "no memory for button data\n");
		return -ENOMEM;
	}

	bdev = devm_kzalloc(dev, struct_size(bdev, data, pdata->nbuttons),
			    GFP_KERNEL);
	if (!bdev) {
		dev_err(dev, "no memory for private data\n");
		return -ENOMEM;
	}

	for (i = 0; i < pdata->nbuttons; i++) {
		struct gpio_keys_button *button = &buttons[i];
		struct button_line_state *bdata = &bdev->data[i];
		const char *desc = button->desc ? button->desc : DRV_NAME;

		if (button->wakeup) {
			dev_err(dev, "does not support wakeup\n");
			error = -EINVAL;
			break;
		}

		bdata->map_entry = button_get_index(button->code);
		if (bdata->map_entry < 0) {
			dev_err(dev, "does not support key code:%u\n",
				button->code);
			error = -EINVAL;
			break;
		}

		if (!(button->type == 0 || button->type == EV_KEY ||
		      button->type == EV_SW)) {
			dev_err(dev, "only supports buttons or switches\n");
			error = -EINVAL;
			break;
		}

		if (gpio_is_valid(button->gpio)) {
			// A GPIO lookup entry for this device is tried first; the legacy GPIO number is the
			// fallback.
			bdata->gpiod = devm_gpiod_get_index(dev, desc, i,
							    GPIOD_IN);
			if (IS_ERR(bdata->gpiod)) {
				unsigned long flags = GPIOF_IN;

				if (button->active_low)
					flags |= GPIOF_ACTIVE_LOW;
				error = devm_gpio_request_one(dev, button->gpio,
							      flags, desc);
				if (error) {
					// Deferral is a normal outcome when the GPIO controller is not ready yet, so
					// it is not logged.
					if (error != -EPROBE_DEFER)
						dev_err(dev,
							"unable to claim gpio %d, err=%d\n",
							button->gpio, error);
					break;
				}
				bdata->gpiod = gpio_to_desc(button->gpio);
			}
		} else {
			// Walks the children in step with i, in the same order that filled pdata->buttons. The
			// call drops the reference on prev and takes one on the child it returns.
			struct device_node *child =
				of_get_next_child(dev->of_node, prev);

			prev = child;
			bdata->gpiod = devm_fwnode_gpiod_get(dev,
							     of_fwnode_handle(child),
							     NULL, GPIOD_IN,
							     desc);
		}

		if (IS_ERR_OR_NULL(bdata->gpiod)) {
			// A missing descriptor carries no error code of its own, so it becomes -EINVAL.
			error = bdata->gpiod ? PTR_ERR(bdata->gpiod) : -EINVAL;
			break;
		}

		bdata->can_sleep = gpiod_cansleep(bdata->gpiod);
		// Unknown, so that the first reading is handled as the starting state.
		bdata->last_state = -1;

		if (polled) {
			// Rounded up to whole polls: 50 ms of debounce at a 20 ms interval gives 3.
			bdata->threshold = DIV_ROUND_UP(button->debounce_interval,
							pdata->poll_interval);
		} else {
			/* the controller debounces in microseconds, if at all */
			if (button->debounce_interval &&
			    gpiod_set_debounce(bdata->gpiod,
					       button->debounce_interval * 1000) < 0)
				bdata->software_debounce =
					button->debounce_interval;
		}

		bdata->b = &pdata->buttons[i];
	}
	// Drops the reference on the last child visited, on success and after a break alike; NULL is
	// accepted.
	of_node_put(prev);
	if (error)
		return error;

	bdev->dev = dev;
	bdev->pdata = pdata;
	bdev->polled = polled;
	platform_set_drvdata(pdev, bdev);

	*_bdev = bdev;
	return 0;
}

static int gpio_keys_probe(struct platform_device *pdev)
{
	struct device *dev = &pdev->dev;
	struct gpio_keys_platform_data *pdata;
	struct button_dev_state *bdev;
	int ret, i;

	ret = gpio_keys_button_probe(pdev, &bdev, 0);
	if (ret)
		return ret;

	pdata = bdev->pdata;
	for (i = 0; i < pdata->nbuttons; i++) {
		const struct gpio_keys_button *button = &pdata->buttons[i];
		struct button_line_state *bdata = &bdev->data[i];
		// Needed because the request below has no primary handler: the interrupt stays masked
		// until the thread has run.
		unsigned long irqflags = IRQF_ONESHOT;

		// Done for each line before anything can fail, as removal cancels the work of every line.
		INIT_DELAYED_WORK(&bdata->work, gpio_keys_irq_work_func);

		if (button->irq) {
			bdata->irq = button->irq;
		} else {
			// Both edges are needed to see press and release. An interrupt given by the platform
			// data or device tree keeps its own trigger setting.
			irqflags |= IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING;
			bdata->irq = gpiod_to_irq(bdata->gpiod);
		}
		if (bdata->irq < 0) {
			dev_err(dev, "failed to get irq for gpio:%d\n",
				button->gpio);
			bdata->irq = 0;
			// One line without an interrupt does not fail the probe; the remaining buttons are
			// still set up.
			continue;
		}

		// Reads the line once without waiting for an edge, which fills in last_state and reports
		// the position of a switch.
		schedule_delayed_work(&bdata->work,
				      msecs_to_jiffies(bdata->software_debounce));

		ret = devm_request_threaded_irq(dev, bdata->irq, NULL,
						button_handle_irq, irqflags,
						dev_name(dev), bdata);
		if (ret < 0) {
			dev_err(dev, "failed to request irq:%d for gpio:%d\n",
				bdata->irq, button->gpio);
			bdata->irq = 0;
			continue;
		}
	}

	return 0;
}

static int gpio_keys_polled_probe(struct platform_device *pdev)
{
	struct button_dev_state *bdev;
	int ret;

	ret = gpio_keys_button_probe(pdev, &bdev, 1);
	if (ret)
		return ret;

	INIT_DELAYED_WORK(&bdev->work, gpio_keys_polled_poll);
	gpio_keys_polled_open(bdev);
	return 0;
}

static int gpio_keys_remove(struct platform_device *pdev)
{
	struct button_dev_state *bdev = platform_get_drvdata(pdev);
	int i;

	platform_set_drvdata(pdev, NULL);

	if (bdev->polled) {
		// The poll queues itself again, so the synchronous cancel is needed to stop it for good.
		// The early return matters too, since the per-line work items are not initialised in this
		// mode.
		cancel_delayed_work_sync(&bdev->work);
		gpio_keys_polled_close(bdev);
		return 0;
	}

	for (i = 0; i < bdev->pdata->nbuttons; i++) {
		struct button_line_state *bdata = &bdev->data[i];

		// Disabling waits for a running handler, so nothing can queue the work again once it is
		// cancelled.
		if (bdata->irq)
			disable_irq(bdata->irq);
		cancel_delayed_work_sync(&bdata->work);
	}
	return 0;
}

static struct platform_driver gpio_keys_driver = {
	.probe	= gpio_keys_probe,
	.remove	= gpio_keys_remove,
	.driver	= {
		.name	= "gpio-keys",
		.of_match_table = of_match_ptr(gpio_keys_of_match),
	},
};

static struct platform_driver gpio_keys_polled_driver = {
	.probe	= gpio_keys_polled_probe,
	.remove	= gpio_keys_remove,
	.driver	= {
		.name	= "gpio-keys-polled",
		.of_match_table = of_match_ptr(gpio_keys_polled_of_match),
	},
};

static int __init gpio_button_init(void)
{
	int ret;

	ret = platform_driver_register(&gpio_keys_driver);
	if (ret)
		return ret;

	ret = platform_driver_register(&gpio_keys_polled_driver);
	// Undoes the first registration, so a failed load leaves no driver behind.
	if (ret)
		platform_driver_unregister(&gpio_keys_driver);

	return ret;
}

static void __exit gpio_button_exit(void)
{
	platform_driver_unregister(&gpio_keys_driver);
	platform_driver_unregister(&gpio_keys_polled_driver);
}

module_init(gpio_button_init);
module_exit(gpio_button_exit);

MODULE_DESCRIPTION("Buttons and switches on GPIO lines as button uevents");
MODULE_LICENSE("GPL v2");
MODULE_ALIAS("platform:" DRV_NAME);
