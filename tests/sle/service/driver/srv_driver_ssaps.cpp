// SSAP server commands of the service-layer driver: registration, the adds
// (sync and async), start and delete-all through the ssaps_ functions, a
// printing ssaps_callbacks_t, the two trees S and T of the two-host test,
// the device type of a link read on the scheduler thread, and thread and
// descriptor counts.
//
// Commands:  ssapscb (registers the printing table, slots 5-9 from
//            srv_driver_ssaps_req.cpp) | sreg UUID |
//            sunreg ID | sservice ID SYNC PRIMARY UUID |
//            sproperty ID SYNC SERVICE UUID OP PERM HEX |
//            sdesc ID SYNC SERVICE PROPERTY TYPE OP PERM HEX |
//            sstart ID SERVICE | sdelete ID | strees ID (S with the sync
//            adds and its start, then T with the async ones and its start,
//            back to back) | stree_s ID (S alone, not started) |
//            sdevtype ADDR | scounts
//            (UUID: 4 hex digits for a 16-bit SLE UUID, 32 for a full one;
//            HEX: value bytes, "-" for none)
// Lines out: SSAPSCB rc, SREG rc id, SUNREG rc, SSERVICE rc handle,
//            SPROPERTY rc handle, SDESC rc, SSTART rc, SDELETE rc,
//            STREES s t rc_s rc_t, STREE_S s, SDEVTYPE t, SCOUNTS threads fds;
//            add_service_cb THREAD id uuid handle status,
//            add_property_cb THREAD id uuid service handle status,
//            add_descriptor_cb THREAD id uuid service property status,
//            start_service_cb THREAD id handle status,
//            delete_all_service_cb THREAD id status
#include <string>
#include <vector>

#include "managers/nox_dm.h"
#include "nox_on_stack.h"
#include "proc_counts.h"
#include "sle_ssap_server.h"
#include "srv_driver.h"
#include "ssap/ssap_pdu.h"

