// The factory general-command module: layer init and cleanup.
#include "bt_log.h"
#include "nox_layers.h"
#include "nox_manager.h"

extern "C" {

void nox_factory_init(void) {
    BT_LOGI("nox factory init enter.\n");
    nox_general_evt_reg_cbk_cfm();
}

void nox_factory_cleanup(void) { BT_LOGI("nox factory cleanup enter.\n"); }

}  // extern "C"
