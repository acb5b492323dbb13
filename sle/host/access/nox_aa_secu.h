/* The access adapter's security and transmission parts: the encryption
 * commands of the security manager with their event table, controller data
 * (the container of the security manager's PDUs) in both directions, and the
 * relays between the ACB data path and the transmission manager. Everything
 * runs on the scheduler thread. */
#ifndef NOX_AA_SECU_H
#define NOX_AA_SECU_H

#include <assert.h>
#include <stdint.h>

#include "hci/nox_hci_data.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Requests handed in by the security manager's posted handlers, which keep
 * ownership. Every command that takes a key zeroes the request's key bytes,
 * whatever happens to the command. */
typedef struct __attribute__((packed)) {
    uint8_t key[16];
    uint8_t plaintext[16];
    uint8_t flag;
} nox_aa_encrypt_block_req_t;

typedef struct __attribute__((packed)) {
    uint16_t conn_handle;
    uint8_t key[16];
    uint8_t algo[3]; /* encryption, key-derivation and integrity-check selections */
} nox_aa_enable_encryption_req_t;

typedef struct __attribute__((packed)) {
    uint16_t conn_handle;
    uint8_t key[16];
    uint8_t algo[2];
} nox_aa_encrypt_param_reply_req_t;

typedef struct __attribute__((packed)) {
    uint16_t conn_handle;
} nox_aa_encrypt_param_neg_reply_req_t;

/* A security PDU carried as controller data, both directions; on the wire
 * it is payload_len + 5 bytes. */
typedef struct __attribute__((packed)) {
    uint16_t conn_handle;
    uint16_t opcode;
    uint8_t payload_len;
    uint8_t payload[];
} nox_sm_packet_t;

#define NOX_SM_PACKET_HEAD 5u

/* Security commands; results arrive as confirmations 35, 38, 39 and 40, and
 * for enable encryption as the encryption-change event (confirmation 41). */
void nox_aa_encrypt_block(nox_aa_encrypt_block_req_t *request);
void nox_aa_enable_encryption(nox_aa_enable_encryption_req_t *request);
void nox_aa_encrypt_param_req_reply(nox_aa_encrypt_param_reply_req_t *request);
void nox_aa_encrypt_param_req_negative_reply(const nox_aa_encrypt_param_neg_reply_req_t *request);

/* Rows of the security event table (0x000E -> 37, 0x0011 -> 41). */
void nox_aa_encrypt_param_req_cbk(void *arg);
void nox_aa_encrypt_change_cbk(void *arg);
void nox_sm_reg_cbk(void);
void nox_sm_unreg_cbk(void);

/* Transmission part. */
/* Hands a record of connection data to the data path, which owns it from
 * then on; callable from any thread (it only posts). */
uint32_t nox_access_trans_async_data_send(nox_acb_data_t *record);
/* The same for the connection of that generation (nox_hci_conn_generation):
 * dropped when that connection ends before the data path takes it. */
uint32_t nox_access_trans_async_data_send_for(nox_acb_data_t *record, uint8_t generation);
/* Registers the transmission manager's receiver of whole records. */
void nox_access_trans_acb_data_handler_reg(nox_acb_data_handler_t handler);
/* The transmission manager's side of the busy and idle relays, registered
 * by its init; registering also connects the relays to the data path. The
 * table must outlive the host. */
typedef struct {
    uint32_t (*send_busy)(uint16_t conn_handle, uint8_t state);
    uint32_t (*buffer_idle)(void);
} nox_aa_trans_upper_t;
void nox_access_trans_reg_upper(const nox_aa_trans_upper_t *upper);
/* Relays of the data path's reports (state 0 idle, 1 busy, 2 full). */
uint32_t nox_aa_trans_data_send_busy(uint16_t conn_handle, uint8_t state);
void nox_aa_trans_data_buffer_idle(void);
/* Queues the first payload_len + 5 bytes of the record as 0x1812 (result:
 * confirmation 33) and frees the record. */
void nox_aa_controller_data_send(nox_sm_packet_t *record);
/* Row of the transmission event table (0x0014 -> 34). */
void nox_tm_controller_data_cbk(void *arg);
void nox_tm_reg_hci_cbk(void);
void nox_tm_unreg_hci_cbk(void);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_aa_encrypt_block_req_t) == 33, "encrypt block request is 33 bytes");
static_assert(sizeof(nox_aa_enable_encryption_req_t) == 21, "enable encryption request is 21 bytes");
static_assert(sizeof(nox_aa_encrypt_param_reply_req_t) == 20, "parameter request reply is 20 bytes");
static_assert(sizeof(nox_aa_encrypt_param_neg_reply_req_t) == 2, "negative reply is 2 bytes");
static_assert(sizeof(nox_sm_packet_t) == 5, "controller-data head is 5 bytes");

#endif
