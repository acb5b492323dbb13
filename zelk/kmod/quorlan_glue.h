/* Calls between the module's kernel-only files. */
#ifndef ZELK_KMOD_QUORLAN_GLUE_H
#define ZELK_KMOD_QUORLAN_GLUE_H

#include <linux/netdevice.h>
#include <linux/skbuff.h>

#include "quorlan_core.h"

/* Ties the kernel-only files together: bridge messages written to the control device reach the
   core through a registered callback of this type, and the queue calls enclose the device's own
   init and exit. */
typedef int (*quorlan_miscdev_recv_t)(const uint8_t *msg, uint16_t len);

void quorlan_miscdev_tx_register(quorlan_miscdev_recv_t recv);
int quorlan_miscdev_queue_init(void);
void quorlan_miscdev_queue_exit(void);
int quorlan_miscdev_init(void);
void quorlan_miscdev_exit(void);

int zelk_debug_init(void);
void zelk_debug_exit(void);

/* Takes over skb; the caller continues with the returned buffer, and NULL means the original is
   already freed. */
struct sk_buff *quorlan_netdev_pack_logic_header(struct net_device *dev, struct sk_buff *skb, uint16_t type);
int quorlan_netdev_recv_sle_tm(const uint8_t *data, uint16_t len);
void quorlan_netdev_init(struct net_device *dev);

#endif
