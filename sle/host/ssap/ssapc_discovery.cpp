// Discovery, client side: the one response to a discovery request decoded
// into service and property nodes, each raised through the task's callback.
// Scheduler thread.
//
// Every group of a response in group mode is bounded by the bytes that follow
// its info byte, whatever count it announces.
#include <algorithm>
#include <cstring>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssapc.h"
#include "ssap/ssap_pdu.h"

using runtime::ByteReader;

namespace {

constexpr uint32_t kPduHead = 2;
constexpr uint16_t kNoHandle = 0xFFFF;

// The entry's UUID: the task's when it asked by UUID, else the entry's own.
void entry_uuid(const ssapc_discovery_view_t *task, ByteReader &r, uint8_t uuid_len, bt_uuid_t &out) {
    if (task->uuid.len != 0) {
        out = task->uuid;
        r.skip(uuid_len);
    } else {
        sle::ssap::read_wire_uuid(r, uuid_len, out);
    }
}

// Decodes one run of groups or entries of uuid_len UUID bytes starting at
// index; the index after the bytes taken.
uint32_t decode_group(const uint8_t *pdu, uint32_t index, uint32_t length, uint8_t uuid_len,
                      const ssapc_discovery_view_t *task, uint16_t &last, const char *form) {
    const uint8_t info = pdu[index++];
    const uint32_t count = info & SSAP_GROUP_COUNT_MASK;
    const uint32_t step = uuid_len + ssapc_get_item_step_len(task->type);
    const uint32_t left = length - index;
    const uint32_t descriptors =
        task->type == SSAP_DISC_KIND_PROPERTY ? ssapc_get_descriptor_len(pdu + index, count, step, left) : 0;
    const uint32_t group = std::min(count * step + descriptors, left);
    BT_LOGD("[discovery_services_rsp %s] %s type, count: %u, info_data_len = %u, step_len = %u, des_len = %u\n", form,
            (info & SSAP_GROUP_CUSTOM) != 0 ? "cust" : "std", unsigned(count), unsigned(group), unsigned(step),
            unsigned(descriptors));
    if (group != 0) {
        const uint16_t l =
            ssapc_discovery_services_decode(pdu, uint16_t(index), uint16_t(index + group), uuid_len, task);
        if (l != kNoHandle) last = l;
    }
    return index + group;
}

}  // namespace

extern "C" {

uint32_t ssapc_get_descriptor_len(const uint8_t *data, uint32_t count, uint32_t step, uint32_t left) {
    if (data == nullptr || step == 0) return 0;
    uint32_t total = 0;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count && left - offset >= step; ++i) {
        const uint32_t n = data[offset + step - 1];
        total += n;
        if (left - offset <= step + n) break;
        offset += step + n;
    }
    return total;
}

uint16_t ssapc_create_service(const ssapc_discovery_view_t *task, const uint8_t *entry, uint8_t uuid_len) {
    auto *service = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    if (service == nullptr) {
        BT_LOGE("ssapc create service new fail\n");
        return 0;
    }
    std::memset(service, 0, sizeof *service);
    ByteReader r({entry, uint32_t(uuid_len) + SSAPC_SERVICE_STEP});
    r.u16le(service->start_handle);
    r.u16le(service->end_handle);
    entry_uuid(task, r, uuid_len, service->uuid);
    r.u8(service->type_indication);
    service->protocol = CS_PROTOCOL_SSAP;
    BT_LOGD("uuid_len: %u, service->uuid.len: %u\n", unsigned(uuid_len), unsigned(service->uuid.len));
    cs_event_cbk(task->cbk, task->user, SSAPC_EVENT_SERVICE_FOUND, service);
    const uint16_t end = service->end_handle;
    cs_free_service(service);
    return end;
}

uint8_t ssapc_create_property(const ssapc_discovery_view_t *task, const uint8_t *entry, uint8_t uuid_len,
                              uint32_t left) {
    if (left < uint32_t(uuid_len) + SSAPC_PROPERTY_STEP) {
        BT_LOGE("[ERROR] ssapc create property uuid_len:%u, remain_len:%u\n", unsigned(uuid_len), unsigned(left));
        return 0;
    }
    ByteReader r({entry, left});
    uint16_t handle = 0;
    bt_uuid_t uuid{};
    uint32_t operate_ind = 0;
    uint8_t count = 0;
    r.u16le(handle);
    entry_uuid(task, r, uuid_len, uuid);
    r.u32le(operate_ind);
    r.u8(count);
    BT_LOGD("descriptors_count = %u\n", unsigned(count));
    if (r.left() < count) {
        BT_LOGE("remain_len = %u, descriptors_count = %u error\n", unsigned(left), unsigned(count));
        return count;
    }
    auto *property = static_cast<cs_property_node_t *>(_list_node_new(sizeof(cs_property_node_t)));
    if (property == nullptr) {
        BT_LOGE("ssapc create property new fail\n");
        return count;
    }
    property->handle = handle;
    property->uuid = uuid;
    property->operate_ind = operate_ind;
    property->item_type = CS_ITEM_PROPERTY;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        r.u8(type);
        BT_LOGD("descriptors[%u]: type = 0x%02x\n", unsigned(i), unsigned(type));
        auto *d = static_cast<cs_descriptor_node_t *>(_list_node_new(sizeof(cs_descriptor_node_t)));
        if (d == nullptr) {
            BT_LOGE("descriptor new failed\n");
            continue;
        }
        d->type = type;
        list_add_tail(&property->descriptors, d);
    }
    cs_event_cbk(task->cbk, task->user, SSAPC_EVENT_PROPERTY_FOUND, property);
    cs_free_properties(property);
    return count;
}

