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
#include "managers/nox_manager.h"
#include "nox_database.h"
#include "nox_sm_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nox_aa_cfm;
/* Stops the security manager's timers and its event table, keeping the
 * records. */
void nox_sm_done(void);

/* Local security parameters, callable from any thread. The set copies bytes
 * 0 to 10 and the bonding, MITM and bit-3 fields of the flags byte (its other
 * bits stay): 0, 9 null parameters, 5 while no stack exists (nothing
 * written). The get takes one consistent copy: 0, or 5 with *out untouched. */
uint32_t nox_sm_set_security_params(const nox_sm_security_params_t *params);
uint32_t nox_sm_get_security_params(nox_sm_security_params_t *out);

/* Entry points for the service layer; they copy and post. The pairing start
 * raises event 2 with status 8 at once when it cannot post. The recovery
 * returns 0 posted, 5 copy failed, 22 no memory. */
void nox_sm_pairing_start(const sle_addr_t *peer);
uint32_t nox_sm_recover_key(const nox_sm_key_t *keys, uint8_t count);
/* Removal: one peer (event 1 {handle, peer, status}: the link's handle and 0
 * for a connected peer, which is disconnected; 0xFFFF and 0 for a peer
 * without link; 0 and 1 without record; status 8 at once when the address
 * cannot be copied), every record (connected peers disconnected; no event),
 * or every record's state back to 0 (records, keys and bindings stay). */
void nox_sm_pairing_remove(const sle_addr_t *peer);
void nox_sm_pairing_remove_all(void);
void nox_sm_set_all_unpaired(void);

/* Posted handlers (scheduler thread); each owns and frees its argument. */
void nox_sm_pairing_start_core(fsm_inst_t *inst, uint8_t event, void *peer);
/* The block {u8 count; count x nox_sm_key_t}, wiped when freed. */
void nox_sm_recover_key_core(fsm_inst_t *inst, uint8_t event, void *block);
/* Sends the encrypt-block command for a nox_aa_encrypt_block_req_t;
 * nox_sm_cmd_encrypt_block_free is its fallback: both wipe the record. */
void nox_sm_cmd_encrypt_block(fsm_inst_t *inst, uint8_t event, void *request);
void nox_sm_cmd_encrypt_block_free(fsm_inst_t *inst, uint8_t event, void *request);
void nox_sm_pairing_remove_core(fsm_inst_t *inst, uint8_t event, void *peer);
void nox_sm_pairing_remove_all_core(fsm_inst_t *inst, uint8_t event, void *arg);
void nox_sm_set_all_unpaired_core(fsm_inst_t *inst, uint8_t event, void *arg);
/* Pairing of a record that is not paired yet (state 0). */
void nox_sm_pairing_start_unpaired(nox_secu_link_t *record);

/* Queries by connection handle, through the record bound to it. */
uint8_t nox_sm_link_is_authenticated(uint16_t conn_handle);
uint8_t nox_sm_link_is_encrypted(uint16_t conn_handle);

/* Frees the record's pairing work values (both nodes) and clears them. */
void nox_sm_link_temp_var_free(nox_secu_link_t *record);
/* One work value of a node (16 bytes): wiped, freed and its pointer
 * cleared; nothing when the pointer is null already. */
#define NOX_SM_NODE_VALUE_LEN 16u
void nox_sm_node_value_free(uint8_t **value);

/* Event 0-3 to slots 0-3 of the module-5 table; the record is the caller's. */
void nox_sm_exter_cbk(uint8_t event, void *record);
/* Posts enable encryption for the record's link and marks the record's
 * encryption pending: 0, 9 null record or no link, 12 no memory, 21 copy
 * failure. */
uint32_t nox_sm_enable_encryption(nox_secu_link_t *record);
uint32_t nox_sm_encryption_param_req_reply(const nox_secu_link_t *record);
uint32_t nox_sm_encryption_param_req_negative_reply(uint16_t conn_handle);
/* Timers. The link timer ("NOX_SM_Link", 30 s) is (re)started with every
 * PDU the manager sends while pairing a bound record; its expiry resets the
 * record's wait and releases the link unless the record is paired. The
 * retry timer ("NOX_SM_R+"): job 0 (re)starts it, job 1 clears the interval
 * and stops it, job 2 stops it. nox_sm_timer_rtx is the expiry of both
 * (event 1 with the link timer's cell, event 2). */
void nox_sm_timer_link_restart(nox_secu_link_t *record);
void nox_sm_timer_repeated_attempts(uint8_t job);
void nox_sm_timer_rtx(fsm_inst_t *inst, uint8_t event, void *cell);
/* Test-only: while set, link timers cannot be started. */
void nox_sm_timer_fail_start_for_test(int fail);
/* The receiver of incoming security PDUs; the packet belongs to the caller. */
void nox_sm_data_recv(uint8_t event, const nox_sm_packet_t *packet);
/* Test-only: hook called with every packet nox_sm_data_recv receives, during
 * the call; null removes it. */
void nox_sm_set_data_recv_hook_for_test(void (*hook)(const nox_sm_packet_t *packet));
void nox_sm_encrypt_block_cbk(const struct nox_aa_cfm *cfm);
void nox_sm_encrypt_param_req_cbk(const struct nox_aa_cfm *cfm);
void nox_sm_encrypt_param_req_reply_cbk(const struct nox_aa_cfm *cfm);
void nox_sm_encrypt_change_cbk(const struct nox_aa_cfm *cfm);

#ifdef __cplusplus
}
#endif

#endif
