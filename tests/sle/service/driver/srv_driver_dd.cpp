// Announce and seek commands of the service-layer driver, and its
// announce/seek table: one line per slot.
//
// Commands:  table (registers the table again) |
//            annparam ID MODE ROLE INTERVAL TXPOWER OWNTYPE OWNADDR [HANDLE] |
//            annparam ID null | anndata ID DATA RSP | anndata ID null |
//            annstart ID | annstop ID | annremove ID |
//            seekparam PHYS TYPE INTERVAL WINDOW FILTERDUP | seekparam null |
//            seekstart | seekstop | churn ROUNDS
//            Numbers take 0x for hex; DATA, RSP and OWNADDR are hex bytes, "-"
//            for none. annparam: both intervals INTERVAL, channel map 7,
//            level 0, connection fields 0x64 0x64 0 0x1F4, no extended
//            block, peer address zero; HANDLE defaults to ID. seekparam:
//            own address type 0, filter policy 0, index 0 of each PHY set.
//            churn: ROUNDS times, for ids 1..4, set parameters and data,
//            start, stop and remove (results not looked at), then register
//            the table again.
// Lines out: TABLE rc; ANNPARAM rc; ANNDATA rc; ANNSTART rc; ANNSTOP rc;
//            ANNREMOVE rc; SEEKPARAM rc; SEEKSTART rc; SEEKSTOP rc; CHURN rounds;
//            BADARGS line;
//            sle_enable_cb THREAD status, sle_disable_cb THREAD status,
//            announce_enable_cb THREAD id status, announce_disable_cb THREAD id status,
//            announce_terminal_cb THREAD id, announce_remove_cb THREAD id status,
//            seek_enable_cb THREAD status, seek_disable_cb THREAD status,
//            seek_result_cb THREAD event_type addr_type addr direct_type direct_addr
//                           rssi data_status data_length data (hex; "null" for a null pointer),
//            dfr_cb THREAD
#include <string.h>

#include <string>
#include <vector>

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

// ---- announce and seek commands ----

bool number(Args &in, long &v) {
    std::string s;
    if (!(in >> s)) return false;
    try {
        v = std::stol(s, nullptr, 0);
    } catch (...) {
        return false;
    }
    return true;
}

void bad(const char *cmd) { say("BADARGS %s", cmd); }

// "null" as the next word: the call gets a null pointer.
bool null_arg(Args &in) {
    const auto at = in.tellg();
    std::string s;
    if (in >> s && s == "null") return true;
    in.clear();
    in.seekg(at);
    return false;
}

sle_announce_param_t announce_param(uint8_t id, uint8_t mode, uint8_t role, uint32_t interval, int8_t tx_power) {
    sle_announce_param_t p{};
    p.announce_handle = id;
    p.announce_mode = mode;
    p.announce_gt_role = role;
    p.interval_min = interval;
    p.interval_max = interval;
    p.channel_map = 7;
    p.tx_power = tx_power;
    p.conn_interval_min = 0x64;
    p.conn_interval_max = 0x64;
    p.conn_supervision_timeout = 0x1F4;
    return p;
}

void annparam(Args &in) {
    long id = 0, mode = 0, role = 0, interval = 0, tx = 0, own_type = 0, handle = -1;
    if (!number(in, id)) return bad("annparam");
    if (null_arg(in)) {
        say("ANNPARAM %u", unsigned(sle_set_announce_param(uint8_t(id), nullptr)));
        return;
    }
    std::string own;
    if (!number(in, mode) || !number(in, role) || !number(in, interval) || !number(in, tx) || !number(in, own_type) ||
        !read_hex(in, own) || (!own.empty() && own.size() != 6)) {
        return bad("annparam");
    }
    number(in, handle);
    sle_announce_param_t p = announce_param(uint8_t(id), uint8_t(mode), uint8_t(role), uint32_t(interval), int8_t(tx));
    if (handle >= 0) p.announce_handle = uint8_t(handle);
    p.own_addr.type = uint8_t(own_type);
    if (!own.empty()) memcpy(p.own_addr.addr, own.data(), 6);
    say("ANNPARAM %u", unsigned(sle_set_announce_param(uint8_t(id), &p)));
}

