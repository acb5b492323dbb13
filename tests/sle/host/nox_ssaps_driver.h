// The SSAP server's commands of the SSAP driver program (nox_ssap_driver):
// the module-6 table, the server's tree, value updates, the application's
// answers, the local MTU, the security state of a link, and the removal of
// every service from an application thread.
//
// Commands:  ssaps (register the module-6 table) | mtu N | servertree |
//            protectedtree |
//            update HANDLE ADDR HEX (ADDR 000000000000: every peer) |
//            updatelen HANDLE ADDR LEN (LEN bytes 0..255 repeated) |
//            respond ID STATUS HEX|- | secure ADDR STATE | devtype ADDR |
//            deleteall | counts
// Lines out: SLOT n hex (a module-6 record; a record longer than 1800 bytes
//            shows its length only: SLOT n len:N), DEVTYPE t, DELETED rc,
//            COUNTS threads fds
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "nox_driver_io.h"
#include "nox_on_stack.h"
#include "os/btos.h"
#include "proc_counts.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"

namespace nox_ssaps_driver {

using nox_driver::hex;
using nox_driver::out;
using nox_driver::parse_hex;

inline void print(unsigned slot, const void *rec, size_t n) {
    if (n > 1800) {
        out("SLOT %u len:%zu", slot, n);
        return;
    }
    out("SLOT %u %s", slot, hex(static_cast<const uint8_t *>(rec), n).c_str());
}

inline void on_value(unsigned slot, void *rec) {
    print(slot, rec, SSAP_PROPERTY_VALUE_HEADER_LEN + static_cast<const ssap_property_value_t *>(rec)->value_len);
}

inline nox_ssaps_cbks_t table() {
    nox_ssaps_cbks_t t{};
    t.slot[NOX_SSAPS_SLOT_START_SERVICE] = [](void *r) { print(3, r, sizeof(ssap_service_started_t)); };
    t.slot[NOX_SSAPS_SLOT_FIND_HANDLE] = [](void *r) {
        print(4, r, SSAP_FIND_HANDLE_RESULT_HEADER_LEN + 2u * static_cast<const ssap_find_handle_result_t *>(r)->count);
    };
    t.slot[NOX_SSAPS_SLOT_WRITE_REQUEST] = [](void *r) { on_value(5, r); };
    t.slot[NOX_SSAPS_SLOT_READ_REQUEST] = [](void *r) { on_value(6, r); };
    t.slot[NOX_SSAPS_SLOT_VALUE_UPDATED] = [](void *r) { on_value(7, r); };
    t.slot[NOX_SSAPS_SLOT_MTU_CHANGED] = [](void *r) { print(8, r, sizeof(ssap_mtu_changed_t)); };
    t.slot[NOX_SSAPS_SLOT_INDICATION_CFM] = [](void *r) {
        print(9, r, SSAP_VALUE_PDU_HEADER_LEN + static_cast<const ssap_value_pdu_t *>(r)->length);
    };
    return t;
}

inline bt_uuid_t short_uuid(uint16_t v) {
    bt_uuid_t u{};
    uuid_setu2(&u, v);
    return u;
}

// A service node of the SSAP protocol, allocated as the service API does
// (zero-filled, the stack frees it once registered); null without memory.
inline cs_service_node_t *new_service(uint16_t uuid) {
    auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    if (s == nullptr) return nullptr;
    std::memset(s, 0, sizeof *s);
    s->protocol = CS_PROTOCOL_SSAP;
    s->uuid = short_uuid(uuid);
    return s;
}

// The server's tree: service 0x1860; P1 read, 0x2E01, "hello"; P2 operate
// indication 0x1F with a configuration descriptor (operate indication
// 0x201); P3 read and write request, authorised by the application; P4
// write request, authentication required; P5 read, a 16-byte UUID off the
// base, value 55. Handles 16 to 21 on a fresh host.
inline void server_tree() {
    cs_service_node_t *s = new_service(0x1860);
    if (s == nullptr) return;
    const uint8_t hello[] = {0x68, 0x65, 0x6C, 0x6C, 0x6F};
    const uint8_t zero[] = {0x00};
    const uint8_t five[] = {0x55};
    const cs_value_data_t v1{sizeof hello, hello}, v0{sizeof zero, zero}, v5{sizeof five, five};
    const bt_uuid_t u1 = short_uuid(0x2E01), u2 = short_uuid(0x2E02), u3 = short_uuid(0x2E03), u4 = short_uuid(0x2E04);
    bt_uuid_t u5{};
    u5.len = 16;
    for (uint8_t i = 0; i < 16; ++i) u5.uuid[i] = uint8_t(0xC0 + i);
    cs_add_property(s, &v1, &u1, 0, SSAP_OP_IND_READ);
    cs_property_node_t *p2 = cs_add_property(s, &v0, &u2, 0, 0x1F);
    const uint8_t ccc[] = {CS_DESCRIPTOR_CCC, 0, 0, 0, 2, 0, 0, 0};
    cs_add_descriptor_ccc(p2, 0, SSAP_OP_IND_WRITE_CCC | SSAP_OP_IND_READ,
                          reinterpret_cast<const cs_descriptor_data_t *>(ccc));
    cs_add_property(s, &v0, &u3, SSAP_PERM_AUTHORISATION, SSAP_OP_IND_READ | SSAP_OP_IND_WRITE_REQ);
    cs_add_property(s, &v0, &u4, SSAP_PERM_AUTHENTICATION, SSAP_OP_IND_WRITE_REQ);
    cs_add_property(s, &v5, &u5, 0, SSAP_OP_IND_READ);
    nox_ssaps_reg_tree(s);
}

// A tree of one service 0x1870 with one property 0x2E10 whose read needs an
// encrypted link, value 5E C0 DE: the property's handle is the service's
// end handle.
inline void protected_tree() {
    cs_service_node_t *s = new_service(0x1870);
    if (s == nullptr) return;
    const uint8_t v[] = {0x5E, 0xC0, 0xDE};
    const cs_value_data_t value{sizeof v, v};
    const bt_uuid_t u = short_uuid(0x2E10);
    cs_add_property(s, &value, &u, SSAP_PERM_ENCRYPTION, SSAP_OP_IND_READ);
    nox_ssaps_reg_tree(s);
}

inline bool parse_addr(const std::string &s, uint8_t out6[6]) {
    std::vector<uint8_t> v;
    if (!parse_hex(s, v) || v.size() != 6) return false;
    std::memcpy(out6, v.data(), 6);
    return true;
}

inline void update(uint16_t handle, const uint8_t addr[6], const std::vector<uint8_t> &value) {
    std::vector<uint8_t> rec(SSAP_PROPERTY_VALUE_HEADER_LEN + value.size());
    sle::ssap::PropertyValue h;
    h.handle = handle;
    std::memcpy(h.addr.data(), addr, 6);
    sle::ssap::write_property_value(rec, h, value);
    nox_ssaps_update_item_value_by_handle(reinterpret_cast<const ssap_property_value_t *>(rec.data()));
}

// True when the command was one of these.
inline bool command(const std::string &cmd, std::istringstream &in) {
    if (cmd == "ssaps") {
        const nox_ssaps_cbks_t t = table();
        nox_manager_reg_exter_cbks(NOX_MODULE_SSAPS, &t, sizeof t);
    } else if (cmd == "mtu") {
        unsigned n = 0;
        in >> n;
        const ssaps_mtu_req_t info{uint16_t(n), SSAP_PROTOCOL_VERSION};
        nox_ssaps_mtu_set(&info);
    } else if (cmd == "servertree") {
        server_tree();
    } else if (cmd == "protectedtree") {
        protected_tree();
    } else if (cmd == "update" || cmd == "updatelen") {
        unsigned handle = 0;
        std::string a, v;
        in >> handle >> a >> v;
        uint8_t addr[6];
        std::vector<uint8_t> value;
        if (!parse_addr(a, addr)) return true;
        if (cmd == "update") {
            if (!parse_hex(v, value)) return true;
        } else {
            value.resize(std::stoul(v));
            for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i);
        }
        update(uint16_t(handle), addr, value);
    } else if (cmd == "respond") {
        unsigned id = 0, status = 0;
        std::string v;
        in >> id >> status >> v;
        std::vector<uint8_t> value;
        if (v != "-" && !parse_hex(v, value)) return true;
        std::vector<uint8_t> rec(SSAP_USER_RESPONSE_HEADER_LEN + value.size());
        const ssap_user_response_t head{uint16_t(status), uint16_t(id), uint16_t(value.size())};
        std::memcpy(rec.data(), &head, sizeof head);
        if (!value.empty()) std::memcpy(rec.data() + sizeof head, value.data(), value.size());
        nox_ssaps_send_response(reinterpret_cast<const ssap_user_response_t *>(rec.data()));
    } else if (cmd == "secure") {
        std::string a;
        unsigned state = 0;
        in >> a >> state;
        uint8_t addr[6];
        if (!parse_addr(a, addr)) return true;
        bool done = false;
        nox_test::run_on_stack([&] {
            const nox_device_link_t *d = nox_device_link_get_by_rmt_addr(addr);
            nox_secu_link_t *rec = d == nullptr ? nullptr : nox_dm_secu_link_find_by_handle(d->conn_handle);
            if (rec == nullptr) return;
            rec->status = uint8_t(state);
            // As a pairing on this connection would leave it.
            rec->auth_this_link = 1;
            done = true;
        });
        // Said once the record has changed, so a test can order what follows.
        out("SECURED %d", done ? 1 : 0);
    } else if (cmd == "devtype") {
        std::string a;
        in >> a;
        uint8_t addr[6];
        if (!parse_addr(a, addr)) return true;
        unsigned type = 0;
        nox_test::run_on_stack([&] {
            const nox_device_link_t *d = nox_device_link_get_by_rmt_addr(addr);
            if (d != nullptr) type = nox_device_link_get_dev_type(d->conn_handle);
        });
        out("DEVTYPE %u", type);
    } else if (cmd == "deleteall") {
        out("DELETED %u", nox_ssaps_delete_all_service(0));
    } else if (cmd == "counts") {
        out("COUNTS %zu %zu", test_support::thread_count(), test_support::fd_count());
    } else {
        return false;
    }
    return true;
}

}  // namespace nox_ssaps_driver
