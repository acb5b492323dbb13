// The factory RF-test general-command module (module 9): turns general
// command records into controller commands; the answers come back through
// its event table in the access adapter.
#include "os/bt_log.h"
#include "managers/nox_general.h"
#include "managers/nox_general_record.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"

extern "C" {

void nox_factory_general_cmdevt_reg(void) {
    nox_general_command_event_proc_reg(NOX_MODULE_FACTORY, nox_factory_cmd_proc);
}

void nox_factory_init(void) {
    BT_LOGI("nox factory init enter.\n");
    nox_factory_general_cmdevt_reg();
    nox_factory_reg_cbk();
    nox_general_evt_reg_cbk_cfm();
}

void nox_factory_cleanup(void) {
    BT_LOGI("nox factory cleanup enter.\n");
    nox_factory_unreg_cbk();
}

void nox_factory_cmd_proc(fsm_inst_t *inst, uint8_t event, void *record) {
    (void)inst;
    (void)event;
    nox::general::Command cmd;
    if (!nox::general::read_command(record, cmd)) {
        BT_LOGE("[nox factory cmd proc] param NULL.\n");
        return;
    }
    switch (cmd.type) {
        case 0: nox_aa_cmd_factory_rf_tx_start(cmd.payload, cmd.length); break;
        case 1: nox_aa_cmd_factory_rf_rx_start(cmd.payload, cmd.length); break;
        case 2: nox_aa_cmd_factory_rf_trx_end(); break;
        case 3: nox_aa_cmd_factory_rf_reset(); break;
        default: BT_LOGE("[nox factory cmd proc] type invalid. cmd/evt(%d)\n", int(cmd.type)); break;
    }
}

}  // extern "C"
