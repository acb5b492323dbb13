/* The security manager's key material: the process-wide key pair placed in a
 * record, the link key, the DHKey confirm code and its salt, and the debug
 * switch. Every derivation is AES-CMAC in little-endian form
 * (smp_cmac_reverse, full 16-byte result). Scheduler thread. */
#ifndef NOX_SM_KEY_H
#define NOX_SM_KEY_H

#include <stdint.h>

#include "managers/nox_dm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Labels that open the link-key message and the confirm-code message, bytes 0
 * and 1 as they stand in the little-endian message ("lk", "ck"). Protocol
 * constants: both peers of a pairing use the same two. */
#define NOX_SM_LABEL_LINK_KEY_0 0x6Cu
#define NOX_SM_LABEL_LINK_KEY_1 0x6Bu
#define NOX_SM_LABEL_CONFIRM_0 0x63u
#define NOX_SM_LABEL_CONFIRM_1 0x6Bu

/* Message lengths: M and M1 {label, G random, T random, address, address},
 * M2 {value, salt, G io, T io, method, 4 selectors, G psk, T psk, first
 * address, second address}. */
#define NOX_SM_KEY_MSG_LEN 46u
#define NOX_SM_CODE_MSG_LEN 53u

extern uint16_t g_debug_mode;

/* The process-wide private key into private_key, its public key into the own
 * node's public_key (gnode at role 0, tnode otherwise). Nothing is written
 * while no pair could be computed. */
void nox_sm_generate_pub_pri_keys(nox_secu_link_t *record);

/* out = CMAC(dhkey[0..15], M) with the G node's address first. 0; 9 null
 * record or no device link; 12 no memory; 21 a failed copy. out is written
 * only on 0. */
uint32_t nox_sm_link_key_generate(nox_secu_link_t *record, uint8_t out[16]);

/* T = CMAC(dhkey[0..15], M1), out = CMAC(T, M2). 0; 9 null argument; 12 no
 * memory; 21 a failed copy. out is written only on 0. */
uint32_t nox_sm_dhkey_confirm_code_key_generate(const uint8_t random[16], nox_secu_link_t *record,
                                                const uint8_t first[6], const uint8_t second[6], uint8_t out[16]);

/* 16 zero bytes for method 1; any other method leaves salt as it is. */
void nox_sm_get_dhkey_salt(const nox_secu_link_t *record, uint8_t salt[16]);

void nox_sm_debug_mode(uint16_t value);

/* The message builders the derivations use; 0, or 21 when a field does not
 * fit (nothing reliable is then in out). */
uint32_t nox_sm_key_msg_build(uint8_t label0, uint8_t label1, const nox_secu_link_t *record, const uint8_t first[6],
                              const uint8_t second[6], uint8_t out[NOX_SM_KEY_MSG_LEN]);
uint32_t nox_sm_code_msg_build(const uint8_t value[16], const uint8_t salt[16], const nox_secu_link_t *record,
                               const uint8_t first[6], const uint8_t second[6], uint8_t out[NOX_SM_CODE_MSG_LEN]);

/* The G node's and the T node's address of the record's link (local first at
 * role 0, peer first otherwise): 0, or 9 without a device link. */
uint32_t nox_sm_link_addresses(const nox_secu_link_t *record, uint8_t g_addr[6], uint8_t t_addr[6]);

#ifdef __cplusplus
}
#endif

#endif
