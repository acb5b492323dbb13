/* The two host utilities that reach the SLE controller: random bytes and the
 * packet send entry. The SLE transport adapter fills the registration point
 * when it starts; until then (and whenever it fails) random bytes come from
 * the operating system and sends fail. */
#ifndef RUNTIME_BTH_HW_H
#define RUNTIME_BTH_HW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BTH_RANDOM_IOCTL 0xFFAAu
#define BTH_RANDOM_MAX_BYTES 32u
/* hci_data_send with no adapter registered. */
#define BTH_HCI_SEND_NO_ADAPTER 0x80006004u

typedef struct {
    /* The node's descriptor; above 0 while it is open. */
    int (*get_file_handle)(void);
    /* ioctl on the node: 0, or an error number. BTH_RANDOM_IOCTL fills 32 bytes. */
    uint32_t (*ioctl)(uint32_t request, void *arg);
    /* One write of one complete SLE packet: 0, or an error code. */
    uint32_t (*hci_send_data)(const uint8_t *packet, uint16_t length);
} bth_sle_adapter_ops_t;

/* The table must stay valid until it is replaced; null unregisters. */
void bth_register_sle_adapter(const bth_sle_adapter_ops_t *ops);

/* Fills min(bits / 8, 32) bytes with random bytes; a null buffer does nothing. */
void bth_random(void *buffer, uint32_t bits);
/* Hands one complete SLE packet (the low 16 bits of length) to the adapter. */
uint32_t hci_data_send(const uint8_t *packet, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
