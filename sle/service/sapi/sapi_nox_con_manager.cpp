// Service API of the connection manager: each request record copied to the
// heap for the host core, which owns and frees the copy.
#include "sapi/sapi_nox_con_manager.h"

#include "bounds_checked.h"
#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "uapi_nox_con_manager.h"

namespace {

// Turns connection requests into calls on the host core and gives back the core's result.
// copy_to_core serves the flat records, with a CopyErrors value choosing the result code and log
// line for each way a copy can fail; copy_conn_req serves connect and release, whose record may
// point to a second block. Requests without a record, and the data length and event parameter
// records, go to the core directly. Adding to or removing from the accept filter first looks at
// the stack's counters, so a full or an empty list is refused before anything is allocated.
struct CopyErrors {
    uint32_t no_memory;
    const char *no_memory_line;  // null: no line
    uint32_t copy_failed;
    const char *copy_failed_line;
};

// A null line is skipped, so a request can report a failure by its result code alone.
void log_if(const char *line) {
    if (line != nullptr) BT_LOGE("%s", line);
}

// A heap copy of len bytes for core(); on a failure nothing is left
// allocated and nothing reaches the core.
template <typename T>
uint32_t copy_to_core(const void *record, uint32_t len, uint32_t (*core)(T *), const CopyErrors &e) {
    void *copy = btos_new(len);
    if (copy == nullptr) {
        log_if(e.no_memory_line);
        return e.no_memory;
    }
    if (memcpy_s(copy, len, record, len) != 0) {
        log_if(e.copy_failed_line);
        btos_free(copy);
        return e.copy_failed;
    }
    // Ownership passes with this call whatever core returns, so the copy must not be touched or
    // freed here afterwards, even on an error result.
    return core(static_cast<T *>(copy));
}

// For requests that tell their failures by code alone: 22 for no memory, 21 for a failed copy.
constexpr CopyErrors kPlain{NOX_ERR_ALLOC, nullptr, NOX_ERR_COPY, nullptr};

// The log text is all that differs between connect and release besides the core function. new_line
// and memcpy_line each serve both the record and its block, so the log does not tell which of the
// two failed.
struct ConnReqLines {
    const char *null_line;
    const char *new_line;
    const char *memcpy_line;
};

// The request and, when it names one, a copy of its block (as many bytes as
// a pointer occupies) whose address replaces the pointer in the copy.
uint32_t copy_conn_req(const nox_conn_req_t *req, uint32_t (*core)(nox_conn_req_t *), const ConnReqLines &lines) {
    // All failures found in this function give NOX_ERR_FAIL, so only the log line tells a null
    // request from a lack of memory or a failed copy.
    if (req == nullptr) {
        BT_LOGE("%s", lines.null_line);
        return NOX_ERR_FAIL;
    }
    auto *copy = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
    if (copy == nullptr) {
        BT_LOGE("%s", lines.new_line);
        return NOX_ERR_FAIL;
    }
    if (memcpy_s(copy, sizeof *copy, req, sizeof *req) != 0) {
        BT_LOGE("%s", lines.memcpy_line);
        btos_free(copy);
        return NOX_ERR_FAIL;
    }
    uint8_t *block = nullptr;
    // The pointer is taken out of the copy as bytes, so neither the alignment nor the declared
    // type of param matters.
    memcpy_s(&block, sizeof block, &copy->param, sizeof copy->param);
    if (block != nullptr) {
        // The size is that of the block's contents: 4 bytes on a 32-bit target, 8 on a 64-bit one.
        // The caller's block must be readable for that many bytes.
        void *block_copy = btos_new(sizeof(void *));
        if (block_copy == nullptr) {
            BT_LOGE("%s", lines.new_line);
            // Only the record copy is freed: its param still holds the caller's own address, which
            // is not ours to release.
            btos_free(copy);
            return NOX_ERR_FAIL;
        }
        if (memcpy_s(block_copy, sizeof(void *), block, sizeof(void *)) != 0) {
            BT_LOGE("%s", lines.memcpy_line);
            btos_free(block_copy);
            btos_free(copy);
            return NOX_ERR_FAIL;
        }
        block = static_cast<uint8_t *>(block_copy);
    }
    // Without this store the core would keep the caller's address, which may be gone once the call
    // returns. With no block it writes the same null back. With one, the core receives two
    // allocations, the record and the block.
    memcpy_s(&copy->param, sizeof copy->param, &block, sizeof block);
    return core(copy);
}

// The accept filter's counters, read without a lock (the scheduler thread
// writes them with relaxed stores).
uint8_t accept_filter_free() {
    // Starts at 0 so that a read which leaves it unwritten counts as a full list, and an add is
    // refused.
    uint8_t free = 0;
    nox_read_accept_filter_list_size(&free);
    return free;
}

uint8_t accept_filter_size() {
    nox_stack_ctx_t *c = nox_stack_ctx();
    // Without a stack context the size counts as 0, and every removal is then refused, since no
    // free count is below 0.
    return c != nullptr ? __atomic_load_n(&c->accept_filter_list_size, __ATOMIC_RELAXED) : 0;
}

}  // namespace

