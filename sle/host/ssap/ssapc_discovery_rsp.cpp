// Discovery, server side: a peer's discovery request checked, the matching
// items selected from the attribute database, and the one response that
// answers it laid out and written, in the current form or, for a peer of
// device type 3, in the old form. Scheduler thread.
//
// Lengths are counted in 32 bits. A response in group mode carries one info
// byte per group; a list longer than 127 entries goes out as several groups
// of its kind, and every info byte is counted when the response is fitted to
// the MTU. When a custom group follows, the standard list leaves room for the
// custom group's info byte, so the response never exceeds the MTU.
#include <algorithm>
#include <cstring>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "nox_types.h"
#include "managers/nox_dm.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "ssap/cs_db.h"
#include "ssap/cs_pdu.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssapc.h"
#include "ssap/ssap_pdu.h"

using runtime::ByteReader;
using runtime::ByteWriter;

using cs::first_of;
using cs::next_of;

namespace {

constexpr uint32_t kPduHead = 2;  // opcode, control

// The number of descriptors a property entry lists: at most 255, the most
// its count byte holds.
uint32_t descriptor_count(const cs_item_t *item) { return std::min<uint32_t>(list_count(&item->descriptors), 0xFFu); }

// The size of one entry of the item with uuid_len UUID bytes.
uint32_t entry_size(const cs_item_t *item, uint8_t kind, uint32_t uuid_len) {
    uint32_t size = ssapc_get_item_step_len(kind) + uuid_len;
    if (kind == SSAP_DISC_KIND_PROPERTY) size += descriptor_count(item);
    return size;
}

// Info bytes of a group list of count entries (one at least).
uint32_t info_bytes(uint32_t count) { return count == 0 ? 1u : (count + SSAPC_GROUP_MAX - 1) / SSAPC_GROUP_MAX; }

uint32_t list_size(const list_t *list, uint8_t kind, uint32_t uuid_len) {
    uint32_t total = 0;
    for (auto *r = first_of<ssapc_item_ref_t>(list); r != nullptr; r = next_of(r))
        total += entry_size(r->item, kind, uuid_len);
    return total;
}

bool ref_append(list_t *list, cs_item_t *item) {
    auto *ref = static_cast<ssapc_item_ref_t *>(_list_node_new(sizeof(ssapc_item_ref_t)));
    if (ref == nullptr) return false;
    ref->item = item;
    list_add_tail(list, ref);
    return true;
}

// Splits the matched items, in order, into those whose UUID stands on the
// standard base and the others. False when a node cannot be had: the split
// stops there.
bool ssapc_split_service_by_type(const list_t *items, sle::ssapc::DiscoveryLayout &out) {
    for (auto *r = first_of<ssapc_item_ref_t>(items); r != nullptr; r = next_of(r)) {
        const bool standard = uuid_check_std_base(&r->item->uuid);
        if (!ref_append(standard ? &out.std_list : &out.cust_list, r->item)) {
            BT_LOGE("ssapc get list by uuid new node failed\n");
            return false;
        }
        ++(standard ? out.std_count : out.cust_count);
    }
    return true;
}

// Keeps the lists the request's mode asks for: 0 standard only, 1 custom
// only, 2 and 3 both.
void ssapc_discovery_service_item_filter(uint8_t mode, sle::ssapc::DiscoveryLayout &out) {
    if (mode == SSAP_DISC_MODE_STANDARD) {
        list_remove_all(&out.cust_list);
        out.cust_count = 0;
    } else if (mode == SSAP_DISC_MODE_CUSTOM) {
        list_remove_all(&out.std_list);
        out.std_count = 0;
    } else {
        BT_LOGI("remote client is new version, rsp all service to new client\n");
    }
}

// Takes entries of the list in order while they fit into budget bytes, the
// group's info bytes included when groups is set. The count taken and, in
// used, the bytes they take.
uint32_t fit_list(const list_t *list, uint32_t count, uint8_t kind, uint32_t uuid_len, bool groups, uint32_t budget,
                  uint32_t &used, uint16_t mtu) {
    used = groups ? 1u : 0u;
    uint32_t taken = 0;
    for (auto *r = first_of<ssapc_item_ref_t>(list); r != nullptr && taken < count; r = next_of(r)) {
        const uint32_t size = entry_size(r->item, kind, uuid_len);
        const uint32_t info = groups && taken != 0 && taken % SSAPC_GROUP_MAX == 0 ? 1u : 0u;
        if (used + info + size > budget) {
            if (kind == SSAP_DISC_KIND_SERVICE)
                BT_LOGW("service rsp too long result truncated, pdu:%u step:%u mtu:%u\n", unsigned(used),
                        unsigned(size), unsigned(mtu));
            else
                BT_LOGW("property rsp too long result truncated, pdu:%u item:%u mtu:%u\n", unsigned(used),
                        unsigned(size), unsigned(mtu));
            break;
        }
        used += info + size;
        ++taken;
    }
    if (used > budget) used = budget;  // an empty group's info byte on no room at all
    return taken;
}

// Fits the laid-out response into the MTU. Fitting counts a standard entry
// with 2 UUID bytes and a custom one with 16, in both forms.
void ssapc_discovery_service_rsp_pdu_len_update(sle::ssapc::DiscoveryLayout &out, uint16_t mtu) {
    const uint32_t step = ssapc_get_item_step_len(out.kind);
    if (out.groups) {
        // Header, then the standard groups, leaving the custom info byte room.
        const uint32_t budget = mtu > kPduHead + 1 ? mtu - kPduHead - 1 : 0;
        uint32_t a = 0;
        out.std_count = fit_list(&out.std_list, out.std_count, out.kind, SSAP_UUID_WIRE_SHORT, true, budget, a, mtu);
        uint32_t b = 0;
        out.cust_count =
            fit_list(&out.cust_list, out.cust_count, out.kind, SSAP_UUID_WIRE_FULL, true, budget + 1 - a, b, mtu);
        out.length = kPduHead + a + b;
    } else if (out.kind == SSAP_DISC_KIND_SERVICE) {
        // Equal entries: as many as fit; the encoder stops when the room ends.
        const uint32_t s = step + SSAP_UUID_WIRE_SHORT;
        BT_LOGI("rsp_pdu_len = %u, mtu = %u\n", unsigned(out.length), unsigned(mtu));
        const uint32_t len = (mtu > kPduHead ? (mtu - kPduHead) / s * s : 0) + kPduHead;
        BT_LOGW("rsp pdu len too long, rlen:%u len:%u\n", unsigned(out.length), unsigned(len));
        out.length = len;
    } else {
        uint32_t a = 0;
        const uint32_t budget = mtu > kPduHead ? mtu - kPduHead : 0;
        out.std_count = fit_list(&out.std_list, out.std_count, out.kind, SSAP_UUID_WIRE_SHORT, false, budget, a, mtu);
        out.length = kPduHead + a;
    }
    BT_LOGI("ssapc discovery mtu:[%u], real_pdu_len:[%u], rsp_mode:[0x%02x]\n", unsigned(mtu), unsigned(out.length),
            out.groups ? unsigned(SSAP_BODY_GROUPS) : 0u);
}

// The types of the item's descriptors, in list order, at most count.
bool ssapc_descriptor_type_list_rsp(const cs_item_t *item, uint32_t count, ByteWriter &w) {
    uint32_t n = 0;
    for (auto *ref = first_of<cs_descriptor_ref_t>(&item->descriptors); ref != nullptr && n < count;
         ref = next_of(ref), ++n) {
        if (!w.u8(ref->descriptor == nullptr ? 0 : ref->descriptor->type)) return false;
    }
    return true;
}

bool put_uuid(const cs_item_t *item, uint8_t uuid_len, ByteWriter &w) {
    if (uuid_len == SSAP_UUID_WIRE_SHORT) return w.u16le(uuid_getu2(&item->uuid));
    if (uuid_len == SSAP_UUID_WIRE_FULL) return w.bytes({item->uuid.uuid, SSAP_UUID_WIRE_FULL});
    return true;
}

bool ssapc_encode_discovery_service(const cs_item_t *item, uint8_t uuid_len, ByteWriter &w) {
    BT_LOGD("item->hdl = 0x%04x, item_type = 0x%x\n", item->handle, item->item_type);
    const uint16_t end = cs_service_range_get_group_end(CS_PROTOCOL_SSAP, item);
    BT_LOGD("end_handle = 0x%04x\n", end);
    if (!w.u16le(item->handle) || !w.u16le(end)) return false;
    if (!put_uuid(item, uuid_len, w)) {
        BT_LOGE("[encode_discovery_service]uuid memcpy fail\n");
        return false;
    }
    return w.u8(end > item->handle ? SSAP_SERVICE_TYPE_INDICATION_GROUP : 0);
}

bool ssapc_encode_discovery_character(const cs_item_t *item, uint8_t uuid_len, ByteWriter &w) {
    const uint32_t n = descriptor_count(item);
    if (w.room() < ssapc_get_item_step_len(SSAP_DISC_KIND_PROPERTY) + uuid_len + n) {
        BT_LOGE("[encode_discovery_character]rsp_pdu_len = %u, descriptors_count = %u err\n", unsigned(w.size()),
                unsigned(n));
        return false;
    }
    if (!w.u16le(item->handle)) return false;
    if (!put_uuid(item, uuid_len, w)) {
        BT_LOGE("[encode_discovery_character]uuid memcpy fail\n");
        return false;
    }
    return w.u32le(item->operate_ind) && w.u8(uint8_t(n)) && ssapc_descriptor_type_list_rsp(item, n, w);
}

// Writes up to count entries of the list, in groups when groups is set
// (custom marks the info bytes); stops at the first entry without room.
bool encode_list(const sle::ssapc::DiscoveryLayout &l, const list_t *list, uint32_t count, uint8_t uuid_len,
                 bool custom, ByteWriter &w) {
    auto *r = first_of<ssapc_item_ref_t>(list);
    uint32_t written = 0;
    do {
        const uint32_t in_group = l.groups ? std::min<uint32_t>(count - written, SSAPC_GROUP_MAX) : count - written;
        if (l.groups) {
            const uint8_t info = uint8_t(in_group | (custom ? SSAP_GROUP_CUSTOM : 0u));
            BT_LOGD(custom ? "[cust]info_indicat.count:%u, type:0x%x, info_indicat:0x%02x\n"
                           : "[pack std]info_indicat.count:%u, type:0x%x, info_indicat:0x%02x\n",
                    unsigned(in_group), unsigned(l.kind), unsigned(info));
            if (!w.u8(info)) return false;
        }
        for (uint32_t i = 0; i < in_group; ++i, r = next_of(r)) {
            if (r == nullptr) return false;
            const uint32_t size = entry_size(r->item, l.kind, uuid_len);
            if (w.room() < size) return !l.groups;  // without info bytes the room may end the list
            const bool ok = l.kind == SSAP_DISC_KIND_SERVICE ? ssapc_encode_discovery_service(r->item, uuid_len, w)
                                                             : ssapc_encode_discovery_character(r->item, uuid_len, w);
            if (!ok) return false;
        }
        written += in_group;
    } while (l.groups && written < count);
    return true;
}

// Lays out the lists into out with the response's length and form.
void layout_length(sle::ssapc::DiscoveryLayout &out) {
    const uint32_t std_len = list_size(&out.std_list, out.kind, out.std_uuid);
    const uint32_t cust_len = list_size(&out.cust_list, out.kind, out.cust_uuid);
    out.groups = out.cust_count != 0;
    out.length = kPduHead + std_len;
    if (out.groups) out.length += info_bytes(out.std_count) + cust_len + info_bytes(out.cust_count);
    out.control = uint8_t(SSAP_CTRL_FRAGMENT | (out.groups ? SSAP_BODY_GROUPS << SSAP_BODY_MODE_SHIFT : 0u));
}

}  // namespace

