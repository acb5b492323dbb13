/*
 * Converts between raw bytes and Packet values and builds the packets the simulator and its tests
 * exchange. The builders for events, commands and data only fill a Packet; encode adds the header
 * when it is sent, and decode checks and strips it on the way in.
 */
#include "sle_sim_packet.h"

#include <cstdio>

namespace sle::sim {

const char *describe(DecodeError e) {
    switch (e) {
        case DecodeError::kNone: return "ok";
        case DecodeError::kShortHeader: return "shorter than its 5-byte header";
        case DecodeError::kTooLong: return "longer than 2100 bytes";
        case DecodeError::kLengthMismatch: return "length field disagrees with the bytes read";
        case DecodeError::kUnknownIndicator: return "unknown indicator";
    }
    return "?";
}

// Checks run from total size to header, indicator and length, and the first failure is returned.
// out is written only after all have passed, so a refused packet leaves it as it was.
DecodeError decode(std::span<const uint8_t> raw, Packet &out) {
    if (raw.size() > kMaxPacket) return DecodeError::kTooLong;
    runtime::ByteReader r(raw);
    uint8_t indicator = 0;
    uint16_t code = 0;
    uint16_t len = 0;
    if (!r.u8(indicator) || !r.u16le(code) || !r.u16le(len)) return DecodeError::kShortHeader;
    if (indicator < SLE_PKT_COMMAND || indicator > SLE_PKT_ICB) return DecodeError::kUnknownIndicator;
    std::span<const uint8_t> params;
    // One read is one packet, so bytes left over are as wrong as bytes that are short.
    if (len != r.left() || !r.view(len, params)) return DecodeError::kLengthMismatch;
    out.indicator = indicator;
    out.code = code;
    out.params.assign(params.begin(), params.end());
    return DecodeError::kNone;
}

std::vector<uint8_t> encode(const Packet &p) {
    if (p.params.size() > kMaxParams) return {};
    std::vector<uint8_t> raw(kHeaderLen + p.params.size());
    runtime::ByteWriter w(raw);
    w.u8(p.indicator);
    w.u16le(p.code);
    w.u16le(uint16_t(p.params.size()));
    w.bytes(p.params);
    return raw;
}

// Bits outside the two fields are cut off: handle 0x123 with boundary 2 gives 0x2123.
uint16_t handle_word(uint16_t handle, uint8_t boundary) {
    return uint16_t((handle & 0x0FFF) | ((boundary & 0x3) << 12));
}

Packet event(uint16_t code, std::vector<uint8_t> params) { return {SLE_PKT_EVENT, code, std::move(params)}; }
Packet command(uint16_t opcode, std::vector<uint8_t> params) { return {SLE_PKT_COMMAND, opcode, std::move(params)}; }
Packet acb(uint16_t handle, uint8_t boundary, std::vector<uint8_t> data) {
    return {SLE_PKT_ACB, handle_word(handle, boundary), std::move(data)};
}

Packet command_status(uint16_t opcode, uint8_t credits, uint8_t st) {
    Params p;
    p.u16(opcode).u8(credits).u8(st);
    return event(NOX_EVT_COMMAND_STATUS, p.done());
}

Packet command_complete(uint16_t opcode, uint8_t credits, uint8_t st, std::span<const uint8_t> values) {
    Params p;
    p.u16(opcode).u8(credits).u8(st).bytes(values);
    return event(NOX_EVT_COMMAND_COMPLETE, p.done());
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string s;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        s += b;
    }
    return s;
}

}  // namespace sle::sim
