/* Stand-in of the kernel SLE HCI driver: the receive hook slot, the send
 * call into a bounded capture ring, the OS layer, and the root-only test
 * device "sle_hci_sim" (sle_hci_sim_dev.h). */
#include <linux/atomic.h>
#include <linux/completion.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/jiffies.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#include "sle_hci_zelk.h"
#include "sle_hci_sim.h"
#include "sle_hci_sim_dev.h"

/* Size of both rings: the captured packets and the handles still awaiting a completion event. */
#define SIM_CAPTURE_SLOTS 256
#define SIM_CAPTURE_MAX SLE_HCI_SIM_PACKET_MAX
#define SIM_ACB 0xA3
#define SIM_EVENT 0xA2
#define SIM_EVENT_COMPLETED 9

/* The callback sits in an allocated object so that a reader under RCU sees either the old hook or
   the new one, and the old object can be freed after a grace period. */
struct sim_hook {
	sle_hci_zelk_recv_t fn;
	struct rcu_head rcu;
};

struct sim_capture {
	u16 len;
	u8 data[SIM_CAPTURE_MAX];
};

/* The saved interrupt state lives beside the lock because the OS-layer lock and unlock calls have
   no parameter to carry it from one to the other. */
struct sim_lock {
	spinlock_t lock;
	unsigned long flags;
};

static struct sim_hook __rcu *g_sim_hook;
static DEFINE_MUTEX(g_sim_hook_mutex);

/* Guards the capture ring, its counters, the auto-complete switch and the handle queue. It is
   taken with interrupts disabled, so an interrupt on the same CPU cannot deadlock on it. */
static DEFINE_SPINLOCK(g_sim_capture_lock);
static struct sim_capture g_sim_capture[SIM_CAPTURE_SLOTS];
/* Index of the oldest entry. The next free slot is (head + count) % 256: with head 250 and count
   10 that is slot 4. */
static unsigned int g_sim_capture_head;
static unsigned int g_sim_capture_count;
/* Counts each accepted send, including those that g_sim_dropped also counts. */
static unsigned int g_sim_captured;
static unsigned int g_sim_dropped;
/* Accessed with READ_ONCE and WRITE_ONCE instead of the capture lock, as it is a single value tied
   to no other state. */
static int g_sim_send_result;
static atomic_t g_sim_live = ATOMIC_INIT(0);

/* Auto-complete: handles of sent ACB packets, answered by a work item. */
static bool g_sim_auto_complete;
static u16 g_sim_complete_handle[SIM_CAPTURE_SLOTS];
static unsigned int g_sim_complete_head;
static unsigned int g_sim_complete_count;
static void sim_complete_work_fn(struct work_struct *work);
static DECLARE_WORK(g_sim_complete_work, sim_complete_work_fn);

/* Installs, replaces or (with NULL) removes the hook. It can sleep, and it must not be called from
   inside the hook: synchronize_rcu would then wait for the read section that is calling it. */
int sle_hci_register_zelk_recv_interface(sle_hci_zelk_recv_t hook)
{
	struct sim_hook *fresh = NULL;
	struct sim_hook *old;

	if (hook != NULL) {
		fresh = kmalloc(sizeof(*fresh), GFP_KERNEL);
		if (fresh == NULL)
			return -ENOMEM;
		fresh->fn = hook;
	}
	/* Serialises writers, so each old object is handed to exactly one caller to free. */
	mutex_lock(&g_sim_hook_mutex);
	old = rcu_replace_pointer(g_sim_hook, fresh, lockdep_is_held(&g_sim_hook_mutex));
	mutex_unlock(&g_sim_hook_mutex);
	/* Returns only when no call of the old hook is in flight. */
	synchronize_rcu();
	/* Must follow synchronize_rcu, as a reader could still be calling through old before that.
	   kfree accepts the NULL of a first registration. */
	kfree(old);
	if (hook == NULL && old != NULL)
		pr_info("sle_hci_sim: hook removed\n");
	return 0;
}
EXPORT_SYMBOL(sle_hci_register_zelk_recv_interface);

