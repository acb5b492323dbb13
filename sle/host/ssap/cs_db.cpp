// The cs attribute database: the protocol registry, service trees and their
// registration into handle ranges and attribute items, and the item
// operations of the SSAP server. Scheduler thread, except the two tree
// builders, which touch only a tree the stack does not hold yet.
#include "ssap/cs_db.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "bounds_checked.h"
#include "nox_types.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "ssap/ssap_pdu.h"

using cs::first_of;
using cs::next_of;

namespace {

// Holds, for each registered protocol, pointers to its handle ranges and attribute items, and
// turns service trees into both. The builders fill a tree; registration then reserves a range,
// puts the service item at its start and gives each property the next free handle. Descriptor
// nodes move from the tree to the item, so tree and items are freed separately. Later reads and
// writes work on the items alone. A protocol has to be registered before its trees, since the
// lists come from its module.
template <typename T>
T *node_new(uint32_t extra = 0) {
    return static_cast<T *>(_list_node_new(uint32_t(sizeof(T)) + extra));
}

// A zero-filled value block of length bytes, or null.
cs_value_t *value_new(uint16_t length) {
    // Summed in 32 bits, so that a length near 65535 cannot wrap to a small block.
    const uint32_t size = uint32_t(sizeof(cs_value_t)) + length;
    auto *v = static_cast<cs_value_t *>(btos_new(size));
    if (v == nullptr) return nullptr;
    std::memset(v, 0, size);
    v->length = length;
    return v;
}

// Copies length bytes of data into the block; a length of 0 copies nothing.
bool value_fill(cs_value_t *v, const uint8_t *data, uint16_t length) {
    if (length == 0) return true;
    // Data longer than the block is refused, not cut: 5 bytes for a 4-byte block give false and
    // leave the block as it was.
    return v != nullptr && data != nullptr && length <= v->length && memcpy_s(v->value, v->length, data, length) == 0;
}

// Compares the whole structure, len and unused bytes included, so two short UUIDs match only if
// the bytes behind them agree too.
bool same_uuid(const bt_uuid_t &a, const bt_uuid_t &b) { return std::memcmp(&a, &b, sizeof(bt_uuid_t)) == 0; }

// The first two UUID bytes as a u16, as the registration log shows them.
uint16_t uuid_head(const bt_uuid_t &u) {
    uint16_t v = 0;
    // Little-endian: the bytes 34 12 give 0x1234.
    runtime::ByteReader(std::span<const uint8_t>(u.uuid, 2)).u16le(v);
    return v;
}

// The first descriptor of the type on the item, whatever its value.
cs_descriptor_node_t *find_descriptor(const cs_item_t *item, uint8_t type) {
    if (item == nullptr) return nullptr;
    for (auto *ref = first_of<cs_descriptor_ref_t>(&item->descriptors); ref != nullptr; ref = next_of(ref))
        if (ref->descriptor != nullptr && ref->descriptor->type == type) return ref->descriptor;
    return nullptr;
}

// The first descriptor of the type that has a value block.
cs_descriptor_node_t *find_descriptor_with_value(const cs_item_t *item, uint8_t type) {
    uint32_t i = 0;
    // A descriptor of the right type but without a block is passed over and the search goes on,
    // unlike in find_descriptor, which stops at it. The logged index also counts references
    // without a descriptor.
    for (auto *ref = first_of<cs_descriptor_ref_t>(&item->descriptors); ref != nullptr; ref = next_of(ref), ++i) {
        cs_descriptor_node_t *d = ref->descriptor;
        if (d == nullptr) continue;
        BT_LOGD("descriptor[%u]->type = 0x%02x\n", i, d->type);
        if (d->type == type && d->value != nullptr) return d;
    }
    return nullptr;
}

// A copy belongs to a peer by its six address bytes alone; the address type plays no part.
cs_ccc_copy_t *find_copy(const cs_descriptor_node_t *d, const uint8_t peer[6]) {
    for (auto *c = first_of<cs_ccc_copy_t>(&d->copies); c != nullptr; c = next_of(c))
        if (std::memcmp(c->addr, peer, sizeof(c->addr)) == 0) return c;
    return nullptr;
}

// Takes the range that starts at first out of the protocol's range list.
void range_remove(uint8_t protocol, uint16_t first) {
    list_t *ranges = cs_protocol_range_service_get(protocol);
    for (auto *r = first_of<cs_range_t>(ranges); r != nullptr; r = next_of(r)) {
        if (r->first == first) {
            // The loop must end here, since r is freed and can no longer lead to the next range.
            list_remove_at(ranges, r);
            list_node_free(r);
            return;
        }
    }
}

}  // namespace

