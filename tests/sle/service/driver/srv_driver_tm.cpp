// Transmission commands of the service-layer driver: raw data through
// uapi_nox_send_data, a recording handler on a fixed channel and a dynamic
// channel (steps on the scheduler thread), the capability request, the
// application's transmission table and a stress load of senders.
//
// Commands:  send CONN TCID PRIO OFFSET SIZE COUNT SEED (payload i: seeded_payload(SIZE, SEED + i); the
//              driver overwrites and frees its record right after each call) | sendnull
//            fill CONN TCID SIZE MAX SEED (priority 1 frames until the record's QoS state reads 2)
//            rxreg TCID | dyn CONN | capreq CONN MASK|null | tmreg | tmregnull
//            sendstress CONN TCID | sendstressstop
// Lines out: SEND rc,rc,...; SENDNULL rc; FILL accepted states(read before each send) rc...;
//            RXREG 0; DYN tcid; CAPREQ rc; TMREG rc; SENDSTRESS started; SENDSTRESSSTOP calls unexpected
//            slot lines: RX THREAD handle tcid len digest (one per frame the handler receives);
//                        data_send_idle_cb THREAD
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nox_on_stack.h"
#include "os/btos.h"
#include "sle_errcode.h"
#include "sle_transmission_manager.h"
#include "srv/sle_srv_cm.h"
#include "srv_driver.h"
#include "srv_driver_payload.h"
#include "tm/nox_tm.h"
#include "uapi_nox_trans_manager.h"

