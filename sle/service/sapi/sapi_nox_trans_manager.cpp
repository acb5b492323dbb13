// Service API of the transmission manager.
#include "sapi/sapi_nox_trans_manager.h"

#include "bounds_checked.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "tm/nox_tm.h"

extern "C" {

// Deep-copies a send request so that the caller keeps its own record, and forwards capability
// requests and callback tables to the layer below. A send makes two blocks, a zeroed record and
// its buffer, and each failure frees what was allocated before it. Once nox_tm_data_send has the
// record, nothing is freed here, whatever it returns.
uint32_t sapi_nox_send_data(const nox_tm_send_data_t *data) {
    if (data == nullptr) return NOX_ERR_NULL;
    auto *record = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (record == nullptr) {
        BT_LOGE("stack nox send data new fail.\n");
        return NOX_ERR_ALLOC;
    }
    memset_s(record, sizeof *record, 0, sizeof *record);
    uint16_t end = 0;
    memcpy_s(&end, sizeof end, &data->end, sizeof end);
    // The buffer: the record's end and data offset words, then its storage.
    const size_t size = size_t(end) + 4;
    // With an end of 20 this is 24 bytes: two 2-byte words and 20 of storage, so the caller's
    // request must be readable that far from its end field.
    auto *buf = static_cast<buff_t *>(btos_new(uint32_t(size)));
    if (buf == nullptr) {
        BT_LOGE("stack nox send data new fail.\n");
        btos_free(record);
        return NOX_ERR_ALLOC;
    }
    if (memcpy_s(buf, size, &data->end, size) != 0) {
        BT_LOGE("stack nox send data memcpy fail.\n");
        btos_free(buf);
        btos_free(record);
        return NOX_ERR_COPY;
    }
    memcpy_s(&record->conn_handle, sizeof record->conn_handle, &data->lcid, sizeof data->lcid);
    memcpy_s(&record->channel, sizeof record->channel, &data->tcid, sizeof data->tcid);
    record->priority = data->priority;
    record->buf = buf;
    return nox_tm_data_send(record);
}

uint32_t sapi_nox_tm_signal_capability_req(const nox_tm_capability_req_t *request) {
    nox_tm_signal_capability_req(request);
    return 0;
}

uint32_t sapi_nox_tm_register_cbks(const nox_tm_cbks_t *table) {
    return nox_manager_reg_exter_cbks(NOX_MODULE_TM, table, sizeof *table);
}

}  // extern "C"
