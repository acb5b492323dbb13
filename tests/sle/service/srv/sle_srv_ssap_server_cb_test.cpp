// The SSAP server's start sequence in one process against the simulated
// controller: the order of the pushes and the thread they run on, a queue
// that moves on after every outcome (a foreign start report, no handle
// range, a refused push), and a disable with services still queued.
//
// This program wraps uapi_ssaps_add_property_ex and uapi_ssaps_add_service
// at link time, so a case can make the next call answer as an allocation
// failure does (22 and 5).
#include <atomic>

#include "sle_connection_manager.h"
#include "ssaps_fixture.h"

namespace {
std::atomic<bool> g_fail_property{false};
std::atomic<bool> g_fail_service{false};
}  // namespace

extern "C" {
uint32_t __real_uapi_ssaps_add_property_ex(const uint32_t tags[2], const bt_uuid_t *uuid, uint16_t permissions,
                                           uint32_t operate_indication, const ssaps_value_t *value);
uint32_t __wrap_uapi_ssaps_add_property_ex(const uint32_t tags[2], const bt_uuid_t *uuid, uint16_t permissions,
                                           uint32_t operate_indication, const ssaps_value_t *value) {
    if (g_fail_property.exchange(false)) return 22;
    return __real_uapi_ssaps_add_property_ex(tags, uuid, permissions, operate_indication, value);
}
uint32_t __real_uapi_ssaps_add_service(uint32_t reserved, const bt_uuid_t *uuid, uint8_t type, uint8_t unused);
uint32_t __wrap_uapi_ssaps_add_service(uint32_t reserved, const bt_uuid_t *uuid, uint8_t type, uint8_t unused) {
    if (g_fail_service.exchange(false)) return 5;
    return __real_uapi_ssaps_add_service(reserved, uuid, type, unused);
}
}

