// SPDX-License-Identifier: GPL-2.0
/*
 * Debug files under debugfs "athgmac/<platform device>": interrupt and
 * NAPI counters and the two descriptor rings.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "athgmac.h"

// Keeps diagnostic counters for the interrupt and polling paths and prints them, together with
// dumps of both descriptor rings, as read-only text. Module init makes the shared root directory
// first; each device's init then adds its own directory beneath it and hands its athgmac structure
// to the files, where simple_open turns it into the reader's private_data. The two update
// functions only add to ag->debug, and the read functions format a fresh snapshot on each read
// call. A device's directory must be removed before the root and before its structure is freed.
static struct dentry *athgmac_debugfs_root;

int athgmac_debugfs_root_init(void)
{
	struct dentry *d;

	// The lookup takes a reference on an entry that exists, so it is dropped again before the name
	// is refused with -EBUSY.
	d = debugfs_lookup("athgmac", NULL);
	if (d) {
		dput(d);
		return -EBUSY;
	}
	d = debugfs_create_dir("athgmac", NULL);
	if (IS_ERR_OR_NULL(d))
		return -ENOENT;
	athgmac_debugfs_root = d;
	return 0;
}
EXPORT_SYMBOL_GPL(athgmac_debugfs_root_init);

void athgmac_debugfs_root_exit(void)
{
	debugfs_remove(athgmac_debugfs_root);
	athgmac_debugfs_root = NULL;
}
EXPORT_SYMBOL_GPL(athgmac_debugfs_root_exit);

void athgmac_debug_update_int_stats(struct athgmac *ag, u32 status)
{
	struct athgmac_int_stats *s = &ag->debug.int_stats;

	if (!status)
		return;
	if (status & INT_RX_PR)
		s->rx_pr++;
	if (status & INT_RX_BE)
		s->rx_be++;
	if (status & INT_RX_OF)
		s->rx_of++;
	if (status & INT_TX_PS)
		s->tx_ps++;
	if (status & INT_TX_BE)
		s->tx_be++;
	if (status & INT_TX_UR)
		s->tx_ur++;
	// Counts interrupts, not causes: a status with both INT_RX_PR and INT_TX_PS set adds one to
	// rx_pr, one to tx_ps and one here.
	s->total++;
}

void athgmac_debug_update_napi_stats(struct athgmac *ag, int rx, int tx)
{
	struct athgmac_napi_stats *s = &ag->debug.napi_stats;

	// Polls that handled nothing in a direction are left out, so the averages are per productive
	// poll and histogram slot 0 stays unused.
	if (rx) {
		s->rx_count++;
		s->rx_packets += rx;
		// A batch too large for the histogram still counts in the poll count, the packet total and
		// the maximum.
		if (rx < ATHGMAC_NAPI_HIST)
			s->rx[rx]++;
		if (rx > s->rx_packets_max)
			s->rx_packets_max = rx;
	}
	if (tx) {
		s->tx_count++;
		s->tx_packets += tx;
		if (tx < ATHGMAC_NAPI_HIST)
			s->tx[tx]++;
		if (tx > s->tx_packets_max)
			s->tx_packets_max = tx;
	}
}

static ssize_t read_int_stats(struct file *file, char __user *user_buf, size_t count,
			      loff_t *ppos)
{
	struct athgmac *ag = file->private_data;
	const struct athgmac_int_stats *s = &ag->debug.int_stats;
	// Seven lines of 33 characters make 231. Counters wider than ten digits lengthen a line, and
	// scnprintf then cuts the text off at the end of the buffer.
	char buf[256];
	int len = 0;

#define PR_INT_STAT(_label, _field) \
	len += scnprintf(buf + len, sizeof(buf) - len, "%20s: %10lu\n", _label, s->_field)
	PR_INT_STAT("TX Packet Sent", tx_ps);
	PR_INT_STAT("TX Underrun", tx_ur);
	PR_INT_STAT("TX Bus Error", tx_be);
	PR_INT_STAT("RX Packet Received", rx_pr);
	PR_INT_STAT("RX Overflow", rx_of);
	PR_INT_STAT("RX Bus Error", rx_be);
	PR_INT_STAT("Total", total);
#undef PR_INT_STAT
	return simple_read_from_buffer(user_buf, count, ppos, buf, len);
}

static ssize_t read_napi_stats(struct file *file, char __user *user_buf, size_t count,
			       loff_t *ppos)
{
	struct athgmac *ag = file->private_data;
	const struct athgmac_napi_stats *s = &ag->debug.napi_stats;
	const unsigned int size = 2048;
	unsigned long rx_avg = 0, tx_avg = 0;
	unsigned int len = 0;
	ssize_t ret;
	char *buf;
	int i;

	buf = kmalloc(size, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	// Avoids a division by zero before the first packet. The average is an integer: 100 packets
	// over 3 polls show as 33.
	if (s->rx_count)
		rx_avg = s->rx_packets / s->rx_count;
	if (s->tx_count)
		tx_avg = s->tx_packets / s->tx_count;

	len += scnprintf(buf + len, size - len, "%3s  %10s %10s\n", "len", "rx", "tx");
	for (i = 1; i < ATHGMAC_NAPI_HIST; i++)
		len += scnprintf(buf + len, size - len, "%3d: %10lu %10lu\n", i, s->rx[i], s->tx[i]);
	len += scnprintf(buf + len, size - len, "\n");
	len += scnprintf(buf + len, size - len, "%3s: %10lu %10lu\n", "sum", s->rx_count,
			 s->tx_count);
	len += scnprintf(buf + len, size - len, "%3s: %10lu %10lu\n", "avg", rx_avg, tx_avg);
	len += scnprintf(buf + len, size - len, "%3s: %10lu %10lu\n", "max", s->rx_packets_max,
			 s->tx_packets_max);
	len += scnprintf(buf + len, size - len, "%3s: %10lu %10lu\n", "pkt", s->rx_packets,
			 s->tx_packets);
	ret = simple_read_from_buffer(user_buf, count, ppos, buf, len);
	kfree(buf);
	return ret;
}

// Prints one line per descriptor. C marks the slot at curr, D the slot at dirty, and H the
// descriptor whose bus address equals the one in the DMA register desc_reg. The last column is E
// while DESC_EMPTY is set and * otherwise.
static ssize_t read_ring(struct athgmac *ag, struct athgmac_ring *ring, unsigned int desc_reg,
			 char __user *user_buf, size_t count, loff_t *ppos)
{
	unsigned int ring_size = athgmac_ring_size(ring);
	unsigned int ring_mask = ring_size - 1;
	// A line takes 46 characters with a three-digit index, so 64 per descriptor plus 64 for the
	// header is enough; 256 descriptors need 16448 bytes.
	unsigned int buflen = ring_size * 64 + 64;
	unsigned int len = 0, i;
	unsigned long flags;
	ssize_t ret;
	char *buf;
	u32 hw;

	// Allocated before the spinlock is taken, because GFP_KERNEL may sleep.
	buf = kmalloc(buflen, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	len += scnprintf(buf + len, buflen - len, "Idx ... %-8s %-8s %-8s %-8s .\n",
			 "desc", "next", "data", "ctrl");

	spin_lock_irqsave(&ag->lock, flags);
	// A stopped interface has no descriptor memory, and the file then shows the header alone.
	if (ring->descs_cpu) {
		hw = athgmac_rr(ag, desc_reg);
		for (i = 0; i < ring_size; i++) {
			struct athgmac_desc *desc = athgmac_ring_desc(ring, i);
			u32 addr = (u32)ring->descs_dma + i * DESC_SIZE;

			len += scnprintf(buf + len, buflen - len,
					 "%3d %c%c%c %08x %08x %08x %08x %c\n", i,
					 i == (ring->curr & ring_mask) ? 'C' : ' ',
					 i == (ring->dirty & ring_mask) ? 'D' : ' ',
					 hw == addr ? 'H' : ' ', addr, desc->next, desc->data,
					 desc->ctrl, (desc->ctrl & DESC_EMPTY) ? 'E' : '*');
		}
	}
	spin_unlock_irqrestore(&ag->lock, flags);

	ret = simple_read_from_buffer(user_buf, count, ppos, buf, len);
	kfree(buf);
	return ret;
}

static ssize_t read_tx_ring(struct file *file, char __user *user_buf, size_t count,
			    loff_t *ppos)
{
	struct athgmac *ag = file->private_data;

	return read_ring(ag, &ag->tx_ring, TX_DESCRIPTOR, user_buf, count, ppos);
}

static ssize_t read_rx_ring(struct file *file, char __user *user_buf, size_t count,
			    loff_t *ppos)
{
	struct athgmac *ag = file->private_data;

	return read_ring(ag, &ag->rx_ring, RX_DESCRIPTOR, user_buf, count, ppos);
}

// Pastes _name into both the fops_ and the read_ identifier, so a new file needs a read function
// of the matching name.
#define ATHGMAC_DEBUG_FOPS(_name)				\
static const struct file_operations fops_##_name = {		\
	.open = simple_open,					\
	.read = read_##_name,					\
	.owner = THIS_MODULE,					\
	.llseek = default_llseek,				\
}

ATHGMAC_DEBUG_FOPS(int_stats);
ATHGMAC_DEBUG_FOPS(napi_stats);
ATHGMAC_DEBUG_FOPS(tx_ring);
ATHGMAC_DEBUG_FOPS(rx_ring);

int athgmac_debugfs_init(struct athgmac *ag)
{
	struct dentry *d;

	// Without the root directory the device gets no files, and athgmac_probe treats the error as
	// fatal.
	if (!athgmac_debugfs_root)
		return -ENOENT;
	d = debugfs_create_dir(dev_name(&ag->pdev->dev), athgmac_debugfs_root);
	if (IS_ERR_OR_NULL(d)) {
		dev_err(&ag->pdev->dev, "unable to create debugfs directory\n");
		return -ENOENT;
	}
	ag->debug.debugfs = d;
	debugfs_create_file("int_stats", 0444, d, ag, &fops_int_stats);
	debugfs_create_file("napi_stats", 0444, d, ag, &fops_napi_stats);
	debugfs_create_file("tx_ring", 0444, d, ag, &fops_tx_ring);
	debugfs_create_file("rx_ring", 0444, d, ag, &fops_rx_ring);
	return 0;
}
EXPORT_SYMBOL_GPL(athgmac_debugfs_init);

void athgmac_debugfs_exit(struct athgmac *ag)
{
	debugfs_remove_recursive(ag->debug.debugfs);
	ag->debug.debugfs = NULL;
}
EXPORT_SYMBOL_GPL(athgmac_debugfs_exit);
