// The SSAP client service in one process: the host enabled through
// enable_sle against the in-process controller, peers added on the
// controller and announced by their connection event (the connection
// service makes their records), the peer's PDUs injected on channel 10 and
// what the host wrote read back from the controller. Records no peer of
// this system can produce go to the layer's module-7 handlers on the
// scheduler thread. The user API's checks are here too: they need the
// same host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "managers/nox_dm.h"
#include "nox_ssap_api.h"
#include "sle_connection_list.h"
#include "sle_connection_manager.h"
#include "sle_errcode.h"
#include "sle_ssap_client.h"
#include "ssapc_fixture.h"
#include "srv/sle_srv_cm.h"
#include "ssap/nox_ssapc.h"
#include "uapi_nox_ssap_client.h"

using namespace sle_test;
using nox_test::eventually;
using nox_test::on_stack;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint16_t kConn = 0x21;
constexpr uint16_t kCompanyCurrent = 2;  // device type 5, stored with the version
const sle::sim::Address kPeer{0x21, 0x22, 0x33, 0x44, 0x55, 0x66};

sle_addr_t addr_of(const sle::sim::Address &a) {
    sle_addr_t s{};
    std::memcpy(s.addr, a.data(), 6);
    return s;
}

class SsapcServiceTest : public SleServiceTest {
 protected:
    void SetUp() override {
        SleServiceTest::SetUp();
        SsapcApp::get().clear();
        const ssapc_callbacks_t t = SsapcApp::table();
        ASSERT_EQ(ssapc_register_callbacks(&t), 0u);
        start_sim();
    }

    // The peer connects on the handle; returns once the connection service
    // has its record and the link's device type is stored.
    void connect(uint16_t handle = kConn, const sle::sim::Address &peer = kPeer) {
        sle::sim::Link l;
        l.handle = handle;
        l.role = 1;
        l.peer = peer;
        l.info.company_id = kCompanyCurrent;
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        ASSERT_TRUE(eventually([&] {
            bool ready = false;
            on_stack([&] { ready = nox_device_link_dev_type_stored(handle); });
            return ready && get_conn_id_by_addr_only(peer.data()) == handle;
        }));
    }
    // Channel-10 payloads the host wrote on the handle, in order.
    std::vector<Bytes> sent(uint16_t handle = kConn) {
        std::vector<Bytes> out;
        for (const Bytes &r : ctrl().written_records(handle))
            if (r.size() >= 4 && r[0] == 0x0A && r[1] == 0x00) out.emplace_back(r.begin() + 4, r.end());
        return out;
    }
    // Waits for the n-th PDU the host wrote on the handle.
    Bytes nth_sent(size_t n, uint16_t handle = kConn) {
        EXPECT_TRUE(eventually([&] { return sent(handle).size() >= n; })) << "no PDU " << n;
        const auto s = sent(handle);
        return s.size() >= n ? s[n - 1] : Bytes{};
    }
    void inject(const Bytes &pdu, uint16_t handle = kConn) {
        Bytes f{0x0A, 0x00, uint8_t(pdu.size()), uint8_t(pdu.size() >> 8)};
        f.insert(f.end(), pdu.begin(), pdu.end());
        ASSERT_TRUE(ctrl().inject_record(handle, f));
    }
    // Everything posted so far has reached the application.
    static void settle() {
        on_stack([] {});
        ASSERT_TRUE(on_service_task([] {}));
    }
    static std::vector<std::string> lines() { return SsapcApp::get().lines(); }
    static bool wait_lines(size_t n) {
        return eventually([&] { return SsapcApp::get().lines().size() >= n; });
    }
    // A module-7 value record of this layer, as the stack's slot 3 gets it.
    static Bytes value_record(const uint8_t addr[6], uint8_t opcode, uint8_t control, const Bytes &body) {
        Bytes r(SSAP_VALUE_PDU_HEADER_LEN, 0);
        std::memcpy(&r[1], addr, 6);
        r[7] = opcode;
        r[9] = control;
        r[13] = uint8_t(body.size());
        r[14] = uint8_t(body.size() >> 8);
        r.insert(r.end(), body.begin(), body.end());
        return r;
    }
    static void to_slot(uint32_t slot, Bytes rec) {
        on_stack([&] { ssapc_call_slot(slot, rec.data()); });
    }
};

