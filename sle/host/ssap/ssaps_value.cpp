// The SSAP server's attribute values: service trees handed over by the
// application, value updates by handle or UUID pushed to peers by their
// client configuration, handle searches by UUID, the local MTU, and the
// removal of every service. Scheduler thread.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bounds_checked.h"
#include "nox_types.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "ssap/cs_pdu.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssaps.h"

using cs::first_of;
using cs::next_of;

namespace {

// Everything here works on the one SSAP item list, which each function fetches afresh instead of
// holding a pointer to it. An update stores the new value first, then picks the configuration that
// applies to the address, pushes if that allows it, and last raises an event carrying the same
// record. Searches by UUID turn matches into handles before any event goes out, since callbacks
// can change the list. The functions that take a BtosPtr own the record they are handed and
// release it on every return.
list_t *ssap_items() { return cs_protocol_service_item_get(CS_PROTOCOL_SSAP); }

bool is_service(uint8_t type) { return type == CS_ITEM_PRIMARY_SERVICE || type == SSAP_ITEM_SERVICE_ALT; }

// The zero address names no particular peer; push_value and ssaps_item_value_set both branch on
// it.
bool is_zero_addr(const uint8_t addr[6]) { return std::memcmp(addr, g_zero_addr, sizeof(g_zero_addr)) == 0; }

// The service item whose group holds the handle: the first primary service
// at or below it whose group end is at or above it.
const cs_item_t *service_of(uint16_t handle) {
    // With services spanning 1 to 5 and 6 to 9, handle 7 passes over the first because its group
    // end 5 is below 7, and stops at the second.
    for (auto *item = first_of<cs_item_t>(ssap_items()); item != nullptr; item = next_of(item)) {
        if (is_service(item->item_type) && item->handle <= handle &&
            cs_service_range_get_group_end(CS_PROTOCOL_SSAP, item) >= handle)
            return item;
    }
    // No group covers the handle, so callers have to check for null.
    return nullptr;
}

// What the peer's configuration asks for a value of this item: an
// indication, a notification, or nothing.
struct PushKind {
    uint8_t opcode;
    uint8_t flag;
};

// Both sides must agree: the configuration has to ask for the push and the item's operate_ind has
// to permit it. The configuration is compared as a whole value, not bit by bit. On false, kind is
// left untouched.
bool push_kind(uint16_t ccc, uint32_t operate_ind, PushKind &kind) {
    if (ccc == SSAP_CCC_INDICATE && (operate_ind & SSAP_OP_IND_INDICATE) != 0) {
        kind = {SSAP_OP_INDICATION, SSAP_FLAG_INDICATION};
        return true;
    }
    if (ccc == SSAP_CCC_NOTIFY && (operate_ind & SSAP_OP_IND_NOTIFY) != 0) {
        kind = {SSAP_OP_NOTIFICATION, SSAP_FLAG_NOTIFICATION};
        return true;
    }
    return false;
}

// Sends the item's stored value to the peer at addr, or to every peer for
// the zero address.
void push_value(const cs_item_t *item, const uint8_t addr[6], const PushKind &kind) {
    if (is_zero_addr(addr)) {
        cs_item_value_send(cs_protocol_tl_get(CS_PROTOCOL_SSAP), item, kind.opcode, kind.flag);
        return;
    }
    cs_tl_t *tl = cs_find_tl_by_addr(CS_PROTOCOL_SSAP, addr);
    // Without a link only the push is lost: the new value is already stored in the item, and the
    // caller still raises its event.
    if (tl == nullptr) {
        BT_LOGE("ssaps update item find tl by addr failed\n");
        return;
    }
    cs_item_value_send_by_tl(tl, item, kind.opcode, kind.flag);
}

// Each node just points at an item that the SSAP item list owns, so the nodes can go while the
// items stay.
void free_refs(list_t *refs) { list_remove_all(refs); }

// The handles of the matching items, in order. Their callers call the
// application for each match, and a callback may delete every service: so
// they keep handles, not items, and find each item again after every call.
std::vector<uint16_t> matching_handles(const bt_uuid_t *uuid, uint16_t start, uint16_t end) {
    list_t found{};
    ssaps_find_items_by_uuid(uuid, start, end, &found);
    std::vector<uint16_t> handles;
    handles.reserve(list_count(&found));
    // No callback has run since the search, so the item pointers in the nodes are still good here.
    for (auto *ref = first_of<ssaps_item_ref_t>(&found); ref != nullptr; ref = next_of(ref))
        handles.push_back(ref->item->handle);
    // The list head is a local, so the nodes must be released before it goes out of scope.
    free_refs(&found);
    return handles;
}

}  // namespace

