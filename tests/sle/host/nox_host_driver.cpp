// A host under test in its own process: reads command lines on stdin, calls
// the real host API, and writes one line per event on stdout. Tests start it
// through HostProcess (nox_host_process.h) with SLE_DEVICE_NODE naming the
// simulator's socket.
//
// Commands:  enable | connect TYPE ADDR VERSION INDEX | disconnect ADDR |
//            update ADDR MIN MAX LATENCY TIMEOUT [VERSION INDEX] | links |
//            rssi HANDLE | lowlat ADDR ENABLE | capreq HANDLE MASK(hex) |
//            send HANDLE FROM COUNT SEED | expect HANDLE COUNT SEED | stats HANDLE |
//            stall MS (the scheduler thread sleeps, as a busy receiver) | quit
// Lines out: READY, ENABLED rc addr, CONN ver idx state status handle type addr,
//            CANCEL result, UPDREQ handle min max latency timeout,
//            UPDATED ver idx status handle interval latency timeout,
//            VERSION handle version company subversion, RSSI handle status rssi,
//            LOWLAT enable status role last type addr,
//            LINKS n [handle:role:status:addr ...], EXPECTING handle, SENT handle sent-so-far,
//            STATS handle received errors, OWNFRAME handle channel length, CAPREQ, BYE
//
// Data: record i of a stream (seed) has 1 + r % 4000 bytes and priority
// r % 3; byte 0 is kStreamTag plus the priority, the rest come from a
// generator seeded by (seed, i). The receiver regenerates the stream and
// checks every record against the next one expected of its priority (order
// holds per priority).
//
// The driver takes connection data straight from the HCI layer, in place of
// the transmission manager, so the host's own fixed-channel frames reach it
// too: each link's capability request on channel 2, sent by the peer's TM as
// the link comes up and landing at any time, also after an `expect`. Such a
// frame (channel word, then a length that matches) is reported as OWNFRAME
// and is no stream record; a stream record never starts like one, as its
// byte 0 is the tag. Anything else is counted and checked.
// ADDR is 12 hex digits, byte 0 first.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "bounds_checked.h"
#include "os/btos.h"
#include "managers/nox_cm.h"
#include "nox_driver_io.h"
#include "nox_driver_life.h"
#include "nox_dd_driver.h"
#include "managers/nox_dm.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_manager.h"
#include "tm/nox_tm.h"

namespace {

using nox_driver::hex;
using nox_driver::out;

bool parse_addr(const std::string &s, uint8_t out6[6]) {
    std::vector<uint8_t> v;
    if (!nox_driver::parse_hex(s, v) || v.size() != 6) return false;
    memcpy(out6, v.data(), 6);
    return true;
}

uint16_t rd16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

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
    out("UPDATED %u %u %u %u %u %u %u", p[0], rd16(p + 1), p[3], rd16(p + 4), rd16(p + 13), rd16(p + 15), rd16(p + 17));
}
void on_version(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    out("VERSION %u %u %u %u", rd16(p), p[12], rd16(p + 13), rd16(p + 15));
}
void on_rssi(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    out("RSSI %u %u %d", rd16(p), p[2], int(int8_t(p[3])));
}
void on_low_latency(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    out("LOWLAT %u %u %u %u %u %s", p[0], p[1], p[2], p[3], p[4], hex(p + 5, 6).c_str());
}
// ---- data streams ----

using test_support::Rng;

constexpr uint8_t kStreamTag = 0xA0;

struct RecordSpec {
    uint16_t size;
    uint8_t priority;
};

std::vector<RecordSpec> stream_of(unsigned count, unsigned seed) {
    Rng r(seed);
    std::vector<RecordSpec> v;
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t x = r.next();
        v.push_back({uint16_t(1 + x % 4000), uint8_t((x >> 16) % 3)});
    }
    return v;
}

void fill_record(uint8_t *p, const RecordSpec &rs, unsigned seed, unsigned i) {
    p[0] = uint8_t(kStreamTag + rs.priority);
    Rng r(uint64_t(seed) * 1000003u + i);
    for (uint16_t k = 1; k < rs.size; ++k) p[k] = uint8_t(r.next());
}

