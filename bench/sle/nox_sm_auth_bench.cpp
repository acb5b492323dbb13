// SLE security manager authentication: how long the DHKey step (DH key and
// link key, as a T node runs it on the scheduler thread) takes, beside one
// shared-secret computation of the key service's engine alone. The step
// should stay within 1.2 times the computation; the ratio is printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/smp_ecc_reserv.h"
#include "os/bt_log.h"
#include "sm/nox_sm_auth.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

// Two key pairs; the record is a T node's after the randoms.
struct Pairing {
    std::array<uint8_t, 32> own_priv{}, peer_priv{};
    std::array<uint8_t, 64> own_pub{}, peer_pub{};
    nox_device_link_t link{};
    nox_secu_link_t rec{};
    Pairing() {
        h_logger_register(quiet);
        smp_ecdh_public_key_reserv(own_priv.data(), own_pub.data());
        smp_ecdh_public_key_reserv(peer_priv.data(), peer_pub.data());
        link.role = 1;
        for (uint8_t i = 0; i < 6; ++i) {
            link.local_addr.addr[i] = uint8_t(0xA0 + i);
            link.peer_addr.addr[i] = uint8_t(0x10 + i);
        }
        rec.device_link = &link;
        rec.method = 1;
        rec.status = NOX_SM_STATE_AUTH;
        std::copy(own_priv.begin(), own_priv.end(), rec.private_key);
        std::copy(own_pub.begin(), own_pub.end(), rec.tnode.public_key);
        std::copy(peer_pub.begin(), peer_pub.end(), rec.gnode.public_key);
        for (uint8_t i = 0; i < 16; ++i) {
            rec.gnode.random[i] = uint8_t(0x30 + i);
            rec.tnode.random[i] = uint8_t(0x50 + i);
        }
    }
};

double g_step_ns = 0, g_dh_ns = 0;

void BM_DhKeyStep_TNode(benchmark::State &state) {
    Pairing p;
    for (auto _ : state) {
        nox_sm_dhkey_check(&p.rec);
        benchmark::DoNotOptimize(p.rec.link_key);
    }
    if (p.rec.status != NOX_SM_STATE_AUTH) state.SkipWithError("the step failed");
}

void BM_P256Dh_BigNumberEngine(benchmark::State &state) {
    Pairing p;
    uint8_t dh[32];
    for (auto _ : state) {
        smp_ecdh_dh_key_reserv(p.own_priv.data(), p.peer_pub.data(), dh);
        benchmark::DoNotOptimize(dh);
    }
}

BENCHMARK(BM_DhKeyStep_TNode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_P256Dh_BigNumberEngine)->Unit(benchmark::kMicrosecond);

// Keeps the console output and prints the step's time over the engine's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (r.iterations == 0) continue;
            const double ns = r.GetAdjustedCPUTime();
            const std::string name = r.benchmark_name();
            if (name.find("DhKeyStep") != std::string::npos) g_step_ns = ns;
            if (name.find("BigNumberEngine") != std::string::npos) g_dh_ns = ns;
        }
    }
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (g_step_ns > 0 && g_dh_ns > 0)
        std::printf("DHKey step / P-256 shared secret: %.2f (goal: within 1.2)\n", g_step_ns / g_dh_ns);
    return 0;
}