extern "C" {

uint8_t ssapc_get_item_step_len(uint8_t type) {
    if (type == SSAP_DISC_KIND_SERVICE) return SSAPC_SERVICE_STEP;
    if (type == SSAP_DISC_KIND_PROPERTY) return SSAPC_PROPERTY_STEP;
    return 0;
}

bool is_discovery_services_type_support(uint8_t type) {
    return type == SSAP_DISC_KIND_SERVICE || type == SSAP_DISC_KIND_PROPERTY;
}

uint8_t ssapc_discovery_req_pdu_check(uint8_t opcode, const uint8_t *pdu, uint16_t length, uint8_t dev_type) {
    const bool length_fits = (opcode == SSAP_OP_DISCOVERY_REQ && length == 6) ||
                             (opcode == SSAP_OP_DISCOVERY_BY_UUID_REQ && (length == 8 || length == 22));
    if (pdu == nullptr || !length_fits) return SSAP_ERR_MALFORMED;
    const uint8_t control = pdu[1];
    if (!is_discovery_services_type_support(control & SSAP_DISC_KIND_MASK)) return SSAP_ERR_NOT_SUPPORTED;
    if (dev_type != SSAPC_DEV_TYPE_OLD && (control & SSAP_DISC_RESERVED) != 0) return SSAP_ERR_NOT_SUPPORTED;
    return 0;
}

bool ssapc_match_control_code(uint8_t item_type, uint8_t disc_type) {
    if (disc_type == SSAP_DISC_KIND_SERVICE)
        return item_type == CS_ITEM_PRIMARY_SERVICE || item_type == SSAPC_ITEM_SERVICE_ALT;
    if (disc_type == SSAP_DISC_KIND_PROPERTY)
        return item_type == CS_ITEM_PROPERTY || item_type == SSAPC_ITEM_PROPERTY_ALT;
    return false;
}

uint8_t ssapc_find_item_list(uint16_t start, uint16_t end, const bt_uuid_t *uuid, uint8_t disc_type, list_t *out) {
    const list_t *items = cs_protocol_service_item_get(CS_PROTOCOL_SSAP);
    if (items == nullptr || out == nullptr) {
        BT_LOGE("ssapc find item list fail\n");
        return SSAP_ERR_NOT_FOUND;
    }
    const bool by_uuid = uuid != nullptr && uuid->len != 0;
    for (auto *item = first_of<cs_item_t>(items); item != nullptr; item = next_of(item)) {
        if (item->handle < start || item->handle > end) continue;
        const bool keep = by_uuid ? ssapc_find_item_is_uuid_match(&item->uuid, uuid)
                                  : ssapc_match_control_code(item->item_type, disc_type);
        if (keep && !ref_append(out, item)) {
            BT_LOGE("ssapc find item list new fail\n");
            list_remove_all(out);
            return SSAP_ERR_NO_MEMORY;
        }
    }
    return out->first == nullptr ? SSAP_ERR_NOT_FOUND : 0;
}

void ssapc_discovery_services_req(cs_tl_t *link, uint8_t opcode, const uint8_t *pdu, uint16_t length) {
    if (link == nullptr) return;
    sle::ssapc::DiscoveryAnswer answer;
    // The peer's device type is read at each request.
    const uint8_t dev_type = nox_device_link_get_dev_type(link->lcid);
    sle::ssapc::discovery_answer(opcode, {pdu, pdu == nullptr ? 0u : length}, link->mtu, dev_type, answer);
    if (answer.error == 0) answer.error = sle::ssapc::discovery_rsp_send(link, answer.layout);
    if (answer.error != 0) cs_pdu_error_rsp(link, opcode, answer.error_handle, answer.error);
}

uint8_t ssapc_discovery_service_rsp(cs_tl_t *link, uint8_t opcode, uint8_t control, const list_t *items) {
    if (link == nullptr) return SSAP_ERR_NOT_FOUND;
    sle::ssapc::DiscoveryLayout layout;
    const bool old_form = nox_device_link_get_dev_type(link->lcid) == SSAPC_DEV_TYPE_OLD;
    uint8_t error = sle::ssapc::discovery_rsp_layout(opcode, control, items, link->mtu, old_form, layout);
    if (error == 0) error = sle::ssapc::discovery_rsp_send(link, layout);
    return error;
}

}  // extern "C"

