// The SSAP client's entry points: each checks its argument, copies the
// request to the heap and posts it to the stack instance, whose handler owns
// the copy from then on (the fallback frees it when the post cannot be
// delivered). Any thread.
#include <cstring>

#include "bounds_checked.h"
#include "hci/nox_hci_link.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "ssap/nox_ssapc.h"

namespace {

constexpr uint8_t kControlEvent = 1;
// A null indication confirm, an exchange MTU outside 251..1500.
constexpr uint32_t kInvalid = 4;

void post(fsm_handler_t handler, void *data, uint8_t event = kControlEvent) {
    fsm_event_func_external(g_nox_fsminst, handler, nox_fsm_free_arg, data, event);
}

// Copies size bytes of the caller's record (null fails the copy) and posts
// them; the result codes are the caller's.
uint32_t copy_and_post(const void *record, uint32_t size, fsm_handler_t handler, uint8_t event, uint32_t no_memory,
                       const char *new_log, const char *copy_log) {
    runtime::BtosPtr<> copy(btos_new(size));
    if (!copy) {
        BT_LOGE("%s\n", new_log);
        return no_memory;
    }
    if (record == nullptr || memcpy_s(copy.get(), size, record, size) != 0) {
        BT_LOGE("%s\n", copy_log);
        return NOX_ERR_COPY;
    }
    post(handler, copy.release(), event);
    return NOX_OK;
}

// The size of a value record: its header and the value it states.
uint32_t value_record_size(const ssap_property_value_t *value) {
    uint16_t n = 0;
    std::memcpy(&n, reinterpret_cast<const uint8_t *>(value) + offsetof(ssap_property_value_t, value_len), sizeof n);
    return SSAP_PROPERTY_VALUE_HEADER_LEN + uint32_t(n);
}

// The device-link look-up, run on the scheduler thread, which owns the
// links: only the connection handle comes back.
struct LinkQuery {
    const uint8_t *addr;
    bool found;
    uint16_t conn_handle;
};

void find_link(void *arg) {
    auto *q = static_cast<LinkQuery *>(arg);
    const nox_device_link_t *dev = nox_device_link_get_by_rmt_addr(q->addr);
    q->found = dev != nullptr;
    if (dev != nullptr) q->conn_handle = dev->conn_handle;
}

}  // namespace

extern "C" {

uint32_t nox_ssapc_discovery_services(const ssap_discovery_req_t *req) {
    if (req == nullptr) {
        BT_LOGE("discovery_service point null\n");
        return NOX_ERR_NULL;
    }
    ssap_discovery_req_t r;
    std::memcpy(&r, req, sizeof r);
    BT_LOGI("addr:%02x:**:**:**:%02x:%02x, type = 0x%x\n", r.addr.addr[0], r.addr.addr[4], r.addr.addr[5],
            unsigned(r.type));
    BT_LOGI(r.uuid.len != 0 ? "ssap discovery service by uuid\n" : "ssap discovery service all\n");
    LinkQuery q{r.addr.addr, false, 0};
    nox_stack_post_and_wait(find_link, &q);
    if (!q.found) {
        BT_LOGE("ssap discovery service link not found\n");
        return NOX_ERR_FAIL;
    }
    const uint32_t ret = ssapc_discovery_services(q.conn_handle, req);
    if (ret != NOX_OK) {
        BT_LOGE("ssapc discovery services = 0x%x failed\n", unsigned(ret));
        return NOX_ERR_FAIL;
    }
    return NOX_OK;
}

uint32_t ssapc_discovery_services(uint16_t conn_handle, const ssap_discovery_req_t *req) {
    BT_LOGI("ssapc discovery services conn_handle = 0x%x\n", unsigned(conn_handle));
    return copy_and_post(req, SSAP_DISCOVERY_REQ_LEN, ssapc_services_discovery, kControlEvent, NOX_ERR_ALLOC,
                         "disc_srv_param new failed", "discovery_service memcpy failed");
}

uint32_t nox_ssapc_indication_ack(const ssap_indication_ack_t *ack) {
    if (ack == nullptr) {
        BT_LOGE("ssapc indication cfm param error\n");
        return kInvalid;
    }
    return copy_and_post(ack, SSAP_INDICATION_ACK_LEN, ssapc_indication_ack, kControlEvent, NOX_ERR_NO_MEMORY,
                         "indication_cfm_val mem new failed", "ssapc indication cfm mem cpy failed");
}

uint32_t nox_ssapc_write_cmd(const ssap_property_value_t *value) {
    if (value == nullptr) {
        BT_LOGE("ssapc write cmd param null\n");
        return NOX_ERR_NULL;
    }
    return copy_and_post(value, value_record_size(value), ssapc_write_value_cmd, FSM_EVENT_DATA, NOX_ERR_ALLOC,
                         "property mem new failed", "property mem cpy failed");
}

uint32_t nox_ssapc_read_req(const ssap_property_value_t *value) {
    // No null check: a null record fails the copy.
    return copy_and_post(value, SSAP_PROPERTY_VALUE_HEADER_LEN, ssapc_read_value_req, kControlEvent, NOX_ERR_ALLOC,
                         "read_param mem new failed", "read_param mem cpy failed");
}

uint32_t nox_ssapc_read_by_uuid_req(const ssap_read_by_uuid_req_t *req) {
    return copy_and_post(req, SSAP_READ_BY_UUID_REQ_LEN, ssapc_read_by_uuid_req, kControlEvent, NOX_ERR_ALLOC,
                         "read_param mem new failed", "read_param mem cpy failed");
}

uint32_t nox_ssapc_write_req(const ssap_property_value_t *value) {
    if (value == nullptr) {
        BT_LOGE("ssapc write req param null\n");
        return NOX_ERR_NULL;
    }
    return copy_and_post(value, value_record_size(value), ssapc_write_value_req, kControlEvent, NOX_ERR_ALLOC,
                         "property mem new failed", "property mem cpy failed");
}

uint32_t nox_ssapc_exchange_info_req(const ssap_exchange_info_t *info) {
    if (info == nullptr) {
        BT_LOGE("[nox ssapc_exchange_info]param null\n");
        return NOX_ERR_NULL;
    }
    uint16_t mtu = 0;
    std::memcpy(&mtu, reinterpret_cast<const uint8_t *>(info) + offsetof(ssap_exchange_info_t, mtu), sizeof mtu);
    if (mtu < SSAP_MTU_DEFAULT || mtu > SSAP_MTU_MAX) {
        BT_LOGE("[nox ssapc_exchange_mtu]mtu = 0x%x invalid\n", unsigned(mtu));
        return kInvalid;
    }
    return copy_and_post(info, SSAP_EXCHANGE_INFO_LEN, ssapc_exchange_info_req_handle, kControlEvent, NOX_ERR_NO_MEMORY,
                         "exchange_info mem new failed", "exchange_info memcpy failed");
}

}  // extern "C"
