/* Security records an application hands to the security manager or receives
 * in its module-5 table. */
#ifndef NOX_SM_API_H
#define NOX_SM_API_H

#include <assert.h>
#include <stdint.h>

#include "nox_database.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Local security parameters (12 bytes). */
typedef struct {
    uint8_t io_ability;
    uint8_t reserved;
    uint8_t oob_flag;
    uint8_t key_size;
    uint8_t option0;
    uint8_t option1;
    uint8_t algo_mask[4];
    uint8_t psk_flag;
    uint8_t flags; /* bits 0-1 bonding, bit 2 MITM, bit 3 further requirement */
} nox_sm_security_params_t;

/* Pairing status of module-5 events 0, 1 and 3. */
typedef struct __attribute__((packed)) {
    uint16_t conn_handle;
    sle_addr_t peer;
    uint8_t status;
} nox_sm_pair_status_t;

/* Event 2, authentication complete. The tail stays zero. */
typedef struct __attribute__((packed)) {
    uint16_t conn_handle;
    sle_addr_t peer;
    uint8_t status;
    uint8_t link_key[16];
    uint8_t crypt;
    uint8_t key_deriv;
    uint8_t integr_chk;
    uint8_t bond;
    uint8_t reserved[2];
} nox_sm_auth_result_t;

/* The module-5 table. The records live for the call only. Slot 4 is never
 * called by the security manager. */
typedef struct {
    void (*pairing_start)(const nox_sm_pair_status_t *status);
    void (*pairing_remove)(const nox_sm_pair_status_t *status);
    void (*authentication_complete)(const nox_sm_auth_result_t *result);
    void (*encrypt_complete)(const nox_sm_pair_status_t *status);
    void (*recover_key)(const nox_sm_key_t *keys, uint8_t count);
} nox_sm_cbks_t;

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_sm_security_params_t) == 12, "security parameters are 12 bytes");
static_assert(sizeof(nox_sm_pair_status_t) == 10, "pairing status record is 10 bytes");
static_assert(sizeof(nox_sm_auth_result_t) == 32, "authentication result is 32 bytes");
static_assert(sizeof(nox_sm_cbks_t) == 5 * sizeof(void (*)(void)), "module-5 table is five pointers");

#endif