namespace sle_test {
namespace {

using Lines = std::vector<std::string>;

class SsapsStartTest : public SsapsServiceTest {
 protected:
    void SetUp() override {
        SsapsServiceTest::SetUp();
        front_ = FrontTable::table();
        ASSERT_EQ(uapi_ssaps_register_cbks(&front_), 0u);
    }
    std::vector<int> slots() {
        std::vector<int> out;
        for (const auto &c : FrontTable::get().of()) out.push_back(c.slot);
        return out;
    }
    // A start report as the stack would make it, handed to the layer on the
    // scheduler thread.
    static void report(uint16_t start, uint16_t end, const bt_uuid_t &uuid, uint8_t properties) {
        std::vector<uint8_t> r{uint8_t(start), uint8_t(start >> 8), uint8_t(end), uint8_t(end >> 8), uuid.len};
        r.insert(r.end(), uuid.uuid, uuid.uuid + 16);
        r.push_back(properties);
        on_stack([&] { btsrv_sle_start_service_cbk(r.data()); });
    }
    size_t starts() { return SsapsApp::get().lines("start(").size(); }
    nox_ssaps_cbks_t front_{};
};

TEST_F(SsapsStartTest, ItemsArePushedInOrderOnTheSchedulerThread) {
    const uint8_t id = server();
    uint16_t s = 0;
    const bt_uuid_t su = uuid2(0xD001);
    ASSERT_EQ(ssaps_add_service_sync(id, &su, true, &s), 0u);
    std::vector<uint8_t> v{1};
    const auto p = property(uuid2(0xE001), 0x1F, 0, &v);
    uint16_t p1 = 0;
    uint16_t p2 = 0;
    ASSERT_EQ(ssaps_add_property_sync(id, s, &p, &p1), 0u);
    for (uint8_t type : {2, 3}) {
        const auto d = descriptor(type, 0x201, &v);
        ASSERT_EQ(ssaps_add_descriptor_sync(id, s, p1, &d), 0u);
    }
    ASSERT_EQ(ssaps_add_property_sync(id, s, &p, &p2), 0u);
    start_and_wait(id, s, 1);
    // Service, P1, D1, D2, P2, then the stack's start report.
    EXPECT_EQ(slots(), (std::vector<int>{0, 1, 2, 2, 1, 3}));
    for (const auto &c : FrontTable::get().of()) EXPECT_EQ(c.thread, "schedule_loop") << c.slot;
    EXPECT_EQ(LogCapture::get().count("sle add item(1) result(0)"), 1u);
    EXPECT_EQ(LogCapture::get().count("sle add item(17) result(0)"), 3u);
    EXPECT_EQ(LogCapture::get().count("sle add item(18) result(0)"), 1u);
    EXPECT_EQ(SsapsApp::get().lines("start("), Lines{"start(1,16,0)"});

    // A service without properties: its item, then at once the start. Two
    // back to back: the second is pushed after the first one's report.
    const uint16_t a = build(id, uuid2(0xD002), 0);
    ASSERT_EQ(ssaps_start_service(id, a), 0u);
    const uint16_t b = build(id, uuid2(0xD003), 0);
    ASSERT_EQ(ssaps_start_service(id, b), 0u);
    ASSERT_TRUE(SsapsApp::get().wait("start(", 3));
    EXPECT_EQ(slots(), (std::vector<int>{0, 1, 2, 2, 1, 3, 0, 3, 0, 3}));
    EXPECT_EQ(SsapsApp::get().lines("start("), (Lines{"start(1,16,0)", "start(1,19,0)", "start(1,20,0)"}));
    EXPECT_EQ(stack_ranges(), (std::vector<std::pair<uint16_t, uint16_t>>{{16, 18}, {19, 19}, {20, 20}}));
}

// A report whose UUID is not the head's, 2-byte or not, fails the head; the
// next is pushed all the same.
TEST_F(SsapsStartTest, ForeignStartReportFailsTheHeadAndTheQueueMovesOn) {
    const uint8_t id = server();
    FrontTable::get().keep_start = true;
    const bt_uuid_t ua = uuid2(0xA1);
    const bt_uuid_t ub = uuid2(0xB1);
    const bt_uuid_t uc = uuid16(0xC0);
    const uint16_t a = build(id, ua, 0);
    ASSERT_EQ(ssaps_start_service(id, a), 0u);
    const uint16_t b = build(id, ub, 0);
    ASSERT_EQ(ssaps_start_service(id, b), 0u);
    const uint16_t c = build(id, uc, 0);
    ASSERT_EQ(ssaps_start_service(id, c), 0u);
    ASSERT_EQ(FrontTable::get().count(0), 1u);

    report(16, 16, ub, 0);
    ASSERT_TRUE(SsapsApp::get().wait("start(", 1));
    EXPECT_TRUE(LogCapture::get().wait("sle start service(16) out of order"));
    EXPECT_EQ(FrontTable::get().count(0), 2u);
    report(17, 17, uuid16(0x01), 0);
    ASSERT_TRUE(SsapsApp::get().wait("start(", 2));
    report(18, 18, uc, 0);
    ASSERT_TRUE(SsapsApp::get().wait("start(", 3));
    EXPECT_EQ(SsapsApp::get().lines("start("), (Lines{"start(1,16,0x80006004)", "start(1,17,0x80006004)", "start(1,18,0)"}));
    // No head: a report belongs to nobody.
    report(19, 19, uc, 0);
    ASSERT_TRUE(SsapsApp::get().wait("start(", 4));
    EXPECT_EQ(SsapsApp::get().lines("start(").back(), "start(0,0,0x80006004)");
}

// A tree the stack finds no range for registers nothing: the head fails and
// the next starts.
TEST_F(SsapsStartTest, NoHandleRangeFailsTheHeadAndTheNextStarts) {
    const uint8_t id = server();
    ASSERT_TRUE(on_stack([] {
        auto *r = static_cast<cs_range_t *>(_list_node_new(sizeof(cs_range_t)));
        *r = cs_range_t{nullptr, 20, 0xFFFF};
        list_add_tail(cs_protocol_range_service_get(CS_PROTOCOL_SSAP), r);
    }));
    const uint16_t a = build(id, uuid2(0xA2), 4);
    ASSERT_EQ(ssaps_start_service(id, a), 0u);
    const uint16_t b = build(id, uuid2(0xB2), 0);
    ASSERT_EQ(b, 21u);
    ASSERT_EQ(ssaps_start_service(id, b), 0u);
    ASSERT_TRUE(SsapsApp::get().wait("start(", 2));
    EXPECT_EQ(SsapsApp::get().lines("start("), (Lines{"start(1,16,0x80006004)", "start(1,21,0)"}));
    EXPECT_TRUE(LogCapture::get().wait("sle start service(16) failed, no handle range"));
    EXPECT_EQ(stack_ranges(), (std::vector<std::pair<uint16_t, uint16_t>>{{16, 16}, {20, 0xFFFF}}));
}

// A refused push releases its service; every start hears its outcome and
// the services behind it start.
TEST_F(SsapsStartTest, RefusedPushReleasesTheServiceAndTheNextStarts) {
    const uint8_t id = server();
    struct Case {
        const char *name;
        std::atomic<bool> *arm;
        uint32_t status;
    };
    const Case cases[] = {{"property push", &g_fail_property, 0x80006004}, {"service item of a later head", &g_fail_service, 0x80006005}};
    uint16_t base = 16;
    size_t reported = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FrontTable::get().keep_start = true;
        const bt_uuid_t uh = uuid2(uint16_t(0x100 + base));
        const uint16_t head = build(id, uh, 0);
        ASSERT_EQ(ssaps_start_service(id, head), 0u);
        const uint16_t failing = build(id, uuid2(uint16_t(0x200 + base)), 1);
        ASSERT_EQ(ssaps_start_service(id, failing), 0u);
        const uint16_t next = build(id, uuid2(uint16_t(0x300 + base)), 0);
        ASSERT_EQ(ssaps_start_service(id, next), 0u);
        c.arm->store(true);
        FrontTable::get().keep_start = false;
        report(head, head, uh, 0);
        ASSERT_TRUE(SsapsApp::get().wait("start(", reported + 3));
        const Lines want{"start(1," + std::to_string(head) + ",0)",
                         "start(1," + std::to_string(failing) + "," + (c.status == 0x80006004 ? "0x80006004" : "0x80006005") + ")",
                         "start(1," + std::to_string(next) + ",0)"};
        const Lines got = SsapsApp::get().lines("start(");
        EXPECT_EQ(Lines(got.begin() + long(reported), got.end()), want);
        reported += 3;
        base = uint16_t(next + 1);
    }
    EXPECT_TRUE(LogCapture::get().wait("add property uapi fail"));
}

// A first push from an empty queue that fails is the caller's answer, with
// no callback; the next start works. Messages beyond the module's are
// logged and dropped.
TEST_F(SsapsStartTest, FailedFirstPushIsTheAnswer) {
    const uint8_t id = server();
    const uint16_t a = build(id, uuid2(0xA3), 1);
    g_fail_service = true;
    EXPECT_EQ(ssaps_start_service(id, a), 0x80006005u);
    EXPECT_TRUE(LogCapture::get().wait("sle start server failed ret 0x5."));
    const uint16_t b = build(id, uuid2(0xB3), 1);
    start_and_wait(id, b, 1);
    EXPECT_EQ(SsapsApp::get().lines("start("), Lines{"start(1," + std::to_string(b) + ",0)"});

    ASSERT_EQ(btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_SERVER, 9, 0, 1, 16), 0u);
    EXPECT_TRUE(LogCapture::get().wait("sle ssap server invalid msg id:9."));
    EXPECT_TRUE(on_service_task([] {}));
    EXPECT_EQ(SsapsApp::get().lines().size(), 1u);
}

