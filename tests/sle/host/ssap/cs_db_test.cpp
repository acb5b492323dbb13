// The cs attribute database with a protocol-1 registration of the test's
// own lists: trees registered into ranges and items, the trees that register
// nothing, group ends, configuration values and per-peer copies, value
// updates, the builders' failures, and a tree built on an application thread
// while the scheduler thread registers another.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cs_db_fixture.h"
#include "nox_test_host.h"
#include "nox_types.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "ssap/cs_db.h"
#include "ssap/ssap_pdu.h"

using Bytes = std::vector<uint8_t>;
using nox_test::LogCapture;
using nox_test::on_scheduler;

namespace {

// Copies the node pointers in list order, so a test can compare a whole list with one EXPECT_EQ.
// The list keeps the nodes: the pointers go stale once one is freed. An empty list, whose first is
// null, gives an empty vector.
template <typename T>
std::vector<T *> nodes(const list_t &l) {
    std::vector<T *> out;
    for (void *p = l.first; p != nullptr; p = list_next(p)) out.push_back(static_cast<T *>(p));
    return out;
}

// A null block and a block of length 0 both come out as empty bytes, so a test that must tell them
// apart checks the pointer against nullptr as well.
Bytes bytes_of(const cs_value_t *v) { return v == nullptr ? Bytes{} : Bytes(v->value, v->value + v->length); }

// The record starts zeroed, so two records made from one value agree in all their bytes. The tests
// rely on that when they compare whole records with memcmp.
bt_uuid_t sle_uuid(uint16_t value) {
    bt_uuid_t u{};
    uuid_setu2(&u, value);
    return u;
}

// Every tree event as raised, with the handles the node held at that moment.
struct TreeEvent {
    uint8_t event;
    cs_service_node_t *node;
    uint16_t start;
    uint16_t end;
};

// The callback adds entries on whichever thread registers the tree, hence the mutex. of() returns
// a copy picked by node address, so the caller reads it without holding the lock.
struct Events {
    std::mutex mu;
    std::vector<TreeEvent> seen;
    std::vector<TreeEvent> of(const cs_service_node_t *node) {
        std::lock_guard<std::mutex> l(mu);
        std::vector<TreeEvent> out;
        for (const auto &e : seen)
            if (e.node == node) out.push_back(e);
        return out;
    }
};

// Allocated once and never deleted, so the mutex and the list stay valid during static destruction
// at exit. The static pointer still reaches the object, so a leak checker does not count it as
// lost.
Events &events() {
    static Events *e = new Events;
    return *e;
}

// Copies the handles while the callback runs. Reading them from the node after cs_server_reg_tree
// returned would not show whether they were set before the event was raised.
void on_tree_event(void *, uint8_t event, void *data) {
    auto *node = static_cast<cs_service_node_t *>(data);
    std::lock_guard<std::mutex> l(events().mu);
    events().seen.push_back({event, node, node->start_handle, node->end_handle});
}

// Trees made as the service API makes them: a zeroed btos_new service node,
// properties and descriptors through the cs builders.
cs_service_node_t *new_service(uint16_t uuid, uint8_t protocol = CS_PROTOCOL_SSAP) {
    // The node is a C struct from btos_new, with no constructor to clear it, so the memset comes
    // before the fields are set. Its lists and handles thereby start at zero, and cs_free_service
    // ends it later, not delete.
    auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    std::memset(s, 0, sizeof *s);
    s->protocol = protocol;
    s->uuid = sle_uuid(uuid);
    s->item_type = CS_ITEM_PRIMARY_SERVICE;
    s->event_cbk = on_tree_event;
    return s;
}

// The value and uuid records passed on are locals of this function, so the builder has to copy
// what they point to before it returns. With the default empty value, the length is 0 and the
// property gets no value block.
cs_property_node_t *add_property(cs_service_node_t *s, uint16_t uuid, const Bytes &value = {},
                                 uint16_t permissions = 0x01, uint32_t operate_ind = 0x1B) {
    const cs_value_data_t v{uint16_t(value.size()), value.data()};
    const bt_uuid_t u = sle_uuid(uuid);
    cs_property_node_t *p = cs_add_property(s, &v, &u, permissions, operate_ind);
    // cs_add_property is not told an item type, so it is set here, before registration; the
    // registered item is expected to carry it. The null check lets the failure of a builder reach
    // the caller as a null pointer.
    if (p != nullptr) p->item_type = CS_ITEM_PROPERTY;
    return p;
}

// The descriptor block as the service API lays it out.
Bytes descriptor_block(uint8_t type, const Bytes &value) {
    // One type byte, three filler bytes, the length with its low byte first, then the value: type
    // 2 with value 01 00 becomes 02 EE EE EE 02 00 01 00. The filler is not zero, so code that
    // took it for part of the type or the length would get a wrong number.
    Bytes b = {type, 0xEE, 0xEE, 0xEE, uint8_t(value.size()), uint8_t(value.size() >> 8)};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// The block lives in a local vector, so the builder must copy the value during the call. The fixed
// 0x200 is the operate_ind that the permissions test expects back for a descriptor.
cs_descriptor_node_t *add_descriptor(cs_property_node_t *p, uint8_t type, const Bytes &value,
                                     uint16_t permissions = 0x03) {
    const Bytes b = descriptor_block(type, value);
    return cs_add_descriptor_ccc(p, permissions, 0x200, reinterpret_cast<const cs_descriptor_data_t *>(b.data()));
}

using Range = std::pair<uint16_t, uint16_t>;

class CsDbTest : public ssap_test::CsDbFixture {
 protected:
    // Replaces the base TearDown, so it repeats both of its steps with the trees in between. After
    // registration the items own the descriptors they took and a tree owns only what it kept, so
    // freeing the items and then the trees reaches each node once.
    void TearDown() override {
        delete_all();
        for (cs_service_node_t *t : trees_) cs_free_service(t);
        cs_module_list_clear();
    }
    // A tree that the test owns and frees at the end.
    cs_service_node_t *tree(uint16_t uuid, uint8_t protocol = CS_PROTOCOL_SSAP) {
        // The tree is stored before the test gets it, so an ASSERT that leaves the test early
        // still has it freed in TearDown. A test must not free it itself.
        trees_.push_back(new_service(uuid, protocol));
        return trees_.back();
    }
    // Appends without sorting, so callers add ranges in ascending order, as the allocator's walk
    // expects to meet them. The node comes from _list_node_new because list_remove_all releases it
    // later.
    void put_range(list_t &ranges, uint16_t first, uint16_t last) {
        auto *r = static_cast<cs_range_t *>(_list_node_new(sizeof(cs_range_t)));
        r->first = first;
        r->last = last;
        list_add_tail(&ranges, r);
    }
    // Returns plain number pairs, not node pointers, so a snapshot taken before a call can still
    // be compared after the call has added or freed ranges.
    std::vector<Range> ranges(const list_t &l) {
        std::vector<Range> out;
        for (auto *r : nodes<cs_range_t>(l)) out.emplace_back(r->first, r->last);
        return out;
    }
    cs_item_t *item_at(uint16_t handle) {
        return cs_find_item_by_handle(static_cast<cs_item_t *>(items_.first), handle);
    }

    std::vector<cs_service_node_t *> trees_;
};

// ---- registration -------------------------------------------------------------

struct ServiceCase {
    uint16_t uuid;
    // The size of the vector is the number of properties; each element is that property's number
    // of descriptors. An empty vector is a service without properties.
    std::vector<size_t> descriptors;  // per property
    uint16_t start;
    uint16_t end;
};

// The rows share one database and are registered in order, so each start is the end of the row
// before plus one. A row takes one handle for its service and one per property: 3, 2, 4 and 1
// handles, from 16 through 25. A new or moved row shifts the numbers of those behind it.
const ServiceCase kServices[] = {
    {0x0601, {0, 0}, 16, 18},
    {0x0602, {0}, 19, 20},
    {0x0603, {2, 1, 0}, 21, 24},  // descriptors take no handle
    {0x0604, {}, 25, 25},
};

TEST_F(CsDbTest, TreesTakeAdjacentRangesOneHandlePerServiceAndProperty) {
    for (const auto &c : kServices) {
        SCOPED_TRACE(c.uuid);
        cs_service_node_t *s = tree(c.uuid);
        std::vector<cs_property_node_t *> props;
        std::vector<std::vector<cs_descriptor_node_t *>> descs;
        for (size_t i = 0; i < c.descriptors.size(); ++i) {
            // Value and permissions both contain the index, so an item built from the wrong
            // property shows up in the checks below.
            props.push_back(add_property(s, uint16_t(0x2A00 + i), {uint8_t(i), 0x5A}, uint16_t(0x10 + i)));
            ASSERT_NE(props.back(), nullptr);
            // Adds an entry even for a property without descriptors, so that descs[i] belongs to
            // props[i] in the comparison further down.
            descs.emplace_back();
            for (size_t d = 0; d < c.descriptors[i]; ++d)
                descs.back().push_back(add_descriptor(props.back(), uint8_t(2 + d), {uint8_t(d + 1), 0}));
        }
        ASSERT_EQ(cs_server_reg_tree(s), NOX_OK);

        EXPECT_EQ(s->start_handle, c.start);
        EXPECT_EQ(s->end_handle, c.end);
        // Exactly one event per registration, and it already carries the final handles: a listener
        // may use them inside the callback.
        const auto ev = events().of(s);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].event, CS_EVENT_TREE_REGISTERED);
        EXPECT_EQ(ev[0].start, c.start);
        EXPECT_EQ(ev[0].end, c.end);

        const cs_item_t *service = item_at(c.start);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->item_type, CS_ITEM_PRIMARY_SERVICE);
        EXPECT_EQ(uuid_getu2(&service->uuid), c.uuid);
        EXPECT_EQ(service->permissions, CS_SERVICE_PERMISSIONS);
        EXPECT_EQ(service->value, nullptr);