extern "C" {

// is_zero_addr takes its compare length from this array, so its size must stay that of a peer
// address.
const uint8_t g_zero_addr[6] = {0, 0, 0, 0, 0, 0};

// ---- service trees -------------------------------------------------------------

void ssaps_reg_tree(fsm_inst_t *inst, uint8_t event, void *tree) {
    (void)inst;
    (void)event;
    auto *service = static_cast<cs_service_node_t *>(tree);
    BT_LOGI("ssap server reg tree enter\n");
    cs_server_reg_tree(service);
    BT_LOGI("ssap server reg tree ok\n");
    ssaps_print_reg_tree();
    // Raised while the node still exists, since the event passes the node itself and it is freed
    // right after.
    ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_START_SERVICE, service);
    // The tree was handed over: the items own what they took of it, the
    // rest goes now.
    cs_free_service(service);
}

void ssaps_print_reg_tree(void) {
    BT_LOGD("ssap reg item print enter\n");
    for (auto *item = first_of<cs_item_t>(ssap_items()); item != nullptr; item = next_of(item)) {
        switch (item->item_type) {
            case CS_ITEM_PRIMARY_SERVICE: BT_LOGD("primary service item\n"); break;
            case CS_ITEM_SECONDARY_SERVICE: BT_LOGD("second service item\n"); break;
            case CS_ITEM_PROPERTY: BT_LOGD("property item\n"); break;
            default: break;
        }
    }
}

void ssaps_start_service_handle(void *slot, const cs_service_node_t *service) {
    if (slot == nullptr || service == nullptr) {
        BT_LOGE("ssaps start service handle param null\n");
        return;
    }
    // The record lives on the stack: a callback that wants to keep any of it must copy it before
    // returning.
    ssap_service_started_t started{};
    started.start_handle = service->start_handle;
    started.end_handle = service->end_handle;
    if (memcpy_s(&started.uuid, sizeof(started.uuid), &service->uuid, sizeof(service->uuid)) != 0) {
        BT_LOGE("ssaps start service handle memcpy uuid failed\n");
        return;
    }
    started.property_count = uint8_t(list_count(&service->properties));
    // The slot is an untyped pointer, so whatever is registered for this event must be a function
    // taking one pointer and returning nothing.
    reinterpret_cast<void (*)(void *)>(slot)(&started);
}

// ---- values --------------------------------------------------------------------

void ssaps_update_property_service_info(ssap_property_value_t *value) {
    if (value == nullptr) return;
    // The handle is the search key, so callers must set it first. If no service holds it, the
    // service fields keep what they had.
    const uint16_t handle = value->handle;
    const cs_item_t *service = service_of(handle);
    if (service == nullptr) {
        BT_LOGE("find service null by hdl:0x%04x\n", handle);
        return;
    }
    value->service_handle = service->handle;
    if (memcpy_s(&value->service_uuid, sizeof(value->service_uuid), &service->uuid, sizeof(service->uuid)) != 0)
        BT_LOGE("update property service info memcpy uuid failed\n");
}

cs_value_t *ssaps_update_item_value_by_type(cs_item_t *item, ssap_property_value_t *value, bool ccc) {
    if (item == nullptr || value == nullptr) return nullptr;
    const uint8_t type = value->data_type;
    // This is the address of the item's value pointer, so the update can replace what it points
    // to; the return below therefore reads the pointer again afterwards.
    cs_value_t **slot = cs_get_item_value_by_type(item, type);
    if (slot == nullptr) {
        BT_LOGE("get item value by type [0x%02x] failed\n", type);
        return nullptr;
    }
    const uint16_t length = value->value_len;
    cs_update_item_value(slot, value->value, length);
    // With ccc set, a configuration write is also recorded for the peer at value->addr, next to
    // the descriptor's own value.
    if (ccc && type == CS_DESCRIPTOR_CCC) {
        cs_update_item_ccc_copy_list(item, CS_DESCRIPTOR_CCC, value->addr, value->value, length);
        // The log shows three of the six address bytes, and an empty value prints as 0 without
        // being read.
        BT_LOGI("addr:0x%02x:**:**:**:%02x:%02x ccc value 0x%02X\n", value->addr[0], value->addr[4], value->addr[5],
                length == 0 ? 0u : unsigned(value->value[0]));
    }
    return *slot;
}

