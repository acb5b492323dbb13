/* The interface quorlan offers another kernel module: that module registers
 * its callbacks and receives a table of SLE operations in return. */
#ifndef ZELK_KMOD_QUORLAN_AZELK_H
#define ZELK_KMOD_QUORLAN_AZELK_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#define QUORLAN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QUORLAN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

struct net_device;

/* The link as the other module sees it. */
typedef struct quorlan_peer_info {
	uint8_t local_addr[6];
	uint8_t peer_type;
	uint8_t peer_addr[6];
} quorlan_peer_info_t;
QUORLAN_STATIC_ASSERT(sizeof(quorlan_peer_info_t) == 13, "peer record is 13 bytes");

/* The other module's callbacks. quorlan calls slots 3, 4 and 6 only. */
typedef struct azelk_ops {
	void (*reserved0)(void);
	void (*reserved1)(void);
	void (*reserved2)(void);
	void (*azelk_switch_link_req)(uint8_t type);
	void (*azelk_switch_link_ack)(const quorlan_peer_info_t *peer, uint8_t type);
	void (*reserved5)(void);
	void (*azelk_sta_event_notify)(const quorlan_peer_info_t *peer, struct net_device *dev, uint8_t status);
} azelk_ops_t;
QUORLAN_STATIC_ASSERT(sizeof(azelk_ops_t) == 7 * sizeof(void (*)(void)), "seven callbacks");

/* The operations quorlan offers, filled in by registration. */
typedef struct sle_ops {
	int (*azelk_sle_get_duty)(uint8_t *duty);
	int (*azelk_sle_get_info)(uint8_t *info); /* 7 bytes: type 0, local address */
	int (*azelk_sle_set_info)(const uint8_t *local, const uint8_t *peer); /* 6 and 7 bytes */
	int (*azelk_sle_switch_link_resp)(uint8_t type);
	int (*azelk_sle_keepalive_event_reply)(uint8_t type);
	int (*azelk_sle_quit)(uint8_t reason);
} sle_ops_t;
QUORLAN_STATIC_ASSERT(sizeof(sle_ops_t) == 6 * sizeof(void (*)(void)), "six operations");

/* Stores the callbacks and fills the operations; 0 when both were given.
 * The callbacks stay in use until zo_nox_azelk_hook_unregister returns. */
int zo_nox_azelk_hook_register(const azelk_ops_t *azelk_ops, sle_ops_t *sle_ops);
/* Empties the table and returns once no call into it is in flight. */
void zo_nox_azelk_hook_unregister(void);

#ifdef __cplusplus
}
#endif

#endif