void anndata(Args &in) {
    long id = 0;
    if (!number(in, id)) return bad("anndata");
    if (null_arg(in)) {
        say("ANNDATA %u", unsigned(sle_set_announce_data(uint8_t(id), nullptr)));
        return;
    }
    std::string data, rsp;
    if (!read_hex(in, data) || !read_hex(in, rsp)) return bad("anndata");
    sle_announce_data_t d{};
    d.announce_data_len = uint16_t(data.size());
    d.seek_rsp_data_len = uint16_t(rsp.size());
    d.announce_data = data.empty() ? nullptr : reinterpret_cast<uint8_t *>(data.data());
    d.seek_rsp_data = rsp.empty() ? nullptr : reinterpret_cast<uint8_t *>(rsp.data());
    say("ANNDATA %u", unsigned(sle_set_announce_data(uint8_t(id), &d)));
}

template <uint32_t (*Fn)(uint8_t)>
void by_id(Args &in, const char *name) {
    long id = 0;
    if (!number(in, id)) return bad(name);
    say("%s %u", name, unsigned(Fn(uint8_t(id))));
}

void seekparam(Args &in) {
    if (null_arg(in)) {
        say("SEEKPARAM %u", unsigned(sle_set_seek_param(nullptr)));
        return;
    }
    long phys = 0, type = 0, interval = 0, window = 0, filter = 0;
    if (!number(in, phys) || !number(in, type) || !number(in, interval) || !number(in, window) || !number(in, filter)) {
        return bad("seekparam");
    }
    sle_seek_param_t p{};
    p.filter_duplicates = uint8_t(filter);
    p.seek_phys = uint8_t(phys);
    p.seek_type[0] = uint8_t(type);
    p.seek_interval[0] = uint16_t(interval);
    p.seek_window[0] = uint16_t(window);
    say("SEEKPARAM %u", unsigned(sle_set_seek_param(&p)));
}

// The application thread's side of the thread check: every announce call,
// over and over, and the table registered again meanwhile.
void churn(Args &in) {
    long rounds = 0;
    if (!number(in, rounds)) return bad("churn");
    const std::vector<uint8_t> data(31, 0x5A);
    for (long r = 0; r < rounds; ++r) {
        for (uint8_t id = 1; id <= 4; ++id) {
            const sle_announce_param_t p = announce_param(id, 0, 0, 0x100, 0);
            sle_announce_data_t d{};
            d.announce_data_len = uint16_t(data.size());
            d.announce_data = const_cast<uint8_t *>(data.data());
            sle_set_announce_param(id, &p);
            sle_set_announce_data(id, &d);
            sle_start_announce(id);
        }
        for (uint8_t id = 1; id <= 4; ++id) {
            sle_stop_announce(id);
            sle_remove_announce(id);
        }
        register_announce_seek_table();
    }
    say("CHURN %ld", rounds);
}

const Commands kTable{
    {"table", "", table_cmd},
    {"annparam", "ID MODE ROLE INTERVAL TXPOWER OWNTYPE OWNADDR [HANDLE] | ID null", annparam},
    {"anndata", "ID DATA RSP | ID null", anndata},
    {"annstart", "ID", [](Args &in) { by_id<sle_start_announce>(in, "ANNSTART"); }},
    {"annstop", "ID", [](Args &in) { by_id<sle_stop_announce>(in, "ANNSTOP"); }},
    {"annremove", "ID", [](Args &in) { by_id<sle_remove_announce>(in, "ANNREMOVE"); }},
    {"seekparam", "PHYS TYPE INTERVAL WINDOW FILTERDUP | null", seekparam},
    {"seekstart", "", [](Args &) { say("SEEKSTART %u", unsigned(sle_start_seek())); }},
    {"seekstop", "", [](Args &) { say("SEEKSTOP %u", unsigned(sle_stop_seek())); }},
    {"churn", "ROUNDS", churn},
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
