// Announce and seek commands of the service-layer driver, and its
// announce/seek table: one line per slot.
//
// Commands:  table (registers the table again)
// Lines out: TABLE rc;
//            sle_enable_cb THREAD status, sle_disable_cb THREAD status,
//            announce_enable_cb THREAD id status, announce_disable_cb THREAD id status,
//            announce_terminal_cb THREAD id, announce_remove_cb THREAD id status,
//            seek_enable_cb THREAD status, seek_disable_cb THREAD status,
//            seek_result_cb THREAD event_type addr_type addr direct_type direct_addr
//                           rssi data_status data_length data (hex; "null" for a null pointer),
//            dfr_cb THREAD
#include <string>

#include "sle_device_discovery.h"
#include "srv_driver.h"

namespace srv_driver {
namespace {

const char *me() {
    thread_local std::string name = thread_name();
    return name.c_str();
}

void on_sle_enable(uint32_t status) {
    say("sle_enable_cb %s %u", me(), unsigned(status));
    enable_reported(status);
}
void on_sle_disable(uint32_t status) {
    say("sle_disable_cb %s %u", me(), unsigned(status));
    disable_reported(status);
}
void on_announce_enable(uint8_t id, uint32_t status) { say("announce_enable_cb %s %u %u", me(), id, unsigned(status)); }
void on_announce_disable(uint8_t id, uint32_t status) { say("announce_disable_cb %s %u %u", me(), id, unsigned(status)); }
void on_announce_terminal(uint8_t id) { say("announce_terminal_cb %s %u", me(), id); }
void on_announce_remove(uint8_t id, uint32_t status) { say("announce_remove_cb %s %u %u", me(), id, unsigned(status)); }
void on_seek_enable(uint32_t status) { say("seek_enable_cb %s %u", me(), unsigned(status)); }
void on_seek_disable(uint32_t status) { say("seek_disable_cb %s %u", me(), unsigned(status)); }
void on_seek_result(const sle_seek_result_t *r) {
    if (r == nullptr) {
        say("seek_result_cb %s null", me());
        return;
    }
    const std::string data = r->data == nullptr ? "null" : r->data_length == 0 ? "empty" : hex_or_dash(r->data, r->data_length);
    say("seek_result_cb %s %u %u %s %u %s %u %u %u %s", me(), r->event_type, r->addr.type,
        hex_or_dash(r->addr.addr, 6).c_str(), r->direct_addr.type, hex_or_dash(r->direct_addr.addr, 6).c_str(), r->rssi,
        r->data_status, r->data_length, data.c_str());
}
void on_dfr(void) { say("dfr_cb %s", me()); }

void table_cmd(Args &) { say("TABLE %u", unsigned(register_announce_seek_table())); }

const Commands kTable{
    {"table", "", table_cmd},
};

}  // namespace

uint32_t register_announce_seek_table() {
    sle_announce_seek_callbacks_t t{};
    t.sle_enable_cb = on_sle_enable;
    t.sle_disable_cb = on_sle_disable;
    t.announce_enable_cb = on_announce_enable;
    t.announce_disable_cb = on_announce_disable;
    t.announce_terminal_cb = on_announce_terminal;
    t.announce_remove_cb = on_announce_remove;
    t.seek_enable_cb = on_seek_enable;
    t.seek_disable_cb = on_seek_disable;
    t.seek_result_cb = on_seek_result;
    t.dfr_cb = on_dfr;
    return sle_announce_seek_register_callbacks(&t);
}

}  // namespace srv_driver
