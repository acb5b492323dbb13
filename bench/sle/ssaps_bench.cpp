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
#include "tm/nox_tm.h"

namespace {

constexpr uint16_t kLcid = 1;
constexpr uint16_t kHandle = 17;
constexpr unsigned kBatch = 256;

int quiet(uint32_t, const char *, ...) { return 0; }

std::atomic<uint64_t> g_answers{0};
list_t g_ranges, g_items, g_links;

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
    h_logger_register(quiet);
    init_handle();
    init_schedule();
    if (g_nox_fsminst == nullptr) g_nox_fsminst = fsm_inst_new_(nullptr);
    nox_stack_post_and_wait(
        [](void *) {
            const cs_module_t m{CS_PROTOCOL_SSAP, &g_ranges, &g_items, &g_links, count_send};
            cs_module_reg(&m);
            auto *l = static_cast<cs_tl_t *>(_list_node_new(sizeof(cs_tl_t)));
            const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
            std::memcpy(l->addr, addr, 6);
            l->lcid = kLcid;
            l->tcid = SSAP_TCID;
            l->protocol = CS_PROTOCOL_SSAP;
            l->mtu = SSAP_MTU_DEFAULT;
            l->status = CS_TL_STATUS_READY;
            list_add_tail(&g_links, l);
            cs_item_t *svc = cs_item_reg(&g_items, 0, 16, CS_ITEM_PRIMARY_SERVICE, 0, 0);
            uuid_setu2(&svc->uuid, 0x1800);
            cs_item_t *p = cs_item_reg(&g_items, 20, kHandle, CS_ITEM_PROPERTY, 0, SSAP_OP_IND_READ);
            uuid_setu2(&p->uuid, 0x2A00);
            auto *r = static_cast<cs_range_t *>(_list_node_new(sizeof(cs_range_t)));
            r->first = 16;
            r->last = kHandle;
            list_add_tail(&g_ranges, r);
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
