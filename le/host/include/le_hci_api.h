/* The records that cross between the LE host core, the controller transport
 * adapter and the SDK: the LE device address, the transport operations, the
 * receive block handed to a transport at start-up and the received-packet
 * buffer. Plain C11; the functions behind them are internal to the host. */
#ifndef LE_HCI_API_H
#define LE_HCI_API_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* LE device address. addr is least significant byte first; type 0 public,
 * 1 random, 2 public identity, 3 random identity; flags bit 0: LE transport.
 * All zero means no address. */
typedef struct {
    uint8_t addr[6];
    uint8_t type;
    uint8_t flags;
} bt_addr_t;

/* A received controller packet: one heap block of length + 4 bytes. data
 * begins with the H4 type byte (0x04 event, 0x02 ACL, 0x03 SCO); offset is 0
 * when the block is handed over. The receiver owns the block from then on. */
typedef struct {
    uint16_t length; /* bytes in data */
    uint16_t offset; /* read offset into data */
    uint8_t data[];
} ble_hci_rx_buf_t;

/* Made once by the core and handed to every transport's start-up: the
 * transport calls recv for each packet it reads, from its own thread. */
typedef struct {
    uint32_t reserved; /* 0 */
    uint32_t (*recv)(uint32_t tl_id, ble_hci_rx_buf_t *buf);
} hci_receive_block_t;

/* Operations of one controller transport, in this order. The table belongs
 * to the registrant and must outlive the registration. */
typedef struct {
    /* Called once at registration; 0 stands for LE and BR/EDR capable. */
    uint8_t (*get_type)(uint32_t tl_id);
    /* Called on the scheduler thread; non-zero refuses the registration. */
    uint32_t (*startup)(uint32_t tl_id, hci_receive_block_t *recv, void *local, void *arg);
    /* Called when the controller record is removed for good. */
    void (*shutdown)(uint32_t tl_id);
    /* Writes one complete H4 packet; the core frees the packet afterwards. */
    uint32_t (*send)(uint32_t tl_id, uint8_t *packet, uint32_t length, void *extra);
    uint32_t (*start_sco)(uint32_t tl_id);
    void (*stop_sco)(uint32_t tl_id);
} hci_tl_ops_t;

/* The key block of one bonded peer, as the configuration store keeps it.
 * Values are least significant byte first. */
typedef struct {
    uint8_t key_size;  /* encryption key size of the pairing */
    uint8_t key_flags; /* 0x01 Secure Connections, 0x02 authenticated, 0x04 local LTK
                          distributed, 0x08 peer LTK known, 0x10 local signing key
                          distributed, 0x20 peer signing key received, 0x40 local IRK
                          distributed, 0x80 peer IRK received */
    uint16_t div;      /* local diversifier */
    uint8_t ltk[16];   /* the peer's LTK, or the Secure Connections LTK */
    uint16_t ediv;     /* the peer's EDIV */
    uint8_t rand[8];   /* the peer's Rand */
    uint8_t irk[16];   /* the peer's IRK */
    uint8_t root[16];  /* random bits this peer's local LTK and EDIV come from */
} smp_key_base_t;

/* One stored LE key record: the peer's address and its key block. */
typedef struct {
    bt_addr_t peer;
    smp_key_base_t keys;
} hci_le_keys_t;

#ifdef __cplusplus
}
#endif

static_assert(sizeof(smp_key_base_t) == 62, "smp_key_base_t is 62 bytes");
static_assert(offsetof(smp_key_base_t, div) == 2, "smp_key_base_t div at 2");
static_assert(offsetof(smp_key_base_t, ltk) == 4, "smp_key_base_t ltk at 4");
static_assert(offsetof(smp_key_base_t, ediv) == 20, "smp_key_base_t ediv at 20");
static_assert(offsetof(smp_key_base_t, rand) == 22, "smp_key_base_t rand at 22");
static_assert(offsetof(smp_key_base_t, irk) == 30, "smp_key_base_t irk at 30");
static_assert(offsetof(smp_key_base_t, root) == 46, "smp_key_base_t root at 46");
static_assert(sizeof(hci_le_keys_t) == 70, "hci_le_keys_t is 70 bytes");
static_assert(offsetof(hci_le_keys_t, keys) == 8, "hci_le_keys_t key block at 8");
static_assert(sizeof(bt_addr_t) == 8, "bt_addr_t is 8 bytes");
static_assert(sizeof(ble_hci_rx_buf_t) == 4, "ble_hci_rx_buf_t has a 4-byte header");
static_assert(offsetof(ble_hci_rx_buf_t, data) == 4, "ble_hci_rx_buf_t bytes follow the header");
static_assert(sizeof(hci_tl_ops_t) == 6 * sizeof(void *), "hci_tl_ops_t is six function slots");
static_assert(sizeof(hci_receive_block_t) == 2 * sizeof(void *), "hci_receive_block_t is two machine words");

#endif
