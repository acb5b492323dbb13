// Packets on the SLE controller node, as the simulated controller sees them:
// one packet per read or write, byte 0 the indicator, then a u16 code word
// (opcode, event code, or handle word with the boundary flag in bits 12-13),
// a u16 parameter length and the parameters, all little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "data/byte_io.h"
#include "nox_protocol.h"

namespace sle::sim {

inline constexpr size_t kMaxPacket = 2100;
inline constexpr size_t kHeaderLen = SLE_PKT_HEADER_LEN;
inline constexpr size_t kMaxParams = kMaxPacket - kHeaderLen;

using Address = std::array<uint8_t, 6>;

// Controller status codes the simulator answers with.
namespace status {
inline constexpr uint8_t kSuccess = 0x00;
inline constexpr uint8_t kUnknownCommand = 0x01;
inline constexpr uint8_t kUnknownConnection = 0x02;
inline constexpr uint8_t kMemoryFull = 0x07;
inline constexpr uint8_t kDisallowed = 0x0C;
inline constexpr uint8_t kInvalidParams = 0x12;
inline constexpr uint8_t kKeyMissing = 0x06;   // negative reply to an encryption request
inline constexpr uint8_t kKeyMismatch = 0x3D;  // the two ends hold different keys
inline constexpr uint8_t kUnknownAnnounceSet = 0x42;
}  // namespace status

struct Packet {
    uint8_t indicator = 0;
    uint16_t code = 0;  // opcode, event code, or handle word of a data packet
    std::vector<uint8_t> params;

    uint16_t handle() const { return code & 0x0FFF; }
    uint8_t boundary() const { return uint8_t((code >> 12) & 0x3); }
    bool operator==(const Packet &) const = default;
};

enum class DecodeError { kNone, kShortHeader, kTooLong, kLengthMismatch, kUnknownIndicator };
const char *describe(DecodeError e);

// Checks the header against the bytes read; the parameters are copied out.
DecodeError decode(std::span<const uint8_t> raw, Packet &out);
// Header and parameters; empty when the parameters do not fit one packet.
std::vector<uint8_t> encode(const Packet &p);

uint16_t handle_word(uint16_t handle, uint8_t boundary);
Packet event(uint16_t code, std::vector<uint8_t> params);
Packet command(uint16_t opcode, std::vector<uint8_t> params);
Packet acb(uint16_t handle, uint8_t boundary, std::vector<uint8_t> data);
Packet command_status(uint16_t opcode, uint8_t credits, uint8_t st);
Packet command_complete(uint16_t opcode, uint8_t credits, uint8_t st, std::span<const uint8_t> values = {});

std::string hex(std::span<const uint8_t> bytes);

// Builds parameter blocks through the shared little-endian writer. A write
// that does not fit marks the block bad; done() then gives what fitted.
class Params {
 public:
    Params() : w_(buf_) {}
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;
    Params &u8(uint8_t v) {
        ok_ &= w_.u8(v);
        return *this;
    }
    Params &u16(uint16_t v) {
        ok_ &= w_.u16le(v);
        return *this;
    }
    Params &u24(uint32_t v) {
        ok_ &= w_.u24le(v);
        return *this;
    }
    Params &u32(uint32_t v) {
        ok_ &= w_.u32le(v);
        return *this;
    }
    Params &bytes(std::span<const uint8_t> b) {
        ok_ &= w_.bytes(b);
        return *this;
    }
    Params &zeros(size_t n) {
        ok_ &= w_.zeros(n);
        return *this;
    }
    bool ok() const { return ok_; }
    std::vector<uint8_t> done() const {
        auto w = w_.written();
        return {w.begin(), w.end()};
    }

 private:
    std::array<uint8_t, kMaxParams> buf_{};
    runtime::ByteWriter w_;
    bool ok_ = true;
};

}  // namespace sle::sim
