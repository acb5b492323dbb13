/* The control device /dev/vekquorlan toward the bridge, with its queue of
 * messages for the bridge, on the platform device "quorlan_soc". */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/skbuff.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "zelk_compat.h"
#include "quorlan_glue.h"

/* Carries messages both ways between the core and a user-space bridge. A write is copied into
   kernel memory and passed to the registered receiver before it returns; messages from the core
   are queued as socket buffers, and read and poll take them from there. The spinlock guards the
   queue and the ready flag, which opens the queue on probe and closes it on remove. The queue has
   its own init and exit because it must exist before the device and outlast it. A platform device
   and driver pair with equal names triggers the probe that creates the device node. */
struct quorlan_miscdev {
	struct miscdevice misc;
	struct sk_buff_head rx_queue; /* under lock, not the queue's own */
	osal_spinlock_vq08_t lock;
	bool ready;                   /* between probe and remove, under lock */
	wait_queue_head_t rx_wait;
	quorlan_miscdev_recv_t recv;
};

static struct quorlan_miscdev g_quorlan_miscdev;
/* These two flags let quorlan_miscdev_exit undo just what was registered, even after a failed
   init. */
static bool g_pdev_registered;
static bool g_pdrv_registered;

/* Pairs with the READ_ONCE in quorlan_miscdev_write. While the receiver is NULL, writes are
   accepted and their data discarded. */
void quorlan_miscdev_tx_register(quorlan_miscdev_recv_t recv)
{
	WRITE_ONCE(g_quorlan_miscdev.recv, recv);
}

static int rx_push(const uint8_t *data, uint16_t len)
{
	struct quorlan_miscdev *md = &g_quorlan_miscdev;
	struct sk_buff *skb;
	u32 qlen;

	/* The buffer is allocated and filled before the lock is taken, which keeps the hold short, and
	   GFP_ATOMIC does not sleep. */
	skb = alloc_skb(len, GFP_ATOMIC);
	if (skb == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s: alloc_skb fail!", __func__);
		return -ENOMEM;
	}
	if (memcpy_s_vq08(skb_put(skb, len), len, data, len) != 0) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s:%d memcpy fail! data len=%d\r\n", __func__, __LINE__, len);
		kfree_skb(skb);
		return -EINVAL;
	}
	/* Limit and append under one lock, so concurrent senders cannot pass it. */
	osal_spin_lock_vq08(&md->lock);
	/* Before probe no device exists to read the message, and after remove the queue has been
	   purged, so a late append would stay there unread. */
	if (!md->ready) {
		osal_spin_unlock_vq08(&md->lock);
		kfree_skb(skb);
		return -ENODEV;
	}
	/* The length is sampled before the append, so the same value still tells the outcome after the
	   unlock: one below the limit was appended, at the limit it was not and the buffer is freed
	   here. */
	qlen = skb_queue_len(&md->rx_queue);
	if (qlen < QUORLAN_USER_QUEUE_MAX)
		__skb_queue_tail(&md->rx_queue, skb);
	osal_spin_unlock_vq08(&md->lock);
	if (qlen >= QUORLAN_USER_QUEUE_MAX) {
		ZELK_LOG_RL(ZELK_LOG_ERROR, "[ERROR] %s:%d sle rx queue too large! qlen=%d\r\n", __func__, __LINE__,
			    qlen);
		kfree_skb(skb);
		/* A full queue wakes the reader too, so that it drains. */
		wake_up_interruptible(&md->rx_wait);
		return -EINVAL;
	}
	wake_up_interruptible(&md->rx_wait);
	return 0;
}

int quorlan_miscdev_rx(const uint8_t *data, uint16_t len)
{
	ZELK_LOG(ZELK_LOG_DEBUG, "%s len:%d\r\n", __func__, len);
	return rx_push(data, len);
}

static int quorlan_miscdev_open(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	ZELK_LOG(ZELK_LOG_INFO, "%s\n", __func__);
	return 0;
}

static int quorlan_miscdev_release(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	ZELK_LOG(ZELK_LOG_INFO, "%s\n", __func__);
	return 0;
}

static long quorlan_miscdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)file;
	(void)cmd;
	(void)arg;
	ZELK_LOG(ZELK_LOG_DEBUG, "%s\n", __func__);
	return 0;
}