TEST_F(SsapcServiceTest, RegistryTakesTheLowestFreeIdAndSurvivesDisable) {
    uint8_t id = 0;
    EXPECT_EQ(ssapc_register_client(nullptr, &id), SLE_ERR_NOT_ENABLED);
    enable();
    EXPECT_EQ(ssapc_register_client(nullptr, nullptr), SLE_ERR_NULL_POINTER);
    for (uint8_t want = 1; want <= 64; ++want) {
        ASSERT_EQ(ssapc_register_client(nullptr, &id), 0u);
        ASSERT_EQ(id, want) << "the refused null registration took no id";
    }
    EXPECT_EQ(ssapc_register_client(nullptr, &id), SLE_ERR_FAIL);
    EXPECT_EQ(ssapc_unregister_client(5), 0u);
    EXPECT_EQ(ssapc_unregister_client(5), SLE_ERR_FAIL);
    EXPECT_EQ(ssapc_unregister_client(0), SLE_ERR_FAIL);
    ASSERT_EQ(ssapc_register_client(nullptr, &id), 0u);
    EXPECT_EQ(id, 5);

    // Ids and the application table outlive disable and enable.
    disable();
    EXPECT_EQ(ssapc_unregister_client(7), SLE_ERR_NOT_ENABLED);
    enable();
    EXPECT_EQ(ssapc_register_client(nullptr, &id), SLE_ERR_FAIL);
    EXPECT_EQ(ssapc_unregister_client(7), 0u);
    connect();
    ASSERT_EQ(ssapc_read_req(7, kConn, 0x11, 0), 0u);
    EXPECT_EQ(nth_sent(1), (Bytes{0x08, 0x03, 0x11, 0x00, 0x00}));
    inject({0x09, 0x03, 0xAB});
    ASSERT_TRUE(wait_lines(1));
    EXPECT_EQ(lines()[0], "read_cfm 7 33 {17,0,1,ab} 0");
    EXPECT_EQ(SsapcApp::get().threads()[0], "btsrv_task");
}

struct CheckCase {
    const char *what;
    std::function<uint32_t()> call;
    uint32_t result;
};