/* The hook runs inside the RCU read section, so it must not sleep. That section is also what lets
   a removal wait until the running call has ended. */
int sle_hci_sim_inject(uint8_t *packet, uint16_t length)
{
	struct sim_hook *hook;
	int taken = -ENOENT;

	rcu_read_lock();
	hook = rcu_dereference(g_sim_hook);
	if (hook != NULL)
		taken = hook->fn(packet, length);
	rcu_read_unlock();
	return taken;
}
EXPORT_SYMBOL_GPL(sle_hci_sim_inject);

int sle_hci_recv_from_zelk(uint8_t *packet, uint16_t length)
{
	struct sim_capture *slot;
	unsigned long flags;

	bool complete = false;

	/* Rejected packets are not counted as captured. The length limit also keeps the memcpy below
	   within the slot. */
	if (packet == NULL || length > SIM_CAPTURE_MAX)
		return -EINVAL;
	spin_lock_irqsave(&g_sim_capture_lock, flags);
	g_sim_captured++;
	if (g_sim_capture_count == SIM_CAPTURE_SLOTS) {
		g_sim_dropped++; /* the ring keeps the older packets */
	} else {
		slot = &g_sim_capture[(g_sim_capture_head + g_sim_capture_count) % SIM_CAPTURE_SLOTS];
		g_sim_capture_count++;
		slot->len = length;
		memcpy(slot->data, packet, length);
	}
	/* A controller completes a packet later, never inside the send. */
	if (g_sim_auto_complete && length >= 3 && packet[0] == SIM_ACB &&
	    g_sim_complete_count < SIM_CAPTURE_SLOTS) {
		/* The handle is the low 12 bits of the little-endian word after the type byte: bytes 0x34
		   0x12 give 0x234, with the upper four flag bits masked off. The handle is queued even
		   when the capture ring was full. */
		g_sim_complete_handle[(g_sim_complete_head + g_sim_complete_count) % SIM_CAPTURE_SLOTS] =
			(u16)(packet[1] | ((packet[2] & 0x0F) << 8));
		g_sim_complete_count++;
		complete = true;
	}
	spin_unlock_irqrestore(&g_sim_capture_lock, flags);
	if (complete)
		schedule_work(&g_sim_complete_work);
	/* The configured result changes just the return value: a send made to fail is still captured
	   and may still be completed. */
	return READ_ONCE(g_sim_send_result);
}
EXPORT_SYMBOL(sle_hci_recv_from_zelk);

int sle_hci_sim_capture_pop(uint8_t *buf, uint16_t size)
{
	struct sim_capture *slot;
	unsigned long flags;
	int len = 0;

	spin_lock_irqsave(&g_sim_capture_lock, flags);
	if (g_sim_capture_count > 0) {
		slot = &g_sim_capture[g_sim_capture_head];
		/* The size check comes before any change to the ring, so a caller can retry with a larger
		   buffer and get the same packet. */
		if (slot->len > size) {
			len = -EMSGSIZE;
		} else {
			len = slot->len;
			memcpy(buf, slot->data, len);
			/* Head and count move together, which leaves the write position where it was: head 255
			   with count 3 becomes head 0 with count 2, and both give slot 2. */
			g_sim_capture_head = (g_sim_capture_head + 1) % SIM_CAPTURE_SLOTS;
			g_sim_capture_count--;
		}
	}
	spin_unlock_irqrestore(&g_sim_capture_lock, flags);
	return len;
}
EXPORT_SYMBOL_GPL(sle_hci_sim_capture_pop);

