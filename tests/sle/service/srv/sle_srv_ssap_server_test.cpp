// The SSAP server service in one process against the simulated controller:
// the registry and its limits, the handles the application gets and where
// the stack puts the items, delete-all and the handle counter, the user and
// service API called directly, and a burst of starts while the scheduler
// thread pushes.
#include <algorithm>
#include <thread>

#include "ssaps_fixture.h"

#include "sapi/sapi_nox_ssap_server.h"
#include "ssap/nox_ssaps.h"

namespace sle_test {
namespace {

using Lines = std::vector<std::string>;

// ---- SLE off ---------------------------------------------------------------

class SsapsServiceOffTest : public SleServiceTest {};

TEST_F(SsapsServiceOffTest, EveryFunctionButTheTableNeedsSleOn) {
    const bt_uuid_t u = uuid2(1);
    uint8_t id = 0;
    uint16_t h = 0;
    std::vector<uint8_t> v{1};
    const auto p = property(u, 1, 0, &v);
    const auto d = descriptor(2, 0, &v);
    const std::vector<uint32_t> got{
        ssaps_register_server(&u, &id),          ssaps_unregister_server(1),
        ssaps_add_service(1, &u, true),          ssaps_add_service_sync(1, &u, true, &h),
        ssaps_add_property(1, 16, &p),           ssaps_add_property_sync(1, 16, &p, &h),
        ssaps_add_descriptor(1, 16, 17, &d),     ssaps_add_descriptor_sync(1, 16, 17, &d),
        ssaps_start_service(1, 16),              ssaps_delete_all_services(1)};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], SLE_ERR_NOT_ENABLED) << i;
    const ssaps_callbacks_t t = SsapsApp::table();
    EXPECT_EQ(ssaps_register_callbacks(&t), 0u);
    // A null table empties every slot.
    EXPECT_EQ(ssaps_register_callbacks(nullptr), SLE_ERR_FAIL);
    EXPECT_TRUE(LogCapture::get().wait("sle ssap server callback memcpy fail"));
}

// ---- registry --------------------------------------------------------------

