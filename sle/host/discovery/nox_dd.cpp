// Discovery manager: the nox_dd_ requests (application threads: copy and
// post), the announce sets with their procedure states, the fragment rule,
// the seek state and the event dispatch to modules 1, 2 and 3 (scheduler
// thread). The confirmations that drive the procedures further live in
// nox_dd_cfm.cpp.
#include <memory>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "access/nox_aa.h"
#include "discovery/nox_dd.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"
#include "os/osal_lock.h"

namespace {

// Stands in as the fragment limit after init and cleanup, and whenever the context is missing or
// holds a maximum of 0.
constexpr uint16_t kDefaultMaxAdvLen = 251;
// A fragment carries its length in one byte.
constexpr uint16_t kLargestFragment = 255;

// The returned owner frees the block on an early return. The request functions call release() only
// when they post it, which hands the block to the handler.
runtime::BtosPtr<> heap(size_t size) { return runtime::BtosPtr<>(btos_new(uint32_t(size))); }

void reset_limits(nox_stack_ctx_t *c) {
    // With one supported set, a request for a second handle is refused until a larger number is
    // stored in the context.
    c->max_adv_data_len = kDefaultMaxAdvLen;
    c->adv_sets_supported = 1;
}

// One free is enough: the parameter blocks and data a request points to lie in the same allocation
// as its head.
void free_request(nox_adv_param_t *r) { btos_free(r); }

// The seek request state holds one request: the one whose answer is awaited.
// A seek request that arrives before that answer is dropped, as an enable of
// a busy announce set is; taking it would move the state, and the awaited
// answer would then be read as the answer of the new request (an enable's
// success reported as a disable, for one).
bool seek_request_awaited(const nox_stack_ctx_t *c, const char *what) {
    if (c->seek_req_state == NOX_DD_SEEK_IDLE) return false;
    BT_LOGW("nox dd mgr %s seek_req_state = 0x%x busy, request dropped\r\n", what, c->seek_req_state);
    return true;
}

// Copies n bytes to at and advances it; the place of the copy, or null.
uint8_t *place(uint8_t *&at, const uint8_t *end, const uint8_t *src, size_t n) {
    // The room left is measured from the current position, so a copy that would run past the block
    // fails. On failure the position does not move.
    if (src == nullptr || memcpy_s(at, size_t(end - at), src, n) != 0) return nullptr;
    uint8_t *placed = at;
    at += n;
    return placed;
}

}  // namespace

