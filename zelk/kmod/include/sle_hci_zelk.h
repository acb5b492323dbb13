/* What quorlan uses of the kernel SLE HCI driver: the receive hook, the send
 * call and the driver's OS layer. */
#ifndef ZELK_KMOD_SLE_HCI_ZELK_H
#define ZELK_KMOD_SLE_HCI_ZELK_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sees every packet from the controller, indicator byte first: 0 leaves it
 * to the driver, 1 takes it. */
typedef int (*sle_hci_zelk_recv_t)(uint8_t *packet, uint16_t length);

/* Installs the hook; NULL removes it and returns once no hook call is in
 * flight. */
int sle_hci_register_zelk_recv_interface(sle_hci_zelk_recv_t hook);
/* Sends one complete ACB packet; never sleeps, keeps packets in order. */
int sle_hci_recv_from_zelk(uint8_t *packet, uint16_t length);

/* Allocation flags of the OS layer. */
#define OSAL_GFP_PROCESS 8 /* may sleep */
#define OSAL_GFP_ATOMIC 2  /* transmit, control and hook paths */

void *osal_kmalloc_vq08(unsigned long size, unsigned int flags);
void osal_kfree_vq08(void *block);

/* Opaque records: the driver allocates the object behind them at init. */
typedef struct osal_spinlock_vq08 {
	void *lock;
} osal_spinlock_vq08_t;

typedef struct osal_atomic_vq08 {
	void *atomic;
} osal_atomic_vq08_t;

int osal_spin_lock_init_vq08(osal_spinlock_vq08_t *lock);
void osal_spin_lock_vq08(osal_spinlock_vq08_t *lock); /* irq-safe */
void osal_spin_unlock_vq08(osal_spinlock_vq08_t *lock);
void osal_spin_lock_destroy_vq08(osal_spinlock_vq08_t *lock);

int osal_atomic_init_vq08(osal_atomic_vq08_t *atomic);
void osal_atomic_set_vq08(osal_atomic_vq08_t *atomic, int value);
int osal_atomic_read_vq08(osal_atomic_vq08_t *atomic);
void osal_atomic_add_vq08(osal_atomic_vq08_t *atomic, int value);
int osal_atomic_dec_return_vq08(osal_atomic_vq08_t *atomic);
void osal_atomic_destroy_vq08(osal_atomic_vq08_t *atomic);

unsigned long osal_get_jiffies_vq08(void);

/* Bounded copy and fill, destination size first; non-zero is a failure. */
int memcpy_s_vq08(void *dest, size_t dest_max, const void *src, size_t count);
int memset_s_vq08(void *dest, size_t dest_max, int c, size_t count);

#ifdef __cplusplus
}
#endif

#endif
