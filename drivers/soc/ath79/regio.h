/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The register accessor of the SoC's Ethernet, MDIO and USB PHY drivers.
 * On the board a block is mapped I/O memory (32-bit registers on the
 * big-endian bus, native to the CPU). In the test bed
 * (CONFIG_ATH79_REGIO_MODEL) a block is answered by a device model that
 * registered itself for the block's physical address range, so registers
 * with side effects (write-one-to-acknowledge, busy bits) behave as the
 * chip's do.
 */
#ifndef ATH79_REGIO_H
#define ATH79_REGIO_H

#include <linux/io.h>
#include <linux/types.h>

struct device;
struct device_node;
struct regmap;
struct resource;

struct regio_model_ops {
	u32 (*read)(void *priv, unsigned int off);
	void (*write)(void *priv, unsigned int off, u32 val);
};

struct regio {
	void __iomem *mem;
#ifdef CONFIG_ATH79_REGIO_MODEL
	const struct regio_model_ops *ops;
	void *priv;
	unsigned int base;	/* offset of the block inside the model's range */
#endif
};

static inline u32 regio_read(const struct regio *io, unsigned int off)
{
#ifdef CONFIG_ATH79_REGIO_MODEL
	return io->ops->read(io->priv, io->base + off);
#else
	return __raw_readl(io->mem + off);
#endif
}

static inline void regio_write(const struct regio *io, unsigned int off, u32 val)
{
#ifdef CONFIG_ATH79_REGIO_MODEL
	io->ops->write(io->priv, io->base + off, val);
#else
	__raw_writel(val, io->mem + off);
#endif
}

static inline void regio_rmw(const struct regio *io, unsigned int off, u32 clear, u32 set)
{
	regio_write(io, off, (regio_read(io, off) & ~clear) | set);
}

/* Maps a memory resource for the device's lifetime: 0 or -ENOMEM (-ENODEV
 * when no model answers the range). */
int devm_regio_map(struct device *dev, const struct resource *res, struct regio *io);

/* Maps size bytes at a physical address until regio_unmap(). */
int regio_map_phys(phys_addr_t phys, size_t size, struct regio *io);
void regio_unmap(struct regio *io);

/* The register map of the syscon node that np's property prop points at
 * (the kernel's syscon on the board, the model's registers in the bed). */
struct regmap *regio_syscon_regmap(struct device_node *np, const char *prop);

#ifdef CONFIG_ATH79_REGIO_MODEL
/* A test model answers [phys, phys + size). 0, -EBUSY on overlap, -ENOMEM. */
int regio_model_register(phys_addr_t phys, size_t size, const struct regio_model_ops *ops,
			 void *priv);
void regio_model_unregister(phys_addr_t phys);
#endif

#endif