static void sim_complete_work_fn(struct work_struct *work)
{
	/* Template for each event; bytes 5 and 6 are overwritten with the handle, low byte first. */
	u8 event[8] = { SIM_EVENT, SIM_EVENT_COMPLETED, 0, 3, 0, 0, 0, 1 };
	unsigned long flags;
	u16 handle;

	(void)work;
	/* Scheduling a work item that is already pending queues no second run, so one run drains all
	   handles rather than taking one per schedule. */
	for (;;) {
		spin_lock_irqsave(&g_sim_capture_lock, flags);
		if (g_sim_complete_count == 0) {
			spin_unlock_irqrestore(&g_sim_capture_lock, flags);
			return;
		}
		handle = g_sim_complete_handle[g_sim_complete_head];
		g_sim_complete_head = (g_sim_complete_head + 1) % SIM_CAPTURE_SLOTS;
		g_sim_complete_count--;
		/* The lock is released before the hook runs: a hook that sends a packet in response enters
		   sle_hci_recv_from_zelk, which takes this same lock. */
		spin_unlock_irqrestore(&g_sim_capture_lock, flags);
		event[5] = (u8)handle;
		event[6] = (u8)(handle >> 8);
		sle_hci_sim_inject(event, sizeof(event));
	}
}

void sle_hci_sim_set_send_result(int result)
{
	WRITE_ONCE(g_sim_send_result, result);
}
EXPORT_SYMBOL_GPL(sle_hci_sim_set_send_result);

int sle_hci_sim_live_allocations(void)
{
	return atomic_read(&g_sim_live);
}
EXPORT_SYMBOL_GPL(sle_hci_sim_live_allocations);

void *osal_kmalloc_vq08(unsigned long size, unsigned int flags)
{
	/* Only the process flag may sleep; each other value falls back to GFP_ATOMIC, which can fail
	   sooner but suits interrupt context and callers holding a spinlock. */
	void *block = kmalloc(size, flags == OSAL_GFP_PROCESS ? GFP_KERNEL : GFP_ATOMIC);

	if (block != NULL)
		atomic_inc(&g_sim_live);
	return block;
}
EXPORT_SYMBOL(osal_kmalloc_vq08);

void osal_kfree_vq08(void *block)
{
	/* Returning before the decrement keeps the live count balanced, since a failed allocation was
	   not counted either. */
	if (block == NULL)
		return;
	atomic_dec(&g_sim_live);
	kfree(block);
}
EXPORT_SYMBOL(osal_kfree_vq08);

/* The lock object comes from the counted allocator, so a lock that is not destroyed shows up in
   the live count and in the warning at unload. */
int osal_spin_lock_init_vq08(osal_spinlock_vq08_t *lock)
{
	struct sim_lock *l = osal_kmalloc_vq08(sizeof(*l), OSAL_GFP_ATOMIC);

	if (l == NULL)
		return -ENOMEM;
	spin_lock_init(&l->lock);
	l->flags = 0;
	lock->lock = l;
	return 0;
}
EXPORT_SYMBOL(osal_spin_lock_init_vq08);

void osal_spin_lock_vq08(osal_spinlock_vq08_t *lock)
{
	struct sim_lock *l = lock->lock;
	unsigned long flags;

	/* The flags go into a local first and are stored once the lock is held. Writing straight to
	   l->flags would let a waiting CPU overwrite the state saved by the current holder. */
	spin_lock_irqsave(&l->lock, flags);
	l->flags = flags;
}
EXPORT_SYMBOL(osal_spin_lock_vq08);

void osal_spin_unlock_vq08(osal_spinlock_vq08_t *lock)
{
	struct sim_lock *l = lock->lock;

	/* l->flags is read as an argument, while the lock is still held, so it is the value this
	   holder stored. */
	spin_unlock_irqrestore(&l->lock, l->flags);
}
EXPORT_SYMBOL(osal_spin_unlock_vq08);

/* The lock must be released and out of use by now, as its memory is freed here. A second destroy
   is harmless because the pointer is cleared. */
void osal_spin_lock_destroy_vq08(osal_spinlock_vq08_t *lock)
{
	osal_kfree_vq08(lock->lock);
	lock->lock = NULL;
}
EXPORT_SYMBOL(osal_spin_lock_destroy_vq08);

/* The counter starts at 0 and is a counted block, so it needs a matching destroy. */
int osal_atomic_init_vq08(osal_atomic_vq08_t *atomic)
{
	atomic_t *a = osal_kmalloc_vq08(sizeof(*a), OSAL_GFP_ATOMIC);

	if (a == NULL)
		return -ENOMEM;
	atomic_set(a, 0);
	atomic->atomic = a;
	return 0;
}
EXPORT_SYMBOL(osal_atomic_init_vq08);

