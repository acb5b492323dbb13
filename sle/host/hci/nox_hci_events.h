// The parameters of every controller event the host decodes, and one decoder
// for each. A decoder is the length check: it reads the whole record through
// a runtime::ByteReader and fails, leaving the record unusable, when the
// event is too short. The HCI layer measures the same decoders
// (min_params) to drop short events before they complete a command, so the
// smallest length it accepts is always what the handler reads.
//
// Decoders are templates over the reader: runtime::ByteReader when events
// arrive, Measure when the minimum is computed at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "data/byte_io.h"
#include "nox_protocol.h"

namespace sle::hci {

// Counts what a decoder would read; every read succeeds. A variable part
// (announce data, controller-data payload) counts with its length field 0.
class Measure {
 public:
    constexpr bool u8(uint8_t &v) {
        n_ += 1;
        v = 0;
        return true;
    }
    constexpr bool u16le(uint16_t &v) {
        n_ += 2;
        v = 0;
        return true;
    }
    constexpr bool bytes(std::span<uint8_t> out) {
        n_ += out.size();
        return true;
    }
    constexpr bool view(size_t n, std::span<const uint8_t> &out) {
        n_ += n;
        out = {};
        return true;
    }
    constexpr bool skip(size_t n) {
        n_ += n;
        return true;
    }
    constexpr size_t size() const { return n_; }

