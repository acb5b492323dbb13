// LE addresses: resolvable private addresses generated per second
// (le_addr_resolvable_gen: device IRK, random bits and ah), peers' addresses
// resolved per second (le_remote_resolve_rpa, hit and miss) and remote
// records found by an RPA among 8 and 32 bonded records (matching the last
// one or none), beside one smp_aes128 block per second in the same run. The
// core runs without a controller; everything is called on this thread, the
// scheduler being idle (main: le_bench_main.cpp).
#include <benchmark/benchmark.h>

#include <cstring>

#include "crypto/smp_aes_comm.h"
#include "data/bt_list.h"
#include "data/global_ram.h"
#include "hci/hci_addr.h"
#include "hci/hci_core.h"
#include "hci/hci_remote.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"
#include "smp/smp_crypto.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

void core() {
    static const bool up = [] {
        h_logger_register(quiet);
        stack_timer_set_manual(1);
        init_schedule();
        le::hcih_init();
        return true;
    }();
    (void)up;
}

uint8_t irk_of(uint32_t i) { return uint8_t(0x10 + i); }

// n bonded records with IRKs {irk_of(i), ...}; the RPA of the first one
// made, which new records push to the end of the list (searched last).
bt_addr_t bond(uint32_t n) {
    core();
    le::hci_context_t *ctx = le::hci_context();
    le::hci_remote_remove_all(ctx);
    uint8_t irk[16] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t id[6] = {uint8_t(i), 0x22, 0x33, 0x44, 0x55, 0x66};
        le::hci_remote_t *r = le::hci_remote_find_create(id, 0, le::kCapLe | le::kCapKeep);
        r->le_keys = static_cast<smp_key_base_t *>(btos_new(sizeof(smp_key_base_t)));
        std::memset(r->le_keys, 0, sizeof(smp_key_base_t));
        r->le_keys->key_flags = le::kPeerIrkKnown;
        std::memset(r->le_keys->irk, irk_of(i), 16);
    }
    std::memset(irk, irk_of(0), 16);
    bt_addr_t a{};
    le::le_secu_adv_random_addr_gen(irk, a.addr, 6);
    a.type = 1;
    return a;
}

void BM_Aes128Block(benchmark::State &state) {
    uint8_t key[16] = {1, 2, 3}, block[16] = {4, 5, 6};
    for (auto _ : state) {
        smp_aes128(key, 16, block, 16, block);
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Aes128Block);

void BM_ResolvableAddrGen(benchmark::State &state) {
    core();
    uint8_t out[6];
    for (auto _ : state) {
        le::le_addr_resolvable_gen(out, 6);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolvableAddrGen);

// Arg 1: the address resolves with the record's IRK; 0: it does not.
void BM_RemoteResolveRpa(benchmark::State &state) {
    bt_addr_t rpa = bond(1);
    if (state.range(0) == 0) rpa.addr[0] ^= 0x5A;
    le::hci_remote_t *r = static_cast<le::hci_remote_t *>(le::hci_context()->remotes.last);
    for (auto _ : state) benchmark::DoNotOptimize(le::le_remote_resolve_rpa(&rpa, r));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteResolveRpa)->Arg(1)->Arg(0);

// Args: bonded records, 1 = the RPA is the last searched record's, 0 = no
// one's.
void BM_FindByRpa(benchmark::State &state) {
    bt_addr_t rpa = bond(uint32_t(state.range(0)));
    if (state.range(1) == 0) rpa.addr[0] ^= 0x5A;
    for (auto _ : state) benchmark::DoNotOptimize(le::hci_remote_find_by_addr(&rpa));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindByRpa)->Args({8, 1})->Args({8, 0})->Args({32, 1})->Args({32, 0});

}  // namespace
