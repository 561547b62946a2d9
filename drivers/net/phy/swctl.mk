# SPDX-License-Identifier: GPL-2.0-only
# The switch configuration framework, included by the directory's Makefile.
obj-$(CONFIG_SWCTL)	+= swctl.o
ifdef CONFIG_LEDS_TRIGGERS
obj-$(CONFIG_SWCTL)	+= swctl_leds.o
endif
