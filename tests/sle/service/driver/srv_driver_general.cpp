// General-command commands of the service-layer driver: channel sounding,
// RF test and glp, with printing tables, and a loop of application threads
// registering the four application tables again.
//
// Commands:  hadmreg | glpreg | rfreg | generalnull (the three registrations with null)
//            cslocal | csremote CONN | csparam CONN B0 B1 B2 B3 W4 W6 MAP B10 | csenable CONN | csdisable CONN
//            rftx CH PWR LEN PT PHY FMT RATE PILOT POLAR INTERVAL | rfrx CH PHY FMT PILOT INTERVAL | rfend | rfreset
//            regloop | regloopstop
// Lines out: HADMREG rc; GLPREG rc; RFREG rc; GENERALNULL rc rc rc; <NAME> rc (uppercase command name);
//            REGLOOP started; REGLOOPSTOP rounds unexpected
//            slot lines: read_local_cs_caps_cb THREAD caps status | read_remote_cs_caps_cb THREAD conn caps status
//                        set_cs_enable_cb THREAD status | cs_iq_report_cb THREAD conn report
//                        glp_report_cb THREAD conn status conn_id value
//                        tx_start_cb THREAD status | rx_start_cb THREAD status
//                        trx_end_cb THREAD status num_packet rssi | reset_cb THREAD status
#include <atomic>
#include <string>
#include <thread>

#include "sle_errcode.h"
#include "sle_factory.h"
#include "sle_glp.h"
#include "sle_hadm.h"
#include "sle_transmission_manager.h"
#include "srv_driver.h"

namespace srv_driver {
namespace {

sle_hadm_callbacks_t hadm_table() {
    sle_hadm_callbacks_t t{};
    t.read_local_cs_caps_cb = [](const uint8_t *caps, uint8_t st) {
        say("read_local_cs_caps_cb %s %s %u", thread_name().c_str(), hex_or_dash(caps, SLE_CS_CAPS_LEN).c_str(), st);
    };
    t.read_remote_cs_caps_cb = [](uint16_t conn, const uint8_t *caps, uint8_t st) {
        say("read_remote_cs_caps_cb %s %u %s %u", thread_name().c_str(), conn,
            hex_or_dash(caps, SLE_CS_CAPS_LEN).c_str(), st);
    };
    t.set_cs_enable_cb = [](uint8_t st) { say("set_cs_enable_cb %s %u", thread_name().c_str(), st); };
    t.cs_iq_report_cb = [](uint16_t conn, const uint8_t *r) {
        say("cs_iq_report_cb %s %u %s", thread_name().c_str(), conn, hex_or_dash(r, SLE_CS_IQ_REPORT_LEN).c_str());
    };
    return t;
}

sle_glp_callbacks_t glp_table() {
    return {[](uint16_t conn, const sle_glp_evt_t *e) {
        say("glp_report_cb %s %u %u %u %u", thread_name().c_str(), conn, e->status, e->conn_id, unsigned(e->value));
    }};
}

sle_factory_callbacks_t factory_table() {
    sle_factory_callbacks_t t{};
    t.tx_start_cb = [](uint8_t st) { say("tx_start_cb %s %u", thread_name().c_str(), st); };
    t.rx_start_cb = [](uint8_t st) { say("rx_start_cb %s %u", thread_name().c_str(), st); };
    t.trx_end_cb = [](const sle_rf_trx_end_result_t *r) {
        say("trx_end_cb %s %u %u %u", thread_name().c_str(), r->status, r->num_packet, r->rssi);
    };
    t.reset_cb = [](uint8_t st) { say("reset_cb %s %u", thread_name().c_str(), st); };
    return t;
}

void hadmreg(Args &) {
    const auto t = hadm_table();
    say("HADMREG %u", unsigned(sle_hadm_register_callbacks(&t)));
}
void glpreg(Args &) {
    const auto t = glp_table();
    say("GLPREG %u", unsigned(sle_glp_register_callbacks(&t)));
}
void rfreg(Args &) {
    const auto t = factory_table();
    say("RFREG %u", unsigned(sle_factory_register_callbacks(&t)));
}
void generalnull(Args &) {
    say("GENERALNULL %u %u %u", unsigned(sle_hadm_register_callbacks(nullptr)),
        unsigned(sle_glp_register_callbacks(nullptr)), unsigned(sle_factory_register_callbacks(nullptr)));
}

unsigned conn_arg(Args &in) {
    unsigned conn = 0;
    in >> conn;
    return conn;
}

void cslocal(Args &) { say("CSLOCAL %u", unsigned(sle_read_local_channel_sounding_caps())); }
void csremote(Args &in) { say("CSREMOTE %u", unsigned(sle_read_remote_channel_sounding_caps(uint16_t(conn_arg(in))))); }
void csenable(Args &in) { say("CSENABLE %u", unsigned(sle_set_channel_sounding_enable(uint16_t(conn_arg(in))))); }
void csdisable(Args &in) { say("CSDISABLE %u", unsigned(sle_set_channel_sounding_disable(uint16_t(conn_arg(in))))); }

void csparam(Args &in) {
    unsigned conn = 0, b0 = 0, b1 = 0, b2 = 0, b3 = 0, w4 = 0, w6 = 0, map = 0, b10 = 0;
    in >> conn >> b0 >> b1 >> b2 >> b3 >> w4 >> w6 >> map >> b10;
    const sle_channel_sounding_param_t p{uint8_t(b0),  uint8_t(b1),  uint8_t(b2),   uint8_t(b3),
                                         uint16_t(w4), uint16_t(w6), uint16_t(map), uint8_t(b10)};
    say("CSPARAM %u", unsigned(sle_set_channel_sounding_param_ex(uint16_t(conn), &p)));
}

void rftx(Args &in) {
    unsigned v[10] = {};
    for (unsigned &x : v) in >> x;
    const sle_rf_tx_param_t p{uint8_t(v[0]), uint8_t(v[1]), uint16_t(v[2]), uint8_t(v[3]), uint8_t(v[4]),
                              uint8_t(v[5]), uint8_t(v[6]), uint8_t(v[7]),  uint8_t(v[8]), uint16_t(v[9])};
    say("RFTX %u", unsigned(sle_rf_tx_start(&p)));
}

void rfrx(Args &in) {
    unsigned v[5] = {};
    for (unsigned &x : v) in >> x;
    const sle_rf_rx_param_t p{uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3]), uint16_t(v[4])};
    say("RFRX %u", unsigned(sle_rf_rx_start(&p)));
}