// Disable with services queued behind a head whose report another table
// keeps: none of them is reported, and after the enable a new server starts
// afresh on an empty database.
TEST_F(SsapsStartTest, DisableDropsTheQueueAndTheStacksServices) {
    const uint8_t id = server();
    FrontTable::get().keep_start = true;
    for (uint16_t u : {0xA4, 0xB4, 0xC4}) ASSERT_EQ(ssaps_start_service(id, build(id, uuid2(u), 1)), 0u);
    ASSERT_EQ(stack_items().size(), 2u);
    disable();
    start_sim();
    enable();
    EXPECT_TRUE(on_service_task([] {}));
    EXPECT_EQ(starts(), 0u);
    const uint8_t again = server();
    EXPECT_EQ(again, 1u);
    const uint16_t s = build(again, uuid2(0xD4), 1);
    EXPECT_EQ(s, 16u);
    start_and_wait(again, s, 1);
    EXPECT_EQ(SsapsApp::get().lines("start("), Lines{"start(1,16,0)"});
    const auto items = stack_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].uuid.uuid[14], 0xD4);
}

// ---- the way up: peers' accesses ---------------------------------------

// What the stack did with an access reaches the application with its status
// (0 answered, stored or held; else the code it refused the access with)
// and the held ones with need_authorize 1.
TEST_F(SsapsPeerTest, AccessesReachTheirCallbacksWithTheStacksStatus) {
    connect();
    set_security(kLink, 5);  // paired, not encrypted
    struct Row {
        const char *name;
        Bytes pdu;
        const char *line;
    };
    const Row rows[] = {
        {"read without the read bit", read_req(kWriteOnly), "read(1,0x1,17,0,0,0,6)"},
        {"write command without its bit", write_cmd(kNoCmd, {0x77}), "write(1,0x1,18,0,0,0,77,7)"},
        {"write request needing authentication", write_req(kAuth, {0x01}), "write(1,0x1,19,0,0,0,01,8)"},
        {"read needing encryption", read_req(kEnc), "read(1,0x1,20,0,0,0,10)"},
        {"stored write", write_req(kPlain, {0x5A, 0x5B}), "write(1,0x1,21,0,0,0,5a5b,0)"},
        {"held read", read_req(kHeld), "read(1,0x1,22,0,1,1,0)"},
        {"held write request", write_req(kHeld, {0x01}), "write(1,0x1,22,0,1,1,01,0)"},
        {"held write command", write_cmd(kHeld, {0x02}), "write(1,0x1,22,0,0,1,02,0)"},
    };
    for (const Row &r : rows) {
        SsapsApp::get().clear();
        inject(kLink, r.pdu);
        ASSERT_TRUE(eventually([] { return !SsapsApp::get().lines("read").empty() || !SsapsApp::get().lines("write").empty(); }))
            << r.name;
        EXPECT_EQ(SsapsApp::get().lines(), Lines{r.line}) << r.name;
        EXPECT_EQ(SsapsApp::get().threads(), Lines{"btsrv_task"}) << r.name;
    }
}

