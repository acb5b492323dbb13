/* The controller transport adapter: the controller node (SLE_DEVICE_NODE,
 * default "/dev/veksle"; a Unix SOCK_SEQPACKET socket path is connected to
 * instead of opened), the receive and processing threads, "nlmsg_queue" and
 * the receive dispatcher. */
#ifndef NOX_ADAPTER_H
#define NOX_ADAPTER_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "nox_protocol.h"
#include "sched/fsm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SLE_MAX_PACKET 2100u
#define SLE_NLMSG_QUEUE_DEPTH 1024u
#define SLE_DEFAULT_DEVICE_NODE "/dev/veksle"

/* A received packet: the buff_t head without head room, then the bytes. */
typedef struct {
    uint16_t end;
    uint16_t offset;
    uint8_t data[];
} nox_hci_rx_buf_t;

/* A received event on its way to the HCI layer: {transport id; heap copy of
 * the bytes behind the indicator; end of that copy}. The handler it is
 * posted to owns the block and the bytes. */
typedef struct {
    uintptr_t transport;
    uint8_t *data;
    uint8_t *end;
} nox_hci_evt_block_t;

/* Where the receive dispatcher posts each kind of packet on hci_fsminst:
 * events (a nox_hci_evt_block_t, internal list, ahead of queued data) and
 * ACB and ICB data (the nox_hci_rx_buf_t, head included, external ring).
 * The HCI layer registers it before the node is opened; without it received
 * packets are dropped. The handlers own what they are given, also when the
 * scheduler calls them without an instance.
 *
 * mark (may be null) sees every event and ACB packet on the processing
 * thread, in the order they were read, before it is posted: the packet's
 * type and its bytes after the type byte. For ACB data its result is kept in
 * the consumed type byte, the byte just before the data the handler gets:
 * events overtake queued data, and the mark tells the handler what the
 * packet's connection was when it was read. */
typedef struct {
    fsm_handler_t event;
    fsm_handler_t acb_data;
    fsm_handler_t icb_data;
    uint8_t (*mark)(uint8_t type, const uint8_t *packet, size_t length);
} nox_adapter_recv_t;

/* The HCI state-machine instance, created once by nox_hci_fsm_inst. */
extern fsm_inst_t *hci_fsminst;

/* The table must outlive the adapter. */
void nox_adapter_reg_recv(const nox_adapter_recv_t *handlers);
uint32_t nox_adapter_init(void);
uint32_t nox_adapter_deinit(void);
uint32_t sle_adapter_hci_send_data(const uint8_t *packet, uint16_t length);
uint32_t sle_adapter_ioctl(uint32_t request, void *arg);
int sle_adapter_get_file_handle(void);
void nox_hci_fsm_inst(void);
/* Takes ownership of buffer; returns 1. */
uint32_t hci_tl_recv_data_buff(uintptr_t transport, nox_hci_rx_buf_t *buffer);
uint32_t sle_check_hci_data_ready(void);
uint32_t sle_file_node_init(void);
/* 1 on the scheduler thread (known once the first init has run). */
int nox_on_schedule_thread(void);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_hci_rx_buf_t) == 4, "received-packet head is 4 bytes");

#endif