static ssize_t quorlan_miscdev_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	/* Read once, so the NULL check and the call below use the same pointer. */
	quorlan_miscdev_recv_t recv = READ_ONCE(g_quorlan_miscdev.recv);
	uint8_t *data;

	(void)file;
	(void)ppos;
	if (buf == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s buf is NULL\r\n", __func__);
		return -EINVAL;
	}
	if (count > QUORLAN_USER_MSG_MAX) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s buf len is too large!\r\n", __func__);
		return -EINVAL;
	}
	if (recv == NULL)
		return count;
	data = osal_kmalloc_vq08(count, OSAL_GFP_PROCESS);
	if (data == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s kmalloc fail\r\n", __func__);
		return -ENOMEM;
	}
	if (copy_from_user(data, buf, count) != 0) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s copy_from_user from bt is err\r\n", __func__);
		osal_kfree_vq08(data);
		return -EFAULT;
	}
	/* One write is one message. The receiver's result is not passed on, so the bridge sees its
	   full count even for a refused message. The buffer is freed on return, so the receiver must
	   copy what it keeps. */
	recv(data, (uint16_t)count);
	osal_kfree_vq08(data);
	return count;
}

/* Hands out at most one message per call and does not block: an empty queue gives 0 at once, and a
   bridge that wants to wait uses poll. */
static ssize_t quorlan_miscdev_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct quorlan_miscdev *md = &g_quorlan_miscdev;
	struct sk_buff *skb;
	size_t n;
	ssize_t ret;

	(void)file;
	(void)ppos;
	ZELK_LOG(ZELK_LOG_DEBUG, "enter %s count:%d\r\n", __func__, (int)count);
	osal_spin_lock_vq08(&md->lock);
	/* The buffer leaves the queue before the copy because copy_to_user may sleep, which the
	   spinlock forbids. */
	skb = __skb_dequeue(&md->rx_queue);
	osal_spin_unlock_vq08(&md->lock);
	if (skb == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s rx_queue is null\r\n", __func__);
		return 0;
	}
	n = min_t(size_t, count, skb->len);
	if (copy_to_user(buf, skb->data, n) != 0) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s copy_to_user err\r\n", __func__);
		ret = -EFAULT;
	} else {
		ret = (ssize_t)n;
	}
	/* The bytes are consumed either way. */
	skb_pull(skb, n);
	/* A short read keeps the rest: a 10-byte message read with count 4 returns 4, and the other 6
	   bytes go back to the head, ahead of later messages. */
	if (skb->len > 0) {
		osal_spin_lock_vq08(&md->lock);
		__skb_queue_head(&md->rx_queue, skb);
		osal_spin_unlock_vq08(&md->lock);
	} else {
		ZELK_LOG(ZELK_LOG_DEBUG, "%s skb len is 0\r\n", __func__);
		kfree_skb(skb);
	}
	ZELK_LOG(ZELK_LOG_DEBUG, "out %s len:%d\r\n", __func__, (int)n);
	return ret;
}

static __poll_t quorlan_miscdev_poll(struct file *file, poll_table *wait)
{
	struct quorlan_miscdev *md = &g_quorlan_miscdev;
	__poll_t mask = EPOLLOUT | EPOLLWRNORM;

	/* Registering on the wait queue comes before the queue is tested; a message pushed in between
	   then still wakes the poller. Writing is reported as possible at all times. */
	poll_wait(file, &md->rx_wait, wait);
	osal_spin_lock_vq08(&md->lock);
	if (!skb_queue_empty(&md->rx_queue))
		mask |= EPOLLIN | EPOLLRDNORM;
	osal_spin_unlock_vq08(&md->lock);
	return mask;
}

static const struct file_operations g_quorlan_miscdev_fops = {
	.owner = THIS_MODULE,
	.open = quorlan_miscdev_open,
	.release = quorlan_miscdev_release,
	.unlocked_ioctl = quorlan_miscdev_ioctl,
	.write = quorlan_miscdev_write,
	.read = quorlan_miscdev_read,
	.poll = quorlan_miscdev_poll,
	.llseek = noop_llseek,
};

