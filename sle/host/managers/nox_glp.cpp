// The glp general-command module (module 10): it has no commands; its one
// event, the glp report, comes through its event table in the access adapter.
#include "os/bt_log.h"
#include "managers/nox_general.h"
#include "managers/nox_general_record.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"

extern "C" {

void nox_glp_general_cmdevt_reg(void) { nox_general_command_event_proc_reg(NOX_MODULE_GLP, nox_glp_cmd_proc); }

void nox_glp_init(void) {
    BT_LOGI("nox glp init enter.\n");
    nox_glp_general_cmdevt_reg();
    nox_glp_reg_cbk();
    nox_general_evt_reg_cbk_cfm();
}

void nox_glp_cleanup(void) {
    BT_LOGI("nox glp cleanup enter.\n");
    nox_glp_unreg_cbk();
}

void nox_glp_cmd_proc(fsm_inst_t *inst, uint8_t event, void *record) {
    (void)inst;
    (void)event;
    nox::general::Command cmd;
    if (!nox::general::read_command(record, cmd)) {
        BT_LOGE("[nox glp cmd proc] param NULL.\n");
        return;
    }
    BT_LOGE("[nox glp cmd proc] type invalid. cmd/evt(%d)\n", int(cmd.type));
}

}  // extern "C"
