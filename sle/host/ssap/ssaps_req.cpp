// The SSAP server's side of a peer: its requests checked against the items'
// operate indications, permissions and the link's security, answered from
// the attribute database or held for the application, and the module-6
// table through which each access reaches the service layer. Scheduler
// thread.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bounds_checked.h"
#include "nox_types.h"
#include "data/byte_io.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "sm/nox_sm.h"
#include "ssap/cs_pdu.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssaps.h"

namespace {

using SlotFn = void (*)(void *);

// The slot comes from the manager as a plain pointer and is called as a function taking one void
// pointer, so each handler must read the record by the type its event carries. A missing slot or
// record makes the call a quiet no-op.
void call_slot(void *slot, void *record) {
    if (slot != nullptr && record != nullptr) reinterpret_cast<SlotFn>(slot)(record);
}

// The one-slot callers of the module-6 events.
void ssaps_find_hdl_by_uuid_handle(void *slot, void *result) { call_slot(slot, result); }
void ssaps_write_req_cbk_handle(void *slot, void *value) { call_slot(slot, value); }
void ssaps_read_req_cbk_handle(void *slot, void *value) { call_slot(slot, value); }
void ssaps_update_value_cbk_handle(void *slot, void *value) { call_slot(slot, value); }
void ssaps_mtu_req_cbk_handle(void *slot, void *mtu) { call_slot(slot, mtu); }
void ssaps_indicate_cfm_value_cbk_handle(void *slot, void *pdu) { call_slot(slot, pdu); }

// The slot of each module-6 event; -1 for the events nothing serves.
int slot_of(uint8_t event) {
    switch (event) {
        case NOX_SSAPS_EVT_START_SERVICE: return NOX_SSAPS_SLOT_START_SERVICE;
        case NOX_SSAPS_EVT_FIND_HANDLE: return NOX_SSAPS_SLOT_FIND_HANDLE;
        case NOX_SSAPS_EVT_MTU_CHANGED: return NOX_SSAPS_SLOT_MTU_CHANGED;
        case NOX_SSAPS_EVT_WRITE_REQUEST: return NOX_SSAPS_SLOT_WRITE_REQUEST;
        case NOX_SSAPS_EVT_READ_REQUEST: return NOX_SSAPS_SLOT_READ_REQUEST;
        case NOX_SSAPS_EVT_VALUE_UPDATED: return NOX_SSAPS_SLOT_VALUE_UPDATED;
        case NOX_SSAPS_EVT_INDICATION_CFM: return NOX_SSAPS_SLOT_INDICATION_CFM;
        default: return -1;
    }
}

// A value record is one block: the header, then value_len bytes in the same allocation. Whoever
// copies a record must size it this way, since sizeof would not count the bytes behind the header.
uint32_t record_size(const ssap_property_value_t *value) {
    return SSAP_PROPERTY_VALUE_HEADER_LEN + uint32_t(value->value_len);
}

}  // namespace

extern "C" {

// Holds copies of the accesses that wait for the application's answer, oldest first. The list owns
// its nodes; popping one hands it to the caller, who must release it with list_node_free.
list_t g_ssap_pending_list;
// The id the next held access gets. It starts at 0, so 0 is a valid id, and after 65535 it wraps
// to 0 again.
uint16_t g_pendding_request_id;

// ---- module-6 table ------------------------------------------------------------

void ssaps_event_callback_handler(void *ctx, uint8_t event, void *record) {
    (void)ctx;
    const int slot = slot_of(event);
    if (slot < 0) return;
    uint8_t why = NOX_CBKS_FOUND;
    // The slot is looked up anew at each event, so nothing here keeps a handler the application
    // may have replaced since.
    void *fn = nox_manager_get_cbk_slot(NOX_MODULE_SSAPS, uint32_t(slot), &why);
    if (why == NOX_CBKS_NO_NODE) {
        BT_LOGE("find cbks table null error\n");
        return;
    }
    if (why == NOX_CBKS_NO_TABLE) {
        BT_LOGE("ssaps_cbks null error\n");
        return;
    }
    // An empty slot in an existing table ends here without a log, unlike a missing node or table,
    // which are reported as errors.
    if (fn == nullptr) return;
    switch (event) {
        case NOX_SSAPS_EVT_START_SERVICE:
            ssaps_start_service_handle(fn, static_cast<const cs_service_node_t *>(record));
            break;
        case NOX_SSAPS_EVT_FIND_HANDLE: ssaps_find_hdl_by_uuid_handle(fn, record); break;
        case NOX_SSAPS_EVT_MTU_CHANGED: ssaps_mtu_req_cbk_handle(fn, record); break;
        case NOX_SSAPS_EVT_WRITE_REQUEST: ssaps_write_req_cbk_handle(fn, record); break;
        case NOX_SSAPS_EVT_READ_REQUEST: ssaps_read_req_cbk_handle(fn, record); break;
        case NOX_SSAPS_EVT_VALUE_UPDATED: ssaps_update_value_cbk_handle(fn, record); break;
        case NOX_SSAPS_EVT_INDICATION_CFM: ssaps_indicate_cfm_value_cbk_handle(fn, record); break;
        default: break;
    }
}

// ---- held accesses ---------------------------------------------------------------

ssap_property_value_t *ssaps_push_property_pendding_list(ssap_property_value_t *value) {
    // Stores a copy and leaves the passed record with its caller, which is why stack records and
    // scoped heap records can both be held. The copy spans header and value, so a held write keeps
    // the peer's bytes. Null means nothing was queued and no id was used up.
    if (value == nullptr) return nullptr;
    const uint32_t size = record_size(value);
    auto *copy = static_cast<ssap_property_value_t *>(_list_node_new(size));
    if (copy == nullptr) {
        BT_LOGE("pendding list node new failed\n");
        return nullptr;
    }
    if (memcpy_s(copy, size, value, size) != 0) {
        list_node_free(copy);
        return nullptr;
    }
    // The id goes to both: the application names the access by it.
    const uint16_t id = g_pendding_request_id++;
    copy->request_id = id;
    value->request_id = id;
    list_add_tail(&g_ssap_pending_list, copy);
    return copy;
}

// Takes the first held access with this id off the list and passes its ownership to the caller.
// Null is an ordinary outcome: the access may already have been answered, or dropped together with
// its link.
ssap_property_value_t *ssaps_pop_property_pendding_list(uint16_t request_id) {
    for (auto *p = static_cast<ssap_property_value_t *>(g_ssap_pending_list.first); p != nullptr;
         p = static_cast<ssap_property_value_t *>(list_next(p))) {
        if (p->request_id == request_id) {
            list_remove_at(&g_ssap_pending_list, p);
            return p;
        }
    }
    return nullptr;
}

// Matches by peer address rather than by link, since a held record carries the address and no link
// pointer. All held accesses of that address go, and a later answer to one of them then finds
// nothing.
void ssaps_drop_pendding_of_peer(const uint8_t address[6]) {
    if (address == nullptr) return;
    auto *p = static_cast<ssap_property_value_t *>(g_ssap_pending_list.first);
    while (p != nullptr) {
        // The successor is read before the node may be freed; reading it afterwards would touch
        // released memory.
        auto *next = static_cast<ssap_property_value_t *>(list_next(p));
        if (std::memcmp(p->addr, address, sizeof p->addr) == 0) {
            BT_LOGI("pendding request %u dropped, its link is gone\n", unsigned(p->request_id));
            list_remove_at(&g_ssap_pending_list, p);
            list_node_free(p);
        }
        p = next;
    }
}

}  // extern "C"

