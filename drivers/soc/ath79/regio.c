// SPDX-License-Identifier: GPL-2.0
/*
 * The SoC drivers' register accessor: I/O memory on the board, registered
 * device models in the test bed.
 */
#include <linux/device.h>
#include <linux/err.h>
#include <linux/export.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/list.h>
#include <linux/mfd/syscon.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/regmap.h>
#include <linux/slab.h>

#include "regio.h"

#ifndef CONFIG_ATH79_REGIO_MODEL

// Implements one register-access interface in two builds. The first maps I/O memory and uses the
// kernel's syscon lookup. The second keeps a list of device models keyed by physical range:
// mapping finds the model that covers the request and copies its callbacks and an offset into the
// regio, so later accesses need no lookup or lock. Models must therefore be registered before
// anything maps their range. A syscon there is a regmap laid over such a regio and cached per
// node.
int devm_regio_map(struct device *dev, const struct resource *res, struct regio *io)
{
	io->mem = devm_ioremap(dev, res->start, resource_size(res));
	return io->mem ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(devm_regio_map);

int regio_map_phys(phys_addr_t phys, size_t size, struct regio *io)
{
	io->mem = ioremap(phys, size);
	return io->mem ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(regio_map_phys);

void regio_unmap(struct regio *io)
{
	if (io->mem)
		iounmap(io->mem);
	// Cleared so that a second unmap does nothing.
	io->mem = NULL;
}
EXPORT_SYMBOL_GPL(regio_unmap);

struct regmap *regio_syscon_regmap(struct device_node *np, const char *prop)
{
	return syscon_regmap_lookup_by_phandle(np, prop);
}
EXPORT_SYMBOL_GPL(regio_syscon_regmap);

#else /* the test bed's models */

struct regio_model {
	struct list_head list;
	phys_addr_t phys;
	size_t size;
	const struct regio_model_ops *ops;
	void *priv;
};

struct regio_syscon {
	struct list_head list;
	struct device_node *np;
	struct regmap *map;
	struct regio io;
};

static LIST_HEAD(models);
static LIST_HEAD(syscons);
static DEFINE_MUTEX(models_lock);

// Fails with -EBUSY if the range meets one already registered, which keeps every address with a
// single model.
int regio_model_register(phys_addr_t phys, size_t size, const struct regio_model_ops *ops,
			 void *priv)
{
	struct regio_model *m, *p;

	m = kzalloc(sizeof(*m), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	m->phys = phys;
	m->size = size;
	m->ops = ops;
	m->priv = priv;
	mutex_lock(&models_lock);
	list_for_each_entry(p, &models, list) {
		// Two half-open ranges overlap when each starts before the other ends. A new 0x1000 of
		// size 0x100 beside an existing 0x1100 passes, as 0x1100 is not below 0x1100.
		if (phys < p->phys + p->size && p->phys < phys + size) {
			mutex_unlock(&models_lock);
			kfree(m);
			return -EBUSY;
		}
	}
	list_add_tail(&m->list, &models);
	mutex_unlock(&models_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(regio_model_register);

// Matches the exact start address. Existing mappings keep their copied ops and priv pointers, so
// their users must be finished before the model's data goes away.
void regio_model_unregister(phys_addr_t phys)
{
	struct regio_model *m, *tmp;

	mutex_lock(&models_lock);
	list_for_each_entry_safe(m, tmp, &models, list) {
		if (m->phys == phys) {
			list_del(&m->list);
			kfree(m);
		}
	}
	mutex_unlock(&models_lock);
}
EXPORT_SYMBOL_GPL(regio_model_unregister);

int regio_map_phys(phys_addr_t phys, size_t size, struct regio *io)
{
	struct regio_model *m;
	int ret = -ENODEV;

	mutex_lock(&models_lock);
	list_for_each_entry(m, &models, list) {
		// The request must lie wholly inside one model; one that spans two adjacent models is
		// refused.
		if (phys >= m->phys && phys + size <= m->phys + m->size) {
			io->ops = m->ops;
			io->priv = m->priv;
			// Added to each register offset: with a model at 0x1000 and a block mapped at 0x1100,
			// base is 0x100 and register 4 reaches the model as 0x104.
			io->base = phys - m->phys;
			io->mem = NULL;
			ret = 0;
			break;
		}
	}
	mutex_unlock(&models_lock);
	if (ret)
		pr_err("regio: no model answers %pa (%zu bytes)\n", &phys, size);
	return ret;
}
EXPORT_SYMBOL_GPL(regio_map_phys);

void regio_unmap(struct regio *io)
{
	io->ops = NULL;
}
EXPORT_SYMBOL_GPL(regio_unmap);

int devm_regio_map(struct device *dev, const struct resource *res, struct regio *io)
{
	// Nothing is allocated, so there is nothing to release with the device.
	return regio_map_phys(res->start, resource_size(res), io);
}
EXPORT_SYMBOL_GPL(devm_regio_map);

static int regio_syscon_read(void *ctx, unsigned int reg, unsigned int *val)
{
	*val = regio_read(ctx, reg);
	return 0;
}

static int regio_syscon_write(void *ctx, unsigned int reg, unsigned int val)
{
	regio_write(ctx, reg, val);
	return 0;
}

// Callers naming the same node share a cached map, and with it the regmap's internal lock around
// read-modify-write updates.
struct regmap *regio_syscon_regmap(struct device_node *np, const char *prop)
{
	struct regmap_config cfg = {
		.reg_bits = 32,
		.val_bits = 32,
		.reg_stride = 4,
		.reg_read = regio_syscon_read,
		.reg_write = regio_syscon_write,
	};
	struct device_node *target;
	struct regio_syscon *s;
	struct regmap *map;
	struct resource res;
	int ret;

	target = of_parse_phandle(np, prop, 0);
	if (!target)
		return ERR_PTR(-ENODEV);

	mutex_lock(&models_lock);
	list_for_each_entry(s, &syscons, list) {
		if (s->np == target) {
			mutex_unlock(&models_lock);
			// The cache entry already holds a node reference, so the one from this lookup is
			// dropped.
			of_node_put(target);
			return s->map;
		}
	}
	// Must be released before regio_map_phys below, which takes the same non-recursive mutex.
	mutex_unlock(&models_lock);

	ret = of_address_to_resource(target, 0, &res);
	if (ret)
		goto fail;
	s = kzalloc(sizeof(*s), GFP_KERNEL);
	if (!s) {
		ret = -ENOMEM;
		goto fail;
	}
	ret = regio_map_phys(res.start, resource_size(&res), &s->io);
	if (ret) {
		kfree(s);
		goto fail;
	}
	// Offset of the last 32-bit register: a block of 0x100 bytes gives 0xfc.
	cfg.max_register = resource_size(&res) - 4;
	map = regmap_init(NULL, NULL, &s->io, &cfg);
	if (IS_ERR(map)) {
		kfree(s);
		of_node_put(target);
		return map;
	}
	// The reference from of_parse_phandle passes to the cache entry, so it is not dropped on this
	// path.
	s->np = target;
	s->map = map;
	mutex_lock(&models_lock);
	list_add_tail(&s->list, &syscons);
	mutex_unlock(&models_lock);
	return map;

fail:
	of_node_put(target);
	return ERR_PTR(ret);
}
EXPORT_SYMBOL_GPL(regio_syscon_regmap);

#endif
