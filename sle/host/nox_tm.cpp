// Transmission manager: layer init and cleanup and the buffers-idle report.
#include "bt_log.h"
#include "nox_dm.h"
#include "nox_layers.h"
#include "nox_manager.h"

extern "C" {

void nox_tm_init(void) { nox_dm_trans_mgt_init(); }

void nox_tm_cleanup(void) {
    nox_dm_trans_clear_fixed_tcid_cbk_tail_list();
    nox_dm_trans_mgt_done();
}

uint32_t nox_tm_data_buffer_idle(void) {
    void *fn = nox_manager_get_cbk_slot(NOX_MODULE_TM, 1, nullptr);
    if (fn != nullptr) reinterpret_cast<void (*)(void)>(fn)();
    return NOX_OK;
}

}  // extern "C"
