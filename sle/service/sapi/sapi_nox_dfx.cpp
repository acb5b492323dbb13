// Service API of the diagnostics.
#include "sapi/sapi_nox_dfx.h"

#include <array>

#include "managers/nox_manager.h"
#include "sm/nox_sm_key.h"

namespace {

constexpr std::array<nox_dfx_proc_func_t, 1> g_nox_dfx_proc_fun_table{nox_sm_debug_mode};
constexpr uint8_t g_nox_dfx_proc_fun_table_size = g_nox_dfx_proc_fun_table.size();
constexpr uint8_t kMaskBits = 16;

}  // namespace

extern "C" {

nox_dfx_proc_func_t nox_get_dfx_proc_func_table(uint8_t index) {
    return index < g_nox_dfx_proc_fun_table_size ? g_nox_dfx_proc_fun_table[index] : nullptr;
}

uint32_t sapi_nox_dfx_config(uint16_t mask) {
    for (uint8_t i = 0; i < kMaskBits; ++i) {
        // A bit without a function has nothing to switch.
        if (nox_dfx_proc_func_t f = nox_get_dfx_proc_func_table(i)) f(uint16_t((mask >> i) & 1u));
    }
    return NOX_OK;
}

}  // extern "C"