extern "C" {

list_t g_cs_module_list;

// ---- registry ---------------------------------------------------------------

uint32_t cs_module_reg(const cs_module_t *module) {
    if (module == nullptr) return NOX_ERR_NULL;
    auto *node = node_new<cs_module_t>();
    if (node == nullptr) {
        BT_LOGE("cs module reg new failed\n");
        return NOX_ERR_ALLOC;
    }
    *node = *module;
    // The node copies the module's list pointers, not the lists, so the lists must outlive the
    // registration.
    list_add_tail(&g_cs_module_list, node);
    return NOX_OK;
}

// The first registration of a protocol wins; a later one with the same number stays in the list
// but is not found.
cs_module_t *cs_module_get(uint8_t protocol) {
    for (auto *m = first_of<cs_module_t>(&g_cs_module_list); m != nullptr; m = next_of(m))
        if (m->protocol == protocol) return m;
    return nullptr;
}

list_t *cs_protocol_range_service_get(uint8_t protocol) {
    cs_module_t *m = cs_module_get(protocol);
    return m == nullptr ? nullptr : m->range_list;
}

// One list serves all services of the protocol, so a search by handle or UUID can cross service
// borders.
list_t *cs_protocol_service_item_get(uint8_t protocol) {
    cs_module_t *m = cs_module_get(protocol);
    return m == nullptr ? nullptr : m->item_list;
}

list_t *cs_protocol_tl_get(uint8_t protocol) {
    cs_module_t *m = cs_module_get(protocol);
    return m == nullptr ? nullptr : m->tl_list;
}

cs_send_pdu_cbk_t cs_protocol_send_pdu_cbk_get(uint8_t protocol) {
    cs_module_t *m = cs_module_get(protocol);
    return m == nullptr ? nullptr : m->send;
}

// Drops only the registry's nodes and leaves the range and item lists they point to as they are.
// Afterwards the lookups above return null for every protocol until it is registered again.
void cs_module_list_clear(void) { list_remove_all(&g_cs_module_list); }

// ---- building a tree ----------------------------------------------------------

cs_property_node_t *cs_add_property(cs_service_node_t *service, const cs_value_data_t *value, const bt_uuid_t *uuid,
                                    uint16_t permissions, uint32_t operate_ind) {
    auto *node = service == nullptr ? nullptr : node_new<cs_property_node_t>();
    if (node == nullptr) {
        BT_LOGE("cs add property new node failed\n");
        return nullptr;
    }
    // The node joins the tree before it is filled, which is why every later failure has to go
    // through drop.
    list_add_tail(&service->properties, node);
    node->permissions = permissions;
    node->operate_ind = operate_ind;
    // From here on a failure takes the node out of the tree before freeing it.
    auto drop = [&]() {
        list_remove_at(&service->properties, node);
        cs_free_properties(node);
        return nullptr;
    };
    // No value and a value of length 0 are treated alike: the property keeps a null block, and its
    // item will have none either.
    const uint16_t length = value == nullptr ? 0 : value->length;
    if (length != 0) {
        node->value = value_new(length);
        if (node->value == nullptr) {
            BT_LOGE("cs add property new val failed\n");
            return drop();
        }
        if (!value_fill(node->value, value->value, length)) {
            BT_LOGE("cs add property mem copy failed\n");
            return drop();
        }
    }
    // The UUID is mandatory. Without it the node is dropped together with the value already
    // copied.
    if (uuid == nullptr || memcpy_s(&node->uuid, sizeof(node->uuid), uuid, sizeof(*uuid)) != 0) {
        BT_LOGE("cs add property mem copy failed\n");
        return drop();
    }
    return node;
}

cs_descriptor_node_t *cs_add_descriptor_ccc(cs_property_node_t *property, uint16_t permissions, uint32_t operate_ind,
                                            const cs_descriptor_data_t *descriptor) {
    if (property == nullptr || descriptor == nullptr) {
        BT_LOGE("add descriptor ccc param null\n");
        return nullptr;
    }
    // The block is a little-endian byte record built by the service API.
    const auto *block = reinterpret_cast<const uint8_t *>(descriptor);
    // Byte 0 is the type, bytes 1 to 3 are skipped and bytes 4 and 5 hold the length: 02 00 00 00
    // 02 00 reads as type 2 with 2 value bytes. The caller must supply that many bytes behind the
    // header, as the block carries no other size to check against.
    runtime::ByteReader r({block, CS_DESCRIPTOR_DATA_HEADER_LEN});
    uint8_t type = 0;
    uint16_t length = 0;
    r.u8(type);
    r.skip(3);
    r.u16le(length);

    auto *node = node_new<cs_descriptor_node_t>();
    if (node == nullptr) {
        BT_LOGE("add descriptor ccc node new failed\n");
        return nullptr;
    }
    list_add_tail(&property->descriptors, node);
    node->type = type;
    node->permissions = permissions;
    node->operate_ind = operate_ind;
    auto drop = [&]() {
        list_remove_at(&property->descriptors, node);
        cs_free_descriptor(node);
        return nullptr;
    };
    // Unlike a property, a descriptor gets a block even for length 0, so that searches asking for
    // a descriptor with a value still find it.
    node->value = value_new(length);
    if (node->value == nullptr) {
        BT_LOGE("add descriptor ccc mem new failed\n");
        return drop();
    }
    if (!value_fill(node->value, block + CS_DESCRIPTOR_DATA_HEADER_LEN, length)) {
        BT_LOGE("add descriptor ccc mem copy failed\n");
        return drop();
    }
    return node;
}

// ---- registration -------------------------------------------------------------

uint32_t cs_server_reg_tree(cs_service_node_t *service) {
    if (service == nullptr) {
        BT_LOGE("cs server reg tree enter, service is null\n");
        return NOX_ERR_NULL;
    }
    // Has to come first: the properties look for their handles from the start_handle set here.
    const uint32_t result = cs_reg_service(service);
    for (auto *inc = first_of<cs_include_node_t>(&service->includes); inc != nullptr; inc = next_of(inc))
        cs_reg_include(inc);
    // After a failure start_handle is 0, and the properties would take handles from there on,
    // outside any range.
    if (result == NOX_OK) {
        for (auto *p = first_of<cs_property_node_t>(&service->properties); p != nullptr; p = next_of(p))
            cs_reg_character(service, p);
    }
    // Raised whatever happened: a caller waiting for the start report moves on.
    cs_event_cbk(service->event_cbk, nullptr, CS_EVENT_TREE_REGISTERED, service);
    BT_LOGI("cs server reg tree out\n");
    // Tells only how the service itself fared; the results of the single properties are not
    // collected.
    return result;
}

uint32_t cs_reg_service(cs_service_node_t *service) {
    if (service == nullptr) return NOX_ERR_NULL;
    // Descriptors take no handle of their own.
    const uint32_t count = 1 + list_count(&service->includes) + list_count(&service->properties);
    const uint16_t start = cs_range_allocate(count, service);
    BT_LOGI("cs reg service range:0x%x, uuid_len:%u, uuid:0x%04x\n", count, service->uuid.len,
            uuid_head(service->uuid));
    // Cleared before the check, so that a failed registration leaves no handles from an earlier
    // one in the tree.
    service->start_handle = 0;
    service->end_handle = 0;
    if (start == 0) {
        // Items at handle 0 or below 16 would sit outside every range.
        BT_LOGE("cs reg service no handle range, nothing registered\n");
        return NOX_ERR_FAIL;
    }
    // The service item carries no value block; its UUID, set below, identifies it.
    cs_item_t *item = cs_item_reg(cs_protocol_service_item_get(service->protocol), 0, start, service->item_type,
                                  CS_SERVICE_PERMISSIONS, 0);
    if (item == nullptr) {
        BT_LOGE("cs reg service find item failed\n");
        // Gives the handles back; otherwise the range would stay reserved with no item in it.
        range_remove(service->protocol, start);
        return NOX_ERR_FAIL;
    }
    item->uuid = service->uuid;
    service->start_handle = item->handle;
    // With 1 include and 3 properties count is 5, so a start of 16 gives an end of 20. The
    // properties take 17 to 19, and 20 stays unused because includes are counted but get no item.
    service->end_handle = uint16_t(start + count - 1);
    BT_LOGI("cs reg service service hdl:0x%x, service end_hdl:0x%x\n", service->start_handle, service->end_handle);
    return NOX_OK;
}

// An include gets no item: its handle is set to 0 and the result is success, even for null.
uint32_t cs_reg_include(cs_include_node_t *include) {
    if (include != nullptr) include->handle = 0;
    return NOX_OK;
}

uint32_t cs_reg_character(cs_service_node_t *service, cs_property_node_t *property) {
    if (service == nullptr || property == nullptr) return NOX_ERR_NULL;
    list_t *items = cs_protocol_service_item_get(service->protocol);
    // The service item already holds start_handle, so the first property gets the handle after it
    // and each further one the next.
    const uint16_t handle = items == nullptr ? 0 : cs_range_get_free_space(items, service->start_handle);
    const uint16_t length = property->value == nullptr ? 0 : property->value->length;
    cs_item_t *item = handle == 0 ? nullptr
                                  : cs_item_reg(items, length, handle, property->item_type, property->permissions,
                                                property->operate_ind);
    if (item == nullptr) {
        // The property keeps handle 0 and its descriptor nodes stay in the tree.
        BT_LOGE("cs reg character failed\n");
        return NOX_ERR_FAIL;
    }
    item->uuid = property->uuid;
    // A failed copy does not undo the registration. This also catches an item whose value block
    // could not be allocated, which cs_item_new does not report.
    if (length != 0 && !value_fill(item->value, property->value->value, length))
        BT_LOGE("[CS]gatt reg character memcpy error\n");
    property->handle = item->handle;
    BT_LOGI("[cs reg character]hdl:0x%02x, type = 0x%x, uuid:0x%04x\n", item->handle, item->item_type,
            uuid_getu2(&item->uuid));
    // The next node is read beforehand, because a successful cs_reg_descriptor takes d out of this
    // list.
    for (auto *d = first_of<cs_descriptor_node_t>(&property->descriptors); d != nullptr;) {
        auto *next = next_of(d);
        // A descriptor that could not be registered stays in the tree and is freed with it.
        cs_reg_descriptor(service->protocol, property, d);
        d = next;
    }
    return NOX_OK;
}

uint32_t cs_reg_descriptor(uint8_t protocol, cs_property_node_t *property, cs_descriptor_node_t *descriptor) {
    if (property == nullptr || descriptor == nullptr) return NOX_ERR_NULL;
    list_t *items = cs_protocol_service_item_get(protocol);
    if (items == nullptr) {
        BT_LOGE("item_list is null\n");
        return NOX_ERR_FAIL;
    }
    // Works only once cs_reg_character has stored the new item's handle in the property.
    cs_item_t *item = cs_find_item_by_handle(first_of<cs_item_t>(items), property->handle);
    if (item == nullptr) {
        BT_LOGE("find null by handle:[0x%02x]\n", property->handle);
        return NOX_ERR_FAIL;
    }
    // Only a node of this property's list can change hands.
    if (list_node_exist(&property->descriptors, descriptor) == nullptr) return NOX_ERR_FAIL;
    // Made before the node leaves the tree, so that running out of memory changes nothing.
    auto *ref = node_new<cs_descriptor_ref_t>();
    if (ref == nullptr) {
        BT_LOGE("cs reg descriptor new fail\n");
        return NOX_ERR_ALLOC;
    }
    // The item owns the node from now on; the tree no longer holds it, so
    // freeing the tree later cannot free it a second time.
    list_remove_at(&property->descriptors, descriptor);
    ref->descriptor = descriptor;
    list_add_tail(&item->descriptors, ref);
    return NOX_OK;
}

uint16_t cs_range_allocate(uint32_t count, const cs_service_node_t *service) {
    list_t *ranges = service == nullptr ? nullptr : cs_protocol_range_service_get(service->protocol);
    if (ranges == nullptr) {
        BT_LOGE("cs range allocate protocol not register\n");
        return 0;
    }
    // The upper bound also keeps CS_LAST_HANDLE - count below from going under zero.
    if (count == 0 || count > CS_LAST_HANDLE + 1 - CS_FIRST_HANDLE) return 0;
    // 32-bit arithmetic: candidate + count and last + 1 never wrap.
    uint32_t candidate = CS_FIRST_HANDLE;
    // The range in front of which the new one goes; null means no gap between existing ranges was
    // large enough.
    cs_range_t *before = nullptr;
    for (auto *r = first_of<cs_range_t>(ranges); r != nullptr; r = next_of(r)) {
        // The comparison is strict, so a gap needs one handle more than count: 5 handles from 16
        // fit before a range starting at 22, but not before one starting at 21.
        if (candidate + count < r->first) {
            before = r;
            break;
        }
        // The list is ordered by handle, so nothing can follow a range that reaches the last
        // handle.
        if (r->last == CS_LAST_HANDLE) return 0;
        if (uint32_t(r->last) + 1 > candidate) candidate = uint32_t(r->last) + 1;
    }
    // Needed only for a place behind all ranges. A range that ends exactly at CS_LAST_HANDLE still
    // fits.
    if (before == nullptr && candidate - 1 > CS_LAST_HANDLE - count) return 0;
    auto *range = node_new<cs_range_t>();
    if (range == nullptr) {
        BT_LOGE("cs range allocate protocol new failed\n");
        return 0;
    }
    range->owner = service->event_cbk;
    range->first = uint16_t(candidate);
    range->last = uint16_t(candidate + count - 1);
    // Inserting at this place keeps the list ordered, which the walk above relies on.
    list_insert_at(ranges, before, range);
    return uint16_t(candidate);
}

uint16_t cs_range_get_free_space(const list_t *item_list, uint16_t start) {
    const auto *first = first_of<cs_item_t>(item_list);
    uint16_t handle = start;
    // The search knows no end of the service's range; the handles cs_reg_service reserved for
    // every property keep the result inside it. The counter ends the loop even though handle
    // itself wraps from 65535 to 0.
    for (uint32_t tried = 0; tried <= CS_LAST_HANDLE; ++tried, handle = uint16_t(handle + 1))
        if (cs_find_item_by_handle(first, handle) == nullptr) return handle;
    return 0;
}

void cs_event_cbk(cs_event_cbk_t cbk, void *user, uint8_t event, void *data) {
    if (cbk != nullptr) cbk(user, event, data);
}

// ---- items --------------------------------------------------------------------

cs_item_t *cs_item_new(uint16_t value_len, uint16_t handle, uint8_t type) {
    auto *item = node_new<cs_item_t>();
    if (item == nullptr) return nullptr;
    item->handle = handle;
    item->item_type = type;
    // If the block cannot be allocated, the item is still returned with a null value, so callers
    // must check value before using it.
    if (value_len != 0) item->value = value_new(value_len);
    return item;
}

cs_item_t *cs_item_reg(list_t *item_list, uint16_t value_len, uint16_t handle, uint8_t type, uint16_t permissions,
                       uint32_t operate_ind) {
    // Lets callers pass the result of the protocol lookup without testing it first.
    if (item_list == nullptr) return nullptr;
    cs_item_t *item = cs_item_new(value_len, handle, type);
    if (item == nullptr) return nullptr;
    item->permissions = permissions;
    item->operate_ind = operate_ind;
    // Appending keeps the items of one service next to each other, which
    // cs_service_range_get_group_end depends on.
    list_add_tail(item_list, item);
    return item;
}

void cs_item_free(cs_item_t *item) {
    if (item == nullptr) return;
    // The item owns its descriptors, so they go with it. The item itself must already be out of
    // its list, as nothing here unlinks it.
    while (auto *ref = static_cast<cs_descriptor_ref_t *>(list_remove_head(&item->descriptors))) {
        cs_free_descriptor(ref->descriptor);
        list_node_free(ref);
    }
    btos_free(item->value);
    list_node_free(item);
}

cs_item_t *cs_find_item_by_handle(const cs_item_t *first, uint16_t handle) {
    for (const cs_item_t *p = first; p != nullptr; p = next_of(p))
        if (p->handle == handle) return const_cast<cs_item_t *>(p);
    return nullptr;
}

// The search includes first itself, so to look for a further match pass the item after the last
// hit.
cs_item_t *cs_find_item_by_uuid(const cs_item_t *first, const bt_uuid_t *uuid) {
    if (uuid == nullptr) return nullptr;
    for (const cs_item_t *p = first; p != nullptr; p = next_of(p))
        if (same_uuid(p->uuid, *uuid)) return const_cast<cs_item_t *>(p);
    return nullptr;
}

cs_value_t **cs_get_item_value_by_type(cs_item_t *item, uint8_t type) {
    if (item == nullptr) return nullptr;
    // The slot's address is returned, so that cs_update_item_value can exchange the block. It is
    // returned even when the block is null, which lets a first write create one; a descriptor must
    // already have a block.
    if (type == CS_DATA_VALUE) return &item->value;
    cs_descriptor_node_t *d = find_descriptor_with_value(item, type);
    return d == nullptr ? nullptr : &d->value;
}

bool cs_get_item_permissions_by_type(const cs_item_t *item, uint8_t type, uint16_t *permissions,
                                     uint32_t *operate_ind) {
    if (item == nullptr || permissions == nullptr || operate_ind == nullptr) return false;
    if (type == CS_DATA_VALUE) {
        *permissions = item->permissions;
        *operate_ind = item->operate_ind;
        return true;
    }
    // The same search as in cs_get_item_value_by_type, so the permissions belong to the descriptor
    // whose value that returns. On false the outputs are untouched.
    const cs_descriptor_node_t *d = find_descriptor_with_value(item, type);
    if (d == nullptr) return false;
    *permissions = d->permissions;
    *operate_ind = d->operate_ind;
    return true;
}

uint16_t cs_get_item_ccc_value(const cs_item_t *item, uint8_t type) {
    const cs_descriptor_node_t *d = find_descriptor(item, type);
    // Reads the descriptor's own value, not a peer's copy. Only the first descriptor of the type
    // counts, even if a later one has a value.
    if (d == nullptr || d->value == nullptr) return CS_CCC_NONE;
    return cs_ccc_value_of(d->value->value, d->value->length);
}

uint16_t cs_ccc_value_of(const uint8_t *bytes, uint16_t length) {
    // Peers write configuration values of any length: the bytes present
    // count, missing ones read as 0.
    uint8_t le[2] = {};
    // The single byte 01 gives 0x0001, and 01 02 03 gives 0x0201, the third byte being ignored.
    if (bytes != nullptr) std::copy(bytes, bytes + std::min<uint16_t>(length, 2), le);
    uint16_t v = 0;
    runtime::ByteReader(le).u16le(v);
    return v;
}

cs_ccc_copy_t *cs_get_item_ccc_copy_list(const cs_item_t *item, uint8_t type, const uint8_t peer[6]) {
    const cs_descriptor_node_t *d = find_descriptor(item, type);
    if (d == nullptr || peer == nullptr) return nullptr;
    return find_copy(d, peer);
}

cs_ccc_copy_t *cs_update_item_ccc_copy_list(cs_item_t *item, uint8_t type, const uint8_t peer[6], const uint8_t *value,
                                            uint16_t length) {
    cs_descriptor_node_t *d = find_descriptor(item, type);
    if (d == nullptr || peer == nullptr || (length != 0 && value == nullptr)) return nullptr;
    cs_ccc_copy_t *old = find_copy(d, peer);
    // With the same length the copy is changed in place and pointers to it stay valid. Any other
    // length, and always length 0, replaces the node, so a pointer kept from before must not be
    // used afterwards.
    if (old != nullptr && old->length == length && length != 0) {
        memcpy_s(old->value, old->length, value, length);
        return old;
    }
    // The new copy is made first, so that no memory leaves the old one.
    auto *copy = node_new<cs_ccc_copy_t>(length);
    if (copy == nullptr) {
        BT_LOGE("update item ccc copy list new fail\n");
        return nullptr;
    }
    memcpy_s(copy->addr, sizeof(copy->addr), peer, sizeof(copy->addr));
    copy->length = length;
    if (length != 0) memcpy_s(copy->value, length, value, length);
    if (old != nullptr) {
        list_remove_at(&d->copies, old);
        list_node_free(old);
    }
    // The old copy is gone by now, so a peer has at most one per descriptor; a replaced one moves
    // to the end.
    list_add_tail(&d->copies, copy);
    return copy;
}

uint32_t cs_update_item_value(cs_value_t **slot, const uint8_t *data, uint16_t length) {
    if (slot == nullptr) return NOX_ERR_NULL;
    cs_value_t *old = *slot;
    if (old != nullptr && old->length == length) {
        if (!value_fill(old, data, length)) {
            BT_LOGE("item_val->value memcpy failed\n");
            return NOX_ERR_COPY;
        }
        return NOX_OK;
    }
    // From here a failure leaves the slot null, not the old value. When the length changes, data
    // must not point into the old block, since it is read only after this.
    btos_free(old);
    *slot = nullptr;
    // Frees the new block if the copy fails; the slot receives it only once it is filled.
    runtime::BtosPtr<cs_value_t> v(value_new(length));
    if (!v) {
        BT_LOGE("item_val new failed\n");
        return NOX_ERR_ALLOC;
    }
    if (!value_fill(v.get(), data, length)) {
        BT_LOGE("item_val memcpy error\n");
        return NOX_ERR_COPY;
    }
    *slot = v.release();  // the item's from here on
    return NOX_OK;
}

cs_range_t *cs_range_get(const cs_range_t *first, uint16_t handle) {
    // Both ends belong to the range.
    for (const cs_range_t *r = first; r != nullptr; r = next_of(r))
        if (r->first <= handle && handle <= r->last) return const_cast<cs_range_t *>(r);
    return nullptr;
}

uint16_t cs_service_range_get_group_end(uint8_t protocol, const cs_item_t *item) {
    list_t *ranges = cs_protocol_range_service_get(protocol);
    if (ranges == nullptr) {
        BT_LOGE("cs service range get group end service_list is null\n");
        return 0;
    }
    if (item == nullptr) return 0;
    const cs_range_t *r = cs_range_get(first_of<cs_range_t>(ranges), item->handle);
    if (r == nullptr) return 0;
    // The service item stands for its whole range, unused handles at the end included.
    if (item->handle == r->first) return r->last;
    // The items of one service follow each other in the list: the walk ends
    // at the first item outside the service's range.
    for (const cs_item_t *p = next_of(item); p != nullptr && r->first <= p->handle && p->handle <= r->last;
         p = next_of(p)) {
        // The group ends just before the next item with the same UUID. With items 17 (A), 18 (B)
        // and 19 (A) in one service, the group of 17 ends at 18.
        if (same_uuid(p->uuid, item->uuid)) return static_cast<const cs_item_t *>(list_prev(p))->handle;
    }
    // Without a later item of the same UUID the group is the item alone: 19 in that example gives
    // 19.
    return item->handle;
}

uint8_t cs_compare_all_num(const uint8_t *bytes, uint8_t value, uint32_t count) {
    // A count of 0 gives 1 even for a null pointer, as there is no byte that differs.
    if (count != 0 && bytes == nullptr) return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (bytes[i] != value) return 0;
    return 1;
}

// ---- freeing trees ------------------------------------------------------------

void cs_free_service(cs_service_node_t *service) {
    if (service == nullptr) return;
    // Frees only what the tree still holds. Descriptors moved to items, the items themselves and
    // the handle range live on.
    list_remove_all(&service->includes);
    while (auto *p = static_cast<cs_property_node_t *>(list_remove_head(&service->properties))) cs_free_properties(p);
    btos_free(service);
}

void cs_free_properties(cs_property_node_t *property) {
    if (property == nullptr) return;
    // The property must be unlinked beforehand, as the callers here do by list_remove_at or
    // list_remove_head.
    btos_free(property->value);
    while (auto *d = static_cast<cs_descriptor_node_t *>(list_remove_head(&property->descriptors)))
        cs_free_descriptor(d);
    list_node_free(property);
}

void cs_free_descriptor(cs_descriptor_node_t *descriptor) {
    if (descriptor == nullptr) return;
    // The peers' copies belong to the descriptor and go with it, whether a tree or an item owned
    // it.
    list_remove_all(&descriptor->copies);
    btos_free(descriptor->value);
    list_node_free(descriptor);
}

}  // extern "C"
