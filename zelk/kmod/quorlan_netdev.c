/* The network device "sle", the module's start and stop, and what the core
 * needs of the kernel: locks, the transmit queue, statistics, SRCU. */
#include <linux/etherdevice.h>
#include <linux/module.h>
#include <linux/netdevice.h>
#include <linux/random.h>
#include <linux/rtnetlink.h>
#include <linux/skbuff.h>
#include <linux/spinlock.h>
#include <linux/srcu.h>
#include <asm/unaligned.h>

#include "zelk_compat.h"
#include "quorlan_glue.h"

/* Presents the link as an Ethernet interface and starts and stops the module. A frame from the
   stack passes the core's admission check, gets a four-byte record header and goes to the core for
   sending; received frames are copied into new socket buffers for the stack. The core's state sits
   in the device's private area, and the core reaches locks, queue and counters through the small
   wrappers here. Init sets up locks and queue before the devices and installs the receive hook
   last; cleanup removes the hook first. */
#define QUORLAN_NETDEV_HEADROOM (QUORLAN_ACB_HDR_LEN + QUORLAN_LOGIC_HDR_LEN)

/* Mode 0660 lets the owner and group change the value through sysfs while the module runs;
   azelk_sle_set_info reads it on each call, so a change counts from the next one. */
module_param(zelk_role, int, 0660);
MODULE_PARM_DESC(zelk_role, "0 AP (seek and connect), 1 STA (announce)");
module_param(zelk_mode, int, 0660);
MODULE_PARM_DESC(zelk_mode, "1: do not ask for a link when the local address arrives");

/* The device's private area: the core's state and the two locks. */
struct quorlan_netdev_glue {
	quorlan_netdev_priv_t core;
	spinlock_t tx_lock; /* pending packet, control queue, driver sends */
	spinlock_t rx_lock; /* reassembly */
	/* The way back from the core's state to the net device, used by the queue and counter
	   wrappers; set before registration. */
	struct net_device *dev;
};

/* Set only after register_netdev succeeds and cleared on unload; NULL means there is no interface,
   and the functions here then give up. */
struct net_device *g_quorlan_netdev;

/* The sleepable kind of RCU, because another module's callbacks run inside the read section and
   may sleep. */
DEFINE_STATIC_SRCU(g_quorlan_ops_srcu);

/* Valid only for a priv embedded in this structure; container_of on a free-standing one would
   yield a wild pointer. */
static struct quorlan_netdev_glue *glue_of(quorlan_netdev_priv_t *priv)
{
	return container_of(priv, struct quorlan_netdev_glue, core);
}

int zelk_port_ops_read_enter(void)
{
	return srcu_read_lock(&g_quorlan_ops_srcu);
}

void zelk_port_ops_read_leave(int cookie)
{
	srcu_read_unlock(&g_quorlan_ops_srcu, cookie);
}

/* Sleeps until the read sections already open have ended, so the caller may hold no spinlock and
   may not be inside such a section itself. */
void zelk_port_ops_wait_readers(void)
{
	synchronize_srcu(&g_quorlan_ops_srcu);
}

struct net_device *quorlan_netdev_get(void)
{
	return g_quorlan_netdev;
}

quorlan_netdev_priv_t *quorlan_netdev_priv_get(void)
{
	struct net_device *dev = READ_ONCE(g_quorlan_netdev);

	return dev != NULL ? &((struct quorlan_netdev_glue *)netdev_priv(dev))->core : NULL;
}

/* The saved interrupt state goes to the caller's variable, and the matching unlock must get that
   same value back. */
void quorlan_netdev_tx_lock(quorlan_netdev_priv_t *priv, unsigned long *flags)
{
	spin_lock_irqsave(&glue_of(priv)->tx_lock, *flags);
}

void quorlan_netdev_tx_unlock(quorlan_netdev_priv_t *priv, unsigned long flags)
{
	spin_unlock_irqrestore(&glue_of(priv)->tx_lock, flags);
}

void quorlan_netdev_rx_lock(quorlan_netdev_priv_t *priv, unsigned long *flags)
{
	spin_lock_irqsave(&glue_of(priv)->rx_lock, *flags);
}

void quorlan_netdev_rx_unlock(quorlan_netdev_priv_t *priv, unsigned long flags)
{
	spin_unlock_irqrestore(&glue_of(priv)->rx_lock, flags);
}

/* The stop's bit and the credits the core reads next, and the credits a
 * completion added and the bit the wake reads, are ordered: either the
 * stopper sees the credit or the waker sees the stop. */