namespace {

using runtime::ByteReader;
using runtime::ByteWriter;
using Bytes = std::span<const uint8_t>;
// A value of an item as a response carries it; none when the item has no
// value of the asked type.
using Value = std::optional<Bytes>;

// The byte a refused write response carries between its control byte and the handle.
constexpr uint8_t kErrorFormWriteTag = 1;
constexpr uint8_t kCtrlWriteReserved = 0x1Cu;  // bits 2-4 of a write request
// The top bit of a data indication says that a value follows and the low 15 bits give its length:
// 4 bytes become 0x8004. A refusal code is one byte wide, so its indication, such as 0x0003, has
// the bit clear.
constexpr uint16_t kDataIndicationValue = 0x8000u;
// Opcode, control, a two-byte handle and the type: 1 + 1 + 2 + 1.
constexpr uint16_t kReadReqLen = 5;
// Opcode, control, start and end handle of two bytes each, and the type make 7; the UUID follows
// and its size depends on the control byte.
constexpr uint16_t kReadByUuidMinLen = 7;
// Opcode, control, a two-byte handle and the type; all bytes after these five are the value, which
// may be empty.
constexpr uint16_t kWriteHeadLen = 5;
constexpr uint16_t kExchangeLen = 6;
// Opcode, control and at least one byte of body.
constexpr uint16_t kIndicationCfmMinLen = 3;

list_t *ssap_items() { return cs_protocol_service_item_get(CS_PROTOCOL_SSAP); }
cs_item_t *first_item() { return ssap_items() == nullptr ? nullptr : static_cast<cs_item_t *>(ssap_items()->first); }

Bytes bytes_of(const cs_value_t *v) { return v == nullptr ? Bytes{} : Bytes(v->value, v->length); }
// Null becomes no value, while a block of length 0 becomes an empty value. The response builders
// depend on the difference: no value is answered with an error, an empty value with a success that
// has no data.
Value value_of(const cs_value_t *v) { return v == nullptr ? Value{} : Value{bytes_of(v)}; }

bool authenticated(const cs_tl_t *tl) { return nox_sm_link_is_authenticated(tl->lcid) != 0; }
bool encrypted(const cs_tl_t *tl) { return nox_sm_link_is_encrypted(tl->lcid) != 0; }

// The refusal of the item's security permissions on this link, or 0.
uint8_t security_refusal(const cs_tl_t *tl, uint16_t permissions) {
    // Authentication is tested first, so a link lacking both properties is told about
    // authentication. The authorisation permission is not judged here; the callers test it after
    // this returns 0 and then hold the access.
    if ((permissions & SSAP_PERM_AUTHENTICATION) != 0 && !authenticated(tl)) return SSAP_ERR_AUTHENTICATION;
    if ((permissions & SSAP_PERM_ENCRYPTION) != 0 && !encrypted(tl)) return SSAP_ERR_ENCRYPTION;
    return 0;
}

// The address is what later ties the record to its peer: responses go to links with this address,
// and a lost link drops the held records that bear it.
void copy_addr(ssap_property_value_t *rec, const cs_tl_t *tl) { std::memcpy(rec->addr, tl->addr, sizeof(rec->addr)); }

// Builds a PDU of length bytes with fill and sends it as a response (no
// transaction). False when no buffer could be had.
template <typename Fill>
bool send_pdu(cs_tl_t *tl, uint32_t length, Fill &&fill) {
    // The length is narrowed to 16 bits for the buffer. The callers stay within that: they pass
    // either a small fixed length or one bounded by the link's 16-bit MTU.
    uint8_t *pdu = cs_pdu_new(uint16_t(length));
    if (pdu == nullptr) return false;
    ByteWriter w({pdu, length});
    fill(w);
    cs_tl_trans_init(tl, pdu, SSAP_FLAG_RESPONSE);
    return true;
}

// ---- item and value lookup ------------------------------------------------------

cs_item_t *ssaps_get_item(const ssap_property_value_t *rec, uint16_t &permissions, uint32_t &operate_ind) {
    // Both results are cleared first, so an unknown item, or a lookup that sets nothing, leaves
    // them at 0. An operate indication of 0 fails the read check and the write check alike, so the
    // default is refusal.
    permissions = 0;
    operate_ind = 0;
    cs_item_t *item = cs_find_item_by_handle(first_item(), rec->handle);
    if (item != nullptr) cs_get_item_permissions_by_type(item, rec->data_type, &permissions, &operate_ind);
    return item;
}

// The value a peer reads: its own configuration copy for type 2 when it has
// one, else the item's block of the type.
Value ssaps_get_item_value_by_type(const cs_tl_t *tl, cs_item_t *item, uint8_t type) {
    // Each peer may have its own copy of this descriptor, found by its address. A peer without one
    // falls through to the item's shared block.
    if (type == CS_DESCRIPTOR_CCC) {
        if (const cs_ccc_copy_t *copy = cs_get_item_ccc_copy_list(item, CS_DESCRIPTOR_CCC, tl->addr))
            return Bytes(copy->value, copy->length);
    }
    cs_value_t **block = cs_get_item_value_by_type(item, type);
    // Either the item has no place for this type or the place is empty; both give no value, which
    // the callers turn into an error or skip.
    if (block == nullptr || *block == nullptr) {
        BT_LOGE("get item value by type hdl:0x%x, type[0x%02x] failed\n", unsigned(item->handle), unsigned(type));
        return {};
    }
    return bytes_of(*block);
}

Value ssaps_get_item_value(const cs_tl_t *tl, const ssap_property_value_t *rec) {
    cs_item_t *item = cs_find_item_by_handle(first_item(), rec->handle);
    if (item == nullptr) {
        BT_LOGE("find item null by hdl:0x%x\n", unsigned(rec->handle));
        return {};
    }
    return ssaps_get_item_value_by_type(tl, item, rec->data_type);
}

// ---- responses --------------------------------------------------------------------

void ssaps_read_rsp(cs_tl_t *tl, ssap_property_value_t *rec, const Value &value) {
    // Below two bytes not even opcode and control fit. The check also keeps the subtraction of 2
    // further down from wrapping to a huge length.
    if (tl->mtu < 2) {
        BT_LOGE("tl->mtu = %u error\n", unsigned(tl->mtu));
        return;
    }
    // The code is written into the record, not just the PDU, so the application event raised after
    // the response shows the same status the peer received.
    if (rec->status == 0 && !value) rec->status = SSAP_ERR_NO_VALUE_OF_TYPE;
    if (rec->status != 0) {
        const uint8_t code = rec->status;
        BT_LOGE("ssaps read rsp err_code:0x%02x\n", unsigned(code));
        send_pdu(tl, 4,
                 [&](ByteWriter &w) { w.u8(SSAP_OP_READ_RSP) && w.u8(SSAP_CTRL_ERROR_FORM) && w.u8(code) && w.u8(0); });
        return;
    }
    // A value longer than the link can carry is cut, not split. With an MTU of 100 and a value of
    // 120 bytes, 98 bytes go out in a PDU of exactly 100.
    const size_t n = std::min<size_t>(value->size(), tl->mtu - 2u);
    BT_LOGI("[ssaps read rsp]data_len = %u, val->len = %u\n", unsigned(n), unsigned(value->size()));
    send_pdu(tl, 2 + n,
             [&](ByteWriter &w) { w.u8(SSAP_OP_READ_RSP) && w.u8(SSAP_CTRL_FRAGMENT) && w.bytes(value->first(n)); });
}

void ssaps_read_by_uuid_rsp(cs_tl_t *tl, ssap_property_value_t *rec, const Value &body, bool several) {
    if (tl->mtu < 2) {
        BT_LOGE("tl->mtu = %u error\n", unsigned(tl->mtu));
        return;
    }
    if (rec->status == 0 && !body) rec->status = SSAP_ERR_NO_VALUE_OF_TYPE;
    if (rec->status != 0) {
        const uint8_t code = rec->status;
        BT_LOGE("[ssaps read_by_uuid_rsp]err_code:0x%02x\n", unsigned(code));
        // The error form here has a two-byte zero before the code, which makes it 6 bytes, against
        // the 4 of a refused plain read.
        send_pdu(tl, 6, [&](ByteWriter &w) {
            w.u8(SSAP_OP_READ_BY_UUID_RSP) && w.u8(SSAP_CTRL_ERROR_FORM) && w.u16le(0) && w.u8(code) && w.u8(0);
        });
        return;
    }
    const size_t n = std::min<size_t>(body->size(), tl->mtu - 2u);
    BT_LOGI("[ssaps read_by_uuid_rsp]data_len = %u, val->len = %u\n", unsigned(n), unsigned(body->size()));
    // The flag tells the peer that each entry in the body has a data indication after its handle.
    // The caller must pass the same decision the body was built with, or the peer would misread
    // the entries.
    const uint8_t control = uint8_t(SSAP_CTRL_FRAGMENT | (several ? SSAP_CTRL_MULTI_ENTRY : 0));
    send_pdu(tl, 2 + n,
             [&](ByteWriter &w) { w.u8(SSAP_OP_READ_BY_UUID_RSP) && w.u8(control) && w.bytes(body->first(n)); });
}

void ssaps_write_rsp(cs_tl_t *tl, ssap_property_value_t *rec, const Value &value) {
    // Five bytes are the head of the full form: opcode, control, handle and type. The limit is
    // applied before the form is chosen, so it holds for the two-byte short form too.
    if (tl->mtu < 5) {
        BT_LOGE("tl->mtu = %u error\n", unsigned(tl->mtu));
        return;
    }
    // For a write, no value means that nothing was stored, because the item or its block could not
    // be found; the peer is therefore told the handle is invalid.
    if (rec->status == 0 && !value) rec->status = SSAP_ERR_INVALID_HANDLE;
    const uint16_t handle = rec->handle;
    if (rec->status != 0) {
        const uint8_t code = rec->status;
        BT_LOGE("ssaps write rsp err_code:0x%02x\n", unsigned(code));
        send_pdu(tl, 6, [&](ByteWriter &w) {
            w.u8(SSAP_OP_WRITE_RSP) && w.u8(SSAP_CTRL_ERROR_FORM) && w.u8(kErrorFormWriteTag) && w.u16le(handle) &&
                w.u8(code);
        });
        return;
    }
    // The full form is read at each answer: the peer's device type may have
    // become known meanwhile.
    const bool full = (rec->control & SSAP_CTRL_WRITE_WANT_VALUE) != 0 || nox_device_link_get_dev_type(tl->lcid) == 3;
    if (!full) {
        BT_LOGI("[ssaps write rsp]data_len = %u, val->len = %u\n", 0u, unsigned(value->size()));
        send_pdu(tl, 2, [&](ByteWriter &w) { w.u8(SSAP_OP_WRITE_RSP) && w.u8(SSAP_CTRL_FRAGMENT); });
        return;
    }
    // The echoed value gets what the five-byte head leaves: with an MTU of 100, at most 95 bytes.
    const size_t n = std::min<size_t>(value->size(), tl->mtu - 5u);
    BT_LOGI("[ssaps write rsp]data_len = %u, val->len = %u\n", unsigned(n), unsigned(value->size()));
    const uint8_t type = rec->data_type;
    send_pdu(tl, 5 + n, [&](ByteWriter &w) {
        w.u8(SSAP_OP_WRITE_RSP) && w.u8(SSAP_CTRL_FRAGMENT) && w.u16le(handle) && w.u8(type) &&
            w.bytes(value->first(n));
    });
}

void ssaps_item_value_rsp(cs_tl_t *tl, uint8_t rsp_op, ssap_property_value_t *rec, const Value &value, bool several) {
    switch (rsp_op) {
        case SSAP_OP_READ_RSP: ssaps_read_rsp(tl, rec, value); break;
        case SSAP_OP_READ_BY_UUID_RSP: ssaps_read_by_uuid_rsp(tl, rec, value, several); break;
        case SSAP_OP_WRITE_RSP: ssaps_write_rsp(tl, rec, value); break;
        default: break;
    }
}

// The response to every ready link of the record's peer.
void ssaps_item_value_send(uint8_t rsp_op, ssap_property_value_t *rec, const Value &value, bool several = false) {
    // The recipients are chosen by the record's address and not by the link the request came in
    // on, so an immediate answer and one given much later for a held access take the same path. If
    // no ready link matches, nothing is sent.
    list_t *links = cs_protocol_tl_get(CS_PROTOCOL_SSAP);
    for (auto *tl = links == nullptr ? nullptr : static_cast<cs_tl_t *>(links->first); tl != nullptr;
         tl = static_cast<cs_tl_t *>(list_next(tl))) {
        if (tl->status == CS_TL_STATUS_READY && std::memcmp(tl->addr, rec->addr, sizeof(tl->addr)) == 0)
            ssaps_item_value_rsp(tl, rsp_op, rec, value, several);
    }
}

// ---- held accesses and stored writes -------------------------------------------------

// Keeps the access for the application's answer. When no copy can be kept
// the access is refused with "no memory" instead: the application must never
// be told of an access that no answer of it could find.
bool hold(ssap_property_value_t *rec, uint8_t need_rsp) {
    // The two marks are set before the push because the push copies the record; set afterwards,
    // they would be missing from the held copy.
    rec->need_rsp = need_rsp;
    rec->pending = 1;
    if (ssaps_push_property_pendding_list(rec) != nullptr) return true;
    // The marks are taken back so that the record reads as a finished, refused access. Sending the
    // error is left to the caller, which knows the response's form.
    rec->need_rsp = 0;
    rec->pending = 0;
    rec->status = SSAP_ERR_NO_MEMORY;
    return false;
}

// The result is present even when value_len is 0, so a write of an empty value is answered as a
// success.
Value record_value(const ssap_property_value_t *rec) { return Bytes(rec->value, rec->value_len); }

// Stores a permitted write and answers it. A record that arrives with a status set is not stored,
// merely answered with that code if an answer is due, so callers can route refusals through here
// as well.
void ssaps_update_item_value(uint8_t rsp_op, ssap_property_value_t *rec, uint8_t need_rsp) {
    if (rec->status != 0) {
        BT_LOGE("ssaps upd item value err:0x%02x hdl:0x%04x\n", unsigned(rec->status), unsigned(rec->handle));
        if (need_rsp != 0) ssaps_item_value_send(rsp_op, rec, {});
        return;
    }
    ssaps_update_property_service_info(rec);
    cs_item_t *item = cs_find_item_by_handle(first_item(), rec->handle);
    const cs_value_t *stored = nullptr;
    if (item == nullptr)
        BT_LOGE("find item null by hdl:0x%04x\n", unsigned(rec->handle));
    else
        stored = ssaps_update_item_value_by_type(item, rec, true);
    if (need_rsp != 0) {
        // A failed store passes on as no value, and the write response then sets the
        // invalid-handle status itself. That is why the status is set by hand in the other branch,
        // where no response is built and the application would otherwise see a success.
        ssaps_item_value_send(rsp_op, rec, value_of(stored));
    } else if (stored == nullptr) {
        rec->status = SSAP_ERR_INVALID_HANDLE;
        BT_LOGE("ssaps update item value err_code:0x%02x\n", unsigned(rec->status));
    }
}

void ssaps_update_item_value_to_rsp(uint8_t rsp_op, ssap_property_value_t *rec, uint8_t need_rsp) {
    // This descriptor is stored here even when the application has authorised the access, and the
    // answer then carries the stored block. For the other types the record's bytes are sent back
    // without a store.
    if (rec->data_type == CS_DESCRIPTOR_CCC) {
        ssaps_update_item_value(rsp_op, rec, need_rsp);
        return;
    }
    if (rec->status != 0) {
        if (need_rsp != 0) ssaps_item_value_send(rsp_op, rec, {});
        return;
    }
    ssaps_update_property_service_info(rec);
    // The application stores an authorised write itself; the answer carries
    // its bytes.
    if (need_rsp != 0) ssaps_item_value_send(rsp_op, rec, record_value(rec));
}

// Maps the written type to the operate indication it needs. Requests and commands need different
// ones for the data value, so an item may accept one and refuse the other; the two descriptors
// make no such distinction. Types not listed are refused whatever the item allows.
uint8_t ssaps_write_indication_check(uint8_t type, uint32_t operate_ind, uint8_t req_op) {
    uint32_t needed = 0;
    switch (type) {
        case CS_DATA_VALUE: needed = req_op == SSAP_OP_WRITE_REQ ? SSAP_OP_IND_WRITE_REQ : SSAP_OP_IND_WRITE_CMD; break;
        case CS_DESCRIPTOR_CCC: needed = SSAP_OP_IND_WRITE_CCC; break;
        case 3: needed = SSAP_OP_IND_WRITE_DESC3; break;
        default: return SSAP_ERR_WRITE_NOT_PERMITTED;
    }
    return (operate_ind & needed) != 0 ? 0 : SSAP_ERR_WRITE_NOT_PERMITTED;
}

void ssaps_update_property(cs_tl_t *tl, ssap_property_value_t *rec, uint8_t req_op, uint8_t need_rsp) {
    // This relies on a response's opcode being one above its request's. For a command the result
    // goes unused, because need_rsp is 0 and nothing is sent.
    const uint8_t rsp_op = uint8_t(req_op + 1);
    uint16_t permissions = 0;
    uint32_t operate_ind = 0;
    cs_item_t *item = ssaps_get_item(rec, permissions, operate_ind);
    if (item == nullptr) {
        BT_LOGE("find item null by hdl:0x%04x\n", unsigned(rec->handle));
        rec->status = SSAP_ERR_INVALID_HANDLE;
        // With the status set, this stores nothing and just answers a request. The return that
        // follows also skips the event, so the application does not hear of writes to unknown
        // handles.
        ssaps_update_item_value(rsp_op, rec, need_rsp);
        return;
    }
    // The peer named the item by handle alone; the UUID is added so that the application can
    // recognise the item from the record.
    if (memcpy_s(&rec->uuid, sizeof(rec->uuid), &item->uuid, sizeof(item->uuid)) != 0) {
        BT_LOGE("property_uuid memcpy failed\n");
        return;
    }
    // The item's own rules come before the link's security, and the first refusal found is the one
    // reported. A write the item does not offer is thus refused as such even on a link without
    // encryption.
    uint8_t refusal = ssaps_write_indication_check(rec->data_type, operate_ind, req_op);
    if (refusal == 0) refusal = security_refusal(tl, permissions);
    if (refusal != 0) {
        rec->status = refusal;
        ssaps_update_item_value(rsp_op, rec, need_rsp);
    } else if ((permissions & SSAP_PERM_AUTHORISATION) != 0) {
        // The application stores and answers.
        if (!hold(rec, need_rsp)) ssaps_update_item_value(rsp_op, rec, need_rsp);
    } else {
        ssaps_update_item_value(rsp_op, rec, need_rsp);
        // The answer has gone out, so the application must see a record that owes none.
        rec->need_rsp = 0;
        rec->pending = 0;
    }
    // Raised last, when status, request id and the pending mark are settled. A held write reaches
    // the application with the id it must answer by, a refused one with its code.
    ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_WRITE_REQUEST, rec);
}

