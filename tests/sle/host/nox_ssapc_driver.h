// The SSAP client's commands of the SSAP driver program (nox_ssap_driver):
// the module-7 table, the client entry points, the device type of a link,
// and a served database of several services for discovery.
//
// Commands:  ssapc (register the module-7 table) | disctrees (three
//            standard services and one custom one) |
//            stree SERVICE [PROPERTY...] (one service of 16-bit UUIDs
//            given in hex, each property readable with a CCC) |
//            disc ADDR TYPE START END [UUIDHEX] | cread ADDR HANDLE |
//            creaduuid ADDR UUIDHEX [START END [TYPE]] (1 and 0xFFFF by
//            default) | cwrite ADDR HANDLE HEX [TYPE] (a write request) |
//            cwritecmd ADDR HANDLE HEX [TYPE] (a write command) |
//            cack ADDR VALUE | cmtu ADDR N | cdevtype ADDR (also a step
//            after every request posted before it) | timescale N (the
//            divisor of the stack timers started from now on)
// Lines out: SLOTC n hex (a module-7 record), RC rc (an entry point's
//            result), CDEVTYPE t, STREE start end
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
#include "sched/stack_timer.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssapc.h"
#include "ssap/ssap_pdu.h"

namespace nox_ssapc_driver {

using nox_driver::hex;
using nox_driver::out;
using nox_driver::parse_hex;

inline void print(unsigned slot, const void *rec, size_t n) {
    out("SLOTC %u %s", slot, hex(static_cast<const uint8_t *>(rec), n).c_str());
}

inline nox_ssapc_cbks_t table() {
    nox_ssapc_cbks_t t{};
    t.slot[0] = [](void *r) { print(0, r, SSAP_SERVICE_FOUND_LEN); };
    t.slot[1] = [](void *r) {
        print(1, r, SSAP_PROPERTY_FOUND_HEADER_LEN + static_cast<const ssap_property_found_t *>(r)->descriptor_count);
    };
    t.slot[2] = [](void *r) { print(2, r, SSAP_DISCOVERY_COMPLETE_LEN); };
    t.slot[3] = [](void *r) {
        uint16_t n = 0;
        std::memcpy(&n, static_cast<const uint8_t *>(r) + offsetof(ssap_value_pdu_t, length), sizeof n);
        print(3, r, SSAP_VALUE_PDU_HEADER_LEN + n);
    };
    t.slot[4] = [](void *r) { print(4, r, SSAP_PROPERTY_VALUE_HEADER_LEN + 1); };
    t.slot[5] = [](void *r) { print(5, r, SSAP_READ_BY_UUID_REQ_LEN + 1); };
    t.slot[6] = [](void *r) { print(6, r, SSAP_PROPERTY_VALUE_HEADER_LEN + 1); };
    t.slot[7] = [](void *r) { print(7, r, SSAP_EXCHANGE_INFO_LEN + 1); };
    return t;
}

inline bool parse_addr(const std::string &s, uint8_t out6[6]) {
    std::vector<uint8_t> v;
    if (!parse_hex(s, v) || v.size() != 6) return false;
    std::memcpy(out6, v.data(), 6);
    return true;
}

inline bt_uuid_t u16_uuid(uint16_t v) {
    bt_uuid_t u{};
    uuid_setu2(&u, v);
    return u;
}

// The custom UUID of the served database: C0 C1 ... CF.
inline bt_uuid_t custom_uuid() {
    bt_uuid_t u{};
    u.len = 16;
    for (uint8_t i = 0; i < 16; ++i) u.uuid[i] = uint8_t(0xC0 + i);
    return u;
}

// Registers one service with properties of the UUIDs given (a CCC on each).
inline void register_service(const bt_uuid_t &uuid, const std::vector<bt_uuid_t> &props) {
    auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    if (s == nullptr) return;
    std::memset(s, 0, sizeof *s);
    s->protocol = CS_PROTOCOL_SSAP;
    s->uuid = uuid;
    const uint8_t v[2] = {0x68, 0x69};
    for (const bt_uuid_t &pu : props) {
        const cs_value_data_t value{2, v};
        cs_property_node_t *p = cs_add_property(s, &value, &pu, 0x01, 0x1B);
        if (p == nullptr) continue;
        p->item_type = CS_ITEM_PROPERTY;
        const uint8_t block[8] = {CS_DESCRIPTOR_CCC, 0, 0, 0, 2, 0, 0, 0};
        cs_add_descriptor_ccc(p, 0x03, 0x200, reinterpret_cast<const cs_descriptor_data_t *>(block));
    }
    cs_server_reg_tree(s);
    out("STREE %u %u", unsigned(s->start_handle), unsigned(s->end_handle));
    cs_free_service(s);
}

// One command; false when the line is none of the client's.
inline bool command(const std::string &cmd, std::istringstream &in) {
    if (cmd == "ssapc") {
        const nox_ssapc_cbks_t t = table();
        out("RC %u", nox_manager_reg_exter_cbks(NOX_MODULE_SSAPC, &t, sizeof t));
    } else if (cmd == "disctrees") {
        nox_test::run_on_stack([] {
            register_service(u16_uuid(0x1801), {u16_uuid(0x2A01), u16_uuid(0x2A02)});
            register_service(u16_uuid(0x1802), {u16_uuid(0x2A03)});
            register_service(u16_uuid(0x1803), {u16_uuid(0x2A04)});
            bt_uuid_t prop = custom_uuid();
            prop.uuid[0] = 0xD0;  // a custom property of its own UUID
            register_service(custom_uuid(), {prop});
        });
    } else if (cmd == "stree") {
        std::vector<uint16_t> uuids;
        for (std::string u; in >> u;) uuids.push_back(uint16_t(std::stoul(u, nullptr, 16)));
        if (uuids.empty()) return true;
        nox_test::run_on_stack([&] {
            std::vector<bt_uuid_t> props;
            for (size_t i = 1; i < uuids.size(); ++i) props.push_back(u16_uuid(uuids[i]));
            register_service(u16_uuid(uuids[0]), props);
        });
    } else if (cmd == "disc") {
        std::string a, h;
        unsigned type = 0, start = 0, end = 0;
        in >> a >> type >> start >> end >> h;
        ssap_discovery_req_t r{};
        r.client_id = 0x42;
        if (!parse_addr(a, r.addr.addr)) return true;
        r.type = uint8_t(type);
        r.start_handle = uint16_t(start);
        r.end_handle = uint16_t(end);
        std::vector<uint8_t> u;
        if (!h.empty() && parse_hex(h, u) && (u.size() == 2 || u.size() == 16))
            uuid_get(&r.uuid, u.data(), uint16_t(u.size()));
        out("RC %u", nox_ssapc_discovery_services(&r));
    } else if (cmd == "creaduuid") {
        std::string a, h;
        unsigned start = 1, end = 0xFFFF, type = 0;
        in >> a >> h >> start >> end >> type;
        ssap_read_by_uuid_req_t r{};
        r.client_id = 0x42;
        std::vector<uint8_t> u;
        if (!parse_addr(a, r.addr.addr) || !parse_hex(h, u) || (u.size() != 2 && u.size() != 16)) return true;
        uuid_get(&r.uuid, u.data(), uint16_t(u.size()));
        r.start_handle = uint16_t(start);
        r.end_handle = uint16_t(end);
        r.data_type = uint8_t(type);
        out("RC %u", nox_ssapc_read_by_uuid_req(&r));
    } else if (cmd == "cread" || cmd == "cwrite" || cmd == "cwritecmd") {
        std::string a, h;
        unsigned handle = 0, type = 0;
        in >> a >> handle >> h >> type;
        std::vector<uint8_t> v;
        if (cmd != "cread" && !parse_hex(h, v)) return true;
        std::vector<uint8_t> rec(SSAP_PROPERTY_VALUE_HEADER_LEN + v.size(), 0);
        auto *pv = reinterpret_cast<ssap_property_value_t *>(rec.data());
        pv->client_id = 0x42;
        if (!parse_addr(a, pv->addr)) return true;
        pv->handle = uint16_t(handle);
        pv->data_type = uint8_t(type);
        pv->value_len = uint16_t(v.size());
        if (!v.empty()) std::memcpy(rec.data() + SSAP_PROPERTY_VALUE_HEADER_LEN, v.data(), v.size());
        if (cmd == "cread")
            out("RC %u", nox_ssapc_read_req(pv));
        else if (cmd == "cwrite")
            out("RC %u", nox_ssapc_write_req(pv));
        else
            out("RC %u", nox_ssapc_write_cmd(pv));
    } else if (cmd == "cack") {
        std::string a;
        unsigned value = 0;
        in >> a >> value;
        ssap_indication_ack_t r{};
        if (!parse_addr(a, r.addr.addr)) return true;
        r.value = uint8_t(value);
        out("RC %u", nox_ssapc_indication_ack(&r));
    } else if (cmd == "cmtu") {
        std::string a;
        unsigned mtu = 0;
        in >> a >> mtu;
        ssap_exchange_info_t r{};
        r.client_id = 0x42;
        if (!parse_addr(a, r.addr.addr)) return true;
        r.mtu = uint16_t(mtu);
        r.version = SSAP_PROTOCOL_VERSION;
        out("RC %u", nox_ssapc_exchange_info_req(&r));
    } else if (cmd == "timescale") {
        unsigned n = 1;
        in >> n;
        stack_timer_set_time_scale(n == 0 ? 1 : n);
    } else if (cmd == "cdevtype") {
        std::string a;
        in >> a;
        uint8_t addr[6] = {};
        if (!parse_addr(a, addr)) return true;
        uint8_t type = 0;
        nox_test::run_on_stack([&] {
            const nox_device_link_t *d = nox_device_link_get_by_rmt_addr(addr);
            type = d == nullptr ? 0 : nox_device_link_get_dev_type(d->conn_handle);
        });
        out("CDEVTYPE %u", unsigned(type));
    } else {
        return false;
    }
    return true;
}

}  // namespace nox_ssapc_driver
