// SSAP client commands of the service-layer driver: the ssapc_ functions,
// a printing ssapc_callbacks_t, an option that starts a service discovery
// from inside connect_state_changed_cb, and the SSAP flow settings.
//
// Commands:  ccb (registers the printing table) | creg | cunreg ID |
//            cfind ID CONN TYPE START END UUID | cread ID CONN HANDLE TYPE |
//            cruuid ID CONN TYPE START END UUID |
//            cwreq ID CONN HANDLE TYPE HEX | cwcmd ID CONN HANDLE TYPE HEX |
//            cwcmds CONN HANDLE LEN N (N write commands of LEN bytes) |
//            cxmtu ID CONN MTU | cauto ID (0: off; else a service
//            discovery by that client at every connection) |
//            cflow PACKETS WAIT_MS | csrvmtu MTU (the server's MTU of links
//            made from now on, through the server's user API)
//            (UUID: 4 hex digits, 32 for a full one, "-" for none; HEX:
//            value bytes, "-" for none)
// Lines out: CCB rc, CREG rc id, CUNREG rc, CFIND rc, CREAD rc, CRUUID rc,
//            CWREQ rc, CWCMD rc, CWCMDS ok last_rc, CXMTU rc, CAUTO rc,
//            CFLOW, CSRVMTU rc; callback lines (client id, connection id, the record's
//            fields, status):
//            find_structure_cb THREAD c conn start end uuid status,
//            find_property_cb THREAD c conn handle op n types status,
//            find_structure_cmp_cb THREAD c conn type uuid status,
//            read_cfm_cb / write_cfm_cb / notification_cb / indication_cb
//              THREAD c conn handle type len data status,
//            read_by_uuid_cmp_cb THREAD c conn uuid type start end status,
//            exchange_info_cb THREAD c conn mtu version status,
//            CAUTOFIND conn rc (the discovery started from slot 0)
#include <atomic>
#include <string>
#include <vector>

#include "sle_connection_manager.h"
#include "sle_ssap_client.h"
#include "srv_driver.h"
#include "uapi_nox_ssap_server.h"
#include "ssap/nox_ssap.h"
#include "ssap/ssap_pdu.h"

