// SSAP server commands of the service-layer driver, second part: the
// application's answers and updates through the ssaps_ functions, the SSAP
// flow-control settings, the OTA data-transfer service, and the printing
// slots 5-9 of the table that ssapscb registers.
//
// Commands:  snotify ID CONN HANDLE TYPE HEX | snotifyn ID CONN HANDLE N
//            (a value of N bytes 0, 1, 2, ...) | snotifyuuid ID CONN UUID
//            START END TYPE HEX | sfill ID CONN HANDLE MAX (notifies 200
//            bytes until an answer is not 0, at most MAX times) | snotifybg ID CONN
//            HANDLE HEX (on a thread of its own; its line comes when it
//            returns) | srsp ID CONN REQID STATUS HEX | sinfo ID MTU VERSION |
//            sbuff N | swait MS | sota ID | sotacb MODE (0 none, 1 printing,
//            2 printing and answering ACK from inside) | sotaack HEX
//            (CONN: decimal or 0xFFFF; UUID as for sreg; HEX "-" for none)
// Lines out: SNOTIFY rc, SNOTIFYUUID rc, SFILL sent rc, SNOTIFYBG rc,
//            SRSP rc, SINFO rc, SBUFF 0, SWAIT 0, SOTA rc, SOTACB 0, SOTAACK rc;
//            read_request_cb THREAD id conn reqid handle type rsp auth status,
//            read_by_uuid_request_cb THREAD id conn reqid start end type uuid
//            rsp auth status, write_request_cb THREAD id conn reqid handle
//            type rsp auth HEX status, mtu_changed_cb THREAD id conn mtu
//            version status, indicate_cfm_cb THREAD id conn status reserved,
//            ota_data THREAD length HEX (ota_ack rc after an answer from
//            inside)
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nox_on_stack.h"
#include "sle_ota.h"
#include "sle_ssap_server.h"
#include "srv_driver.h"
#include "ssap/nox_ssap.h"
#include "ssap/ssap_pdu.h"

