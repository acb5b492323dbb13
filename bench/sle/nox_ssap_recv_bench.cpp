// Channel-10 frames received and dispatched in one process: the SSAP receive
// callback copies each frame (the record and a duplicate of its buffer),
// posts it, and the dispatch finds the link and hands the PDU to its
// handler. Frames of a write command (dropped by its handler) and of a
// request nothing serves (answered with the error response, which a sender
// that drops buffers takes), per second, by frame size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <semaphore>

#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "managers/nox_manager.h"
#include "ssap/cs_db.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "tm/nox_tm.h"

namespace {

constexpr uint16_t kLcid = 1;
constexpr unsigned kBatch = 256;  // frames per step on the scheduler thread

int quiet(uint32_t, const char *, ...) { return 0; }

list_t g_ranges, g_items, g_links;

uint32_t drop_send(buff_t *b, cs_tl_t *) {
    btos_free(b);
    return 0;
}

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    h_logger_register(quiet);
    init_handle();
    init_schedule();
    g_nox_fsminst = fsm_inst_new_(nullptr);
    stack_timer_set_manual(1);
    nox_stack_post_and_wait(
        [](void *) {
            const cs_module_t m{CS_PROTOCOL_SSAP, &g_ranges, &g_items, &g_links, drop_send};
            cs_module_reg(&m);
            auto *l = static_cast<cs_tl_t *>(_list_node_new(sizeof(cs_tl_t)));
            l->lcid = kLcid;
            l->tcid = SSAP_TCID;
            l->protocol = CS_PROTOCOL_SSAP;
            l->mtu = 251;
            l->status = CS_TL_STATUS_READY;
            list_add_tail(&g_links, l);
        },
        nullptr);
}

struct Batch {
    nox_acb_data_t *record;
};

// kBatch frames through the receive callback on the scheduler thread; the
// posted dispatches run behind this step, and a second step waits for them.
void receive_batch(void *arg) {
    auto *b = static_cast<Batch *>(arg);
    for (unsigned i = 0; i < kBatch; ++i) ssap_recv_tm_data_cbk(NOX_TM_EVT_DATA_IND, b->record);
}

void BM_SsapReceiveAndDispatch(benchmark::State &state) {
    setup_once();
    const auto length = uint16_t(state.range(0));
    const auto opcode = uint8_t(state.range(1));
    buff_t *buf = _buff_new_s(uint16_t(length + 9), 9);
    std::memset(buff_data(buf), 0x33, length);
    buff_data(buf)[0] = opcode;
    nox_acb_data_t record{kLcid, SSAP_TCID, 0, 0, buf};
    Batch batch{&record};
    for (auto _ : state) {
        nox_stack_post_and_wait(receive_batch, &batch);
        nox_stack_post_and_wait([](void *) {}, nullptr);
    }
    btos_free(buf);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * length);
}

// Write command (12): dispatched and dropped; 19: answered "not supported".
BENCHMARK(BM_SsapReceiveAndDispatch)->Args({20, 12})->Args({251, 12})->Args({1500, 12})->Args({20, 19})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
