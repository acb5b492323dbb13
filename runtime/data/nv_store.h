/* Configuration store: one flat file per host ("sle_conf", "ble_conf") of
 * fixed-length records ("items") at fixed byte offsets, no header, no checksum.
 *
 * Three layers: the file layer (directory, open or create, read and write at
 * an offset), the item table (item id -> file offset) and item access
 * (data_read / data_write on the current file). Above them sit the two
 * process-wide records of the store: the bonding-key store (item 13), shared
 * by the LE and SLE key databases, and the 128-byte reserved record (item 14).
 *
 * Every function may be called from any thread: one store lock serialises
 * item access, the item table, the current file and the in-memory key store;
 * file transfers use pread/pwrite, so no file offset is shared. Log lines are
 * printed under that lock, so a log hook must not call back into the store. */
#ifndef NV_STORE_H
#define NV_STORE_H

#include <assert.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Item ids and their records. */
#define NV_ITEM_BLE_PRODUCT_INFO 9u  /* 75 bytes, "ble_conf" offset 0 */
#define NV_ITEM_SLE_PRODUCT_INFO 10u /* 74 bytes, "sle_conf" offset 0 */
#define NV_ITEM_SMP_KEYS 13u         /* 317 bytes, "sle_conf" 74, "ble_conf" 75 */
#define NV_ITEM_RESERVED 14u         /* 128 bytes, registered in neither file */
#define NV_ITEM_HID_DEVICES 15u      /* 3625 bytes, "sle_conf" 391 (Android SLE library) */

#define NV_BLE_PRODUCT_INFO_LEN 75u
#define NV_SLE_PRODUCT_INFO_LEN 74u
#define NV_SMP_KEY_STORE_LEN 317u
#define NV_RESERVED_LEN 128u
#define NV_HID_DEVICES_LEN 3625u

#define NV_FILE_PATH_MAX 128u /* directory buffer, NUL included */
#define NV_OFFSET_TABLE_ROWS 10u
#define NV_OFFSET_NOT_FOUND 255u /* bgh_get_offset of an unregistered id */

/* Results of the file layer and the item table. */
#define NV_PATH_INVALID 0x80000001u
#define NV_PATH_COPY_FAILED 0x80000004u
#define NV_TABLE_FULL 0xFFFFFFFFu

typedef struct nv_file_ops nv_file_ops_t;

/* One open configuration file. A negative descriptor counts as "not open".
 * Item access goes through the two operations, never the file directly. */
struct nv_file_ops {
    int fd;
    bool (*read)(nv_file_ops_t *file, uint16_t offset, void *buffer, uint16_t length);
    bool (*write)(nv_file_ops_t *file, uint16_t offset, const void *buffer, uint16_t length);
};

typedef struct {
    uint8_t id;
    uint16_t offset;
} nv_offset_entry_t;

/* One bonding-key slot (79 bytes); all zero = empty. Bit 0 of flags marks an
 * SLE entry (flags 0x01), an LE entry has flags 0x80.
 * LE:  peer = bt_addr_t (6 address bytes, type, flags); key = smp_key_base_t.
 * SLE: peer[0] = address type, peer[1..6] = address, peer[7] = 0;
 *      key[0..18] = 16-byte link key and 3 algorithm bytes, key[19..61] = 0. */
typedef struct {
    uint8_t flags;
    uint8_t local_addr[6];
    uint8_t reserved[2];
    uint8_t peer[8];
    uint8_t key[62];
} nv_smp_key_slot_t;

#define NV_SMP_KEY_SLOTS 4u
#define NV_SMP_KEY_FLAG_SLE 0x01u
#define NV_SMP_KEY_FLAG_LE 0x80u

/* Item 13: byte 0 is the write index (the slot written by the last save). */
typedef struct {
    uint8_t write_index;
    nv_smp_key_slot_t slot[NV_SMP_KEY_SLOTS];
} nv_smp_key_store_t;

/* File layer. */
uint32_t bgh_register_file_path(const char *directory);
nv_file_ops_t *bgh_init_config(const char *file_name);
void bgh_release_config_file(nv_file_ops_t *file);
void bgh_set_file_opt(nv_file_ops_t *file);
nv_file_ops_t *bgh_get_file_opt(void);

/* Item table. */
uint32_t bgh_register_nv_offset(uint8_t id, uint16_t offset);
uint32_t bgh_unregister_nv_offset(void);
uint16_t bgh_get_offset(uint8_t id);

/* Item access on the current file: 0 success, 1 failure. */
uint32_t data_read(uint16_t id, uint16_t length, uint16_t *real_length, void *buffer);
uint32_t data_write(uint16_t id, const void *buffer, uint16_t length);

/* Process-wide records. The key store in memory is shared by both hosts'
 * key writers; C++ code that may run beside a writer reads and changes it
 * under runtime::nv::KeyStoreGuard (nv_key_store.h). */
nv_smp_key_store_t *bt_acore_get_smp_keys_global(void);
uint8_t *bt_acore_get_reserve_global(void);
uint16_t get_smp_key_index_config(void);
void set_smp_key_index_config(uint8_t index);
uint32_t bt_acore_get_smp_keys_sync_flash(void *buffer, uint16_t length);
void ble_acore_set_smp_keys_sync_flash(const void *buffer, uint16_t length);
void ble_acore_set_reserved_sync_flash(const void *buffer, uint16_t length);
uint32_t bt_sync_smp_keys_from_file_to_global(void);
uint32_t bt_sync_smp_keys_from_global_to_file(void);
uint32_t bt_get_product_information_sync_flash(uint16_t id, void *buffer, uint16_t length);
/* Returns data_write's result (0 or 1); callers that keep no result ignore it. */
uint32_t bt_set_product_information_sync_flash(uint16_t id, const void *buffer, uint16_t length);
uint32_t bt_acore_set_customize_max_pwr(uint8_t first, uint8_t second);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nv_smp_key_slot_t) == 79, "nv_smp_key_slot_t is 79 bytes");
static_assert(sizeof(nv_smp_key_store_t) == NV_SMP_KEY_STORE_LEN, "nv_smp_key_store_t is 317 bytes");

#endif
