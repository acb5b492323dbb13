// A host under test in its own process for the transmission-manager tests:
// the transmission manager keeps the receiver of whole ACB records, frames go
// out through nox_tm_data_send from this program's threads (application
// threads), and frames come in through a recording handler on a fixed
// channel. Started through HostProcess (nox_host_process.h).
//
// Commands:  enable | disable | connect TYPE ADDR | disconnect ADDR |
//            fixed TCID (a recording handler for the fixed channel) |
//            send HANDLE TCID LEN SEED [OFFSET] (one frame from this thread) |
//            stream TID TCID (numbered frames on the current link until
//            stopstream) | stopstream | check |
//            fill HANDLE TCID (1000-byte frames until busy state 2, then 2 more) |
//            mklink HANDLE | dyn CAST STATE | bind TCID HANDLE | release TCID |
//            cdata HANDLE OPCODE HEX | hooksend HANDLE TCID |
//            capreq HANDLE MASK (a capability request from this thread) |
//            devlink HANDLE | quit
// Lines out: READY, ENABLED rc addr, DISABLED, CONN state status handle addr,
//            FRAME event handle channel len fnv, SENT rc, STREAM tid sent ok5 other,
//            CHECK numbered errors, FILLED sent, BUSY handle state, IDLE,
//            MKLINK rc, DYN tcid, BOUND found linked, SMDATA handle opcode len hex,
//            HOOKSENT rc, CAPREQ, DEVLINK version type status (hex; read on
//            the scheduler), LOG text (the transmission manager's, its
//            signalling's and the controller-data log lines), BYE
// Numbered frames: A5, thread id, u32 sequence (from 1), then bytes
// sequence + i; within one thread the receiver expects rising sequences.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/btos.h"
#include "data/buff.h"
#include "hci/nox_hci_data.h"
#include "hci/nox_hci_link.h"
#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "nox_driver_host.h"
#include "nox_driver_io.h"
#include "nox_on_stack.h"
#include "sm/nox_sm.h"
#include "tm/nox_tm.h"