        for (size_t i = 0; i < props.size(); ++i) {
            // The service item holds the first handle and the properties follow in tree order: in
            // the row that starts at 21, the property with index 2 has handle 24.
            const uint16_t h = uint16_t(c.start + 1 + i);
            EXPECT_EQ(props[i]->handle, h);
            const cs_item_t *item = item_at(h);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->item_type, CS_ITEM_PROPERTY);
            EXPECT_EQ(std::memcmp(&item->uuid, &props[i]->uuid, sizeof(bt_uuid_t)), 0);
            EXPECT_EQ(item->permissions, 0x10 + i);
            EXPECT_EQ(item->operate_ind, 0x1Bu);
            EXPECT_EQ(bytes_of(item->value), Bytes({uint8_t(i), 0x5A}));
            EXPECT_NE(item->value, props[i]->value) << "the item keeps its own copy";
            // The item took the descriptor nodes; the tree holds none of them.
            std::vector<cs_descriptor_node_t *> taken;
            for (auto *ref : nodes<cs_descriptor_ref_t>(item->descriptors)) taken.push_back(ref->descriptor);
            EXPECT_EQ(taken, descs[i]);
            EXPECT_EQ(list_count(&props[i]->descriptors), 0u);
        }
    }
    EXPECT_EQ(ranges(ranges_), (std::vector<Range>{{16, 18}, {19, 20}, {21, 24}, {25, 25}}));
    // Four service items and six properties; the three descriptors add no item of their own.
    EXPECT_EQ(list_count(&items_), 10u);
}

