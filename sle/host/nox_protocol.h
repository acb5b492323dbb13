/* Numbers of the SLE controller protocol and of the host's own bookkeeping,
 * named once for the whole host and for the simulated controller
 * (tests/sim), which sees this header alone: packet indicators, command
 * opcodes and the op_index that tells the command queue which event ends a
 * command, event codes, confirmation types, link states. Module ids are
 * part of the exported interface (nox_types.h). Plain macros, so that C, C++
 * switch labels and constant expressions all take them. */
#ifndef NOX_PROTOCOL_H
#define NOX_PROTOCOL_H

#include "nox_types.h"

/* Packet indicators on the controller node (byte 0 of every packet). */
#define SLE_PKT_COMMAND 0xA1u
#define SLE_PKT_EVENT 0xA2u
#define SLE_PKT_ACB 0xA3u
#define SLE_PKT_ICB 0xA4u
/* Indicator, u16 code word (opcode, event code or handle word), u16 length. */
#define SLE_PKT_HEADER_LEN 5u

/* Command opcodes. */
#define NOX_OP_READ_BUFFER_SIZE 0x0402u
#define NOX_OP_SET_PUBLIC_ADDR 0x0405u
#define NOX_OP_GET_PUBLIC_ADDR 0x0406u
#define NOX_OP_RESET 0x0408u
#define NOX_OP_READ_AFL_SIZE 0x040Au /* accept-filter list */
#define NOX_OP_CLEAR_AFL 0x040Bu
#define NOX_OP_ADD_AFL 0x040Cu
#define NOX_OP_REMOVE_AFL 0x040Du
#define NOX_OP_READ_LOCAL_CS_CAPS 0x040Eu /* channel sounding */
#define NOX_OP_READ_REMOTE_CS_CAPS 0x040Fu
#define NOX_OP_SET_CS_PARAMS 0x0410u
#define NOX_OP_SET_CS_ENABLE 0x0411u
#define NOX_OP_READ_LOW_LATENCY_PARAM 0x0412u
#define NOX_OP_RF_RX_START 0x0481u /* factory RF test */
#define NOX_OP_RF_TX_START 0x0482u
#define NOX_OP_RF_TRX_END 0x0483u
#define NOX_OP_SET_ADV_PARAMS 0x0C02u /* announce */
#define NOX_OP_SET_ADV_DATA 0x0C03u
#define NOX_OP_SET_SCAN_RSP_DATA 0x0C04u
#define NOX_OP_SET_ADV_ENABLE 0x0C05u
#define NOX_OP_READ_MAX_ADV_DATA_LEN 0x0C06u
#define NOX_OP_READ_ADV_SETS_NUM 0x0C07u
#define NOX_OP_REMOVE_ADV_SET 0x0C08u
#define NOX_OP_CLEAR_ADV_SETS 0x0C09u
#define NOX_OP_SET_SCAN_PARAMS 0x1001u /* seek */
#define NOX_OP_SET_SCAN_ENABLE 0x1002u
#define NOX_OP_CREATE_CONNECTION 0x1401u
#define NOX_OP_CREATE_CONNECTION_CANCEL 0x1402u
#define NOX_OP_DISCONNECT 0x1403u
#define NOX_OP_READ_REMOTE_FEATURES 0x1801u
#define NOX_OP_READ_REMOTE_VERSION 0x1802u
#define NOX_OP_SET_DATA_LEN 0x1804u
#define NOX_OP_SET_PHY 0x1806u
#define NOX_OP_CONNECTION_UPDATE 0x1807u
#define NOX_OP_UPDATE_REPLY 0x1808u
#define NOX_OP_SET_MCS 0x180Au
#define NOX_OP_READ_REMOTE_RSSI 0x180Cu
#define NOX_OP_SET_ACB_EVT_PARAM 0x1811u
#define NOX_OP_CONTROLLER_DATA 0x1812u
#define NOX_OP_SET_LOW_LATENCY 0x18FFu
#define NOX_OP_ENCRYPT_BLOCK 0x1C01u
#define NOX_OP_ENABLE_ENCRYPTION 0x1C03u
#define NOX_OP_ENCRYPT_PARAM_REPLY 0x1C05u
#define NOX_OP_ENCRYPT_PARAM_NEG_REPLY 0x1C06u
#define NOX_OP_READ_CRYPTO_ALGO 0x1C07u

/* Event codes. The completion events of some commands carry the command's
 * opcode as their code. */
#define NOX_EVT_COMMAND_STATUS 0x0001u
#define NOX_EVT_COMMAND_COMPLETE 0x0002u
#define NOX_EVT_DATA_LEN_CHANGE 0x0003u
#define NOX_EVT_ADV_TERMINATED 0x0004u
#define NOX_EVT_DISCONNECTION 0x0005u
#define NOX_EVT_UPDATE_REQUEST 0x0007u
#define NOX_EVT_COMPLETED_PACKETS 0x0009u
#define NOX_EVT_ENCRYPT_PARAM_REQ 0x000Eu
#define NOX_EVT_ENCRYPTION_CHANGE 0x0011u
#define NOX_EVT_LOW_LATENCY 0x0013u
#define NOX_EVT_CONTROLLER_DATA 0x0014u
#define NOX_EVT_IQ_REPORT 0x004Au
#define NOX_EVT_GLP_REPORT 0x004Bu
#define NOX_EVT_CONNECTION NOX_OP_CREATE_CONNECTION
#define NOX_EVT_REMOTE_FEATURES NOX_OP_READ_REMOTE_FEATURES
#define NOX_EVT_REMOTE_VERSION NOX_OP_READ_REMOTE_VERSION
#define NOX_EVT_SET_PHY NOX_OP_SET_PHY
#define NOX_EVT_CONNECTION_UPDATE NOX_OP_CONNECTION_UPDATE
#define NOX_EVT_ADV_REPORT 0x180Bu
#define NOX_EVT_ACB_EVT_PARAM NOX_OP_SET_ACB_EVT_PARAM
#define NOX_EVT_DFR_REPORT 0xFCAAu
/* The disconnect reason of a connection the host ends on its own side only:
 * its peer came back on another handle, or the host connects to it again,
 * before the controller reported the connection's end. */