// Records no peer can produce, handed to the layer's slots on the
// scheduler thread: an address with no connection record, an MTU change,
// a handle search.
TEST_F(SsapsPeerTest, UnknownReaderMtuAndHandleSearch) {
    Bytes rec(SSAP_PROPERTY_VALUE_HEADER_LEN + 1);
    rec[1] = 8;  // read
    for (int i = 0; i < 6; ++i) rec[4 + i] = uint8_t(0xA0 + i);
    rec[31] = kPlain;
    rec[57] = 1;
    rec[59] = 0x99;
    on_stack([&] { btsrv_sle_req_read_cbk(rec.data()); });
    const Bytes mtu{0, 0, 0, 0, 0x07, 0x00, 0x01, 0x01, 0xDC, 0x05, 0, 0, 0, 0};
    on_stack([&] { btsrv_sle_ssaps_mtu_change_cbk(const_cast<uint8_t *>(mtu.data())); });
    ASSERT_TRUE(SsapsApp::get().wait("mtu(", 1));
    EXPECT_EQ(SsapsApp::get().lines("read("), Lines{"read(1,0xffff,21,0,0,0,0)"});
    EXPECT_EQ(SsapsApp::get().lines("mtu("), Lines{"mtu(0,0x7,1500,0x101,0)"});
    // A handle search only logs.
    const size_t before = SsapsApp::get().lines().size();
    const bt_uuid_t u = uuid2(0x3005);
    ASSERT_EQ(uapi_ssaps_find_hdl_by_uuid(1, 0xFFFF, &u), 0u);
    EXPECT_TRUE(LogCapture::get().wait("handl_result[0] = 0x0015"));
    EXPECT_TRUE(LogCapture::get().wait("uuid:[0x05][0x30]"));
    EXPECT_TRUE(on_service_task([] {}));
    EXPECT_EQ(SsapsApp::get().lines().size(), before);
}