void ssaps_item_value_set(cs_item_t *item, ssap_property_value_t *value) {
    if (value == nullptr) {
        BT_LOGE("ssaps item value set property is NULL\n");
        return;
    }
    if (item == nullptr) {
        BT_LOGE("find item null by hdl:0x%x\n", unsigned(value->handle));
        return;
    }
    // An update by UUID reuses one record for several items, so the handle is rewritten for each.
    // It must come before the service lookup, which searches by it.
    value->handle = item->handle;
    ssaps_update_property_service_info(value);
    // A configuration value written this way changes the descriptor's own
    // value, no peer's copy.
    ssaps_update_item_value_by_type(item, value, false);

    uint8_t addr[6];
    std::memcpy(addr, value->addr, sizeof(addr));
    // The descriptor's own value is the starting point, and a copy held for the addressed peer
    // overrides it. If the descriptor says notify but the peer's copy says indicate, that peer
    // gets an indication. A peer without a copy, or the zero address, goes by the descriptor.
    uint16_t ccc = cs_get_item_ccc_value(item, CS_DESCRIPTOR_CCC);
    if (!is_zero_addr(addr)) {
        if (const cs_ccc_copy_t *copy = cs_get_item_ccc_copy_list(item, CS_DESCRIPTOR_CCC, addr))
            ccc = cs_ccc_value_of(copy->value, copy->length);
    }
    PushKind kind{};
    // Refusing the push does not undo the update: the value stays stored.
    if (!push_kind(ccc, item->operate_ind, kind)) {
        BT_LOGE("ssaps notify/indicate error, cccd: %d, op_ind: %d \n", int(ccc), int(item->operate_ind));
        return;
    }
    push_value(item, addr, kind);
}

void ssaps_update_item_value_by_handle(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<ssap_property_value_t> value(static_cast<ssap_property_value_t *>(data));
    if (!value) return;
    // An unknown handle gives null, which ssaps_item_value_set logs and leaves alone; the event
    // below is raised all the same.
    cs_item_t *item = cs_find_item_by_handle(first_of<cs_item_t>(ssap_items()), value->handle);
    ssaps_item_value_set(item, value.get());
    ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_VALUE_UPDATED, value.get());
}

void ssaps_update_item_value_by_uuid(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<ssap_property_value_t> value(static_cast<ssap_property_value_t *>(data));
    if (!value) {
        BT_LOGE("[ssaps update_item_value_by_uuid]param null\n");
        return;
    }
    for (const uint16_t handle : matching_handles(&value->uuid, value->start_handle, value->end_handle)) {
        cs_item_t *item = cs_find_item_by_handle(first_of<cs_item_t>(ssap_items()), handle);
        // A callback in an earlier round may have removed this item. The remaining handles are
        // still tried, as other services may have survived.
        if (item == nullptr) {
            BT_LOGW("[ssaps update_item_value_by_uuid]item 0x%04x gone during the update\n", unsigned(handle));
            continue;
        }
        ssaps_item_value_set(item, value.get());
        ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_VALUE_UPDATED, value.get());
    }
}

// ---- searches by UUID ------------------------------------------------------------

bool ssapc_find_item_is_uuid_match(const bt_uuid_t *item, const bt_uuid_t *asked) {
    if (item == nullptr || asked == nullptr) return false;
    // An exact match of the whole structure, length included, settles it for either UUID size.
    if (std::memcmp(item, asked, sizeof(bt_uuid_t)) == 0) return true;
    // The match is one-sided: a short UUID can find an item stored in full form, but a full UUID
    // finds only an identical one.
    if (asked->len != SSAP_UUID_WIRE_SHORT) return false;
    // Asking for short 0x1234 finds a full UUID on the standard base whose short part is 0x1234; a
    // full UUID on another base never matches this way.
    if (item->len == SSAP_UUID_WIRE_FULL && uuid_check_std_base(item)) return uuid_getu2(item) == uuid_getu2(asked);
    // Two short UUIDs are equal by value even where other bytes of the structures differ and made
    // the compare above fail.
    return item->len == SSAP_UUID_WIRE_SHORT && uuid_getu2(item) == uuid_getu2(asked);
}

