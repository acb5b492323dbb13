// Packet buffers: header, head room and data in one block.
#include "data/buff.h"

#include <cstring>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/bth_conf.h"
#include "os/btos.h"

namespace {

constexpr uint32_t kBlockMax = 0xFFFFu;  // end and offset are u16

buff_t *make(uint16_t capacity, uint16_t headroom, void *(*alloc)(uint32_t)) {
    // Refused before any arithmetic: the block must fit 65535 bytes so that end
    // (capacity + 4) and the size stay exact, and the head room must leave the
    // data inside the block.
    const uint32_t block = uint32_t(capacity) + BUFF_HEADER_SIZE;
    if (block > kBlockMax || headroom > capacity) return nullptr;
    auto *b = static_cast<buff_t *>(alloc(block));
    if (b == nullptr) return nullptr;
    std::memset(b, 0, block);
    b->end = static_cast<uint16_t>(capacity + 4);
    b->offset = static_cast<uint16_t>(headroom + 4);
    if (headroom >= 8) *buff_kind(b) = BUFF_KIND_HEADROOM;
    return b;
}

}  // namespace

extern "C" {

buff_t *_buff_new(uint16_t capacity, uint16_t headroom) {
    const uint32_t block = uint32_t(capacity) + BUFF_HEADER_SIZE;
    if (block > g_buff_new_max_len) {
        BT_LOGE("[BUFF_NEW]size_cpy=%u, off=%u, total_size=%u too long", static_cast<unsigned>(capacity),
                static_cast<unsigned>(headroom), static_cast<unsigned>(block));
        return nullptr;
    }
    return make(capacity, headroom, btos_new);
}

buff_t *_buff_new_s(uint16_t capacity, uint16_t headroom) { return make(capacity, headroom, btos_new_s); }

int buff_res(buff_t *buff, int16_t n) {
    if (buff == nullptr) return 0;
    const int32_t offset = int32_t(buff->offset) + n;
    if (offset < 0 || offset > int32_t(buff->end)) return 0;
    buff->offset = static_cast<uint16_t>(offset);
    return 1;
}

buff_t *buff_copy(const buff_t *buff) {
    if (buff == nullptr || buff->end < 4 || buff->offset > buff->end) return nullptr;
    // A same-sized block, then the whole source block over it: header, head
    // room and data byte for byte, whatever the source's offset is now.
    buff_t *copy = make(static_cast<uint16_t>(buff->end - 4), 0, btos_new);
    if (copy == nullptr) return nullptr;
    const size_t block = size_t(buff->end) + 4;
    if (memcpy_s(copy, block, buff, block) != 0) {
        btos_free(copy);
        return nullptr;
    }
    return copy;
}

}  // extern "C"