struct AllocCase {
    const char *name;
    std::vector<Range> before;
    uint32_t count;
    uint16_t want;  // 0: none
};

// A gap between ranges must hold one handle more than asked: 19 to 21 is three handles, so a count
// of 2 gets 19 while a count of 3 goes behind the last range, to 31. The end of the handle space
// needs no spare: behind 0xFFF0 there are 15 handles, 0xFFF1 to 0xFFFF, and a count of 15 takes
// them all.
const AllocCase kAllocCases[] = {
    {"empty list", {}, 3, 16},
    {"after the last range", {{16, 18}}, 2, 19},
    {"gap with a handle to spare", {{16, 18}, {22, 30}}, 2, 19},
    {"gap of exactly the count is passed over", {{16, 18}, {22, 30}}, 3, 31},
    {"gap before the first range", {{40, 50}}, 3, 16},
    {"ranges below 16 are stepped over", {{1, 5}}, 2, 16},
    {"a range ending at 0xFFFF ends the walk", {{16, 18}, {19, 0xFFFF}}, 1, 0},
    {"up to the last handle", {{16, 0xFFF0}}, 15, 0xFFF1},
    {"one handle more than is left", {{16, 0xFFF0}}, 16, 0},
    {"every handle at once", {}, 0xFFF0, 16},
    {"more handles than exist", {}, 0xFFF1, 0},
    {"nothing to allocate", {}, 0, 0},
};

// Each case starts from a list of its own, and the whole list is compared afterwards, so a refused
// allocation that still left a range behind would fail the test.
TEST_F(CsDbTest, RangesGoInTheFirstGapThatHoldsOneHandleMore) {
    cs_service_node_t *s = tree(0x0601);
    for (const auto &c : kAllocCases) {
        SCOPED_TRACE(c.name);
        list_remove_all(&ranges_);
        for (const auto &r : c.before) put_range(ranges_, r.first, r.second);
        EXPECT_EQ(cs_range_allocate(c.count, s), c.want);
        std::vector<Range> want = c.before;
        if (c.want != 0) {
            // The last handle is first + count - 1, so 19 with a count of 2 gives 19 to 20. The
            // sort is needed because the new range can lie before an existing one: 16 to 18 goes
            // in front of 40 to 50.
            want.emplace_back(c.want, uint16_t(c.want + c.count - 1));
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(ranges(ranges_), want);
    }
}

// A tree that gets no range, or no service item, registers nothing: no item
// outside every range, start and end 0, its descriptors left in the tree, and
// the event still raised so a caller waiting for it moves on.
TEST_F(CsDbTest, TreeWithoutRangeOrServiceItemRegistersNothing) {
    // Protocol 2 has a range list but no item list. Its allocation therefore succeeds and the
    // failure comes one step later, at the service item, which is the path where a range has to be
    // given back.
    list_t other_ranges{};
    const cs_module_t no_items{2, &other_ranges, nullptr, nullptr, nullptr};
    ASSERT_EQ(cs_module_reg(&no_items), NOX_OK);
    // A tree that registers normally first, so the cases can show that its two items and its range
    // 16 to 17 are left alone.
    cs_service_node_t *registered = tree(0x0601);
    add_property(registered, 0x2A01);
    ASSERT_EQ(cs_server_reg_tree(registered), NOX_OK);  // 16..17

    struct FailCase {
        const char *name;
        uint8_t protocol;
        std::function<void()> before;
        const char *log;
    };
    // The order counts. The second case fills the protocol's handles from 18 to 0xFFFF and leaves
    // them filled; the third is not affected because protocol 2 allocates from its own list.
    const FailCase cases[] = {
        {"protocol not registered", 7, [] {}, "cs range allocate protocol not register"},
        {"a range up to 0xFFFF", CS_PROTOCOL_SSAP,
         [&] { put_range(*cs_protocol_range_service_get(CS_PROTOCOL_SSAP), 18, 0xFFFF); },
         "cs reg service no handle range"},
        {"no item list for the service item", 2, [] {}, "cs reg service find item failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        // Taken after before() has run, so the range that a case adds for itself belongs to the
        // expected state.
        const auto ranges_before = ranges(ranges_);
        cs_service_node_t *s = tree(0x0602, c.protocol);
        cs_property_node_t *p1 = add_property(s, 0x2A02);
        cs_property_node_t *p2 = add_property(s, 0x2A03);
        cs_descriptor_node_t *d1 = add_descriptor(p1, CS_DESCRIPTOR_CCC, {1, 0});
        cs_descriptor_node_t *d2 = add_descriptor(p2, 3, {7});
        const size_t logged = LogCapture::get().count(c.log);

        EXPECT_EQ(cs_server_reg_tree(s), NOX_ERR_FAIL);
        EXPECT_EQ(LogCapture::get().count(c.log), logged + 1);
        EXPECT_EQ(list_count(&items_), 2u);
        EXPECT_EQ(ranges(ranges_), ranges_before);
        EXPECT_EQ(list_count(&other_ranges), 0u) << "the range taken for it is given back";
        EXPECT_EQ(s->start_handle, 0);
        EXPECT_EQ(s->end_handle, 0);
        EXPECT_EQ(p1->handle, 0);
        EXPECT_EQ(p2->handle, 0);
        // The descriptors must still hang in the tree: no item took them, so cs_free_service is
        // the one to release them in TearDown.
        EXPECT_EQ(nodes<cs_descriptor_node_t>(p1->descriptors), std::vector<cs_descriptor_node_t *>{d1});
        EXPECT_EQ(nodes<cs_descriptor_node_t>(p2->descriptors), std::vector<cs_descriptor_node_t *>{d2});
        const auto ev = events().of(s);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].event, CS_EVENT_TREE_REGISTERED);
        EXPECT_EQ(ev[0].start, 0);
        EXPECT_EQ(ev[0].end, 0);
    }
    // The registry holds a pointer to other_ranges, a local of this test, so the registration is
    // dropped before that list goes out of scope.
    cs_module_list_clear();
}

