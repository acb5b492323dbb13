/* The few kernel interfaces that differ between Linux 4.9 and 6.1. The module
 * is written against 6.1; the older side is kept to these lines. */
#ifndef ZELK_KMOD_ZELK_COMPAT_H
#define ZELK_KMOD_ZELK_COMPAT_H

#include <linux/etherdevice.h>
#include <linux/netdevice.h>
#include <linux/poll.h>
#include <linux/proc_fs.h>
#include <linux/version.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
#define ZELK_PROC_OPS(name, open_fn, release_fn, read_fn, write_fn)                                      \
	static const struct proc_ops name = {                                                            \
		.proc_open = open_fn, .proc_release = release_fn, .proc_read = read_fn, .proc_write = write_fn, \
	}
#else
/* Before 5.6 proc files take a file_operations, which has an owner field to pin the module;
   proc_ops has none. */
#define ZELK_PROC_OPS(name, open_fn, release_fn, read_fn, write_fn)                                      \
	static const struct file_operations name = {                                                     \
		.owner = THIS_MODULE, .open = open_fn, .release = release_fn, .read = read_fn, .write = write_fn, \
	}
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 0, 0)
/* Both calls gained an extended-ack argument in 5.0; passing NULL means no detailed error text is
   wanted. */
#define zelk_dev_open(dev) dev_open(dev, NULL)
#define zelk_dev_set_mac_address(dev, sa) dev_set_mac_address(dev, sa, NULL)
#else
#define zelk_dev_open(dev) dev_open(dev)
#define zelk_dev_set_mac_address(dev, sa) dev_set_mac_address(dev, sa)
#endif

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 15, 0)
/* Newer kernels supply this helper and make dev_addr read-only to drivers, so callers must go
   through it rather than write the field. */
static inline void eth_hw_addr_set(struct net_device *dev, const u8 *addr)
{
	memcpy(dev->dev_addr, addr, ETH_ALEN);
}
#endif

#if LINUX_VERSION_CODE < KERNEL_VERSION(4, 16, 0)
/* Older kernels have no separate poll mask type, so the plain POLL bits serve under the newer
   names. */
typedef unsigned int __poll_t;
#define EPOLLIN POLLIN
#define EPOLLRDNORM POLLRDNORM
#define EPOLLOUT POLLOUT
#define EPOLLWRNORM POLLWRNORM
#endif

/* From the driver's receive context: any context on 6.1, process context on 4.9. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 18, 0)
#define zelk_netif_rx(skb) netif_rx(skb)
#else
/* Plain netif_rx on these kernels does not run the pending softirq when called from process
   context; the _ni variant does. */
#define zelk_netif_rx(skb) netif_rx_ni(skb)
#endif

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 1, 0)
/* Any message argument is dropped and the expression's own text is shown instead, so static_assert
   works with or without one. */
#define static_assert(expr, ...) _Static_assert(expr, #expr)
#endif

#endif
