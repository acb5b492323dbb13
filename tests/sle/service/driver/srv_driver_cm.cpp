// Connection commands of the service-layer driver: links as an application
// makes them, one command per function of the connection service, its
// printing tables, reads through the locked accessors and a stress load of
// application threads.
//
// Commands:  connect TYPE ADDR | disconnect ADDR (ADDR: 12 hex digits, byte 0 first; type 0)
//            timescale N (the stack timers' test scale; before enable)
//            cmreg TAG (a printing table as app id 0) | cmmulti TAG [noconn] | cmmultinull | cmunreg ID
//            cmblock (slot 0 of the next event blocks until cmrelease) | cmrelease
//            sdisconnect TYPE ADDR | disconnectall | update CONN MIN MAX LATENCY TIMEOUT
//            defaults POLICY B1 B2 SCAN_INTV SCAN_WIN MIN MAX TIMEOUT | phy CONN HEX8 | mcs CONN V
//            datalen CONN V | rssi CONN | acb CONN INTERVAL COUNT | maxpwr A B
//            pairstate TYPE ADDR | qos CONN | record CONN
//            stress ADDR | stressstop (also of the other files' loads, srv_driver_stress.h)
// Lines out: POSTED rc (decimal; connect and disconnect); TIMESCALE n; CMREG rc; CMMULTI rc id; CMUNREG rc; <NAME> rc for the functions
//            (uppercase command name); PAIRSTATE found state; QOS found state;
//            RECORD found conn_id type:addr conn_state pair_state qos; STRESS started;
//            STRESSSTOP calls unexpected;
//            slot lines: name THREAD TAG arguments:
//              connect_state_changed_cb THREAD TAG conn_id type:addr conn_state pair_state reason
//              connect_param_update_req_cb THREAD TAG conn_id status min max latency timeout
//              connect_param_update_cb THREAD TAG conn_id status interval latency timeout
//              read_rssi_cb THREAD TAG conn_id rssi status(hex)
//              set_phy_cb THREAD TAG conn_id status(hex) phy(hex)
//              auth_complete_cb THREAD TAG conn_id type:addr status(hex) key crypt key_deriv integr_chk bond
//                (or "null" for no info)
//              low_latency_cb, pair_complete_cb, pair_remove_cb THREAD TAG ...
//            and, from the table of app id 0 only, the link line the air tests wait for:
//              CONN state status handle addr THREAD (state 0 connected, 2 disconnected)
//            while slot 0 blocks: BLOCKED
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sched/stack_timer.h"
#include "sle_connection_manager.h"
#include "srv/sle_srv_cm.h"
#include "srv_driver.h"
#include "srv_driver_stress.h"

