// The SSAP server in one process: read requests received on channel 10 (each
// frame copied by the receive callback and dispatched by the posted handler),
// answered from the attribute database and handed to protocol 1's sender,
// per second. No controller: the sender counts and frees the answers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

#include "data/buff.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/wait_handle.h"
#include "ssap/cs_db.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"
#include "ssap_bench_setup.h"
#include "tm/nox_tm.h"

namespace {

constexpr uint16_t kLcid = 1;
constexpr uint16_t kHandle = 17;
constexpr unsigned kBatch = 256;

std::atomic<uint64_t> g_answers{0};
ssap_bench::Lists g_lists;

uint32_t count_send(buff_t *b, cs_tl_t *) {
    g_answers.fetch_add(1, std::memory_order_relaxed);
    btos_free(b);
    return 0;
}

// One scheduler, the stack instance, protocol 1 with one link and a service
// whose property holds a 20-byte value.
void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    ssap_bench::start_stack();
    nox_stack_post_and_wait(
        [](void *) {
            ssap_bench::register_protocol(g_lists, count_send, kLcid, SSAP_MTU_DEFAULT);
            cs_item_t *svc = cs_item_reg(&g_lists.items, 0, 16, CS_ITEM_PRIMARY_SERVICE, 0, 0);
            uuid_setu2(&svc->uuid, 0x1800);
            cs_item_t *p = cs_item_reg(&g_lists.items, 20, kHandle, CS_ITEM_PROPERTY, 0, SSAP_OP_IND_READ);
            uuid_setu2(&p->uuid, 0x2A00);
            auto *r = static_cast<cs_range_t *>(_list_node_new(sizeof(cs_range_t)));
            r->first = 16;
            r->last = kHandle;
            list_add_tail(&g_lists.ranges, r);
        },
        nullptr);
}

// kBatch read requests through the receive callback; returns once every
// posted dispatch has run.
void receive_batch(void *) {
    const uint8_t pdu[5] = {SSAP_OP_READ_REQ, SSAP_CTRL_FRAGMENT, uint8_t(kHandle), 0, 0};
    for (unsigned i = 0; i < kBatch; ++i) {
        buff_t *b = _buff_new_s(sizeof pdu + 9, 9);
        std::memcpy(buff_data(b), pdu, sizeof pdu);
        nox_acb_data_t r{kLcid, SSAP_TCID, 0, 0, b};
        ssap_recv_tm_data_cbk(NOX_TM_EVT_DATA_IND, &r);
        btos_free(b);
    }
}

void BM_ReadRequestsAnswered(benchmark::State &state) {
    setup();
    const uint64_t before = g_answers.load();
    for (auto _ : state) {
        nox_stack_post_and_wait(receive_batch, nullptr);
        nox_stack_post_and_wait([](void *) {}, nullptr);  // the dispatches posted above
    }
    const uint64_t answered = g_answers.load() - before;
    state.SetItemsProcessed(int64_t(answered));
    state.counters["answered_per_request"] = double(answered) / double(state.iterations() * kBatch);
}
BENCHMARK(BM_ReadRequestsAnswered)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