TEST_F(SsapcServiceTest, RequestChecksInOrder) {
    ssapc_find_structure_param_t find{};
    find.type = 1;
    const uint8_t v[2] = {1, 2};
    ssapc_write_param_t w{0x11, 0, 2, v};
    ssap_mtu_info_t mtu{300, 0x0101};
    // SLE off: everything but the write command and the table says so; the
    // write command finds no connection.
    const std::vector<CheckCase> off = {
        {"find", [&] { return ssapc_find_structure(1, kConn, &find); }, SLE_ERR_NOT_ENABLED},
        {"read", [&] { return ssapc_read_req(1, kConn, 1, 0); }, SLE_ERR_NOT_ENABLED},
        {"read by uuid", [&] { return ssapc_read_req_by_uuid(1, kConn, &find); }, SLE_ERR_NOT_ENABLED},
        {"write req", [&] { return ssapc_write_req(1, kConn, &w); }, SLE_ERR_NOT_ENABLED},
        {"write cmd", [&] { return ssapc_write_cmd(1, kConn, &w); }, SLE_ERR_FAIL},
        {"exchange", [&] { return ssapc_exchange_info_req(1, kConn, &mtu); }, SLE_ERR_NOT_ENABLED},
        {"null table", [&] { return ssapc_register_callbacks(nullptr); }, SLE_ERR_COPY},
    };
    for (const auto &c : off) EXPECT_EQ(c.call(), c.result) << c.what;

    enable();
    connect();
    ssapc_find_structure_param_t type2 = find;
    type2.type = 2;
    const std::vector<CheckCase> on = {
        {"find null", [&] { return ssapc_find_structure(1, kConn, nullptr); }, 4},
        {"find type 2, unknown conn", [&] { return ssapc_find_structure(1, 99, &type2); }, 7},
        {"find unknown conn", [&] { return ssapc_find_structure(1, 99, &find); }, SLE_ERR_FAIL},
        {"read unknown conn", [&] { return ssapc_read_req(1, 99, 1, 0); }, SLE_ERR_FAIL},
        {"write cmd null", [&] { return ssapc_write_cmd(1, kConn, nullptr); }, SLE_ERR_NULL_POINTER},
        {"read by uuid null", [&] { return ssapc_read_req_by_uuid(1, kConn, nullptr); }, SLE_ERR_NULL_POINTER},
        {"write req null", [&] { return ssapc_write_req(1, kConn, nullptr); }, SLE_ERR_NULL_POINTER},
        {"exchange null", [&] { return ssapc_exchange_info_req(1, kConn, nullptr); }, SLE_ERR_NULL_POINTER},
        {"exchange 250", [&] { mtu.mtu_size = 250; return ssapc_exchange_info_req(1, kConn, &mtu); }, SLE_ERR_FAIL},
        {"exchange 1501", [&] { mtu.mtu_size = 1501; return ssapc_exchange_info_req(1, kConn, &mtu); }, SLE_ERR_FAIL},
    };
    for (const auto &c : on) EXPECT_EQ(c.call(), c.result) << c.what;
    settle();
    EXPECT_TRUE(sent().empty()) << "a refused request put something on the link";

    // The MTU is cut to 16 bits.
    mtu.mtu_size = 65536 + 300;
    ASSERT_EQ(ssapc_exchange_info_req(1, kConn, &mtu), 0u);
    EXPECT_EQ(nth_sent(1), (Bytes{0x02, 0x03, 0x2C, 0x01, 0x01, 0x01}));

    // A full link refuses every request at once (waiting is off).
    ASSERT_TRUE(sle_conn_qos_state_set(kConn, 2));
    const std::vector<CheckCase> busy = {
        {"find", [&] { return ssapc_find_structure(1, kConn, &find); }, SLE_ERR_BUSY},
        {"read", [&] { return ssapc_read_req(1, kConn, 1, 0); }, SLE_ERR_BUSY},
        {"read by uuid", [&] { return ssapc_read_req_by_uuid(1, kConn, &find); }, SLE_ERR_BUSY},
        {"write req", [&] { return ssapc_write_req(1, kConn, &w); }, SLE_ERR_BUSY},
        {"write cmd", [&] { return ssapc_write_cmd(1, kConn, &w); }, SLE_ERR_BUSY},
        {"exchange", [&] { mtu.mtu_size = 512; return ssapc_exchange_info_req(1, kConn, &mtu); }, SLE_ERR_BUSY},
    };
    for (const auto &c : busy) EXPECT_EQ(c.call(), c.result) << c.what;
    ASSERT_TRUE(sle_conn_qos_state_set(kConn, 1));
    EXPECT_EQ(ssapc_write_cmd(1, kConn, &w), 0u) << "busy (1) is not full";
}