// No service was ever pushed in this process: a confirmation carries server
// id 255 (and conn_id 0xFFFF for an address without a record).
TEST_F(SsapsServiceTest, ConfirmationBeforeAnyPushHasServerIdTwoFiftyFive) {
    std::vector<uint8_t> rec(SSAP_VALUE_PDU_HEADER_LEN + 2);
    rec[7] = 17;
    rec[13] = 2;
    rec[15] = 1;
    on_stack([&] { btsrv_sle_ssaps_indicate_cfm_value_cbk(rec.data()); });
    ASSERT_TRUE(SsapsApp::get().wait("cfm(", 1));
    EXPECT_EQ(SsapsApp::get().lines("cfm("), Lines{"cfm(255,0xffff,1,0)"});
}

// ---- the OTA data-transfer service -------------------------------------

struct OtaReports {
    std::mutex mu;
    std::vector<std::string> lines;
    std::atomic<bool> ack_inside{false};
    std::atomic<uint32_t> ack_answer{0};
    static OtaReports &get() {
        static OtaReports *r = new OtaReports;
        return *r;
    }
    static void report(const uint8_t *data, uint16_t length) {
        char b[4];
        std::string hex;
        for (uint16_t i = 0; i < length; ++i) {
            snprintf(b, sizeof b, "%02x", data[i]);
            hex += b;
        }
        auto &r = get();
        {
            std::lock_guard<std::mutex> l(r.mu);
            r.lines.push_back(hex + " " + current_thread());
        }
        if (r.ack_inside.load()) {
            const uint8_t ack[2] = {0xAC, 0x01};
            r.ack_answer = sle_ota_data_ack(2, ack);
        }
    }
    std::vector<std::string> of() {
        std::lock_guard<std::mutex> l(mu);
        return lines;
    }
};

class OtaTest : public SsapsPeerTest {
 protected:
    static constexpr uint16_t kOta = 25;
    void SetUp() override {
        SsapsPeerTest::SetUp();
        sle_ota_reg_chan_data_report_cbk(OtaReports::report);
    }
    void TearDown() override {
        sle_ota_reg_chan_data_report_cbk(nullptr);
        SsapsPeerTest::TearDown();
    }
    // Builds the service and waits for its start report at the service
    // handle.
    void build_ota(uint16_t at = 24) {
        const size_t n = SsapsApp::get().lines("start(").size();
        ASSERT_EQ(sle_ota_service_init(id_), 0u);
        ASSERT_TRUE(SsapsApp::get().wait("start(", n + 1));
        ASSERT_EQ(SsapsApp::get().lines("start(").back(), "start(1," + std::to_string(at) + ",0)");
    }
};

// The handles count only while the service exists.
TEST_F(OtaTest, HandleCheckOnlyWhileTheServiceExists) {
    EXPECT_EQ(sle_ota_handle_check(0xFFFF), SLE_ERR_FAIL);
    build_ota();
    EXPECT_EQ(sle_ota_handle_check(kOta), 0u);
    EXPECT_EQ(sle_ota_handle_check(24), SLE_ERR_FAIL);
    ASSERT_EQ(ssaps_delete_all_services(id_), 0u);
    EXPECT_EQ(sle_ota_handle_check(kOta), SLE_ERR_FAIL);
    const uint16_t s = build(id_, uuid2(0x7000), 0);
    ASSERT_EQ(s, 16u);
    start_and_wait(id_, s, 3);
    build_ota(17);
    EXPECT_EQ(sle_ota_handle_check(18), 0u);  // moved with the new build
    ASSERT_EQ(ssaps_unregister_server(id_), 0u);
    EXPECT_EQ(sle_ota_handle_check(18), SLE_ERR_FAIL);
    id_ = server();
    build_ota(16);
    disable();
    start_sim();
    enable();
    EXPECT_EQ(sle_ota_handle_check(17), SLE_ERR_FAIL);
}