TEST_F(SsapsServiceTest, OneServerWhoseIdComesBackAfterUnregistering) {
    const bt_uuid_t app = uuid2(0x1234);
    bt_uuid_t long_uuid = uuid16(1);
    long_uuid.len = 17;
    uint8_t id = 0;
    EXPECT_EQ(ssaps_register_server(&long_uuid, &id), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(ssaps_register_server(&app, nullptr), SLE_ERR_NULL_POINTER);
    EXPECT_EQ(ssaps_register_server(nullptr, &id), SLE_ERR_NULL_POINTER);
    ASSERT_EQ(ssaps_register_server(&app, &id), 0u);
    EXPECT_EQ(id, 1u);
    uint8_t second = 0;
    EXPECT_EQ(ssaps_register_server(&app, &second), SLE_ERR_LIMIT);
    EXPECT_TRUE(LogCapture::get().wait("sle server num reached maximum"));
    EXPECT_EQ(ssaps_unregister_server(2), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(ssaps_unregister_server(id), 0u);
    EXPECT_TRUE(LogCapture::get().wait("sle unregister server 1 success."));
    id = 0;
    EXPECT_EQ(ssaps_register_server(&app, &id), 0u);
    EXPECT_EQ(id, 1u);
}

// Handles from 16, descriptors on their property's handle, the stack's range
// and item types, the async adds' reports, and what a started service
// refuses.
TEST_F(SsapsServiceTest, HandlesTheApplicationGetsAreWhereTheStackPutsTheItems) {
    const uint8_t id = server();
    const bt_uuid_t s1 = uuid2(0xAA01);
    ASSERT_EQ(ssaps_add_service(id, &s1, true), 0u);
    ASSERT_TRUE(SsapsApp::get().wait("add_service(", 1));
    EXPECT_EQ(SsapsApp::get().lines("add_service("), Lines{"add_service(1,2,16,0)"});
    std::vector<uint8_t> v1{1, 2, 3};
    std::vector<uint8_t> v2{4};
    auto p = property(uuid2(0xBB01), 0x400, 0, &v1);
    ASSERT_EQ(ssaps_add_property(id, 16, &p), 0u);
    p = property(uuid2(0xBB02), 0x401, 0, &v2);
    EXPECT_EQ(ssaps_add_property(id, 16, &p), SLE_ERR_INVALID_PARAM);
    EXPECT_TRUE(LogCapture::get().wait("input param uuid permissions err 1025."));
    p.operate_indication = 0x1F;
    uint16_t p2 = 0;
    ASSERT_EQ(ssaps_add_property_sync(id, 16, &p, &p2), 0u);
    EXPECT_EQ(p2, 18u);
    // A descriptor takes no handle; the same type again replaces it in place,
    // an empty value leaves it without one.
    std::vector<uint8_t> ccc{1, 0};
    auto d = descriptor(2, 0x201, &ccc);
    ASSERT_EQ(ssaps_add_descriptor(id, 16, 17, &d), 0u);
    auto d3 = descriptor(3, 0x400, &v2);
    ASSERT_EQ(ssaps_add_descriptor_sync(id, 16, 17, &d3), 0u);
    d = descriptor(2, 0x201, nullptr);
    ASSERT_EQ(ssaps_add_descriptor_sync(id, 16, 17, &d), 0u);
    ASSERT_TRUE(SsapsApp::get().wait("add_descriptor(", 1));
    EXPECT_EQ(SsapsApp::get().lines("add_property("), Lines{"add_property(1,2,16,17,0)"});
    EXPECT_EQ(SsapsApp::get().lines("add_descriptor("), Lines{"add_descriptor(1,2,16,17,0)"});
    // A second service waits for the start of the first.
    const bt_uuid_t s2 = uuid2(0xAA02);
    uint16_t h = 0;
    EXPECT_EQ(ssaps_add_service_sync(id, &s2, false, &h), SLE_ERR_WRONG_STATE);

    start_and_wait(id, 16, 1);
    EXPECT_EQ(SsapsApp::get().lines("start("), Lines{"start(1,16,0)"});
    EXPECT_EQ(stack_ranges(), (std::vector<std::pair<uint16_t, uint16_t>>{{16, 18}}));
    auto items = stack_items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].handle, 16u);
    EXPECT_EQ(items[0].type, CS_ITEM_PRIMARY_SERVICE);
    EXPECT_EQ(items[1].handle, 17u);
    EXPECT_EQ(items[1].value, v1);
    using Descriptors = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
    EXPECT_EQ(items[1].descriptors, (Descriptors{{2, {}}, {3, {4}}}));
    EXPECT_EQ(items[2].handle, 18u);
    EXPECT_TRUE(items[2].descriptors.empty());

    // A started service is no longer found by its handle.
    EXPECT_EQ(ssaps_add_property_sync(id, 16, &p, &h), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(ssaps_add_descriptor_sync(id, 16, 17, &d), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(ssaps_start_service(id, 16), SLE_ERR_INVALID_PARAM);
    // is_primary 0: a secondary service, the next handle.
    ASSERT_EQ(ssaps_add_service_sync(id, &s2, false, &h), 0u);
    EXPECT_EQ(h, 19u);
    start_and_wait(id, 19, 2);
    items = stack_items();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[3].handle, 19u);
    EXPECT_EQ(items[3].type, CS_ITEM_SECONDARY_SERVICE);
    // The sync adds posted nothing.
    EXPECT_EQ(SsapsApp::get().lines("add_").size(), 3u);

    EXPECT_EQ(ssaps_delete_all_services(7), 0u);
    ASSERT_TRUE(SsapsApp::get().wait("delete_all(", 1));
    EXPECT_EQ(SsapsApp::get().lines("delete_all("), Lines{"delete_all(7,0)"});
    EXPECT_TRUE(LogCapture::get().wait("sle server_id 7 not exist"));
}

TEST_F(SsapsServiceTest, SixtyFourServicesPerRegistrationDeleteAllOrNot) {
    uint8_t id = server();
    for (int round = 0; round < 2; ++round) {
        uint16_t h = 0;
        for (int i = 0; i < 64; ++i) {
            const bt_uuid_t u = uuid2(uint16_t(0x100 + i));
            ASSERT_EQ(ssaps_add_service_sync(id, &u, true, &h), 0u) << round << " " << i;
            // Releases the service being built, so the next add is accepted.
            ASSERT_EQ(ssaps_delete_all_services(id), 0u);
        }
        const bt_uuid_t u = uuid2(0x200);
        EXPECT_EQ(ssaps_add_service_sync(id, &u, true, &h), SLE_ERR_LIMIT);
        EXPECT_TRUE(LogCapture::get().wait("sle service num reached maximum: 64"));
        ASSERT_EQ(ssaps_unregister_server(id), 0u);
        id = server();
    }
}

// After a delete-all the stack numbers from 16 again: so does the server's
// counter, unless one of its services still waits in the start queue.
TEST_F(SsapsServiceTest, DeleteAllStartsTheHandlesAgainAtSixteen) {
    const uint8_t id = server();
    // Every earlier service started.
    start_and_wait(id, build(id, uuid2(0xA1), 2), 1);
    start_and_wait(id, build(id, uuid2(0xA2), 1), 2);
    ASSERT_EQ(stack_ranges().size(), 2u);
    ASSERT_EQ(ssaps_delete_all_services(id), 0u);
    EXPECT_TRUE(stack_ranges().empty());
    uint16_t h = build(id, uuid2(0xA3), 1);
    EXPECT_EQ(h, 16u);
    start_and_wait(id, h, 3);
    EXPECT_EQ(SsapsApp::get().lines("start(").back(), "start(1,16,0)");
    EXPECT_EQ(stack_ranges(), (std::vector<std::pair<uint16_t, uint16_t>>{{16, 17}}));
    EXPECT_EQ(stack_items().front().uuid.uuid[14], 0xA3);

    // One still being built is released.
    build(id, uuid2(0xA4), 2);
    ASSERT_EQ(ssaps_delete_all_services(id), 0u);
    EXPECT_EQ(build(id, uuid2(0xA5), 0), 16u);
    ASSERT_EQ(ssaps_delete_all_services(id), 0u);

    // A service still queued: its report kept from the layer, the counter
    // goes on.
    FrontTable::get().forward = false;
    const nox_ssaps_cbks_t front = FrontTable::table();
    ASSERT_EQ(uapi_ssaps_register_cbks(&front), 0u);
    h = build(id, uuid2(0xA6), 1);
    EXPECT_EQ(h, 16u);
    ASSERT_EQ(ssaps_start_service(id, h), 0u);
    ASSERT_EQ(ssaps_delete_all_services(id), 0u);
    EXPECT_EQ(build(id, uuid2(0xA7), 0), 18u);
}

// ---- the user and service API, called directly -------------------------

// The test's own module-6 table records each report as it comes (slots 3
// and 4 on the scheduler thread).
struct Reports {
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::vector<uint8_t>> &slot(int n) {
        static std::vector<std::vector<uint8_t>> r[10];
        return r[n];
    }
    static std::vector<std::vector<uint8_t>> of(int n) {
        std::lock_guard<std::mutex> l(mu());
        return slot(n);
    }
    static void add(int n, const uint8_t *b, size_t size) {
        std::lock_guard<std::mutex> l(mu());
        slot(n).emplace_back(b, b + size);
    }
    template <int Slot, size_t N>
    static void keep(void *record) {
        add(Slot, static_cast<const uint8_t *>(record), N);
    }
    static void found(void *record) {
        const auto *b = static_cast<const uint8_t *>(record);
        add(4, b, SSAP_FIND_HANDLE_RESULT_HEADER_LEN + 2 * b[34]);
    }
    static nox_ssaps_cbks_t table() {
        nox_ssaps_cbks_t t{};
        t.slot[0] = keep<0, 12>;
        t.slot[1] = keep<1, 16>;
        t.slot[2] = keep<2, 14>;
        t.slot[3] = keep<3, 22>;
        t.slot[4] = found;
        return t;
    }
};

uint32_t status_at(const std::vector<uint8_t> &r, size_t at) {
    return uint32_t(r[at]) | uint32_t(r[at + 1]) << 8 | uint32_t(r[at + 2]) << 16 | uint32_t(r[at + 3]) << 24;
}

TEST_F(SsapsServiceTest, UserApiChecksReportsAndTheTreeItHandsOver) {
    EXPECT_EQ(uapi_ssaps_register_cbks(nullptr), 9u);
    const nox_ssaps_cbks_t t = Reports::table();
    ASSERT_EQ(uapi_ssaps_register_cbks(&t), 0u);
    const bt_uuid_t su = uuid2(0x5001);
    std::vector<uint8_t> data{9, 8, 7};
    ssaps_value_t value{data.data(), 3};
    const uint32_t tags[2] = {0x11, 0x22};

    // Nothing open yet: a property answers 5, a descriptor 5 with its line.
    EXPECT_EQ(uapi_ssaps_add_property_ex(tags, &su, 0, 1, &value), 5u);
    const ssaps_desc_tags_t dtags{1, 2, 3};
    EXPECT_EQ(uapi_ssaps_add_descriptor_ex(&dtags, 0, 0, 2, &value), 5u);
    EXPECT_TRUE(LogCapture::get().wait("sapi ssaps add property desc not support"));
    EXPECT_TRUE(Reports::of(1).empty() && Reports::of(2).empty());
    // Checks of the add-service, the value record and the tag block.
    EXPECT_EQ(uapi_ssaps_add_service(0, &su, 2, 0), 4u);
    EXPECT_EQ(uapi_ssaps_add_service(0, nullptr, 0, 0), 4u);
    EXPECT_EQ(uapi_ssaps_add_property_ex(tags, &su, 0, 1, nullptr), 4u);
    EXPECT_EQ(uapi_ssaps_add_property_ex(nullptr, &su, 0, 1, &value), 4u);
    EXPECT_EQ(uapi_ssaps_add_descriptor_ex(nullptr, 0, 0, 2, &value), 4u);

    // A tree opened and never started is freed by the next add-service.
    ASSERT_EQ(uapi_ssaps_add_service(0x77, &su, 0, 0), 0u);
    ASSERT_EQ(uapi_ssaps_add_property_ex(tags, &su, 0, 1, &value), 0u);
    ASSERT_EQ(uapi_ssaps_add_service(0x78, &su, 1, 0), 0u);
    // Each report is there when the call returns.
    ASSERT_EQ(Reports::of(0).size(), 2u);
    EXPECT_EQ(Reports::of(0)[1], (std::vector<uint8_t>{0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(uapi_ssaps_add_descriptor_ex(&dtags, 0, 0, 2, &value), 5u);

    // An empty value, a length without data, a value.
    ssaps_value_t empty{nullptr, 0};
    ASSERT_EQ(uapi_ssaps_add_property_ex(tags, &su, 0, 1, &empty), 0u);
    EXPECT_TRUE(LogCapture::get().wait("uapi ssaps add property data error, data len : 0"));
    ssaps_value_t no_data{nullptr, 4};
    ASSERT_EQ(uapi_ssaps_add_property_ex(tags, &su, 0, 1, &no_data), 0u);
    ASSERT_EQ(uapi_ssaps_add_property(5, &su, 0, 1, &value), 0u);
    ASSERT_EQ(uapi_ssaps_add_descriptor_ex(&dtags, 0, 0x201, 2, &value), 0u);
    ASSERT_EQ(Reports::of(1).size(), 4u);
    EXPECT_EQ(Reports::of(1)[3], (std::vector<uint8_t>{0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(Reports::of(2).size(), 1u);
    EXPECT_EQ(Reports::of(2)[0], (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(status_at(Reports::of(1)[0], 12), 0u);

    ASSERT_EQ(uapi_ssaps_start_service(1, 0), 0u);
    ASSERT_TRUE(eventually([] { return Reports::of(3).size() == 1; }));
    // Started: the tree is the stack's, nothing is open any more.
    EXPECT_EQ(uapi_ssaps_add_descriptor_ex(&dtags, 0, 0, 2, &value), 5u);
    EXPECT_EQ(uapi_ssaps_start_service(1, 0), 5u);
    const auto items = stack_items();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].type, CS_ITEM_SECONDARY_SERVICE);
    EXPECT_TRUE(items[1].value.empty());
    EXPECT_EQ(items[2].value, (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(items[3].value, data);
    ASSERT_EQ(items[3].descriptors.size(), 1u);
    EXPECT_EQ(items[3].descriptors[0].second, data);

    // A search from 0 to 0 covers 1..0xFFFF.
    ASSERT_EQ(uapi_ssaps_find_hdl_by_uuid(0, 0, &su), 0u);
    ASSERT_TRUE(eventually([] { return Reports::of(4).size() == 4; }));
    EXPECT_EQ(Reports::of(4).back()[34], 4u);

    EXPECT_EQ(uapi_ssaps_update_item_value_by_handle(17, 0, data.data(), 0), 4u);
    EXPECT_EQ(uapi_ssaps_update_item_value_by_handle(17, 0, nullptr, 3), 4u);
    EXPECT_EQ(uapi_ssaps_update_item_value_by_uuid(&su, 0, 1, 0xFFFF, &empty), 4u);
    EXPECT_EQ(uapi_ssaps_update_item_value_by_handle(19, 0, data.data(), 2), 0u);
}

TEST_F(SsapsServiceTest, ServerUuidsAreKeptOnce) {
    const bt_uuid_t a = uuid2(0x4001);
    EXPECT_EQ(uapi_ssaps_add_server(nullptr), 4u);
    EXPECT_EQ(uapi_ssaps_add_server(&a), 0u);
    EXPECT_EQ(uapi_ssaps_add_server(&a), 0u);
    EXPECT_TRUE(LogCapture::get().wait("sapi nox ssap register server already exited"));
    ASSERT_NE(sapi_ssaps_find_server(&a), nullptr);
    EXPECT_EQ(uapi_ssaps_del_server(&a), 0u);
    EXPECT_EQ(sapi_ssaps_find_server(&a), nullptr);
    EXPECT_EQ(uapi_ssaps_del_server(&a), 0u);
}

TEST_F(SsapsServiceTest, ServerMtuOutsideTheLinkRangeIsRefused) {
    auto mtu_default = [] {
        uint16_t m = 0;
        on_stack([&] { m = g_ssaps_mtu_default; });
        return m;
    };
    const uint16_t before = mtu_default();
    EXPECT_EQ(uapi_ssaps_set_mtu(nullptr), 4u);
    for (uint16_t bad : {250, 1501}) {
        const ssaps_mtu_req_t r{bad, 0x0101};
        EXPECT_EQ(uapi_ssaps_set_mtu(&r), 4u) << bad;
    }
    EXPECT_EQ(LogCapture::get().count("uapi ssaps mtu set param error"), 3u);
    EXPECT_EQ(mtu_default(), before);
    for (uint16_t good : {251, 1500}) {
        const ssaps_mtu_req_t r{good, 0x0101};
        EXPECT_EQ(uapi_ssaps_set_mtu(&r), 0u);
        EXPECT_TRUE(eventually([&] { return mtu_default() == good; })) << good;
    }
}

// ---- a burst of starts -------------------------------------------------------

// The test thread adds and starts services back to back while the scheduler
// thread pushes those queued: each is reported in order, and every item sits
// at the handle the application got.
TEST_F(SsapsServiceTest, StartsBackToBackWhileTheSchedulerPushes) {
    const uint8_t id = server();
    std::vector<uint16_t> handles;
    for (int i = 0; i < 20; ++i) {
        const uint16_t h = build(id, uuid2(uint16_t(0xC000 + i)), 1);
        handles.push_back(h);
        ASSERT_EQ(ssaps_start_service(id, h), 0u);
    }
    ASSERT_TRUE(SsapsApp::get().wait("start(", 20));
    Lines want;
    for (uint16_t h : handles) want.push_back("start(1," + std::to_string(h) + ",0)");
    EXPECT_EQ(SsapsApp::get().lines("start("), want);
    const auto items = stack_items();
    ASSERT_EQ(items.size(), 40u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(items[2 * i].handle, handles[i]);
        EXPECT_EQ(items[2 * i].uuid.uuid[14], uint8_t(i));
        EXPECT_EQ(items[2 * i + 1].handle, handles[i] + 1);
        EXPECT_EQ(items[2 * i + 1].descriptors.size(), 1u);
    }
    for (const auto &t : SsapsApp::get().threads()) EXPECT_EQ(t, "btsrv_task");
}

// ---- notifications, responses, the MTU -----------------------------------

// The checks of the notify functions and of the response, in their order.
TEST_F(SsapsPeerTest, NotifyAndResponseChecks) {
    uint8_t v[2] = {0x11, 0x22};
    ssaps_ntf_ind_t n{kNotify, 0, 2, v};
    ssaps_ntf_ind_by_uuid_t u{uuid2(0x3007), 1, 0xFFFF, 0, 2, v};
    EXPECT_EQ(ssaps_notify_indicate(id_, 0xFFFF, &n), 0u) << "nobody connected";
    EXPECT_EQ(ssaps_notify_indicate_by_uuid(id_, 0xFFFF, &u), 0u);
    EXPECT_EQ(ssaps_notify_indicate(id_, 0xFFFF, nullptr), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(ssaps_notify_indicate_by_uuid(id_, 0xFFFF, nullptr), SLE_ERR_INVALID_PARAM);
    connect();
    EXPECT_EQ(ssaps_notify_indicate(id_, 5, &n), SLE_ERR_INVALID_PARAM) << "no such connection";
    EXPECT_EQ(ssaps_notify_indicate_by_uuid(id_, 5, &u), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(ssaps_notify_indicate(id_ + 1, kLink, &n), SLE_ERR_INVALID_PARAM) << "no such server";
    ssaps_ntf_ind_t empty{kNotify, 0, 0, v};
    EXPECT_EQ(ssaps_notify_indicate(id_, kLink, &empty), SLE_ERR_FAIL);
    EXPECT_EQ(ssaps_notify_indicate(id_, kLink, &n), 0u);
    ssaps_send_rsp_t rsp{1, 1, 0, nullptr};
    EXPECT_EQ(ssaps_send_response(id_, 9, &rsp), SLE_ERR_INVALID_PARAM);
    EXPECT_EQ(ssaps_send_response(id_, kLink, nullptr), SLE_ERR_INVALID_PARAM);
    // The link full (as the transmission service marks it): at once busy,
    // waiting being off; a non-zero status is refused before.
    ASSERT_TRUE(sle_conn_qos_state_set(kLink, 2));
    EXPECT_EQ(ssaps_notify_indicate(id_, kLink, &n), SLE_ERR_BUSY);
    EXPECT_EQ(ssaps_notify_indicate(id_, 0xFFFF, &n), SLE_ERR_BUSY);
    EXPECT_EQ(ssaps_notify_indicate_by_uuid(id_, kLink, &u), SLE_ERR_BUSY);
    EXPECT_EQ(ssaps_send_response(id_, kLink, &rsp), SLE_ERR_INVALID_PARAM);
    EXPECT_TRUE(LogCapture::get().wait("sle send response failed, status is invaild."));
    rsp.status = 0;
    EXPECT_EQ(ssaps_send_response(id_, kLink, &rsp), SLE_ERR_BUSY);
    ASSERT_TRUE(sle_conn_qos_state_set(kLink, 1));  // busy but not full
    EXPECT_EQ(ssaps_send_response(id_ + 1, kLink, &rsp), SLE_ERR_INVALID_PARAM);
}

// A held read answered through ssaps_send_response; the peer's CCC makes a
// notification go out, by handle and by UUID.
TEST_F(SsapsPeerTest, HeldReadIsAnsweredAndNotificationsGoOut) {
    connect();
    inject(kLink, read_req(kHeld));
    ASSERT_TRUE(SsapsApp::get().wait("read(", 1));
    uint8_t v[3] = {0xAA, 0xBB, 0xCC};
    const ssaps_send_rsp_t rsp{SsapsApp::last_request_id().load(), 0, 3, v};
    ASSERT_EQ(ssaps_send_response(id_, kLink, &rsp), 0u);
    ASSERT_TRUE(eventually([&] { return !sent().empty() && sent().back() == Bytes{0x09, 0x03, 0xAA, 0xBB, 0xCC}; }));
    inject(kLink, write_req(kNotify, {0x01, 0x00}, 2));
    ASSERT_TRUE(eventually([&] { return sent().size() == 2; }));
    ssaps_ntf_ind_t n{kNotify, 0, 2, v};
    ASSERT_EQ(ssaps_notify_indicate(id_, kLink, &n), 0u);
    ASSERT_TRUE(eventually([&] { return sent().size() == 3; }));
    EXPECT_EQ(sent().back(), (Bytes{0x0F, 0x03, kNotify, 0x00, 0x02, 0x00, 0xAA, 0xBB}));
    ssaps_ntf_ind_by_uuid_t u{uuid2(0x3007), 1, 0xFFFF, 0, 1, v + 2};
    ASSERT_EQ(ssaps_notify_indicate_by_uuid(id_, 0xFFFF, &u), 0u);
    ASSERT_TRUE(eventually([&] { return sent().size() == 4; }));
    EXPECT_EQ(sent().back(), (Bytes{0x0F, 0x03, kNotify, 0x00, 0x01, 0x00, 0xCC}));
}

// The server's MTU: refused outside 251..1500 (the stack would drop it
// with a log line only), else the MTU of links made afterwards; the low 16
// bits of mtu_size.
TEST_F(SsapsServiceTest, SetInfoTakesTheLinksRangeOnly) {
    auto mtu_default = [] {
        uint16_t m = 0;
        on_stack([&] { m = g_ssaps_mtu_default; });
        return m;
    };
    const uint16_t before = mtu_default();
    EXPECT_EQ(ssaps_set_info(1, nullptr), SLE_ERR_FAIL);
    for (uint32_t bad : {250u, 1501u}) {
        const ssap_mtu_info_t info{bad, 0x0101};
        EXPECT_EQ(ssaps_set_info(1, &info), SLE_ERR_FAIL) << bad;
        EXPECT_EQ(mtu_default(), before) << bad;
    }
    for (uint32_t good : {251u, 1500u, 65536u + 300u}) {
        const ssap_mtu_info_t info{good, 0x0101};
        EXPECT_EQ(ssaps_set_info(7, &info), 0u) << good;
        EXPECT_TRUE(eventually([&] { return mtu_default() == uint16_t(good); })) << good;
    }
}

}  // namespace
}  // namespace sle_test
