/* Stand-in of the other kernel module that drives the zelk link: it
 * registers with quorlan at load (with a null callback table when
 * null_ops=1), records every call quorlan makes into slots 3, 4 and 6, and
 * lets a test run each of the six operations through its root-only test
 * device "azelk_sim" (azelk_sim_dev.h). It unregisters at unload. */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "quorlan_azelk.h"
#include "azelk_sim_dev.h"

/* Passes calls both ways between quorlan and a test program. Calls from quorlan arrive in three
   callbacks, which store them through azelk_sim_record in a fixed ring that read empties oldest
   first. In the other direction an ioctl picks an entry of the operation table that registration
   fills in, runs it and copies the result back. The ring is shared between softirq and process
   context, so it is touched only under the spinlock. */
#define AZELK_SIM_CALLS 64

/* Mode 0400 makes it readable but not writable in sysfs, so the choice is fixed at load. */
static bool null_ops;
module_param(null_ops, bool, 0400);
MODULE_PARM_DESC(null_ops, "Register a null callback table");

/* Guards the ring array, its head and its count together. */
static DEFINE_SPINLOCK(g_azelk_sim_lock);
static struct azelk_sim_call g_azelk_sim_calls[AZELK_SIM_CALLS];
/* Index of the oldest record. The next free entry is (head + count) % 64: with head 62 and count 3
   the records sit in 62, 63 and 0, and the next goes to 1. */
static unsigned int g_azelk_sim_head;
static unsigned int g_azelk_sim_count;
/* All null until registration fills it, and azelk_sim_run answers -ENODEV for an entry that is
   null. */
static sle_ops_t g_azelk_sim_sle_ops;

/* Slot 3 and 4 calls come from the receive hook, in softirq context too. */
static void azelk_sim_record(u8 slot, u8 value, const quorlan_peer_info_t *peer, const struct net_device *dev)
{
	struct azelk_sim_call *call;
	unsigned long flags;

	spin_lock_irqsave(&g_azelk_sim_lock, flags);
	/* A full ring drops the new call and keeps the older ones, so the recorded order has no gap
	   before the loss. The lock is released before the warning is printed. */
	if (g_azelk_sim_count == AZELK_SIM_CALLS) {
		spin_unlock_irqrestore(&g_azelk_sim_lock, flags);
		pr_warn("azelk_sim: call record full, slot %u call lost\n", slot);
		return;
	}
	call = &g_azelk_sim_calls[(g_azelk_sim_head + g_azelk_sim_count) % AZELK_SIM_CALLS];
	g_azelk_sim_count++;
	/* Entries are reused and copied whole to user space, so old bytes must go first. A call
	   without a peer or device then reads as zeros there. */
	memset(call, 0, sizeof(*call));
	call->slot = slot;
	call->value = value;
	if (peer != NULL)
		memcpy(call->peer, peer, sizeof(call->peer));
	if (dev != NULL)
		strscpy(call->dev_name, dev->name, sizeof(call->dev_name));
	spin_unlock_irqrestore(&g_azelk_sim_lock, flags);
}

static void azelk_sim_switch_link_req(uint8_t type)
{
	azelk_sim_record(AZELK_SIM_SWITCH_LINK_REQ, type, NULL, NULL);
}

static void azelk_sim_switch_link_ack(const quorlan_peer_info_t *peer, uint8_t type)
{
	azelk_sim_record(AZELK_SIM_SWITCH_LINK_ACK, type, peer, NULL);
}

static void azelk_sim_sta_event_notify(const quorlan_peer_info_t *peer, struct net_device *dev, uint8_t status)
{
	azelk_sim_record(AZELK_SIM_STA_EVENT_NOTIFY, status, peer, dev);
}

static const azelk_ops_t g_azelk_sim_ops = {
	.azelk_switch_link_req = azelk_sim_switch_link_req,
	.azelk_switch_link_ack = azelk_sim_switch_link_ack,
	.azelk_sta_event_notify = azelk_sim_sta_event_notify,
};

