// The glp general-command module: layer init and cleanup.
#include "bt_log.h"
#include "nox_layers.h"
#include "nox_manager.h"

extern "C" {

void nox_glp_init(void) {
    BT_LOGI("nox glp init enter.\n");
    nox_general_evt_reg_cbk_cfm();
}

void nox_glp_cleanup(void) { BT_LOGI("nox glp cleanup enter.\n"); }

}  // extern "C"
