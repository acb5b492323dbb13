// The step of the announce-report fuzz targets (the host core's and the
// service layer's): byte 0 of the input picks announce-terminated (odd) or
// announce report (even), the rest are the event's parameters, copied into a
// block of their exact length and handed to the access adapter's handler.
// Runs on the scheduler thread, where the announce items live.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "access/nox_aa_dd.h"
#include "bounds_checked.h"
#include "hci/nox_hci.h"
#include "os/btos.h"

namespace fuzz_support {

inline void feed_adv_report_event(const uint8_t *data, size_t size) {
    const uint16_t code = (data[0] & 1) != 0 ? 0x0004 : 0x180B;
    const size_t n = size - 1;
    auto *params = static_cast<uint8_t *>(btos_new(uint32_t(n == 0 ? 1 : n)));
    if (params == nullptr) return;
    if (n != 0) memcpy_s(params, n, data + 1, n);
    nox_hci_evt_arg_t ev{code, uintptr_t(n) << 16, params, 0};
    if (code == 0x180B) {
        nox_aa_adv_report_cbk(&ev);
    } else {
        nox_aa_adv_terminated_cbk(&ev);
    }
    btos_free(params);
}

}  // namespace fuzz_support
