// Descriptor-driven record codec. The record side is walked by offsets and
// copied byte by byte, so a field at any alignment is read safely.
#include "data/record_codec.h"

#include <cstddef>
#include <cstring>

#include "os/bth_conf.h"

namespace {

enum class Direction { encode, decode };

constexpr unsigned kFieldCodes = 15;  // 2-bit codes in bits 0-29

size_t field_size(unsigned code) { return code == 3 ? 4 : code; }

size_t align_up(size_t offset, size_t size) {
    if (g_config_align_onebyte != 0 || size == 1) return offset;
    return (offset + size - 1) & ~(size - 1);
}

// Copies one value between the record and the byte stream; byte_order
// reverses the bytes of a u16 or u32.
void copy_value(uint8_t *to, const uint8_t *from, size_t size, bool reverse) {
    for (size_t i = 0; i < size; ++i) to[i] = from[reverse ? size - 1 - i : i];
}

// One repetition of the descriptor. rec and bytes point at this repetition's
// start; returns the bytes of the stream it covered, and the record length.
size_t run_once(Direction dir, uint8_t *rec_out, const uint8_t *rec_in, uint8_t *bytes_out, const uint8_t *bytes_in,
                uint32_t descriptor, bool reverse, size_t &rec_len) {
    size_t r = 0;
    size_t b = 0;
    if ((descriptor & CODEC_RAW_MODE) != 0) {
        const unsigned shifts[] = {0, 8, 16, 24};
        const uint32_t masks[] = {0xFF, 0xFF, 0xFF, 0x0F};
        for (unsigned k = 0; k < 4; ++k) {
            size_t len = (descriptor >> shifts[k]) & masks[k];
            if (len == 0) break;
            if (dir == Direction::encode) {
                std::memcpy(bytes_out + b, rec_in + r, len);
            } else {
                std::memcpy(rec_out + r, bytes_in + b, len);
            }
            r += len;
            b += len;
        }
    } else {
        for (unsigned k = 0; k < kFieldCodes; ++k) {
            unsigned code = (descriptor >> (2 * k)) & 3u;
            if (code == 0) break;
            size_t size = field_size(code);
            r = align_up(r, size);
            bool rev = reverse && size > 1;
            if (dir == Direction::encode) {
                copy_value(bytes_out + b, rec_in + r, size, rev);
            } else {
                copy_value(rec_out + r, bytes_in + b, size, rev);
            }
            r += size;
            b += size;
        }
    }
    rec_len = r;
    return b;
}

}  // namespace

extern "C" {

uint8_t encode_new(uint8_t *bytes, const void *record, uint32_t descriptor, uint8_t byte_order) {
    const auto *rec = static_cast<const uint8_t *>(record);
    size_t out = 0;
    uint32_t count = 1;
    if ((descriptor & CODEC_REPEAT) != 0) {
        uint32_t stored = 0;
        std::memcpy(&stored, rec, sizeof(stored));
        count = stored & 0xFFu;
        bytes[out++] = uint8_t(count);
        rec += sizeof(stored);
    }
    for (uint32_t i = 0; i < count; ++i) {
        size_t rec_len = 0;
        out += run_once(Direction::encode, nullptr, rec, bytes + out, nullptr, descriptor, byte_order != 0, rec_len);
        rec += rec_len;
    }
    return uint8_t(out);
}

uint8_t decode_new(void *record, const uint8_t *bytes, uint32_t descriptor, uint8_t byte_order) {
    auto *rec = static_cast<uint8_t *>(record);
    size_t in = 0;
    uint32_t count = 1;
    if ((descriptor & CODEC_REPEAT) != 0) {
        count = bytes[0];
        std::memcpy(rec, &count, sizeof(count));
        rec += sizeof(count);
        ++bytes;
    }
    for (uint32_t i = 0; i < count; ++i) {
        size_t rec_len = 0;
        in += run_once(Direction::decode, rec, nullptr, nullptr, bytes + in, descriptor, byte_order != 0, rec_len);
        rec += rec_len;
    }
    return uint8_t(in);
}

}  // extern "C"