extern "C" {

// ---- requests (caller's thread) --------------------------------------------

uint32_t nox_dd_set_advertising(const nox_adv_param_t *param) {
    // The extended parameters are mandatory. Data, scan response and connection parameters may be
    // absent.
    if (param == nullptr || param->ext_param == nullptr) {
        BT_LOGE("adv_params point null\r\n");
        return NOX_ERR_NULL;
    }
    nox_adv_param_t head;
    // Works on a copy of the head, since the pointers in it are about to be replaced and the
    // caller's structure is const.
    memcpy_s(&head, sizeof head, param, sizeof head);
    // Role 2 has no connection parameters. In another role a null conn_param is accepted: its
    // space is still reserved below, but the pointer in the copy stays null.
    const bool conn = head.adv_gt_role != 2 && head.conn_param != nullptr;
    // One block holds the head and all it points to. With 31 bytes of data, 10 of scan response
    // and role 1 it is the head, the extended parameters, 41 bytes and the connection parameters.
    const size_t size = sizeof(nox_adv_param_t) + NOX_ADV_EXT_PARAM_LEN + head.adv_data_len + head.scan_rsp_data_len +
                        (head.adv_gt_role != 2 ? NOX_ADV_CONN_PARAM_LEN : 0);
    runtime::BtosPtr<> block = heap(size);
    if (!block) {
        BT_LOGE("adv_params_len = %zu new fail\r\n", size);
        return NOX_ERR_NO_MEMORY;
    }
    auto *base = static_cast<uint8_t *>(block.get());
    const uint8_t *end = base + size;
    memset_s(base, size, 0, size);
    // The caller's pointers must not reach the scheduler thread, where its buffers may be gone.
    // Each one is cleared here and set again only to a place inside the block, so an absent part
    // stays null.
    head.ext_param = nullptr;
    head.conn_param = nullptr;
    head.adv_data = nullptr;
    head.scan_rsp_data = nullptr;
    uint8_t *at = base + sizeof(nox_adv_param_t);
    head.ext_param = place(at, end, param->ext_param, NOX_ADV_EXT_PARAM_LEN);
    if (head.ext_param == nullptr) {
        BT_LOGE("memcpy ext param failed\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    // A length without a data pointer makes place() return null and refuses the whole request. A
    // length of 0 skips the copy and leaves the pointer null.
    if (head.adv_data_len != 0 && (head.adv_data = place(at, end, param->adv_data, head.adv_data_len)) == nullptr) {
        BT_LOGE("memcpy adv data failed\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    if (head.scan_rsp_data_len != 0 &&
        (head.scan_rsp_data = place(at, end, param->scan_rsp_data, head.scan_rsp_data_len)) == nullptr) {
        BT_LOGE("memcpy scan rsp data failed\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    BT_LOGI("adv_gt_role = 0x%x\r\n", head.adv_gt_role);
    if (conn && (head.conn_param = place(at, end, param->conn_param, NOX_ADV_CONN_PARAM_LEN)) == nullptr) {
        BT_LOGE("memcpy conn param failed\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    // Written last, because only now does the head hold the pointers into the block. Its space was
    // kept free by starting the copies behind it.
    if (memcpy_s(base, size, &head, sizeof head) != 0) {
        BT_LOGE("memcpy adv params failed\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    // The own announce address reaches the context on the scheduler thread
    // (nox_dd_mgr_set_adv), where the connection manager reads it.
    nox_post_stack_event(nox_dd_mgr_set_adv, block.release());
    // Says only that the request was posted. A later refusal, for example because the set is
    // enabled, shows up in the handler's log and not in this result.
    return NOX_OK;
}

uint32_t nox_dd_enable_advertising(const nox_adv_enable_t *enable) {
    if (enable == nullptr) {
        BT_LOGE("adv_enable point null\r\n");
        return NOX_ERR_NULL;
    }
    BT_LOGI("adv_handle = 0x%x, adv_enable = 0x%x\r\n", enable->adv_handle, enable->adv_enable);
    // The handler runs later on the scheduler thread, so it gets its own copy and the caller may
    // reuse the structure at once.
    runtime::BtosPtr<> copy = heap(sizeof(nox_adv_enable_t));
    if (!copy || memcpy_s(copy.get(), sizeof(nox_adv_enable_t), enable, sizeof(nox_adv_enable_t)) != 0) {
        BT_LOGE("adv_enable new fail\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    nox_post_stack_event(nox_dd_mgr_enable_adv, copy.release());
    return NOX_OK;
}

uint32_t nox_dd_remove_advertising(uint8_t adv_handle) {
    BT_LOGI("adv_handle = 0x%x\r\n", adv_handle);
    // The handle travels in a one-byte heap block because the handler takes a pointer that it then
    // frees.
    runtime::BtosPtr<> copy = heap(1);
    if (!copy) {
        BT_LOGE("adv_handle mem new failed\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    *static_cast<uint8_t *>(copy.get()) = adv_handle;
    nox_post_stack_event(nox_dd_mgr_remove_adv, copy.release());
    return NOX_OK;
}

void nox_dd_clear_advertising(void) {
    BT_LOGI("nox clear advertising\r\n");
    nox_post_stack_event(nox_dd_mgr_clear_adv, nullptr);
}

uint32_t nox_dd_set_scanning(const nox_scan_param_t *param) {
    if (param == nullptr) {
        BT_LOGE("set_scan_params pointer null\r\n");
        return NOX_ERR_NULL;
    }
    // The entries for each PHY follow the head directly, so one copy takes both. The caller's
    // block must really hold num entries: with num 2, two of them are read behind the head.
    const size_t size = sizeof(nox_scan_param_t) + sizeof(nox_scan_phy_param_t) * param->num;
    runtime::BtosPtr<> copy = heap(size);
    if (!copy) {
        BT_LOGE("nox_scan_params new fail\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    if (memcpy_s(copy.get(), size, param, size) != 0) {
        BT_LOGE("nox_scan_params memcpy fail\r\n");
        return NOX_ERR_COPY;
    }
    nox_post_stack_event(nox_dd_mgr_set_scan, copy.release());
    return NOX_OK;
}

uint32_t nox_dd_enable_scanning(const nox_scan_enable_t *enable) {
    if (enable == nullptr) {
        BT_LOGE("scan_enable pointer null\r\n");
        return NOX_ERR_NULL;
    }
    runtime::BtosPtr<> copy = heap(sizeof(nox_scan_enable_t));
    if (!copy) {
        BT_LOGE("nox_scan_enable new fail\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    memcpy_s(copy.get(), sizeof(nox_scan_enable_t), enable, sizeof(nox_scan_enable_t));
    nox_post_stack_event(nox_dd_mgr_enable_scan, copy.release());
    return NOX_OK;
}

uint32_t nox_dd_set_public_address(const uint8_t address[6]) {
    runtime::BtosPtr<> copy = heap(6);
    if (!copy) {
        BT_LOGE("nox_set_public_addr new fail\r\n");
        return NOX_ERR_NO_MEMORY;
    }
    // A null address is not tested beforehand; memcpy_s refuses it, and the caller gets
    // NOX_ERR_COPY.
    if (memcpy_s(copy.get(), 6, address, 6) != 0) {
        BT_LOGE("nox_set_public_addr memcpy fail\r\n");
        return NOX_ERR_COPY;
    }
    // Goes straight to the access adapter's handler, with no step of the discovery manager in
    // between; the block goes with it.
    nox_post_stack_event(nox_aa_cmd_set_public_address, copy.release());
    return NOX_OK;
}

uint32_t nox_dd_get_public_address(sle_addr_t *addr) {
    if (addr == nullptr) {
        BT_LOGE("addr pointer null\r\n");
        return NOX_ERR_NULL;
    }
    // The confirmation of get public address writes the stack's copy on the
    // scheduler thread, so the copy is taken there.
    struct Read {
        sle_addr_t *addr;
        bool copied;
    } read{addr, false};
    // Both the record and the caller's address are used by the posted function through plain
    // pointers, so this must wait until it has run. The flag starts false, so a missing context
    // ends as NOX_ERR_COPY.
    nox_stack_post_and_wait(
        [](void *arg) {
            auto *r = static_cast<Read *>(arg);
            const nox_stack_ctx_t *c = nox_stack_ctx();
            // Fills just the six address bytes; the rest of the caller's sle_addr_t stays as it
            // was.
            r->copied = c != nullptr && memcpy_s(r->addr->addr, sizeof r->addr->addr, c->local_public_addr, 6) == 0;
        },
        &read);
    if (!read.copied) {
        BT_LOGE("nox get public address memcpy fail\n");
        return NOX_ERR_COPY;
    }
    // The three middle bytes are masked so that the full address does not end up in the log.
    BT_LOGI("addr:0x%02x:**:**:**:%02x:%02x\r\n", addr->addr[0], addr->addr[4], addr->addr[5]);
    return NOX_OK;
}

// ---- start and stop ----------------------------------------------------------

uint32_t nox_dd_init(void) {
    BT_LOGI("nox dd init\r\n");
    nox_dd_cfm_init();
    return nox_dd_mgr_init();
}

void nox_dd_cleanup(void) {
    BT_LOGI("nox dd cleanup\r\n");
    nox_dd_mgr_cleanup();
}

uint32_t nox_dd_mgr_init(void) {
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return NOX_ERR_FAIL;
    reset_limits(c);
    nox_dd_reg_hci_cbks();
    // Any other value would make the first seek request look like one that arrives during a
    // procedure, and it would be dropped.
    c->seek_req_state = NOX_DD_SEEK_IDLE;
    c->seek_params_current = nullptr;
    c->seek_params_pending = nullptr;
    c->seek_enabled = 0;
    c->seek_filter_duplicates = 0;
    return NOX_OK;
}

void nox_dd_mgr_cleanup(void) {
    BT_LOGI("nox dd mgr cleanup\r\n");
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    reset_limits(c);
    // The event table goes before the announce sets, so that its rows are out of use by the time
    // the items are freed.
    nox_dd_unreg_hci_cbks();
    nox_dd_mgr_item_cleanup();
}

void nox_dd_mgr_item_cleanup(void) {
    BT_LOGI("nox dd mgr item cleanup\r\n");
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    // Taking the head already unlinks the node, hence the false: asking the free function to
    // unlink would remove it from the list a second time.
    while (void *n = list_remove_head(&c->adv_sets)) {
        nox_dd_mgr_free_adv_item(static_cast<nox_dd_mgr_adv_item_t *>(n), false);
    }
}

void nox_dd_mgr_read_maximum_adv_data_len(void) {
    BT_LOGI("nox read maximum adv data len\r\n");
    nox_aa_cmd_read_maximum_adv_data_len();
}

void nox_dd_mgr_read_adv_data_sets_num(void) { nox_aa_cmd_read_adv_data_sets_num(); }

// ---- items ---------------------------------------------------------------------

nox_dd_mgr_adv_item_t *nox_dd_mgr_find_adv_item(uint8_t adv_handle) {
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return nullptr;
    for (void *n = c->adv_sets.first; n != nullptr; n = list_next(n)) {
        auto *item = static_cast<nox_dd_mgr_adv_item_t *>(n);
        // The first match is enough: nox_dd_mgr_get_adv_item creates an item only after this
        // search has failed, which keeps handles unique in the list.
        if (item->adv_handle == adv_handle) return item;
    }
    return nullptr;
}

nox_dd_mgr_adv_item_t *nox_dd_mgr_create_adv_item(nox_adv_param_t *request, uint8_t sets_supported) {
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return nullptr;
    const uint32_t count = list_count(&c->adv_sets);
    BT_LOGI("list_count = %u, supported_adv_sets_num = 0x%x\r\n", count, sets_supported);
    // With the default of one set, the first request sees a count of 0 and passes; a second handle
    // sees 1 and is refused. On a null result the request still belongs to the caller.
    if (request == nullptr || count >= sets_supported) return nullptr;
    auto *item = static_cast<nox_dd_mgr_adv_item_t *>(_list_node_new(sizeof(nox_dd_mgr_adv_item_t)));
    if (item == nullptr) {
        BT_LOGE("nox dd mgr adv item node new fail\r\n");
        return nullptr;
    }
    memset_s(item, sizeof *item, 0, sizeof *item);
    item->adv_handle = request->adv_handle;
    item->status = NOX_DD_ITEM_NEW;
    // From here on the item owns the request, and nox_dd_mgr_free_adv_item releases it.
    item->pending = request;
    list_add_tail(&c->adv_sets, item);
    return item;
}

nox_dd_mgr_adv_item_t *nox_dd_mgr_get_adv_item(nox_adv_param_t *request) {
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr || request == nullptr) return nullptr;
    nox_dd_mgr_adv_item_t *item = nox_dd_mgr_find_adv_item(request->adv_handle);
    if (item == nullptr) return nox_dd_mgr_create_adv_item(request, c->adv_sets_supported);
    // An enabled set keeps its parameters until it is disabled. The null result leaves the new
    // request with the caller, which has to free it.
    if (item->adv_status == 1) {
        BT_LOGW("adv handle[0x%x] already enabled, please disable first\r\n", item->adv_handle);
        return nullptr;
    }
    // The request waiting here is replaced and freed, unless the same block is handed in again.
    // The active one is left alone.
    if (item->pending != request) free_request(item->pending);
    item->pending = request;
    // Progress belongs to the replaced request. Without this reset the new data would start at an
    // old offset, in the middle or past its end.
    item->data_op = 0;
    item->adv_data_offset = 0;
    item->adv_frag_len = 0;
    item->scan_rsp_data_offset = 0;
    item->rsp_frag_len = 0;
    return item;
}

void nox_dd_mgr_free_adv_item(nox_dd_mgr_adv_item_t *item, bool unlink) {
    BT_LOGI("nox dd mgr free adv item\r\n");
    if (item == nullptr) return;
    nox_stack_ctx_t *c = nox_stack_ctx();
    // Unlinking comes before the node is freed, because the list walks through it. Callers that
    // have already taken the node off the list pass false.
    if (unlink && c != nullptr) list_remove_at(&c->adv_sets, item);
    free_request(item->active);
    // Active and pending may be the same block, which must be freed only once.
    if (item->pending != item->active) free_request(item->pending);
    list_node_free(item);
}

void nox_dd_mgr_set_adv_params(nox_dd_mgr_adv_item_t *item) {
    if (item == nullptr) return;
    // The status is set before the command goes out, so whatever handles the answer finds the step
    // it belongs to.
    item->status = NOX_DD_ITEM_SET_PARAMS;
    nox_aa_cmd_set_adv_params(item->pending);
}

void nox_dd_mgr_set_data_param(uint16_t total, uint16_t offset, uint16_t *fragment_length, uint8_t *operation) {
    // Nothing is left to send. Both outputs keep their old values, so callers have to check for
    // finished data first, as nox_dd_mgr_set_adv_data does.
    if (total == 0 || total <= offset) {
        BT_LOGE("data_total_len = %u, mgr_data_offset = %u error\r\n", total, offset);
        return;
    }
    if (fragment_length == nullptr || operation == nullptr) return;
    const nox_stack_ctx_t *c = nox_stack_ctx();
    uint16_t max = c != nullptr ? c->max_adv_data_len : kDefaultMaxAdvLen;
    // A maximum of 0 would never finish the data; a fragment length must fit
    // its one-byte field.
    if (max == 0) max = kDefaultMaxAdvLen;
    // Without the cap a maximum of 300 would be cut to 44 in the one-byte length field.
    if (max > kLargestFragment) max = kLargestFragment;
    const uint16_t left = uint16_t(total - offset);
    // With 600 bytes and a maximum of 251, the calls at offsets 0, 251 and 502 give 251 bytes as
    // first, 251 as middle and 98 as last. Data of 100 bytes goes out at offset 0 as one complete
    // fragment.
    const uint16_t len = left < max ? left : max;
    *fragment_length = len;
    if (offset == 0) {
        *operation = len == total ? NOX_DD_FRAG_COMPLETE : NOX_DD_FRAG_FIRST;
    } else {
        *operation = uint32_t(offset) + len == total ? NOX_DD_FRAG_LAST : NOX_DD_FRAG_MIDDLE;
    }
}

void nox_dd_mgr_set_adv_data(nox_dd_mgr_adv_item_t *item) {
    if (item == nullptr) return;
    BT_LOGI("mgr_adv_item->status = 0x%x\r\n", item->status);
    nox_adv_param_t *req = item->pending;
    // Without a request there is nothing to send. Going idle lets a later enable pass its status
    // check.
    if (req == nullptr) {
        item->status = NOX_DD_ITEM_IDLE;
        return;
    }
    if (item->status == NOX_DD_ITEM_ADV_DATA) {
        BT_LOGI("adv_data_offset = %u, adv_data_len = %u\r\n", item->adv_data_offset, req->adv_data_len);
        // Each call sends at most one fragment and returns; the next one needs another call with
        // the offset moved on. The offset is passed by address so that the command can change it.
        // Empty data matches at 0 and sends nothing.
        if (item->adv_data_offset != req->adv_data_len) {
            nox_dd_mgr_set_data_param(req->adv_data_len, item->adv_data_offset, &item->adv_frag_len, &item->data_op);
            nox_aa_cmd_set_adv_data(req, &item->adv_data_offset, item->adv_frag_len, item->data_op,
                                    NOX_OP_SET_ADV_DATA);
            return;
        }
    }
    // Finished announce data also lands here and goes idle. Scan response data is sent only if the
    // status was already set to NOX_DD_ITEM_RSP_DATA before the call and adv_mode is at least 2;
    // this function does not make that switch itself.
    if (item->status != NOX_DD_ITEM_RSP_DATA || req->adv_mode < 2) {
        item->status = NOX_DD_ITEM_IDLE;
        return;
    }
    BT_LOGI("scan_rsp_data_offset = %u, scan_rsp_data_len = %u\r\n", item->scan_rsp_data_offset,
            req->scan_rsp_data_len);
    // Covers both the end of the data and an empty scan response, which nox_dd_mgr_set_data_param
    // would reject as an error.
    if (item->scan_rsp_data_offset == req->scan_rsp_data_len) {
        item->status = NOX_DD_ITEM_IDLE;
        return;
    }
    nox_dd_mgr_set_data_param(req->scan_rsp_data_len, item->scan_rsp_data_offset, &item->rsp_frag_len, &item->data_op);
    nox_aa_cmd_set_adv_data(req, &item->scan_rsp_data_offset, item->rsp_frag_len, item->data_op,
                            NOX_OP_SET_SCAN_RSP_DATA);
}

nox_dd_mgr_adv_item_t *nox_dd_mgr_find_adv_set_to_disable(void) {
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return nullptr;
    for (void *n = c->adv_sets.first; n != nullptr; n = list_next(n)) {
        auto *item = static_cast<nox_dd_mgr_adv_item_t *>(n);
        // Takes the first enabled set in list order, which is the order in which the sets were
        // created.
        if (item->adv_status == 1) return item;
    }
    return nullptr;
}

void nox_dd_mgr_disable_adv(nox_dd_mgr_adv_item_t *item) {
    if (item == nullptr) return;
    BT_LOGI("mgr_adv_item->adv_status = 0x%x\r\n", item->adv_status);
    // A set that is not enabled is replaced by the first one that is: with set 1 off and set 2 on,
    // a call for set 1 disables set 2. The enable handler calls this only for a set that is on, so
    // there the item stays the same.
    if (item->adv_status == 0) {
        item = nox_dd_mgr_find_adv_set_to_disable();
        if (item == nullptr) {
            BT_LOGW("no mgr_adv_item to be disabled\r\n");
            return;
        }
    }
    item->status = NOX_DD_ITEM_DISABLE;
    // The null request marks this as a disable; an enable passes the caller's request instead.
    nox_aa_cmd_enable_adv(item->adv_handle, nullptr);
}

// ---- manager handlers (scheduler thread) ------------------------------------

void nox_dd_mgr_set_adv(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    auto *req = static_cast<nox_adv_param_t *>(data);
    if (req == nullptr) return;
    BT_LOGI("adv_handle = 0x%x\r\n", req->adv_handle);
    if (nox_stack_ctx_t *c = nox_stack_ctx(); c != nullptr) {
        // Done before the item is looked up, so the context holds the address of the latest
        // request even when that request is refused below.
        memcpy_s(c->own_adv_addr, sizeof c->own_adv_addr, req->own_addr.addr, sizeof req->own_addr.addr);
    }
    nox_dd_mgr_adv_item_t *item = nox_dd_mgr_get_adv_item(req);
    if (item == nullptr) {
        // The item did not take the request over, so it is still this handler's to free.
        free_request(req);
        BT_LOGW("create adv_item is null\r\n");
        return;
    }
    item->status = NOX_DD_ITEM_IDLE;
    nox_dd_mgr_set_adv_params(item);
}

void nox_dd_mgr_enable_adv(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    // Frees the request on each return, so the pointer passed to the enable command is valid only
    // during that call.
    const runtime::BtosPtr<> owner(data);
    const auto *req = static_cast<const nox_adv_enable_t *>(data);
    if (req == nullptr) return;
    BT_LOGI("adv_handle = 0x%x, enable = 0x%x\r\n", req->adv_handle, req->adv_enable);
    nox_dd_mgr_adv_item_t *item = nox_dd_mgr_find_adv_item(req->adv_handle);
    if (item == nullptr) {
        BT_LOGE("find adv_item is null by adv_handle = 0x%x\r\n", req->adv_handle);
        return;
    }
    if (req->adv_enable == 1 && item->adv_status == 0) {
        // A set whose parameters or data are still under way is not idle and cannot be enabled
        // yet. The request is dropped, not kept for later, so the caller has to repeat it.
        if (item->status != NOX_DD_ITEM_IDLE) {
            BT_LOGE("mgr_adv_item->status = 0x%x error\r\n", item->status);
            return;
        }
        item->status = NOX_DD_ITEM_ENABLE;
        nox_aa_cmd_enable_adv(item->adv_handle, req);
        return;
    }
    // Unlike an enable, a disable does not look at the item's status.
    if (req->adv_enable == 0 && item->adv_status != 0) {
        nox_dd_mgr_disable_adv(item);
        return;
    }
    BT_LOGI("adv_handle = 0x%x, enable = 0x%x, adv_status = 0x%x\r\n", req->adv_handle, req->adv_enable,
            item->adv_status);
    // Reached when the set is already in the wanted state, or when the value is neither 0 nor 1;
    // the latter is only logged above.
    if (req->adv_enable == 1) {
        BT_LOGW("adv_status already enabled\r\n");
    } else if (req->adv_enable == 0) {
        BT_LOGW("adv_status not enabled\r\n");
    }
}

void nox_dd_mgr_remove_adv(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<> owner(data);
    if (data == nullptr) return;
    const uint8_t handle = *static_cast<const uint8_t *>(data);
    BT_LOGI("nox remove adv adv_hanldle = 0x%x\r\n", handle);
    nox_dd_mgr_adv_item_t *item = nox_dd_mgr_find_adv_item(handle);
    if (item == nullptr) {
        BT_LOGE("find adv_item null by adv_handle = 0x%x\r\n", handle);
        return;
    }
    if (item->adv_status == 1) {
        BT_LOGW("adv_status already enabled, please disable first\r\n");
        return;
    }
    // The item stays in the list here. This handler just marks it and sends the command, so a
    // search for the handle still finds it.
    item->status = NOX_DD_ITEM_REMOVE;
    nox_aa_cmd_remove_adv_set(handle);
}

void nox_dd_mgr_clear_adv(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    // nox_dd_clear_advertising posts no data, and an owner of null has nothing to free. The items
    // in the list are not touched here.
    const runtime::BtosPtr<> owner(data);
    BT_LOGI("nox clear adv\r\n");
    nox_aa_cmd_clear_adv_sets();
}

void nox_dd_mgr_set_scan(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    runtime::BtosPtr<> req(data);
    nox_stack_ctx_t *c = nox_stack_ctx();
    // The context is tested first because the busy check reads it. A dropped request is freed by
    // its owner on return.
    if (c == nullptr || !req || seek_request_awaited(c, "set scan")) return;
    c->seek_req_state = NOX_DD_SEEK_SET_PARAMS;
    // Frees a request still kept from an earlier call before its pointer is overwritten.
    if (c->seek_params_pending != data) btos_free(c->seek_params_pending);
    c->seek_params_pending = req.release();  // the context's until its confirmation or cleanup
    nox_aa_cmd_set_scan_params(static_cast<const nox_scan_param_t *>(c->seek_params_pending));
}

void nox_dd_mgr_enable_scan(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<> owner(data);
    nox_stack_ctx_t *c = nox_stack_ctx();
    const auto *req = static_cast<const nox_scan_enable_t *>(data);
    // One state covers both parameter and enable requests, so an enable is also dropped while a
    // parameter request waits for its answer.
    if (c == nullptr || req == nullptr || seek_request_awaited(c, "enable scan")) return;
    // Only a real change moves the state. A repeated enable, a repeated disable or a value other
    // than 0 and 1 returns with the state still idle, since no command goes out whose answer could
    // reset it.
    if (req->scan_enable == 1 && c->seek_enabled == 0) {
        c->seek_req_state = NOX_DD_SEEK_ENABLE;
    } else if (req->scan_enable == 0 && c->seek_enabled == 1) {
        c->seek_req_state = NOX_DD_SEEK_DISABLE;
    } else {
        if (c->seek_enabled == 1) {
            BT_LOGW("nox dd mgr enable scan scan status has been enable\r\n");
        } else {
            BT_LOGW("nox dd mgr enable scan scan status has been disable\r\n");
        }
        return;
    }
    // Stored only once the request is accepted, so a refused one leaves the setting in use
    // unchanged. An accepted disable stores its value too.
    c->seek_filter_duplicates = req->filter_duplicates;
    nox_aa_cmd_enable_scan(req);
}

// ---- events ----------------------------------------------------------------------

void nox_dd_exter_cbk(uint8_t event, void *arg) {
    uint8_t module = NOX_MODULE_ADV;
    uint32_t slot = 0;
    // The chain depends on the numeric order of the event codes: all below NOX_DD_SCAN_PARAMS_SET
    // go to the announce module, those from there up to NOX_DD_SCAN_STOPPED to the scan module. A
    // new code must be placed in the matching range, or it reaches the wrong module or is dropped.
    if (event < NOX_DD_SCAN_PARAMS_SET) {
        module = NOX_MODULE_ADV;
    } else if (event <= NOX_DD_SCAN_STOPPED) {
        module = NOX_MODULE_SCAN;
    } else if (event == NOX_DD_SCAN_REPORT) {
        module = NOX_MODULE_SCAN;
        // Reports have their own slot in the scan module because their callback takes the report
        // pointer, while slot 0 takes an event and a status.
        slot = 1;
    } else if (event == NOX_DD_BASIC) {
        module = NOX_MODULE_BASIC;
    } else {
        return;
    }
    uint8_t why = NOX_CBKS_FOUND;
    void *fn = nox_manager_get_cbk_slot(module, slot, &why);
    if (why == NOX_CBKS_NO_NODE) {
        BT_LOGE("find cbks table null error\r\n");
        return;
    }
    // The module has a table but left this callback empty. That is allowed and, unlike a missing
    // table, is not logged.
    if (fn == nullptr) return;
    // The slot is an untyped pointer, so each cast must match the signature registered there:
    // announce callbacks take event and argument, scan slot 0 event and status, scan reports and
    // the basic module just the argument.
    if (module == NOX_MODULE_ADV) {
        reinterpret_cast<void (*)(uint8_t, void *)>(fn)(event, arg);
    } else if (slot == 0 && module == NOX_MODULE_SCAN) {
        // The status is the first byte of the argument; a null argument counts as status 0.
        const uint8_t status = arg != nullptr ? *static_cast<const uint8_t *>(arg) : 0;
        reinterpret_cast<void (*)(uint8_t, uint8_t)>(fn)(event, status);
    } else {
        reinterpret_cast<void (*)(void *)>(fn)(arg);
    }
}

}  // extern "C"