static ssize_t azelk_sim_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct azelk_sim_call call;
	unsigned long flags;
	bool have = false;

	(void)file;
	(void)ppos;
	if (count < sizeof(call))
		return -EINVAL;
	spin_lock_irqsave(&g_azelk_sim_lock, flags);
	if (g_azelk_sim_count > 0) {
		/* Copied to the stack under the lock, because copy_to_user may fault and sleep, which is
		   not allowed while holding a spinlock. */
		call = g_azelk_sim_calls[g_azelk_sim_head];
		g_azelk_sim_head = (g_azelk_sim_head + 1) % AZELK_SIM_CALLS;
		g_azelk_sim_count--;
		have = true;
	}
	spin_unlock_irqrestore(&g_azelk_sim_lock, flags);
	if (!have)
		return 0;
	return copy_to_user(buf, &call, sizeof(call)) != 0 ? -EFAULT : (ssize_t)sizeof(call);
}

static long azelk_sim_run(struct azelk_sim_op *op)
{
	const sle_ops_t *ops = &g_azelk_sim_sle_ops;

	switch (op->operation) {
	case AZELK_SIM_GET_DUTY:
		return ops->azelk_sle_get_duty != NULL ? ops->azelk_sle_get_duty(&op->out[0]) : -ENODEV;
	case AZELK_SIM_GET_INFO:
		return ops->azelk_sle_get_info != NULL ? ops->azelk_sle_get_info(op->out) : -ENODEV;
	case AZELK_SIM_SET_INFO:
		/* The 13 argument bytes split into the local address in arg[0..5] and, from arg[6], the
		   peer type followed by its address in arg[7..12]. */
		return ops->azelk_sle_set_info != NULL ? ops->azelk_sle_set_info(op->arg, op->arg + 6) : -ENODEV;
	case AZELK_SIM_SWITCH_LINK_RESP:
		return ops->azelk_sle_switch_link_resp != NULL ? ops->azelk_sle_switch_link_resp(op->arg[0]) : -ENODEV;
	case AZELK_SIM_KEEPALIVE_EVENT_REPLY:
		return ops->azelk_sle_keepalive_event_reply != NULL ?
			       ops->azelk_sle_keepalive_event_reply(op->arg[0]) : -ENODEV;
	case AZELK_SIM_QUIT:
		return ops->azelk_sle_quit != NULL ? ops->azelk_sle_quit(op->arg[0]) : -ENODEV;
	default:
		return -EINVAL;
	}
}

static long azelk_sim_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct azelk_sim_op op;
	long ret;

	(void)file;
	if (cmd != AZELK_SIM_IOC_OP)
		return -ENOTTY;
	if (copy_from_user(&op, (void __user *)arg, sizeof(op)) != 0)
		return -EFAULT;
	/* Clears what the caller passed in, so an operation that writes no output returns zeros. */
	memset(op.out, 0, sizeof(op.out));
	ret = azelk_sim_run(&op);
	/* These two codes fail the ioctl itself and nothing is copied back. Any other value, negative
	   ones included, travels in op.result while the ioctl returns 0: an operation returning -1
	   gives result -1. */
	if (ret == -ENODEV || ret == -EINVAL)
		return ret;
	op.result = (s32)ret;
	return copy_to_user((void __user *)arg, &op, sizeof(op)) != 0 ? -EFAULT : 0;
}

/* The owner field holds a module reference while the device is open, so the exit function cannot
   run during a read or ioctl. */
static const struct file_operations g_azelk_sim_fops = {
	.owner = THIS_MODULE,
	.read = azelk_sim_read,
	.unlocked_ioctl = azelk_sim_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice g_azelk_sim_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "azelk_sim",
	.fops = &g_azelk_sim_fops,
	.mode = 0600,
};

static int __init azelk_sim_init(void)
{
	int ret = misc_register(&g_azelk_sim_dev);

	if (ret != 0)
		return ret;
	ret = zo_nox_azelk_hook_register(null_ops ? NULL : &g_azelk_sim_ops, &g_azelk_sim_sle_ops);
	/* A refused registration is only logged and the module stays loaded, so a test can load it
	   with null_ops=1 and still open the device. */
	pr_info("azelk_sim: registered, result %d\n", ret);
	return 0;
}

/* Unregistering comes first, since the callbacks and the ring they write to vanish with the
   module. */
static void __exit azelk_sim_exit(void)
{
	/* Returns once no call into our callbacks is in flight. */
	zo_nox_azelk_hook_unregister();
	misc_deregister(&g_azelk_sim_dev);
	pr_info("azelk_sim: unregistered\n");
}

module_init(azelk_sim_init);
module_exit(azelk_sim_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Stand-in of the module that drives the zelk link, for tests");
