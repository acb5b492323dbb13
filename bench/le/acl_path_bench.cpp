// LE ACL data path in process: frames per second through hci_acl_data_send
// against a controller that completes every packet at once (27, 251 and
// 1000-byte frames, LE buffers 251 x 8), and frames per second through the
// receive entry: 3-fragment frames, and one 64 KB frame in 251-byte
// fragments. Stack timers run in manual mode (main: le_bench_main.cpp).
#include <benchmark/benchmark.h>

#include <cstring>
#include <semaphore>
#include <vector>

#include "data/buff.h"
#include "data/global_ram.h"
#include "hci/hci_acl.h"
#include "hci/hci_cbk.h"
#include "hci/hci_core.h"
#include "hci/hci_link.h"
#include "hci/hci_local.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"
#include "stack/bt_layers.h"

namespace {

constexpr uint32_t kTl = 9;
constexpr uint16_t kHandle = 0x40;

int quiet(uint32_t, const char *, ...) { return 0; }

hci_receive_block_t *g_recv = nullptr;
std::counting_semaphore<1 << 24> g_released{0};
std::counting_semaphore<1 << 24> g_frames{0};
std::binary_semaphore g_local{0};

// A received packet as the transport hands it over.
void to_host(const std::vector<uint8_t> &raw) {
    auto *b = static_cast<ble_hci_rx_buf_t *>(bth_hci_malloc(uint32_t(sizeof(ble_hci_rx_buf_t) + raw.size())));
    b->length = uint16_t(raw.size());
    b->offset = 0;
    std::memcpy(b->data, raw.data(), raw.size());
    g_recv->recv(kTl, b);
}

uint8_t get_type(uint32_t) { return 0; }
uint32_t startup(uint32_t, hci_receive_block_t *recv, void *, void *) {
    g_recv = recv;
    return 0;
}
void shutdown(uint32_t) {}
// Every ACL packet is completed at once.
uint32_t send(uint32_t, uint8_t *packet, uint32_t, void *) {
    if (packet[0] == 0x02) to_host({0x04, 0x13, 0x05, 0x01, uint8_t(kHandle), 0x00, 0x01, 0x00});
    return 0;
}
uint32_t start_sco(uint32_t) { return 0; }
void stop_sco(uint32_t) {}
const hci_tl_ops_t kOps = {get_type, startup, shutdown, send, start_sco, stop_sco};

void on_released(uint32_t, void *, void *data, uint32_t) {
    mem_frees(data);
    g_released.release();
}
void on_local(uint32_t, void *, void *data, uint32_t) {
    mem_frees(data);
    g_local.release();
}
const le::hci_cbk_row_t kRows[] = {{le::kKeyAclReleased, on_released}, {le::kKeyLocalChanged, on_local}};

void on_frame(buff_t *frame, uint8_t) {
    btos_free(frame);
    g_frames.release();
}

// The core with LE buffers 251 x 8 and one ready link on kHandle.
void host() {
    static const bool up = [] {
        h_logger_register(quiet);
        stack_timer_set_manual(1);
        init_schedule();
        le::l2cap_acl_data_hook = on_frame;
        le::hcih_init();
        le::hci_cbk_reg(kRows, std::size(kRows));
        le::hci_tl_reg(kTl, &kOps);
        g_local.acquire();
        le::hci_run_and_wait(
            [](void *) {
                le::hci_local_t *l = le::hci_local_find_by_id(0);
                l->tl_caps |= 1;
                l->le_len = 251;
                l->credits_le = l->le_num = 8;
            },
            nullptr);
        // A peer's connection on kHandle.
        to_host({0x04, 0x3E, 0x13, 0x01, 0x00, uint8_t(kHandle), 0x00, 0x01, 0x00, 1, 2, 3, 4, 5, 6, 0x28, 0, 0, 0,
                 0xF4, 0x01, 0x00});
        bool ready = false;
        while (!ready) {
            le::hci_run_and_wait(
                [](void *r) {
                    *static_cast<bool *>(r) = le::hci_link_find_by_hdl(le::hci_local_find_by_id(0), kHandle) != nullptr;
                },
                &ready);
        }
        return true;
    }();
    (void)up;
}

void BM_AclSend(benchmark::State &state) {
    host();
    const auto size = uint16_t(state.range(0));
    for (auto _ : state) {
        buff_t *b = _buff_new_s(uint16_t(size + 12), 12);
        std::memset(buff_data(b), 0x5A, size);
        reinterpret_cast<uint8_t *>(b)[10] = le::kAclReportRelease;
        le::hci_acl_data_send(b, kHandle, 0);
        g_released.acquire();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_AclSend)->Arg(27)->Arg(251)->Arg(1000)->UseRealTime();

// The fragments of one frame of n payload bytes, each at most 251 bytes.
std::vector<std::vector<uint8_t>> fragments(size_t n) {
    std::vector<uint8_t> frame = {uint8_t(n), uint8_t(n >> 8), 0x04, 0x00};
    frame.resize(n + 4, 0xA5);
    std::vector<std::vector<uint8_t>> out;
    for (size_t at = 0; at < frame.size(); at += 251) {
        const size_t len = std::min<size_t>(251, frame.size() - at);
        const uint16_t word = uint16_t(kHandle | ((at == 0 ? 2 : 1) << 12));
        std::vector<uint8_t> p = {0x02, uint8_t(word), uint8_t(word >> 8), uint8_t(len), uint8_t(len >> 8)};
        p.insert(p.end(), frame.begin() + long(at), frame.begin() + long(at + len));
        out.push_back(std::move(p));
    }
    return out;
}

void BM_AclReassembly(benchmark::State &state) {
    host();
    const auto frags = fragments(size_t(state.range(0)));
    for (auto _ : state) {
        for (const auto &f : frags) to_host(f);
        g_frames.acquire();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.counters["fragments"] = double(frags.size());
}
// Three fragments (600 bytes), and 65000 bytes in 259 fragments.
BENCHMARK(BM_AclReassembly)->Arg(600)->Arg(65000)->UseRealTime();

}  // namespace