// A write record from the PDU: header fields, then the value after byte 5.
runtime::BtosPtr<ssap_property_value_t> write_record(const cs_tl_t *tl, const uint8_t *pdu, uint16_t length,
                                                     bool request) {
    // The caller must have checked for at least five bytes: the head is read without a test, and
    // the value length below is a subtraction that would wrap. A PDU of 8 bytes gives a value of
    // 3.
    ByteReader r({pdu, length});
    uint8_t op = 0, control = 0, type = 0;
    uint16_t handle = 0;
    r.u8(op) && r.u8(control) && r.u16le(handle) && r.u8(type);
    const uint16_t value_len = uint16_t(length - kWriteHeadLen);
    const uint32_t size = SSAP_PROPERTY_VALUE_HEADER_LEN + uint32_t(value_len);
    runtime::BtosPtr<ssap_property_value_t> rec(static_cast<ssap_property_value_t *>(btos_new(size)));
    if (!rec) {
        BT_LOGE("property mem new failed\n");
        return rec;
    }
    // Clearing the block gives status, need_rsp, pending and request_id their neutral values,
    // which the later steps take for granted.
    std::memset(rec.get(), 0, size);
    rec->opcode = op;
    // A command's control byte is not taken over and stays 0, so it cannot ask for the full write
    // response.
    if (request) rec->control = control;
    rec->handle = handle;
    rec->data_type = type;
    rec->value_len = value_len;
    if (!r.bytes({rec->value, value_len})) {
        BT_LOGE(request ? "ssaps write req handle mem cpy failed\n" : "ssaps write handle mem cpy failed\n");
        rec.reset();
        return rec;
    }
    copy_addr(rec.get(), tl);
    return rec;
}

