// SSAP notifications from a server host (this process) to a client host (a
// child process) over the simulated air, at MTU 1500: each value update
// carries 1494 bytes. Waiting is switched on: the sender asks
// ssap_waitfor_single_time for room before each update, as an application
// does. Printed beside the goal of 15 MB/s and, from the same run, beside
// raw ACB records of the notification's size (a 1500-byte PDU behind the
// 4-byte frame head) sent through the same two hosts under the same window:
// the transport's share.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "os/btos.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"
#include "two_hosts_bench.h"

namespace {

using two_hosts::g_handle;

constexpr size_t kValue = 1494;  // what a PDU of 1500 bytes carries
constexpr unsigned kBatch = 256;
constexpr unsigned kWindow = 32;  // updates not yet reported by the receiver
constexpr uint16_t kHandle = 17;
constexpr double kGoalMBps = 15.0;
constexpr size_t kRawRecord = 4 + 1500;  // what a notification's record takes on the air
double g_raw_mbps = 0;

// ---- receiver, in the child ----

void on_pdu(cs_tl_t *, const uint8_t *pdu, uint16_t length) {
    if (length == 0 || pdu[0] != SSAP_OP_NOTIFICATION) return;
    two_hosts::count_one();
}

void observe_pdus() { ssap_set_recv_observer_for_test(on_pdu); }

// ---- server, here ----

// One property that notifies, its configuration descriptor set to 1: an
// update for every peer is a notification.
void serve() {
    auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    memset(s, 0, sizeof *s);
    s->protocol = CS_PROTOCOL_SSAP;
    uuid_setu2(&s->uuid, 0x1880);
    bt_uuid_t u{};
    uuid_setu2(&u, 0x2F80);
    const uint8_t one = 0;
    const cs_value_data_t v{1, &one};
    cs_property_node_t *p = cs_add_property(s, &v, &u, 0, SSAP_OP_IND_READ | SSAP_OP_IND_NOTIFY);
    const uint8_t ccc[] = {CS_DESCRIPTOR_CCC, 0, 0, 0, 2, 0, SSAP_CCC_NOTIFY, 0};
    cs_add_descriptor_ccc(p, 0, SSAP_OP_IND_WRITE_CCC, reinterpret_cast<const cs_descriptor_data_t *>(ccc));
    nox_ssaps_reg_tree(s);
}

// The largest MTU, the served property, and waiting switched on.
void serve_at_mtu_max() {
    const ssaps_mtu_req_t mtu{SSAP_MTU_MAX, SSAP_PROTOCOL_VERSION};
    nox_ssaps_mtu_set(&mtu);
    serve();
    sle_set_ssap_waitfor_time(2000);
}

bool hosts_up() { return two_hosts::hosts_up(nullptr, serve_at_mtu_max); }

// The same window and batches, raw records of a notification's size from
// the application's thread straight to the HCI data path.
void BM_RawAcbBetweenHosts(benchmark::State &state) {
    if (!hosts_up()) {
        state.SkipWithError("hosts did not come up");
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!two_hosts::send_batch(kBatch, kWindow, [](unsigned) { two_hosts::send_raw_record(g_handle, kRawRecord); })) {
            state.SkipWithError("receiver gone");
            return;
        }
    }
    // Counted as notifications are: the value bytes they carry.
    const double mb = double(state.iterations()) * kBatch * kValue / 1e6;
    g_raw_mbps = mb / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["MBps"] = benchmark::Counter(mb, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawAcbBetweenHosts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NotificationsBetweenHosts(benchmark::State &state) {
    if (!hosts_up()) {
        state.SkipWithError("hosts did not come up");
        return;
    }
    std::vector<uint8_t> rec(SSAP_PROPERTY_VALUE_HEADER_LEN + kValue, 0x5A);
    sle::ssap::PropertyValue h;
    h.handle = kHandle;
    sle::ssap::write_property_value(rec, h, std::span<const uint8_t>(rec.data(), kValue));
    const auto *value = reinterpret_cast<const ssap_property_value_t *>(rec.data());
    uint64_t busy = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const bool sent = two_hosts::send_batch(kBatch, kWindow, [&](unsigned) {
            if (ssap_waitfor_single_time(g_handle) != 0) ++busy;
            nox_ssaps_update_item_value_by_handle(value);
        });
        if (!sent) {
            state.SkipWithError("receiver gone");
            return;
        }
    }
    const double mb = double(state.iterations()) * kBatch * kValue / 1e6;
    const double mbps = mb / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["raw_MBps"] = g_raw_mbps;
    state.counters["per_raw"] = g_raw_mbps > 0 ? mbps / g_raw_mbps : 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * kValue);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["goal_MBps"] = kGoalMBps;
    state.counters["MBps"] = benchmark::Counter(mb, benchmark::Counter::kIsRate);
    state.counters["of_goal"] = benchmark::Counter(mb / kGoalMBps, benchmark::Counter::kIsRate);
    state.counters["still_busy"] = double(busy);
}
BENCHMARK(BM_NotificationsBetweenHosts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // The receiving host is a process of its own (one host per process).
    return two_hosts::run(argc, argv, "nox_ssaps_bench", observe_pdus, two_hosts::receive_raw_records);
}
