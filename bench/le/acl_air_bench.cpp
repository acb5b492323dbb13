// LE data over the simulated air: 1000-byte frames from one LE host process
// to another (le_host_driver, LE buffers 251 x 8), beside the simulator's own
// relay measured in the same run: two raw controller users on the same
// server sending the same fragments under the same credits. The hosts'
// figure carries its ratio to the relay's (main: le_bench_main.cpp).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "le_host_process.h"
#include "le_sim_ctrl_peer.h"
#include "le_sim_ctrl_server.h"

namespace {

using le::sim_ctrl::LeRawPeer;
using Bytes = std::vector<uint8_t>;

// Both benchmarks push batches of frames through one shared server and time them by the wall
// clock. BM_RawRelay leaves its rate in g_raw_frames_per_s and BM_HostsThroughput divides its own
// rate by it, so the relay has to run first, which the order of registration provides. Connections
// are made once, in static objects whose up flag tells the benchmark whether it can go ahead.
constexpr unsigned kBatch = 200;     // frames per iteration
constexpr unsigned kFrame = 1000;    // payload bytes
constexpr unsigned kFragments = 4;   // 1004 bytes in 251-byte fragments
std::atomic<double> g_raw_frames_per_s{0};

// Started on first use. The object is never deleted, so it still exists when the static peers and
// hosts are destroyed at exit. The process id in the socket path keeps simultaneous runs apart.
le::sim_ctrl::Server &server() {
    static auto *s = [] {
        le::sim_ctrl::Settings quiet;
        quiet.keep_record = false;
        auto *srv = new le::sim_ctrl::Server("/tmp/le_acl_air_bench_" + std::to_string(getpid()) + ".sock", quiet);
        srv->keep_finished(false);
        srv->start();
        return srv;
    }();
    return *s;
}


// Two raw users: d advertises, c connects; the handles on c and d.
struct RawPair {
    LeRawPeer c, d;
    uint16_t hc = 0, hd = 0;
    bool up = false;
    // The order matters: d must be advertising before c asks for the connection, and the handles
    // come from the events that follow. A failed step returns early and leaves up false.
    RawPair() {
        if (!c.connect_to(server().path()) || !d.connect_to(server().path()) || !c.start() || !d.start()) return;
        const auto addr = d.read_address();
        if (!addr) return;
        Bytes adv = {0x20, 0x00, 0x20, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0};
        if (!d.command(0x2006, adv) || !d.command(0x200A, {1})) return;
        Bytes cc = {0x30, 0x00, 0x30, 0x00, 0x00, 0x00};
        // The advertiser's address sits between the scan fields and the connection parameters, as
        // the HCI command lays them out: 6 + 6 + 13 = 25 bytes.
        cc.insert(cc.end(), addr->begin(), addr->end());
        cc.insert(cc.end(), {0x00, 0x18, 0x00, 0x28, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x0A, 0x00, 0x0A, 0x00});
        if (!c.command(0x200D, cc)) return;
        auto ec = c.wait_le(0x01), ed = d.wait_le(0x01);
        if (!ec || !ed || ec->size() < 3 || ed->size() < 3) return;
        // The handle follows the status byte, low byte first, so 0x40 0x00 reads as 0x0040.
        hc = uint16_t((*ec)[1] | ((*ec)[2] << 8));
        hd = uint16_t((*ed)[1] | ((*ed)[2] << 8));
        up = true;
    }
};

void BM_RawRelay(benchmark::State &state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the connection is reused.
    static RawPair pair;
    if (!pair.up) {
        state.SkipWithError("raw peers not connected");
        return;
    }
    const Bytes fragment(251, 0xA5);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // d is read on a second thread because this one blocks while it waits for credits. The
        // reader expects 200 x 4 = 800 fragments per pass.
        std::thread reader([&] {
            for (unsigned i = 0; i < kBatch * kFragments; ++i)
                if (!pair.d.wait_acl()) return;
        });
        unsigned outstanding = 0;
        for (unsigned i = 0; i < kBatch * kFragments; ++i) {
            while (outstanding >= 8) {
                auto ev = pair.c.wait_event(0x13);
                if (!ev || ev->params.size() < 5) break;
                // The completed count is in bytes 3 and 4, low byte first. The min keeps the
                // unsigned counter from wrapping: with 5 outstanding and 8 reported it ends at 0.
                outstanding -= std::min<unsigned>(outstanding, unsigned(ev->params[3] | (ev->params[4] << 8)));
            }
            // Flag 0 marks the first fragment of a frame and 1 a continuation, so i = 0, 4, 8
            // start new frames.
            pair.c.send_acl(pair.hc, i % kFragments == 0 ? 0 : 1, fragment);
            ++outstanding;
        }
        reader.join();
        // Collects the remaining completions, since outstanding starts again at 0 in the next pass
        // and late events would be counted against the wrong batch.
        while (outstanding > 0) {
            auto ev = pair.c.wait_event(0x13);
            if (!ev || ev->params.size() < 5) break;
            outstanding -= std::min<unsigned>(outstanding, unsigned(ev->params[3] | (ev->params[4] << 8)));
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * kFrame);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = seconds > 0 ? double(state.iterations() * kBatch) / seconds : 0;
    state.counters["frames_per_s"] = rate;
    g_raw_frames_per_s = rate;
}
// Much of the work happens outside this thread, so its CPU time would understate the cost; real
// time is used.
BENCHMARK(BM_RawRelay)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two host processes, B connected to A; the logs go nowhere.
struct Hosts {
    le_test::LeHostProcess a, b;
    std::string ha, hb;
    bool up = false;
    Hosts() {
        for (le_test::LeHostProcess *h : {&a, &b}) h->discard_log();
        const std::string sa = a.start_host(server().path());
        const std::string sb = b.start_host(server().path());
        if (le_test::field(sa, 1) != "0" || le_test::field(sb, 1) != "0") return;
        a.send("adv on");
        const auto adv = a.wait_line("ADV ");
        if (!adv) return;
        b.send("ref " + le_test::field(*adv, 2) + " " + le_test::field(*adv, 1));
        // Both sides must report the link before it is used, and each host's own field from that
        // line goes into its later commands.
        auto la = a.wait_line("LINK 3"), lb = b.wait_line("LINK 3");
        if (!la || !lb) return;
        ha = le_test::field(*la, 2);
        hb = le_test::field(*lb, 2);
        up = true;
    }
};

void BM_HostsThroughput(benchmark::State &state) {
    static Hosts hosts;
    if (!hosts.up) {
        state.SkipWithError("hosts not connected");
        return;
    }
    unsigned seed = 1;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // The last number changes with each pass and stays within 1 to 250: seed 1 gives 2, 249
        // gives 250 and 250 gives 1.
        const std::string spec = " 4 " + std::to_string(kBatch) + " " + std::to_string(kFrame) + " " +
                                 std::to_string(seed++ % 250 + 1);
        hosts.b.send("expect " + hosts.hb + spec);
        // The receiver must confirm before the sender starts, or the first frames could arrive
        // before it is ready for them.
        hosts.b.wait_line("EXPECTING");
        hosts.a.send("send " + hosts.ha + spec);
        const auto done = hosts.b.wait_line("DONE");
        if (!done || le_test::field(*done, 4) != "0") {
            state.SkipWithError("frames lost or damaged");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * kFrame);
    const double rate = seconds > 0 ? double(state.iterations() * kBatch) / seconds : 0;
    state.counters["frames_per_s"] = rate;
    // The hosts' rate as a share of the relay's (0 when the relay did not run).
    const double raw = g_raw_frames_per_s.load();
    // For example, 800 frames per second against a relay rate of 1000 gives 0.8.
    state.counters["of_raw_relay"] = raw > 0 ? rate / raw : 0;
}
BENCHMARK(BM_HostsThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
