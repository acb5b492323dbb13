// The connection service: the connection list with its lock and locked
// accessors.
#include <atomic>
#include <thread>

#include "sle_service_fixture.h"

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

}  // namespace
}  // namespace sle_test
