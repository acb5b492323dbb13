// Helpers of the SSAP server service tests: the application's printing
// table (every callback as one line with its arguments and the thread it ran
// on), a module-6 table of the test that can stand in front of the layer's
// own slots, trees the tests build, and the stack's database read on the
// scheduler thread.
#pragma once

#include <stdarg.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sle_service_fixture.h"

#include "managers/nox_dm.h"
#include "srv/sle_srv_cm.h"
#include "srv/sle_srv_ota.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "sle_ota.h"

#include "sle_errcode.h"
#include "sle_ssap_server.h"
#include "ssap/ssaps_test_util.h"
#include "srv/sle_srv_ssap_server.h"
#include "ssap/cs_db.h"
#include "ssap/ssap_pdu.h"
#include "uapi_nox_ssap_server.h"

namespace sle_test {

// The application's ssaps_callbacks_t: one line per call.
struct SsapsApp {
    struct Call {
        std::string line;
        std::string thread;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;

    static SsapsApp &get() {
        static SsapsApp *a = new SsapsApp;  // the service task may call while the process exits
        return *a;
    }
    static void add(const char *fmt, ...) __attribute__((format(printf, 1, 2))) {
        char buf[160];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        auto &a = get();
        std::lock_guard<std::mutex> l(a.mu);
        a.calls.push_back({buf, current_thread()});
        a.cv.notify_all();
    }
    static void add_service(uint8_t id, const bt_uuid_t *uuid, uint16_t handle, uint32_t status) {
        add("add_service(%u,%u,%u,%#x)", id, uuid->len, handle, status);
    }
    static void add_property(uint8_t id, const bt_uuid_t *uuid, uint16_t service, uint16_t handle, uint32_t status) {
        add("add_property(%u,%u,%u,%u,%#x)", id, uuid->len, service, handle, status);
    }
    static void add_descriptor(uint8_t id, const bt_uuid_t *uuid, uint16_t service, uint16_t property, uint32_t status) {
        add("add_descriptor(%u,%u,%u,%u,%#x)", id, uuid->len, service, property, status);
    }
    static void start(uint8_t id, uint16_t handle, uint32_t status) { add("start(%u,%u,%#x)", id, handle, status); }
    static void delete_all(uint8_t id, uint32_t status) { add("delete_all(%u,%#x)", id, status); }
    // Requests: id, conn_id, handle, type, need_rsp, need_authorize, status
    // (the request id is left out: it is the stack's running counter).
    static void read(uint8_t id, uint16_t conn, const ssaps_req_read_t *r, uint32_t status) {
        add("read(%u,%#x,%u,%u,%u,%u,%u)", id, conn, r->handle, r->type, r->need_rsp, r->need_authorize, status);
        last_request_id().store(r->request_id);
    }
    static void read_by_uuid(uint8_t id, uint16_t conn, const ssaps_req_read_by_uuid_t *r, uint32_t status) {
        add("read_uuid(%u,%#x,%u,%u,%u,%u,%u,%u,%u)", id, conn, r->start_handle, r->end_handle, r->type,
            unsigned(r->uuid.uuid[14] | r->uuid.uuid[15] << 8), r->need_rsp, r->need_authorize, status);
    }
    static void write(uint8_t id, uint16_t conn, const ssaps_req_write_t *r, uint32_t status) {
        std::string hex;
        char b[4];
        for (uint16_t i = 0; i < r->length; ++i) {
            snprintf(b, sizeof b, "%02x", r->value[i]);
            hex += b;
        }
        add("write(%u,%#x,%u,%u,%u,%u,%s,%u)", id, conn, r->handle, r->type, r->need_rsp, r->need_authorize,
            hex.empty() ? "-" : hex.c_str(), status);
        last_request_id().store(r->request_id);
    }
    static void mtu(uint8_t id, uint16_t conn, const ssap_mtu_info_t *info, uint32_t status) {
        add("mtu(%u,%#x,%u,%#x,%u)", id, conn, info->mtu_size, info->version, status);
    }
    static void cfm(uint8_t id, uint16_t conn, uint32_t status, uint32_t reserved) {
        add("cfm(%u,%#x,%u,%u)", id, conn, status, reserved);
    }
    static std::atomic<uint16_t> &last_request_id() {
        static std::atomic<uint16_t> id{0};
        return id;
    }
    static ssaps_callbacks_t table() {
        ssaps_callbacks_t t{};
        t.add_service_cb = add_service;
        t.add_property_cb = add_property;
        t.add_descriptor_cb = add_descriptor;
        t.start_service_cb = start;
        t.delete_all_service_cb = delete_all;
        t.read_request_cb = read;
        t.read_by_uuid_request_cb = read_by_uuid;
        t.write_request_cb = write;
        t.mtu_changed_cb = mtu;
        t.indicate_cfm_cb = cfm;
        return t;
    }

