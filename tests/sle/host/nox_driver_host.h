// The host's life and links in the test-only host driver programs that keep
// one host per process, on top of nox_driver_life.h: enable with the
// connection-state slot, disable (waiting for the stack's cleanup), connect
// and disconnect by peer address, and the peer address of a command line.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "nox_driver_io.h"
#include "nox_driver_life.h"
#include "nox_on_stack.h"
#include "os/btos.h"

namespace nox_driver {

// nox_init with the module-0 table, the connection-state slot of module 1,
// what the driver registers besides (before_enable), nox_enable; prints
// "ENABLED rc addr".
inline void enable(void (*on_conn_state)(void *), const std::function<void()> &before_enable = {}) {
    {
        std::lock_guard<std::mutex> l(g_life_mu);
        g_cleaned = false;
    }
    uint32_t rc = init_host();
    nox_cm_cbks_t cm{};
    cm.slot[NOX_CM_EVT_CONN_STATE] = on_conn_state;
    nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm);
    if (before_enable) before_enable();
    if (rc == 0) rc = nox_enable();
    report_enabled(rc);
}

// Disables the host and waits for its cleanup, once per enable: a second
// disable (the quit after a disable) finds it done and does not wait. The
// cleanup goes on after it told module 0, and parts of the runtime print
// unterminated text on standard output meanwhile: let it end, and start the
// next line afresh.
inline void disable() {
    nox_disable();
    std::unique_lock<std::mutex> l(g_life_mu);
    g_life_cv.wait_for(l, std::chrono::seconds(60), [] { return g_cleaned; });
    l.unlock();
    nox_test::run_on_stack([] {});
    out("%s", "");
}

// Six hex bytes, byte 0 first.
inline bool parse_addr(const std::string &s, uint8_t out6[6]) {
    std::vector<uint8_t> v;
    if (!parse_hex(s, v) || v.size() != 6) return false;
    std::memcpy(out6, v.data(), 6);
    return true;
}

// A copy the stack takes over (it frees it).
template <typename T>
T *heap_copy(const T &v) {
    auto *p = static_cast<T *>(btos_new(sizeof(T)));
    if (p != nullptr) std::memcpy(p, &v, sizeof v);
    return p;
}

// "connect TYPE ADDR" and "disconnect ADDR"; false when the line is neither.
inline bool link_command(const std::string &cmd, std::istringstream &in) {
    if (cmd == "connect") {
        unsigned type = 0;
        std::string a;
        in >> type >> a;
        nox_conn_req_t r{};
        r.version = 0x10;
        r.peer.type = uint8_t(type);
        if (parse_addr(a, r.peer.addr)) nox_connection_establish_request(heap_copy(r));
    } else if (cmd == "disconnect") {
        std::string a;
        in >> a;
        nox_conn_req_t r{};
        if (parse_addr(a, r.peer.addr)) nox_connection_release_request(heap_copy(r));
    } else {
        return false;
    }
    return true;
}

}  // namespace nox_driver