// A server that cannot take the service is left as it was; a refused push
// of the service item leaves the server registered.
TEST_F(OtaTest, ServersThatCannotTakeTheServiceStayAsTheyWere) {
    const bt_uuid_t u = uuid2(0x7100);
    uint16_t h = 0;
    ASSERT_EQ(ssaps_add_service_sync(id_, &u, true, &h), 0u);
    EXPECT_EQ(sle_ota_service_init(id_), SLE_ERR_FAIL);  // a service is being built
    EXPECT_EQ(sle_ota_service_init(9), SLE_ERR_FAIL);      // no such server
    uint16_t p = 0;
    const auto prop = property(uuid2(0x7101), 1, 0, nullptr);
    EXPECT_EQ(ssaps_add_property_sync(id_, h, &prop, &p), 0u) << "the service being built is untouched";
    ASSERT_EQ(ssaps_delete_all_services(id_), 0u);
    for (int i = 2; i < 64; ++i) {  // the peer tree and the one deleted are two
        const bt_uuid_t x = uuid2(uint16_t(0x7200 + i));
        ASSERT_EQ(ssaps_add_service_sync(id_, &x, true, &h), 0u) << i;
        ASSERT_EQ(ssaps_delete_all_services(id_), 0u);
    }
    EXPECT_EQ(sle_ota_service_init(id_), SLE_ERR_FAIL);  // at the limit
    EXPECT_EQ(ssaps_unregister_server(id_), 0u) << "still registered";
    id_ = server();
    g_fail_service = true;
    EXPECT_EQ(sle_ota_service_init(id_), SLE_ERR_FAIL);
    EXPECT_TRUE(LogCapture::get().wait("[ota server] sle ota add service fail, ret:80006005"));
    EXPECT_EQ(ssaps_unregister_server(id_), 0u) << "a failed start leaves the server registered";
}