namespace srv_driver {

namespace {

unsigned read_u(Args &in) {
    std::string s;
    in >> s;
    return s.empty() ? 0u : unsigned(std::stoul(s, nullptr, 0));
}

std::vector<uint8_t> read_bytes(Args &in, bool &ok) {
    std::string b;
    ok = read_hex(in, b);
    return std::vector<uint8_t>(b.begin(), b.end());
}

void on_read(uint8_t id, uint16_t conn, const ssaps_req_read_t *r, uint32_t status) {
    say("read_request_cb %s %u %u %u %u %u %u %u %u", thread_name().c_str(), id, conn, r->request_id, r->handle,
        r->type, r->need_rsp, r->need_authorize, unsigned(status));
}
void on_read_by_uuid(uint8_t id, uint16_t conn, const ssaps_req_read_by_uuid_t *r, uint32_t status) {
    say("read_by_uuid_request_cb %s %u %u %u %u %u %u %s %u %u %u", thread_name().c_str(), id, conn, r->request_id,
        r->start_handle, r->end_handle, r->type, hex_or_dash(r->uuid.uuid + SSAP_UUID_U16_AT, 2).c_str(), r->need_rsp,
        r->need_authorize, unsigned(status));
}
void on_write(uint8_t id, uint16_t conn, const ssaps_req_write_t *r, uint32_t status) {
    say("write_request_cb %s %u %u %u %u %u %u %u %s %u", thread_name().c_str(), id, conn, r->request_id, r->handle,
        r->type, r->need_rsp, r->need_authorize, hex_or_dash(r->value, r->length).c_str(), unsigned(status));
}
void on_mtu(uint8_t id, uint16_t conn, const ssap_mtu_info_t *info, uint32_t status) {
    say("mtu_changed_cb %s %u %u %u %u %u", thread_name().c_str(), id, conn, unsigned(info->mtu_size),
        unsigned(info->version), unsigned(status));
}
void on_cfm(uint8_t id, uint16_t conn, uint32_t status, uint32_t reserved) {
    say("indicate_cfm_cb %s %u %u %u %u", thread_name().c_str(), id, conn, unsigned(status), unsigned(reserved));
}

std::atomic<int> g_ota_mode{0};
std::vector<uint8_t> g_ota_inside_ack;  // written before the mode, read by the callback

void on_ota_data(const uint8_t *data, uint16_t length) {
    say("ota_data %s %u %s", thread_name().c_str(), length, hex_or_dash(data, length).c_str());
    if (g_ota_mode.load() == 2) {
        say("ota_ack %u", unsigned(sle_ota_data_ack(uint16_t(g_ota_inside_ack.size()), g_ota_inside_ack.data())));
    }
}

uint32_t notify(uint8_t id, uint16_t conn, uint16_t handle, uint8_t type, std::vector<uint8_t> &v) {
    ssaps_ntf_ind_t n{handle, type, uint16_t(v.size()), v.empty() ? nullptr : v.data()};
    return ssaps_notify_indicate(id, conn, &n);
}

void snotify(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    const uint16_t handle = uint16_t(read_u(in));
    const uint8_t type = uint8_t(read_u(in));
    bool ok = false;
    std::vector<uint8_t> v = read_bytes(in, ok);
    say("SNOTIFY %u", ok ? unsigned(notify(id, conn, handle, type, v)) : 0xFFFFFFFFu);
}

void snotifyn(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    const uint16_t handle = uint16_t(read_u(in));
    std::vector<uint8_t> v(read_u(in));
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i);
    say("SNOTIFY %u", unsigned(notify(id, conn, handle, 0, v)));
}

void snotifyuuid(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    std::string u;
    const bool uuid_ok = read_hex(in, u) && u.size() == 2;
    ssaps_ntf_ind_by_uuid_t p{};
    if (uuid_ok) uuid_setu2(&p.uuid, uint16_t(uint8_t(u[0]) << 8 | uint8_t(u[1])));
    p.start_handle = uint16_t(read_u(in));
    p.end_handle = uint16_t(read_u(in));
    p.type = uint8_t(read_u(in));
    bool ok = false;
    std::vector<uint8_t> v = read_bytes(in, ok);
    p.value_len = uint16_t(v.size());
    p.value = v.empty() ? nullptr : v.data();
    say("SNOTIFYUUID %u", uuid_ok && ok ? unsigned(ssaps_notify_indicate_by_uuid(id, conn, &p)) : 0xFFFFFFFFu);
}

void sfill(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    const uint16_t handle = uint16_t(read_u(in));
    const unsigned max = read_u(in);
    std::vector<uint8_t> v(200, 0x5A);
    unsigned sent = 0;
    uint32_t rc = 0;
    // Each update is sent on the scheduler thread before the next check.
    while (sent < max && (rc = notify(id, conn, handle, 0, v)) == 0) {
        ++sent;
        nox_test::run_on_stack([] {});
    }
    say("SFILL %u %u", sent, unsigned(rc));
}

void snotifybg(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    const uint16_t handle = uint16_t(read_u(in));
    bool ok = false;
    std::vector<uint8_t> v = read_bytes(in, ok);
    std::thread([=]() mutable { say("SNOTIFYBG %u", unsigned(notify(id, conn, handle, 0, v))); }).detach();
}

void srsp(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const uint16_t conn = uint16_t(read_u(in));
    const uint16_t req = uint16_t(read_u(in));
    const uint8_t status = uint8_t(read_u(in));
    bool ok = false;
    std::vector<uint8_t> v = read_bytes(in, ok);
    const ssaps_send_rsp_t r{req, status, uint16_t(v.size()), v.empty() ? nullptr : v.data()};
    say("SRSP %u", unsigned(ssaps_send_response(id, conn, &r)));
}

void sinfo(Args &in) {
    const uint8_t id = uint8_t(read_u(in));
    const ssap_mtu_info_t info{read_u(in), uint16_t(read_u(in))};
    const uint32_t rc = ssaps_set_info(id, &info);
    nox_test::run_on_stack([] {});  // the stack has taken the MTU before the line
    say("SINFO %u", unsigned(rc));
}

void sbuff(Args &in) {
    sle_set_ssap_max_buff_size(uint8_t(read_u(in)));
    say("SBUFF 0");
}

void swait(Args &in) {
    sle_set_ssap_waitfor_time(uint16_t(read_u(in)));
    say("SWAIT 0");
}

void sota(Args &in) { say("SOTA %u", unsigned(sle_ota_service_init(uint8_t(read_u(in))))); }

void sotacb(Args &in) {
    const int mode = int(read_u(in));
    if (mode == 2) {
        bool ok = false;
        g_ota_inside_ack = read_bytes(in, ok);
    }
    g_ota_mode = mode;
    sle_ota_reg_chan_data_report_cbk(mode == 0 ? nullptr : on_ota_data);
    say("SOTACB 0");
}

void sotaack(Args &in) {
    bool ok = false;
    std::vector<uint8_t> v = read_bytes(in, ok);
    say("SOTAACK %u", unsigned(sle_ota_data_ack(uint16_t(v.size()), v.empty() ? nullptr : v.data())));
}

const Commands kSsapsRequests{
    {"snotify", "ID CONN HANDLE TYPE HEX", snotify},
    {"snotifyn", "ID CONN HANDLE N", snotifyn},
    {"snotifyuuid", "ID CONN UUID START END TYPE HEX", snotifyuuid},
    {"sfill", "ID CONN HANDLE MAX", sfill},
    {"snotifybg", "ID CONN HANDLE HEX", snotifybg},
    {"srsp", "ID CONN REQID STATUS HEX", srsp},
    {"sinfo", "ID MTU VERSION", sinfo},
    {"sbuff", "N", sbuff},
    {"swait", "MS", swait},
    {"sota", "ID", sota},
    {"sotacb", "MODE [HEX]", sotacb},
    {"sotaack", "HEX", sotaack},
};

}  // namespace

// The request slots of the table ssapscb registers.
void ssaps_request_slots(ssaps_callbacks_t &t) {
    t.read_request_cb = on_read;
    t.read_by_uuid_request_cb = on_read_by_uuid;
    t.write_request_cb = on_write;
    t.mtu_changed_cb = on_mtu;
    t.indicate_cfm_cb = on_cfm;
}

}  // namespace srv_driver
