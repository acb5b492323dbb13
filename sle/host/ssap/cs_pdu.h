/* cs PDU buffers, value PDUs and the error response.
 *
 * Every PDU the host sends is built in a packet buffer from cs_pdu_new, whose
 * head room leaves space for the transmission-manager frame header and the
 * HCI packet header, and handed to the protocol's sender through
 * cs_pdu_tl_send. The sender owns the buffer from then on.
 *
 * Value PDU (opcode 15 notification, 16 indication), little-endian:
 *   u8 opcode; u8 control 3; u16 handle; u16 value length n; n value bytes,
 * n cut to the smaller of the link's MTU - 3 and 1494, so that no value PDU
 * exceeds the 1500 bytes a receiver takes.
 * Error response: 01 00, request opcode, u16 handle, u8 code.
 *
 * Scheduler thread only. */
#ifndef CS_PDU_H
#define CS_PDU_H

#include <stdint.h>

#include "data/buff.h"
#include "ssap/cs_db.h"
#include "ssap/cs_tl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CS_PDU_HEADROOM 12u
#define CS_PDU_KIND 1u
#define CS_VALUE_PDU_HEAD 6u
#define CS_VALUE_MAX 1494u /* 1500 - CS_VALUE_PDU_HEAD */
#define CS_ERROR_RSP_LEN 6u

/* The data of a new zero-filled PDU buffer of length bytes, or null. */
uint8_t *cs_pdu_new(uint16_t length);

/* The buffer of a PDU that cs_pdu_new made. */
static inline buff_t *cs_pdu_buff(uint8_t *pdu) {
    return (buff_t *)(void *)(pdu - (BUFF_HEADER_SIZE + CS_PDU_HEADROOM));
}

/* Hands the buffer to the send function of the link's protocol and returns
 * its result; without one the buffer is freed (NOX_ERR_FAIL). */
uint32_t cs_pdu_tl_send(buff_t *buffer, cs_tl_t *link);
/* Builds a value PDU and sends it through cs_tl_trans_init with the flags. */
void cs_general_write_req(cs_tl_t *link, uint16_t handle, const cs_value_t *value, uint8_t opcode, uint8_t flags);
/* cs_general_write_req with the item's handle and value for every link of the
 * list in status 2, or for the one link when it is. */
void cs_item_value_send(list_t *links, const cs_item_t *item, uint8_t opcode, uint8_t flags);
void cs_item_value_send_by_tl(cs_tl_t *link, const cs_item_t *item, uint8_t opcode, uint8_t flags);
/* Sends the error response at once, without a transaction. */
void cs_pdu_error_rsp(cs_tl_t *link, uint8_t request_op, uint16_t handle, uint8_t code);

#ifdef __cplusplus
}
#endif

#endif