TEST_F(SsapcServiceTest, UserApiChecks) {
    enable();
    connect();
    const sle_addr_t peer = addr_of(kPeer);
    const uint8_t one = 0x5A;
    ssapc_find_structure_req_t find{};
    find.type = 1;
    find.addr = peer;
    bt_uuid_t uuid{};
    uuid.len = 2;
    ssapc_read_by_uuid_req_t by_uuid{};
    const nox_ssapc_cbks_t *no_table = nullptr;
    const std::vector<CheckCase> refused = {
        {"write cmd len 0", [&] { return uapi_ssapc_write_cmd_req_by_addr(&peer, 1, 0, &one, 0); }, 4},
        {"write cmd null data", [&] { return uapi_ssapc_write_cmd_req_by_addr(&peer, 1, 0, nullptr, 1); }, 4},
        {"find by uuid, length 0", [&] { return uapi_nox_ssapc_find_service_by_uuid(&find); }, 4},
        {"exchange 250", [&] { return uapi_ssapc_exchange_info_req(&peer, 1, 250, 0x0101); }, 4},
        {"read by uuid null peer", [&] { return uapi_ssapc_read_by_uuid_req(nullptr, &uuid, &by_uuid); }, 9},
        {"read by uuid null uuid", [&] { return uapi_ssapc_read_by_uuid_req(&peer, nullptr, &by_uuid); }, 9},
        {"null module-7 table", [&] { return uapi_nox_ssapc_register_cbks(no_table); }, 9},
        // Without a peer: the all-zero address, which no link has.
        {"exchange null peer", [&] { return uapi_ssapc_exchange_info_req(nullptr, 1, 300, 0x0101); }, 0},
        {"read without peer", [&] { return uapi_ssapc_read_req(0x11, 0); }, 0},
        {"write req without peer", [&] { return uapi_ssapc_write_req(0x11, 0, &one, 1); }, 0},
        {"write cmd without peer", [&] { return uapi_ssapc_write_cmd(0x11, 0, &one, 1); }, 0},
    };
    for (const auto &c : refused) EXPECT_EQ(c.call(), c.result) << c.what;
    settle();
    EXPECT_TRUE(sent().empty());

    // One byte goes as one value byte; find structure forwards what find by
    // UUID refuses.
    ASSERT_EQ(uapi_ssapc_write_cmd_req_by_addr(&peer, 0x11, 0, &one, 1), 0u);
    EXPECT_EQ(nth_sent(1), (Bytes{0x0C, 0x03, 0x11, 0x00, 0x00, 0x5A}));
    ASSERT_EQ(uapi_nox_ssapc_find_structure(&find), 0u);
    EXPECT_EQ(nth_sent(2), (Bytes{0x04, 0x11, 0x01, 0x00, 0xFF, 0xFF}));
}

