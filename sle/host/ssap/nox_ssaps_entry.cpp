// The SSAP server's entry points: each checks its argument, copies the
// request to the heap and posts it to the stack instance, whose handler owns
// the copy from then on (the fallback frees it when the post cannot be
// delivered). Any thread.
#include <cstring>

#include "bounds_checked.h"
#include "nox_types.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "ssap/nox_ssaps.h"

namespace {

constexpr uint8_t kControlEvent = 1;

void post(fsm_handler_t handler, fsm_handler_t fallback, void *data, uint8_t event) {
    fsm_event_func_external(g_nox_fsminst, handler, fallback, data, event);
}

// A tree that never reached the stack: nothing of it is held by an item yet.
void free_tree(fsm_inst_t *inst, uint8_t event, void *tree) {
    (void)inst;
    (void)event;
    cs_free_service(static_cast<cs_service_node_t *>(tree));
}

// Copies a value record (header and its value) to the heap and posts it as
// a data event.
uint32_t post_value(const ssap_property_value_t *value, fsm_handler_t handler, const char *null_log) {
    if (value == nullptr) {
        BT_LOGE("%s\n", null_log);
        return NOX_ERR_NULL;
    }
    const uint32_t size = SSAP_PROPERTY_VALUE_HEADER_LEN + uint32_t(value->value_len);
    runtime::BtosPtr<> copy(btos_new(size));
    if (!copy) {
        BT_LOGE("property_value mem new failed\n");
        return NOX_ERR_ALLOC;
    }
    if (memcpy_s(copy.get(), size, value, size) != 0) {
        BT_LOGE("property_value mem cpy failed\n");
        return NOX_ERR_COPY;
    }
    post(handler, nox_fsm_free_arg, copy.release(), FSM_EVENT_DATA);
    return NOX_OK;
}

}  // namespace

extern "C" {

uint32_t nox_ssaps_reg_tree(cs_service_node_t *tree) {
    if (tree == nullptr) {
        BT_LOGE("ssaps reg tree param null\n");
        return NOX_ERR_NULL;
    }
    // The tree itself goes: the stack owns it from here on.
    post(ssaps_reg_tree, free_tree, tree, kControlEvent);
    return NOX_OK;
}

uint32_t nox_ssaps_update_item_value_by_handle(const ssap_property_value_t *value) {
    return post_value(value, ssaps_update_item_value_by_handle, "ssaps update item value param null");
}

uint32_t nox_ssaps_update_item_value_by_uuid(const ssap_property_value_t *value) {
    return post_value(value, ssaps_update_item_value_by_uuid, "nox ssaps update item value by uuid param null");
}

uint32_t nox_ssaps_find_hdl_by_uuid(ssap_find_handle_req_t *req) {
    if (req == nullptr) {
        BT_LOGE("ssaps find hdl by uuid param null\n");
        return NOX_ERR_NULL;
    }
    runtime::BtosPtr<ssap_find_handle_req_t> copy(
        static_cast<ssap_find_handle_req_t *>(btos_new(sizeof(ssap_find_handle_req_t))));
    if (!copy) {
        BT_LOGE("find_handl mem new failed\n");
        return NOX_ERR_ALLOC;
    }
    // The caller's own record says what was searched.
    if (req->start_handle == 0) req->start_handle = 1;
    if (req->end_handle == 0) req->end_handle = CS_LAST_HANDLE;
    if (memcpy_s(copy.get(), sizeof(*copy), req, sizeof(*req)) != 0) {
        BT_LOGE("target uuid mem cpy failed\n");
        return NOX_ERR_COPY;
    }
    post(ssaps_find_handle_by_uuid, nox_fsm_free_arg, copy.release(), kControlEvent);
    return NOX_OK;
}

uint32_t nox_ssaps_mtu_set(const ssaps_mtu_req_t *info) {
    if (info == nullptr) {
        BT_LOGE("ssaps mtu param null\n");
        return NOX_ERR_NULL;
    }
    runtime::BtosPtr<ssaps_mtu_req_t> copy(static_cast<ssaps_mtu_req_t *>(btos_new(sizeof(ssaps_mtu_req_t))));
    if (!copy) {
        BT_LOGE("sssaps mtu mem new failed\n");
        return NOX_ERR_ALLOC;
    }
    // The whole record: no byte of the copy is left unset.
    *copy = *info;
    BT_LOGI("ssap mtu size:%d\n", int(copy->mtu));
    post(ssaps_set_mtu, nox_fsm_free_arg, copy.release(), kControlEvent);
    return NOX_OK;
}

uint32_t nox_ssaps_send_response(const ssap_user_response_t *rsp) {
    if (rsp == nullptr) return NOX_ERR_NULL;
    const uint32_t size = SSAP_USER_RESPONSE_HEADER_LEN + uint32_t(rsp->value_len);
    runtime::BtosPtr<> copy(btos_new(size));
    if (!copy) {
        BT_LOGE("send_rsp mem new failed\n");
        return NOX_ERR_ALLOC;
    }
    if (memcpy_s(copy.get(), size, rsp, size) != 0) {
        BT_LOGE("send_rsp mem mem cpy failed\n");
        return NOX_ERR_COPY;
    }
    post(ssaps_send_user_response, nox_fsm_free_arg, copy.release(), kControlEvent);
    return NOX_OK;
}

uint32_t nox_ssaps_delete_all_service(uint8_t server_id) {
    (void)server_id;
    // The scheduler thread walks the items for every request and update:
    // the removal runs there, and the caller waits for it.
    nox_stack_post_and_wait([](void *) { nox_ssaps_delete_all_service_node(); }, nullptr);
    return NOX_OK;
}

}  // extern "C"