// ---- read by UUID: the body --------------------------------------------------------

struct Entry {
    // An entry owns nothing: item and value point into the attribute database. Entries must be
    // used up before any stored value changes, which holds here because they are gathered and
    // copied into the body within one request.
    cs_item_t *item;
    Bytes value;
    uint8_t refusal;  // 0, or the code its data indication carries
};

// The code an entry carries instead of its value, or 0 when it may be read.
uint8_t ssaps_read_by_uuid_check_permission(const cs_tl_t *tl, uint16_t permissions, uint32_t operate_ind) {
    if ((operate_ind & SSAP_OP_IND_READ) == 0) return SSAP_ERR_READ_NOT_PERMITTED;
    return security_refusal(tl, permissions);
}

// The entries of the answer: the matching items that have a value of the
// type, in item-list order. False, and the answer held for the application,
// at the first of them that the application authorises and that this link
// may read at all (a refused one stays a refused entry, as on a plain read).
bool ssaps_read_by_uuid_entries(const cs_tl_t *tl, const list_t &found, uint8_t type, std::vector<Entry> &entries) {
    for (auto *ref = cs::first_of<ssaps_item_ref_t>(&found); ref != nullptr; ref = cs::next_of(ref)) {
        const Value v = ssaps_get_item_value_by_type(tl, ref->item, type);
        // Items without a value of the asked type are left out rather than reported. If none
        // remain, the caller answers that nothing was found.
        if (!v) continue;
        uint16_t permissions = 0;
        uint32_t operate_ind = 0;
        cs_get_item_permissions_by_type(ref->item, type, &permissions, &operate_ind);
        const uint8_t refusal = ssaps_read_by_uuid_check_permission(tl, permissions, operate_ind);
        // Stopping here may leave earlier entries in the vector. The caller must disregard them,
        // as the whole answer now comes from the application.
        if (refusal == 0 && (permissions & SSAP_PERM_AUTHORISATION) != 0) return false;
        entries.push_back({ref->item, *v, refusal});
    }
    return true;
}

