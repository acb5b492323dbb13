// SPDX-License-Identifier: GPL-2.0
/*
 * rfnl_sim: stands in for the LE and SLE controller drivers that the RF test
 * tool talks to. It owns netlink protocols 22 (SLE) and 23 (LE), records
 * every message it receives, answers command packets, and on request sends
 * the odd messages a real driver might: an unsolicited answer, a header-only
 * answer, and a 20-byte message whose header claims 400 bytes.
 *
 * /proc/rfnl_sim, read: one line per recorded message,
 *   "proto P port N len L hdr_len H type T flags F seq S pid I data XX XX ..."
 *   where data is every byte behind the 16-byte header as received (pads too).
 * /proc/rfnl_sim, write one of:
 *   "unsolicited P N", "empty P N", "lying P N"  (P protocol, N port)
 *   "clear"
 *
 * Answers (the format is this stand-in's own):
 *   LE 01 <op lo> <op hi> ...      -> 04 0E 04 01 <op lo> <op hi> 00
 *   LE Test End (0x201F)           -> 04 0E 06 01 1F 20 00 <u16 packets>
 *   SLE A1 <op lo> <op hi> ...     -> A2 0E 00 03 00 <op lo> <op hi> 00
 *   anything else                  -> no answer
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/netlink.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <net/net_namespace.h>
#include <net/sock.h>

#define RFNL_SLE_PROTO 22
#define RFNL_LE_PROTO 23
#define RFNL_MAX_RECORDS 128
#define RFNL_MAX_DATA 512
#define RFNL_LE_TEST_END 0x201F

struct rfnl_record {
	u32 proto;
	u32 port;
	u32 len;
	struct nlmsghdr hdr; /* as received; zero where it did not arrive */
	u32 data_len;
	u8 data[RFNL_MAX_DATA];
};

static struct sock *rfnl_sle_sk;
static struct sock *rfnl_le_sk;
static struct proc_dir_entry *rfnl_proc;
static DEFINE_MUTEX(rfnl_lock);
static struct rfnl_record *rfnl_records;
static unsigned int rfnl_count;
static u16 rfnl_le_packets;

static struct sock *rfnl_sock(u32 proto)
{
	return proto == RFNL_SLE_PROTO ? rfnl_sle_sk : proto == RFNL_LE_PROTO ? rfnl_le_sk : NULL;
}

/* Sends bytes with a header whose length field says claimed_len. */
static void rfnl_send(u32 proto, u32 port, const u8 *payload, u32 len, u32 claimed_len)
{
	struct sock *sk = rfnl_sock(proto);
	struct nlmsghdr hdr = {};
	struct sk_buff *skb;

	if (!sk)
		return;
	skb = alloc_skb(sizeof(hdr) + len, GFP_KERNEL);
	if (!skb)
		return;
	hdr.nlmsg_len = claimed_len;
	skb_put_data(skb, &hdr, sizeof(hdr));
	if (len)
		skb_put_data(skb, payload, len);
	netlink_unicast(sk, skb, port, MSG_DONTWAIT);
}

static void rfnl_answer(u32 proto, u32 port, const u8 *p, u32 len)
{
	u8 ans[9];

	if (proto == RFNL_LE_PROTO && len >= 3 && p[0] == 0x01) {
		u16 op = p[1] | (p[2] << 8);

		rfnl_le_packets++;
		ans[0] = 0x04;
		ans[1] = 0x0E;
		ans[3] = 0x01;
		ans[4] = p[1];
		ans[5] = p[2];
		ans[6] = 0x00;
		if (op == RFNL_LE_TEST_END) {
			ans[2] = 0x06;
			ans[7] = rfnl_le_packets & 0xFF;
			ans[8] = rfnl_le_packets >> 8;
			rfnl_send(proto, port, ans, 9, NLMSG_HDRLEN + 9);
		} else {
			ans[2] = 0x04;
			rfnl_send(proto, port, ans, 7, NLMSG_HDRLEN + 7);
		}
	} else if (proto == RFNL_SLE_PROTO && len >= 3 && p[0] == 0xA1) {
		ans[0] = 0xA2;
		ans[1] = 0x0E;
		ans[2] = 0x00;
		ans[3] = 0x03;
		ans[4] = 0x00;
		ans[5] = p[1];
		ans[6] = p[2];
		ans[7] = 0x00;
		rfnl_send(proto, port, ans, 8, NLMSG_HDRLEN + 8);
	}
}

