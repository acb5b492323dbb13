// User API of the transmission manager: checks, then the service API.
#include "uapi_nox_trans_manager.h"

#include "nox_types.h"
#include "os/bt_log.h"
#include "sapi/sapi_nox_trans_manager.h"

namespace {
// Three C entry points hand their argument to the service API and return its code unchanged; two
// of them refuse a null pointer first, so such a call never reaches the service.
constexpr uint8_t kPriorityMax = 2;
}

extern "C" {

uint32_t uapi_nox_send_data(const nox_tm_send_data_t *data) {
    if (data == nullptr) {
        BT_LOGE("nox send data pointer null\r\n");
        return NOX_ERR_NULL;
    }
    // The limit is inclusive: priority 2 goes on to the service, while 3 is logged and answered
    // with 4.
    if (data->priority > kPriorityMax) {
        BT_LOGE("data priority error\r\n");
        return 4;
    }
    return sapi_nox_send_data(data);
}

uint32_t uapi_nox_tm_signal_capability_req(const nox_tm_capability_req_t *request) {
    return sapi_nox_tm_signal_capability_req(request);
}

uint32_t uapi_nox_tm_register_cbks(const nox_tm_cbks_t *table) {
    if (table == nullptr) {
        BT_LOGE("nox trans manager register cbks pointer null\r\n");
        return NOX_ERR_NULL;
    }
    return sapi_nox_tm_register_cbks(table);
}

}  // extern "C"
