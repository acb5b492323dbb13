// SLE host: command round trips through the simulated controller, and
// controller events decoded and dispatched on the scheduler, per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <semaphore>
#include <string>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "access/nox_aa.h"
#include "transport/nox_adapter.h"
#include "hci/nox_hci.h"
#include "managers/nox_manager.h"
#include "sle_sim_server.h"

namespace {

constexpr uint8_t kBenchCfm = NOX_CFM_FREE_17;  // a type no layer registers

int quiet(uint32_t, const char *, ...) { return 0; }

std::counting_semaphore<1 << 20> g_cfms{0};
std::binary_semaphore g_settled{0};

void on_cfm(const nox_aa_cfm_t *) { g_cfms.release(); }
void barrier(fsm_inst_t *, uint8_t, void *) { g_settled.release(); }

// One simulator and one host for the whole program.
bool host_up() {
    static std::unique_ptr<sle::sim::Server> server;
    static bool up = false;
    if (server) return up;
    h_logger_register(quiet);
    sle::sim::Settings s;
    s.keep_record = false;
    const std::string path = "/tmp/nox_hci_bench_" + std::to_string(getpid()) + ".sock";
    server = std::make_unique<sle::sim::Server>(path, s);
    if (!server->start()) return false;
    setenv("SLE_DEVICE_NODE", path.c_str(), 1);
    up = nox_init() == 0 && nox_enable() == 0;
    nox_aa_reg_cfm_cbk(kBenchCfm, on_cfm);
    return up;
}

void BM_CommandRoundTrip(benchmark::State &state) {
    if (!host_up()) {
        state.SkipWithError("host did not come up");
        return;
    }
    for (auto _ : state) {
        nox_hci_cmd_t *node = pack_hci_nox_par(0x0406, kBenchCfm);
        nox_hci_cmd_send_proc(node, nullptr, 0, 0);
        g_cfms.acquire();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

// Number-of-completed-packets events for a handle without a link: decode,
// table walk and handler, the path every data credit takes.
void BM_EventDispatch(benchmark::State &state) {
    if (!host_up()) {
        state.SkipWithError("host did not come up");
        return;
    }
    constexpr int kBatch = 256;
    const uint8_t pkt[] = {0xA2, 0x09, 0x00, 0x03, 0x00, 0x07, 0x00, 0x00};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            auto *buf = static_cast<nox_hci_rx_buf_t *>(btos_new(sizeof(nox_hci_rx_buf_t) + sizeof pkt));
            memcpy_s(buf->data, sizeof pkt, pkt, sizeof pkt);
            buf->end = sizeof pkt;
            buf->offset = 0;
            hci_tl_recv_data_buff(0, buf);
        }
        fsm_event_func_external(hci_fsminst, barrier, barrier, nullptr, 1);
        g_settled.acquire();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EventDispatch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