// ---- group ends -----------------------------------------------------------------

TEST_F(CsDbTest, GroupEndsFollowRangesAndRecurringUuids) {
    // Service A 16..20: X Y X Z; service B 21..23: X Y; behind them in the
    // item list, outside every range: an X at handle 5 and an item at 0x100.
    const uint16_t x = 0x2A01;
    cs_service_node_t *a = tree(0x0601);
    // Handles follow the order of the calls: service A is 16, then X at 17, Y at 18, X again at 19
    // and Z at 20. The expected ends below depend on that order.
    for (uint16_t u : {x, uint16_t(0x2A02), x, uint16_t(0x2A03)}) add_property(a, u);
    ASSERT_EQ(cs_server_reg_tree(a), NOX_OK);
    cs_service_node_t *b = tree(0x0602);
    add_property(b, x);
    add_property(b, 0x2A02);
    ASSERT_EQ(cs_server_reg_tree(b), NOX_OK);
    cs_item_reg(&items_, 0, 5, CS_ITEM_PROPERTY, 0, 0)->uuid = sle_uuid(x);
    cs_item_t *stray = cs_item_reg(&items_, 0, 0x0100, CS_ITEM_PROPERTY, 0, 0);

    const std::pair<uint16_t, uint16_t> cases[] = {
        {16, 20},                      // a service item: its range's last handle
        {17, 18},                      // X recurs at 19: the handle before it
        {18, 18},                      // Y does not recur
        {19, 19},                      // the X of service B lies outside A's range
        {20, 20}, {21, 23}, {22, 22},  // nor does the X at handle 5 belong to B
        {23, 23},
    };
    for (const auto &[handle, end] : cases)
        EXPECT_EQ(cs_service_range_get_group_end(1, item_at(handle)), end) << handle;
    EXPECT_EQ(cs_service_range_get_group_end(1, stray), 0) << "no range holds it";
    // The item is a valid one, so the 0 comes from the unregistered protocol alone. The log count
    // of 1 on the next line also shows that the stray item, looked up under a registered protocol,
    // did not take this path.
    EXPECT_EQ(cs_service_range_get_group_end(9, item_at(16)), 0);
    EXPECT_EQ(LogCapture::get().count("cs service range get group end service_list is null"), 1u);
}

// ---- configuration values and per-peer copies --------------------------------------

struct CccCase {
    const char *name;
    std::vector<std::pair<uint8_t, std::optional<Bytes>>> descriptors;  // nullopt: no value block
    uint16_t want;
};

// The value is read low byte first from at most two bytes: 02 01 FF gives 0x02 + 0x01 * 256 =
// 0x0102, and the third byte is ignored. A lone 01 gives 1, with the high byte taken as 0. An
// empty block reads as 0, whereas a missing block reads as CS_CCC_NONE.
const CccCase kCccCases[] = {
    {"no descriptor", {}, CS_CCC_NONE},
    {"another type only", {{3, Bytes{1, 0}}}, CS_CCC_NONE},
    {"no value block", {{2, std::nullopt}}, CS_CCC_NONE},
    {"01", {{2, Bytes{0x01}}}, 1},
    {"01 00", {{2, Bytes{0x01, 0x00}}}, 1},
    {"02 00", {{2, Bytes{0x02, 0x00}}}, 2},
    {"empty value", {{2, Bytes{}}}, 0},
    {"longer value", {{2, Bytes{0x02, 0x01, 0xFF}}}, 0x0102},
    {"the first of the type", {{3, Bytes{9, 9}}, {2, Bytes{1, 0}}, {2, Bytes{2, 0}}}, 1},
};

