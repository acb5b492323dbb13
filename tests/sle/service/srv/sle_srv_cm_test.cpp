// The connection service in one process: the connection list with its lock
// and locked accessors, the application functions' checks, the tables,
// links a simulated peer starts, and pairing: the pairing functions' checks,
// the security manager's events raised on the scheduler thread, and the
// wiping of key material.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "sle_service_fixture.h"

#include "nox_driver_io.h"
#include "os/btos.h"
#include "sle_connection_manager.h"
#include "sle_errcode.h"
#include "managers/nox_dm.h"
#include "nox_database.h"
#include "sm/nox_sm.h"
#include "srv/sle_srv_cm.h"

namespace sle_test {
namespace {

constexpr sle_addr_t kPeerA{0, {1, 2, 3, 4, 5, 6}};
constexpr sle_addr_t kPeerB{1, {7, 8, 9, 10, 11, 12}};

// The list alone, without a stack: the accessors read and write the record
// they find, and give false without one.
TEST(ConnectionList, LockedAccessors) {
    sle_conn_node_t *a = create_conn_node_by_addr(&kPeerA);
    sle_conn_node_t *b = create_conn_node_by_addr(&kPeerB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->conn_id = 3;
    b->conn_id = 4;

    sle_conn_node_t copy{};
    ASSERT_TRUE(sle_conn_node_copy_by_conn_id(4, &copy));
    EXPECT_EQ(memcmp(&copy, b, sizeof copy), 0);
    ASSERT_TRUE(sle_conn_node_copy_by_addr(&kPeerA, &copy));
    EXPECT_EQ(copy.conn_id, 3);
    sle_addr_t other_type = kPeerA;
    other_type.type = 1;
    EXPECT_FALSE(sle_conn_node_copy_by_addr(&other_type, &copy));
    EXPECT_EQ(get_conn_id_by_addr_only(other_type.addr), 3);
    EXPECT_EQ(get_conn_id_by_addr_only(kPeerB.addr), 4);

    uint8_t state = 0xEE;
    EXPECT_TRUE(sle_conn_qos_state_set(4, 2));
    ASSERT_TRUE(sle_conn_qos_state_get(4, &state));
    EXPECT_EQ(state, 2);
    EXPECT_EQ(a->qos_state, 0);
    EXPECT_TRUE(sle_conn_pair_state_set_by_addr(&kPeerA, 3));
    ASSERT_TRUE(sle_conn_pair_state_get_by_conn_id(3, &state));
    EXPECT_EQ(state, 3);
    EXPECT_TRUE(sle_conn_pair_state_set_by_conn_id(4, 2));
    ASSERT_TRUE(sle_conn_pair_state_get_by_addr(&kPeerB, &state));
    EXPECT_EQ(state, 2);

    sle_delete_conn_node(a);
    state = 0xEE;
    EXPECT_FALSE(sle_conn_qos_state_set(3, 1));
    EXPECT_FALSE(sle_conn_qos_state_get(3, &state));
    EXPECT_FALSE(sle_conn_pair_state_set_by_addr(&kPeerA, 2));
    EXPECT_FALSE(sle_conn_pair_state_get_by_conn_id(3, &state));
    EXPECT_FALSE(sle_conn_node_copy_by_conn_id(3, &copy));
    EXPECT_EQ(state, 0xEE);
    EXPECT_EQ(get_conn_id_by_addr_only(kPeerA.addr), SLE_CONN_ID_NONE);
    sle_delete_all_remote_device();
    EXPECT_EQ(get_conn_node_list(), nullptr);
}

// Records made and deleted on one thread while others read and write them
// through the accessors (run under tsan and asan).
TEST(ConnectionList, AccessorsWhileRecordsComeAndGo) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> hits{0};
    std::thread maker([&] {
        for (int i = 0; i < 2000; ++i) {
            sle_conn_node_t *n = create_conn_node_by_addr(&kPeerA);
            ASSERT_NE(n, nullptr);
            {
                std::lock_guard<std::mutex> guard(sle_cm::list_lock());
                n->conn_id = 7;
                n->conn_state = 1;
            }
            sle_delete_conn_node(n);
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop.load()) {
            sle_conn_node_t copy{};
            uint8_t state = 0;
            if (sle_conn_node_copy_by_conn_id(7, &copy)) hits.fetch_add(1);
            if (sle_conn_qos_state_get(7, &state)) {
                EXPECT_LE(state, 2);
            }
            (void)get_conn_id_by_addr_only(kPeerA.addr);
            (void)check_all_conn_node_disconnect();
        }
    });
    std::thread writer([&] {
        while (!stop.load()) {
            sle_conn_qos_state_set(7, 2);
            sle_conn_pair_state_set_by_addr(&kPeerA, 2);
        }
    });
    maker.join();
    reader.join();
    writer.join();
    EXPECT_EQ(get_conn_node_list(), nullptr);
}

// --- The service against a simulated controller -------------------------

// Every call of the tables' slots, as one line: "S<slot> t<table> <thread>
// <arguments>".
struct CmCalls {
    std::mutex mu;
    std::vector<std::string> lines;