// What the peer sends reaches the application as the records allow: short
// bodies dropped, lengths cut to the bytes present, error forms as errors,
// every write request that ends without a response reported.
TEST_F(SsapcServiceTest, UpwardRecords) {
    enable();
    connect();
    const uint8_t v[3] = {'a', 'b', 'c'};
    const ssapc_write_param_t w{0x20, 0, 3, v};
    struct Step {
        const char *what;
        std::function<void()> request;  // may be empty
        Bytes answer;
        std::vector<std::string> want;
    };
    const std::vector<Step> steps = {
        {"notification of 1 body byte", {}, {0x0F, 0x03, 0x10}, {}},
        {"notification length past the body", {}, {0x0F, 0x03, 0x12, 0x00, 0x09, 0x00, 0xAA, 0xBB},
         {"notification 0 33 {18,0,2,aabb} 0"}},
        {"indication of 5 bytes", {}, {0x10, 0x03, 0x12, 0x00, 0x01}, {}},
        {"indication", {}, {0x10, 0x03, 0x12, 0x00, 0x01, 0x00, 0xCC}, {"indication 0 33 {18,0,1,cc} 0"}},
        {"write response error form, 3 body bytes", [&] { ASSERT_EQ(ssapc_write_req(3, kConn, &w), 0u); },
         {0x0E, 0x0B, 0x20, 0x00, 0x00}, {"write_cfm 3 33 {0,0,0,null} 1"}},
        {"write response error form, 4 body bytes", [&] { ASSERT_EQ(ssapc_write_req(3, kConn, &w), 0u); },
         {0x0E, 0x0B, 0x20, 0x00, 0x00, 0x08}, {"write_cfm 3 33 {0,0,0,null} 8"}},
        {"write response", [&] { ASSERT_EQ(ssapc_write_req(3, kConn, &w), 0u); },
         {0x0E, 0x03, 0x20, 0x00, 0x00, 'a', 'b', 'c'}, {"write_cfm 3 33 {32,0,3,616263} 0"}},
        {"read refused", [&] { ASSERT_EQ(ssapc_read_req(4, kConn, 0x14, 0), 0u); }, {0x09, 0x0B, 0x06, 0x00},
         {"read_cfm 4 33 {20,0,0,null} 6"}},
        {"read by uuid that found nothing",
         [&] {
             ssapc_find_structure_param_t p{};
             uuid_setu2(&p.uuid, 0x2A00);
             ASSERT_EQ(ssapc_read_req_by_uuid(5, kConn, &p), 0u);
         },
         {0x0B, 0x0B, 0x00, 0x00, 0x0B, 0x00},
         {"read_cfm 5 33 {0,0,0,null} 11", "read_by_uuid_cmp 5 33 {2,0,0,0} 0"}},
        {"write request ended by an error response", [&] { ASSERT_EQ(ssapc_write_req(6, kConn, &w), 0u); },
         {0x01, 0x00, 0x0D, 0x20, 0x00, 0x03}, {"write_cfm 6 33 {32,0,0,null} 3"}},
        {"write response of 4 bytes", [&] { ASSERT_EQ(ssapc_write_req(6, kConn, &w), 0u); },
         {0x0E, 0x03, 0x20, 0x00}, {"write_cfm 6 33 {32,0,0,null} 1"}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        SsapcApp::get().clear();
        const size_t before = sent().size();
        if (s.request) {
            s.request();
            nth_sent(before + 1);
        }
        inject(s.answer);
        if (!s.want.empty()) {
            ASSERT_TRUE(wait_lines(s.want.size()));
        }
        // A marker read: everything before it has been reported.
        ASSERT_EQ(ssapc_read_req(9, kConn, 0x7F, 0), 0u);
        const size_t marker = sent().size() + 1;
        nth_sent(marker);
        inject({0x09, 0x03, 0x00});
        ASSERT_TRUE(wait_lines(s.want.size() + 1));
        auto got = lines();
        ASSERT_EQ(got.back(), "read_cfm 9 33 {127,0,1,00} 0");
        got.pop_back();
        EXPECT_EQ(got, s.want);
    }
    // The 5-byte indication was confirmed with 0, the whole one with 1.
    std::vector<Bytes> cfms;
    for (const Bytes &p : sent()) {
        if (!p.empty() && p[0] == SSAP_OP_INDICATION_CFM) cfms.push_back(p);
    }
    EXPECT_EQ(cfms, (std::vector<Bytes>{{0x11, 0x03, 0x00}, {0x11, 0x03, 0x01}}));

    // A write request pending when the link goes: its code reaches the
    // application.
    SsapcApp::get().clear();
    ASSERT_EQ(ssapc_write_req(6, kConn, &w), 0u);
    nth_sent(sent().size() + 1);
    const sle_addr_t peer = addr_of(kPeer);
    ASSERT_EQ(sle_disconnect_remote_device(&peer), 0u);
    ASSERT_TRUE(wait_lines(1));
    EXPECT_EQ(lines()[0], "write_cfm 6 33 {32,0,0,null} 2");
}

// Records of an address without a connection record are dropped (an
// indication confirmed with 0); other opcodes and message types are left.
TEST_F(SsapcServiceTest, RecordsWithoutAConnectionAndOtherKinds) {
    enable();
    connect();
    const uint8_t stranger[6] = {9, 9, 9, 9, 9, 9};
    const size_t before = sent().size();
    to_slot(NOX_SSAPC_SLOT_VALUE, value_record(stranger, SSAP_OP_NOTIFICATION, 3, {0x12, 0x00, 0x01, 0x00, 0x77}));
    to_slot(NOX_SSAPC_SLOT_VALUE, value_record(stranger, SSAP_OP_INDICATION, 3, {0x12, 0x00, 0x01, 0x00, 0x77}));
    to_slot(NOX_SSAPC_SLOT_VALUE, value_record(kPeer.data(), SSAP_OP_WRITE_CMD, 3, {0x12, 0x00, 0x77}));
    ASSERT_EQ(btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_CLIENT, 6, 0, 0, 0), 0u);
    EXPECT_TRUE(LogCapture::get().wait("unhandled msg id 6"));
    settle();
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(LogCapture::get().wait("ssapc value ntf get conn_id failed"));
    EXPECT_TRUE(LogCapture::get().wait("ssapc ind item get conn_id failed"));
    // The stranger has no link: its confirmation goes nowhere.
    settle();
    EXPECT_EQ(sent().size(), before);

    // A read with an unregistered client id brings that id back.
    ASSERT_EQ(ssapc_read_req(200, kConn, 0x11, 0), 0u);
    nth_sent(before + 1);
    inject({0x09, 0x03, 0x01});
    ASSERT_TRUE(wait_lines(1));
    EXPECT_EQ(lines()[0], "read_cfm 200 33 {17,0,1,01} 0");
}

}  // namespace