namespace sle::ssapc {

DiscoveryLayout::~DiscoveryLayout() {
    list_remove_all(&std_list);
    list_remove_all(&cust_list);
}

uint8_t discovery_rsp_layout(uint8_t req_opcode, uint8_t req_control, const list_t *items, uint16_t mtu, bool old_form,
                             DiscoveryLayout &out) {
    out.opcode = uint8_t(req_opcode + 1);
    out.kind = req_control & SSAP_DISC_KIND_MASK;
    if (!ssapc_split_service_by_type(items, out)) return SSAP_ERR_NO_MEMORY;
    if (old_form) {
        BT_LOGI("remote client is old version std_count:[%u], cust_count:[%u], discovery_type:[0x%02x]\n",
                unsigned(out.std_count), unsigned(out.cust_count), unsigned(out.kind));
        // A response by UUID carries no UUID: the client knows the one it asked.
        const bool by_uuid = req_opcode == SSAP_OP_DISCOVERY_BY_UUID_REQ;
        out.std_uuid = by_uuid ? 0 : SSAP_UUID_WIRE_SHORT;
        out.cust_uuid = by_uuid ? 0 : SSAP_UUID_WIRE_FULL;
    } else {
        const uint8_t mode = uint8_t((req_control & SSAP_DISC_MODE_MASK) >> SSAP_DISC_MODE_SHIFT);
        ssapc_discovery_service_item_filter(mode, out);
        BT_LOGI("std_count:[%u], cust_count:[%u], type:[0x%02x], mode:[0x%02x]\n", unsigned(out.std_count),
                unsigned(out.cust_count), unsigned(out.kind), unsigned(mode));
        out.std_uuid = SSAP_UUID_WIRE_SHORT;
        out.cust_uuid = SSAP_UUID_WIRE_FULL;
    }
    layout_length(out);
    if (out.length < SSAPC_DISCOVERY_RSP_MIN) {
        BT_LOGE("rsp_pdu_len[%u] invalid\n", unsigned(out.length));
        return SSAP_ERR_NOT_FOUND;
    }
    if (mtu < out.length) ssapc_discovery_service_rsp_pdu_len_update(out, mtu);
    return 0;
}

uint32_t discovery_rsp_encode(const DiscoveryLayout &l, std::span<uint8_t> out) {
    ByteWriter w(out.first(std::min<size_t>(out.size(), l.length)));
    if (!w.u8(l.opcode) || !w.u8(l.control)) return 0;
    if (!encode_list(l, &l.std_list, l.std_count, l.std_uuid, false, w)) return 0;
    if (l.groups && !encode_list(l, &l.cust_list, l.cust_count, l.cust_uuid, true, w)) return 0;
    if (l.groups) BT_LOGD("[pack cust]rsp_pdu_idx = %u, rsp_pdu_len = %u\n", unsigned(w.size()), unsigned(l.length));
    return uint32_t(w.size());
}

uint8_t discovery_rsp_send(cs_tl_t *link, const DiscoveryLayout &layout) {
    uint8_t *pdu = layout.length <= 0xFFFFu ? cs_pdu_new(uint16_t(layout.length)) : nullptr;
    if (pdu == nullptr) {
        BT_LOGE("ssapc discovery servic rsp malloc buf fail\n");
        return SSAP_ERR_NO_MEMORY;
    }
    buff_t *buffer = cs_pdu_buff(pdu);
    const uint32_t n = discovery_rsp_encode(layout, {pdu, layout.length});
    if (n == 0) {
        btos_free(buffer);
        return SSAP_ERR_NO_MEMORY;
    }
    // The response is what was written (the old form by UUID writes entries
    // shorter than those it was fitted with).
    buffer->end = uint16_t(buffer->offset + n);
    cs_pdu_tl_send(buffer, link);
    return 0;
}

void discovery_answer(uint8_t opcode, std::span<const uint8_t> pdu, uint16_t mtu, uint8_t dev_type,
                      DiscoveryAnswer &out) {
    const uint16_t length = uint16_t(std::min<size_t>(pdu.size(), 0xFFFFu));
    out.error = ssapc_discovery_req_pdu_check(opcode, pdu.data(), length, dev_type);
    if (out.error != 0) return;
    ByteReader r(pdu);
    uint8_t op = 0;
    uint8_t control = 0;
    uint16_t start = 0;
    uint16_t end = 0;
    r.u8(op);
    r.u8(control);
    r.u16le(start);
    r.u16le(end);
    BT_LOGI("opcode:0x%02x, control_code = 0x%x, start_hdl:[0x%02x], end_hdl:[0x%02x]\n", unsigned(opcode),
            unsigned(control), unsigned(start), unsigned(end));
    out.error_handle = start;
    if (start == 0 || end == 0 || end < start) {
        out.error = SSAP_ERR_INVALID_HANDLE;
        return;
    }
    bt_uuid_t uuid{};
    if (r.left() != 0) {
        const size_t n = r.left();
        sle::ssap::read_wire_uuid(r, n, uuid);
        BT_LOGI("req uuid.len = %u\n", unsigned(uuid.len));
    }
    list_t items{};
    out.error = ssapc_find_item_list(start, end, &uuid, control & SSAP_DISC_KIND_MASK, &items);
    if (out.error == 0)
        out.error = discovery_rsp_layout(opcode, control, &items, mtu, dev_type == SSAPC_DEV_TYPE_OLD, out.layout);
    list_remove_all(&items);
}

}  // namespace sle::ssapc