// Several entries, or one refused entry (its code needs a data indication),
// take the entry form with data indications.
bool several_entries(const std::vector<Entry> &entries) {
    return entries.size() >= 2 || (entries.size() == 1 && entries.front().refusal != 0);
}

// The body's length in 32 bits: many long values may pass 65535. A refused
// entry is its handle and its code.
uint32_t ssaps_read_by_uuid_rsp_len(const std::vector<Entry> &entries) {
    const bool several = several_entries(entries);
    uint32_t len = 0;
    // Each entry has a two-byte handle, and the entry form adds a two-byte indication. Values of 4
    // and 6 bytes take 8 + 10 = 18 bytes; a single readable value of 4 bytes takes 6; a refused
    // entry takes 4. This sum must match what the writing function below puts out.
    for (const Entry &e : entries) len += 2 + (several ? 2 : 0) + (e.refusal != 0 ? 0 : uint32_t(e.value.size()));
    return len;
}

// Writes the entries into a body of exactly len bytes; the record's handle
// becomes each entry's in turn.
void ssaps_read_by_uuid_rsp_data(const std::vector<Entry> &entries, ssap_property_value_t *rec, uint8_t *body,
                                 uint32_t len) {
    const bool several = several_entries(entries);
    ByteWriter w({body, len});
    for (const Entry &e : entries) {
        // After the loop the record names the last entry's handle, and this is the handle the
        // application sees in the read event.
        rec->handle = e.item->handle;
        w.u16le(e.item->handle);
        if (e.refusal != 0) {
            w.u16le(e.refusal);
        } else if (several) {
            BT_LOGD("data_indication:0x%04x, item_value->len:%u\n", unsigned(e.value.size() | kDataIndicationValue),
                    unsigned(e.value.size()));
            w.u16le(uint16_t(e.value.size() | kDataIndicationValue));
            w.bytes(e.value);
        } else {
            w.bytes(e.value);
        }
    }
}