extern "C" {

uint32_t sapi_nox_connection_request(const nox_conn_req_t *req) {
    return copy_conn_req(req, nox_connection_establish_request,
                         {"sapi nox connection request pointer NULL error", "sapi nox connection request new error",
                          "sapi nox connection request memcpy error"});
}

uint32_t sapi_nox_connection_release(const nox_conn_req_t *req) {
    return copy_conn_req(req, nox_connection_release_request,
                         {"sapi nox connection release pointer NULL error", "sapi nox connection release new error",
                          "sapi nox connection release memcpy error"});
}

uint32_t sapi_nox_connection_cancel(void) { return nox_connection_cancel_request(); }

uint32_t sapi_nox_private_connection_param_set_request(const uint8_t *record13) {
    // No length travels with the pointer, so the caller's buffer must hold at least the fixed
    // length named here; the same goes for the other byte records below.
    return copy_to_core(record13, NOX_DEFAULT_CONN_PARAM_LEN, nox_private_connection_param_set_request,
                        {NOX_ERR_ALLOC, "sapi nox private connection param set request new fail", NOX_ERR_FAIL,
                         "sapi nox private connection param set request memcpy error"});
}

uint32_t sapi_nox_connection_param_update_request(const uint8_t *record23) {
    return copy_to_core(record23, NOX_CONN_PARAM_UPDATE_LEN, nox_connection_param_update_request,
                        {NOX_ERR_FAIL, "sapi nox connection param update request new error", NOX_ERR_FAIL,
                         "sapi nox connection param update request memcpy error"});
}

uint32_t sapi_nox_set_acb_low_latency_request(const uint8_t *record12) {
    return copy_to_core(record12, NOX_ACB_LOW_LATENCY_LEN, nox_set_acb_low_latency_request,
                        {NOX_ERR_ALLOC, nullptr, NOX_ERR_COPY, "nox ahib set acb low latency memcpy error"});
}

uint32_t sapi_nox_read_low_latency_param(void) { return nox_read_low_latency_param(); }

uint32_t sapi_nox_read_remote_rssi(const uint8_t *record2) {
    return copy_to_core(record2, NOX_READ_RSSI_LEN, nox_read_remote_rssi_request,
                        {NOX_ERR_ALLOC, nullptr, NOX_ERR_COPY, "nox ahib read rssi memcpy_s error"});
}

uint32_t sapi_nox_read_accept_filter_list_size(uint8_t *value) { return nox_read_accept_filter_list_size(value); }

uint32_t sapi_nox_clear_accept_filter_list(void) { return nox_clear_accept_filter_list(); }

uint32_t sapi_nox_add_device_to_accept_filter_list(const sle_addr_t *entry) {
    if (accept_filter_free() == 0) return NOX_ERR_FAIL;
    return copy_to_core(entry, sizeof *entry, nox_add_device_to_accept_filter_list, kPlain);
}

uint32_t sapi_nox_remove_device_from_accept_filter_list(const sle_addr_t *entry) {
    // As many free places as the list has in all means that it holds nothing to remove. With a
    // size of 8, a free count of 8 is refused, while 7 means one entry is held and the request
    // goes on.
    if (accept_filter_free() >= accept_filter_size()) return NOX_ERR_FAIL;
    return copy_to_core(entry, sizeof *entry, nox_remove_device_from_accept_filter_list, kPlain);
}

uint32_t sapi_nox_read_remote_feature(uint16_t conn_handle) { return nox_read_remote_feature(conn_handle); }

// The core gets the caller's own pointer, so the record must stay valid at least until the call
// returns.
uint32_t sapi_nox_set_data_len(const uint8_t *record4) { return nox_set_data_len(record4); }

uint32_t sapi_nox_set_phy(const uint8_t *record10) {
    return copy_to_core(record10, NOX_SET_PHY_LEN, nox_set_phy, kPlain);
}

uint32_t sapi_nox_set_mcs(const uint8_t *record3) {
    return copy_to_core(record3, NOX_SET_MCS_LEN, nox_set_mcs, kPlain);
}

uint32_t sapi_nox_set_acb_evt_param(const uint8_t *record5) { return nox_cm_set_acb_evt_param(record5); }

uint32_t sapi_nox_cm_register_cbks(const nox_cm_cbks_t *table) {
    // sizeof takes the length from the type and does not read the table, so a null pointer reaches
    // the registration as it is.
    return nox_manager_reg_exter_cbks(NOX_MODULE_CM, table, sizeof *table);
}

}  // extern "C"