void ssaps_find_items_by_uuid(const bt_uuid_t *uuid, uint16_t start, uint16_t end, list_t *out) {
    if (uuid == nullptr || out == nullptr) return;
    for (auto *item = first_of<cs_item_t>(ssap_items()); item != nullptr; item = next_of(item)) {
        // Both ends of the range are included, and a start above the end matches nothing.
        if (item->handle < start || item->handle > end || !ssapc_find_item_is_uuid_match(&item->uuid, uuid)) continue;
        auto *ref = static_cast<ssaps_item_ref_t *>(_list_node_new(sizeof(ssaps_item_ref_t)));
        // Matches already appended stay in the list, so the caller works with a partial result and
        // still has to free it.
        if (ref == nullptr) {
            BT_LOGE("[ssaps find items by uuid]new node fail\n");
            return;
        }
        ref->item = item;
        list_add_tail(out, ref);
    }
}

void ssaps_find_handle_by_uuid(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<ssap_find_handle_req_t> req(static_cast<ssap_find_handle_req_t *>(data));
    if (!req) {
        BT_LOGE("[ssaps find_handle_by_uuid]param null\n");
        return;
    }
    const std::vector<uint16_t> found = matching_handles(&req->uuid, req->start_handle, req->end_handle);
    // The record counts its handles in one byte: a search reports at most
    // 255 matches.
    const uint32_t count = std::min<uint32_t>(uint32_t(found.size()), UINT8_MAX);
    // Without a match no event is raised, so the application gets no callback for the search.
    if (count == 0) return;
    // Zero-filled: the handles not found yet read 0.
    const uint32_t size = SSAP_FIND_HANDLE_RESULT_HEADER_LEN + 2 * count;
    // One block holds the header and two bytes per handle: three matches need the header length
    // plus 6.
    runtime::BtosPtr<ssap_find_handle_result_t> result(static_cast<ssap_find_handle_result_t *>(btos_new(size)));
    if (!result) {
        BT_LOGE("find handle by uuid mem new failed\n");
        return;
    }
    std::memset(result.get(), 0, size);
    if (memcpy_s(&result->uuid, sizeof(result->uuid), &req->uuid, sizeof(req->uuid)) != 0) {
        BT_LOGE("find handle by uuid memcpy failed\n");
        return;
    }
    result->count = uint8_t(count);
    // The writer is bounded to the handle area behind the header and stores low byte first, so
    // 0x0012 becomes 12 00.
    runtime::ByteWriter handles(
        {reinterpret_cast<uint8_t *>(result.get()) + SSAP_FIND_HANDLE_RESULT_HEADER_LEN, 2 * count});
    // One event goes out per match, with the same record filling up. For three matches, count
    // reads 3 from the start, while the first event shows one handle and two zeros and the third
    // shows all of them.
    for (uint32_t n = 0; n < count; ++n) {
        handles.u16le(found[n]);
        if (const cs_item_t *service = service_of(found[n])) {
            if (memcpy_s(&result->service_uuid, sizeof(result->service_uuid), &service->uuid, sizeof(service->uuid)) !=
                0) {
                BT_LOGE("service_uuid memcpy failed\n");
                // Leaves the whole loop, so the remaining matches raise no events.
                break;
            }
        }
        ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_FIND_HANDLE, result.get());
    }
}

// ---- MTU and removal ----------------------------------------------------------------

void ssaps_set_mtu(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<ssaps_mtu_req_t> info(static_cast<ssaps_mtu_req_t *>(data));
    if (!info) return;
    const uint16_t mtu = info->mtu;
    // Both limits are themselves accepted; a value outside them leaves the current setting as it
    // was.
    if (mtu < SSAP_MTU_DEFAULT || mtu > SSAP_MTU_MAX) {
        BT_LOGE("[ssaps set mtu len error ] value[0x%x] error\n", unsigned(mtu));
        return;
    }
    g_ssaps_mtu_default = mtu;
}

void nox_ssaps_delete_all_service_node(void) {
    // Each item is unlinked before it is freed, so the list never holds a freed item.
    if (list_t *items = ssap_items()) {
        while (auto *item = static_cast<cs_item_t *>(list_remove_head(items))) cs_item_free(item);
    }
    // The ranges have to go along with the items: service_of reads group ends from them, and
    // leftovers would describe services that no longer exist.
    if (list_t *ranges = cs_protocol_range_service_get(CS_PROTOCOL_SSAP)) list_remove_all(ranges);
}

void nox_ssaps_free_service(cs_item_t *item) {
    if (item == nullptr) return;
    // The value is reached through the item, so it must be freed before the node that holds the
    // pointer.
    btos_free(item->value);
    list_node_free(item);
}

}  // extern "C"
