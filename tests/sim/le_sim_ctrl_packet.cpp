/*
 * Converts between raw H4 bytes and their fields. decode_host_packet checks and splits what a host
 * wrote, while the builders assemble whole packets. The event builders all end in event(), which
 * adds the header and enforces the one-byte length limit; an oversized payload yields an empty
 * result.
 */
#include "le_sim_ctrl_packet.h"

#include "data/byte_io.h"
#include "sle_sim_packet.h"

namespace le::sim_ctrl {

// out is written only after every check has passed, so a refused packet leaves it as it was.
std::string decode_host_packet(std::span<const uint8_t> raw, HostPacket &out) {
    runtime::ByteReader r(raw);
    uint8_t type = 0;
    if (!r.u8(type)) return "empty packet";
    uint16_t code = 0;
    uint16_t len = 0;
    switch (type) {
        case h4::kCommand: {
            uint8_t l8 = 0;
            if (!r.u16le(code) || !r.u8(l8)) return "command shorter than its 4-byte header";
            len = l8;
            break;
        }
        case h4::kAcl:
            if (!r.u16le(code) || !r.u16le(len)) return "ACL data shorter than its 5-byte header";
            break;
        case h4::kEvent: return "event packet from a host";
        default: return "unknown packet type";
    }
    std::span<const uint8_t> params;
    // The length must match exactly, so both cut-off and surplus bytes are refused. 01 03 0C 00
    // passes with length 0 and nothing left; one more byte would fail.
    if (len != r.left() || !r.view(len, params)) return "length field disagrees with the bytes read";
    out.type = type;
    out.code = code;
    out.params.assign(params.begin(), params.end());
    return {};
}

Bytes event(uint8_t code, std::span<const uint8_t> params) {
    if (params.size() > 255) return {};
    sle::sim::Params p;
    p.u8(h4::kEvent).u8(code).u8(uint8_t(params.size())).bytes(params);
    return p.done();
}

// The sub-event code takes one of the 255 parameter bytes, leaving 254 for params.
Bytes le_event(uint8_t subevent, std::span<const uint8_t> params) {
    Bytes all{subevent};
    all.insert(all.end(), params.begin(), params.end());
    return event(evt::kLeMeta, all);
}

// Credits, opcode and status take 4 bytes, so values longer than 251 bytes give an empty result.
Bytes command_complete(uint8_t credits, uint16_t opcode, uint8_t st, std::span<const uint8_t> values) {
    sle::sim::Params p;
    p.u8(credits).u16(opcode).u8(st).bytes(values);
    return event(evt::kCommandComplete, p.done());
}

// Status comes before credits here, the reverse of command_complete.
Bytes command_status(uint8_t credits, uint16_t opcode, uint8_t st) {
    sle::sim::Params p;
    p.u8(st).u8(credits).u16(opcode);
    return event(evt::kCommandStatus, p.done());
}

Bytes acl(uint16_t handle, uint8_t boundary, std::span<const uint8_t> data) {
    if (data.size() > 0xFFFF) return {};
    Bytes raw(5 + data.size());
    runtime::ByteWriter w(raw);
    w.u8(h4::kAcl);
    // Handle 0x040 with boundary 2 gives 0x2040, sent as 40 20. The broadcast bits stay 0.
    w.u16le(uint16_t((handle & 0x0FFF) | ((boundary & 0x3) << 12)));
    w.u16le(uint16_t(data.size()));
    w.bytes(data);
    return raw;
}

Bytes command(uint16_t opcode, std::span<const uint8_t> params) {
    if (params.size() > 255) return {};
    sle::sim::Params p;
    p.u8(h4::kCommand).u16(opcode).u8(uint8_t(params.size())).bytes(params);
    return p.done();
}

std::string hex(std::span<const uint8_t> bytes) { return sle::sim::hex(bytes); }

}  // namespace le::sim_ctrl