static void rfnl_input(u32 proto, struct sk_buff *skb)
{
	u32 port = NETLINK_CB(skb).portid;
	u32 len = skb->len;
	u32 body = len > NLMSG_HDRLEN ? len - NLMSG_HDRLEN : 0;
	u32 payload_len = body;
	struct rfnl_record *rec;

	mutex_lock(&rfnl_lock);
	if (rfnl_count < RFNL_MAX_RECORDS) {
		rec = &rfnl_records[rfnl_count++];
		memset(rec, 0, sizeof(*rec));
		rec->proto = proto;
		rec->port = port;
		rec->len = len;
		memcpy(&rec->hdr, skb->data, min_t(u32, len, sizeof(rec->hdr)));
		rec->data_len = min_t(u32, body, RFNL_MAX_DATA);
		memcpy(rec->data, skb->data + NLMSG_HDRLEN, rec->data_len);
		if (len >= NLMSG_HDRLEN && rec->hdr.nlmsg_len >= NLMSG_HDRLEN)
			payload_len = min_t(u32, body, rec->hdr.nlmsg_len - NLMSG_HDRLEN);
	}
	mutex_unlock(&rfnl_lock);
	if (len >= NLMSG_HDRLEN)
		rfnl_answer(proto, port, skb->data + NLMSG_HDRLEN, payload_len);
}

static void rfnl_sle_input(struct sk_buff *skb)
{
	rfnl_input(RFNL_SLE_PROTO, skb);
}

static void rfnl_le_input(struct sk_buff *skb)
{
	rfnl_input(RFNL_LE_PROTO, skb);
}

static int rfnl_show(struct seq_file *m, void *v)
{
	unsigned int i, j;

	mutex_lock(&rfnl_lock);
	for (i = 0; i < rfnl_count; i++) {
		const struct rfnl_record *r = &rfnl_records[i];

		seq_printf(m, "proto %u port %u len %u hdr_len %u type %u flags %u seq %u pid %u data", r->proto,
			   r->port, r->len, r->hdr.nlmsg_len, r->hdr.nlmsg_type, r->hdr.nlmsg_flags, r->hdr.nlmsg_seq,
			   r->hdr.nlmsg_pid);
		for (j = 0; j < r->data_len; j++)
			seq_printf(m, " %02X", r->data[j]);
		seq_putc(m, '\n');
	}
	mutex_unlock(&rfnl_lock);
	return 0;
}

static int rfnl_open(struct inode *inode, struct file *file)
{
	return single_open(file, rfnl_show, NULL);
}

static ssize_t rfnl_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	static const u8 unsolicited[] = { 0x04, 0xFF, 0x02, 0x01, 0xC7 };
	static const u8 lying[] = { 0x01, 0x02, 0x03, 0x04 };
	char cmd[64];
	char what[16];
	u32 proto, port;

	if (count >= sizeof(cmd))
		return -EINVAL;
	if (copy_from_user(cmd, buf, count))
		return -EFAULT;
	cmd[count] = '\0';
	if (sysfs_streq(cmd, "clear")) {
		mutex_lock(&rfnl_lock);
		rfnl_count = 0;
		rfnl_le_packets = 0;
		mutex_unlock(&rfnl_lock);
		return count;
	}
	if (sscanf(cmd, "%15s %u %u", what, &proto, &port) != 3 || !rfnl_sock(proto))
		return -EINVAL;
	if (!strcmp(what, "unsolicited"))
		rfnl_send(proto, port, unsolicited, sizeof(unsolicited), NLMSG_HDRLEN + sizeof(unsolicited));
	else if (!strcmp(what, "empty"))
		rfnl_send(proto, port, NULL, 0, NLMSG_HDRLEN);
	else if (!strcmp(what, "lying"))
		rfnl_send(proto, port, lying, sizeof(lying), 400);
	else
		return -EINVAL;
	return count;
}

static const struct proc_ops rfnl_proc_ops = {
	.proc_open = rfnl_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_write = rfnl_write,
};

static void rfnl_cleanup(void)
{
	if (rfnl_proc)
		proc_remove(rfnl_proc);
	if (rfnl_le_sk)
		netlink_kernel_release(rfnl_le_sk);
	if (rfnl_sle_sk)
		netlink_kernel_release(rfnl_sle_sk);
	kvfree(rfnl_records);
}

static int __init rfnl_init(void)
{
	struct netlink_kernel_cfg sle_cfg = { .input = rfnl_sle_input };
	struct netlink_kernel_cfg le_cfg = { .input = rfnl_le_input };

	rfnl_records = kvcalloc(RFNL_MAX_RECORDS, sizeof(*rfnl_records), GFP_KERNEL);
	if (!rfnl_records)
		return -ENOMEM;
	rfnl_sle_sk = netlink_kernel_create(&init_net, RFNL_SLE_PROTO, &sle_cfg);
	rfnl_le_sk = netlink_kernel_create(&init_net, RFNL_LE_PROTO, &le_cfg);
	rfnl_proc = proc_create("rfnl_sim", 0600, NULL, &rfnl_proc_ops);
	if (!rfnl_sle_sk || !rfnl_le_sk || !rfnl_proc) {
		rfnl_cleanup();
		return -ENOMEM;
	}
	return 0;
}

static void __exit rfnl_exit(void)
{
	rfnl_cleanup();
}

module_init(rfnl_init);
module_exit(rfnl_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Stand-in LE and SLE controller drivers on netlink 22 and 23 (test double)");
