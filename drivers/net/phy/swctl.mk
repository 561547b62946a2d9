# SPDX-License-Identifier: GPL-2.0-only
# The switch configuration framework, included by the directory's Makefile.
obj-$(CONFIG_SWCTL)	+= swctl.o
ifdef CONFIG_LEDS_TRIGGERS
obj-$(CONFIG_SWCTL)	+= swctl_leds.o
endif
obj-$(CONFIG_IP17XX_PHY)	+= ip17xx.o
obj-$(CONFIG_RTL8366_SMI)	+= rtl8366_smi.o
obj-$(CONFIG_RTL8366S_PHY)	+= rtl8366s.o
obj-$(CONFIG_RTL8366RB_PHY)	+= rtl8366rb.o
obj-$(CONFIG_RTL8367_PHY)	+= rtl8367.o
obj-$(CONFIG_AR8XXX_SWITCH)	+= ar8xxx/
