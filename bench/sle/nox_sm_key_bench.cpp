// SLE security manager: link-key and confirm-code derivations per second.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

#include "os/bt_log.h"
#include "sm/nox_sm_key.h"

namespace {

// Times two derivations over fixed inputs: each benchmark builds its own Record before its loop,
// so filling it and silencing the log stay out of the timing, and each pass reuses the same record
// and 16-byte output array.
int quiet(uint32_t, const char *, ...) { return 0; }

// rec.device_link points at this object's own link member, so a copied Record would still refer to
// the link of the original.
struct Record {
    nox_device_link_t link{};
    nox_secu_link_t rec{};
    Record() {
        h_logger_register(quiet);
        link.role = 1;
        for (uint8_t i = 0; i < 6; ++i) {
            link.local_addr.addr[i] = uint8_t(0xA0 + i);
            link.peer_addr.addr[i] = uint8_t(0x10 + i);
        }
        rec.device_link = &link;
        // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218, so no byte wraps and all 32 differ.
        for (uint8_t i = 0; i < 32; ++i) rec.dhkey[i] = uint8_t(i * 7 + 1);
        for (uint8_t i = 0; i < 16; ++i) {
            rec.gnode.random[i] = uint8_t(0x30 + i);
            rec.tnode.random[i] = uint8_t(0x50 + i);
        }
        rec.method = 1;
    }
};

void BM_LinkKey(benchmark::State &state) {
    Record r;
    std::array<uint8_t, 16> out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(nox_sm_link_key_generate(&r.rec, out.data()));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LinkKey);

void BM_ConfirmCode(benchmark::State &state) {
    Record r;
    std::array<uint8_t, 16> out{};
    // These repeat the addresses set in Record: g equals peer_addr and t equals local_addr, so
    // change both places together.
    const std::array<uint8_t, 6> g{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}, t{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            nox_sm_dhkey_confirm_code_key_generate(r.rec.gnode.random, &r.rec, g.data(), t.data(), out.data()));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ConfirmCode);

}  // namespace

BENCHMARK_MAIN();