static int quorlan_probe(struct platform_device *pdev)
{
	struct quorlan_miscdev *md = &g_quorlan_miscdev;
	int ret;

	(void)pdev;
	md->misc.minor = MISC_DYNAMIC_MINOR;
	md->misc.name = "vekquorlan";
	md->misc.fops = &g_quorlan_miscdev_fops;
	md->misc.mode = 0600; /* the bridge runs as root */
	ret = misc_register(&md->misc);
	ZELK_LOG(ZELK_LOG_INFO, "%s quorlan_miscdev_register ret:%d\r\n", __func__, ret);
	/* The queue opens only once the device node exists; if registration fails, rx_push keeps
	   answering -ENODEV. */
	if (ret == 0) {
		osal_spin_lock_vq08(&md->lock);
		md->ready = true;
		osal_spin_unlock_vq08(&md->lock);
	}
	return ret;
}

static int quorlan_remove(struct platform_device *pdev)
{
	struct quorlan_miscdev *md = &g_quorlan_miscdev;

	(void)pdev;
	ZELK_LOG(ZELK_LOG_INFO, "%s:%d in\r\n", __func__, __LINE__);
	/* The node goes first so that no new open arrives. The flag and the purge share one lock hold,
	   so no push can slip in between and leave a message behind. Pollers are then woken to look
	   again. */
	misc_deregister(&md->misc);
	ZELK_LOG(ZELK_LOG_INFO, "quorlan_miscdev_unregister sle device have removed\r\n");
	osal_spin_lock_vq08(&md->lock);
	md->ready = false;
	__skb_queue_purge(&md->rx_queue);
	osal_spin_unlock_vq08(&md->lock);
	wake_up_interruptible_all(&md->rx_wait);
	return 0;
}

/* The platform device is static, so there is no memory to free, but the driver core warns about a
   device without a release function. */
static void quorlan_release(struct device *dev)
{
	(void)dev;
	ZELK_LOG(ZELK_LOG_INFO, "%s in\r\n", __func__);
}

static struct platform_device g_quorlan_pdev = {
	.name = "quorlan_soc",
	.id = 0,
	.dev = {
		.release = quorlan_release,
	},
};

static struct platform_driver g_quorlan_pdrv = {
	.probe = quorlan_probe,
	.remove = quorlan_remove,
	.driver = {
		.name = "quorlan_soc",
		.owner = THIS_MODULE,
	},
};

int quorlan_miscdev_queue_init(void)
{
	struct quorlan_miscdev *md = &g_quorlan_miscdev;

	skb_queue_head_init(&md->rx_queue);
	init_waitqueue_head(&md->rx_wait);
	return osal_spin_lock_init_vq08(&md->lock);
}

/* Must follow the last possible push, because rx_push takes this lock even when the device is
   gone. */
void quorlan_miscdev_queue_exit(void)
{
	osal_spin_lock_destroy_vq08(&g_quorlan_miscdev.lock);
}

int quorlan_miscdev_init(void)
{
	int ret;

	ZELK_LOG(ZELK_LOG_INFO, "%s enter\r\n", __func__);
	/* With the device present, registering the driver matches the two by name and runs
	   quorlan_probe. A failing probe does not make the driver registration fail, so 0 from here
	   does not prove that the node exists; the probe's own log line tells. */
	ret = platform_device_register(&g_quorlan_pdev);
	ZELK_LOG(ZELK_LOG_INFO, "%s register sle soc device, ret:%d\r\n", __func__, ret);
	if (ret != 0)
		return ret;
	g_pdev_registered = true;
	ret = platform_driver_register(&g_quorlan_pdrv);
	ZELK_LOG(ZELK_LOG_INFO, "%s register platform sle driver, ret:%d\r\n", __func__, ret);
	if (ret != 0) {
		/* Nothing stays half-registered. */
		platform_device_unregister(&g_quorlan_pdev);
		g_pdev_registered = false;
		return ret;
	}
	g_pdrv_registered = true;
	return 0;
}

void quorlan_miscdev_exit(void)
{
	ZELK_LOG(ZELK_LOG_INFO, "%s enter\r\n", __func__);
	/* The driver is still bound at this point, so removing the device runs quorlan_remove and
	   empties the queue. */
	if (g_pdev_registered) {
		platform_device_unregister(&g_quorlan_pdev);
		g_pdev_registered = false;
		ZELK_LOG(ZELK_LOG_INFO, "%s unregister quorlan soc device\r\n", __func__);
	}
	if (g_pdrv_registered) {
		platform_driver_unregister(&g_quorlan_pdrv);
		g_pdrv_registered = false;
		ZELK_LOG(ZELK_LOG_INFO, "%s unregister platform quorlan driver\r\n", __func__);
	}
}