TEST_F(CsDbTest, ConfigurationValueReadsTheBytesPresent) {
    for (const auto &c : kCccCases) {
        SCOPED_TRACE(c.name);
        cs_service_node_t *s = tree(0x0601);
        cs_property_node_t *p = add_property(s, 0x2A01);
        for (const auto &[type, value] : c.descriptors) {
            cs_descriptor_node_t *d = add_descriptor(p, type, value.value_or(Bytes{}));
            ASSERT_NE(d, nullptr);
            if (!value) {
                // The builder gives a descriptor a block even for an empty value, so the case
                // without one is made by hand. The pointer has to be nulled, or the later release
                // of the descriptor would free the block a second time.
                btos_free(d->value);
                d->value = nullptr;
            }
        }
        ASSERT_EQ(cs_server_reg_tree(s), NOX_OK);
        // The cases pile up in one database under the same uuids, so the item is found by its own
        // handle; a search by uuid would return the item of the first case.
        EXPECT_EQ(cs_get_item_ccc_value(item_at(p->handle), CS_DESCRIPTOR_CCC), c.want);
    }
}

struct CopyStep {
    char peer;
    Bytes value;
    bool in_place;  // the peer's copy from before is rewritten
    size_t copies;  // on the descriptor afterwards
};

// The steps build on each other. Peer A goes from two bytes to two (rewritten), to one (replaced),
// to none, to none again (a new copy even at equal length) and back to two. Peer B's copy is added
// at the fourth step and survives A's replacements, so the count stays at 2 from there on.
const CopyStep kCopySteps[] = {
    {'A', {1, 0}, false, 1}, {'A', {2, 0}, true, 1},  {'A', {1}, false, 1},  // another length replaces the copy
    {'B', {1, 0}, false, 2}, {'A', {}, false, 2},     {'A', {}, false, 2},  // an empty copy is never rewritten in place
    {'B', {2, 0}, true, 2},  {'A', {2, 0}, false, 2},
};

