// The SSAP server in one process with its host up: trees handed to the
// stack and reported to slot 3 (and freed), value updates by handle and by
// UUID reported to slot 7, handle searches reported to slot 4, the local
// MTU, held accesses and their ids, the entry points' checks, and the
// removal of every service from an application thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "nox_test_host.h"
#include "nox_types.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"
#include "ssaps_test_util.h"

using namespace ssaps_test;
using nox_test::HostOptions;
using nox_test::HostTest;
using nox_test::on_stack;

namespace {

class SsapsTest : public HostTest {
 protected:
    void SetUp() override {
        HostTest::SetUp();
        Slots::get().clear();
        start(HostOptions().before_enable([] { ASSERT_EQ(Slots::reg(), 0u); }));
        // The server's protocol, with lists of the test's while the host
        // registers none of its own.
        on_stack([this] {
            if (cs_module_get(CS_PROTOCOL_SSAP) != nullptr) return;
            const cs_module_t m{CS_PROTOCOL_SSAP, &ranges_, &items_, &links_, nullptr};
            cs_module_reg(&m);
            own_module_ = true;
        });
    }
    void TearDown() override {
        on_stack([this] {
            nox_ssaps_delete_all_service_node();
            while (auto *p = ssaps_pop_property_pendding_list(g_pendding_request_id - 1)) list_node_free(p);
            while (void *p = list_remove_head(&g_ssap_pending_list)) list_node_free(p);
            if (own_module_) cs_module_list_clear();
        });
        HostTest::TearDown();
    }
    // Registers a tree through the entry point; its started record.
    ssap_service_started_t reg(cs_service_node_t *tree) {
        const size_t before = Slots::get().of(NOX_SSAPS_SLOT_START_SERVICE).size();
        EXPECT_EQ(nox_ssaps_reg_tree(tree), 0u);
        EXPECT_TRUE(
            nox_test::eventually([&] { return Slots::get().of(NOX_SSAPS_SLOT_START_SERVICE).size() > before; }));
        return Slots::get().records<ssap_service_started_t>(NOX_SSAPS_SLOT_START_SERVICE).back();
    }
    Bytes stored(uint16_t handle, uint8_t type = 0) {
        Bytes out;
        on_stack([&] {
            cs_item_t *item = cs_find_item_by_handle(static_cast<cs_item_t *>(items()->first), handle);
            if (item == nullptr) return;
            cs_value_t **v = cs_get_item_value_by_type(item, type);
            if (v != nullptr && *v != nullptr) out.assign((*v)->value, (*v)->value + (*v)->length);
        });
        return out;
    }
    static list_t *items() { return cs_protocol_service_item_get(CS_PROTOCOL_SSAP); }
    size_t item_count() {
        size_t n = 0;
        on_stack([&] { n = list_count(items()); });
        return n;
    }
    // Waits until the scheduler has run everything posted before.
    void settle() {
        on_stack([] {});
    }

