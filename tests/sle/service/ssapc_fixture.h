// Helpers of the SSAP client service tests: the application's table that
// prints every callback as one line (client id, connection id, record
// fields, status) with the thread it ran on.
#pragma once

#include <stdarg.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sle_service_fixture.h"
#include "sle_ssap_client.h"

namespace sle_test {

// Gives each byte two hex digits, so {0x0a, 0xff} becomes "0aff". A null pointer gives "null"
// whatever n is, and a length of zero gives "-", so the field in a printed line is never blank and
// the two cases stay apart.
inline std::string hex_of(const uint8_t *p, size_t n) {
    if (p == nullptr) return "null";
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

// Static members stand in for the callbacks because the C table has no context argument; they all
// reach the one instance through get(). Calls are appended in the order they take the lock, and
// tests read them back as copies.
struct SsapcApp {
    struct Call {
        std::string line;
        std::string thread;
    };
    std::mutex mu;
    std::vector<Call> calls;

    static SsapcApp &get() {
        static SsapcApp *a = new SsapcApp;  // the service task may call while the process exits
        return *a;
    }
    // Formats before taking the lock, on the calling thread, which is also the thread whose name
    // is stored. Text past 255 characters is cut, so a long value can push the closing brace and
    // the status out of the line.
    static void add(const char *fmt, ...) __attribute__((format(printf, 1, 2))) {
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        auto &a = get();
        std::lock_guard<std::mutex> l(a.mu);
        a.calls.push_back({buf, current_thread()});
    }
    // Shared by the four callbacks that carry a handle and its value. The hex string is a
    // temporary that lives until add() returns, which keeps its c_str() valid while the line is
    // formatted.
    static void value(const char *name, uint8_t c, uint16_t conn, const ssapc_handle_value_t *v, uint32_t st) {
        add("%s %u %u {%u,%u,%u,%s} %u", name, c, conn, v->handle, v->type, v->data_len,
            hex_of(v->data, v->data_len).c_str(), st);
    }
    static ssapc_callbacks_t table() {
        ssapc_callbacks_t t{};
        t.find_structure_cb = [](uint8_t c, uint16_t conn, ssapc_find_service_result_t *r, uint32_t st) {
            // The UUID prints as its first two bytes when len is 2 and as all 16 for every other
            // len.
            add("find_structure %u %u {%u,%u,%s} %u", c, conn, r->start_hdl, r->end_hdl,
                hex_of(r->uuid.uuid, r->uuid.len == 2 ? 2 : 16).c_str(), st);
        };
        t.find_property_cb = [](uint8_t c, uint16_t conn, ssapc_find_property_result_t *r, uint32_t st) {
            // The descriptor types are one byte each, so the count is also the byte length given
            // to hex_of.
            add("find_property %u %u {%u,%#x,%u,%s} %u", c, conn, r->handle, r->operate_indication,
                r->descriptors_count, hex_of(r->descriptors_type, r->descriptors_count).c_str(), st);
        };
        t.find_structure_cmp_cb = [](uint8_t c, uint16_t conn, ssapc_find_structure_result_t *r, uint32_t st) {
            add("find_structure_cmp %u %u {%u,%u} %u", c, conn, r->type, r->uuid.len, st);
        };
        t.read_cfm_cb = [](uint8_t c, uint16_t conn, ssapc_handle_value_t *v, uint32_t st) {
            value("read_cfm", c, conn, v, st);
        };
        t.read_by_uuid_cmp_cb = [](uint8_t c, uint16_t conn, ssapc_read_by_uuid_cmp_result_t *r, uint32_t st) {
            add("read_by_uuid_cmp %u %u {%u,%u,%u,%u} %u", c, conn, r->uuid.len, r->type, r->start_hdl, r->end_hdl,
                st);
        };
        t.write_cfm_cb = [](uint8_t c, uint16_t conn, ssapc_handle_value_t *v, uint32_t st) {
            value("write_cfm", c, conn, v, st);
        };
        t.exchange_info_cb = [](uint8_t c, uint16_t conn, ssap_mtu_info_t *i, uint32_t st) {
            add("exchange_info %u %u {%u,%#x} %u", c, conn, i->mtu_size, i->version, st);
        };
        t.notification_cb = [](uint8_t c, uint16_t conn, ssapc_handle_value_t *v, uint32_t st) {
            value("notification", c, conn, v, st);
        };
        t.indication_cb = [](uint8_t c, uint16_t conn, ssapc_handle_value_t *v, uint32_t st) {
            value("indication", c, conn, v, st);
        };
        return t;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mu);
        calls.clear();
    }
    // Returns a copy made under the lock, so a test can compare it while further callbacks arrive.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> out;
        for (const auto &c : calls) out.push_back(c.line);
        return out;
    }
    // Has the same order as lines(), but each takes the lock by itself: entry i of both belongs to
    // one call as long as clear() does not run between them.
    std::vector<std::string> threads() {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> out;
        for (const auto &c : calls) out.push_back(c.thread);
        return out;
    }
};

}  // namespace sle_test