    static CmCalls &get() {
        static CmCalls *c = new CmCalls;  // the service task may call while the process exits
        return *c;
    }
    static std::string hex(const uint8_t *p, size_t n) { return nox_driver::hex(p, n); }
    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        char buf[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        std::lock_guard<std::mutex> l(mu);
        lines.push_back(buf);
    }
    std::vector<std::string> starting(const std::string &prefix) {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> out;
        for (const auto &s : lines) {
            if (s.rfind(prefix, 0) == 0) out.push_back(s);
        }
        return out;
    }
    bool wait(const std::string &prefix, size_t n) {
        return eventually([&] { return starting(prefix).size() >= n; });
    }
};

template <int T>
struct Table {
    static void s0(uint16_t conn_id, const sle_addr_t *addr, uint8_t conn_state, uint8_t pair_state, uint8_t reason) {
        CmCalls::get().add("S0 t%d %s %u %u:%s %u %u %u", T, current_thread().c_str(), conn_id, addr->type,
                           CmCalls::hex(addr->addr, 6).c_str(), conn_state, pair_state, reason);
    }
    static void s5(uint16_t conn_id, int8_t rssi, uint32_t status) {
        CmCalls::get().add("S5 t%d %s %u %d %x", T, current_thread().c_str(), conn_id, rssi, status);
    }
    static void s7(uint16_t conn_id, uint32_t status, const sle_set_phy_t *p) {
        CmCalls::get().add("S7 t%d %s %u %x %s", T, current_thread().c_str(), conn_id, status,
                           CmCalls::hex(reinterpret_cast<const uint8_t *>(p), sizeof *p).c_str());
    }
    static void s3(uint16_t conn_id, const sle_addr_t *addr, uint32_t status, const sle_auth_info_t *info) {
        const std::string i = info == nullptr ? std::string("null")
                                              : CmCalls::hex(reinterpret_cast<const uint8_t *>(info), sizeof *info);
        CmCalls::get().add("S3 t%d %s %u %u:%s %x %s", T, current_thread().c_str(), conn_id, addr->type,
                           CmCalls::hex(addr->addr, 6).c_str(), status, i.c_str());
    }
    static void s4(uint16_t conn_id, const sle_addr_t *addr, uint32_t status) {
        CmCalls::get().add("S4 t%d %s %u %u:%s %x", T, current_thread().c_str(), conn_id, addr->type,
                           CmCalls::hex(addr->addr, 6).c_str(), status);
    }
    static void s8(const sle_addr_t *addr, uint32_t status) {
        CmCalls::get().add("S8 t%d %s %u:%s %x", T, current_thread().c_str(), addr->type,
                           CmCalls::hex(addr->addr, 6).c_str(), status);
    }
    static sle_connection_callbacks_t get(bool with_slot0 = true) {
        sle_connection_callbacks_t t{};
        if (with_slot0) t.connect_state_changed_cb = s0;
        t.auth_complete_cb = s3;
        t.pair_complete_cb = s4;
        t.read_rssi_cb = s5;
        t.set_phy_cb = s7;
        t.pair_remove_cb = s8;
        return t;
    }
};

const sle::sim::Address kSimPeer{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

class CmServiceTest : public SleServiceTest {
 protected:
    void SetUp() override {
        SleServiceTest::SetUp();
        const sle_connection_callbacks_t t = Table<0>::get();
        ASSERT_EQ(sle_connection_register_callbacks(&t), 0u);
    }
    void TearDown() override {
        SleServiceTest::TearDown();
        for (uint16_t id = 1; id < 8; ++id) sle_connection_unregister_multi_callbacks(id);
    }
    // A peer connects to this host: link handle h, peer address byte 0 = h.
    void peer_connects(uint16_t h, uint8_t peer_type = 0) {
        sle::sim::Link l;
        l.handle = h;
        l.role = 1;
        l.peer = kSimPeer;
        l.peer[0] = uint8_t(h);
        l.peer_type = peer_type;
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
    }
    static sle_addr_t peer_addr(uint16_t h) {
        sle_addr_t a{0, {}};
        memcpy(a.addr, kSimPeer.data(), 6);
        a.addr[0] = uint8_t(h);
        return a;
    }
    // A record not connected, with conn_id h (as a key recovery leaves one).
    void idle_record(uint16_t h) {
        const sle_addr_t a = peer_addr(h);
        ASSERT_TRUE(on_service_task([&] {
            sle_conn_node_t *n = create_conn_node_by_addr(&a);
            ASSERT_NE(n, nullptr);
            std::lock_guard<std::mutex> g(sle_cm::list_lock());
            n->conn_id = h;
        }));
    }
    // Each call gives its result and logs its line once.
    struct GuardCase {
        const char *line;
        std::function<uint32_t()> call;
        uint32_t result;
    };
    static void expect_guards(const std::vector<GuardCase> &cases) {
        for (const GuardCase &c : cases) {
            const size_t lines = LogCapture::get().count(c.line);
            EXPECT_EQ(c.call(), c.result) << c.line;
            EXPECT_EQ(LogCapture::get().count(c.line), lines + 1) << c.line;
        }
    }
    // The commands the connection functions send.
    size_t cm_commands() {
        size_t n = 0;
        for (uint16_t op : {0x1401, 0x1403, 0x1807, 0x1806, 0x180A, 0x1804, 0x180C, 0x1811}) n += commands(op);
        return n;
    }
};

// Before enable_sle, and after disable_sle: every function that needs SLE on
// refuses before any other check, and nothing reaches the controller.
TEST_F(CmServiceTest, NotEnabled) {
    start_sim();
    enable();
    disable();
    const size_t before = cm_commands();
    const sle_addr_t a = peer_addr(5);
    const sle_connection_param_update_t up{5, 0x20, 0x20, 0, 0x1F4};
    const sle_default_connect_param_t def{};
    const sle_set_phy_t phy{};
    const std::vector<std::pair<const char *, std::function<uint32_t()>>> calls = {
        {"connect", [&] { return sle_connect_remote_device(&a); }},
        {"connect null", [] { return sle_connect_remote_device(nullptr); }},
        {"disconnect", [&] { return sle_disconnect_remote_device(&a); }},
        {"update", [&] { return sle_update_connect_param(&up); }},
        {"rssi", [] { return sle_read_remote_device_rssi(5); }},
        {"acb", [] { return sle_set_acb_evt_param(5, 1, 1); }},
        {"phy", [&] { return sle_set_phy_param(5, &phy); }},
        {"phy null", [] { return sle_set_phy_param(5, nullptr); }},
        {"mcs", [] { return sle_set_mcs(5, 1); }},
        {"data len", [] { return sle_set_data_len(5, 100); }},
        {"defaults", [&] { return sle_default_connection_param_set(&def); }},
    };
    for (const auto &[name, call] : calls) EXPECT_EQ(call(), SLE_ERR_NOT_ENABLED) << name;
    // These never look at the state.
    EXPECT_EQ(sle_disconnect_all_remote_device(), 0u);
    const sle_connection_callbacks_t t = Table<0>::get();
    EXPECT_EQ(sle_connection_register_callbacks(&t), 0u);
    EXPECT_EQ(cm_commands(), before);
}

// With SLE on: a null argument, a conn_id or address without a record, and a
// record not connected, each with its line and nothing sent.
TEST_F(CmServiceTest, Guards) {
    start_sim();
    enable();
    idle_record(9);
    const size_t before = cm_commands();
    const sle_addr_t none = peer_addr(7);
    const sle_set_phy_t phy{};
    expect_guards({
        {"sle connect remote addr pointer is null.", [] { return sle_connect_remote_device(nullptr); },
         SLE_ERR_NULL_POINTER},
        {"sle disconnect remote addr pointer is null.", [] { return sle_disconnect_remote_device(nullptr); },
         SLE_ERR_NULL_POINTER},
        {"sle connect param update pointer is null.", [] { return sle_update_connect_param(nullptr); },
         SLE_ERR_NULL_POINTER},
        {"[sle private connection param set]failed, param is NULL.",
         [] { return sle_default_connection_param_set(nullptr); }, SLE_ERR_NULL_POINTER},
        {"[set_phy]failed, param is NULL.", [] { return sle_set_phy_param(7, nullptr); }, SLE_ERR_NULL_POINTER},
        {"not exit.", [&] { return sle_disconnect_remote_device(&none); }, SLE_ERR_WRONG_STATE},
        {"connect param update failed, conn(7) not exit.",
         [] {
             const sle_connection_param_update_t up{7, 1, 2, 3, 4};
             return sle_update_connect_param(&up);
         },
         SLE_ERR_WRONG_STATE},
        {"conn(9) not connected.",
         [] {
             const sle_connection_param_update_t up{9, 1, 2, 3, 4};
             return sle_update_connect_param(&up);
         },
         SLE_ERR_WRONG_STATE},
        {"[set_phy]failed, conn(7) not exit.", [&] { return sle_set_phy_param(7, &phy); }, SLE_ERR_WRONG_STATE},
        {"[set_phy]failed, conn not establish state 0.", [&] { return sle_set_phy_param(9, &phy); },
         SLE_ERR_WRONG_STATE},
        {"[sle_set_mcs]failed, conn(7) not exit.", [] { return sle_set_mcs(7, 1); }, SLE_ERR_WRONG_STATE},
        {"[sle_set_mcs]failed, conn not establish state 0.", [] { return sle_set_mcs(9, 1); }, SLE_ERR_WRONG_STATE},
        {"[sle_set_data_len]failed, conn(7) not exit.", [] { return sle_set_data_len(7, 1); }, SLE_ERR_WRONG_STATE},
        {"[sle_set_data_len]failed, conn not establish state 0.", [] { return sle_set_data_len(9, 1); },
         SLE_ERR_WRONG_STATE},
        {"read remote rssi failed, conn(7) not exit.", [] { return sle_read_remote_device_rssi(7); },
         SLE_ERR_WRONG_STATE},
        {"read remote rssi failed, conn not establish state 0.", [] { return sle_read_remote_device_rssi(9); },
         SLE_ERR_WRONG_STATE},
        {"[set_acb_evt_param]failed, conn(7) not exit.", [] { return sle_set_acb_evt_param(7, 1, 1); },
         SLE_ERR_WRONG_STATE},
        {"[set_acb_evt_param]failed, conn not establish state 0.", [] { return sle_set_acb_evt_param(9, 1, 1); },
         SLE_ERR_WRONG_STATE},
    });
    EXPECT_EQ(sle_customize_max_pwr(1, 2), SLE_ERR_NOT_SUPPORTED);
    EXPECT_EQ(cm_commands(), before);
}

// A peer connects: slot 0 of every table, on the service task, in
// registration order; a table without slot 0 is skipped; registering app id
// 0 again keeps its place and only the new table is called.
TEST_F(CmServiceTest, TablesHearAConnectionInRegistrationOrder) {
    start_sim();
    enable();
    uint16_t id1 = 0, id2 = 0;
    const sle_connection_callbacks_t t1 = Table<1>::get(), t2 = Table<2>::get(false);
    ASSERT_EQ(sle_connection_register_multi_callbacks(&t1, &id1), 0u);
    ASSERT_EQ(sle_connection_register_multi_callbacks(&t2, &id2), 0u);
    EXPECT_EQ(id1, 1);
    EXPECT_EQ(id2, 2);
    const sle_connection_callbacks_t t3 = Table<3>::get();
    ASSERT_EQ(sle_connection_register_callbacks(&t3), 0u);  // app id 0 again
    peer_connects(5);
    ASSERT_TRUE(CmCalls::get().wait("S0 ", 2));
    const std::string addr = CmCalls::hex(peer_addr(5).addr, 6);
    EXPECT_EQ(CmCalls::get().starting("S0 "),
              (std::vector<std::string>{"S0 t3 btsrv_task 5 0:" + addr + " 1 1 0", "S0 t1 btsrv_task 5 0:" + addr + " 1 1 0"}));
    sle_conn_node_t n{};
    ASSERT_TRUE(sle_conn_node_copy_by_conn_id(5, &n));
    EXPECT_EQ(n.conn_state, 1);
    EXPECT_EQ(n.pair_state, 1);
    // Connecting to a connected peer sends nothing.
    const size_t creates = commands(0x1401);
    const sle_addr_t a = peer_addr(5);
    EXPECT_EQ(sle_connect_remote_device(&a), 0u);
    EXPECT_TRUE(LogCapture::get().wait("already connected."));
    EXPECT_EQ(commands(0x1401), creates);
}

// Ids are never handed out twice, 0 never by the multi registration, a null
// id place is refused (no entry), and with no table left the first id after
// an enable is 1.
TEST_F(CmServiceTest, ApplicationIds) {
    start_sim();
    enable();
    const sle_connection_callbacks_t t = Table<1>::get();
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_EQ(sle_connection_register_multi_callbacks(&t, &a), 0u);
    ASSERT_EQ(sle_connection_register_multi_callbacks(&t, &b), 0u);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    disable();
    enable();
    // Both still live: the next id is neither of theirs.
    ASSERT_EQ(sle_connection_register_multi_callbacks(&t, &c), 0u);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(sle_connection_unregister_multi_callbacks(7), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(sle_connection_register_multi_callbacks(&t, nullptr), SLE_ERR_NULL_POINTER);
    for (uint16_t id : {a, b, c}) EXPECT_EQ(sle_connection_unregister_multi_callbacks(id), 0u);
    EXPECT_EQ(sle_connection_unregister_multi_callbacks(4), SLE_ERR_INVALID_PARAM);  // the null place made none
    disable();
    enable();
    ASSERT_EQ(sle_connection_register_multi_callbacks(&t, &a), 0u);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(sle_connection_unregister_multi_callbacks(a), 0u);
    // App id 0 is removable too; then a single registration adds it again.
    EXPECT_EQ(sle_connection_unregister_multi_callbacks(0), 0u);
    const sle_connection_callbacks_t t0 = Table<0>::get();
    EXPECT_EQ(sle_connection_register_callbacks(&t0), 0u);
}

// The 21st peer gets no record and reaches no table.
TEST_F(CmServiceTest, TwentyFirstPeer) {
    start_sim();
    enable();
    for (uint16_t h = 1; h <= SLE_CONN_NODE_MAX; ++h) peer_connects(h);
    ASSERT_TRUE(CmCalls::get().wait("S0 ", SLE_CONN_NODE_MAX));
    peer_connects(21);
    EXPECT_TRUE(LogCapture::get().wait("sle connect remote create conn node failed."));
    EXPECT_EQ(LogCapture::get().count("conn node count limit"), 1u);
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(CmCalls::get().starting("S0 ").size(), SLE_CONN_NODE_MAX);
    EXPECT_EQ(get_conn_id_by_addr_only(peer_addr(21).addr), SLE_CONN_ID_NONE);
}

// Message types that nothing handles are logged (and nothing is freed).
TEST_F(CmServiceTest, UnhandledMessageTypes) {
    start_sim();
    enable();
    for (uint32_t type : {9u, 11u}) {
        ASSERT_EQ(btsrv_send_simple_msg(BTSRV_MSG_SLE_CONNECTION, type, 0x1234, 0, 0), 0u);
    }
    EXPECT_TRUE(LogCapture::get().wait("unhandled msg id 9"));
    EXPECT_TRUE(LogCapture::get().wait("unhandled msg id b"));
}

// RSSI and PHY reach slots 5 and 7; a refused RSSI read and a PHY answer
// with a failure status come back as the layer's codes.
TEST_F(CmServiceTest, RssiAndPhyAnswers) {
    sle::sim::Settings s;
    s.rssi = -33;
    start_sim({}, s);
    enable();
    peer_connects(5);
    ASSERT_TRUE(CmCalls::get().wait("S0 ", 1));
    ASSERT_EQ(sle_read_remote_device_rssi(5), 0u);
    ASSERT_TRUE(CmCalls::get().wait("S5 ", 1));
    EXPECT_EQ(CmCalls::get().starting("S5 ")[0], "S5 t0 btsrv_task 5 -33 0");
    ctrl().on(0x180C).refuse_complete(0x02);
    ASSERT_EQ(sle_read_remote_device_rssi(5), 0u);
    ASSERT_TRUE(CmCalls::get().wait("S5 ", 2));
    EXPECT_EQ(CmCalls::get().starting("S5 ")[1], "S5 t0 btsrv_task 5 0 80006004");

    const sle_set_phy_t phy{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(sle_set_phy_param(5, &phy), 0u);
    ASSERT_TRUE(CmCalls::get().wait("S7 ", 1));
    EXPECT_EQ(CmCalls::get().starting("S7 ")[0].substr(0, 23), "S7 t0 btsrv_task 5 0 01");
}

// A full service queue: the PHY answer's post fails, its line is logged and
// its copy freed (LSan); after the queue drains the next answer arrives.
TEST_F(CmServiceTest, FullServiceQueueDropsThePhyAnswer) {
    start_sim();
    enable();
    peer_connects(5);
    ASSERT_TRUE(CmCalls::get().wait("S0 ", 1));
    ASSERT_TRUE(hold_.hold());
    while (btsrv_send_simple_msg(kTestModule, 0, 0, 0, 0) == 0) {
    }
    const sle_set_phy_t phy{1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(sle_set_phy_param(5, &phy), 0u);
    EXPECT_TRUE(LogCapture::get().wait("set phy send bt_service msg failed."));
    hold_.release();
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_TRUE(CmCalls::get().starting("S7 ").empty());
    ASSERT_EQ(sle_set_phy_param(5, &phy), 0u);
    EXPECT_TRUE(CmCalls::get().wait("S7 ", 1));
}

// ---- Pairing and keys --------------------------------------------------

constexpr uint8_t kPattern[16] = {0x5A, 0xC3, 0x11, 0xE7, 0x42, 0x9B, 0x06, 0xD8,
                                  0x73, 0x2F, 0xB4, 0x68, 0x1D, 0xA9, 0x35, 0xF0};

// Blocks freed (btos_free and bt_os_free) that still hold the key pattern.
struct PatternWatch {
    static std::atomic<int> &hits() {
        static std::atomic<int> *h = new std::atomic<int>{0};
        return *h;
    }
    static void hook(const void *block) {
        const size_t n = malloc_usable_size(const_cast<void *>(block));
        const auto *b = static_cast<const uint8_t *>(block);
        if (n >= sizeof kPattern && std::search(b, b + n, std::begin(kPattern), std::end(kPattern)) != b + n) {
            hits().fetch_add(1);
        }
    }
    PatternWatch() {
        hits() = 0;
        btos_set_free_hook_for_test(&hook);
    }
    ~PatternWatch() { btos_set_free_hook_for_test(nullptr); }
};

class PairServiceTest : public CmServiceTest {
 protected:
    // A connected peer at handle h.
    void connected(uint16_t h) {
        const size_t before = CmCalls::get().starting("S0 ").size();
        peer_connects(h);
        ASSERT_TRUE(CmCalls::get().wait("S0 ", before + 1));
    }
    static nox_sm_auth_result_t auth(uint16_t h, uint8_t status, const uint8_t *key = kPattern) {
        nox_sm_auth_result_t r{};
        r.conn_handle = h;
        r.peer = peer_addr(h);
        r.status = status;
        memcpy(r.link_key, key, 16);
        r.crypt = 2;
        r.key_deriv = 1;
        r.integr_chk = 1;
        r.bond = 1;
        return r;
    }
    static nox_sm_pair_status_t pair_status(uint16_t h, uint8_t status) {
        nox_sm_pair_status_t r{};
        r.conn_handle = h;
        r.peer = peer_addr(h);
        r.status = status;
        return r;
    }
    // Raises a security event on the scheduler thread, then lets the service
    // task handle what it posted.
    template <typename Record>
    void raise(uint8_t event, Record r) {
        ASSERT_TRUE(on_stack([&] { nox_sm_exter_cbk(event, &r); }));
        ASSERT_TRUE(on_service_task([] {}));
    }
    // The stored key of the peer at handle h, as hex ("none").
    static std::string stored(uint16_t h) {
        nox_sm_key_t k[NOX_KEY_SLOTS] = {};
        uint8_t n = 0;
        nox_get_sm_keys(k, &n);
        const sle_addr_t a = peer_addr(h);
        for (uint8_t i = 0; i < n; ++i) {
            if (memcmp(k[i].peer_addr, a.addr, 6) == 0) {
                return CmCalls::hex(k[i].link_key, 16) + " " + std::to_string(k[i].crypt) + " " +
                       std::to_string(k[i].key_deriv) + " " + std::to_string(k[i].integr_chk);
            }
        }
        return "none";
    }
    static uint8_t pair_state(uint16_t h) {
        uint8_t state = 0;
        EXPECT_TRUE(sle_conn_pair_state_get_by_conn_id(h, &state));
        return state;
    }
    static std::string addr_hex(uint16_t h) { return CmCalls::hex(peer_addr(h).addr, 6); }
};

// Before enable_sle and after disable_sle: every pairing function refuses
// with SLE_ERR_NOT_ENABLED; a key list is checked first, then refused too.
TEST_F(PairServiceTest, NotEnabled) {
    start_sim();
    enable();
    disable();
    const sle_addr_t a = peer_addr(5);
    sle_addr_t list[4] = {};
    uint16_t num = 4;
    uint8_t state = 0;
    const sle_smp_key_t key{a, {}, {}, 0};
    const std::vector<std::pair<const char *, std::function<uint32_t()>>> calls = {
        {"pair", [&] { return sle_pair_remote_device(&a); }},
        {"pair null", [] { return sle_pair_remote_device(nullptr); }},
        {"remove", [&] { return sle_remove_paired_remote_device(&a); }},
        {"remove all", [] { return sle_remove_all_pairs(); }},
        {"pair state", [&] { return sle_get_pair_state(&a, &state); }},
        {"paired num", [&] { return sle_get_paired_devices_num(&num); }},
        {"paired", [&] { return sle_get_paired_devices(list, &num); }},
        {"bonded", [&] { return sle_get_bonded_devices(list, &num); }},
        {"smp keys", [&] { return sle_set_smp_keys(&key, 1); }},
    };
    for (const auto &[name, call] : calls) EXPECT_EQ(call(), SLE_ERR_NOT_ENABLED) << name;
    EXPECT_TRUE(LogCapture::get().wait("set smp keys fail, sle is not enabled."));
    EXPECT_EQ(sle_set_smp_keys(nullptr, 1), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(sle_set_smp_keys(&key, 0), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(LogCapture::get().count("set smp keys fail, there is no key"), 2u);
}

// With SLE on: null arguments, an address without a record or whose record
// is not connected (no pairing starts), the paired list's capacity.
TEST_F(PairServiceTest, Guards) {
    start_sim();
    enable();
    idle_record(9);
    const sle_addr_t idle = peer_addr(9);
    const sle_addr_t none = peer_addr(7);
    sle_addr_t list[4] = {};
    uint16_t num = 4;
    uint8_t state = 0;
    expect_guards({
        {"sle pair remote addr pointer is null.", [] { return sle_pair_remote_device(nullptr); }, SLE_ERR_NULL_POINTER},
        {"sle remove pair remote addr pointer is null.", [] { return sle_remove_paired_remote_device(nullptr); },
         SLE_ERR_NULL_POINTER},
        {"sle get pair state pointer is null.", [&] { return sle_get_pair_state(nullptr, &state); },
         SLE_ERR_NULL_POINTER},
        {"sle get pair state pointer is null.", [&] { return sle_get_pair_state(&none, nullptr); },
         SLE_ERR_NULL_POINTER},
        {"sle get paired device pointer is null.", [] { return sle_get_paired_devices_num(nullptr); },
         SLE_ERR_NULL_POINTER},
        {"sle get paired device pointer is null.", [&] { return sle_get_paired_devices(nullptr, &num); },
         SLE_ERR_NULL_POINTER},
        {"sle get paired device pointer is null.", [&] { return sle_get_paired_devices(list, nullptr); },
         SLE_ERR_NULL_POINTER},
        {"sle get bonded device pointer is null.", [&] { return sle_get_bonded_devices(nullptr, &num); },
         SLE_ERR_NULL_POINTER},
        {"sle get bonded device pointer is null.", [&] { return sle_get_bonded_devices(list, nullptr); },
         SLE_ERR_NULL_POINTER},
        {"remote 0x7:**:**:**:0x55:0x66 not exit.", [&] { return sle_pair_remote_device(&none); },
         SLE_ERR_WRONG_STATE},
        {"remote 0x9:**:**:**:0x55:0x66 not connected. please connect first.",
         [&] { return sle_pair_remote_device(&idle); }, SLE_ERR_WRONG_STATE},
        {"remote 0x7:**:**:**:0x55:0x66 not exit.", [&] { return sle_get_pair_state(&none, &state); },
         SLE_ERR_WRONG_STATE},
    });
    ASSERT_TRUE(on_stack([] {}));
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_TRUE(CmCalls::get().starting("S3 ").empty()) << "a pairing started";
    EXPECT_EQ(LogCapture::get().count("sm pairing start"), 0u);

    // Nothing paired: 0 and *num 0, the list untouched.
    sle_addr_t marked[2];
    memset(marked, 0xEE, sizeof marked);
    num = 2;
    EXPECT_EQ(sle_get_paired_devices(marked, &num), 0u);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(std::count(reinterpret_cast<uint8_t *>(marked), reinterpret_cast<uint8_t *>(marked + 2), 0xEE),
              int(sizeof marked));
    // Two paired, room for one: SLE_ERR_LIMIT and *num unchanged; room for
    // two: both, from the list's head.
    connected(3);
    connected(4);
    raise(3, pair_status(3, 0));
    raise(3, pair_status(4, 0));
    uint16_t n = 0;
    EXPECT_EQ(sle_get_paired_devices_num(&n), 0u);
    EXPECT_EQ(n, 2u);
    num = 1;
    EXPECT_EQ(sle_get_paired_devices(marked, &num), SLE_ERR_LIMIT);
    EXPECT_EQ(num, 1u);
    EXPECT_TRUE(LogCapture::get().wait("input space is 1 required 2"));
    num = 2;
    EXPECT_EQ(sle_get_paired_devices(marked, &num), 0u);
    EXPECT_EQ(num, 2u);
    const sle_addr_t three_four[2] = {peer_addr(3), peer_addr(4)};
    EXPECT_EQ(memcmp(marked, three_four, sizeof marked), 0);
    // Pairing a paired link only encrypts: the state stays 3.
    const sle_addr_t three = peer_addr(3);
    EXPECT_EQ(sle_pair_remote_device(&three), 0u);
    EXPECT_TRUE(LogCapture::get().wait("remote 0x3:**:**:**:0x55:0x66 already paired, start encrypting"));
    EXPECT_EQ(pair_state(3), 3);
}

// Two keys read 27 bytes apart (their spare bytes differ) reach the
// security manager as paired records; nothing is stored, no record of the
// service changes.
TEST_F(PairServiceTest, KeysHandedOverAreReadAtTheirStride) {
    start_sim();
    enable();
    sle_smp_key_t keys[2] = {};
    for (uint8_t i = 0; i < 2; ++i) {
        keys[i].addr = peer_addr(uint16_t(20 + i));
        for (uint8_t j = 0; j < 16; ++j) keys[i].key[j] = uint8_t(0x10 * (i + 1) + j);
        keys[i].algo[0] = uint8_t(1 + i);
        keys[i].algo[1] = uint8_t(3 + i);
        keys[i].algo[2] = uint8_t(i);
        keys[i].reserved = uint8_t(0x77 + i);
    }
    EXPECT_EQ(sle_set_smp_keys(keys, 2), 0u);
    for (uint8_t i = 0; i < 2; ++i) {
        nox_secu_link_t r{};
        bool found = false;
        ASSERT_TRUE(on_stack([&] {
            const nox_secu_link_t *l = nox_dm_secu_link_find_by_rmt_addr(keys[i].addr.addr);
            if (l != nullptr) {
                found = true;
                r = *l;
            }
        }));
        ASSERT_TRUE(found) << int(i);
        EXPECT_EQ(r.status, 5) << int(i);
        EXPECT_EQ(r.peer_addr.type, keys[i].addr.type);
        EXPECT_EQ(memcmp(r.link_key, keys[i].key, 16), 0) << int(i);
        EXPECT_EQ(r.algo[0], keys[i].algo[0]);
        EXPECT_EQ(r.algo[2], keys[i].algo[1]);
        EXPECT_EQ(r.integr_chk, keys[i].algo[2]);
    }
    EXPECT_EQ(stored(20), "none");
    EXPECT_EQ(get_conn_node_list(), nullptr);
}

// The security manager's events, raised on the scheduler thread: what the
// store, the record and the tables get.
TEST_F(PairServiceTest, SecurityEvents) {
    start_sim();
    enable();
    const std::string key = CmCalls::hex(kPattern, 16);
    const std::string a5 = addr_hex(5);
    // Authentication complete, success: the key is saved and slot 3 hears it.
    connected(5);
    raise(2, auth(5, 0));
    EXPECT_EQ(stored(5), key + " 2 1 1");
    EXPECT_EQ(CmCalls::get().starting("S3 ").back(), "S3 t0 btsrv_task 5 0:" + a5 + " 0 " + key + "02010101");
    sle_conn_node_t n{};
    ASSERT_TRUE(sle_conn_node_copy_by_conn_id(5, &n));
    EXPECT_EQ(memcmp(n.link_key, kPattern, 16), 0);
    EXPECT_EQ(pair_state(5), 1);
    // Encryption complete: 3 and slot 4 hears 0; a failed one: 1 and
    // SLE_ERR_PAIR_FAIL. The key stays either way.
    raise(3, pair_status(5, 0));
    EXPECT_EQ(pair_state(5), 3);
    EXPECT_EQ(CmCalls::get().starting("S4 ").back(), "S4 t0 btsrv_task 5 0:" + a5 + " 0");
    raise(3, pair_status(5, 1));
    EXPECT_EQ(pair_state(5), 1);
    EXPECT_EQ(CmCalls::get().starting("S4 ").back(), "S4 t0 btsrv_task 5 0:" + a5 + " 8000600f");
    // A later failure on the same link no longer touches the key.
    raise(2, auth(5, 1));
    EXPECT_EQ(stored(5), key + " 2 1 1");

    // A failure alone: slot 3 hears SLE_ERR_AUTH_FAIL without info, the
    // record takes the event's key, nothing is stored.
    connected(6);
    const uint8_t other[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    raise(2, auth(6, 1, other));
    EXPECT_EQ(CmCalls::get().starting("S3 ").back(), "S3 t0 btsrv_task 6 0:" + addr_hex(6) + " 8000600c null");
    ASSERT_TRUE(sle_conn_node_copy_by_conn_id(6, &n));
    EXPECT_EQ(memcmp(n.link_key, other, 16), 0);
    EXPECT_EQ(stored(6), "none");

    // Success, then a failure on the same link: the saved key is taken out.
    connected(7);
    raise(2, auth(7, 0));
    EXPECT_EQ(stored(7), key + " 2 1 1");
    raise(2, auth(7, 1));
    EXPECT_EQ(stored(7), "none");
    EXPECT_TRUE(LogCapture::get().wait("stored key of 0x7:**:**:**:0x55:0x66 removed."));
    // ... but not once the link disconnected in between.
    connected(8);
    raise(2, auth(8, 0));
    const sle_addr_t eight = peer_addr(8);
    ASSERT_EQ(sle_disconnect_remote_device(&eight), 0u);
    EXPECT_TRUE(CmCalls::get().wait("S0 t0 btsrv_task 8 0:" + addr_hex(8) + " 2", 1));
    raise(2, auth(8, 1));
    EXPECT_EQ(stored(8), key + " 2 1 1");

    // Pairing removed: the key slot is cleared and the pair state is 1 at
    // once (before the service task runs); slot 8 hears {peer, 0}.
    raise(3, pair_status(5, 0));
    ASSERT_EQ(pair_state(5), 3);
    ASSERT_TRUE(hold_.hold());
    ASSERT_TRUE(on_stack([&] {
        nox_sm_pair_status_t r = pair_status(5, 0);
        nox_sm_exter_cbk(1, &r);
    }));
    EXPECT_EQ(pair_state(5), 1);
    EXPECT_EQ(stored(5), "none");
    EXPECT_TRUE(LogCapture::get().wait("sle remove pair conn id(5) pair status:1."));
    hold_.release();
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(CmCalls::get().starting("S8 ").back(), "S8 t0 btsrv_task 0:" + a5 + " 0");

    // Authentication complete for a handle without a record: its line and no
    // slot; the key is saved all the same (before the post).
    const size_t s3 = CmCalls::get().starting("S3 ").size();
    raise(2, auth(11, 0));
    EXPECT_TRUE(LogCapture::get().wait("sle auth complete conn id(11) invalid."));
    EXPECT_EQ(CmCalls::get().starting("S3 ").size(), s3);
    EXPECT_EQ(stored(11), key + " 2 1 1");
}

// After an early success, an encryption complete forgets the link: a later
// failure keeps the key (the disconnection case is in SecurityEvents).
TEST_F(PairServiceTest, EncryptionForgetsAnEarlySuccess) {
    start_sim();
    enable();
    connected(5);
    raise(2, auth(5, 0));
    raise(3, pair_status(5, 0));
    raise(2, auth(5, 1));
    EXPECT_EQ(stored(5), CmCalls::hex(kPattern, 16) + " 2 1 1");
}

// Key material is wiped before its block is freed: message 3 handled, a
// message 3 whose post failed, the keys handed over, and records deleted at
// a disconnection and at the disable.
TEST_F(PairServiceTest, KeyMaterialIsWipedBeforeItIsFreed) {
    start_sim();
    enable();
    connected(5);
    connected(6);
    PatternWatch watch;
    const size_t s3 = CmCalls::get().starting("S3 ").size();
    raise(2, auth(5, 0));
    raise(2, auth(6, 0));
    ASSERT_EQ(CmCalls::get().starting("S3 ").size(), s3 + 2);
    EXPECT_EQ(PatternWatch::hits().load(), 0) << "message 3";

    ASSERT_TRUE(hold_.hold());
    while (btsrv_send_simple_msg(kTestModule, 0, 0, 0, 0) == 0) {
    }
    ASSERT_TRUE(on_stack([&] {
        nox_sm_auth_result_t r = auth(7, 0);
        nox_sm_exter_cbk(2, &r);
    }));
    EXPECT_TRUE(LogCapture::get().wait("conn authentication complete send bt_service msg failed."));
    EXPECT_EQ(stored(7), CmCalls::hex(kPattern, 16) + " 2 1 1");
    hold_.release();
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(PatternWatch::hits().load(), 0) << "a failed post";

    sle_smp_key_t k{peer_addr(30), {}, {1, 1, 0}, 0};
    memcpy(k.key, kPattern, 16);
    EXPECT_EQ(sle_set_smp_keys(&k, 1), 0u);
    ASSERT_TRUE(on_stack([] {}));
    EXPECT_EQ(PatternWatch::hits().load(), 0) << "keys handed over";

    const sle_addr_t five = peer_addr(5);
    ASSERT_EQ(sle_disconnect_remote_device(&five), 0u);
    EXPECT_TRUE(CmCalls::get().wait("S0 t0 btsrv_task 5 0:" + addr_hex(5) + " 2", 1));
    ASSERT_TRUE(eventually([] { return get_conn_id_by_addr_only(peer_addr(5).addr) == SLE_CONN_ID_NONE; }));
    EXPECT_EQ(PatternWatch::hits().load(), 0) << "a disconnection";
    disable();
    EXPECT_EQ(get_conn_node_list(), nullptr);
    EXPECT_EQ(PatternWatch::hits().load(), 0) << "the disable";
}

}  // namespace
}  // namespace sle_test