// ---- exchange info ----------------------------------------------------------------

void ssaps_exchange_info_rsp(cs_tl_t *tl) {
    const uint16_t mtu = tl->mtu;
    if (!send_pdu(tl, kExchangeLen, [&](ByteWriter &w) {
            w.u8(SSAP_OP_EXCHANGE_INFO_RSP) && w.u8(SSAP_CTRL_INFO_MTU | SSAP_CTRL_INFO_VERSION) && w.u16le(mtu) &&
                w.u16le(SSAP_PROTOCOL_VERSION);
        }))
        BT_LOGE("[ssaps exchange info rsp]malloc fail\n");
}

// The link keeps the smaller MTU, answers with it when ready, and the
// application hears the MTU now in force.
void ssaps_tl_exchange_info_rsp(cs_tl_t *tl, uint16_t peer_mtu) {
    // The MTU can shrink but not grow: a link at 300 stays at 300 when the peer offers 500, and
    // goes down to 200 when it offers 200.
    tl->mtu = std::min(tl->mtu, peer_mtu);
    // A link that is not ready gets no answer, yet its MTU has changed and the event below still
    // reports it.
    if (tl->status == CS_TL_STATUS_READY) ssaps_exchange_info_rsp(tl);
    ssap_mtu_changed_t changed{};
    changed.conn_handle = tl->lcid;
    changed.version = SSAP_PROTOCOL_VERSION;
    changed.mtu = tl->mtu;
    ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_MTU_CHANGED, &changed);
}

}  // namespace

extern "C" {

void ssaps_read_req_handle(cs_tl_t *tl, const uint8_t *pdu, uint16_t length) {
    if (tl == nullptr || pdu == nullptr) return;
    if (length < kReadReqLen) {
        BT_LOGE("ssaps read req handle data len[%u] error\n", unsigned(length));
        cs_pdu_error_rsp(tl, SSAP_OP_READ_REQ, 0, SSAP_ERR_MALFORMED);
        return;
    }
    // Exactly one handle and type are served. Extra bytes would be further handles and get an
    // error of their own, distinct from the one for a PDU that is too short.
    if (length > kReadReqLen) {
        BT_LOGE("ssaps not support multi read\n");
        cs_pdu_error_rsp(tl, SSAP_OP_READ_REQ, 0, SSAP_ERR_MULTIPLE_HANDLES);
        return;
    }
    ByteReader r({pdu, length});
    uint8_t op = 0, control = 0, type = 0;
    uint16_t handle = 0;
    r.u8(op) && r.u8(control) && r.u16le(handle) && r.u8(type);
    if ((control & SSAP_CTRL_FRAGMENT) != SSAP_CTRL_FRAGMENT) {
        cs_pdu_error_rsp(tl, SSAP_OP_READ_REQ, 0, SSAP_ERR_NOT_SUPPORTED);
        return;
    }
    // A stack record is enough: a read request carries no value, and holding it makes a heap copy.
    // It must not be kept by the handlers of the event, as it ends with this call.
    ssap_property_value_t rec{};
    rec.opcode = op;
    rec.handle = handle;
    rec.data_type = type;
    copy_addr(&rec, tl);
    uint16_t permissions = 0;
    uint32_t operate_ind = 0;
    cs_item_t *item = ssaps_get_item(&rec, permissions, operate_ind);
    if (item == nullptr) {
        BT_LOGE("find item null by hdl:0x%04x\n", unsigned(handle));
        rec.status = SSAP_ERR_INVALID_HANDLE;
        ssaps_item_value_send(SSAP_OP_READ_RSP, &rec, {});
    } else {
        if (memcpy_s(&rec.uuid, sizeof(rec.uuid), &item->uuid, sizeof(item->uuid)) != 0) {
            BT_LOGE("property_uuid memcpy failed\n");
            return;
        }
        uint8_t refusal = (operate_ind & SSAP_OP_IND_READ) == 0 ? SSAP_ERR_READ_NOT_PERMITTED : 0;
        if (refusal == 0) refusal = security_refusal(tl, permissions);
        if (refusal != 0) {
            rec.status = refusal;
            ssaps_item_value_send(SSAP_OP_READ_RSP, &rec, {});
        } else if ((permissions & SSAP_PERM_AUTHORISATION) != 0) {
            // Nothing is sent now if the hold succeeds; the answer follows through
            // ssaps_send_user_response. If it fails, the peer gets the no-memory error at once.
            if (!hold(&rec, 1)) ssaps_item_value_send(SSAP_OP_READ_RSP, &rec, {});
        } else {
            ssaps_update_property_service_info(&rec);
            ssaps_item_value_send(SSAP_OP_READ_RSP, &rec, ssaps_get_item_value(tl, &rec));
        }
    }
    // Refused, held and answered reads all end here. The application tells them apart by status
    // and pending, and only a pending one waits for its answer.
    ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_READ_REQUEST, &rec);
}