namespace {

using nox_driver::hex;
using nox_driver::out;
using nox_driver::parse_hex;
using nox_test::run_on_stack;

uint32_t fnv(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// ---- life ----

std::atomic<uint16_t> g_handle{0};  // the current link's handle, 0 when none

void on_conn_state(void *r) {
    nox_conn_state_t s;
    memcpy(&s, r, sizeof s);
    if (s.state == 0) g_handle = s.conn_handle;
    if (s.state != 0 && g_handle == s.conn_handle) g_handle = 0;
    out("CONN %u %u %u %s", s.state, s.status, s.conn_handle, hex(s.peer.addr, 6).c_str());
}

std::mutex g_busy_mu;
std::condition_variable g_busy_cv;
std::map<uint16_t, uint8_t> g_busy;

void on_busy(const nox_tm_busy_t *b) {
    nox_tm_busy_t v;
    memcpy(&v, b, sizeof v);
    {
        std::lock_guard<std::mutex> l(g_busy_mu);
        g_busy[v.conn_handle] = v.state;
        g_busy_cv.notify_all();
    }
    out("BUSY %u %u", unsigned(v.conn_handle), unsigned(v.state));
}
void on_idle() { out("IDLE"); }

void on_sm_data(const nox_sm_packet_t *p) {
    out("SMDATA %u %u %u %s", unsigned(p->conn_handle), unsigned(p->opcode), unsigned(p->payload_len),
        hex(p->payload, p->payload_len).c_str());
}

// ---- log ----

std::atomic<uint32_t> g_hook_send{0};  // handle << 16 | tcid, armed when non-zero
thread_local bool g_in_hook = false;

uint32_t send_frame(uint16_t handle, uint16_t tcid, const std::vector<uint8_t> &payload, uint16_t offset = 13);

int log_hook(uint32_t, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = 0;
    const std::string line = nox_driver::log_line(fmt, ap, n);
    va_end(ap);
    if (line.find("NOX TM") != std::string::npos || line.find("controller data cfm") != std::string::npos ||
        line.find("signal") != std::string::npos || line.find("tm recv data cbk") != std::string::npos ||
        line.find("nox get func by op") != std::string::npos)
        out("LOG %s", line.c_str());
    // Application code in the hook that itself sends, once.
    const uint32_t armed = g_hook_send.exchange(0);
    if (armed != 0 && !g_in_hook) {
        g_in_hook = true;
        const uint32_t rc = send_frame(uint16_t(armed >> 16), uint16_t(armed), {1, 2, 3});
        g_in_hook = false;
        out("HOOKSENT %u", rc);
    }
    return n;
}

// ---- frames in ----

struct Numbered {
    uint32_t last = 0;
};
std::mutex g_rx_mu;
std::map<uint8_t, Numbered> g_numbered;
uint32_t g_numbered_count = 0, g_numbered_errors = 0;

// Runs on the scheduler thread; the record is the transmission manager's.
void on_frame(uint8_t event, nox_acb_data_t *r) {
    const uint8_t *p = buff_data(r->buf);
    const uint16_t n = buff_len(r->buf);
    if (n >= 6 && p[0] == 0xA5) {
        const uint32_t seq = uint32_t(p[2] | (p[3] << 8) | (p[4] << 16) | (uint32_t(p[5]) << 24));
        bool ok = event == NOX_TM_EVT_DATA_IND;
        for (uint16_t i = 6; i < n && ok; ++i) ok = p[i] == uint8_t(seq + i);
        std::lock_guard<std::mutex> l(g_rx_mu);
        Numbered &t = g_numbered[p[1]];
        if (!ok || seq <= t.last) g_numbered_errors++;
        t.last = seq;
        g_numbered_count++;
        return;
    }
    out("FRAME %u %u %u %u %08x", event, unsigned(r->conn_handle), unsigned(r->channel), unsigned(n), fnv(p, n));
}

// ---- frames out ----

uint32_t send_frame(uint16_t handle, uint16_t tcid, const std::vector<uint8_t> &payload, uint16_t offset) {
    buff_t *b = _buff_new_s(uint16_t(payload.size() + offset), offset);
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (b == nullptr || r == nullptr) {
        btos_free(b);
        btos_free(r);
        return 99;
    }
    if (!payload.empty()) memcpy(buff_data(b), payload.data(), payload.size());
    *r = nox_acb_data_t{handle, tcid, 0, 0, b};
    return nox_tm_data_send(r);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
    return v;
}

std::atomic<bool> g_stop_streams{false};

void stream(uint8_t tid, uint16_t tcid) {
    uint32_t seq = 0, sent = 0, ok5 = 0, other = 0;
    uint16_t last_handle = 0;
    while (!g_stop_streams) {
        const uint16_t h = g_handle.load();
        if (h != 0) last_handle = h;
        if (last_handle == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        ++seq;
        std::vector<uint8_t> f(6 + seq % 300);
        f[0] = 0xA5;
        f[1] = tid;
        for (int k = 0; k < 4; ++k) f[2 + k] = uint8_t(seq >> (8 * k));
        for (size_t i = 6; i < f.size(); ++i) f[i] = uint8_t(seq + i);
        const uint32_t rc = send_frame(last_handle, tcid, f);
        if (rc == 0) {
            sent++;
        } else if (rc == 5) {
            ok5++;
        } else {
            other++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    out("STREAM %u %u %u %u", tid, sent, ok5, other);
}

void fill(uint16_t handle, uint16_t tcid) {
    unsigned sent = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(g_busy_mu);
            if (g_busy_cv.wait_for(l, std::chrono::milliseconds(20), [&] { return g_busy[handle] == 2; })) break;
        }
        if (sent > 2000) break;
        send_frame(handle, tcid, pattern(1000, uint8_t(sent)));
        sent++;
    }
    for (int i = 0; i < 2; ++i) send_frame(handle, tcid, pattern(1000, uint8_t(i)));
    out("FILLED %u", sent);
}

}  // namespace

int main() {
    h_logger_register(log_hook);
    out("READY");
    std::vector<std::thread> threads;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "enable") {
            nox_driver::enable(on_conn_state, [] {
                const nox_tm_cbks_t tm{on_busy, on_idle};
                nox_manager_reg_exter_cbks(NOX_MODULE_TM, &tm, sizeof tm);
                nox_sm_set_data_recv_hook_for_test(on_sm_data);
            });
        } else if (cmd == "disable") {
            nox_driver::disable();
            out("DISABLED");
        } else if (nox_driver::link_command(cmd, in)) {
        } else if (cmd == "fixed") {
            unsigned tcid = 0;
            in >> tcid;
            run_on_stack([&] { nox_tm_reg_fixed_tcid_cbk(uint16_t(tcid), on_frame); });
            out("FIXED %u", tcid);
        } else if (cmd == "send") {
            unsigned handle = 0, tcid = 0, len = 0, seed = 0, offset = 13;
            in >> handle >> tcid >> len >> seed;
            if (!(in >> offset)) offset = 13;
            out("SENT %u", send_frame(uint16_t(handle), uint16_t(tcid), pattern(len, uint8_t(seed)), uint16_t(offset)));
        } else if (cmd == "stream") {
            unsigned tid = 0, tcid = 0;
            in >> tid >> tcid;
            g_stop_streams = false;
            threads.emplace_back(stream, uint8_t(tid), uint16_t(tcid));
        } else if (cmd == "stopstream") {
            g_stop_streams = true;
            for (auto &t : threads) t.join();
            threads.clear();
        } else if (cmd == "check") {
            run_on_stack([] {});  // frames already handed up are counted
            std::lock_guard<std::mutex> l(g_rx_mu);
            out("CHECK %u %u", g_numbered_count, g_numbered_errors);
        } else if (cmd == "fill") {
            unsigned handle = 0, tcid = 0;
            in >> handle >> tcid;
            threads.emplace_back(fill, uint16_t(handle), uint16_t(tcid));
        } else if (cmd == "mklink") {
            unsigned handle = 0;
            in >> handle;
            uint16_t rc = 0xFFFF;
            const sle_addr_t peer{0, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
            run_on_stack([&] { rc = nox_tm_default_tcid_activate(uint16_t(handle), &peer, nullptr); });
            out("MKLINK %u", rc);
        } else if (cmd == "dyn") {
            unsigned cast = 0, state = 0;
            in >> cast >> state;
            uint16_t tcid = 0;
            const uint16_t ids[2] = {1, 2};
            run_on_stack(
                [&] { tcid = nox_tm_dynamic_tcid_activate(ids, 0, nullptr, nullptr, uint8_t(state), uint8_t(cast)); });
            out("DYN %u", tcid);
        } else if (cmd == "bind") {
            unsigned tcid = 0, handle = 0;
            in >> tcid >> handle;
            bool found = false, linked = false;
            run_on_stack([&] {
                const nox_tm_tcid_t *ch = nox_tm_unicast_connect_req(uint16_t(tcid), uint16_t(handle));
                found = ch != nullptr;
                linked = found && ch->lcid != nullptr;
            });
            out("BOUND %d %d", found, linked);
        } else if (cmd == "release") {
            unsigned tcid = 0;
            in >> tcid;
            run_on_stack([&] { nox_tm_dynamic_tcid_release(uint16_t(tcid), 0); });
            out("RELEASED %u", tcid);
        } else if (cmd == "cdata") {
            unsigned handle = 0, opcode = 0;
            std::string h;
            std::vector<uint8_t> payload;
            in >> handle >> opcode >> h;
            if (!parse_hex(h, payload) || payload.size() > 255) continue;
            auto *rec = static_cast<nox_sm_packet_t *>(btos_new(uint32_t(sizeof(nox_sm_packet_t) + payload.size())));
            if (rec == nullptr) continue;
            rec->conn_handle = uint16_t(handle);
            rec->opcode = uint16_t(opcode);
            rec->payload_len = uint8_t(payload.size());
            if (!payload.empty()) memcpy(rec->payload, payload.data(), payload.size());
            uint32_t rc = 99;
            if (!run_on_stack([&] { rc = nox_tm_controller_data_send(rec); })) btos_free(rec);
            out("CSENT %u", rc);
        } else if (cmd == "credits") {
            unsigned free_bufs = 0, queued = 0;
            run_on_stack([&] {
                free_bufs = nox_tx_acb_data_num_get();
                queued = nox_qos_records_queued();
            });
            out("CREDITS %u %u", free_bufs, queued);
        } else if (cmd == "hooksend") {
            unsigned handle = 0, tcid = 0;
            in >> handle >> tcid;
            g_hook_send = (uint32_t(handle) << 16) | uint16_t(tcid);
            out("HOOKARMED");
        } else if (cmd == "capreq") {
            unsigned handle = 0, mask = 0;
            in >> handle >> std::hex >> mask >> std::dec;
            const nox_tm_capability_req_t r{uint16_t(handle), mask};
            nox_tm_signal_capability_req(&r);
            out("CAPREQ");
        } else if (cmd == "devlink") {
            unsigned handle = 0;
            in >> handle;
            unsigned version = 0, type = 0, status = 0;
            run_on_stack([&] {
                const nox_device_link_t *l = nox_device_link_get_by_handle(uint16_t(handle));
                version = l != nullptr ? l->tm_version : 0;
                type = nox_device_link_get_dev_type(uint16_t(handle));
                status = nox_device_link_req_status_get(uint16_t(handle));
            });
            out("DEVLINK %04x %u %x", version, type, status);
        } else if (cmd == "quit") {
            g_stop_streams = true;
            for (auto &t : threads) t.join();
            nox_driver::disable();
            out("BYE");
            return 0;
        }
    }
    g_stop_streams = true;
    for (auto &t : threads) t.join();
    return 0;
}
