// Links of the service-layer driver, through the connection service: connect
// and disconnect as an application does. The outcome shows in the CONN line
// that the driver's application table (srv_driver_cm.cpp) prints from slot 0.
//
// Commands:  connect TYPE ADDR | disconnect ADDR (ADDR: 12 hex digits, byte 0 first)
// Lines out: POSTED rc (the application function's result)
#include <string.h>

#include <string>

#include "sle_connection_manager.h"
#include "srv_driver.h"

namespace srv_driver {
namespace {

bool peer(Args &in, bool with_type, sle_addr_t &addr) {
    unsigned type = 0;
    if (with_type) in >> type;
    std::string bytes;
    if (!read_hex(in, bytes) || bytes.size() != 6) return false;
    addr.type = uint8_t(type);
    memcpy(addr.addr, bytes.data(), 6);
    return true;
}

void connect(Args &in) {
    sle_addr_t a{};
    say("POSTED %u", peer(in, true, a) ? unsigned(sle_connect_remote_device(&a)) : 0xFFFFFFFFu);
}

void disconnect(Args &in) {
    sle_addr_t a{};
    say("POSTED %u", peer(in, false, a) ? unsigned(sle_disconnect_remote_device(&a)) : 0xFFFFFFFFu);
}

const Commands kLinks{
    {"connect", "TYPE ADDR", connect},
    {"disconnect", "ADDR", disconnect},
};

}  // namespace
}  // namespace srv_driver
