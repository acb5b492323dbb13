/* The two host utilities that reach the controllers: random bytes and the
 * SLE packet send entry. The SLE transport adapter fills its registration
 * point when it starts, the LE adapter its random source; random bytes come
 * from the first open node (SLE, then LE), else (and whenever it fails) from
 * the operating system; SLE sends fail without an adapter. */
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

/* The LE controller node as a random source. */
typedef struct {
    /* The node's descriptor; above 0 while it is open. */
    int (*get_file_handle)(void);
    /* ioctl on the node: 0, or an error number. BTH_RANDOM_IOCTL fills 32 bytes. */
    uint32_t (*ioctl)(uint32_t request, void *arg);
} bth_le_random_ops_t;

/* The table must stay valid until it is replaced; null unregisters. */
void bth_register_le_random(const bth_le_random_ops_t *ops);

/* Fills min(bits / 8, 32) bytes with random bytes; a null buffer does
 * nothing. Never hands out an area the source left all zero. */
void bth_random(void *buffer, uint32_t bits);
/* Hands one complete SLE packet (the low 16 bits of length) to the adapter. */
uint32_t hci_data_send(const uint8_t *packet, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
