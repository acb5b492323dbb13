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
#include "ssap_bench_setup.h"
#include "tm/nox_tm.h"

namespace {

constexpr uint16_t kLcid = 1;
constexpr unsigned kBatch = 256;  // frames per step on the scheduler thread

ssap_bench::Lists g_lists;

uint32_t drop_send(buff_t *b, cs_tl_t *) {
    btos_free(b);
    return 0;
}

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    ssap_bench::start_stack();
    stack_timer_set_manual(1);
    nox_stack_post_and_wait([](void *) { ssap_bench::register_protocol(g_lists, drop_send, kLcid, 251); }, nullptr);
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
