/* SPDX-License-Identifier: GPL-2.0-only */
/* The FLOWOFFLOAD target's rule data, shared by the kernel module and the
 * iptables extension. */
#ifndef _XT_FLOWOFFLOAD_H
#define _XT_FLOWOFFLOAD_H

#include <linux/types.h>

enum {
	XT_FLOWOFFLOAD_HW	= 1 << 0,	/* also hand the flow to the device */

	XT_FLOWOFFLOAD_MASK	= XT_FLOWOFFLOAD_HW,
};

struct xt_flowoffload_target_info {
	__u32 flags;
};

#endif