void quorlan_netdev_queue_stop(quorlan_netdev_priv_t *priv)
{
	netif_stop_queue(glue_of(priv)->dev);
	smp_mb__after_atomic();
}

void quorlan_netdev_queue_wake(quorlan_netdev_priv_t *priv)
{
	smp_mb();
	if (netif_queue_stopped(glue_of(priv)->dev))
		netif_wake_queue(glue_of(priv)->dev);
}

/* A NULL priv is ignored. The byte count matters for sent packets only; received packets are
   counted in quorlan_netdev_data_r2tcpip. */
void quorlan_netdev_count(quorlan_netdev_priv_t *priv, quorlan_stat_t stat, uint32_t bytes)
{
	struct net_device *dev;

	if (priv == NULL)
		return;
	dev = glue_of(priv)->dev;
	switch (stat) {
	case QUORLAN_STAT_TX_PACKET:
		dev->stats.tx_packets++;
		dev->stats.tx_bytes += bytes;
		break;
	case QUORLAN_STAT_TX_DROP:
		dev->stats.tx_dropped++;
		break;
	case QUORLAN_STAT_RX_DROP:
		dev->stats.rx_dropped++;
		break;
	}
}

static int quorlan_netdev_ndo_open(struct net_device *dev)
{
	struct quorlan_netdev_glue *glue = netdev_priv(dev);

	ZELK_LOG(ZELK_LOG_INFO, "ZELK net device open.\n");
	/* The flag is set before the queue starts, since the admission check would drop a first frame
	   that found the link still down. */
	quorlan_netdev_set_link_flag(&glue->core, 1);
	netif_start_queue(dev);
	return 0;
}

static int quorlan_netdev_ndo_stop(struct net_device *dev)
{
	struct quorlan_netdev_glue *glue = netdev_priv(dev);

	ZELK_LOG(ZELK_LOG_INFO, "ZELK net device stop.\n");
	/* First new frames are refused, then the queue stops, and only then is the core emptied, so
	   nothing is added behind the reset. */
	quorlan_netdev_set_link_flag(&glue->core, 0);
	netif_stop_queue(dev);
	quorlan_netdev_link_reset(&glue->core, 0, 0);
	return 0;
}

struct sk_buff *quorlan_netdev_pack_logic_header(struct net_device *dev, struct sk_buff *skb, uint16_t type)
{
	/* Taken before skb_push, which adds the header to skb->len. A 60-byte frame of type 1 gets the
	   bytes 01 00 3C 00 in front and becomes a 64-byte record. */
	unsigned int frame_len = skb->len;
	u8 *hdr;

	(void)dev;
	/* The headroom the device asks for is a hint to the stack, so a buffer can still arrive with
	   less. The copy replaces the original, which is freed even if copying fails. */
	if (skb_headroom(skb) < QUORLAN_LOGIC_HDR_LEN) {
		struct sk_buff *copy = skb_copy_expand(skb, QUORLAN_LOGIC_HDR_LEN, 0, GFP_ATOMIC);

		dev_kfree_skb_any(skb);
		if (copy == NULL)
			return NULL;
		skb = copy;
	}
	hdr = skb_push(skb, QUORLAN_LOGIC_HDR_LEN);
	put_unaligned_le16(type, hdr);
	put_unaligned_le16((u16)frame_len, hdr + 2);
	return skb;
}

/* Each path frees the buffer and returns NETDEV_TX_OK, drops included; NETDEV_TX_BUSY would make
   the stack send a freed buffer again. */
