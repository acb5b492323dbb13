// Links of the service-layer driver, taken straight from the host core until
// the connection service carries them: a module-4 table of the driver's own,
// registered after each enable, and the core's connect and disconnect
// requests.
//
// Commands:  connect TYPE ADDR | disconnect ADDR (ADDR: 12 hex digits, byte 0 first)
// Lines out: POSTED rc; CONN state status handle addr THREAD
#include <string.h>

#include <string>

#include "nox_manager_api.h"
#include "nox_cm_api.h"
#include "os/btos.h"
#include "srv_driver.h"

namespace srv_driver {
namespace {

void on_conn_state(void *record) {
    nox_conn_state_t s;
    memcpy(&s, record, sizeof s);
    say("CONN %u %u %u %s %s", s.state, s.status, s.conn_handle, hex_or_dash(s.peer.addr, 6).c_str(),
        thread_name().c_str());
}

void register_link_table() {
    nox_cm_cbks_t cm{};
    cm.slot[NOX_CM_EVT_CONN_STATE] = on_conn_state;
    nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm);
}

// The request as the core takes it over: a heap copy it frees.
nox_conn_req_t *request(Args &in, bool with_type) {
    unsigned type = 0;
    if (with_type) in >> type;
    std::string bytes;
    if (!read_hex(in, bytes) || bytes.size() != 6) return nullptr;
    auto *r = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
    if (r == nullptr) return nullptr;
    memset(r, 0, sizeof *r);
    r->version = 0x10;
    r->peer.type = uint8_t(type);
    memcpy(r->peer.addr, bytes.data(), 6);
    return r;
}

void connect(Args &in) {
    nox_conn_req_t *r = request(in, true);
    say("POSTED %u", r == nullptr ? 0xFFFFFFFFu : unsigned(nox_connection_establish_request(r)));
}

void disconnect(Args &in) {
    nox_conn_req_t *r = request(in, false);
    say("POSTED %u", r == nullptr ? 0xFFFFFFFFu : unsigned(nox_connection_release_request(r)));
}

const AfterEnable kRegister{register_link_table};
const Commands kLinks{
    {"connect", "TYPE ADDR", connect},
    {"disconnect", "ADDR", disconnect},
};

}  // namespace
}  // namespace srv_driver
