// The connection service in one process: the connection list with its lock
// and locked accessors, the application functions' checks, the tables, and
// links a simulated peer starts.
#include <atomic>
#include <thread>

#include "sle_service_fixture.h"

#include "nox_driver_io.h"
#include "os/btos.h"
#include "sle_connection_manager.h"
#include "sle_errcode.h"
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
    static sle_connection_callbacks_t get(bool with_slot0 = true) {
        sle_connection_callbacks_t t{};
        if (with_slot0) t.connect_state_changed_cb = s0;
        t.read_rssi_cb = s5;
        t.set_phy_cb = s7;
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
    // A record not connected (as a key recovery leaves one).
    const sle_addr_t idle = peer_addr(9);
    ASSERT_TRUE(on_service_task([&] {
        sle_conn_node_t *n = create_conn_node_by_addr(&idle);
        ASSERT_NE(n, nullptr);
        std::lock_guard<std::mutex> g(sle_cm::list_lock());
        n->conn_id = 9;
    }));
    const size_t before = cm_commands();
    const sle_addr_t none = peer_addr(7);
    const sle_set_phy_t phy{};
    struct Case {
        const char *line;
        std::function<uint32_t()> call;
        uint32_t result;
    };
    const std::vector<Case> cases = {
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
    };
    for (const Case &c : cases) {
        const size_t lines = LogCapture::get().count(c.line);
        EXPECT_EQ(c.call(), c.result) << c.line;
        EXPECT_EQ(LogCapture::get().count(c.line), lines + 1) << c.line;
    }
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

}  // namespace
}  // namespace sle_test