void ssaps_read_by_uuid_req_handle(cs_tl_t *tl, const uint8_t *pdu, uint16_t length) {
    if (tl == nullptr || pdu == nullptr) return;
    if (length < kReadByUuidMinLen) {
        BT_LOGE("[ssaps read_by_uuid_req]len[%u] invalid\n", unsigned(length));
        cs_pdu_error_rsp(tl, SSAP_OP_READ_BY_UUID_REQ, 0, SSAP_ERR_MALFORMED);
        return;
    }
    ByteReader r({pdu, length});
    uint8_t op = 0, control = 0, type = 0;
    uint16_t start = 0, end = 0;
    r.u8(op) && r.u8(control) && r.u16le(start) && r.u16le(end) && r.u8(type);
    // An unknown control byte leaves this at 0, which no PDU that passed the minimum of 7 can
    // equal, so it is refused as malformed by the same length test.
    uint16_t expected = 0;
    if (control == SSAP_CTRL_UUID_2)
        expected = kReadByUuidMinLen + SSAP_UUID_WIRE_SHORT;
    else if (control == SSAP_CTRL_UUID_16)
        expected = kReadByUuidMinLen + SSAP_UUID_WIRE_FULL;
    if (length != expected) {
        BT_LOGE("ssap read by uuid len error: %d\n", int(length));
        cs_pdu_error_rsp(tl, SSAP_OP_READ_BY_UUID_REQ, 0, SSAP_ERR_MALFORMED);
        return;
    }
    // Equal handles are a valid range of one item; only a reversed range is refused.
    if (start > end) {
        cs_pdu_error_rsp(tl, SSAP_OP_READ_BY_UUID_REQ, 0, SSAP_ERR_INVALID_HANDLE);
        return;
    }
    ssap_property_value_t rec{};
    rec.opcode = op;
    rec.start_handle = start;
    rec.end_handle = end;
    rec.data_type = type;
    if (!sle::ssap::read_wire_uuid(r, r.left(), rec.uuid)) {
        BT_LOGE("[ssaps read_by_uuid_req]addr or uuid memcpy failed\n");
        return;
    }
    copy_addr(&rec, tl);

    list_t found{};
    ssaps_find_items_by_uuid(&rec.uuid, start, end, &found);
    std::vector<Entry> entries;
    const bool answer_now = ssaps_read_by_uuid_entries(tl, found, type, entries);
    // The entries kept the item pointers and not the list's references, so the list can be emptied
    // before the answer is built.
    list_remove_all(&found);
    if (!answer_now) {
        // One item that needs authorisation holds the whole request, including items that could
        // have been read at once, because the peer expects a single response.
        if (!hold(&rec, 1)) ssaps_item_value_send(SSAP_OP_READ_BY_UUID_RSP, &rec, {});
        ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_READ_REQUEST, &rec);
        return;
    }
    if (entries.empty()) {
        rec.status = SSAP_ERR_NOT_FOUND;
        ssaps_item_value_send(SSAP_OP_READ_BY_UUID_RSP, &rec, {});
        ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_READ_REQUEST, &rec);
        return;
    }
    const bool several = several_entries(entries);
    const uint32_t body_len = ssaps_read_by_uuid_rsp_len(entries);
    BT_LOGI("[ssaps read_by_uuid_rsp_data]len:%u\n", unsigned(body_len));
    runtime::BtosPtr<uint8_t> body(static_cast<uint8_t *>(btos_new(body_len)));
    if (!body) {
        BT_LOGE("[ssaps read_by_uuid_rsp_data]rsp_data null\n");
        // Without a body the response builder sends an error and leaves its code in the record, so
        // the event below reports the failure too.
        ssaps_item_value_send(SSAP_OP_READ_BY_UUID_RSP, &rec, {}, several);
    } else {
        ssaps_read_by_uuid_rsp_data(entries, &rec, body.get(), body_len);
        // The answer is cut to the link's MTU; a body beyond 65535 bytes is
        // cut to that first.
        const size_t sent = std::min<size_t>(body_len, UINT16_MAX);
        // The bytes are copied into the PDU during this call, so the body may be released when the
        // scope ends.
        ssaps_item_value_send(SSAP_OP_READ_BY_UUID_RSP, &rec, Bytes(body.get(), sent), several);
    }
    ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_READ_REQUEST, &rec);
}

void ssaps_write_handle(cs_tl_t *tl, const uint8_t *pdu, uint16_t length) {
    if (tl == nullptr || pdu == nullptr) return;
    if (length < kWriteHeadLen) {
        BT_LOGE("ssaps write handle data len[%u] error\n", unsigned(length));
        return;
    }
    auto rec = write_record(tl, pdu, length, false);
    // The record is released when this function returns. If the write was held, the list has its
    // own copy and does not depend on this one.
    if (rec) ssaps_update_property(tl, rec.get(), SSAP_OP_WRITE_CMD, 0);
}

