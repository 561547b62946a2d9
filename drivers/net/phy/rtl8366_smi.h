/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The core shared by the Realtek RTL8366S, RTL8366RB and RTL8367 switch
 * drivers: the SMI transfer bit-banged on two GPIO lines, and the VLAN,
 * port, MIB and attribute handling their register maps have in common.
 */
#ifndef RTL8366_SMI_H
#define RTL8366_SMI_H

#include <linux/gpio/consumer.h>
#include <linux/platform_device.h>
#include <linux/spinlock.h>

#include "swctl.h"

#define RTL_MAX_PORTS		10
#define RTL_NUM_VIDS		4096
#define RTL_INFO_LEN		4096

/* the register map of one chip */
struct rtl_chip {
	const char *name;
	u8 cmd_read, cmd_write;
	unsigned int clk_delay_ns;	/* between clock edges */

	int ports, cpu_port;
	int num_mc;			/* VLAN member configurations */
	int port_mask;			/* the member bits in use */

	u16 id_reg, id_val;

	u16 reset_reg;			/* bit 0: soft reset, clears itself */
	bool reset_no_ack;		/* the reset write's last byte is not acknowledged */

	u16 vlan_ctrl;			/* bit 0 VLAN mode, bit 1 4K table */
	u16 mc_base;			/* entry i: +4i vid, +1 members, +2 untagged, +3 fid */
	u16 pvid_base;			/* per port: the member configuration index */
	u16 tbl_addr, tbl_data, tbl_cmd;	/* the 4K table: vid, 3 data words, 1 write 2 read */
	u16 port_status;		/* per port */
	u16 mib_base;			/* per port 0x100, counter i: 4 words from +4i */
	u16 mib_ctrl;			/* bit 0: reset all; bit 1 + port: reset one */
	bool initvals;			/* takes "realtek,initvals" */
	u16 green_reg;			/* "realtek,green-ethernet-features": bits 0-1 */
	const char * const *mib_names;
	int num_mib;
	int mib_rx_bytes, mib_tx_bytes;	/* indexes of the byte counters */

	const struct swctl_attribute *attr_global, *attr_port, *attr_vlan;
	int n_global, n_port, n_vlan;
};

struct rtl8366_smi {
	struct swctl_device sw;
	struct device *parent;
	const struct rtl_chip *chip;
	struct gpio_desc *sda, *sck;
	struct mii_bus *bus;		/* "mii-bus": registers reached over MDIO instead */
	spinlock_t lock;		/* one transfer at a time, interrupts off */
	char info[RTL_INFO_LEN];
};

#define to_smi(d) container_of(d, struct rtl8366_smi, sw)

int rtl8366_smi_read_reg(struct rtl8366_smi *smi, u16 addr, u16 *data);
int rtl8366_smi_write_reg(struct rtl8366_smi *smi, u16 addr, u16 data);
int rtl8366_smi_probe(struct platform_device *pdev, const struct rtl_chip *chip);
int rtl8366_smi_remove(struct platform_device *pdev);

/*
 * Attributes read and written as a field of a register: the driver's
 * fields of struct swctl_attribute carry the register (ofs; per port or
 * VLAN index one register further), the field's lowest bit (id) and its
 * largest value (max).
 */
int rtl_attr_get_field(struct swctl_device *dev, const struct swctl_attribute *attr,
		       struct swctl_value *val);
int rtl_attr_set_field(struct swctl_device *dev, const struct swctl_attribute *attr,
		       struct swctl_value *val);
int rtl_attr_get_port_field(struct swctl_device *dev, const struct swctl_attribute *attr,
			    struct swctl_value *val);
int rtl_attr_set_port_field(struct swctl_device *dev, const struct swctl_attribute *attr,
			    struct swctl_value *val);
int rtl_attr_reset_mibs(struct swctl_device *dev, const struct swctl_attribute *attr,
			struct swctl_value *val);
int rtl_attr_reset_mib(struct swctl_device *dev, const struct swctl_attribute *attr,
		       struct swctl_value *val);
int rtl_attr_get_mib(struct swctl_device *dev, const struct swctl_attribute *attr,
		     struct swctl_value *val);