namespace srv_driver {

// Slots 5-9 (srv_driver_ssaps_req.cpp).
void ssaps_request_slots(ssaps_callbacks_t &t);

namespace {

std::string uuid_text(const bt_uuid_t *u) {
    if (u == nullptr) return "null";
    if (u->len == 2) return hex_or_dash(u->uuid + SSAP_UUID_U16_AT, 2);
    return hex_or_dash(u->uuid, u->len);
}

void on_add_service(uint8_t id, const bt_uuid_t *uuid, uint16_t handle, uint32_t status) {
    say("add_service_cb %s %u %s %u %u", thread_name().c_str(), id, uuid_text(uuid).c_str(), handle, unsigned(status));
}
void on_add_property(uint8_t id, const bt_uuid_t *uuid, uint16_t service, uint16_t handle, uint32_t status) {
    say("add_property_cb %s %u %s %u %u %u", thread_name().c_str(), id, uuid_text(uuid).c_str(), service, handle,
        unsigned(status));
}
void on_add_descriptor(uint8_t id, const bt_uuid_t *uuid, uint16_t service, uint16_t property, uint32_t status) {
    say("add_descriptor_cb %s %u %s %u %u %u", thread_name().c_str(), id, uuid_text(uuid).c_str(), service, property,
        unsigned(status));
}
void on_start(uint8_t id, uint16_t handle, uint32_t status) {
    say("start_service_cb %s %u %u %u", thread_name().c_str(), id, handle, unsigned(status));
}
void on_delete_all(uint8_t id, uint32_t status) {
    say("delete_all_service_cb %s %u %u", thread_name().c_str(), id, unsigned(status));
}

// 2 bytes: the 16-bit value, high byte first as written; 16: as written.
bool read_uuid(Args &in, bt_uuid_t &uuid) {
    std::string b;
    if (!read_hex(in, b)) return false;
    uuid = bt_uuid_t{};
    if (b.size() == 2) return uuid_setu2(&uuid, uint16_t(uint8_t(b[0]) << 8 | uint8_t(b[1]))) == 0;
    if (b.size() != 16) return false;
    uuid.len = 16;
    for (size_t i = 0; i < 16; ++i) uuid.uuid[i] = uint8_t(b[i]);
    return true;
}

unsigned read_u(Args &in) {
    std::string s;
    in >> s;
    return s.empty() ? 0u : unsigned(std::stoul(s, nullptr, 0));
}

void ssapscb(Args &) {
    ssaps_callbacks_t t{};
    t.add_service_cb = on_add_service;
    t.add_property_cb = on_add_property;
    t.add_descriptor_cb = on_add_descriptor;
    t.start_service_cb = on_start;
    t.delete_all_service_cb = on_delete_all;
    ssaps_request_slots(t);
    say("SSAPSCB %u", unsigned(ssaps_register_callbacks(&t)));
}

void sreg(Args &in) {
    bt_uuid_t app{};
    uint8_t id = 0;
    const uint32_t rc = read_uuid(in, app) ? ssaps_register_server(&app, &id) : 0xFFFFFFFFu;
    say("SREG %u %u", unsigned(rc), id);
}

void sunreg(Args &in) { say("SUNREG %u", unsigned(ssaps_unregister_server(uint8_t(read_u(in))))); }

uint32_t add_service(uint8_t id, bool sync, bool primary, const bt_uuid_t &uuid, uint16_t &handle) {
    handle = 0;
    return sync ? ssaps_add_service_sync(id, &uuid, primary, &handle) : ssaps_add_service(id, &uuid, primary);
}

uint32_t add_property(uint8_t id, bool sync, uint16_t service, const bt_uuid_t &uuid, uint32_t op, uint16_t perm,
                      const std::string &value, uint16_t &handle) {
    ssaps_property_info_t p{};
    p.uuid = uuid;
    p.operate_indication = op;
    p.permissions = perm;
    std::vector<uint8_t> v(value.begin(), value.end());
    p.value_len = uint16_t(v.size());
    p.value = v.empty() ? nullptr : v.data();
    handle = 0;
    return sync ? ssaps_add_property_sync(id, service, &p, &handle) : ssaps_add_property(id, service, &p);
}

uint32_t add_desc(uint8_t id, bool sync, uint16_t service, uint16_t property, uint8_t type, uint32_t op, uint16_t perm,
                  const std::string &value) {
    ssaps_desc_info_t d{};
    uuid_setu2(&d.uuid, 0x2902);
    d.type = type;
    d.operate_indication = op;
    d.permissions = perm;
    std::vector<uint8_t> v(value.begin(), value.end());
    d.value_len = uint16_t(v.size());
    d.value = v.empty() ? nullptr : v.data();
    return sync ? ssaps_add_descriptor_sync(id, service, property, &d) : ssaps_add_descriptor(id, service, property, &d);
}

void sservice(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const bool sync = read_u(in) != 0;
    const bool primary = read_u(in) != 0;
    bt_uuid_t u{};
    uint16_t h = 0;
    const uint32_t rc = read_uuid(in, u) ? add_service(id, sync, primary, u, h) : 0xFFFFFFFFu;
    say("SSERVICE %u %u", unsigned(rc), h);
}

void sproperty(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const bool sync = read_u(in) != 0;
    const uint16_t service = uint16_t(read_u(in));
    bt_uuid_t u{};
    const bool uuid_ok = read_uuid(in, u);
    const uint32_t op = read_u(in);
    const uint16_t perm = uint16_t(read_u(in));
    std::string v;
    uint16_t h = 0;
    const uint32_t rc = uuid_ok && read_hex(in, v) ? add_property(id, sync, service, u, op, perm, v, h) : 0xFFFFFFFFu;
    say("SPROPERTY %u %u", unsigned(rc), h);
}

void sdesc(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const bool sync = read_u(in) != 0;
    const uint16_t service = uint16_t(read_u(in));
    const uint16_t property = uint16_t(read_u(in));
    const uint8_t type = uint8_t(read_u(in));
    const uint32_t op = read_u(in);
    const uint16_t perm = uint16_t(read_u(in));
    std::string v;
    const uint32_t rc = read_hex(in, v) ? add_desc(id, sync, service, property, type, op, perm, v) : 0xFFFFFFFFu;
    say("SDESC %u", unsigned(rc));
}

void sstart(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    say("SSTART %u", unsigned(ssaps_start_service(id, uint16_t(read_u(in)))));
}

void sdelete(Args &in) { say("SDELETE %u", unsigned(ssaps_delete_all_services(uint8_t(read_u(in))))); }

// The two-host test's trees. U (0x2A00) is the UUID of P1 and P5, P2's
// (0x2A01) that of P6.
constexpr uint16_t kUuidU = 0x2A00;
constexpr uint16_t kUuidP2 = 0x2A01;

bt_uuid_t u16(uint16_t v) {
    bt_uuid_t u{};
    uuid_setu2(&u, v);
    return u;
}

// S (16-bit UUID) with the sync adds: P1 read, "hello"; P2 0x1F with a CCC;
// P3 0x07, permission 0x10; P4 write request, permission 0x08. Its handle.
uint16_t build_s(uint8_t id) {
    uint16_t s = 0;
    uint16_t p = 0;
    const std::string ccc("\0\0", 2);
    if (add_service(id, true, true, u16(0x5A00), s) != 0) return 0;
    add_property(id, true, s, u16(kUuidU), 0x01, 0, "hello", p);
    add_property(id, true, s, u16(kUuidP2), 0x1F, 0, std::string("\x01", 1), p);
    add_desc(id, true, s, p, 2, 0x201, 0, ccc);
    add_property(id, true, s, u16(0x2A02), 0x07, 0x10, std::string("\x02", 1), p);
    add_property(id, true, s, u16(0x2A03), 0x04, 0x08, std::string("\x03", 1), p);
    return s;
}

// S, its start, T, its start: T is built while S waits for its start
// report (a server builds one service at a time, and a start frees it).
void strees(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t s = build_s(id);
    const uint32_t rs = ssaps_start_service(id, s);
    // T (16-byte UUID) with the async adds: its handle is the next one.
    bt_uuid_t t{};
    t.len = 16;
    for (uint8_t i = 0; i < 16; ++i) t.uuid[i] = uint8_t(0xC0 + i);
    uint16_t unused = 0;
    const uint16_t th = uint16_t(s + 5);
    const std::string ccc("\0\0", 2);
    add_service(id, false, true, t, unused);
    add_property(id, false, th, u16(kUuidU), 0x01, 0, "world", unused);
    add_property(id, false, th, u16(kUuidP2), 0x1F, 0, std::string("\x04", 1), unused);
    add_desc(id, false, th, uint16_t(th + 2), 2, 0x201, 0, ccc);
    const uint32_t rt = ssaps_start_service(id, th);
    say("STREES %u %u %u %u", s, th, unsigned(rs), unsigned(rt));
}

void stree_s(Args &in) { say("STREE_S %u", build_s(uint8_t(read_u(in)))); }

void sdevtype(Args &in) {
    std::string a;
    unsigned type = 0;
    if (read_hex(in, a) && a.size() == 6) {
        nox_test::run_on_stack([&] {
            const nox_device_link_t *d = nox_device_link_get_by_rmt_addr(reinterpret_cast<const uint8_t *>(a.data()));
            if (d != nullptr) type = nox_device_link_get_dev_type(d->conn_handle);
        });
    }
    say("SDEVTYPE %u", type);
}

void scounts(Args &) { say("SCOUNTS %zu %zu", test_support::thread_count(), test_support::fd_count()); }

const Commands kSsaps{
    {"ssapscb", "", ssapscb},
    {"sreg", "UUID", sreg},
    {"sunreg", "ID", sunreg},
    {"sservice", "ID SYNC PRIMARY UUID", sservice},
    {"sproperty", "ID SYNC SERVICE UUID OP PERM HEX", sproperty},
    {"sdesc", "ID SYNC SERVICE PROPERTY TYPE OP PERM HEX", sdesc},
    {"sstart", "ID SERVICE", sstart},
    {"sdelete", "ID", sdelete},
    {"strees", "ID", strees},
    {"stree_s", "ID", stree_s},
    {"sdevtype", "ADDR", sdevtype},
    {"scounts", "", scounts},
};

}  // namespace
}  // namespace srv_driver