    list_t ranges_{};
    list_t items_{};
    list_t links_{};
    bool own_module_ = false;
};

// ---- trees ----------------------------------------------------------------------

TEST_F(SsapsTest, TreeIsRegisteredReportedAndFreed) {
    const bt_uuid_t svc = sle_uuid(0x1810);
    const ssap_service_started_t first = reg(make_tree(
        svc,
        {{sle_uuid(0x2A01), {0x68, 0x65}}, {sle_uuid(0x2A02), {}, 0x1F, 0, true}, {custom_uuid(0x40), {1, 2, 3}}}));
    EXPECT_EQ(first.start_handle, 16);
    EXPECT_EQ(first.end_handle, 19);
    EXPECT_EQ(std::memcmp(&first.uuid, &svc, sizeof svc), 0);
    EXPECT_EQ(first.property_count, 3);
    EXPECT_EQ(stored(17), (Bytes{0x68, 0x65}));
    EXPECT_EQ(stored(18, CS_DESCRIPTOR_CCC), (Bytes{0, 0}));  // the descriptor stayed with its item

    const ssap_service_started_t second = reg(make_tree(sle_uuid(0x1811), {{sle_uuid(0x2A03), {9}}}));
    EXPECT_EQ(second.start_handle, 20);
    EXPECT_EQ(second.end_handle, 21);
    EXPECT_EQ(item_count(), 6u);
    // Every tree handed over is freed by the stack: the sanitizer builds
    // report any node left behind.
}

TEST_F(SsapsTest, TreeWithoutRangeReportsHandleZero) {
    // Every handle from 16 up taken: the next tree gets no range.
    on_stack([] {
        auto *r = static_cast<cs_range_t *>(_list_node_new(sizeof(cs_range_t)));
        r->first = CS_FIRST_HANDLE;
        r->last = CS_LAST_HANDLE;
        list_add_tail(cs_protocol_range_service_get(CS_PROTOCOL_SSAP), r);
    });
    const ssap_service_started_t s = reg(make_tree(sle_uuid(0x1812), {{sle_uuid(0x2A04), {1}, 0x01, 0, true}}));
    EXPECT_EQ(s.start_handle, 0);
    EXPECT_EQ(s.end_handle, 0);
    EXPECT_EQ(s.property_count, 1);
    EXPECT_EQ(item_count(), 0u);
}

// Blocks given to btos_free, while a case watches.
struct FreeWatch {
    static inline std::mutex mu;
    static inline std::vector<const void *> freed;
    static void hook(const void *block) {
        std::lock_guard<std::mutex> l(mu);
        freed.push_back(block);
    }
    static bool was_freed(const void *block) {
        std::lock_guard<std::mutex> l(mu);
        return std::find(freed.begin(), freed.end(), block) != freed.end();
    }
};

TEST_F(SsapsTest, TreeThatCannotBePostedIsFreedWhole) {
    // A post to no instance falls back: the fallback frees the tree with its
    // properties, descriptors and values (LSan checks the rest).
    cs_service_node_t *tree = make_tree(sle_uuid(0x1813), {{sle_uuid(0x2A05), {1, 2}, 0x01, 0, true}});
    const void *property = tree->properties.first;
    btos_set_free_hook_for_test(&FreeWatch::hook);
    on_stack([&] {
        fsm_inst_t *saved = g_nox_fsminst;
        g_nox_fsminst = nullptr;
        EXPECT_EQ(nox_ssaps_reg_tree(tree), 0u);
        g_nox_fsminst = saved;
    });
    settle();
    btos_set_free_hook_for_test(nullptr);
    EXPECT_TRUE(FreeWatch::was_freed(tree));
    EXPECT_TRUE(FreeWatch::was_freed(static_cast<const uint8_t *>(property) - 2 * sizeof(void *)));
    EXPECT_TRUE(Slots::get().of(NOX_SSAPS_SLOT_START_SERVICE).empty());
    EXPECT_EQ(item_count(), 0u);
}

// ---- value updates ----------------------------------------------------------------

TEST_F(SsapsTest, UpdatesStoreAndReportEachItem) {
    const bt_uuid_t shared = sle_uuid(0x2B00);
    reg(make_tree(sle_uuid(0x1820), {{shared, {1}}, {sle_uuid(0x2B01), {2}}, {shared, {3}}, {shared, {4}}}));
    // 16 service, 17 shared, 18 other, 19 shared, 20 shared.

    struct Case {
        const char *name;
        bool by_uuid;
        uint16_t handle, start, end;
        Bytes value;
        std::vector<uint16_t> reported;  // slot 7 handles, in order
        std::vector<uint16_t> changed;
    };
    const Case cases[] = {
        {"by handle", false, 18, 0, 0, {0xAA, 0xBB}, {18}, {18}},
        {"by handle without item", false, 40, 0, 0, {0xCC}, {40}, {}},
        {"by uuid in range", true, 0, 17, 19, {0xDD}, {17, 19}, {17, 19}},
        {"by uuid no match", true, 0, 21, 30, {0xEE}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Slots::get().clear();
        const Bytes rec = value_record(c.handle, c.value, shared, c.start, c.end);
        EXPECT_EQ(c.by_uuid ? nox_ssaps_update_item_value_by_uuid(as_value(rec))
                            : nox_ssaps_update_item_value_by_handle(as_value(rec)),
                  0u);
        settle();
        std::vector<uint16_t> handles;
        for (const auto &v : Slots::get().records<ssap_property_value_t>(NOX_SSAPS_SLOT_VALUE_UPDATED)) {
            handles.push_back(v.handle);
            if (v.handle >= 16 && v.handle <= 20) {
                EXPECT_EQ(v.service_handle, 16);  // the service fields are filled
            }
        }
        EXPECT_EQ(handles, c.reported);
        for (uint16_t h : c.changed) EXPECT_EQ(stored(h), c.value) << h;
    }
    EXPECT_EQ(stored(20), Bytes{4});  // outside the range of the UUID update
}

// An application that deletes every service from inside the report of an
// update by UUID or of a handle search that matched several items: the
// deletion runs at once, and what is left of the walk finds no item (ASan
// checks that nothing freed is read). The first report still comes.
TEST_F(SsapsTest, ServicesDeletedFromInsideAReportEndTheWalk) {
    const bt_uuid_t shared = sle_uuid(0x2B40);
    struct Case {
        const char *name;
        unsigned slot;
        void (*act)(const Bytes &rec);
    };
    const Case cases[] = {
        {"update by UUID", NOX_SSAPS_SLOT_VALUE_UPDATED,
         [](const Bytes &rec) { EXPECT_EQ(nox_ssaps_update_item_value_by_uuid(as_value(rec)), 0u); }},
        {"handle search", NOX_SSAPS_SLOT_FIND_HANDLE,
         [](const Bytes &rec) {
             ssap_find_handle_req_t req{};
             std::memcpy(&req.uuid, rec.data() + offsetof(ssap_property_value_t, uuid), sizeof req.uuid);
             req.start_handle = 1;
             req.end_handle = 0xFFFF;
             EXPECT_EQ(nox_ssaps_find_hdl_by_uuid(&req), 0u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reg(make_tree(sle_uuid(0x1830), {{shared, {1}}, {shared, {2}}, {shared, {3}}}));
        ASSERT_EQ(item_count(), 4u);
        Slots::get().clear();
        Slots::get().set_after([](unsigned) { nox_ssaps_delete_all_service(0); });
        c.act(value_record(0, {0x5E}, shared, 1, 0xFFFF));
        settle();
        Slots::get().set_after(nullptr);
        EXPECT_EQ(item_count(), 0u);
        EXPECT_EQ(Slots::get().of(c.slot).size(), c.slot == NOX_SSAPS_SLOT_FIND_HANDLE ? 3u : 1u);
    }
}

TEST_F(SsapsTest, UpdateOfTheConfigurationChangesItsOwnValueOnly) {
    reg(make_tree(sle_uuid(0x1821), {{sle_uuid(0x2B10), {1}, 0x1F, 0, true}}));
    Bytes rec = value_record(17, {0x01, 0x00}, {}, 0, 0, CS_DESCRIPTOR_CCC);
    std::memset(rec.data() + 4, 0x5A, 6);  // a peer address
    ASSERT_EQ(nox_ssaps_update_item_value_by_handle(as_value(rec)), 0u);
    settle();
    EXPECT_EQ(stored(17, CS_DESCRIPTOR_CCC), (Bytes{0x01, 0x00}));
    on_stack([] {
        cs_item_t *item = cs_find_item_by_handle(static_cast<cs_item_t *>(items()->first), 17);
        const uint8_t peer[6] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
        EXPECT_EQ(cs_get_item_ccc_copy_list(item, CS_DESCRIPTOR_CCC, peer), nullptr);
    });
}

// ---- handle searches ------------------------------------------------------------------

TEST_F(SsapsTest, HandleSearchReportsEachMatchWithTheTotalCount) {
    const bt_uuid_t wanted = sle_uuid(0x2C00);
    bt_uuid_t long_form = wanted;
    long_form.len = 16;  // the same UUID stored in its 16-byte form
    reg(make_tree(sle_uuid(0x1830), {{wanted, {1}}, {sle_uuid(0x2C01), {2}}}));
    reg(make_tree(sle_uuid(0x1831), {{long_form, {3}}, {wanted, {4}}}));
    // 16 svc A, 17 match, 18 other, 19 svc B, 20 match (16-byte), 21 match.

    ssap_find_handle_req_t req{};
    req.uuid = wanted;
    ASSERT_EQ(nox_ssaps_find_hdl_by_uuid(&req), 0u);
    EXPECT_EQ(req.start_handle, 1);  // the caller's record reads as posted
    EXPECT_EQ(req.end_handle, 0xFFFF);
    settle();
    const auto calls = Slots::get().of(NOX_SSAPS_SLOT_FIND_HANDLE);
    ASSERT_EQ(calls.size(), 3u);
    const std::vector<std::vector<uint16_t>> handles = {{17, 0, 0}, {17, 20, 0}, {17, 20, 21}};
    const uint16_t services[] = {0x1830, 0x1831, 0x1831};
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(calls[i].size(), 35u + 6u);
        const auto *r = reinterpret_cast<const ssap_find_handle_result_t *>(calls[i].data());
        EXPECT_EQ(r->count, 3);
        EXPECT_EQ(std::memcmp(&r->uuid, &wanted, sizeof wanted), 0);
        EXPECT_EQ(uuid_getu2(&r->service_uuid), services[i]);
        std::vector<uint16_t> got;
        runtime::ByteReader rd(std::span<const uint8_t>(calls[i]).subspan(35));
        for (uint16_t h = 0; rd.u16le(h);) got.push_back(h);
        EXPECT_EQ(got, handles[i]);
    }

    // A range that holds none, or an asked 16-byte UUID that only a 2-byte
    // item has: nothing is called.
    Slots::get().clear();
    ssap_find_handle_req_t none{};
    none.uuid = wanted;
    none.start_handle = 22;
    none.end_handle = 30;
    ASSERT_EQ(nox_ssaps_find_hdl_by_uuid(&none), 0u);
    ssap_find_handle_req_t by_long{};
    by_long.uuid = custom_uuid(0x70);
    ASSERT_EQ(nox_ssaps_find_hdl_by_uuid(&by_long), 0u);
    settle();
    EXPECT_TRUE(Slots::get().of(NOX_SSAPS_SLOT_FIND_HANDLE).empty());
}

TEST(SsapsUuidMatch, ShortAskFindsItsValueOnTheBaseOnly) {
    const bt_uuid_t short_a = sle_uuid(0x1234);
    bt_uuid_t long_a = short_a;
    long_a.len = 16;
    bt_uuid_t off_base = long_a;
    off_base.uuid[0] ^= 1;
    struct Case {
        const char *name;
        bt_uuid_t item, asked;
        bool match;
    };
    const Case cases[] = {
        {"equal short", short_a, short_a, true},
        {"long item on the base, short ask", long_a, short_a, true},
        {"long item off the base, short ask", off_base, short_a, false},
        {"short item, long ask", short_a, long_a, false},
        {"equal long", off_base, off_base, true},
        {"other value", sle_uuid(0x1235), short_a, false},
    };
    for (const auto &c : cases) EXPECT_EQ(ssapc_find_item_is_uuid_match(&c.item, &c.asked), c.match) << c.name;
}

// ---- MTU, held accesses, entry points ---------------------------------------------------

TEST_F(SsapsTest, LocalMtuTakesOnlyValuesInRange) {
    struct Case {
        uint16_t mtu;
        uint16_t expect;
    };
    const Case cases[] = {{250, 251}, {1501, 251}, {512, 512}, {1500, 1500}, {0, 1500}, {251, 251}};
    for (const auto &c : cases) {
        const ssaps_mtu_req_t info{c.mtu, 0x0101};
        ASSERT_EQ(nox_ssaps_mtu_set(&info), 0u);
        uint16_t now = 0;
        on_stack([&] { now = g_ssaps_mtu_default; });
        EXPECT_EQ(now, c.expect) << c.mtu;
    }
}

TEST_F(SsapsTest, HeldAccessesGetRunningIdsAndLeaveWithTheirAnswer) {
    std::vector<uint16_t> ids;
    on_stack([&] {
        g_pendding_request_id = 65534;  // the ids wrap
        for (int i = 0; i < 3; ++i) {
            Bytes rec = value_record(uint16_t(17 + i), Bytes(size_t(i), 0x11));
            auto *v = reinterpret_cast<ssap_property_value_t *>(rec.data());
            ssap_property_value_t *copy = ssaps_push_property_pendding_list(v);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->request_id, v->request_id);
            EXPECT_EQ(copy->value_len, i);
            ids.push_back(v->request_id);
        }
    });
    EXPECT_EQ(ids, (std::vector<uint16_t>{65534, 65535, 0}));

    // Any answer takes its access off the list, whatever its status; an
    // unknown id is only logged.
    for (uint16_t status : {1, 0}) {
        const ssap_user_response_t rsp{status, ids[status], 0};
        ASSERT_EQ(nox_ssaps_send_response(&rsp), 0u);
    }
    const ssap_user_response_t unknown{0, 1234, 0};
    ASSERT_EQ(nox_ssaps_send_response(&unknown), 0u);
    ASSERT_TRUE(nox_test::LogCapture::get().wait("find pendding list by 1234 fail"));
    std::vector<uint16_t> left;
    on_stack([&] {
        for (void *p = g_ssap_pending_list.first; p != nullptr; p = list_next(p))
            left.push_back(static_cast<ssap_property_value_t *>(p)->request_id);
    });
    EXPECT_EQ(left, std::vector<uint16_t>{0});
}

TEST_F(SsapsTest, EntryPointsRefuseNullAndPostValueUpdatesAsData) {
    EXPECT_EQ(nox_ssaps_reg_tree(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_ssaps_update_item_value_by_handle(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_ssaps_update_item_value_by_uuid(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_ssaps_find_hdl_by_uuid(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_ssaps_mtu_set(nullptr), NOX_ERR_NULL);
    EXPECT_EQ(nox_ssaps_send_response(nullptr), NOX_ERR_NULL);

    // While the scheduler is held the two updates wait in the ring as data
    // events; the others are control events.
    std::latch held(1), release(1);
    std::thread blocker([&] {
        on_stack([&] {
            held.count_down();
            release.wait();
        });
    });
    held.wait();
    const uint16_t before = fsm_event_func_external_data_num();
    const Bytes rec = value_record(40, {1, 2, 3});
    EXPECT_EQ(nox_ssaps_update_item_value_by_handle(as_value(rec)), 0u);
    EXPECT_EQ(nox_ssaps_update_item_value_by_uuid(as_value(rec)), 0u);
    const ssaps_mtu_req_t info{300, 0};
    EXPECT_EQ(nox_ssaps_mtu_set(&info), 0u);
    EXPECT_EQ(fsm_event_func_external_data_num(), before + 2);
    release.count_down();
    blocker.join();
    settle();
    EXPECT_EQ(fsm_event_func_external_data_num(), before);
    EXPECT_EQ(Slots::get().of(NOX_SSAPS_SLOT_VALUE_UPDATED).size(), 1u);  // by handle reports even without item
}

TEST_F(SsapsTest, DeleteAllFromAnApplicationThreadRunsOnTheScheduler) {
    reg(make_tree(sle_uuid(0x1840), {{sle_uuid(0x2D00), {1}, 0x1F, 0, true}, {sle_uuid(0x2D01), {2}}}));
    ASSERT_EQ(item_count(), 3u);
    // Updates queued behind and before the removal walk the items on the
    // same thread: none meets a freed item (ASan checks).
    const Bytes rec = value_record(17, {7, 7});
    std::thread app([&] {
        for (int i = 0; i < 50; ++i) nox_ssaps_update_item_value_by_handle(as_value(rec));
        EXPECT_EQ(nox_ssaps_delete_all_service(0), 0u);
        for (int i = 0; i < 50; ++i) nox_ssaps_update_item_value_by_handle(as_value(rec));
    });
    app.join();
    EXPECT_EQ(item_count(), 0u);
    // The handles are free again.
    EXPECT_EQ(reg(make_tree(sle_uuid(0x1841), {{sle_uuid(0x2D02), {3}}})).start_handle, 16);
    // On the scheduler thread itself it runs at once.
    on_stack([] { EXPECT_EQ(nox_ssaps_delete_all_service(0), 0u); });
    EXPECT_EQ(item_count(), 0u);
}

}  // namespace