int rtl_attr_get_vlan_info(struct swctl_device *dev, const struct swctl_attribute *attr,
			   struct swctl_value *val);
int rtl_attr_get_vlan_fid(struct swctl_device *dev, const struct swctl_attribute *attr,
			  struct swctl_value *val);
int rtl_attr_set_vlan_fid(struct swctl_device *dev, const struct swctl_attribute *attr,
			  struct swctl_value *val);

#define RTL_FIELD(_name, _desc, _reg, _shift, _max) \
	{ .type = SWCTL_TYPE_INT, .name = _name, .description = _desc, \
	  .get = rtl_attr_get_field, .set = rtl_attr_set_field, \
	  .ofs = _reg, .id = _shift, .max = _max }
#define RTL_PORT_FIELD(_name, _desc, _reg, _shift, _max) \
	{ .type = SWCTL_TYPE_INT, .name = _name, .description = _desc, \
	  .get = rtl_attr_get_port_field, .set = rtl_attr_set_port_field, \
	  .ofs = _reg, .id = _shift, .max = _max }
#define RTL_RESET_MIBS \
	{ .type = SWCTL_TYPE_NOVAL, .name = "reset_mibs", \
	  .description = "Reset all MIB counters", .set = rtl_attr_reset_mibs }
#define RTL_RESET_MIB \
	{ .type = SWCTL_TYPE_NOVAL, .name = "reset_mib", \
	  .description = "Reset single port MIB counters", .set = rtl_attr_reset_mib }
#define RTL_MIB \
	{ .type = SWCTL_TYPE_STRING, .name = "mib", \
	  .description = "Get MIB counters for port", .get = rtl_attr_get_mib }
#define RTL_VLAN_ATTRS \
	{ .type = SWCTL_TYPE_STRING, .name = "info", \
	  .description = "Get vlan information", .get = rtl_attr_get_vlan_info }, \
	{ .type = SWCTL_TYPE_INT, .name = "fid", .description = "Get/Set vlan FID", \
	  .get = rtl_attr_get_vlan_fid, .set = rtl_attr_set_vlan_fid, .max = 7 }

#define RTL_MIB_NAMES		36
extern const char * const rtl8366_mib_names[RTL_MIB_NAMES];

/* the fields every chip's descriptor fills alike */
#define RTL_CHIP_COMMON(_global, _port, _vlan)				\
	.vlan_ctrl = RTL_VLAN_CTRL,					\
	.pvid_base = RTL_PVID_BASE,					\
	.tbl_addr = RTL_TBL_ADDR,					\
	.tbl_data = RTL_TBL_DATA,					\
	.tbl_cmd = RTL_TBL_CMD,						\
	.port_status = RTL_PORT_STATUS,					\
	.mib_base = RTL_MIB_BASE,					\
	.mib_ctrl = RTL_MIB_CTRL,					\
	.mib_names = rtl8366_mib_names,					\
	.mib_rx_bytes = 0,						\
	.mib_tx_bytes = 20,						\
	.attr_global = _global, .n_global = ARRAY_SIZE(_global),	\
	.attr_port = _port, .n_port = ARRAY_SIZE(_port),		\
	.attr_vlan = _vlan, .n_vlan = ARRAY_SIZE(_vlan)

/* a chip's platform driver "NAME" for the compatible "realtek,NAME" */
#define RTL_PLATFORM_DRIVER(_name, _chip)				\
static int _name##_probe(struct platform_device *pdev)			\
{									\
	return rtl8366_smi_probe(pdev, &_chip);				\
}									\
static const struct of_device_id _name##_match[] = {			\
	{ .compatible = "realtek," #_name },				\
	{ }								\
};									\
MODULE_DEVICE_TABLE(of, _name##_match);					\
static struct platform_driver _name##_driver = {			\
	.driver = {							\
		.name = #_name,						\
		.of_match_table = _name##_match,			\
	},								\
	.probe = _name##_probe,						\
	.remove = rtl8366_smi_remove,					\
};									\
module_platform_driver(_name##_driver)

#endif
