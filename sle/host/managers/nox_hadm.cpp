// The channel-sounding general-command module (module 8): turns general
// command records into controller commands; the answers come back through
// its event table in the access adapter.
#include "bounds_checked.h"
#include "os/bt_log.h"
#include "managers/nox_general.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"
#include "managers/nox_general_record.h"

extern "C" {

// Connects the channel-sounding module to the stack manager and carries out its commands. Init
// registers the command processor and then the event callbacks; from then on each command record
// is unpacked and its type selects the controller command to send.
void nox_hadm_general_cmdevt_reg(void) { nox_general_command_event_proc_reg(NOX_MODULE_HADM, nox_hadm_cmd_proc); }

void nox_hadm_init(void) {
    BT_LOGI("nox hadm init enter.\n");
    nox_hadm_general_cmdevt_reg();
    nox_hadm_reg_cbk();
    nox_general_evt_reg_cbk_cfm();
}

void nox_hadm_cleanup(void) {
    BT_LOGI("nox hadm cleanup enter.\n");
    nox_hadm_unreg_cbk();
}

void nox_hadm_cmd_proc(fsm_inst_t *inst, uint8_t event, void *record) {
    (void)inst;
    (void)event;
    nox::general::Command cmd;
    // On success cmd.payload points into the record itself, so it is valid only as long as the
    // record is.
    if (!nox::general::read_command(record, cmd)) {
        BT_LOGE("[nox hadm cmd proc] param NULL.\n");
        return;
    }
    switch (cmd.type) {
        // Type 0 carries no arguments, so any payload is ignored; types 1 to 3 pass on the payload
        // with the record's stated length.
        case 0: nox_aa_cmd_read_local_channel_sounding_caps(); break;
        case 1: nox_aa_cmd_read_remote_channel_sounding_caps(cmd.payload, cmd.length); break;
        case 2: nox_aa_cmd_set_channel_sounding_param(cmd.payload, cmd.length); break;
        case 3: nox_aa_cmd_set_channel_sounding_enable(cmd.payload, cmd.length); break;
        default: BT_LOGE("[nox hadm cmd proc] type invalid. cmd/evt(%d)\n", int(cmd.type)); break;
    }
}

}  // extern "C"
