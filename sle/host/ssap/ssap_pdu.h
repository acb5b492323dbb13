/* What every SSAP layer shares: the SLE UUID record and its wire form, the
 * opcodes, control codes and error codes, and the two records that carry
 * reads, writes, value updates and received values between the layers.
 *
 * The PDUs themselves are read and written by the handlers that send and
 * receive them. Multi-byte fields on the wire and in the two records are
 * little endian. */
#ifndef SSAP_PDU_H
#define SSAP_PDU_H

#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "data/bt_uuid.h"
#include "nox_ssap_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opcodes. An answer's opcode is its request's plus 1. */
#define SSAP_OP_ERROR_RSP 1u
#define SSAP_OP_EXCHANGE_INFO_REQ 2u
#define SSAP_OP_EXCHANGE_INFO_RSP 3u
#define SSAP_OP_DISCOVERY_REQ 4u
#define SSAP_OP_DISCOVERY_RSP 5u
#define SSAP_OP_DISCOVERY_BY_UUID_REQ 6u
#define SSAP_OP_DISCOVERY_BY_UUID_RSP 7u
#define SSAP_OP_READ_REQ 8u
#define SSAP_OP_READ_RSP 9u
#define SSAP_OP_READ_BY_UUID_REQ 10u
#define SSAP_OP_READ_BY_UUID_RSP 11u
#define SSAP_OP_WRITE_CMD 12u
#define SSAP_OP_WRITE_REQ 13u
#define SSAP_OP_WRITE_RSP 14u
#define SSAP_OP_NOTIFICATION 15u
#define SSAP_OP_INDICATION 16u
#define SSAP_OP_INDICATION_CFM 17u

/* Control codes (byte 1 of every PDU). */
#define SSAP_CTRL_NONE 0x00u               /* error response */
#define SSAP_CTRL_FRAGMENT 0x03u           /* bits 0-1: a complete PDU; most PDUs carry just this */
#define SSAP_CTRL_MULTI_ENTRY 0x04u        /* read by UUID response: several entries */
#define SSAP_CTRL_ERROR 0x08u              /* the error form of a response */
#define SSAP_CTRL_WRITE_WANT_VALUE 0x20u   /* write request: answer with the stored value */
#define SSAP_CTRL_READ_BY_UUID_MULTI 0x07u /* FRAGMENT | MULTI_ENTRY */
#define SSAP_CTRL_ERROR_FORM 0x0Bu         /* FRAGMENT | ERROR */
#define SSAP_CTRL_WRITE_REQ 0x23u          /* FRAGMENT | WRITE_WANT_VALUE */
/* Exchange info: which of the two fields are present. */
#define SSAP_CTRL_INFO_MTU 0x01u
#define SSAP_CTRL_INFO_VERSION 0x02u
/* Read by UUID request: the form of the UUID that follows. */
#define SSAP_CTRL_UUID_2 0x00u
#define SSAP_CTRL_UUID_16 0x01u
/* Discovery request: bits 0-2 the kind, bits 3-4 the entries asked for,
 * bit 5 reserved. */
#define SSAP_DISC_KIND_MASK 0x07u
#define SSAP_DISC_KIND_SERVICE 1u
#define SSAP_DISC_KIND_PROPERTY 3u
#define SSAP_DISC_MODE_SHIFT 3u
#define SSAP_DISC_MODE_MASK 0x18u
#define SSAP_DISC_MODE_STANDARD 0u
#define SSAP_DISC_MODE_CUSTOM 1u
#define SSAP_DISC_MODE_BOTH 2u
#define SSAP_DISC_RESERVED 0x20u
/* Discovery response: bits 2-3 the body mode; in group mode each group
 * opens with an info byte. */
#define SSAP_BODY_MODE_SHIFT 2u
#define SSAP_BODY_MODE_MASK 0x0Cu
#define SSAP_BODY_UUID_2 0u
#define SSAP_BODY_UUID_16 1u
#define SSAP_BODY_GROUPS 2u
#define SSAP_GROUP_CUSTOM 0x80u
#define SSAP_GROUP_COUNT_MASK 0x7Fu
/* Service entry: the service spans more than its own handle. */
#define SSAP_SERVICE_TYPE_INDICATION_GROUP 2u

/* Error codes. */
#define SSAP_ERR_MALFORMED 1u
#define SSAP_ERR_NOT_SUPPORTED 2u
#define SSAP_ERR_INVALID_HANDLE 4u
#define SSAP_ERR_NO_MEMORY 5u
#define SSAP_ERR_READ_NOT_PERMITTED 6u
#define SSAP_ERR_WRITE_NOT_PERMITTED 7u
#define SSAP_ERR_AUTHENTICATION 8u
#define SSAP_ERR_ENCRYPTION 10u
#define SSAP_ERR_NOT_FOUND 11u
#define SSAP_ERR_NO_VALUE_OF_TYPE 12u
#define SSAP_ERR_MULTIPLE_HANDLES 17u
#define SSAP_ERR_TIMEOUT 0xEEu /* local only: no answer in the transaction time, never sent */

