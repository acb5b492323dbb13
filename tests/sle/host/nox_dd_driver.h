// Discovery commands of the host driver (nox_host_driver.cpp).
//
// Commands:  dd (registers the module-1 and module-2 tables; after enable) |
//            announce HANDLE MODE DATAHEX [RSPHEX] |
//            announceown HANDLE MODE ADDR DATAHEX [RSPHEX] (own address ADDR) | adv HANDLE 0|1 |
//            seek TYPE (parameters, then the start once they are set) | seekstop
// Lines out: POSTED rc, ADV event handle status, SEEK event status,
//            REPORT addrtype addr eventtype datastatus datahex
// A set announces with the host's public address (announceown: the given
// own address), type 0, connectable.
#pragma once

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/nox_dd.h"
#include "nox_driver_io.h"
#include "managers/nox_manager.h"

namespace nox_dd_driver {

using nox_driver::hex;

inline void line(const std::string &s) { nox_driver::out("%s", s.c_str()); }

inline std::atomic<bool> g_start_seek{false};

inline void on_adv(uint8_t event, void *result) {
    const auto *r = static_cast<const nox_adv_result_t *>(result);
    line("ADV " + std::to_string(event) + " " + std::to_string(r->adv_handle) + " " + std::to_string(r->status));
}

// Like the service layer, the seek starts once its parameters are set.
inline void on_scan(uint8_t event, uint8_t status) {
    line("SEEK " + std::to_string(event) + " " + std::to_string(status));
    if (event == NOX_DD_SCAN_PARAMS_SET && status == 0 && g_start_seek.exchange(false)) {
        nox_scan_enable_t e{1, 0};
        nox_dd_enable_scanning(&e);
    }
}

inline void on_report(void *report) {
    const auto *r = static_cast<const nox_adv_report_info_t *>(report);
    line("REPORT " + std::to_string(r->addr_type) + " " + hex(r->addr, 6) + " " + std::to_string(r->event_type) + " " +
         std::to_string(r->data_status) + " " + hex(r->data, r->data_len));
}

// True when cmd is one of the discovery commands (and it was run).
inline bool command(const std::string &cmd, std::istringstream &in) {
    if (cmd == "dd") {
        nox_adv_cbks_t a{on_adv};
        nox_scan_cbks_t s{on_scan, on_report};
        const uint32_t rc = nox_manager_reg_exter_cbks(NOX_MODULE_ADV, &a, sizeof a) |
                            nox_manager_reg_exter_cbks(NOX_MODULE_SCAN, &s, sizeof s);
        line("POSTED " + std::to_string(rc));
    } else if (cmd == "announce" || cmd == "announceown") {
        unsigned handle = 0, mode = 0;
        std::string own, data, rsp;
        in >> handle >> mode;
        if (cmd == "announceown") in >> own;
        in >> data >> rsp;
        std::vector<uint8_t> d, r, o;
        if (!nox_driver::parse_hex(data, d) || !nox_driver::parse_hex(rsp, r) ||
            (cmd == "announceown" && (!nox_driver::parse_hex(own, o) || o.size() != 6))) {
            line("POSTED bad-hex");
            return true;
        }
        uint8_t ext[12] = {};
        nox_adv_param_t p{};
        p.version = 2;
        p.adv_handle = uint8_t(handle);
        p.adv_mode = uint8_t(mode);
        p.interval_min = 0x20;
        p.interval_max = 0x40;
        p.channel_map = 7;
        nox_dd_get_public_address(&p.own_addr);
        if (!o.empty()) std::copy(o.begin(), o.end(), p.own_addr.addr);
        p.ext_param = ext;
        p.adv_data_len = uint16_t(d.size());
        p.adv_data = d.empty() ? nullptr : d.data();
        p.scan_rsp_data_len = uint16_t(r.size());
        p.scan_rsp_data = r.empty() ? nullptr : r.data();
        line("POSTED " + std::to_string(nox_dd_set_advertising(&p)));
    } else if (cmd == "adv") {
        unsigned handle = 0, on = 0;
        in >> handle >> on;
        nox_adv_enable_t e{uint8_t(on), uint8_t(handle), 0, 0};
        line("POSTED " + std::to_string(nox_dd_enable_advertising(&e)));
    } else if (cmd == "seek") {
        unsigned type = 0;
        in >> type;
        // own address type, filter policy, one entry {PHY, type, u16 interval, u16 window}
        const uint8_t s[9] = {0, 0, 1, 1, uint8_t(type), 0x48, 0x00, 0x30, 0x00};
        g_start_seek = true;
        line("POSTED " + std::to_string(nox_dd_set_scanning(reinterpret_cast<const nox_scan_param_t *>(s))));
    } else if (cmd == "seekstop") {
        nox_scan_enable_t e{0, 0};
        line("POSTED " + std::to_string(nox_dd_enable_scanning(&e)));
    } else {
        return false;
    }
    return true;
}

}  // namespace nox_dd_driver
