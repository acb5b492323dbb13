// What the LE host's fuzz targets share: the input's records after the flags
// byte, the framing every packet the host writes must have, and taking the
// core down at the end of an input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <cstring>

#include "fuzz_scheduler.h"
#include "fuzz_touch.h"
#include "hci/hci_core.h"
#include "os/btos.h"

namespace le_fuzz {

// Calls fn(record) for every record {u16 length (little-endian); bytes}
// from data + 1 on, the last one cut to what is left; empty ones are skipped.
template <typename Fn>
void each_record(const uint8_t *data, size_t size, Fn fn) {
    size_t pos = 1;
    while (pos + 2 <= size) {
        size_t n = size_t(data[pos] | (data[pos + 1] << 8));
        pos += 2;
        n = std::min(n, size - pos);
        const std::vector<uint8_t> rec(data + pos, data + pos + n);
        pos += n;
        if (!rec.empty()) fn(rec);
    }
}

// What is wrong with an H4 packet the host wrote (a command or ACL data
// whose length disagrees with its size, another type), or null.
inline const char *framing_fault(const uint8_t *packet, uint32_t length) {
    if (length < 1) return "host wrote an empty packet";
    if (packet[0] == 0x01) {
        if (length < 4 || packet[3] != length - 4) return "host wrote a command whose length disagrees with its size";
    } else if (packet[0] == 0x02) {
        if (length < 5 || uint32_t(packet[3] | (packet[4] << 8)) != length - 5)
            return "host wrote ACL data whose length disagrees with its size";
    } else {
        return "host wrote a packet of an unknown type";
    }
    return nullptr;
}

// A transport that swallows what the host writes and checks its framing;
// a fault goes to Fail (which does not return).
template <void (*Fail)(const char *)>
struct SwallowingTransport {
    static uint8_t get_type(uint32_t) { return 0; }
    static uint32_t startup(uint32_t, hci_receive_block_t *, void *, void *) { return 0; }
    static void shutdown(uint32_t) {}
    static uint32_t send(uint32_t, uint8_t *packet, uint32_t length, void *) {
        fuzz_support::touch(packet, length);
        if (const char *fault = framing_fault(packet, length)) Fail(fault);
        return 0;
    }
    static uint32_t start_sco(uint32_t) { return 0; }
    static void stop_sco(uint32_t) {}
    static constexpr hci_tl_ops_t kOps = {get_type, startup, shutdown, send, start_sco, stop_sco};

    // Hands n raw bytes (H4 type first) to the host's receive entry.
    static void deliver(uint32_t tl_id, const uint8_t *raw, size_t n) {
        auto *buf = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + n)));
        if (buf == nullptr) Fail("no memory for a packet");
        buf->length = uint16_t(n);
        buf->offset = 0;
        if (n != 0) std::memcpy(buf->data, raw, n);
        le::hci_tl_recv_data_buff(tl_id, buf);
    }
};

// The transport goes, then the core; false when the core outlived its end.
inline bool core_down(uint32_t tl_id, fsm_inst_t *own) {
    le::hci_tl_un_reg(tl_id);
    fuzz_support::settle(own);
    le::hci_done();
    fuzz_support::settle(own);
    return le::hci_fsminst == nullptr;
}

}  // namespace le_fuzz