uint32_t fnv(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

struct Expected {
    std::deque<std::pair<uint16_t, uint32_t>> by_priority[3];  // size, checksum
    unsigned received = 0;
    unsigned errors = 0;
};

std::mutex g_data_mu;
std::condition_variable g_data_cv;
std::map<uint16_t, Expected> g_expected;
std::map<uint16_t, uint8_t> g_tx_state;
uint64_t g_markers_done = 0;
std::atomic<uint64_t> g_markers_posted{0};

void on_busy(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    std::lock_guard<std::mutex> l(g_data_mu);
    g_tx_state[rd16(p)] = p[2];
    g_data_cv.notify_all();
}
void on_idle() {}

// The host's own signalling on a fixed channel: TM channel word, then the
// length of the rest.
bool own_frame(const uint8_t *p, uint16_t n, uint16_t *channel) {
    if (n < 4) return false;
    const uint16_t tcid = rd16(p);
    if (tcid != NOX_TM_TCID_SIGNAL && tcid != NOX_TM_TCID_SSAP) return false;
    if (rd16(p + 2) != n - 4) return false;
    *channel = tcid;
    return true;
}

// Runs on the scheduler thread; the record is ours.
void on_data(nox_acb_data_t *rec) {
    const uint16_t handle = rec->conn_handle;
    const uint8_t *p = buff_data(rec->buf);
    const uint16_t n = buff_len(rec->buf);
    uint16_t channel = 0;
    if (own_frame(p, n, &channel)) {
        out("OWNFRAME %u %u %u", handle, channel, n);
        btos_free(rec->buf);
        btos_free(rec);
        return;
    }
    {
        std::lock_guard<std::mutex> l(g_data_mu);
        Expected &e = g_expected[handle];
        e.received++;
        const uint8_t prio = n > 0 && p[0] >= kStreamTag ? uint8_t(p[0] - kStreamTag) : 0xFF;
        if (prio > 2 || e.by_priority[prio].empty()) {
            e.errors++;
        } else {
            const auto want = e.by_priority[prio].front();
            e.by_priority[prio].pop_front();
            if (want.first != n || want.second != fnv(p, n)) e.errors++;
        }
        g_data_cv.notify_all();
    }
    btos_free(rec->buf);
    btos_free(rec);
}

void marker(fsm_inst_t *, uint8_t, void *data) {
    btos_free(data);
    std::lock_guard<std::mutex> l(g_data_mu);
    g_markers_done++;
    g_data_cv.notify_all();
}

// Sends the stream, one record at a time: each is admitted before the next
// goes, and a busy or full link is waited out, as a sender honouring the
// reports does.
void send_stream(uint16_t handle, unsigned from, unsigned count, unsigned seed) {
    const auto specs = stream_of(from + count, seed);
    for (unsigned i = from; i < from + count; ++i) {
        const RecordSpec &rs = specs[i];
        buff_t *b = _buff_new_s(uint16_t(rs.size + 5), 5);
        auto *rec = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
        if (b == nullptr || rec == nullptr) {
            out("SENDFAIL %u", i);
            return;
        }
        fill_record(buff_data(b), rs, seed, i);
        *rec = nox_acb_data_t{handle, 0, 0, rs.priority, b};
        nox_hci_async_data_send(rec);
        const uint64_t target = ++g_markers_posted;
        nox_post_stack_event(marker, nullptr);
        std::unique_lock<std::mutex> l(g_data_mu);
        g_data_cv.wait(l, [&] { return g_markers_done >= target && g_tx_state[handle] == 0; });
    }
    out("SENT %u %u", handle, from + count);
}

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

void stall(fsm_inst_t *, uint8_t, void *data) {
    const auto ms = *static_cast<unsigned *>(data);
    btos_free(data);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

template <typename T>
T *heap_copy(const T &v) {
    auto *p = static_cast<T *>(btos_new(sizeof(T)));
    if (p != nullptr) memcpy(p, &v, sizeof v);
    return p;
}

void enable() {
    uint32_t rc = nox_driver::init_host();
    nox_cm_cbks_t cm{};
    cm.slot[NOX_CM_EVT_CONN_STATE] = on_conn_state;
    cm.slot[NOX_CM_EVT_CONNECT_CANCEL] = on_cancel;
    cm.slot[NOX_CM_EVT_UPDATE_REQ] = on_update_req;
    cm.slot[NOX_CM_EVT_UPDATE] = on_update;
    cm.slot[NOX_CM_EVT_REMOTE_VERSION] = on_version;
    cm.slot[NOX_CM_EVT_RSSI] = on_rssi;
    cm.slot[NOX_CM_EVT_LOW_LATENCY] = on_low_latency;
    nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm);
    void *tm[2] = {reinterpret_cast<void *>(on_busy), reinterpret_cast<void *>(on_idle)};
    nox_manager_reg_exter_cbks(NOX_MODULE_TM, tm, sizeof tm);
    if (rc == 0) rc = nox_enable();
    nox_hci_reg_acb_data_handler(on_data);
    nox_driver::report_enabled(rc);
}

}  // namespace

