// A host under test in its own process: reads command lines on stdin, calls
// the real host API, and writes one line per event on stdout. Tests start it
// through HostProcess (nox_host_process.h) with SLE_DEVICE_NODE naming the
// simulator's socket.
//
// Commands:  enable | connect TYPE ADDR VERSION INDEX | disconnect ADDR |
//            update ADDR MIN MAX LATENCY TIMEOUT [VERSION INDEX] | links | quit
// Lines out: READY, ENABLED rc addr, CONN ver idx state status handle type addr,
//            CANCEL result, UPDREQ handle min max latency timeout,
//            UPDATED ver idx status handle interval latency timeout,
//            VERSION handle version company subversion,
//            LINKS n [handle:role:status:addr ...], BUSY handle state, IDLE, BYE
// ADDR is 12 hex digits, byte 0 first.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "bounds_checked.h"
#include "btos.h"
#include "nox_cm.h"
#include "nox_dm.h"
#include "nox_manager.h"

namespace {

std::mutex g_out_mu;

void out(const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> l(g_out_mu);
    fputs(buf, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string hex(const uint8_t *a, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", a[i]);
        s += b;
    }
    return s;
}

bool parse_addr(const std::string &s, uint8_t out6[6]) {
    if (s.size() != 12) return false;
    for (int i = 0; i < 6; ++i) {
        unsigned v = 0;
        if (sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return false;
        out6[i] = uint8_t(v);
    }
    return true;
}

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

std::mutex g_mu;
std::condition_variable g_cv;
bool g_cleaned = false;

void on_enable(void *) {}
void on_cleanup(void *) {
    std::lock_guard<std::mutex> l(g_mu);
    g_cleaned = true;
    g_cv.notify_all();
}

void on_conn_state(void *r) {
    nox_conn_state_t s;
    memcpy(&s, r, sizeof s);  // the whole record, trailing field included
    out("CONN %u %u %u %u %u %u %s", s.version, s.local_index, s.state, s.status, s.conn_handle, s.peer.type,
        hex(s.peer.addr, 6).c_str());
}
void on_cancel(void *r) { out("CANCEL %u", *static_cast<uint8_t *>(r)); }
void on_update_req(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    out("UPDREQ %u %u %u %u %u", rd16(p), rd16(p + 2), rd16(p + 4), rd16(p + 6), rd16(p + 8));
}
void on_update(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    out("UPDATED %u %u %u %u %u %u %u", p[0], rd16(p + 1), p[3], rd16(p + 4), rd16(p + 13), rd16(p + 15),
        rd16(p + 17));
}
void on_version(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    out("VERSION %u %u %u %u", rd16(p), p[12], rd16(p + 13), rd16(p + 15));
}
void on_busy(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    out("BUSY %u %u", rd16(p), p[2]);
}
void on_idle() { out("IDLE"); }

// Device links belong to the scheduler thread: the listing runs there.
void print_links(fsm_inst_t *, uint8_t, void *data) {
    btos_free(data);
    std::string s = "LINKS " + std::to_string(nox_device_link_get_count());
    for (void *n = nox_link_managet_list.first; n != nullptr; n = list_next(n)) {
        const auto *l = static_cast<const nox_device_link_t *>(n);
        s += " " + std::to_string(l->conn_handle) + ":" + std::to_string(l->role) + ":" + std::to_string(l->status) +
             ":" + hex(l->peer_addr.addr, 6);
    }
    out("%s", s.c_str());
}

template <typename T>
T *heap_copy(const T &v) {
    auto *p = static_cast<T *>(btos_new(sizeof(T)));
    if (p != nullptr) memcpy(p, &v, sizeof v);
    return p;
}

void enable() {
    uint32_t rc = nox_init();
    nox_manager_cbks_t m{on_enable, on_cleanup, nullptr, nullptr};
    nox_manager_reg_exter_cbks(NOX_MODULE_MANAGER, &m, sizeof m);
    nox_cm_cbks_t cm{};
    cm.slot[NOX_CM_EVT_CONN_STATE] = on_conn_state;
    cm.slot[NOX_CM_EVT_CONNECT_CANCEL] = on_cancel;
    cm.slot[NOX_CM_EVT_UPDATE_REQ] = on_update_req;
    cm.slot[NOX_CM_EVT_UPDATE] = on_update;
    cm.slot[NOX_CM_EVT_REMOTE_VERSION] = on_version;
    nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm);
    void *tm[2] = {reinterpret_cast<void *>(on_busy), reinterpret_cast<void *>(on_idle)};
    nox_manager_reg_exter_cbks(NOX_MODULE_TM, tm, sizeof tm);
    if (rc == 0) rc = nox_enable();
    const nox_stack_ctx_t *c = nox_stack_ctx();
    out("ENABLED %u %s", rc, c != nullptr ? hex(c->local_public_addr, 6).c_str() : "000000000000");
}

void quit() {
    nox_disable();
    std::unique_lock<std::mutex> l(g_mu);
    g_cv.wait_for(l, std::chrono::seconds(60), [] { return g_cleaned; });
    out("BYE");
}

}  // namespace

int main() {
    out("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "enable") {
            enable();
        } else if (cmd == "connect") {
            unsigned type = 0, version = 0, index = 0;
            std::string a;
            in >> type >> a >> version >> index;
            nox_conn_req_t r{};
            r.version = uint8_t(version);
            r.local_index = uint16_t(index);
            r.peer.type = uint8_t(type);
            if (!parse_addr(a, r.peer.addr)) continue;
            out("POSTED %u", nox_connection_establish_request(heap_copy(r)));
        } else if (cmd == "disconnect") {
            std::string a;
            in >> a;
            nox_conn_req_t r{};
            if (!parse_addr(a, r.peer.addr)) continue;
            out("POSTED %u", nox_connection_release_request(heap_copy(r)));
        } else if (cmd == "update") {
            std::string a;
            unsigned mn = 0, mx = 0, lat = 0, to = 0, ver = 0, idx = 0;
            in >> a >> mn >> mx >> lat >> to >> ver >> idx;
            struct __attribute__((packed)) {
                uint8_t version, idx_lo, idx_hi;
                sle_addr_t peer;
                uint16_t min, max;
                uint8_t u1;
                uint16_t u2, latency, timeout;
                uint8_t u3, u4;
            } u{};
            static_assert(sizeof u == 23, "update request is 23 bytes");
            if (!parse_addr(a, u.peer.addr)) continue;
            u.version = uint8_t(ver);
            u.idx_lo = uint8_t(idx);
            u.idx_hi = uint8_t(idx >> 8);
            u.min = uint16_t(mn);
            u.max = uint16_t(mx);
            u.latency = uint16_t(lat);
            u.timeout = uint16_t(to);
            out("POSTED %u", nox_connection_param_update_request(reinterpret_cast<uint8_t *>(heap_copy(u))));
        } else if (cmd == "links") {
            nox_post_stack_event(print_links, nullptr);
        } else if (cmd == "quit") {
            quit();
            return 0;
        }
    }
    return 0;
}
