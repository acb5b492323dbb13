/* What the stand-in of the kernel SLE HCI driver offers tests beyond the
 * driver's own interface: packets into the receive hook, and the packets
 * the module sent. */
#ifndef TESTS_SIM_KMOD_SLE_HCI_SIM_H
#define TESTS_SIM_KMOD_SLE_HCI_SIM_H

#include <linux/types.h>

/* Runs the hook on a packet from the "controller": 1 taken, 0 not, -ENOENT
 * without hook. */
int sle_hci_sim_inject(uint8_t *packet, uint16_t length);
/* Takes the oldest captured packet into buf: its length, 0 when none;
 * -EMSGSIZE, and the packet stays, when size is smaller than it. */
int sle_hci_sim_capture_pop(uint8_t *buf, uint16_t size);
/* Blocks of the OS layer still allocated. */
int sle_hci_sim_live_allocations(void);
/* What sle_hci_recv_from_zelk returns from now on. */
void sle_hci_sim_set_send_result(int result);

#endif
