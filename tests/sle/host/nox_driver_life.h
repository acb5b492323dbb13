// Bringing the host of a test driver program up and down: init with the
// module-0 table that records the cleanup, the ENABLED line, and the quit
// that waits for the cleanup before it says BYE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "nox_driver_io.h"
#include "managers/nox_manager.h"

namespace nox_driver {

inline std::mutex g_life_mu;
inline std::condition_variable g_life_cv;
inline bool g_cleaned = false;

inline void on_enable(void *) {}
inline void on_cleanup(void *) {
    std::lock_guard<std::mutex> l(g_life_mu);
    g_cleaned = true;
    g_life_cv.notify_all();
}

// nox_init, then the module-0 table; returns the init result.
inline uint32_t init_host() {
    const uint32_t rc = nox_init();
    nox_manager_cbks_t m{on_enable, on_cleanup, nullptr, nullptr};
    nox_manager_reg_exter_cbks(NOX_MODULE_MANAGER, &m, sizeof m);
    return rc;
}

inline void report_enabled(uint32_t rc) {
    const nox_stack_ctx_t *c = nox_stack_ctx();
    out("ENABLED %u %s", rc, c != nullptr ? hex(c->local_public_addr, 6).c_str() : "000000000000");
}

// Disables the host and waits for its cleanup; the host can be brought up
// again in this process.
inline void disable_and_wait() {
    {
        std::lock_guard<std::mutex> l(g_life_mu);
        g_cleaned = false;
    }
    nox_disable();
    std::unique_lock<std::mutex> l(g_life_mu);
    g_life_cv.wait_for(l, std::chrono::seconds(60), [] { return g_cleaned; });
}

inline void quit() {
    disable_and_wait();
    out("BYE");
}

}  // namespace nox_driver