TEST_F(CsDbTest, OneCopyPerPeerRewrittenInPlaceOnlyAtEqualLength) {
    cs_service_node_t *s = tree(0x0601);
    cs_property_node_t *p = add_property(s, 0x2A01);
    // A descriptor of another type stands first, so a search that took the first descriptor
    // without looking at its type would put the copies in the wrong place.
    add_descriptor(p, 3, {5, 5});
    cs_descriptor_node_t *ccc = add_descriptor(p, CS_DESCRIPTOR_CCC, {0, 0});
    ASSERT_EQ(cs_server_reg_tree(s), NOX_OK);
    cs_item_t *item = item_at(p->handle);
    const uint8_t peers[2][6] = {{1, 2, 3, 4, 5, 6}, {9, 8, 7, 6, 5, 4}};

    cs_ccc_copy_t *last[2] = {nullptr, nullptr};
    for (size_t i = 0; i < std::size(kCopySteps); ++i) {
        const CopyStep &c = kCopySteps[i];
        SCOPED_TRACE(i);
        const int who = c.peer - 'A';
        // For an empty value data() may be null, which is accepted together with length 0. A null
        // pointer with a length above 0 is refused, as the end of the test shows.
        cs_ccc_copy_t *copy =
            cs_update_item_ccc_copy_list(item, CS_DESCRIPTOR_CCC, peers[who], c.value.data(), uint16_t(c.value.size()));
        ASSERT_NE(copy, nullptr);
        // The address tells a rewritten copy from a replaced one. A peer's first step compares
        // with null, so it counts as not in place.
        EXPECT_EQ(copy == last[who], c.in_place);
        EXPECT_EQ(Bytes(copy->value, copy->value + copy->length), c.value);
        EXPECT_EQ(std::memcmp(copy->addr, peers[who], 6), 0);
        EXPECT_EQ(cs_get_item_ccc_copy_list(item, CS_DESCRIPTOR_CCC, peers[who]), copy);
        EXPECT_EQ(list_count(&ccc->copies), c.copies);
        last[who] = copy;
    }
    EXPECT_EQ(cs_get_item_ccc_value(item, CS_DESCRIPTOR_CCC), 0) << "copies leave the descriptor's own value";
    const uint8_t stranger[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(cs_get_item_ccc_copy_list(item, CS_DESCRIPTOR_CCC, stranger), nullptr);
    EXPECT_EQ(cs_update_item_ccc_copy_list(item, 4, peers[0], kCopySteps[0].value.data(), 2), nullptr)
        << "no descriptor of that type";
    // The service item has no descriptors at all, and the lookup answers null for it as it does
    // for an unknown peer.
    EXPECT_EQ(cs_get_item_ccc_copy_list(item_at(s->start_handle), CS_DESCRIPTOR_CCC, peers[0]), nullptr);
    // No bytes behind a length: the copy stays as it was.
    EXPECT_EQ(cs_update_item_ccc_copy_list(item, CS_DESCRIPTOR_CCC, peers[0], nullptr, 2), nullptr);
    // The refused call asked for length 2, the length this copy already has, so it went for a
    // rewrite in place. Reading the old pointer shows that the copy was neither freed nor changed.
    EXPECT_EQ(Bytes(last[0]->value, last[0]->value + last[0]->length), Bytes({2, 0}));
}

struct ValueStep {
    std::optional<Bytes> data;  // nullopt: a null data pointer
    uint16_t length;
    uint32_t result;
    bool in_place;
    std::optional<Bytes> after;  // nullopt: no block left
};

// The slot starts with the three bytes 1, 2, 3 and each step works on what the one before left. A
// null pointer with length 2 meets a block of length 2, so the failed copy leaves it whole. With
// length 3 the old block is released first, and the failure leaves the slot null. The last step
// then fills the empty slot again.
const ValueStep kValueSteps[] = {
    {Bytes{4, 5, 6}, 3, NOX_OK, true, Bytes{4, 5, 6}},
    {Bytes{7}, 1, NOX_OK, false, Bytes{7}},
    {Bytes{}, 0, NOX_OK, false, Bytes{}},  // an empty block, not none
    {Bytes{}, 0, NOX_OK, true, Bytes{}},
    {Bytes{8, 9}, 2, NOX_OK, false, Bytes{8, 9}},
    {std::nullopt, 2, NOX_ERR_COPY, true, Bytes{8, 9}},    // nothing to copy: the block stays
    {std::nullopt, 3, NOX_ERR_COPY, false, std::nullopt},  // the old block is gone, no new one
    {Bytes{1, 2}, 2, NOX_OK, false, Bytes{1, 2}},
};

TEST_F(CsDbTest, ValueRewrittenInPlaceAtEqualLengthElseReplaced) {
    cs_value_t *slot = nullptr;
    // Starts from a null slot, so the first call has to allocate. The temporary vector lasts only
    // until the end of this statement; the block must hold a copy of its bytes.
    ASSERT_EQ(cs_update_item_value(&slot, Bytes{1, 2, 3}.data(), 3), NOX_OK);
    for (size_t i = 0; i < std::size(kValueSteps); ++i) {
        const ValueStep &c = kValueSteps[i];
        SCOPED_TRACE(i);
        const cs_value_t *before = slot;
        EXPECT_EQ(cs_update_item_value(&slot, c.data ? c.data->data() : nullptr, c.length), c.result);
        // Only the in-place steps compare addresses. After a replacement the allocator may hand
        // out the freed address again, so equal pointers would prove nothing there.
        if (c.in_place) {
            EXPECT_EQ(slot, before);
        }
        if (c.after) {
            ASSERT_NE(slot, nullptr);
            EXPECT_EQ(bytes_of(slot), *c.after);
        } else {
            EXPECT_EQ(slot, nullptr);
        }
    }
    // The slot belongs to the test, and the last step left a block in it.
    btos_free(slot);
    EXPECT_EQ(cs_update_item_value(nullptr, nullptr, 0), NOX_ERR_NULL);
}

// ---- looking items up ------------------------------------------------------------

TEST_F(CsDbTest, ValueAndPermissionsOfADataType) {
    cs_service_node_t *s = tree(0x0601);
    cs_property_node_t *p = add_property(s, 0x2A01, {0xAA}, 0x0011, 0x0003);
    // This descriptor comes first of its type but loses its value below. Its permissions, 0x0030,
    // differ from the 0x0031 of the next one, so the test sees which of the two a lookup settled
    // on.
    cs_descriptor_node_t *bare = add_descriptor(p, 3, {}, 0x0030);
    btos_free(bare->value);
    bare->value = nullptr;
    add_descriptor(p, 3, {3}, 0x0031);
    add_descriptor(p, CS_DESCRIPTOR_CCC, {1, 0}, 0x0021);
    ASSERT_EQ(cs_server_reg_tree(s), NOX_OK);
    cs_item_t *item = item_at(p->handle);

    struct Case {
        uint8_t type;
        std::optional<Bytes> value;  // nullopt: no place found
        uint16_t permissions;
    };
    const Case cases[] = {
        {CS_DATA_VALUE, Bytes{0xAA}, 0x0011},
        {3, Bytes{3}, 0x0031},  // the first of the type that has a value
        {CS_DESCRIPTOR_CCC, Bytes{1, 0}, 0x0021},
        {5, std::nullopt, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(unsigned(c.type));
        // The lookup returns the address of the slot, not the block. That is what
        // cs_update_item_value takes, since it may have to put another block in the slot.
        cs_value_t **place = cs_get_item_value_by_type(item, c.type);
        // Marker values that no case expects from a successful lookup; if they are still there
        // after a failed one, the function wrote nothing.
        uint16_t permissions = 0xDEAD;
        uint32_t operate_ind = 0xDEADBEEF;
        const bool found = cs_get_item_permissions_by_type(item, c.type, &permissions, &operate_ind);
        EXPECT_EQ(found, c.value.has_value());
        if (c.value) {
            ASSERT_NE(place, nullptr);
            EXPECT_EQ(bytes_of(*place), *c.value);
            EXPECT_EQ(permissions, c.permissions);
            EXPECT_EQ(operate_ind, c.type == CS_DATA_VALUE ? 0x0003u : 0x200u);
        } else {
            EXPECT_EQ(place, nullptr);
            EXPECT_EQ(permissions, 0xDEAD) << "left untouched";
            EXPECT_EQ(operate_ind, 0xDEADBEEFu);
        }
    }
    EXPECT_EQ(cs_get_item_value_by_type(item, CS_DATA_VALUE), &item->value) << "the item's own place";
}

TEST_F(CsDbTest, FindByUuidComparesAllSeventeenBytes) {
    bt_uuid_t full = sle_uuid(0x2A01);
    full.len = 16;  // the same 16 bytes in a record of another length
    // Registered straight into the list, with no range and no tree. The lookups walk the items
    // only, and delete_all frees these like the others.
    cs_item_t *short_item = cs_item_reg(&items_, 0, 0x20, CS_ITEM_PROPERTY, 0, 0);
    short_item->uuid = sle_uuid(0x2A01);
    cs_item_t *full_item = cs_item_reg(&items_, 0, 0x21, CS_ITEM_PROPERTY, 0, 0);
    full_item->uuid = full;
    cs_item_t *again = cs_item_reg(&items_, 0, 0x22, CS_ITEM_PROPERTY, 0, 0);
    again->uuid = sle_uuid(0x2A01);

    const bt_uuid_t wanted_short = sle_uuid(0x2A01);
    const bt_uuid_t other = sle_uuid(0x2A02);
    // Read after the registrations, because the head of an empty list is null. The search includes
    // the item it starts from: the first lookup returns this very item.
    auto *first = static_cast<cs_item_t *>(items_.first);
    EXPECT_EQ(cs_find_item_by_uuid(first, &wanted_short), short_item);
    EXPECT_EQ(cs_find_item_by_uuid(first, &full), full_item);
    EXPECT_EQ(cs_find_item_by_uuid(full_item, &wanted_short), again) << "from the given item on";
    EXPECT_EQ(cs_find_item_by_uuid(first, &other), nullptr);
    EXPECT_EQ(cs_find_item_by_handle(first, 0x22), again);
    EXPECT_EQ(cs_find_item_by_handle(first, 0x23), nullptr);
}

TEST(CsCompare, AllBytesEqualTheValue) {
    const uint8_t zeros[4] = {0, 0, 0, 0};
    const uint8_t mixed[4] = {0, 0, 0, 1};
    struct Case {
        const uint8_t *bytes;
        uint8_t value;
        uint32_t count;
        uint8_t want;
    };
    // The last byte of mixed is 1, so comparing four bytes with 0 fails and comparing three
    // succeeds. A count of 0 succeeds for any value and reads no byte, so even a null pointer is
    // accepted.
    const Case cases[] = {
        {zeros, 0, 4, 1}, {mixed, 0, 4, 0}, {mixed, 0, 3, 1}, {mixed, 1, 4, 0}, {mixed, 1, 0, 1}, {nullptr, 0, 0, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(cs_compare_all_num(c.bytes, c.value, c.count), c.want);
}

// ---- registry ------------------------------------------------------------------

uint32_t send_a(buff_t *, cs_tl_t *) { return 0; }
// Returns another number than send_a, so the bodies differ. A linker that folds identical
// functions could otherwise give both one address, and the test below tells them apart by address.
uint32_t send_b(buff_t *, cs_tl_t *) { return 2; }

TEST(CsRegistry, ProtocolsFindTheirListsUntilCleared) {
    list_t r1{}, i1{}, t1{}, r2{}, i2{}, t2{};
    cs_module_t m{1, &r1, &i1, &t1, send_a};
    ASSERT_EQ(cs_module_reg(&m), NOX_OK);
    m = {2, &r2, &i2, &t2, send_b};  // registration copied the record
    ASSERT_EQ(cs_module_reg(&m), NOX_OK);
    EXPECT_EQ(cs_module_reg(nullptr), NOX_ERR_NULL);

    EXPECT_EQ(cs_protocol_range_service_get(1), &r1);
    EXPECT_EQ(cs_protocol_service_item_get(1), &i1);
    EXPECT_EQ(cs_protocol_tl_get(1), &t1);
    EXPECT_EQ(cs_protocol_send_pdu_cbk_get(1), &send_a);
    EXPECT_EQ(cs_protocol_service_item_get(2), &i2);
    EXPECT_EQ(cs_protocol_send_pdu_cbk_get(2), &send_b);
    // An unregistered protocol yields null from the lookup itself and from the getters built
    // around it, so callers have to check before they use a list or call the callback.
    EXPECT_EQ(cs_module_get(3), nullptr);
    EXPECT_EQ(cs_protocol_range_service_get(3), nullptr);
    EXPECT_EQ(cs_protocol_send_pdu_cbk_get(3), nullptr);

    // The registry points at lists that are locals of this test, so it must be emptied before they
    // go out of scope.
    cs_module_list_clear();
    EXPECT_EQ(cs_module_get(1), nullptr);
    EXPECT_EQ(cs_protocol_tl_get(2), nullptr);
}

// ---- building trees ------------------------------------------------------------

// A failure after a node was appended takes it out again before releasing it:
// the tree keeps only whole nodes (a released one would show under ASan when
// the tree is walked and freed).
TEST_F(CsDbTest, FailedBuildStepsLeaveNoNodeInTheTree) {
    cs_service_node_t *s = tree(0x0601);
    cs_property_node_t *kept = add_property(s, 0x2A01, {1});
    ASSERT_NE(kept, nullptr);

    const bt_uuid_t u = sle_uuid(0x2A02);
    // A length of 4 with no bytes behind it makes the copy of the value fail. The call after it
    // has no uuid to copy, and both end with the same log message, hence the count of 2.
    const cs_value_data_t no_bytes{4, nullptr};
    EXPECT_EQ(cs_add_property(s, &no_bytes, &u, 0, 0), nullptr);
    EXPECT_EQ(cs_add_property(s, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(LogCapture::get().count("cs add property mem copy failed"), 2u);
    // Without a service there is no list to append to, so this fails earlier and with a message of
    // its own.
    EXPECT_EQ(cs_add_property(nullptr, nullptr, &u, 0, 0), nullptr);
    EXPECT_EQ(LogCapture::get().count("cs add property new node failed"), 1u);
    EXPECT_EQ(cs_add_descriptor_ccc(kept, 0, 0, nullptr), nullptr);
    EXPECT_EQ(nodes<cs_property_node_t>(s->properties), std::vector<cs_property_node_t *>{kept});
    EXPECT_EQ(list_count(&kept->descriptors), 0u);

    // No value, or a value of length 0: no block; a descriptor always has one.
    cs_property_node_t *empty = cs_add_property(s, nullptr, &u, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->value, nullptr);
    cs_descriptor_node_t *d = add_descriptor(empty, CS_DESCRIPTOR_CCC, {});
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->value, nullptr);
    EXPECT_EQ(d->value->length, 0);
    EXPECT_EQ(d->type, CS_DESCRIPTOR_CCC);

    ASSERT_EQ(cs_server_reg_tree(s), NOX_OK);
    // The missing value block is carried through registration: the item has none either, rather
    // than an empty one.
    EXPECT_EQ(item_at(empty->handle)->value, nullptr);
}

// ---- threads ---------------------------------------------------------------------

TEST_F(CsDbTest, TreeBuiltOnAnApplicationThreadWhileTheSchedulerRegistersAnother) {
    init_schedule();
    fsm_inst_t *inst = fsm_inst_new_(nullptr);
    ASSERT_NE(inst, nullptr);
    constexpr int kProperties = 40;
    auto build = [](cs_service_node_t *s) {
        for (int i = 0; i < kProperties; ++i) {
            cs_property_node_t *p = add_property(s, uint16_t(0x2A00 + i), {uint8_t(i)});
            add_descriptor(p, CS_DESCRIPTOR_CCC, {0, 0});
            add_descriptor(p, 3, {uint8_t(i)});
        }
    };
    cs_service_node_t *first = tree(0x0601);
    build(first);
    // Both trees are created on the test thread, so trees_ is never changed from two threads. The
    // application thread only adds nodes below second.
    cs_service_node_t *second = tree(0x0602);

    // Holds both threads until each has arrived, so the build and the registration overlap. The
    // application thread has to be started before on_scheduler is called: the scheduler waits in
    // the latch and would otherwise never be released.
    std::latch both(2);
    std::thread app([&] {
        both.arrive_and_wait();
        build(second);
    });
    bool registered = false;
    on_scheduler(inst, [&] {
        both.arrive_and_wait();
        registered = cs_server_reg_tree(first) == NOX_OK;
    });
    // The join makes the second tree complete and visible before the scheduler registers it.
    // Registering it after the first also fixes the handles: 16 to 56 for the first tree and 57 to
    // 97 for the second.
    app.join();
    EXPECT_TRUE(registered);
    on_scheduler(inst, [&] { registered = cs_server_reg_tree(second) == NOX_OK; });
    EXPECT_TRUE(registered);

    EXPECT_EQ(first->start_handle, 16);
    EXPECT_EQ(first->end_handle, 16 + kProperties);
    EXPECT_EQ(second->start_handle, 17 + kProperties);
    EXPECT_EQ(second->end_handle, 17 + 2 * kProperties);
    // One service and 40 properties per tree make 41 items each, 82 together.
    EXPECT_EQ(list_count(&items_), uint32_t(2 * (kProperties + 1)));
    for (const cs_service_node_t *s : {first, second}) {
        for (auto *p : nodes<cs_property_node_t>(s->properties)) {
            EXPECT_EQ(list_count(&p->descriptors), 0u);
            EXPECT_EQ(list_count(&item_at(p->handle)->descriptors), 2u);
        }
    }
    // Every item freed on the scheduler thread, both trees in TearDown: no
    // node is freed twice and none is left.
    on_scheduler(inst, [&] { delete_all(); });
    EXPECT_EQ(list_count(&items_), 0u);
    // The instance goes last, after the final piece of work was run on it. TearDown then finds an
    // empty item list and frees only the trees.
    fsm_inst_free(inst);
}

}  // namespace