int main() {
    nox_driver::log_to_stderr();
    out("READY");
    std::vector<std::thread> senders;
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
        } else if (cmd == "rssi") {
            unsigned handle = 0;
            in >> handle;
            const uint16_t h = uint16_t(handle);
            out("POSTED %u", nox_read_remote_rssi_request(heap_copy(h)));
        } else if (cmd == "lowlat") {
            std::string a;
            unsigned enable = 0;
            in >> a >> enable;
            struct __attribute__((packed)) {
                uint8_t enable;
                uint16_t data_flag;
                uint8_t unused[2];
                sle_addr_t peer;
            } req{};
            static_assert(sizeof req == 12, "low-latency request is 12 bytes");
            if (!parse_addr(a, req.peer.addr)) continue;
            req.enable = uint8_t(enable);
            out("POSTED %u", nox_set_acb_low_latency_request(reinterpret_cast<uint8_t *>(heap_copy(req))));
        } else if (cmd == "send") {
            unsigned handle = 0, from = 0, count = 0, seed = 0;
            in >> handle >> from >> count >> seed;
            senders.emplace_back(send_stream, uint16_t(handle), from, count, seed);
        } else if (cmd == "expect") {
            unsigned handle = 0, count = 0, seed = 0;
            in >> handle >> count >> seed;
            const auto specs = stream_of(count, seed);
            std::vector<uint8_t> buf(4001);
            Expected e;
            for (unsigned i = 0; i < count; ++i) {
                fill_record(buf.data(), specs[i], seed, i);
                e.by_priority[specs[i].priority].emplace_back(specs[i].size, fnv(buf.data(), specs[i].size));
            }
            {
                std::lock_guard<std::mutex> l(g_data_mu);
                g_expected[uint16_t(handle)] = std::move(e);
            }
            out("EXPECTING %u", handle);
        } else if (cmd == "stats") {
            unsigned handle = 0;
            in >> handle;
            std::lock_guard<std::mutex> l(g_data_mu);
            const Expected &e = g_expected[uint16_t(handle)];
            out("STATS %u %u %u", handle, e.received, e.errors);
        } else if (cmd == "capreq") {
            unsigned handle = 0, mask = 0;
            in >> handle >> std::hex >> mask >> std::dec;
            const nox_tm_capability_req_t r{uint16_t(handle), mask};
            nox_tm_signal_capability_req(&r);
            out("CAPREQ");
        } else if (cmd == "stall") {
            unsigned ms = 0;
            in >> ms;
            nox_post_stack_event(stall, heap_copy(ms));
        } else if (cmd == "links") {
            nox_post_stack_event(print_links, nullptr);
        } else if (nox_dd_driver::command(cmd, in)) {
        } else if (cmd == "quit") {
            for (auto &t : senders) t.join();
            nox_driver::quit();
            return 0;
        }
    }
    for (auto &t : senders) t.join();
    return 0;
}
