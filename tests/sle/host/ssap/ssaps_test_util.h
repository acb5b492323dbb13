// Helpers of the SSAP server tests: the module-6 recorder, trees built as
// the service API builds them, and value records.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "managers/nox_manager.h"
#include "os/btos.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"

namespace ssaps_test {

using Bytes = std::vector<uint8_t>;

inline bt_uuid_t sle_uuid(uint16_t value) {
    bt_uuid_t u{};
    uuid_setu2(&u, value);
    return u;
}

// A 16-byte UUID off the standard base.
inline bt_uuid_t custom_uuid(uint8_t seed) {
    bt_uuid_t u{};
    u.len = 16;
    for (uint8_t i = 0; i < 16; ++i) u.uuid[i] = uint8_t(seed + i);
    return u;
}

// What the module-6 table heard: the slot and the record's bytes.
class Slots {
 public:
    static Slots &get() {
        static Slots *s = new Slots;  // never destroyed: the scheduler may still report
        return *s;
    }
    static nox_ssaps_cbks_t table() {
        nox_ssaps_cbks_t t{};
        t.slot[NOX_SSAPS_SLOT_START_SERVICE] = on_started;
        t.slot[NOX_SSAPS_SLOT_FIND_HANDLE] = on_found;
        t.slot[NOX_SSAPS_SLOT_WRITE_REQUEST] = on_value<NOX_SSAPS_SLOT_WRITE_REQUEST>;
        t.slot[NOX_SSAPS_SLOT_READ_REQUEST] = on_value<NOX_SSAPS_SLOT_READ_REQUEST>;
        t.slot[NOX_SSAPS_SLOT_VALUE_UPDATED] = on_value<NOX_SSAPS_SLOT_VALUE_UPDATED>;
        t.slot[NOX_SSAPS_SLOT_MTU_CHANGED] = on_fixed<NOX_SSAPS_SLOT_MTU_CHANGED, sizeof(ssap_mtu_changed_t)>;
        t.slot[NOX_SSAPS_SLOT_INDICATION_CFM] = on_pdu;
        return t;
    }
    // Makes the table module 6's (before the host is enabled); 0 when taken.
    static uint32_t reg() {
        const nox_ssaps_cbks_t t = table();
        return nox_manager_reg_exter_cbks(NOX_MODULE_SSAPS, &t, sizeof t);
    }
    std::vector<Bytes> of(unsigned slot) {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<Bytes> out;
        for (const auto &[s, b] : got_)
            if (s == slot) out.push_back(b);
        return out;
    }
    template <typename T>
    std::vector<T> records(unsigned slot) {
        std::vector<T> out;
        for (const Bytes &b : of(slot)) {
            T t{};
            std::memcpy(&t, b.data(), std::min(b.size(), sizeof t));
            out.push_back(t);
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu_);
        got_.clear();
    }
    // What the application does after a slot's record is kept (as the
    // application's own code would, on the scheduler thread); null: nothing.
    void set_after(void (*fn)(unsigned slot)) { after_.store(fn); }

 private:
    void add(unsigned slot, const void *rec, size_t n) {
        {
            std::lock_guard<std::mutex> l(mu_);
            const auto *b = static_cast<const uint8_t *>(rec);
            got_.emplace_back(slot, Bytes(b, b + n));
        }
        if (auto fn = after_.load()) fn(slot);
    }
    static void on_started(void *rec) { get().add(NOX_SSAPS_SLOT_START_SERVICE, rec, sizeof(ssap_service_started_t)); }
    static void on_found(void *rec) {
        const auto *r = static_cast<const ssap_find_handle_result_t *>(rec);
        get().add(NOX_SSAPS_SLOT_FIND_HANDLE, rec, SSAP_FIND_HANDLE_RESULT_HEADER_LEN + 2u * r->count);
    }
    template <unsigned Slot>
    static void on_value(void *rec) {
        const auto *v = static_cast<const ssap_property_value_t *>(rec);
        get().add(Slot, rec, SSAP_PROPERTY_VALUE_HEADER_LEN + v->value_len);
    }
    template <unsigned Slot, size_t N>
    static void on_fixed(void *rec) {
        get().add(Slot, rec, N);
    }
    static void on_pdu(void *rec) {
        const auto *p = static_cast<const ssap_value_pdu_t *>(rec);
        get().add(NOX_SSAPS_SLOT_INDICATION_CFM, rec, SSAP_VALUE_PDU_HEADER_LEN + p->length);
    }
    std::mutex mu_;
    std::vector<std::pair<unsigned, Bytes>> got_;
    std::atomic<void (*)(unsigned)> after_{nullptr};
};

// A property of a test tree.
struct Prop {
    bt_uuid_t uuid;
    Bytes value;
    uint32_t operate_ind = SSAP_OP_IND_READ;
    uint16_t permissions = 0;
    bool ccc = false;
    Bytes ccc_value = {0, 0};
    uint16_t ccc_permissions = 0;  // of the configuration descriptor
};

// A tree as the service API builds it: a zeroed btos_new node, properties
// and descriptors through the cs builders. The stack frees it.
inline cs_service_node_t *make_tree(const bt_uuid_t &uuid, const std::vector<Prop> &props) {
    auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    std::memset(s, 0, sizeof *s);
    s->uuid = uuid;
    s->protocol = CS_PROTOCOL_SSAP;
    for (const Prop &p : props) {
        const cs_value_data_t v{uint16_t(p.value.size()), p.value.data()};
        cs_property_node_t *node = cs_add_property(s, &v, &p.uuid, p.permissions, p.operate_ind);
        if (node == nullptr) abort();
        if (p.ccc) {
            Bytes block = {CS_DESCRIPTOR_CCC, 0, 0, 0, uint8_t(p.ccc_value.size()), 0};
            block.insert(block.end(), p.ccc_value.begin(), p.ccc_value.end());
            if (cs_add_descriptor_ccc(node, p.ccc_permissions, SSAP_OP_IND_WRITE_CCC | SSAP_OP_IND_READ,
                                      reinterpret_cast<const cs_descriptor_data_t *>(block.data())) == nullptr)
                abort();
        }
    }
    return s;
}

// A value record for an update or a request: header and value.
inline Bytes value_record(uint16_t handle, const Bytes &value, const bt_uuid_t &uuid = {}, uint16_t start = 0,
                          uint16_t end = 0, uint8_t type = 0) {
    sle::ssap::PropertyValue h;
    h.handle = handle;
    h.uuid = uuid;
    h.start_handle = start;
    h.end_handle = end;
    h.data_type = type;
    Bytes out(SSAP_PROPERTY_VALUE_HEADER_LEN + value.size());
    sle::ssap::write_property_value(out, h, value);
    return out;
}

inline const ssap_property_value_t *as_value(const Bytes &b) {
    return reinterpret_cast<const ssap_property_value_t *>(b.data());
}

}  // namespace ssaps_test
