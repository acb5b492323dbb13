// The SSAP server's discovery answers per second over a database of 200
// services (one custom among every ten), in one process: a peer's request
// for all services goes through the request handler, which selects the
// items, lays the response out for the link MTU and hands it to a sender that
// drops it. By link MTU: 251 cuts the answer, 1500 carries groups of more
// than 127 entries. The old form is laid out and written without sending.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "ssap/cs_db.h"
#include "ssap/cs_pdu.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssapc.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

list_t g_ranges, g_items, g_links;
uint64_t g_sent_bytes = 0;

uint32_t drop_send(buff_t *b, cs_tl_t *) {
    g_sent_bytes += buff_len(b);
    btos_free(b);
    return 0;
}

cs_tl_t *setup_once() {
    static cs_tl_t *link = nullptr;
    if (link != nullptr) return link;
    h_logger_register(quiet);
    const cs_module_t m{CS_PROTOCOL_SSAP, &g_ranges, &g_items, &g_links, drop_send};
    cs_module_reg(&m);
    for (int i = 0; i < 200; ++i) {
        auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
        std::memset(s, 0, sizeof *s);
        s->protocol = CS_PROTOCOL_SSAP;
        if (i % 10 == 9) {
            s->uuid.len = 16;
            for (uint8_t b = 0; b < 16; ++b) s->uuid.uuid[b] = uint8_t(0xC0 + b + i);
        } else {
            uuid_setu2(&s->uuid, uint16_t(0x1000 + i));
        }
        cs_server_reg_tree(s);
        cs_free_service(s);
    }
    link = static_cast<cs_tl_t *>(_list_node_new(sizeof(cs_tl_t)));
    link->protocol = CS_PROTOCOL_SSAP;
    link->status = CS_TL_STATUS_READY;
    list_add_tail(&g_links, link);
    return link;
}

const uint8_t kAll[6] = {0x04, 0x11, 0x01, 0x00, 0xFF, 0xFF};

void BM_DiscoveryAnswer(benchmark::State &state) {
    cs_tl_t *link = setup_once();
    link->mtu = uint16_t(state.range(0));
    g_sent_bytes = 0;
    for (auto _ : state) ssapc_discovery_services_req(link, kAll[0], kAll, sizeof kAll);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["bytes_per_answer"] = double(g_sent_bytes) / double(state.iterations());
}
BENCHMARK(BM_DiscoveryAnswer)->Arg(251)->Arg(1500);

void BM_DiscoveryAnswerOldForm(benchmark::State &state) {
    setup_once();
    std::vector<uint8_t> out(1500);
    const uint8_t req[6] = {0x04, 0x01, 0x01, 0x00, 0xFF, 0xFF};
    for (auto _ : state) {
        sle::ssapc::DiscoveryAnswer a;
        sle::ssapc::discovery_answer(req[0], req, uint16_t(state.range(0)), SSAPC_DEV_TYPE_OLD, a);
        benchmark::DoNotOptimize(sle::ssapc::discovery_rsp_encode(a.layout, out));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DiscoveryAnswerOldForm)->Arg(251)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