TEST_F(OtaTest, AcksNeedBytesAndAKnownWriter) {
    const uint8_t b[1] = {1};
    EXPECT_EQ(sle_ota_data_ack(0, b), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(sle_ota_data_ack(1, nullptr), SLE_ERR_INVALID_PARAM);
    build_ota();
    EXPECT_EQ(sle_ota_data_ack(1, b), SLE_ERR_FAIL);  // before any write
    // A write from an address without a connection record.
    Bytes rec(SSAP_PROPERTY_VALUE_HEADER_LEN + 2);
    rec[1] = 12;
    rec[4] = 0xEE;
    rec[31] = kOta;
    rec[57] = 2;
    rec[59] = 0x12;
    rec[60] = 0x34;
    on_stack([&] { btsrv_sle_req_write_cbk(rec.data()); });
    EXPECT_EQ(OtaReports::get().of(), Lines{"1234 schedule_loop"});
    EXPECT_EQ(sle_ota_data_ack(1, b), SLE_ERR_FAIL);
    EXPECT_TRUE(LogCapture::get().wait("[ota service] ota data ack failed"));
}

// A peer's accepted writes reach the data-report callback on the scheduler
// thread, never write_request_cb; answers reach the writer unasked (the
// property's CCC is set to notify) until the peer switches them off; a
// refused write reaches neither callback.
TEST_F(OtaTest, WritesReachTheDataReportAndAnswersTheWriter) {
    build_ota();
    connect();
    inject(kLink, write_cmd(kOta, {0x01, 0x02, 0x03}));
    ASSERT_TRUE(eventually([] { return OtaReports::get().of().size() == 1; }));
    EXPECT_EQ(OtaReports::get().of(), Lines{"010203 schedule_loop"});
    const uint8_t ack[3] = {0x0A, 0x0B, 0x0C};
    ASSERT_EQ(sle_ota_data_ack(3, ack), 0u);
    const Bytes ntf{0x0F, 0x03, kOta, 0x00, 0x03, 0x00, 0x0A, 0x0B, 0x0C};
    ASSERT_TRUE(eventually([&] { return !sent().empty() && sent().back() == ntf; }));
    // From inside the callback.
    OtaReports::get().ack_inside = true;
    inject(kLink, write_cmd(kOta, {0x04}));
    const Bytes ntf2{0x0F, 0x03, kOta, 0x00, 0x02, 0x00, 0xAC, 0x01};
    ASSERT_TRUE(eventually([&] { return !sent().empty() && sent().back() == ntf2; }));
    EXPECT_EQ(OtaReports::get().ack_answer.load(), 0u);
    OtaReports::get().ack_inside = false;
    // A write request is refused (no write-request bit): 7 on the air, no
    // callback hears it.
    inject(kLink, write_req(kOta, {0x05}));
    ASSERT_TRUE(eventually([&] { return !sent().empty() && sent().back().size() >= 2 && sent().back()[0] == 0x0E; }));
    EXPECT_TRUE(LogCapture::get().wait("[ota service] refused write, status 7"));
    // The peer switches the answers off.
    size_t n = sent().size();
    inject(kLink, write_req(kOta, {0x00, 0x00}, 2));
    ASSERT_TRUE(eventually([&] { return sent().size() == n + 1; }));
    EXPECT_EQ(sent().back()[0], 0x0E);
    n = sent().size();
    ASSERT_EQ(sle_ota_data_ack(3, ack), 0u);
    run_on_stack([] {});
    EXPECT_EQ(sent().size(), n);
    EXPECT_TRUE(on_service_task([] {}));
    EXPECT_TRUE(SsapsApp::get().lines("write(").empty());
    EXPECT_EQ(OtaReports::get().of().size(), 2u);
}

// The writer's link goes and another peer comes on the same connection id:
// the answer meant for the writer does not reach that peer.
TEST_F(OtaTest, AnswersNeverReachAnotherPeerOnTheWritersConnectionId) {
    build_ota();
    connect();
    inject(kLink, write_cmd(kOta, {0x01}));
    ASSERT_TRUE(eventually([] { return OtaReports::get().of().size() == 1; }));
    sle_conn_node_t writer{};
    ASSERT_TRUE(sle_conn_node_copy_by_conn_id(kLink, &writer));
    ASSERT_EQ(sle_disconnect_remote_device(&writer.addr), 0u);
    ASSERT_TRUE(eventually([&] { return get_conn_id_by_addr_only(writer.addr.addr) == SLE_CONN_ID_NONE; }));
    const uint8_t ack[1] = {0xA1};
    EXPECT_EQ(sle_ota_data_ack(1, ack), SLE_ERR_FAIL) << "the writer is gone";
    // Another peer on the same handle.
    const sle::sim::Address other{0x77, 0x22, 0x33, 0x44, 0x55, 0x66};
    connect(kLink, kCompanyNew, &other);
    ASSERT_EQ(get_conn_id_by_addr_only(other.data()), kLink);
    const size_t n = sent().size();
    EXPECT_EQ(sle_ota_data_ack(1, ack), SLE_ERR_FAIL);
    run_on_stack([] {});
    EXPECT_EQ(sent().size(), n) << "nothing went to the other peer";
    // Its own write makes it the writer.
    inject(kLink, write_cmd(kOta, {0x02}));
    ASSERT_TRUE(eventually([] { return OtaReports::get().of().size() == 2; }));
    ASSERT_EQ(sle_ota_data_ack(1, ack), 0u);
    const Bytes ntf{0x0F, 0x03, kOta, 0x00, 0x01, 0x00, 0xA1};
    ASSERT_TRUE(eventually([&] { return !sent().empty() && sent().back() == ntf; }));
}

TEST_F(OtaTest, WithoutACallbackWritesAreLost) {
    sle_ota_reg_chan_data_report_cbk(nullptr);
    build_ota();
    connect();
    inject(kLink, write_cmd(kOta, {0x01}));
    EXPECT_TRUE(LogCapture::get().wait("[ota service] ota receive data cbk is NULL"));
    EXPECT_TRUE(on_service_task([] {}));
    EXPECT_TRUE(SsapsApp::get().lines("write(").empty());
}

}  // namespace
}  // namespace sle_test
