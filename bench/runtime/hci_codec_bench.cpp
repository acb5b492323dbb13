// The LE HCI codec: commands encoded and events decoded per second, each
// beside a plain memcpy of the same bytes. Figures only; never fails.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "data/global_ram.h"
#include "hci/hci_stream_to_struct.h"
#include "hci/hci_struct_to_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// LE Create Connection as the LE host lays it out: 26 bytes, a gap at 13.
struct LeCreateConnection {
    uint16_t le_scan_interval = 0x0060;
    uint16_t le_scan_window = 0x0030;
    uint8_t initiator_filter_policy = 0;
    uint8_t peer_address_type = 0;
    uint8_t peer_address[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    uint8_t own_address_type = 0;
    uint16_t connection_interval_min = 0x0018;
    uint16_t connection_interval_max = 0x0028;
    uint16_t max_latency = 0;
    uint16_t supervision_timeout = 0x01F4;
    uint16_t min_ce_length = 0;
    uint16_t max_ce_length = 0;
};

const Bytes kDisconnectionComplete = {0x05, 0x04, 0x00, 0x40, 0x00, 0x13};
const Bytes kLeReadBufferSizeComplete = {0x0E, 0x07, 0x01, 0x02, 0x20, 0x00, 0xFB, 0x00, 0x0F};

// An LE Advertising Report of one report with 31 data bytes.
Bytes advertising_report_31() {
    Bytes e = {0x3E, 43, 0x02, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 31};
    for (uint8_t i = 0; i < 31; ++i) e.push_back(i);
    e.push_back(0xC8);  // RSSI
    return e;
}

void BM_EncodeLeCreateConnection(benchmark::State &state) {
    LeCreateConnection params;
    hci_command_node_t node{};
    node.opcode = 0x200D;
    node.params = &params;
    node.plen = sizeof(params);
    for (auto _ : state) {
        uint8_t *packet = nullptr;
        benchmark::DoNotOptimize(hci_struct_to_stream(&node, &packet));
        mem_frees(packet);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The baseline of each row: the same bytes copied with memcpy.
void BM_Memcpy(benchmark::State &state) {
    const Bytes src(size_t(state.range(0)), 0x5A);
    Bytes dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_DecodeDisconnectionComplete(benchmark::State &state) {
    for (auto _ : state) {
        void *record = nullptr;
        benchmark::DoNotOptimize(runtime::hci::stream_to_struct(4, kDisconnectionComplete, &record));
        mem_frees(record);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_DecodeLeReadBufferSizeComplete(benchmark::State &state) {
    for (auto _ : state) {
        void *complete = nullptr;
        const uint16_t n = runtime::hci::stream_to_struct(13, kLeReadBufferSizeComplete, &complete);
        void *record = nullptr;
        benchmark::DoNotOptimize(
            runtime::hci::cmd_complete_to_struct({static_cast<const uint8_t *>(complete), n}, &record));
        mem_frees(record);
        mem_frees(complete);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_DecodeAdvertisingReport31(benchmark::State &state) {
    const Bytes event = advertising_report_31();
    for (auto _ : state) {
        void *meta = nullptr;
        const uint16_t n = runtime::hci::stream_to_struct(51, event, &meta);
        void *record = nullptr;
        benchmark::DoNotOptimize(runtime::hci::le_meta_to_struct({static_cast<const uint8_t *>(meta), n}, &record));
        mem_frees(record);
        mem_frees(meta);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
// Each codec figure beside the memcpy of its bytes: the packet made, or the
// event as received.
BENCHMARK(BM_EncodeLeCreateConnection);
BENCHMARK(BM_Memcpy)->Arg(29);
BENCHMARK(BM_DecodeDisconnectionComplete);
BENCHMARK(BM_Memcpy)->Arg(6);
BENCHMARK(BM_DecodeLeReadBufferSizeComplete);
BENCHMARK(BM_Memcpy)->Arg(9);
BENCHMARK(BM_DecodeAdvertisingReport31);
BENCHMARK(BM_Memcpy)->Arg(45);

}  // namespace

BENCHMARK_MAIN();