void ssaps_write_req_handle(cs_tl_t *tl, const uint8_t *pdu, uint16_t length) {
    if (tl == nullptr || pdu == nullptr) return;
    if (length < kWriteHeadLen) {
        BT_LOGE("ssaps write req handle data len[%u] error\n", unsigned(length));
        return;
    }
    const uint8_t control = pdu[1];
    // The length check above makes reading byte 1 valid. All bits of the fragment mask must be set
    // and bits 2 to 4 must be clear; a request failing either is refused before a record is
    // allocated.
    if ((control & SSAP_CTRL_FRAGMENT) != SSAP_CTRL_FRAGMENT || (control & kCtrlWriteReserved) != 0) {
        cs_pdu_error_rsp(tl, SSAP_OP_WRITE_REQ, 0, SSAP_ERR_NOT_SUPPORTED);
        return;
    }
    auto rec = write_record(tl, pdu, length, true);
    if (rec) ssaps_update_property(tl, rec.get(), SSAP_OP_WRITE_REQ, 1);
}

void ssaps_exchange_info_req_handle(cs_tl_t *tl, const uint8_t *pdu, uint16_t length) {
    if (tl == nullptr || pdu == nullptr) return;
    if (length < kExchangeLen) {
        BT_LOGE("[ssaps exchange_info_handle]len[%u] error\n", unsigned(length));
        return;
    }
    ByteReader r({pdu, length});
    uint8_t op = 0, control = 0;
    uint16_t mtu = 0, version = 0;
    r.u8(op) && r.u8(control) && r.u16le(mtu) && r.u16le(version);
    BT_LOGI("op_code[0x%02x], control_code[0x%02x], mtu[%u], version[0x%04x]\n", unsigned(op), unsigned(control),
            unsigned(mtu), unsigned(version));
    // An MTU outside the range on either side is replaced by the default, so one above the maximum
    // becomes the default and not the maximum. The link may still keep a smaller value of its own.
    if (mtu < SSAP_MTU_DEFAULT || mtu > SSAP_MTU_MAX) {
        BT_LOGI("mtu not support, set default\n");
        mtu = SSAP_MTU_DEFAULT;
    }
    // The peer's version is recorded before the response and the event, so a handler of the MTU
    // event already finds it set.
    nox_device_link_set_exchange_version(tl->lcid, version);
    ssaps_tl_exchange_info_rsp(tl, mtu);
}

void ssaps_indicate_cfm_handle(cs_tl_t *tl, const uint8_t *pdu, uint16_t length) {
    if (tl == nullptr || pdu == nullptr) return;
    if (length < kIndicationCfmMinLen) {
        BT_LOGE("ssaps indicate cfm handle data len[%u] error\n", unsigned(length));
        return;
    }
    // The body is all that follows opcode and control; the minimum of 3 makes it at least one byte
    // long.
    const uint16_t body_len = uint16_t(length - 2);
    const uint32_t size = SSAP_VALUE_PDU_HEADER_LEN + uint32_t(body_len);
    runtime::BtosPtr<ssap_value_pdu_t> rec(static_cast<ssap_value_pdu_t *>(btos_new(size)));
    if (!rec) {
        BT_LOGE("value_pdu mem new failed\n");
        return;
    }
    sle::ssap::ValuePdu h;
    std::memcpy(h.addr.data(), tl->addr, h.addr.size());
    h.opcode = pdu[0];
    h.control = pdu[1];
    if (!sle::ssap::write_value_pdu({reinterpret_cast<uint8_t *>(rec.get()), size}, h, Bytes(pdu + 2, body_len))) {
        BT_LOGE("value_pdu mem cpy failed\n");
        return;
    }
    // The record lives until this function returns, so a handler that needs the data later must
    // copy it.
    ssaps_event_callback_handler(nullptr, NOX_SSAPS_EVT_INDICATION_CFM, rec.get());
}

void ssaps_send_user_response(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    // This function takes over the response block, and the pointer releases it on each way out,
    // the early returns included.
    const runtime::BtosPtr<ssap_user_response_t> rsp(static_cast<ssap_user_response_t *>(data));
    if (!rsp) {
        BT_LOGE("find pendding list by request param is NULL\n");
        return;
    }
    const uint16_t id = rsp->request_id;
    // The access is popped before the application's status is looked at, so a refused one leaves
    // the list as well and cannot be answered a second time.
    ssap_property_value_t *held = ssaps_pop_property_pendding_list(id);
    if (held == nullptr) {
        BT_LOGE("find pendding list by %u fail\n", unsigned(id));
        return;
    }
    // The held record came from the list's own allocator and must go back through list_node_free,
    // unlike the blocks from btos_new.
    struct NodeFree {
        void operator()(ssap_property_value_t *p) const { list_node_free(p); }
    };
    const std::unique_ptr<ssap_property_value_t, NodeFree> copy(held);
    if (rsp->status != 0) return;  // refused: the access is dropped unanswered
    switch (copy->opcode) {
        case SSAP_OP_READ_REQ:
        case SSAP_OP_READ_BY_UUID_REQ: {
            const uint16_t len = rsp->value_len;
            // The application's value may have any length, while the held read has no room for
            // one, so the answer needs a record of its own size.
            const uint32_t size = SSAP_PROPERTY_VALUE_HEADER_LEN + uint32_t(len);
            runtime::BtosPtr<ssap_property_value_t> rec(static_cast<ssap_property_value_t *>(btos_new(size)));
            if (!rec) {
                BT_LOGE("property mem new failed\n");
                return;
            }
            // The header brings over the handle, type and peer address that steer the response. It
            // must be copied before value_len is set, or the held record's length would overwrite
            // the new one.
            std::memcpy(rec.get(), copy.get(), SSAP_PROPERTY_VALUE_HEADER_LEN);
            rec->value_len = len;
            if (len != 0) std::memcpy(rec->value, rsp->value, len);
            ssaps_update_item_value_to_rsp(uint8_t(copy->opcode + 1), rec.get(), 1);
            break;
        }
        // A command gets no response, so need_rsp is 0 and the opcode passed here is not sent. The
        // held copy itself supplies the peer's bytes, for a command as for a request.
        case SSAP_OP_WRITE_CMD: ssaps_update_item_value_to_rsp(SSAP_OP_WRITE_REQ, copy.get(), 0); break;
        case SSAP_OP_WRITE_REQ: ssaps_update_item_value_to_rsp(SSAP_OP_WRITE_RSP, copy.get(), 1); break;
        default: break;
    }
}

}  // extern "C"