 private:
    size_t n_ = 0;
};

// Command Status; also the head of every Command Complete, whose command's
// return values follow it.
struct CommandHead {
    uint16_t opcode = 0;
    uint8_t credits = 0;
    uint8_t status = 0;
};
template <class R>
constexpr bool decode(R &r, CommandHead &e) {
    return r.u16le(e.opcode) && r.u8(e.credits) && r.u8(e.status);
}

struct DataLenChange {
    uint16_t handle = 0, tx_octets = 0, rx_octets = 0;
};
template <class R>
constexpr bool decode(R &r, DataLenChange &e) {
    return r.u16le(e.handle) && r.u16le(e.tx_octets) && r.u16le(e.rx_octets);
}

struct AdvTerminated {
    uint8_t status = 0, adv_handle = 0;
    uint16_t conn_handle = 0;
};
template <class R>
constexpr bool decode(R &r, AdvTerminated &e) {
    return r.u8(e.status) && r.u8(e.adv_handle) && r.u16le(e.conn_handle);
}

struct Disconnection {
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t reason = 0;
};
template <class R>
constexpr bool decode(R &r, Disconnection &e) {
    return r.u8(e.status) && r.u16le(e.handle) && r.u8(e.reason);
}

// A peer's connection-parameter update request: the handle, then the 13-byte
// parameter set that the reply carries back unchanged.
inline constexpr size_t kConnParamSetLen = 13;
struct UpdateRequest {
    uint16_t handle = 0;
    std::span<const uint8_t> param_set;
};
template <class R>
constexpr bool decode(R &r, UpdateRequest &e) {
    return r.u16le(e.handle) && r.view(kConnParamSetLen, e.param_set);
}

struct CompletedPackets {
    uint16_t handle = 0;
    uint8_t count = 0;
};
template <class R>
constexpr bool decode(R &r, CompletedPackets &e) {
    return r.u16le(e.handle) && r.u8(e.count);
}

// The rest of the request is the security manager's to read.
struct EncryptParamReq {
    uint16_t handle = 0;
};
template <class R>
constexpr bool decode(R &r, EncryptParamReq &e) {
    return r.u16le(e.handle);
}

struct EncryptionChange {
    uint16_t handle = 0;
    uint8_t status = 0;
    uint8_t change = 0;
};
template <class R>
constexpr bool decode(R &r, EncryptionChange &e) {
    return r.u16le(e.handle) && r.u8(e.status) && r.u8(e.change);
}

struct LowLatency {
    uint16_t handle = 0;
    uint8_t status = 0, enable = 0, last = 0;
};
template <class R>
constexpr bool decode(R &r, LowLatency &e) {
    return r.u16le(e.handle) && r.u8(e.status) && r.u8(e.enable) && r.u8(e.last);
}

// Controller data: a security PDU {u16 handle; u16 opcode; u8 n; n bytes}.
struct ControllerData {
    uint16_t handle = 0, opcode = 0;
    uint8_t payload_len = 0;
    std::span<const uint8_t> payload;
};
template <class R>
constexpr bool decode(R &r, ControllerData &e) {
    return r.u16le(e.handle) && r.u16le(e.opcode) && r.u8(e.payload_len) && r.view(e.payload_len, e.payload);
}

// Channel-sounding IQ report and glp report: handed upward as they come.
inline constexpr size_t kIqReportLen = 135;
inline constexpr size_t kGlpReportLen = 7;
struct IqReport {
    std::span<const uint8_t> bytes;
};
template <class R>
constexpr bool decode(R &r, IqReport &e) {
    return r.view(kIqReportLen, e.bytes);
}
struct GlpReport {
    std::span<const uint8_t> bytes;
};
template <class R>
constexpr bool decode(R &r, GlpReport &e) {
    return r.view(kGlpReportLen, e.bytes);
}

struct Connection {
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t role = 0, peer_type = 0;
    std::array<uint8_t, 6> peer{};
    uint16_t interval = 0, reserved = 0, supervision_timeout = 0;
    uint8_t tail = 0;  // byte 29, kept in the link
};
template <class R>
constexpr bool decode(R &r, Connection &e) {
    return r.u8(e.status) && r.u16le(e.handle) && r.u8(e.role) && r.u8(e.peer_type) && r.bytes(e.peer) && r.skip(12) &&
           r.u16le(e.interval) && r.u16le(e.reserved) && r.u16le(e.supervision_timeout) && r.u8(e.tail);
}

struct RemoteFeatures {
    uint8_t status = 0;
    uint16_t handle = 0;
    std::array<uint8_t, 10> features{};
};
template <class R>
constexpr bool decode(R &r, RemoteFeatures &e) {
    return r.u8(e.status) && r.u16le(e.handle) && r.bytes(e.features);
}

struct RemoteVersion {
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t version = 0;
    uint16_t company_id = 0, subversion = 0;
};
template <class R>
constexpr bool decode(R &r, RemoteVersion &e) {
    return r.u8(e.status) && r.u16le(e.handle) && r.u8(e.version) && r.u16le(e.company_id) && r.u16le(e.subversion);
}

struct SetPhy {
    uint8_t status = 0;
    uint16_t handle = 0;
    std::array<uint8_t, 8> phy{};
};
template <class R>
constexpr bool decode(R &r, SetPhy &e) {
    return r.u8(e.status) && r.u16le(e.handle) && r.bytes(e.phy);
}

struct ConnectionUpdate {
    uint8_t status = 0;
    uint16_t handle = 0, interval = 0, latency = 0, supervision_timeout = 0;
};
template <class R>
constexpr bool decode(R &r, ConnectionUpdate &e) {
    return r.u8(e.status) && r.u16le(e.handle) && r.u16le(e.interval) && r.skip(3) && r.u16le(e.latency) &&
           r.u16le(e.supervision_timeout);
}

// Announce report: 23 fixed bytes, then n bytes of announce data.
struct AdvReport {
    uint8_t type_status = 0;  // bits 0-4 event type, bits 5-6 data status
    uint8_t addr_type = 0;
    std::array<uint8_t, 6> addr{};
    uint8_t direct_addr_type = 0;
    std::array<uint8_t, 6> direct_addr{};
    std::array<uint8_t, 6> reserved{};
    uint8_t rssi = 0;
    uint8_t data_len = 0;
    std::span<const uint8_t> data;
};
template <class R>
constexpr bool decode(R &r, AdvReport &e) {
    return r.u8(e.type_status) && r.u8(e.addr_type) && r.bytes(e.addr) && r.u8(e.direct_addr_type) &&
           r.bytes(e.direct_addr) && r.bytes(e.reserved) && r.u8(e.rssi) && r.u8(e.data_len) &&
           r.view(e.data_len, e.data);
}

struct AcbEvtParam {
    uint8_t status = 0;
    uint16_t handle = 0, interval = 0;
    uint8_t count = 0;
};
template <class R>
constexpr bool decode(R &r, AcbEvtParam &e) {
    return r.u8(e.status) && r.u16le(e.handle) && r.u16le(e.interval) && r.u8(e.count);
}

struct DfrReport {
    uint8_t code = 0;
};
template <class R>
constexpr bool decode(R &r, DfrReport &e) {
    return r.u8(e.code);
}

// The return values of read remote RSSI behind its Command Complete head.
struct RssiReturn {
    uint16_t handle = 0;
    uint8_t rssi = 0;
};
template <class R>
constexpr bool decode(R &r, RssiReturn &e) {
    return r.u16le(e.handle) && r.u8(e.rssi);
}

// The record that stands in for the event of a command that ended in error
// (op_ev 0xEE, or the command's own event code with the error flag):
// {u16 status; u16 opcode; u16 the command's first two parameter bytes}.
struct ErrorRecord {
    uint16_t status = 0, opcode = 0, handle = 0;
};
template <class R>
constexpr bool decode(R &r, ErrorRecord &e) {
    return r.u16le(e.status) && r.u16le(e.opcode) && r.u16le(e.handle);
}

// The smallest parameter length the decoder of Ev accepts.
template <class Ev>
constexpr uint16_t min_params() {
    Measure m;
    Ev e{};
    decode(m, e);
    return uint16_t(m.size());
}

// Decodes a whole parameter block; false when it is too short.
template <class Ev>
bool decode_params(std::span<const uint8_t> params, Ev &e) {
    runtime::ByteReader r(params);
    return decode(r, e);
}

}  // namespace sle::hci
