/* Stand-in of the kernel SLE HCI driver: the receive hook slot, the send
 * call into a bounded capture ring, and the OS layer. */
#include <linux/atomic.h>
#include <linux/jiffies.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "sle_hci_zelk.h"
#include "sle_hci_sim.h"

#define SIM_CAPTURE_SLOTS 32
#define SIM_CAPTURE_MAX 2064

struct sim_hook {
	sle_hci_zelk_recv_t fn;
	struct rcu_head rcu;
};

struct sim_capture {
	u16 len;
	u8 data[SIM_CAPTURE_MAX];
};

struct sim_lock {
	spinlock_t lock;
	unsigned long flags;
};

static struct sim_hook __rcu *g_sim_hook;
static DEFINE_MUTEX(g_sim_hook_mutex);

static DEFINE_SPINLOCK(g_sim_capture_lock);
static struct sim_capture g_sim_capture[SIM_CAPTURE_SLOTS];
static unsigned int g_sim_capture_head;
static unsigned int g_sim_capture_count;
static int g_sim_send_result;
static atomic_t g_sim_live = ATOMIC_INIT(0);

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
	mutex_lock(&g_sim_hook_mutex);
	old = rcu_replace_pointer(g_sim_hook, fresh, lockdep_is_held(&g_sim_hook_mutex));
	mutex_unlock(&g_sim_hook_mutex);
	/* Returns only when no call of the old hook is in flight. */
	synchronize_rcu();
	kfree(old);
	return 0;
}
EXPORT_SYMBOL(sle_hci_register_zelk_recv_interface);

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

	if (packet == NULL || length > SIM_CAPTURE_MAX)
		return -EINVAL;
	spin_lock_irqsave(&g_sim_capture_lock, flags);
	slot = &g_sim_capture[(g_sim_capture_head + g_sim_capture_count) % SIM_CAPTURE_SLOTS];
	if (g_sim_capture_count == SIM_CAPTURE_SLOTS)
		g_sim_capture_head = (g_sim_capture_head + 1) % SIM_CAPTURE_SLOTS; /* oldest overwritten */
	else
		g_sim_capture_count++;
	slot->len = length;
	memcpy(slot->data, packet, length);
	spin_unlock_irqrestore(&g_sim_capture_lock, flags);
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
		len = min_t(int, slot->len, size);
		memcpy(buf, slot->data, len);
		g_sim_capture_head = (g_sim_capture_head + 1) % SIM_CAPTURE_SLOTS;
		g_sim_capture_count--;
	}
	spin_unlock_irqrestore(&g_sim_capture_lock, flags);
	return len;
}
EXPORT_SYMBOL_GPL(sle_hci_sim_capture_pop);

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
	void *block = kmalloc(size, flags == OSAL_GFP_PROCESS ? GFP_KERNEL : GFP_ATOMIC);

	if (block != NULL)
		atomic_inc(&g_sim_live);
	return block;
}
EXPORT_SYMBOL(osal_kmalloc_vq08);

void osal_kfree_vq08(void *block)
{
	if (block == NULL)
		return;
	atomic_dec(&g_sim_live);
	kfree(block);
}
EXPORT_SYMBOL(osal_kfree_vq08);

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

	spin_lock_irqsave(&l->lock, flags);
	l->flags = flags;
}
EXPORT_SYMBOL(osal_spin_lock_vq08);

void osal_spin_unlock_vq08(osal_spinlock_vq08_t *lock)
{
	struct sim_lock *l = lock->lock;

	spin_unlock_irqrestore(&l->lock, l->flags);
}
EXPORT_SYMBOL(osal_spin_unlock_vq08);

void osal_spin_lock_destroy_vq08(osal_spinlock_vq08_t *lock)
{
	osal_kfree_vq08(lock->lock);
	lock->lock = NULL;
}
EXPORT_SYMBOL(osal_spin_lock_destroy_vq08);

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

static int __init sle_hci_sim_init(void)
{
	pr_info("sle_hci_sim: stand-in SLE HCI driver loaded\n");
	return 0;
}

static void __exit sle_hci_sim_exit(void)
{
	struct sim_hook *hook = rcu_dereference_protected(g_sim_hook, 1);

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
