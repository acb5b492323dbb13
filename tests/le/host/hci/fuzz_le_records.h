// What the LE host's fuzz targets share: the input's records after the flags
// byte, the framing every packet the host writes must have, and taking the
// core down at the end of an input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_scheduler.h"
#include "hci/hci_core.h"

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

// The transport goes, then the core; false when the core outlived its end.
inline bool core_down(uint32_t tl_id, fsm_inst_t *own) {
    le::hci_tl_un_reg(tl_id);
    fuzz_support::settle(own);
    le::hci_done();
    fuzz_support::settle(own);
    return le::hci_fsminst == nullptr;
}

}  // namespace le_fuzz
