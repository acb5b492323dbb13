// Helpers of the discovery tests: announce requests with their own storage
// and a recorder behind the module-1 and module-2 tables.
#pragma once

#include <array>
#include <mutex>
#include <ostream>
#include <vector>

#include "discovery/nox_dd.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"

namespace nox_test {

// An announce request and the blocks it points to.
struct AdvRequest {
    std::array<uint8_t, 12> ext{};
    std::array<uint8_t, 12> conn{};
    std::vector<uint8_t> data, rsp;
    nox_adv_param_t p{};

    // Takes both payloads by value and moves them in, so a request owns its bytes. The block
    // pointers and the lengths in p stay zero until get() fills them in.
    AdvRequest(uint8_t handle, uint8_t mode, std::vector<uint8_t> d, std::vector<uint8_t> r = {}, uint8_t role = 0)
        : data(std::move(d)), rsp(std::move(r)) {
        p.version = 2;
        p.adv_handle = handle;
        p.adv_mode = mode;
        p.adv_gt_role = role;
        p.interval_min = 0x20;
        p.interval_max = 0x40;
        p.channel_map = 7;
        // The two blocks hold distinct runs, E0 to EB here and C0 to CB below, so swapped or
        // shifted blocks show up in the bytes.
        for (size_t i = 0; i < ext.size(); ++i) ext[i] = uint8_t(0xE0 + i);
        for (size_t i = 0; i < conn.size(); ++i) conn[i] = uint8_t(0xC0 + i);
    }
    // Sets pointers and lengths anew on each call, so a copied request or a changed data or rsp is
    // picked up. The result points into this object: keep it alive, and leave the vectors alone
    // while the result is in use. Lengths are 16 bits wide, so each payload must stay below 65536
    // bytes.
    const nox_adv_param_t *get() {
        p.ext_param = ext.data();
        p.conn_param = conn.data();
        // data() of an empty vector may be non-null, so an empty payload is turned into a null
        // pointer explicitly.
        p.adv_data = data.empty() ? nullptr : data.data();
        p.scan_rsp_data = rsp.empty() ? nullptr : rsp.data();
        p.adv_data_len = uint16_t(data.size());
        p.scan_rsp_data_len = uint16_t(rsp.size());
        return &p;
    }
};

struct DdEvent {
    uint8_t event;
    uint8_t handle;  // 0xFF for seek events
    uint8_t status;
    bool operator==(const DdEvent &) const = default;
};

// The casts to int keep uint8_t from printing as a character, and std::dec restores the stream for
// later numbers.
inline std::ostream &operator<<(std::ostream &os, const DdEvent &e) {
    return os << "{ev " << int(e.event) << ", h " << int(e.handle) << ", st 0x" << std::hex << int(e.status) << std::dec
              << "}";
}

class DdRecorder {
 public:
    // Never destroyed: host threads may still report while the process exits.
    static DdRecorder &get() {
        static DdRecorder *r = new DdRecorder;
        return *r;
    }
    static void on_adv(uint8_t event, void *result) {
        const auto *r = static_cast<const nox_adv_result_t *>(result);
        get().add({event, r->adv_handle, r->status});
    }
    static void on_scan(uint8_t event, uint8_t status) { get().add({event, 0xFF, status}); }
    // Copies the fixed part and the data_len bytes behind it as one block, so a stored report
    // outlives the callback's buffer.
    static void on_report(void *report) {
        const auto *r = static_cast<const nox_adv_report_info_t *>(report);
        const auto *b = static_cast<const uint8_t *>(report);
        std::lock_guard<std::mutex> l(get().mu_);
        get().reports_.emplace_back(b, b + sizeof(nox_adv_report_info_t) + r->data_len);
    }
    void register_tables() {
        nox_adv_cbks_t a{on_adv};
        nox_scan_cbks_t s{on_scan, on_report};
        nox_manager_reg_exter_cbks(NOX_MODULE_ADV, &a, sizeof a);
        nox_manager_reg_exter_cbks(NOX_MODULE_SCAN, &s, sizeof s);
    }
    void add(DdEvent e) {
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(e);
    }
    std::vector<DdEvent> events() {
        std::lock_guard<std::mutex> l(mu_);
        return events_;
    }
    // Passing 0xFF selects the seek events.
    std::vector<DdEvent> events_of(uint8_t handle) {
        std::vector<DdEvent> out;
        // events() returns a snapshot taken under the lock, so the filtering runs without holding
        // it.
        for (const auto &e : events())
            if (e.handle == handle) out.push_back(e);
        return out;
    }
    std::vector<std::vector<uint8_t>> reports() {
        std::lock_guard<std::mutex> l(mu_);
        return reports_;
    }
    // Counts from the first recorded event, as nothing here empties the list: with 2 events
    // already stored for a handle, waiting for one more takes n = 3.
    bool wait_events(uint8_t handle, size_t n) {
        return eventually([&] { return events_of(handle).size() >= n; });
    }

 private:
    // Guards both lists. It is not recursive, so code holding it must not call add(), events() or
    // reports().
    std::mutex mu_;
    std::vector<DdEvent> events_;
    std::vector<std::vector<uint8_t>> reports_;
};

}  // namespace nox_test
