// The SSAP server's start sequence in one process against the simulated
// controller: the order of the pushes and the thread they run on, a queue
// that moves on after every outcome (a foreign start report, no handle
// range, a refused push), and a disable with services still queued.
//
// This program wraps uapi_ssaps_add_property_ex and uapi_ssaps_add_service
// at link time, so a case can make the next call answer as an allocation
// failure does (22 and 5).
#include <atomic>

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

}  // namespace
}  // namespace sle_test