void osal_atomic_set_vq08(osal_atomic_vq08_t *atomic, int value)
{
	atomic_set((atomic_t *)atomic->atomic, value);
}
EXPORT_SYMBOL(osal_atomic_set_vq08);

int osal_atomic_read_vq08(osal_atomic_vq08_t *atomic)
{
	return atomic_read((atomic_t *)atomic->atomic);
}
EXPORT_SYMBOL(osal_atomic_read_vq08);

void osal_atomic_add_vq08(osal_atomic_vq08_t *atomic, int value)
{
	atomic_add(value, (atomic_t *)atomic->atomic);
}
EXPORT_SYMBOL(osal_atomic_add_vq08);

/* Returns the value after the decrement: a counter at 1 yields 0, which lets exactly one caller
   see the last reference go. */
int osal_atomic_dec_return_vq08(osal_atomic_vq08_t *atomic)
{
	return atomic_dec_return((atomic_t *)atomic->atomic);
}
EXPORT_SYMBOL(osal_atomic_dec_return_vq08);

void osal_atomic_destroy_vq08(osal_atomic_vq08_t *atomic)
{
	osal_kfree_vq08(atomic->atomic);
	atomic->atomic = NULL;
}
EXPORT_SYMBOL(osal_atomic_destroy_vq08);

unsigned long osal_get_jiffies_vq08(void)
{
	return jiffies;
}
EXPORT_SYMBOL(osal_get_jiffies_vq08);

int memcpy_s_vq08(void *dest, size_t dest_max, const void *src, size_t count)
{
	/* Nothing is written on failure. A count equal to dest_max is allowed, and a count of 0
	   succeeds when both pointers are set. */
	if (dest == NULL || src == NULL || count > dest_max)
		return -EINVAL;
	memcpy(dest, src, count);
	return 0;
}
EXPORT_SYMBOL(memcpy_s_vq08);

int memset_s_vq08(void *dest, size_t dest_max, int c, size_t count)
{
	if (dest == NULL || count > dest_max)
		return -EINVAL;
	memset(dest, c, count);
	return 0;
}
EXPORT_SYMBOL(memset_s_vq08);

/* One packet for the hook in softirq context: a tasklet runs it and the
 * caller waits. */
struct sim_softirq_inject {
	struct tasklet_struct tasklet;
	struct completion done;
	struct sle_hci_sim_inject *req;
	int taken;
};

static void sim_softirq_inject_fn(struct tasklet_struct *t)
{
	/* from_tasklet steps back from the embedded tasklet to the job around it, which is why the
	   tasklet is a member and not a pointer. */
	struct sim_softirq_inject *job = from_tasklet(job, t, tasklet);

	job->taken = sle_hci_sim_inject(job->req->packet, job->req->length);
	complete(&job->done);
}

static long sim_dev_inject(void __user *arg)
{
	struct sle_hci_sim_inject *req;
	struct sim_softirq_inject *job;
	long taken;

	/* The request holds a packet of over 2 KB, too much to place on a kernel stack. */
	req = kmalloc(sizeof(*req), GFP_KERNEL);
	if (req == NULL)
		return -ENOMEM;
	if (copy_from_user(req, arg, sizeof(*req)) != 0) {
		kfree(req);
		return -EFAULT;
	}
	/* The length comes from user space and is checked on the kernel's own copy, so it cannot
	   change afterwards and the hook is not told of more bytes than packet holds. */
	if (req->length > SLE_HCI_SIM_PACKET_MAX) {
		kfree(req);
		return -EINVAL;
	}
	if (req->softirq == 0) {
		taken = sle_hci_sim_inject(req->packet, req->length);
	} else {
		job = kmalloc(sizeof(*job), GFP_KERNEL);
		if (job == NULL) {
			kfree(req);
			return -ENOMEM;
		}
		job->req = req;
		init_completion(&job->done);
		tasklet_setup(&job->tasklet, sim_softirq_inject_fn);
		tasklet_schedule(&job->tasklet);
		wait_for_completion(&job->done);
		/* The completion fires inside the tasklet function, which may still be returning when the
		   waiter wakes. Freeing job without this wait could pull the memory from under it. */
		tasklet_kill(&job->tasklet); /* the tasklet has let go of job */
		taken = job->taken;
		kfree(job);
	}
	kfree(req);
	return taken < 0 ? 0 : taken; /* no hook: not taken */
}