static netdev_tx_t quorlan_netdev_ndo_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct quorlan_netdev_glue *glue = netdev_priv(dev);

	/* No drop is counted here because the admission check has already done so. */
	if (quorlan_netdev_xmit_admit(&glue->core) != 0) {
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	/* Tested before the header is added, so the length is known to fit its 16-bit field. */
	if (skb->len > QUORLAN_TX_PKT_MAX) {
		quorlan_netdev_count(&glue->core, QUORLAN_STAT_TX_DROP, 0);
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	skb = quorlan_netdev_pack_logic_header(dev, skb, QUORLAN_RECORD_DATA);
	if (skb == NULL) {
		ZELK_LOG(ZELK_LOG_NOTICE, "ZELK SLE tx buffer 0.\n");
		quorlan_netdev_count(&glue->core, QUORLAN_STAT_TX_DROP, 0);
		return NETDEV_TX_OK;
	}
	/* The length covers header and frame. The buffer is freed on the next line, so the core must
	   not keep a pointer into it. */
	quorlan_netdev_xmit_record(&glue->core, skb->data, (uint16_t)skb->len);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

static int quorlan_netdev_ndo_set_mac_address(struct net_device *dev, void *addr)
{
	const struct sockaddr *sa = addr;

	eth_hw_addr_set(dev, (const u8 *)sa->sa_data);
	return 0;
}

static int quorlan_netdev_ndo_do_ioctl(struct net_device *dev, struct ifreq *ifr, int cmd)
{
	(void)dev;
	(void)ifr;
	ZELK_LOG(ZELK_LOG_DEBUG, "ZELK ioctl: command: %x\n.", cmd);
	return 0;
}

static const struct net_device_ops g_quorlan_netdev_ops = {
	.ndo_open = quorlan_netdev_ndo_open,
	.ndo_stop = quorlan_netdev_ndo_stop,
	.ndo_start_xmit = quorlan_netdev_ndo_start_xmit,
	.ndo_set_mac_address = quorlan_netdev_ndo_set_mac_address,
	.ndo_do_ioctl = quorlan_netdev_ndo_do_ioctl,
};

/* alloc_netdev calls this before the core's state is set up, so it touches the net device only.
   ether_setup comes first because it fills in defaults. */
void quorlan_netdev_init(struct net_device *dev)
{
	u8 addr[ETH_ALEN];

	ether_setup(dev);
	dev->netdev_ops = &g_quorlan_netdev_ops;
	/* 5 bytes of ACB header plus 4 of record header make 9, so buffers allocated with this
	   headroom need no copy when the record header is added. */
	dev->needed_headroom = QUORLAN_NETDEV_HEADROOM;
	get_random_bytes(addr, sizeof(addr));
	/* Clears the multicast bit and sets the locally administered bit, as a made-up unicast address
	   needs: 0xFF becomes 0xFE, 0x01 becomes 0x02. */
	addr[0] = (u8)((addr[0] & 0xFC) | 2);
	eth_hw_addr_set(dev, addr);
	ZELK_LOG(ZELK_LOG_INFO, "ZELK netdev initialized.\n");
}

int quorlan_netdev_switch(int on, uint16_t handle)
{
	struct net_device *dev = g_quorlan_netdev;
	struct quorlan_netdev_glue *glue;
	int ret = 0;

	if (dev == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s: ZELK net device NULL!\n", __func__);
		return -EBADF;
	}
	glue = netdev_priv(dev);
	ZELK_LOG(ZELK_LOG_INFO, "%s: ZELK net device switch %d!\n", __func__, on);
	/* Opening and closing a net device require the RTNL lock, which sleeps, so this must be called
	   from process context. */
	rtnl_lock();
	if (on) {
		/* A new link: its handle, fresh credits, nothing left of the last one. */
		quorlan_netdev_link_reset(&glue->core, 1, handle);
		ret = zelk_dev_open(dev);
	} else {
		/* Closing an open device runs quorlan_netdev_ndo_stop, which does the reset for the
		   downward direction. */
		dev_close(dev);
	}
	rtnl_unlock();
	return ret;
}

int quorlan_netdev_set_mac_address(const uint8_t *addr)
{
	struct net_device *dev = g_quorlan_netdev;
	struct sockaddr sa;
	int ret;

	if (dev == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] %s: ZELK net device NULL!\n", __func__);
		return -EBADF;
	}
	memset(&sa, 0, sizeof(sa));
	/* The kernel refuses an address whose family differs from the device type. */
	sa.sa_family = dev->type;
	memcpy(sa.sa_data, addr, ETH_ALEN);
	rtnl_lock();
	ret = zelk_dev_set_mac_address(dev, &sa);
	rtnl_unlock();
	return ret;
}

int quorlan_netdev_data_r2tcpip(const uint8_t *frame, uint16_t len)
{
	struct net_device *dev = g_quorlan_netdev;
	struct sk_buff *skb;

	if (dev == NULL)
		return -EBADF;
	/* The frame is copied, so the caller keeps its buffer. The 2 extra bytes and the 14-byte
	   Ethernet header make 16, which puts the IP header on a four-byte boundary. */
	skb = dev_alloc_skb(len + 2);
	if (skb == NULL) {
		ZELK_LOG_RL(ZELK_LOG_WARNING, "zelk rx: low on mem - packet dropped\n");
		dev->stats.rx_dropped++;
		return -ENOMEM;
	}
	skb_reserve(skb, 2); /* aligns the IP header */
	skb_put_data(skb, frame, len);
	dev->stats.rx_packets++;
	dev->stats.rx_bytes += len;
	skb->dev = dev;
	/* eth_type_trans also pulls the Ethernet header off the buffer, which is why the byte counter
	   uses len. */
	skb->protocol = eth_type_trans(skb, dev);
	zelk_netif_rx(skb);
	return 0;
}

int quorlan_netdev_recv_sle_tm(const uint8_t *data, uint16_t len)
{
	(void)data;
	ZELK_LOG(ZELK_LOG_DEBUG, "%s: len %d\n", __func__, len);
	return 0;
}

/* Failures up to the core's setup undo the earlier steps in reverse and abort the load. From the
   registrations on, a failure is only logged and the module stays loaded. */
static int __init quorlan_netdev_init_module(void)
{
	struct quorlan_netdev_glue *glue;
	struct net_device *dev;
	int ret;

	ZELK_LOG(ZELK_LOG_INFO, "ZELK module init.\n");
	if (quorlan_azelk_init() != 0)
		return -ENOMEM;
	if (quorlan_miscdev_queue_init() != 0) {
		quorlan_azelk_exit();
		return -ENOMEM;
	}
	dev = alloc_netdev(sizeof(struct quorlan_netdev_glue), "sle", NET_NAME_UNKNOWN, quorlan_netdev_init);
	if (dev == NULL) {
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ZELK netdev alloc failed.\n");
		quorlan_miscdev_queue_exit();
		quorlan_azelk_exit();
		return -ENOMEM;
	}
	glue = netdev_priv(dev);
	if (quorlan_netdev_priv_init(&glue->core) != 0) {
		free_netdev(dev);
		quorlan_miscdev_queue_exit();
		quorlan_azelk_exit();
		return -ENOMEM;
	}
	/* Locks and back pointer must be ready before register_netdev, since the interface can be
	   opened as soon as it is registered. */
	spin_lock_init(&glue->tx_lock);
	spin_lock_init(&glue->rx_lock);
	glue->dev = dev;

	ret = register_netdev(dev);
	if (ret != 0) {
		/* The module runs without the interface. */
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ZELK register netdev failed, value %d\n", ret);
		quorlan_netdev_priv_exit(&glue->core);
		free_netdev(dev);
	} else {
		WRITE_ONCE(g_quorlan_netdev, dev);
	}

	ret = quorlan_miscdev_init();
	if (ret != 0)
		ZELK_LOG(ZELK_LOG_ERROR, "[ERROR] ZELK register miscdev failed, value %d\n", ret);
	quorlan_miscdev_tx_register(quorlan_user_msg_recv);
	zelk_debug_init();
	/* Installed last: from here on packets can arrive, and they need the queue, the locks and the
	   device pointer. */
	sle_hci_register_zelk_recv_interface(quorlan_netdev_hci_recv);
	ZELK_LOG(ZELK_LOG_INFO, "ZELK module init done.\n");
	return 0;
}

static void __exit quorlan_netdev_cleanup(void)
{
	struct net_device *dev = g_quorlan_netdev;

	/* First: returns once no hook call is in flight, so none sees the device go. */
	sle_hci_register_zelk_recv_interface(NULL);
	if (dev != NULL) {
		struct quorlan_netdev_glue *glue = netdev_priv(dev);

		/* Unregistering closes an open interface, which still uses the core's state. That state
		   lies inside the net device, so it is emptied after this and before free_netdev. */
		unregister_netdev(dev);
		WRITE_ONCE(g_quorlan_netdev, NULL);
		quorlan_netdev_priv_exit(&glue->core);
		free_netdev(dev);
	}
	quorlan_miscdev_exit();
	zelk_debug_exit();
	/* Last: a proc write in flight above may still queue for the bridge. */
	quorlan_miscdev_queue_exit();
	quorlan_azelk_exit();
}

module_init(quorlan_netdev_init_module);
module_exit(quorlan_netdev_cleanup);

/* The other module needs just these two symbols, as the six operations reach it as pointers in
   sle_ops. Linking to the symbols also keeps this module loaded while the other one is. */
EXPORT_SYMBOL(zo_nox_azelk_hook_register);
EXPORT_SYMBOL(zo_nox_azelk_hook_unregister);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("IP network interface over one SLE link");