void rfend(Args &) { say("RFEND %u", unsigned(sle_rf_trx_end())); }
void rfreset(Args &) { say("RFRESET %u", unsigned(sle_rf_reset())); }

// An application thread registering the four tables again and again.
struct RegLoop {
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> rounds{0};
    std::atomic<unsigned long> unexpected{0};
    std::thread thread;
};
RegLoop &reg_loop() {
    static auto *r = new RegLoop;
    return *r;
}

void on_idle_loop() { say("data_send_idle_cb %s", thread_name().c_str()); }

void regloop(Args &) {
    RegLoop &r = reg_loop();
    r.stop = false;
    r.thread = std::thread([] {
        RegLoop &st = reg_loop();
        const auto h = hadm_table();
        const auto g = glp_table();
        const auto f = factory_table();
        const sle_transmission_callbacks_t t{on_idle_loop};
        while (!st.stop.load(std::memory_order_relaxed)) {
            const uint32_t rc = sle_hadm_register_callbacks(&h) | sle_glp_register_callbacks(&g) |
                                sle_factory_register_callbacks(&f) | sle_transmission_register_callbacks(&t);
            if (rc != 0) st.unexpected++;
            st.rounds++;
        }
    });
    say("REGLOOP started");
}

void regloopstop(Args &) {
    RegLoop &r = reg_loop();
    r.stop = true;
    if (r.thread.joinable()) r.thread.join();
    say("REGLOOPSTOP %lu %lu", r.rounds.load(), r.unexpected.load());
}

const Commands kGeneral{
    {"hadmreg", "", hadmreg},
    {"glpreg", "", glpreg},
    {"rfreg", "", rfreg},
    {"generalnull", "", generalnull},
    {"cslocal", "", cslocal},
    {"csremote", "CONN", csremote},
    {"csparam", "CONN B0 B1 B2 B3 W4 W6 MAP B10", csparam},
    {"csenable", "CONN", csenable},
    {"csdisable", "CONN", csdisable},
    {"rftx", "CH PWR LEN PT PHY FMT RATE PILOT POLAR INTERVAL", rftx},
    {"rfrx", "CH PHY FMT PILOT INTERVAL", rfrx},
    {"rfend", "", rfend},
    {"rfreset", "", rfreset},
    {"regloop", "", regloop},
    {"regloopstop", "", regloopstop},
};

}  // namespace
}  // namespace srv_driver