    void clear() {
        std::lock_guard<std::mutex> l(mu);
        calls.clear();
    }
    std::vector<std::string> lines(const std::string &prefix = "") {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> out;
        for (const auto &c : calls) {
            if (c.line.rfind(prefix, 0) == 0) out.push_back(c.line);
        }
        return out;
    }
    std::vector<std::string> threads() {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> out;
        for (const auto &c : calls) out.push_back(c.thread);
        return out;
    }
    bool wait(const std::string &prefix, size_t n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, kWait, [&] {
            size_t k = 0;
            for (const auto &c : calls) k += c.line.rfind(prefix, 0) == 0;
            return k >= n;
        });
    }
};

// A module-6 table of the test in front of the layer's: every slot call is
// recorded with its thread; slots 0-3 go on to the layer's handlers unless
// the case keeps them (keep_start: the stack's start reports stop here).
struct FrontTable {
    struct Call {
        int slot;
        std::string thread;
    };
    std::mutex mu;
    std::vector<Call> calls;
    std::atomic<bool> forward{true};
    std::atomic<bool> keep_start{false};

    static FrontTable &get() {
        static FrontTable *t = new FrontTable;
        return *t;
    }
    template <int Slot>
    static void slot(void *record) {
        auto &t = get();
        {
            std::lock_guard<std::mutex> l(t.mu);
            t.calls.push_back({Slot, current_thread()});
        }
        if (!t.forward.load()) return;
        if constexpr (Slot == 0) btsrv_sle_add_service_cbk(record);
        if constexpr (Slot == 1) btsrv_sle_add_property_cbk(record);
        if constexpr (Slot == 2) btsrv_sle_add_descriptor_cbk(record);
        if constexpr (Slot == 3) {
            if (!t.keep_start.load()) btsrv_sle_start_service_cbk(record);
        }
    }
    static nox_ssaps_cbks_t table() {
        nox_ssaps_cbks_t t{};
        t.slot[0] = slot<0>;
        t.slot[1] = slot<1>;
        t.slot[2] = slot<2>;
        t.slot[3] = slot<3>;
        return t;
    }
    size_t count(int slot) {
        std::lock_guard<std::mutex> l(mu);
        size_t n = 0;
        for (const auto &c : calls) n += c.slot == slot;
        return n;
    }
    std::vector<Call> of() {
        std::lock_guard<std::mutex> l(mu);
        return calls;
    }
};

// A 16-bit SLE UUID, and a 16-byte one off the base.
inline bt_uuid_t uuid2(uint16_t v) { return ssaps_test::sle_uuid(v); }
inline bt_uuid_t uuid16(uint8_t seed) { return ssaps_test::custom_uuid(seed); }

inline ssaps_property_info_t property(const bt_uuid_t &uuid, uint32_t op, uint16_t perm, std::vector<uint8_t> *value) {
    ssaps_property_info_t p{};
    p.uuid = uuid;
    p.operate_indication = op;
    p.permissions = perm;
    p.value_len = value == nullptr ? 0 : uint16_t(value->size());
    p.value = value == nullptr ? nullptr : value->data();
    return p;
}
inline ssaps_desc_info_t descriptor(uint8_t type, uint32_t op, std::vector<uint8_t> *value) {
    ssaps_desc_info_t d{};
    d.uuid = uuid2(0x2902);
    d.type = type;
    d.operate_indication = op;
    d.permissions = 0;
    d.value_len = value == nullptr ? 0 : uint16_t(value->size());
    d.value = value == nullptr ? nullptr : value->data();
    return d;
}

// An item of the stack's database.
struct StackItem {
    uint16_t handle;
    uint8_t type;
    bt_uuid_t uuid;
    std::vector<uint8_t> value;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> descriptors;  // type, value
};
inline std::vector<StackItem> stack_items() {
    std::vector<StackItem> out;
    on_stack([&] {
        for (auto *i = cs::first_of<cs_item_t>(cs_protocol_service_item_get(CS_PROTOCOL_SSAP)); i != nullptr;
             i = cs::next_of(i)) {
            StackItem s{i->handle, i->item_type, i->uuid, {}, {}};
            if (i->value != nullptr) s.value.assign(i->value->value, i->value->value + i->value->length);
            for (auto *r = cs::first_of<cs_descriptor_ref_t>(&i->descriptors); r != nullptr; r = cs::next_of(r)) {
                std::vector<uint8_t> v;
                if (r->descriptor->value != nullptr) {
                    v.assign(r->descriptor->value->value, r->descriptor->value->value + r->descriptor->value->length);
                }
                s.descriptors.emplace_back(r->descriptor->type, v);
            }
            out.push_back(s);
        }
    });
    return out;
}
inline std::vector<std::pair<uint16_t, uint16_t>> stack_ranges() {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    on_stack([&] {
        for (auto *r = cs::first_of<cs_range_t>(cs_protocol_range_service_get(CS_PROTOCOL_SSAP)); r != nullptr;
             r = cs::next_of(r)) {
            out.emplace_back(r->first, r->last);
        }
    });
    return out;
}

// The fixture: SLE on against the simulator, the printing table registered.
class SsapsServiceTest : public SleServiceTest {
 protected:
    void SetUp() override {
        SleServiceTest::SetUp();
        SsapsApp::get().clear();
        const ssaps_callbacks_t t = SsapsApp::table();
        ASSERT_EQ(ssaps_register_callbacks(&t), 0u);
        start_sim();
        enable();
    }
    uint8_t server() {
        uint8_t id = 0;
        const bt_uuid_t app = uuid2(0x1234);
        EXPECT_EQ(ssaps_register_server(&app, &id), 0u);
        return id;
    }
    // A service with n properties, each with a CCC; its handle.
    uint16_t build(uint8_t id, const bt_uuid_t &uuid, int properties, bool with_ccc = true) {
        uint16_t service = 0;
        EXPECT_EQ(ssaps_add_service_sync(id, &uuid, true, &service), 0u);
        for (int i = 0; i < properties; ++i) {
            std::vector<uint8_t> v{uint8_t(i), 0x55};
            const auto p = property(uuid2(uint16_t(0x3000 + i)), 0x1F, 0, &v);
            uint16_t h = 0;
            EXPECT_EQ(ssaps_add_property_sync(id, service, &p, &h), 0u);
            if (with_ccc) {
                std::vector<uint8_t> ccc{0, 0};
                const auto d = descriptor(CS_DESCRIPTOR_CCC, 0x201, &ccc);
                EXPECT_EQ(ssaps_add_descriptor_sync(id, service, h, &d), 0u);
            }
        }
        return service;
    }
    // Starts and waits for the n-th start_service_cb.
    void start_and_wait(uint8_t id, uint16_t service, size_t nth, uint32_t answer = 0) {
        ASSERT_EQ(ssaps_start_service(id, service), answer);
        ASSERT_TRUE(SsapsApp::get().wait("start(", nth));
    }
};

// A server with one started service whose properties show what the stack
// does with a peer's accesses, and a peer connected through the connection
// service (its record) with an SSAP link; requests are injected as
// channel-10 records and the host's answers read from the controller.
class SsapsPeerTest : public SsapsServiceTest {
 protected:
    using Bytes = std::vector<uint8_t>;
    // Handles of the tree (service 0x1850 at 16).
    enum : uint16_t {
        kWriteOnly = 17,  // write command only
        kNoCmd = 18,      // read and write request, no write command
        kAuth = 19,       // write request, authentication needed
        kEnc = 20,        // read, encryption needed
        kPlain = 21,      // read, write command and request
        kHeld = 22,       // read, write command and request, held for the application
        kNotify = 23,     // read, write, notify, indicate, CCC
    };
    static constexpr uint16_t kLink = 1;
    static constexpr uint16_t kCompanyNew = 2;  // device type 5

