/* The security manager's side of the access adapter's security part: the
 * module-5 events, the encryption requests it posts and the confirmations
 * of the encryption commands. Scheduler thread unless a function says it
 * only posts. */
#ifndef NOX_SM_H
#define NOX_SM_H

#include <assert.h>
#include <stdint.h>

#include "access/nox_aa_secu.h"
#include "managers/nox_dm.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nox_aa_cfm;
typedef struct __attribute__((packed)) {
    uint16_t conn_handle;
    sle_addr_t peer;
    uint8_t status;
} nox_sm_pair_status_t;

/* Event 0-3 to slots 0-3 of the module-5 table; the record is the caller's. */
void nox_sm_exter_cbk(uint8_t event, void *record);
/* Posts enable encryption for the record's link: 0, 9 null record or no
 * link, 12 no memory, 21 copy failure. */
uint32_t nox_sm_enable_encryption(const nox_secu_link_t *record);
uint32_t nox_sm_encryption_param_req_reply(const nox_secu_link_t *record);
uint32_t nox_sm_encryption_param_req_negative_reply(uint16_t conn_handle);
void nox_sm_timer_repeated_attempts(uint8_t job);
/* The receiver of incoming security PDUs; the packet belongs to the caller. */
void nox_sm_data_recv(uint8_t event, const nox_sm_packet_t *packet);
void nox_sm_encrypt_block_cbk(const struct nox_aa_cfm *cfm);
void nox_sm_encrypt_param_req_cbk(const struct nox_aa_cfm *cfm);
void nox_sm_encrypt_param_req_reply_cbk(const struct nox_aa_cfm *cfm);
void nox_sm_encrypt_change_cbk(const struct nox_aa_cfm *cfm);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_sm_pair_status_t) == 10, "pairing status record is 10 bytes");

#endif