uint16_t ssapc_discovery_services_decode(const uint8_t *data, uint16_t index, uint16_t length, uint8_t uuid_len,
                                         const ssapc_discovery_view_t *task) {
    uint16_t last = kNoHandle;
    if (data == nullptr || task == nullptr) return last;
    uint32_t idx = index;
    while (idx < length) {
        BT_LOGD("curent_idx:%u, data_len:%u\n", unsigned(idx), unsigned(length));
        uint32_t advance = 0;
        if (task->type == SSAP_DISC_KIND_SERVICE) {
            advance = uint32_t(uuid_len) + SSAPC_SERVICE_STEP;
            if (length - idx < advance) {
                BT_LOGW("ssapc discovery services decode primary num flip\n");
                break;
            }
            last = ssapc_create_service(task, data + idx, uuid_len);
        } else if (task->type == SSAP_DISC_KIND_PROPERTY) {
            const uint8_t n = ssapc_create_property(task, data + idx, uuid_len, length - idx);
            advance = uint32_t(uuid_len) + SSAPC_PROPERTY_STEP + n;
        } else {
            BT_LOGE("task->type = 0x%x not support\n", unsigned(task->type));
            break;
        }
        if (idx + advance > 0xFFFFu) {
            BT_LOGW(task->type == SSAP_DISC_KIND_SERVICE ? "ssapc discovery services decode primary num flip\n"
                                                         : "ssapc discovery services decode type num flip\n");
            break;
        }
        idx += advance;
    }
    BT_LOGD("uuid_len = %u, last_hdl = 0x%04x, idx = %u\n", unsigned(uuid_len), unsigned(last), unsigned(idx));
    return last;
}

uint16_t ssapc_discovery_rsp_decode(const uint8_t *pdu, uint16_t length, bool old_form,
                                    const ssapc_discovery_view_t *task) {
    uint16_t last = kNoHandle;
    if (pdu == nullptr || task == nullptr || length < SSAPC_DISCOVERY_RSP_MIN) return last;
    const uint8_t control = pdu[1];
    const uint8_t mode = uint8_t((control & SSAP_BODY_MODE_MASK) >> SSAP_BODY_MODE_SHIFT);
    BT_LOGD("control_code.fragment:0x%02x, mode:0x%02x, task->type:0x%02x, task->uuid.len:%u\n",
            unsigned(control & SSAP_CTRL_FRAGMENT), unsigned(mode), unsigned(task->type), unsigned(task->uuid.len));
    uint8_t std_uuid = SSAP_UUID_WIRE_SHORT;
    uint8_t cust_uuid = SSAP_UUID_WIRE_FULL;
    const char *form = "v11";
    if (old_form) {
        form = "v10";
        // The old form carries no UUID in a response by UUID.
        if (pdu[0] == SSAP_OP_DISCOVERY_BY_UUID_RSP) std_uuid = cust_uuid = 0;
    } else if ((control & SSAP_CTRL_FRAGMENT) != SSAP_CTRL_FRAGMENT) {
        BT_LOGE("ssapc discovery rsp packet invalid\n");
        return last;
    }
    switch (mode) {
        case SSAP_BODY_UUID_2: return ssapc_discovery_services_decode(pdu, kPduHead, length, std_uuid, task);
        case SSAP_BODY_UUID_16: return ssapc_discovery_services_decode(pdu, kPduHead, length, cust_uuid, task);
        case SSAP_BODY_GROUPS:
            for (uint32_t idx = kPduHead; idx < length;) {
                const bool custom = (pdu[idx] & SSAP_GROUP_CUSTOM) != 0;
                idx = decode_group(pdu, idx, length, custom ? cust_uuid : std_uuid, task, last, form);
            }
            return last;
        default:
            BT_LOGE("[discovery_services_rsp %s] discovery service cfm unknown rsp type:%x\n", form, unsigned(mode));
            return last;
    }
}

}  // extern "C"