/* Sizes. */
#define SSAP_PROTOCOL_VERSION 0x0101u
#define SSAP_MTU_DEFAULT 251u
#define SSAP_MTU_MAX 1500u
#define SSAP_PDU_MAX 1500u
#define SSAP_UUID_WIRE_SHORT 2u
#define SSAP_UUID_WIRE_FULL 16u
/* Where a 16-bit value sits in the UUID bytes: 14 low, 15 high. */
#define SSAP_UUID_U16_AT 14u

/* The SLE standard base 37 BE A8 80 FC 70 11 EA B7 20 00 00 00 00 00 00. A
 * 16-bit SLE UUID is a record of length 2 holding this base with its value
 * in bytes 14 (low) and 15 (high). */
extern const uint8_t sle_uuid_base[16];

/* Writes a UUID in wire form: length 16 copies the 16 UUID bytes; length 0,
 * 1 or 2 copies that many bytes from UUID byte 14 (so 2 writes the 16-bit
 * value low byte first and 0 writes nothing). dst holds the wire length.
 * 0 on success; any other length writes nothing and returns NOX_ERR_COPY,
 * as does a failed copy. */
uint32_t uuid_put(const bt_uuid_t *uuid, uint8_t *dst);
/* Reads a wire UUID of the given length from src, which holds that many
 * bytes: 2 through uuid_setu2, 16 as stored; any other length gives the
 * all-zero record (length 0, no UUID). 0 on success, NOX_ERR_NULL for a null
 * dst, NOX_ERR_COPY for a null src of length 2 or 16 (dst zeroed). */
uint32_t uuid_get(bt_uuid_t *dst, const uint8_t *src, uint16_t length);
/* The base with value in bytes 14-15, length 2. */
uint32_t uuid_setu2(bt_uuid_t *uuid, uint16_t value);
/* The u16 at UUID bytes 14-15, whatever the length (0 for null). */
uint16_t uuid_getu2(const bt_uuid_t *uuid);
/* True when UUID bytes 0-13 equal the base's, whatever the length byte: such
 * a UUID goes on the wire in 2 bytes. */
bool uuid_check_std_base(const bt_uuid_t *uuid);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

#include <array>
#include <span>

#include "data/byte_io.h"

namespace sle::ssap {

// The header of ssap_property_value_t as an ordinary struct.
struct PropertyValue {
    uint8_t client_id = 0;
    uint8_t opcode = 0;
    uint8_t status = 0;
    uint8_t control = 0;
    std::array<uint8_t, 6> addr{};
    uint16_t request_id = 0;
    uint16_t service_handle = 0;
    bt_uuid_t service_uuid{};
    uint16_t handle = 0;
    bt_uuid_t uuid{};
    uint16_t start_handle = 0;
    uint16_t end_handle = 0;
    uint8_t data_type = 0;
    uint8_t need_rsp = 0;
    uint8_t pending = 0;
};

// The header of ssap_value_pdu_t as an ordinary struct.
struct ValuePdu {
    uint8_t client_id = 0;
    std::array<uint8_t, 6> addr{};
    uint8_t opcode = 0;
    uint8_t status = 0;
    uint8_t control = 0;
    uint16_t handle = 0;
    uint8_t data_type = 0;
};

// Header and value into out (at least 59 + value bytes); the value length
// field is the value's size. False, with out unchanged in meaning, when out
// is too small or the value longer than 65535 bytes.
bool write_property_value(std::span<uint8_t> out, const PropertyValue &h, std::span<const uint8_t> value);
// The header from a record, and a view of its value; false when the record
// is shorter than its header or than the value length it states.
bool read_property_value(std::span<const uint8_t> in, PropertyValue &h, std::span<const uint8_t> &value);
bool write_value_pdu(std::span<uint8_t> out, const ValuePdu &h, std::span<const uint8_t> body);
bool read_value_pdu(std::span<const uint8_t> in, ValuePdu &h, std::span<const uint8_t> &body);

// A UUID in wire form for a builder: 2 bytes (uuid_getu2) when it stands on
// the SLE base, whatever its length byte says, else the 16 bytes as stored.
bool write_wire_uuid(runtime::ByteWriter &w, const bt_uuid_t &uuid);
// Reads a wire UUID of n bytes as uuid_get does (2 or 16; any other n gives
// the empty record); the n bytes are consumed either way. False, consuming
// nothing, when fewer than n bytes are left.
bool read_wire_uuid(runtime::ByteReader &r, size_t n, bt_uuid_t &uuid);

}  // namespace sle::ssap

#endif

#endif
