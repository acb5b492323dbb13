// Arbitrary parameters (and lengths) through the rows of the security,
// transmission and general-command event tables, as received events and as
// error completions. Every confirmation they raise is read to its stated
// length, so a length beyond the parameters shows as an overread.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "os/bt_log.h"
#include "access/nox_aa.h"
#include "access/nox_aa_secu.h"
#include "sm/nox_sm.h"
#include "tm/nox_tm.h"
#include "managers/nox_general.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

volatile uint8_t g_sink;

void consume(const nox_aa_cfm_t *cfm) {
    uint8_t x = 0;
    for (uint32_t i = 0; cfm->params != nullptr && i < cfm->param_len; ++i) x ^= cfm->params[i];
    g_sink = x;
}

const nox_hci_evt_handler_t kRows[] = {
    nox_aa_encrypt_param_req_cbk,   nox_aa_encrypt_change_cbk,      nox_tm_controller_data_cbk,
    nox_aa_evt_read_local_cs_caps,  nox_aa_evt_read_remote_cs_caps, nox_aa_evt_set_cs_config,
    nox_aa_evt_set_cs_enable,       nox_aa_evt_cs_iq_report,        nox_aa_evt_factory_rf_tx_start,
    nox_aa_evt_factory_rf_rx_start, nox_aa_evt_factory_rf_trx_end,  nox_aa_evt_factory_rf_reset,
    nox_aa_evt_cs_glp_report,       nox_aa_evt_hadm_command_error,  nox_aa_evt_factory_command_error,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        h_logger_register(quiet);
        for (uint8_t t : {34, 37, 41, 42}) nox_aa_reg_cfm_cbk(t, consume);
    }
    if (size < 3) return 0;
    const uint8_t row = data[0] % (sizeof kRows / sizeof kRows[0]);
    const bool error = (data[1] & 1) != 0;
    const uintptr_t arg = data[2];
    // The parameters sit in a block of exactly their length.
    std::vector<uint8_t> params(data + 3, data + size);
    if (params.empty()) return 0;
    nox_hci_evt_arg_t a{error ? NOX_HCI_EVT_ERROR_FLAG : 0u, uintptr_t(params.size()) << 16, params.data(), arg};
    kRows[row](&a);
    return 0;
}