    void SetUp() override {
        SsapsServiceTest::SetUp();
        id_ = server();
        uint16_t service = 0;
        const bt_uuid_t su = uuid2(0x1850);
        ASSERT_EQ(ssaps_add_service_sync(id_, &su, true, &service), 0u);
        struct P {
            uint32_t op;
            uint16_t perm;
        };
        const P props[] = {{0x02, 0}, {0x05, 0}, {0x04, 0x08}, {0x01, 0x04}, {0x07, 0}, {0x07, 0x10}, {0x1F, 0}};
        for (size_t i = 0; i < std::size(props); ++i) {
            std::vector<uint8_t> v{uint8_t(0x40 + i)};
            const auto p = property(uuid2(uint16_t(0x3001 + i)), props[i].op, props[i].perm, &v);
            uint16_t h = 0;
            ASSERT_EQ(ssaps_add_property_sync(id_, service, &p, &h), 0u);
            if (props[i].op & 0x08) {
                std::vector<uint8_t> ccc{0, 0};
                const auto d = descriptor(2, 0x201, &ccc);
                ASSERT_EQ(ssaps_add_descriptor_sync(id_, service, h, &d), 0u);
            }
        }
        start_and_wait(id_, service, 1);
    }

    static sle::sim::Address peer_of(uint16_t handle) { return {uint8_t(handle), 0x22, 0x33, 0x44, 0x55, 0x66}; }
    // A peer (peer_of(handle) unless given) connects on the handle: the
    // connection service makes its record, the stack its SSAP link. The
    // record's conn_id.
    void connect(uint16_t handle = kLink, uint16_t company = kCompanyNew, const sle::sim::Address *peer = nullptr) {
        sle::sim::Link l;
        l.handle = handle;
        l.role = 1;
        l.peer = peer != nullptr ? *peer : peer_of(handle);
        l.info.company_id = company;
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        ASSERT_TRUE(eventually([&] {
            bool ready = false;
            on_stack([&] {
                ready = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, handle) != nullptr &&
                        nox_device_link_get_dev_type(handle) >= 4;
            });
            sle_conn_node_t n{};
            return ready && sle_conn_node_copy_by_conn_id(handle, &n);
        }));
    }
    void inject(uint16_t handle, const Bytes &pdu) {
        Bytes f{0x0A, 0x00, uint8_t(pdu.size()), uint8_t(pdu.size() >> 8)};
        f.insert(f.end(), pdu.begin(), pdu.end());
        ASSERT_TRUE(ctrl().inject_record(handle, f));
    }
    // Channel-10 payloads the host wrote on the handle, in order.
    std::vector<Bytes> sent(uint16_t handle = kLink) {
        std::vector<Bytes> out;
        for (const Bytes &r : ctrl().written_records(handle))
            if (r.size() >= 4 && r[0] == 0x0A && r[1] == 0x00) out.emplace_back(r.begin() + 4, r.end());
        return out;
    }
    static Bytes read_req(uint16_t h, uint8_t type = 0) { return {0x08, 0x03, uint8_t(h), uint8_t(h >> 8), type}; }
    static Bytes write_req(uint16_t h, const Bytes &v, uint8_t type = 0) {
        Bytes b{0x0D, 0x23, uint8_t(h), uint8_t(h >> 8), type};
        b.insert(b.end(), v.begin(), v.end());
        return b;
    }
    static Bytes write_cmd(uint16_t h, const Bytes &v, uint8_t type = 0) {
        Bytes b{0x0C, 0x03, uint8_t(h), uint8_t(h >> 8), type};
        b.insert(b.end(), v.begin(), v.end());
        return b;
    }
    void set_security(uint16_t handle, uint8_t state) {
        on_stack([&] {
            nox_secu_link_t *rec = nox_dm_secu_link_find_by_handle(handle);
            ASSERT_NE(rec, nullptr);
            rec->status = state;
        });
    }
    uint8_t id_ = 0;
};

}  // namespace sle_test