namespace srv_driver {
namespace {

std::string uuid_text(const bt_uuid_t &u) {
    if (u.len == 2) return hex_or_dash(u.uuid + SSAP_UUID_U16_AT, 2);
    return hex_or_dash(u.uuid, u.len);
}

void value_line(const char *name, uint8_t c, uint16_t conn, const ssapc_handle_value_t *v, uint32_t st) {
    say("%s %s %u %u %u %u %u %s %u", name, thread_name().c_str(), c, conn, v->handle, v->type, v->data_len,
        v->data == nullptr ? "null" : hex_or_dash(v->data, v->data_len).c_str(), unsigned(st));
}

ssapc_callbacks_t printing_table() {
    ssapc_callbacks_t t{};
    t.find_structure_cb = [](uint8_t c, uint16_t conn, ssapc_find_service_result_t *r, uint32_t st) {
        say("find_structure_cb %s %u %u %u %u %s %u", thread_name().c_str(), c, conn, r->start_hdl, r->end_hdl,
            uuid_text(r->uuid).c_str(), unsigned(st));
    };
    t.find_property_cb = [](uint8_t c, uint16_t conn, ssapc_find_property_result_t *r, uint32_t st) {
        say("find_property_cb %s %u %u %u %x %u %s %u", thread_name().c_str(), c, conn, r->handle,
            unsigned(r->operate_indication), r->descriptors_count,
            hex_or_dash(r->descriptors_type, r->descriptors_count).c_str(), unsigned(st));
    };
    t.find_structure_cmp_cb = [](uint8_t c, uint16_t conn, ssapc_find_structure_result_t *r, uint32_t st) {
        say("find_structure_cmp_cb %s %u %u %u %s %u", thread_name().c_str(), c, conn, r->type,
            uuid_text(r->uuid).c_str(), unsigned(st));
    };
    t.read_cfm_cb = [](uint8_t c, uint16_t conn, ssapc_handle_value_t *v, uint32_t st) {
        value_line("read_cfm_cb", c, conn, v, st);
    };
    t.read_by_uuid_cmp_cb = [](uint8_t c, uint16_t conn, ssapc_read_by_uuid_cmp_result_t *r, uint32_t st) {
        say("read_by_uuid_cmp_cb %s %u %u %s %u %u %u %u", thread_name().c_str(), c, conn, uuid_text(r->uuid).c_str(),
            r->type, r->start_hdl, r->end_hdl, unsigned(st));
    };
    t.write_cfm_cb = [](uint8_t c, uint16_t conn, ssapc_handle_value_t *v, uint32_t st) {
        value_line("write_cfm_cb", c, conn, v, st);
    };
    t.exchange_info_cb = [](uint8_t c, uint16_t conn, ssap_mtu_info_t *i, uint32_t st) {
        say("exchange_info_cb %s %u %u %u %x %u", thread_name().c_str(), c, conn, unsigned(i->mtu_size),
            unsigned(i->version), unsigned(st));
    };
    t.notification_cb = [](uint8_t c, uint16_t conn, ssapc_handle_value_t *v, uint32_t st) {
        value_line("notification_cb", c, conn, v, st);
    };
    t.indication_cb = [](uint8_t c, uint16_t conn, ssapc_handle_value_t *v, uint32_t st) {
        value_line("indication_cb", c, conn, v, st);
    };
    return t;
}

unsigned read_u(Args &in) {
    std::string s;
    in >> s;
    return s.empty() ? 0u : unsigned(std::stoul(s, nullptr, 0));
}

// 2 bytes: the 16-bit value, high byte first as written; 16: as written;
// none: length 0.
bool read_uuid(Args &in, bt_uuid_t &uuid) {
    std::string b;
    if (!read_hex(in, b)) return false;
    uuid = bt_uuid_t{};
    if (b.empty()) return true;
    if (b.size() == 2) return uuid_setu2(&uuid, uint16_t(uint8_t(b[0]) << 8 | uint8_t(b[1]))) == 0;
    if (b.size() != 16) return false;
    uuid.len = 16;
    for (size_t i = 0; i < 16; ++i) uuid.uuid[i] = uint8_t(b[i]);
    return true;
}

bool read_param(Args &in, ssapc_find_structure_param_t &p) {
    p = ssapc_find_structure_param_t{};
    p.type = uint8_t(read_u(in));
    p.start_hdl = uint16_t(read_u(in));
    p.end_hdl = uint16_t(read_u(in));
    return read_uuid(in, p.uuid);
}

void ccb(Args &) {
    const ssapc_callbacks_t t = printing_table();
    say("CCB %u", unsigned(ssapc_register_callbacks(&t)));
}

void creg(Args &) {
    uint8_t id = 0;
    const uint32_t rc = ssapc_register_client(nullptr, &id);
    say("CREG %x %u", unsigned(rc), id);
}

void cfind(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    ssapc_find_structure_param_t p{};
    say("CFIND %x", read_param(in, p) ? unsigned(ssapc_find_structure(id, conn, &p)) : 0xFFFFFFFFu);
}

void cread(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    const uint16_t handle = uint16_t(read_u(in));
    say("CREAD %x", unsigned(ssapc_read_req(id, conn, handle, uint8_t(read_u(in)))));
}

void cruuid(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    ssapc_find_structure_param_t p{};
    say("CRUUID %x", read_param(in, p) ? unsigned(ssapc_read_req_by_uuid(id, conn, &p)) : 0xFFFFFFFFu);
}

template <uint32_t (*Fn)(uint8_t, uint16_t, const ssapc_write_param_t *)>
uint32_t write(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    ssapc_write_param_t w{};
    w.handle = uint16_t(read_u(in));
    w.type = uint8_t(read_u(in));
    std::string v;
    if (!read_hex(in, v)) return 0xFFFFFFFFu;
    w.data_len = uint16_t(v.size());
    w.data = v.empty() ? nullptr : reinterpret_cast<const uint8_t *>(v.data());
    return Fn(id, conn, &w);
}

// Write commands until one is refused or n went: how many went, and the
// last result.
void cwcmds(Args &in) {
    const uint16_t conn = uint16_t(read_u(in));
    const uint16_t handle = uint16_t(read_u(in));
    const unsigned len = read_u(in);
    const unsigned n = read_u(in);
    std::vector<uint8_t> v(len, 0x5A);
    const ssapc_write_param_t w{handle, 0, uint16_t(len), v.data()};
    unsigned ok = 0;
    uint32_t rc = 0;
    while (ok < n && (rc = ssapc_write_cmd(0, conn, &w)) == 0) ++ok;
    say("CWCMDS %u %x", ok, unsigned(rc));
}

void cxmtu(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    ssap_mtu_info_t m{read_u(in), 0x0101};
    say("CXMTU %x", unsigned(ssapc_exchange_info_req(id, conn, &m)));
}

// The option: a service discovery from inside connect_state_changed_cb, on
// the service task, as soon as the link is reported up.
std::atomic<uint8_t> g_auto_client{0};
uint16_t g_auto_app = 0xFFFF;

void on_state(uint16_t conn_id, const sle_addr_t *, uint8_t conn_state, uint8_t, uint8_t) {
    const uint8_t id = g_auto_client.load();
    if (id == 0 || conn_state != 1) return;
    ssapc_find_structure_param_t p{};
    p.type = 1;
    say("CAUTOFIND %u %x", conn_id, unsigned(ssapc_find_structure(id, conn_id, &p)));
}

void cauto(Args &in) {
    g_auto_client = uint8_t(read_u(in));
    uint32_t rc = 0;
    if (g_auto_app == 0xFFFF) {
        sle_connection_callbacks_t t{};
        t.connect_state_changed_cb = on_state;
        rc = sle_connection_register_multi_callbacks(&t, &g_auto_app);
    }
    say("CAUTO %x", unsigned(rc));
}

void cflow(Args &in) {
    const unsigned packets = read_u(in);
    const unsigned wait = read_u(in);
    sle_set_ssap_max_buff_size(uint8_t(packets));
    sle_set_ssap_waitfor_time(uint16_t(wait));
    say("CFLOW");
}

void csrvmtu(Args &in) {
    const ssaps_mtu_req_t m{uint16_t(read_u(in)), 0x0101};
    say("CSRVMTU %u", unsigned(uapi_ssaps_set_mtu(&m)));
}

const Commands kSsapc{
    {"ccb", "", ccb},
    {"creg", "", creg},
    {"cunreg", "ID", [](Args &in) { say("CUNREG %x", unsigned(ssapc_unregister_client(uint8_t(read_u(in))))); }},
    {"cfind", "ID CONN TYPE START END UUID", cfind},
    {"cread", "ID CONN HANDLE TYPE", cread},
    {"cruuid", "ID CONN TYPE START END UUID", cruuid},
    {"cwreq", "ID CONN HANDLE TYPE HEX", [](Args &in) { say("CWREQ %x", unsigned(write<ssapc_write_req>(in))); }},
    {"cwcmd", "ID CONN HANDLE TYPE HEX", [](Args &in) { say("CWCMD %x", unsigned(write<ssapc_write_cmd>(in))); }},
    {"cwcmds", "CONN HANDLE LEN N", cwcmds},
    {"cxmtu", "ID CONN MTU", cxmtu},
    {"cauto", "ID", cauto},
    {"cflow", "PACKETS WAIT_MS", cflow},
    {"csrvmtu", "MTU", csrvmtu},
};

}  // namespace
}  // namespace srv_driver
