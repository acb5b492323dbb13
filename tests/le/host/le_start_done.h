// The completion of a controller start (hci_controller_init), as GAP would
// see it: how often it came, with which owner, status and opcode.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "hci/hci_core.h"
#include "le_test_host.h"

namespace le_test {

struct StartDone {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    uint16_t status = 0xFFFF;
    uint16_t opcode = 0;
    void *owner = nullptr;

    // Never destroyed: the scheduler may still complete while the process exits.
    static StartDone &get() {
        static auto *d = new StartDone;
        return *d;
    }
    static void done(void *, void *owner, void *record, uint32_t length) {
        StartDone &d = get();
        std::lock_guard<std::mutex> l(d.mu);
        ++d.calls;
        d.owner = owner;
        if (record != nullptr && length >= sizeof(le::hci_command_error_t)) {
            auto *e = static_cast<le::hci_command_error_t *>(record);
            d.status = e->status;
            d.opcode = e->opcode;
        }
        d.cv.notify_all();
    }
    bool wait(int n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kWait, [&] { return calls >= n; });
    }
};

}  // namespace le_test
