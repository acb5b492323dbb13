// GAP links. Connections between two LE host processes (le_host_driver) on
// the simulated air, beside the simulator's own connection latency with two
// raw controller users on the same air (same advertising interval), medians
// of connect-disconnect cycles and their ratios to it: below GAP, from B's
// connect line (a link reference through B's arbiter) to its LINK ready line;
// through the GAP entry points, from B's gap_create_connection call to its
// return and to A's indication 90. Then the getters' answers per second
// (gap_get_conn_handle, gap_is_link_encrypted) for a public and a resolvable
// address with 8 link records against the scripted controller, from 1 and 3
// threads: the lock's cost beside the hand-off to the scheduler that a
// resolvable address takes (main: le_bench_main.cpp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gap/gap_api.h"
#include "gap/gap_link.h"
#include "le_ctrl_profile.h"
#include "le_host_process.h"
#include "le_scripted_ctrl.h"
#include "le_sim_ctrl_peer.h"
#include "le_sim_ctrl_server.h"
#include "os/bt_log.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "stack/bt_init.h"

namespace {

using le::sim_ctrl::LeRawPeer;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::atomic<double> g_raw_connect_ms{0};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

le::sim_ctrl::Server &server() {
    static auto *s = [] {
        le::sim_ctrl::Settings quiet;
        quiet.keep_record = false;
        auto *srv = new le::sim_ctrl::Server("/tmp/le_gap_link_bench_" + std::to_string(getpid()) + ".sock", quiet);
        srv->keep_finished(false);
        srv->start();
        return srv;
    }();
    return *s;
}

// ---- connections on the air ----

void BM_RawConnect(benchmark::State &state) {
    LeRawPeer c, d;
    if (!c.connect_to(server().path()) || !d.connect_to(server().path()) || !c.start() || !d.start()) {
        state.SkipWithError("raw peers not up");
        return;
    }
    const auto addr = d.read_address();
    if (!addr || !d.command(0x2006, {0x20, 0x00, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0})) {
        state.SkipWithError("no advertiser");
        return;
    }
    std::vector<double> times;
    for (auto _ : state) {
        d.command(0x200A, {1});
        Bytes cc = {0x30, 0x00, 0x30, 0x00, 0x00, 0x00};
        cc.insert(cc.end(), addr->begin(), addr->end());
        cc.insert(cc.end(), {0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x0A, 0x00, 0x0A, 0x00});
        const auto t0 = Clock::now();
        c.command(0x200D, cc);
        const auto ec = c.wait_le(0x01);
        if (!ec || ec->size() < 3 || !d.wait_le(0x01)) {
            state.SkipWithError("no connection");
            return;
        }
        times.push_back(ms_since(t0));
        c.command(0x0406, {(*ec)[1], (*ec)[2], 0x13});
        c.wait_event(0x05);
        d.wait_event(0x05);
    }
    const double m = median(times);
    state.counters["connect_ms"] = m;
    g_raw_connect_ms = m;
}
BENCHMARK(BM_RawConnect)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The next LINK line of h with the event.
std::optional<std::string> link_line(le_test::LeHostProcess &h, unsigned event) {
    return h.wait_line("LINK " + std::to_string(event) + " ", std::chrono::seconds(10));
}

// Below GAP: B's connect line (a link reference, through B's arbiter) to
// B's LINK ready line. A advertises through its arbiter with the raw
// advertiser's interval, enabled just before each connect as the raw one is,
// and gives the advertising up while connected; B disconnects and gives the
// reference back.
void BM_HostConnect(benchmark::State &state) {
    le_test::LeHostProcess a, b;
    for (le_test::LeHostProcess *h : {&a, &b}) {
        h->discard_log();
        if (le_test::field(h->start_host(server().path()), 1) != "0") {
            state.SkipWithError("no host");
            return;
        }
    }
    a.send("own");
    const auto own = a.wait_line("OWN ");
    if (!own) {
        state.SkipWithError("no own address");
        return;
    }
    const std::string a_type = le_test::field(*own, 1), a_addr = le_test::field(*own, 2);
    // {u16 min 0x20, u16 max 0x20, ADV_IND, own type, peer type, no peer,
    //  channels 7, filter 0, gap}
    char rec[40];
    std::snprintf(rec, sizeof rec, "2000200000%02x00000000000000070000", unsigned(std::stoul(a_type)));
    std::vector<double> times;
    for (auto _ : state) {
        a.send(std::string("advrecord ") + rec + " 1");
        if (!a.wait_line("ARB 1 1", std::chrono::seconds(10))) {
            state.SkipWithError("A does not advertise");
            return;
        }
        const auto t0 = Clock::now();
        b.send("connect " + a_addr + " " + a_type);
        const auto ready = link_line(b, 3);
        if (!ready) {
            state.SkipWithError("no connection");
            return;
        }
        times.push_back(ms_since(t0));
        // A's request is taken before the disconnection reaches A: the OWN
        // answer comes from the scheduler thread after it.
        a.send("adv 0 0 0 0 0");
        a.send("own");
        a.wait_line("OWN ");
        b.send("disconnect " + le_test::field(*ready, 2) + " 19");
        if (!link_line(a, 1) || !link_line(b, 1)) {
            state.SkipWithError("no disconnection");
            return;
        }
        b.send("release " + a_addr);
    }
    const double raw = g_raw_connect_ms.load();
    state.counters["connect_ms"] = median(times);
    if (raw > 0) state.counters["connect_vs_raw"] = median(times) / raw;
    a.stop();
    b.stop();
}
BENCHMARK(BM_HostConnect)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GapConnect(benchmark::State &state) {
    le_test::LeHostProcess a, b;
    for (le_test::LeHostProcess *h : {&a, &b}) {
        h->discard_log();
        if (!h->start(server().path())) {
            state.SkipWithError("no host");
            return;
        }
        h->send("gapstart");
        const auto l = h->wait_line("GAPSTARTED");
        if (!l || le_test::field(*l, 2) != "0") {
            state.SkipWithError("gap start failed");
            return;
        }
    }
    std::vector<double> to_return, to_peer;
    for (auto _ : state) {
        a.send("gapadv 0 2 0 0");
        a.wait_line("GAPADV");
        a.send("own");
        const auto own = a.wait_line("OWN ");
        if (!own) break;
        const auto t0 = Clock::now();
        b.send("gapconnect " + le_test::field(*own, 2) + " " + le_test::field(*own, 1));
        const auto c = b.wait_line("CONNECTED ");
        const double back = ms_since(t0);
        const auto ia = a.wait_line("IND90 ");
        const double peer = ms_since(t0);
        if (!c || le_test::field(*c, 1) != "0" || !ia) {
            state.SkipWithError("no connection");
            return;
        }
        to_return.push_back(back);
        to_peer.push_back(peer);
        b.wait_line("IND90 ");
        b.send("gapkill " + le_test::field(*c, 2));
        a.wait_line("IND90 ");
        b.wait_line("IND90 ");
    }
    const double raw = g_raw_connect_ms.load();
    state.counters["return_ms"] = median(to_return);
    state.counters["peer_ind90_ms"] = median(to_peer);
    if (raw > 0) {
        state.counters["return_vs_raw"] = median(to_return) / raw;
        state.counters["peer_vs_raw"] = median(to_peer) / raw;
    }
    a.stop();
    b.stop();
}
BENCHMARK(BM_GapConnect)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- getters ----

int quiet(uint32_t, const char *, ...) { return 0; }

bt_addr_t peer_addr(uint8_t i, bool resolvable) {
    bt_addr_t a{};
    const uint8_t b[6] = {0x10, 0x20, 0x30, 0x40, 0x50, uint8_t(resolvable ? 0x40 | i : i)};
    std::memcpy(a.addr, b, 6);
    a.type = resolvable ? 1 : 0;
    a.flags = 1;
    return a;
}

// GAP up over the scripted controller with 8 link records (4 public, 4
// resolvable), made by peers' connections.
bool links_ready() {
    static const bool ready = [] {
        h_logger_register(quiet);
        stack_timer_set_manual(1);
        init_handle();
        init_schedule();
        le::hcih_init();
        le::bth_init();
        auto *ctrl = new le_sim::ScriptedController(1);
        le_sim::ControllerProfile::le5().install(*ctrl);
        ctrl->on(0x0C35).silent();
        if (le::gap_register_transport_layer(ctrl->tl_id(), ctrl->ops(), nullptr) != 0) return false;
        if (le::gap_reset_hardware() != 0) return false;
        for (uint8_t i = 0; i < 8; ++i) {
            const bt_addr_t a = peer_addr(i, i >= 4);
            Bytes p = {0x00, uint8_t(0x20 + i), 0x00, 0x01, a.type};
            p.insert(p.end(), a.addr, a.addr + 6);
            p.insert(p.end(), {0x28, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00});
            ctrl->inject_le(0x01, p);
        }
        for (int i = 0; i < 2000; ++i) {
            uint16_t h = 0;
            const bt_addr_t last = peer_addr(7, true);
            if (le::gap_get_conn_handle(&last, 1, &h) == 0) return true;
            usleep(1000);
        }
        return false;
    }();
    return ready;
}

void getters(benchmark::State &state, bool resolvable) {
    if (!links_ready()) {
        state.SkipWithError("links not made");
        return;
    }
    const bt_addr_t a = peer_addr(uint8_t(resolvable ? 5 : 1), resolvable);
    for (auto _ : state) {
        uint16_t h = 0;
        benchmark::DoNotOptimize(le::gap_get_conn_handle(&a, 1, &h));
        benchmark::DoNotOptimize(le::gap_is_link_encrypted(&a, 1));
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_GettersPublic(benchmark::State &state) { getters(state, false); }
void BM_GettersResolvable(benchmark::State &state) { getters(state, true); }
BENCHMARK(BM_GettersPublic)->Threads(1)->Threads(3)->UseRealTime();
BENCHMARK(BM_GettersResolvable)->Threads(1)->Threads(3)->UseRealTime();

}  // namespace
