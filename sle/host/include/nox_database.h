/* Local device store: the local device record (item 10 of "sle_conf") and
 * the SLE bonding keys in the key store shared with the LE host (item 13). */
#ifndef NOX_DATABASE_H
#define NOX_DATABASE_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NOX_PRODUCT_INFO_LEN 74u
#define NOX_NAME_FIELD_LEN 68u
#define NOX_KEY_SLOTS 4u
#define NOX_STORE_DEINIT_RESULT 7u

/* The local device record, the exact image of item 10. */
typedef struct {
    uint8_t addr[6];
    uint8_t name[NOX_NAME_FIELD_LEN];
} nox_product_information_t;

/* A bonding key exchanged with the security manager and the service layer. */
typedef struct __attribute__((packed)) {
    uint8_t peer_type;
    uint8_t peer_addr[6];
    uint8_t link_key[16];
    uint8_t crypt;
    uint8_t key_deriv;
    uint8_t integr_chk;
} nox_sm_key_t;

BT_EXPORT uint32_t nox_file_store_init(void);
BT_EXPORT uint32_t nox_file_store_deinit(void);
BT_EXPORT uint32_t nox_sync_config_from_file_to_global(void);
BT_EXPORT uint32_t nox_sync_product_information_global_to_file(void);
BT_EXPORT uint32_t nox_get_product_information_sync_flash(void *buffer, uint16_t length);
BT_EXPORT uint32_t nox_set_product_information_sync_flash(const void *buffer, uint16_t length);

BT_EXPORT nox_product_information_t *nox_get_product_information_config(void);
BT_EXPORT nox_product_information_t *nox_acore_get_local_addr(void);
BT_EXPORT uint8_t *nox_database_get_addr(void);
BT_EXPORT uint8_t *nox_database_get_name(void);
BT_EXPORT uint32_t nox_database_set_addr(const uint8_t address[6]);
BT_EXPORT uint32_t nox_database_set_name(const uint8_t *name, uint8_t length);
BT_EXPORT void nox_set_product_information_sync_global(const void *source, uint32_t length);
BT_EXPORT uint32_t nox_product_information_data_write(const void *source, uint16_t length);
BT_EXPORT uint32_t nox_product_information_data_read(void *destination, uint16_t length);

BT_EXPORT void nox_save_sm_key(const nox_sm_key_t *entry);
BT_EXPORT uint32_t nox_acore_set_nv_sm_key(const nox_sm_key_t *entry, const uint8_t local_addr[6]);
BT_EXPORT uint32_t nox_acore_set_nv_sm_key_by_index(const nox_sm_key_t *entry, const uint8_t local_addr[6],
                                                    uint8_t slot);
/* out holds NOX_KEY_SLOTS entries; *count is always set. */
BT_EXPORT void nox_get_sm_keys(nox_sm_key_t *out, uint8_t *count);
BT_EXPORT uint32_t nox_acore_get_bonded_device(sle_addr_t *out, uint16_t *count);
BT_EXPORT void nox_acore_remove_sm_key(const nox_sm_key_t *entry);
BT_EXPORT void nox_acore_delete_sm_keys(void);
BT_EXPORT uint8_t sle_get_save_smp_keys_mode(void);
BT_EXPORT void sle_set_save_smp_keys_mode(uint8_t mode);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_product_information_t) == NOX_PRODUCT_INFO_LEN, "item 10 is 74 bytes");
static_assert(sizeof(nox_sm_key_t) == 26, "nox_sm_key_t is 26 packed bytes");

#endif
