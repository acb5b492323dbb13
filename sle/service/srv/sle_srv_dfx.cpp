// Diagnostics for applications.
#include "os/bt_log.h"
#include "sle_errcode.h"
#include "uapi_nox_dfx_config.h"

// Hands the mask down unchanged; any nonzero stack result is logged and becomes SLE_ERR_FAIL.
extern "C" uint32_t nox_dfx_config(uint16_t mask) {
    if (uapi_nox_dfx_config(mask) != 0) {
        BT_LOGE("sle dfx config param failed.\n");
        return SLE_ERR_FAIL;
    }
    return 0;
}
