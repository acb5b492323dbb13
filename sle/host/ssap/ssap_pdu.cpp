// SSAP formats shared by client and server: the SLE UUID record with its
// wire form, and the two records that the SSAP layers hand to each other.
#include "ssap/ssap_pdu.h"

#include <cstring>

#include "bounds_checked.h"
#include "nox_types.h"
#include "os/bt_log.h"

using runtime::ByteReader;
using runtime::ByteWriter;

extern "C" {

// Converts UUIDs between the bt_uuid_t record and their wire bytes, and packs and unpacks two
// records that are each a fixed header followed by a variable run of bytes. A short UUID is the
// base with a 16-bit value laid over its last two bytes; read_wire_uuid builds it through
// uuid_setu2, and uuid_get in turn relies on read_wire_uuid. The record writers and readers list
// the same fields in the same order, so a field added, moved or resized in one must change in its
// twin and in the header length constant.
const uint8_t sle_uuid_base[16] = {0x37, 0xBE, 0xA8, 0x80, 0xFC, 0x70, 0x11, 0xEA,
                                   0xB7, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

uint32_t uuid_put(const bt_uuid_t *uuid, uint8_t *dst) {
    if (uuid == nullptr || dst == nullptr) {
        BT_LOGE("[uuid put]memcpy_s fail\n");
        return NOX_ERR_NULL;
    }
    if (uuid->len == SSAP_UUID_WIRE_FULL) {
        if (memcpy_s(dst, SSAP_UUID_WIRE_FULL, uuid->uuid, SSAP_UUID_WIRE_FULL) != 0) {
            BT_LOGE("uuid put memcpy fail\n");
            return NOX_ERR_COPY;
        }
        return NOX_OK;
    }
    if (uuid->len == 0) return NOX_OK;
    // A short UUID is its value bytes from byte 14 on: more than 2 of them
    // would read past the record.
    if (uuid->len > SSAP_UUID_WIRE_SHORT || memcpy_s(dst, uuid->len, uuid->uuid + SSAP_UUID_U16_AT, uuid->len) != 0) {
        BT_LOGE("[uuid put]memcpy_s fail\n");
        return NOX_ERR_COPY;
    }
    return NOX_OK;
}

uint32_t uuid_setu2(bt_uuid_t *uuid, uint16_t value) {
    if (uuid == nullptr) return NOX_ERR_NULL;
    // The whole base goes in first and the value then overlays its tail, so nothing of an earlier
    // UUID survives. Value 0x2A05 leaves 05 in byte 14 and 2A in byte 15.
    memcpy_s(uuid->uuid, sizeof(uuid->uuid), sle_uuid_base, sizeof(sle_uuid_base));
    runtime::ByteWriter(std::span<uint8_t>(uuid->uuid + SSAP_UUID_U16_AT, 2)).u16le(value);
    uuid->len = SSAP_UUID_WIRE_SHORT;
    return NOX_OK;
}

uint32_t uuid_get(bt_uuid_t *dst, const uint8_t *src, uint16_t length) {
    if (dst == nullptr) return NOX_ERR_NULL;
    if (length != SSAP_UUID_WIRE_SHORT && length != SSAP_UUID_WIRE_FULL) {
        memset_s(dst, sizeof(*dst), 0, sizeof(*dst));
        return NOX_OK;
    }
    // A null src becomes an empty reader, so the read below fails for lack of bytes and the
    // pointer is not followed.
    ByteReader r({src, src == nullptr ? 0u : length});
    if (!sle::ssap::read_wire_uuid(r, length, *dst)) {
        memset_s(dst, sizeof(*dst), 0, sizeof(*dst));
        BT_LOGE("uuid get memcpy fail\n");
        return NOX_ERR_COPY;
    }
    return NOX_OK;
}

uint16_t uuid_getu2(const bt_uuid_t *uuid) {
    if (uuid == nullptr) return 0;
    uint16_t v = 0;
    runtime::ByteReader(std::span<const uint8_t>(uuid->uuid + SSAP_UUID_U16_AT, 2)).u16le(v);
    return v;
}

bool uuid_check_std_base(const bt_uuid_t *uuid) {
    return uuid != nullptr && std::memcmp(uuid->uuid, sle_uuid_base, SSAP_UUID_U16_AT) == 0;
}

}  // extern "C"

namespace sle::ssap {

namespace {

bool write_uuid_record(ByteWriter &w, const bt_uuid_t &u) { return w.u8(u.len) && w.bytes(u.uuid); }
bool read_uuid_record(ByteReader &r, bt_uuid_t &u) { return r.u8(u.len) && r.bytes(u.uuid); }

}  // namespace

bool write_property_value(std::span<uint8_t> out, const PropertyValue &h, std::span<const uint8_t> value) {
    // Checking the full size first means a refused call has not touched out. The fixed part is 4 +
    // 6 + 2 + 2 + 17 + 2 + 17 + 2 + 2 + 3 + 2 = 59 bytes, where each 17 is a UUID's length byte
    // plus its 16 bytes.
    if (value.size() > UINT16_MAX || out.size() < SSAP_PROPERTY_VALUE_HEADER_LEN + value.size()) return false;
    ByteWriter w(out);
    return w.u8(h.client_id) && w.u8(h.opcode) && w.u8(h.status) && w.u8(h.control) && w.bytes(h.addr) &&
           w.u16le(h.request_id) && w.u16le(h.service_handle) && write_uuid_record(w, h.service_uuid) &&
           w.u16le(h.handle) && write_uuid_record(w, h.uuid) && w.u16le(h.start_handle) && w.u16le(h.end_handle) &&
           w.u8(h.data_type) && w.u8(h.need_rsp) && w.u8(h.pending) && w.u16le(uint16_t(value.size())) &&
           w.bytes(value);
}

bool read_property_value(std::span<const uint8_t> in, PropertyValue &h, std::span<const uint8_t> &value) {
    ByteReader r(in);
    uint16_t value_len = 0;
    // value becomes a view into in, not a copy, so it must not outlive that buffer. On false, h
    // may already hold some of the fields.
    return r.u8(h.client_id) && r.u8(h.opcode) && r.u8(h.status) && r.u8(h.control) && r.bytes(h.addr) &&
           r.u16le(h.request_id) && r.u16le(h.service_handle) && read_uuid_record(r, h.service_uuid) &&
           r.u16le(h.handle) && read_uuid_record(r, h.uuid) && r.u16le(h.start_handle) && r.u16le(h.end_handle) &&
           r.u8(h.data_type) && r.u8(h.need_rsp) && r.u8(h.pending) && r.u16le(value_len) && r.view(value_len, value);
}

bool write_value_pdu(std::span<uint8_t> out, const ValuePdu &h, std::span<const uint8_t> body) {
    // The fixed part here is 1 + 6 + 3 + 2 + 1 + 2 = 15 bytes, so a 20-byte body needs 35 bytes of
    // out.
    if (body.size() > UINT16_MAX || out.size() < SSAP_VALUE_PDU_HEADER_LEN + body.size()) return false;
    ByteWriter w(out);
    return w.u8(h.client_id) && w.bytes(h.addr) && w.u8(h.opcode) && w.u8(h.status) && w.u8(h.control) &&
           w.u16le(h.handle) && w.u8(h.data_type) && w.u16le(uint16_t(body.size())) && w.bytes(body);
}

bool read_value_pdu(std::span<const uint8_t> in, ValuePdu &h, std::span<const uint8_t> &body) {
    ByteReader r(in);
    uint16_t length = 0;
    return r.u8(h.client_id) && r.bytes(h.addr) && r.u8(h.opcode) && r.u8(h.status) && r.u8(h.control) &&
           r.u16le(h.handle) && r.u8(h.data_type) && r.u16le(length) && r.view(length, body);
}

bool write_wire_uuid(ByteWriter &w, const bt_uuid_t &uuid) {
    // Only the UUID bytes are written, with no length, so the builder has to convey the chosen
    // form elsewhere in the PDU.
    if (uuid_check_std_base(&uuid)) return w.u16le(uuid_getu2(&uuid));
    return w.bytes(uuid.uuid);
}

bool read_wire_uuid(ByteReader &r, size_t n, bt_uuid_t &uuid) {
    std::span<const uint8_t> wire;
    if (!r.view(n, wire)) return false;
    // The result is built aside and assigned at the end, so a short read leaves the caller's uuid
    // as it was.
    bt_uuid_t out{};
    if (n == SSAP_UUID_WIRE_SHORT) {
        ByteReader v(wire);
        uint16_t value = 0;
        v.u16le(value);
        uuid_setu2(&out, value);
    } else if (n == SSAP_UUID_WIRE_FULL) {
        out.len = SSAP_UUID_WIRE_FULL;
        ByteReader(wire).bytes(out.uuid);
    }
    uuid = out;
    return true;
}

}  // namespace sle::ssap