namespace srv_driver {
namespace {

std::string addr_text(const sle_addr_t *a) {
    if (a == nullptr) return "null";
    return std::to_string(a->type) + ":" + hex_or_dash(a->addr, 6);
}

// Slot 0 blocks while armed, until released.
struct Block {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false;
    bool released = false;
};
Block &block() {
    static auto *b = new Block;  // the service task may still wait while the process exits
    return *b;
}

void maybe_block() {
    Block &b = block();
    std::unique_lock<std::mutex> lock(b.mu);
    if (!b.armed) return;
    b.armed = false;
    say("BLOCKED");
    b.cv.wait(lock, [&] { return b.released; });
    b.released = false;
}

// Printing tables, one per tag; tag 0..3.
template <int Tag>
struct Printer {
    static void s0(uint16_t conn_id, const sle_addr_t *addr, uint8_t conn_state, uint8_t pair_state, uint8_t reason) {
        const std::string me = thread_name();
        say("connect_state_changed_cb %s %d %u %s %u %u %u", me.c_str(), Tag, conn_id, addr_text(addr).c_str(),
            conn_state, pair_state, reason);
        maybe_block();
    }
    static void s1(uint16_t conn_id, uint32_t status, const sle_connection_param_update_req_t *p) {
        say("connect_param_update_req_cb %s %d %u %u %u %u %u %u", thread_name().c_str(), Tag, conn_id,
            unsigned(status), p->interval_min, p->interval_max, p->max_latency, p->supervision_timeout);
    }
    static void s2(uint16_t conn_id, uint32_t status, const sle_connection_param_update_evt_t *p) {
        say("connect_param_update_cb %s %d %u %u %u %u %u", thread_name().c_str(), Tag, conn_id, unsigned(status),
            p->interval, p->latency, p->supervision_timeout);
    }
    static void s3(uint16_t conn_id, const sle_addr_t *addr, uint32_t status, const sle_auth_info_t *info) {
        const std::string i = info == nullptr ? std::string("null")
                                              : hex_or_dash(info->link_key, 16) + " " + std::to_string(info->crypto_algo) +
                                                    " " + std::to_string(info->key_deriv_algo) + " " +
                                                    std::to_string(info->integr_chk_ind) + " " +
                                                    std::to_string(info->bond_status);
        say("auth_complete_cb %s %d %u %s %x %s", thread_name().c_str(), Tag, conn_id, addr_text(addr).c_str(),
            unsigned(status), i.c_str());
    }
    static void s4(uint16_t conn_id, const sle_addr_t *addr, uint32_t status) {
        say("pair_complete_cb %s %d %u %s %x", thread_name().c_str(), Tag, conn_id, addr_text(addr).c_str(),
            unsigned(status));
    }
    static void s5(uint16_t conn_id, int8_t rssi, uint32_t status) {
        say("read_rssi_cb %s %d %u %d %x", thread_name().c_str(), Tag, conn_id, rssi, unsigned(status));
    }
    static void s6(uint8_t id, const sle_addr_t *addr, uint8_t value) {
        say("low_latency_cb %s %d %u %s %u", thread_name().c_str(), Tag, id, addr_text(addr).c_str(), value);
    }
    static void s7(uint16_t conn_id, uint32_t status, const sle_set_phy_t *p) {
        say("set_phy_cb %s %d %u %x %s", thread_name().c_str(), Tag, conn_id, unsigned(status),
            hex_or_dash(reinterpret_cast<const uint8_t *>(p), sizeof *p).c_str());
    }
    static void s8(const sle_addr_t *addr, uint32_t status) {
        say("pair_remove_cb %s %d %s %x", thread_name().c_str(), Tag, addr_text(addr).c_str(), unsigned(status));
    }
    static sle_connection_callbacks_t table(bool with_slot0) {
        return {with_slot0 ? s0 : nullptr, s1, s2, s3, s4, s5, s6, s7, s8};
    }
};

// Slot 0 of app id 0's table also prints the link line.
template <int Tag>
void s0_with_link(uint16_t conn_id, const sle_addr_t *addr, uint8_t conn_state, uint8_t pair_state, uint8_t reason) {
    say("CONN %u %u %u %s %s", conn_state == 1 ? 0u : 2u, reason, conn_id, hex_or_dash(addr->addr, 6).c_str(),
        thread_name().c_str());
    Printer<Tag>::s0(conn_id, addr, conn_state, pair_state, reason);
}

template <int Tag>
sle_connection_callbacks_t table_of(bool with_slot0, bool single) {
    sle_connection_callbacks_t t = Printer<Tag>::table(with_slot0);
    if (single && with_slot0) t.connect_state_changed_cb = s0_with_link<Tag>;
    return t;
}

bool printing_table(int tag, bool with_slot0, bool single, sle_connection_callbacks_t &t) {
    switch (tag) {
        case 0: t = table_of<0>(with_slot0, single); return true;
        case 1: t = table_of<1>(with_slot0, single); return true;
        case 2: t = table_of<2>(with_slot0, single); return true;
        case 3: t = table_of<3>(with_slot0, single); return true;
        default: return false;
    }
}

// The printing table of app id 0, registered before the first enable.
struct RegisterAtStart {
    RegisterAtStart() {
        sle_connection_callbacks_t t{};
        printing_table(0, true, true, t);
        sle_connection_register_callbacks(&t);
    }
};
const RegisterAtStart kAtStart;

bool read_addr(Args &in, bool with_type, sle_addr_t &a) {
    unsigned type = 0;
    if (with_type) in >> type;
    std::string bytes;
    if (!read_hex(in, bytes) || bytes.size() != 6) return false;
    a.type = uint8_t(type);
    memcpy(a.addr, bytes.data(), 6);
    return true;
}

void connect(Args &in) {
    sle_addr_t a{};
    say("POSTED %u", read_addr(in, true, a) ? unsigned(sle_connect_remote_device(&a)) : 0xFFFFFFFFu);
}

void disconnect(Args &in) {
    sle_addr_t a{};
    say("POSTED %u", read_addr(in, false, a) ? unsigned(sle_disconnect_remote_device(&a)) : 0xFFFFFFFFu);
}

void timescale(Args &in) {
    unsigned n = 1;
    in >> n;
    stack_timer_set_time_scale(n);
    say("TIMESCALE %u", n);
}

void cmreg(Args &in) {
    int tag = 0;
    in >> tag;
    sle_connection_callbacks_t t{};
    say("CMREG %x", printing_table(tag, true, true, t) ? unsigned(sle_connection_register_callbacks(&t)) : 0xFFFFFFFFu);
}

void cmmulti(Args &in) {
    int tag = 0;
    std::string opt;
    in >> tag >> opt;
    sle_connection_callbacks_t t{};
    uint16_t id = 0xFFFF;
    const uint32_t rc =
        printing_table(tag, opt != "noconn", false, t) ? sle_connection_register_multi_callbacks(&t, &id) : 0xFFFFFFFFu;
    say("CMMULTI %x %u", unsigned(rc), id);
}

void cmmultinull(Args &) {
    sle_connection_callbacks_t t{};
    printing_table(3, true, false, t);
    say("CMMULTI %x -", unsigned(sle_connection_register_multi_callbacks(&t, nullptr)));
}

void cmunreg(Args &in) {
    unsigned id = 0;
    in >> id;
    say("CMUNREG %x", unsigned(sle_connection_unregister_multi_callbacks(uint16_t(id))));
}

void cmblock(Args &) {
    Block &b = block();
    std::lock_guard<std::mutex> lock(b.mu);
    b.armed = true;
    b.released = false;
    say("CMBLOCK");
}

void cmrelease(Args &) {
    Block &b = block();
    {
        std::lock_guard<std::mutex> lock(b.mu);
        b.released = true;
    }
    b.cv.notify_all();
    say("CMRELEASE");
}

void result(const char *name, uint32_t rc) { say("%s %x", name, unsigned(rc)); }

void sdisconnect(Args &in) {
    sle_addr_t a{};
    result("SDISCONNECT", read_addr(in, true, a) ? sle_disconnect_remote_device(&a) : 0xFFFFFFFFu);
}

void disconnectall(Args &) { result("DISCONNECTALL", sle_disconnect_all_remote_device()); }

void update(Args &in) {
    unsigned conn = 0, mn = 0, mx = 0, lat = 0, to = 0;
    in >> conn >> mn >> mx >> lat >> to;
    const sle_connection_param_update_t p{uint16_t(conn), uint16_t(mn), uint16_t(mx), uint16_t(lat), uint16_t(to)};
    result("UPDATE", sle_update_connect_param(&p));
}

void defaults(Args &in) {
    unsigned v[8] = {};
    for (unsigned &x : v) in >> x;
    const sle_default_connect_param_t p{uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint16_t(v[3]),
                                        uint16_t(v[4]), uint16_t(v[5]), uint16_t(v[6]), uint16_t(v[7])};
    result("DEFAULTS", sle_default_connection_param_set(&p));
}

void phy(Args &in) {
    unsigned conn = 0;
    in >> conn;
    std::string bytes;
    sle_set_phy_t p{};
    if (!read_hex(in, bytes) || bytes.size() != sizeof p) {
        result("PHY", 0xFFFFFFFFu);
        return;
    }
    memcpy(&p, bytes.data(), sizeof p);
    result("PHY", sle_set_phy_param(uint16_t(conn), &p));
}

void mcs(Args &in) {
    unsigned conn = 0, v = 0;
    in >> conn >> v;
    result("MCS", sle_set_mcs(uint16_t(conn), uint8_t(v)));
}

void datalen(Args &in) {
    unsigned conn = 0, v = 0;
    in >> conn >> v;
    result("DATALEN", sle_set_data_len(uint16_t(conn), uint16_t(v)));
}

void rssi(Args &in) {
    unsigned conn = 0;
    in >> conn;
    result("RSSI", sle_read_remote_device_rssi(uint16_t(conn)));
}

void acb(Args &in) {
    unsigned conn = 0, intv = 0, n = 0;
    in >> conn >> intv >> n;
    result("ACB", sle_set_acb_evt_param(uint16_t(conn), uint16_t(intv), uint8_t(n)));
}

void maxpwr(Args &in) {
    unsigned a = 0, b = 0;
    in >> a >> b;
    result("MAXPWR", sle_customize_max_pwr(uint8_t(a), uint8_t(b)));
}

void pairstate(Args &in) {
    sle_addr_t a{};
    uint8_t state = 0;
    const bool found = read_addr(in, true, a) && sle_conn_pair_state_get_by_addr(&a, &state);
    say("PAIRSTATE %d %u", found ? 1 : 0, state);
}

void qos(Args &in) {
    unsigned conn = 0;
    in >> conn;
    uint8_t state = 0;
    const bool found = sle_conn_qos_state_get(uint16_t(conn), &state);
    say("QOS %d %u", found ? 1 : 0, state);
}

void record(Args &in) {
    unsigned conn = 0;
    in >> conn;
    sle_conn_node_t n{};
    if (!sle_conn_node_copy_by_conn_id(uint16_t(conn), &n)) {
        say("RECORD 0");
        return;
    }
    say("RECORD 1 %u %s %u %u %u", n.conn_id, addr_text(&n.addr).c_str(), n.conn_state, n.pair_state, n.qos_state);
}

// Application threads that loop over look-ups, requests on a peer and table
// registration until stopped; every result must be one its function lists.
struct Stress {
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> calls{0};
    std::atomic<unsigned long> unexpected{0};
    std::vector<std::thread> threads;
};
Stress &stress_state() {
    static auto *s = new Stress;
    return *s;
}

void check(bool ok) { stress_check(ok); }

// peer: a peer that stays connected meanwhile (its connect must give 0
// without a request); the requests and look-ups go over conn_ids 0..15.
void stress(Args &in) {
    sle_addr_t peer{};
    if (!read_addr(in, false, peer)) {
        say("STRESS bad");
        return;
    }
    stress_add([peer] {
        for (uint16_t conn = 0; conn < 16; ++conn) {
            const uint32_t r = sle_read_remote_device_rssi(conn);
            check(r == 0 || r == SLE_ERR_WRONG_STATE);
            const uint32_t m = sle_set_mcs(conn, 1);
            check(m == 0 || m == SLE_ERR_WRONG_STATE);
        }
        check(sle_connect_remote_device(&peer) == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the controller answers every request
    });
    stress_add([peer] {
        for (uint16_t conn = 0; conn < 16; ++conn) {
            sle_conn_node_t n{};
            uint8_t state = 0;
            if (sle_conn_node_copy_by_conn_id(conn, &n)) check(n.conn_state <= 2 && n.pair_state <= 3);
            if (sle_conn_qos_state_get(conn, &state)) check(state <= 2);
            sle_conn_qos_state_set(conn, 0);
            sle_conn_pair_state_get_by_conn_id(conn, &state);
        }
        uint8_t state = 0;
        check(sle_conn_pair_state_get_by_addr(&peer, &state) && state >= 1 && state <= 3);
        check(get_conn_id_by_addr_only(peer.addr) != SLE_CONN_ID_NONE);
    });
    stress_add([] {
        const sle_connection_callbacks_t t{};  // registration only
        uint16_t id = 0;
        const uint32_t r = sle_connection_register_multi_callbacks(&t, &id);
        check(r == 0 && id != 0);
        if (r == 0) check(sle_connection_unregister_multi_callbacks(id) == 0);
    });
    say("STRESS started");
}

void stressstop(Args &) {
    Stress &s = stress_state();
    s.stop = true;
    for (auto &t : s.threads) t.join();
    s.threads.clear();
    say("STRESSSTOP %lu %lu", s.calls.load(), s.unexpected.load());
}

const Commands kCm{
    {"connect", "TYPE ADDR", connect},
    {"disconnect", "ADDR", disconnect},
    {"timescale", "N", timescale},
    {"cmreg", "TAG", cmreg},
    {"cmmulti", "TAG [noconn]", cmmulti},
    {"cmmultinull", "", cmmultinull},
    {"cmunreg", "ID", cmunreg},
    {"cmblock", "", cmblock},
    {"cmrelease", "", cmrelease},
    {"sdisconnect", "TYPE ADDR", sdisconnect},
    {"disconnectall", "", disconnectall},
    {"update", "CONN MIN MAX LATENCY TIMEOUT", update},
    {"defaults", "POLICY B1 B2 SCAN_INTV SCAN_WIN MIN MAX TIMEOUT", defaults},
    {"phy", "CONN HEX8", phy},
    {"mcs", "CONN V", mcs},
    {"datalen", "CONN V", datalen},
    {"rssi", "CONN", rssi},
    {"acb", "CONN INTERVAL COUNT", acb},
    {"maxpwr", "A B", maxpwr},
    {"pairstate", "TYPE ADDR", pairstate},
    {"qos", "CONN", qos},
    {"record", "CONN", record},
    {"stress", "ADDR", stress},
    {"stressstop", "", stressstop},
};

}  // namespace

void stress_add(std::function<void()> round) {
    Stress &s = stress_state();
    s.stop = false;
    s.threads.emplace_back([round = std::move(round)] {
        while (!stress_state().stop.load(std::memory_order_relaxed)) round();
    });
}

void stress_check(bool ok) {
    Stress &s = stress_state();
    s.calls.fetch_add(1, std::memory_order_relaxed);
    if (!ok) s.unexpected.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace srv_driver