namespace srv_driver {
namespace {

// A heap record of the application, freed (after being overwritten) at once
// after the call.
uint32_t send_one(uint16_t conn, uint16_t tcid, uint8_t prio, uint16_t offset, const std::vector<uint8_t> &payload) {
    const size_t size = sizeof(nox_tm_send_data_t) + offset + payload.size();
    auto *block = static_cast<uint8_t *>(malloc(size));
    if (block == nullptr) return 0xFFFFFFFFu;
    memset(block, 0x5A, size);
    auto *r = reinterpret_cast<nox_tm_send_data_t *>(block);
    r->lcid = conn;
    r->tcid = tcid;
    r->priority = prio;
    r->end = uint16_t(offset + payload.size());
    r->data_offset = offset;
    if (!payload.empty()) memcpy(block + sizeof(nox_tm_send_data_t) + offset, payload.data(), payload.size());
    const uint32_t rc = uapi_nox_send_data(r);
    memset(block, 0xEE, size);
    free(block);
    return rc;
}

void send(Args &in) {
    unsigned conn = 0, tcid = 0, prio = 0, offset = 0, size = 0, count = 0, seed = 0;
    in >> conn >> tcid >> prio >> offset >> size >> count >> seed;
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t rc =
            send_one(uint16_t(conn), uint16_t(tcid), uint8_t(prio), uint16_t(offset), seeded_payload(size, seed + i));
        out += (i ? "," : "") + std::to_string(rc);
    }
    say("SEND %s", out.empty() ? "-" : out.c_str());
}

void sendnull(Args &) { say("SENDNULL %u", unsigned(uapi_nox_send_data(nullptr))); }

// Frames of priority 1 until the record reads 2: the QoS state read before
// each send, and the sends that gave 0 while it was not yet 2 (the ones the
// data path takes).
void fill(Args &in) {
    unsigned conn = 0, tcid = 0, size = 0, max = 0, seed = 0;
    in >> conn >> tcid >> size >> max >> seed;
    unsigned accepted = 0;
    std::string states;
    for (unsigned i = 0; i < max; ++i) {
        uint8_t state = 0;
        if (!sle_conn_qos_state_get(uint16_t(conn), &state)) state = 9;
        states += char('0' + state);
        if (state == 2) break;
        if (send_one(uint16_t(conn), uint16_t(tcid), 1, 13, seeded_payload(size, seed + accepted)) == 0) ++accepted;
        // The data path takes the frame on the scheduler thread: the state
        // read next is the one after it.
        nox_test::run_on_stack([] {});
    }
    say("FILL %u %s", accepted, states.c_str());
}

void on_rx(uint8_t event, nox_acb_data_t *data) {
    if (event != NOX_TM_EVT_DATA_IND || data == nullptr || data->buf == nullptr) return;
    const buff_t *b = data->buf;
    const uint16_t len = uint16_t(b->end - b->offset);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(b) + 4 + b->offset;
    say("RX %s %u %u %u %08x", thread_name().c_str(), data->conn_handle, data->channel, len, digest(p, len));
}

void rxreg(Args &in) {
    unsigned tcid = 0;
    in >> tcid;
    nox_test::run_on_stack([tcid] { nox_tm_reg_fixed_tcid_cbk(uint16_t(tcid), on_rx); });
    say("RXREG 0");
}

void dyn(Args &in) {
    unsigned conn = 0;
    in >> conn;
    uint16_t tcid = 0;
    nox_test::run_on_stack([&] {
        tcid = nox_tm_dynamic_tcid_activate(nullptr, 0, nullptr, nullptr, 0, NOX_TM_CAST_UNICAST);
        if (tcid != 0) nox_tm_unicast_connect_req(tcid, uint16_t(conn));
    });
    say("DYN %u", tcid);
}

void capreq(Args &in) {
    unsigned conn = 0;
    std::string mask;
    in >> conn >> mask;
    const uint32_t m = mask == "null" ? 0 : uint32_t(std::stoul(mask, nullptr, 0));
    say("CAPREQ %u", unsigned(sle_transmission_signal_capability_req(uint16_t(conn), mask == "null" ? nullptr : &m)));
}

void on_idle() { say("data_send_idle_cb %s", thread_name().c_str()); }

void tmreg(Args &) {
    const sle_transmission_callbacks_t t{on_idle};
    say("TMREG %u", unsigned(sle_transmission_register_callbacks(&t)));
}

void tmregnull(Args &) { say("TMREG %u", unsigned(sle_transmission_register_callbacks(nullptr))); }

// Two application threads sending on a link that comes and goes: every send
// gives 0 or 5.
struct SendStress {
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> calls{0};
    std::atomic<unsigned long> unexpected{0};
    std::vector<std::thread> threads;
};
SendStress &send_stress() {
    static auto *s = new SendStress;
    return *s;
}

void sendstress(Args &in) {
    unsigned conn = 0, tcid = 0;
    in >> conn >> tcid;
    SendStress &s = send_stress();
    s.stop = false;
    for (int t = 0; t < 2; ++t) {
        s.threads.emplace_back([conn, tcid, t] {
            SendStress &st = send_stress();
            for (uint32_t i = 0; !st.stop.load(std::memory_order_relaxed); ++i) {
                const uint32_t rc = send_one(uint16_t(conn), uint16_t(tcid), uint8_t(t), 13, seeded_payload(200, i));
                st.calls++;
                if (rc != 0 && rc != 5) st.unexpected++;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    say("SENDSTRESS started");
}

void sendstressstop(Args &) {
    SendStress &s = send_stress();
    s.stop = true;
    for (auto &t : s.threads) t.join();
    s.threads.clear();
    say("SENDSTRESSSTOP %lu %lu", s.calls.load(), s.unexpected.load());
}

const Commands kTm{
    {"send", "CONN TCID PRIO OFFSET SIZE COUNT SEED", send},
    {"sendnull", "", sendnull},
    {"fill", "CONN TCID SIZE MAX SEED", fill},
    {"rxreg", "TCID", rxreg},
    {"dyn", "CONN", dyn},
    {"capreq", "CONN MASK|null", capreq},
    {"tmreg", "", tmreg},
    {"tmregnull", "", tmregnull},
    {"sendstress", "CONN TCID", sendstress},
    {"sendstressstop", "", sendstressstop},
};

}  // namespace
}  // namespace srv_driver