static long sim_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct sle_hci_sim_counters counters;
	unsigned long flags;

	(void)file;
	switch (cmd) {
	case SLE_HCI_SIM_IOC_INJECT:
		return sim_dev_inject((void __user *)arg);
	case SLE_HCI_SIM_IOC_AUTO_COMPLETE:
		if (arg > 1)
			return -EINVAL;
		spin_lock_irqsave(&g_sim_capture_lock, flags);
		/* Switching this off stops new handles from being queued; those already queued are still
		   answered. */
		g_sim_auto_complete = arg != 0;
		spin_unlock_irqrestore(&g_sim_capture_lock, flags);
		return 0;
	case SLE_HCI_SIM_IOC_COUNTERS:
		/* Clears the whole structure, so no stale stack bytes can reach user space. */
		memset(&counters, 0, sizeof(counters));
		counters.live_allocations = sle_hci_sim_live_allocations();
		rcu_read_lock();
		/* The pointer is only compared with NULL, so the result may be outdated as soon as the
		   read section ends. */
		counters.hook_installed = rcu_dereference(g_sim_hook) != NULL;
		rcu_read_unlock();
		spin_lock_irqsave(&g_sim_capture_lock, flags);
		counters.captured = g_sim_captured;
		counters.dropped = g_sim_dropped;
		spin_unlock_irqrestore(&g_sim_capture_lock, flags);
		/* Runs after the spinlock is released because copy_to_user may fault and sleep. */
		return copy_to_user((void __user *)arg, &counters, sizeof(counters)) != 0 ? -EFAULT : 0;
	default:
		return -ENOTTY;
	}
}

static ssize_t sim_dev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	u8 *packet;
	int len;

	(void)file;
	(void)ppos;
	packet = kmalloc(SIM_CAPTURE_MAX, GFP_KERNEL);
	if (packet == NULL)
		return -ENOMEM;
	/* The clamp comes before the narrowing cast: a count of 65537 would otherwise turn into a size
	   of 1 and make the pop report -EMSGSIZE. */
	len = sle_hci_sim_capture_pop(packet, (uint16_t)min_t(size_t, count, SIM_CAPTURE_MAX));
	if (len > 0 && copy_to_user(buf, packet, len) != 0)
		len = -EFAULT; /* taken all the same, as a failed read of a device is */
	kfree(packet);
	return len;
}

static const struct file_operations g_sim_dev_fops = {
	.owner = THIS_MODULE,
	.read = sim_dev_read,
	.unlocked_ioctl = sim_dev_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice g_sim_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "sle_hci_sim",
	.fops = &g_sim_dev_fops,
	.mode = 0600,
};

static int __init sle_hci_sim_init(void)
{
	int ret = misc_register(&g_sim_dev);

	if (ret != 0)
		return ret;
	pr_info("sle_hci_sim: stand-in SLE HCI driver loaded\n");
	return 0;
}

static void __exit sle_hci_sim_exit(void)
{
	/* No RCU protection is needed here: modules that use the exported symbols pin this one, so
	   none can be registering a hook during unload. */
	struct sim_hook *hook = rcu_dereference_protected(g_sim_hook, 1);

	misc_deregister(&g_sim_dev);
	/* The work item calls the hook, so it must be finished before the hook object is freed below. */
	cancel_work_sync(&g_sim_complete_work);

	if (hook != NULL)
		pr_warn("sle_hci_sim: unloaded with a hook installed\n");
	kfree(hook);
	if (atomic_read(&g_sim_live) != 0)
		pr_warn("sle_hci_sim: %d blocks still allocated\n", atomic_read(&g_sim_live));
}

module_init(sle_hci_sim_init);
module_exit(sle_hci_sim_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Stand-in of the kernel SLE HCI driver for tests");
