// The host's life and links in the test-only host driver programs that keep
// one host per process: enable and disable (waiting for the stack's
// cleanup), connect and disconnect by peer address, and the peer address of
// a command line. Lines out: ENABLED rc addr, and an empty line after a
// disable (see disable()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "nox_driver_io.h"
#include "nox_on_stack.h"
#include "os/btos.h"

namespace nox_driver {

inline std::mutex g_life_mu;
inline std::condition_variable g_life_cv;
inline bool g_cleaned = false;

inline void on_life_enable(void *) {}
inline void on_life_cleanup(void *) {
    std::lock_guard<std::mutex> l(g_life_mu);
    g_cleaned = true;
    g_life_cv.notify_all();
}

// nox_init, the module-0 table, the connection-state slot of module 1, what
// the driver registers besides (before_enable), nox_enable; prints
// "ENABLED rc addr".
inline void enable(void (*on_conn_state)(void *), const std::function<void()> &before_enable = {}) {
    {
        std::lock_guard<std::mutex> l(g_life_mu);
        g_cleaned = false;
    }
    uint32_t rc = nox_init();
    nox_manager_cbks_t m{on_life_enable, on_life_cleanup, nullptr, nullptr};
    nox_manager_reg_exter_cbks(NOX_MODULE_MANAGER, &m, sizeof m);
    nox_cm_cbks_t cm{};
    cm.slot[NOX_CM_EVT_CONN_STATE] = on_conn_state;
    nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm);
    if (before_enable) before_enable();
    if (rc == 0) rc = nox_enable();
    const nox_stack_ctx_t *c = nox_stack_ctx();
    out("ENABLED %u %s", rc, c != nullptr ? hex(c->local_public_addr, 6).c_str() : "000000000000");
}

inline void disable() {
    nox_disable();
    std::unique_lock<std::mutex> l(g_life_mu);
    g_life_cv.wait_for(l, std::chrono::seconds(60), [] { return g_cleaned; });
    l.unlock();
    // The cleanup goes on after it told module 0, and parts of the runtime
    // print unterminated text on standard output meanwhile: let it end, and
    // start the next line afresh.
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