#define NOX_DISC_REASON_HOST_ENDED 0x16u
/* Raised inside the host for a command that ended in error (refused or
 * timed out), never received; also the opcode such a command is left with. */
#define NOX_HCI_OPCODE_ERROR 0xEEu

/* op_index of a queued command: bits 0-14 the opcode; bit 15 set when an
 * expected event is given in bits 16-23, NOX_HCI_EVT_ANY_OPCODE meaning the
 * event whose code is the opcode. Without bit 15 a Command Complete ends it. */
#define NOX_HCI_OP_EXPECT_EVENT 0x8000u
#define NOX_HCI_EVT_ANY_OPCODE 255u
#define NOX_OPCODE_OF(op_index) ((uint16_t)((op_index)&0x7FFFu))
#define NOX_OPIDX_AWAIT(opcode, event) ((uint32_t)(opcode) | NOX_HCI_OP_EXPECT_EVENT | ((uint32_t)(event) << 16))
#define NOX_OPIDX_AWAIT_OWN(opcode) NOX_OPIDX_AWAIT(opcode, NOX_HCI_EVT_ANY_OPCODE)

/* Confirmation types: the slot of the confirmation table under which a
 * command's result, or an event turned into a result, reaches its manager. */
#define NOX_CFM_SET_ADV_PARAMS 0u
#define NOX_CFM_SET_ADV_DATA 1u
#define NOX_CFM_SET_ADV_ENABLE 2u
#define NOX_CFM_READ_ADV_DATA_LEN 3u
#define NOX_CFM_READ_ADV_SETS_NUM 4u
#define NOX_CFM_REMOVE_ADV_SET 5u
#define NOX_CFM_CLEAR_ADV_SETS 6u
#define NOX_CFM_ADV_TERMINATED 7u
#define NOX_CFM_SET_SCAN_PARAMS 8u
#define NOX_CFM_SET_SCAN_ENABLE 9u
#define NOX_CFM_CONNECT_CREATE 10u
#define NOX_CFM_CONNECT_CANCEL 11u
#define NOX_CFM_DISCONNECT 12u
#define NOX_CFM_UPDATE_REQUEST 13u
#define NOX_CFM_CONNECT_UPDATE 14u
#define NOX_CFM_LOW_LATENCY 15u
#define NOX_CFM_READ_LOW_LATENCY_PARAM 16u
#define NOX_CFM_FREE_17 17u /* no handler and no raiser */
#define NOX_CFM_READ_REMOTE_RSSI 18u
#define NOX_CFM_READ_REMOTE_FEATURES 19u
#define NOX_CFM_READ_REMOTE_VERSION 20u
#define NOX_CFM_READ_AFL_SIZE 21u
#define NOX_CFM_CLEAR_AFL 22u
#define NOX_CFM_ADD_AFL 23u
#define NOX_CFM_REMOVE_AFL 24u
#define NOX_CFM_SET_PHY 25u
#define NOX_CFM_SET_ACB_EVT_PARAM 26u
#define NOX_CFM_READ_BUFFER_SIZE 27u
#define NOX_CFM_SET_PUBLIC_ADDR 28u
#define NOX_CFM_GET_PUBLIC_ADDR 29u
#define NOX_CFM_SET_DATA_LEN 30u
#define NOX_CFM_DATA_LEN_CHANGE 31u
#define NOX_CFM_ADV_REPORT 32u
#define NOX_CFM_CONTROLLER_DATA_SENT 33u
#define NOX_CFM_CONTROLLER_DATA_IN 34u
#define NOX_CFM_ENCRYPT_BLOCK 35u
#define NOX_CFM_FREE_36 36u /* no handler and no raiser */
#define NOX_CFM_ENCRYPT_PARAM_REQ 37u
#define NOX_CFM_ENCRYPT_PARAM_REPLY 38u
#define NOX_CFM_ENCRYPT_PARAM_NEG_REPLY 39u
#define NOX_CFM_READ_CRYPTO_ALGO 40u
#define NOX_CFM_ENCRYPTION_CHANGE 41u
#define NOX_CFM_GENERAL_EVENT 42u
#define NOX_CFM_RESET 43u
#define NOX_CFM_TYPES 44u /* size of the confirmation table */
#define NOX_CFM_NONE 44u  /* the command wants no confirmation: its result goes to the event tables */

/* Link states of a device link. */
#define NOX_LINK_CONNECTED 0u
#define NOX_LINK_CONNECTING 1u
#define NOX_LINK_DISCONNECTED 2u

/* Security PDUs, carried as controller data {u16 handle; u16 opcode; u8
 * payload length; payload}: the pairing phase, the authentication values and
 * the fail PDU. */
#define NOX_SM_OP_PAIRING_START 0x0133u
#define NOX_SM_OP_PAIRING_REQ 0x0134u
#define NOX_SM_OP_PAIRING_RSP 0x0135u
#define NOX_SM_OP_PAIRING_CFM 0x0136u
#define NOX_SM_OP_PAIRING_INIT_INFO 0x0137u
#define NOX_SM_OP_AUTH_FIRST 0x0138u
#define NOX_SM_OP_AUTH_LAST 0x0142u
#define NOX_SM_OP_FAIL 0x01FFu

#endif
