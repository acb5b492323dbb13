// Intrusive lists: order, membership, unlinking, and the edge cases layers
// lean on (removing the last node, foreign nodes, insertion positions).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/bt_list.h"
#include "os/btos.h"

namespace {

// Checks three families of intrusive list: linked both ways, linked forwards only, and the
// bt_sdk_list variant. A node is handled through the pointer to its payload, and its neighbours
// are reached through the next and prev functions. Tests create nodes, link them, walk the list
// and compare the ids found with the expected order. A node that has been unlinked is out of the
// list's reach, so the test frees it itself; what is still linked goes to the remove-all calls in
// TearDown, or to a drain loop in the SDK test.
struct Rec {
    uint32_t id;
    uint8_t key[4];
};

// Payload ids from first to last, and the same read backwards through prev.
std::vector<uint32_t> forward(const list_t &l) {
    std::vector<uint32_t> ids;
    for (void *p = l.first; p != nullptr; p = list_next(p)) ids.push_back(static_cast<Rec *>(p)->id);
    return ids;
}
std::vector<uint32_t> backward(const list_t &l) {
    std::vector<uint32_t> ids;
    // Putting each id in front turns the walk from last to first into first-to-last order, so the
    // result compares directly with that of forward.
    for (void *p = l.last; p != nullptr; p = list_prev(p)) ids.insert(ids.begin(), static_cast<Rec *>(p)->id);
    return ids;
}

class DoublyList : public testing::Test {
 protected:
    Rec *node(uint32_t id) {
        auto *r = static_cast<Rec *>(_list_node_new(sizeof(Rec)));
        r->id = id;
        // Copies the id in the machine's own byte order, so a search using the address of a
        // uint32_t matches on any host.
        std::memcpy(r->key, &id, sizeof(id));
        return r;
    }
    // Looks at the list in three ways, because one broken link may show in just one of them: a
    // stale prev spoils the backward walk while the forward walk and the count still look right.
    void expect_ids(const std::vector<uint32_t> &ids) {
        EXPECT_EQ(forward(list), ids);
        EXPECT_EQ(backward(list), ids) << "prev links agree with next links";
        EXPECT_EQ(list_count(&list), ids.size());
    }
    // Runs after a failed expectation too. Nodes already removed by a test must not be linked here
    // any more, since the test has freed them.
    void TearDown() override {
        list_remove_all(&list);
        list_remove_all(&other);
    }
    // Value initialisation gives null first and last pointers, which is the empty list.
    list_t list{};
    list_t other{};
};

TEST_F(DoublyList, NodesAreZeroFilled) {
    auto *p = static_cast<uint8_t *>(_list_node_new(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
    EXPECT_EQ(list_next(p), nullptr);
    EXPECT_EQ(list_prev(p), nullptr);
    // This node was not linked into a list, so TearDown cannot reach it.
    list_node_free(p);
}

TEST_F(DoublyList, AddInsertAndRemoveKeepOrderBothWays) {
    Rec *a = node(1), *b = node(2), *c = node(3), *d = node(4), *e = node(5);
    list_add_tail(&list, b);
    bth_list_add_head(&list, a);
    list_add_tail(&list, d);
    list_insert_at(&list, d, c);  // before d
    expect_ids({1, 2, 3, 4});
    list_insert_at(&list, nullptr, e);  // null position appends
    expect_ids({1, 2, 3, 4, 5});

    // The follower is returned because c loses its links on removal; a caller walking the list
    // goes on from d.
    EXPECT_EQ(list_remove_at(&list, c), d) << "returns the node that followed";
    EXPECT_EQ(list_next(c), nullptr);
    EXPECT_EQ(list_prev(c), nullptr) << "a removed node leaves with cleared links";
    list_node_free(c);
    expect_ids({1, 2, 4, 5});
    EXPECT_EQ(list_remove_head(&list), a);
    list_node_free(a);
    EXPECT_EQ(list_remove_tail(&list), e);
    list_node_free(e);
    expect_ids({2, 4});
    // Nodes 1 and 5 have been freed by now. If an end still pointed to one of them, the next walk
    // would read freed memory.
    EXPECT_EQ(list_prev(list.first), nullptr);
    EXPECT_EQ(list_next(list.last), nullptr);
}

TEST_F(DoublyList, RemovingTheLastNodeReturnsNullYetRemovesIt) {
    Rec *a = node(1), *b = node(2);
    list_add_tail(&list, a);
    list_add_tail(&list, b);
    // Null here means that nothing followed b. A node that is not in the list gives null as well,
    // so the return value does not tell whether a removal took place.
    EXPECT_EQ(list_remove_at(&list, b), nullptr);
    list_node_free(b);
    expect_ids({1});
    EXPECT_EQ(list_remove_at(&list, a), nullptr);
    list_node_free(a);
    // Taking out the sole node has to clear both ends, not just first.
    expect_ids({});
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list_remove_head(&list), nullptr);
    EXPECT_EQ(list_remove_tail(&list), nullptr);
}

TEST_F(DoublyList, NodesOfAnotherListAreLeftAlone) {
    Rec *a = node(1), *b = node(2), *x = node(9), *y = node(8);
    list_add_tail(&list, a);
    list_add_tail(&list, b);
    list_add_tail(&other, x);
    list_add_tail(&other, y);
    EXPECT_EQ(list_remove_at(&list, x), nullptr);
    EXPECT_EQ(list_node_exist(&list, x), nullptr);
    EXPECT_EQ(list_node_exist(&other, x), x);
    // Linking in front of y would splice node 3 into the other list. Both lists are checked
    // afterwards: 1, 2, 3 here and still 9, 8 there.
    list_insert_at(&list, y, node(3));  // position not in this list: appends
    expect_ids({1, 2, 3});
    EXPECT_EQ(forward(other), (std::vector<uint32_t>{9, 8}));
}

TEST_F(DoublyList, FindComparesPayloadBytes) {
    list_add_tail(&list, node(1));
    Rec *b = node(2);
    list_add_tail(&list, b);
    const uint32_t two = 2, seven = 7;
    // The search compares 4 bytes at the given offset in each payload and returns the matching
    // payload itself.
    EXPECT_EQ(list_find_(&list, offsetof(Rec, key), 4, &two), b);
    EXPECT_EQ(list_find_(&list, offsetof(Rec, key), 4, &seven), nullptr);
    EXPECT_EQ(list_find_(&list, 0, 0, &seven), list.first) << "length 0 matches the first node";
}

// Nodes in this fixture come from _list_s_node_new and go back through list_s_node_free, apart
// from the pair used for doubly linked nodes. With no backward walk available, last is checked
// separately.
class SinglyList : public testing::Test {
 protected:
    Rec *node(uint32_t id) {
        auto *r = static_cast<Rec *>(_list_s_node_new(sizeof(Rec)));
        r->id = id;
        return r;
    }
    std::vector<uint32_t> ids() const {
        std::vector<uint32_t> v;
        for (void *p = list.first; p != nullptr; p = list_s_next(p)) v.push_back(static_cast<Rec *>(p)->id);
        return v;
    }
    void TearDown() override { list_s_remove_all(&list); }
    list_t list{};
};

TEST_F(SinglyList, InsertPositions) {
    Rec *b = node(2), *d = node(4);
    list_s_add_tail(&list, b);
    list_s_add_tail(&list, d);
    EXPECT_EQ(list_s_insert_at(&list, b, node(1)), list.first) << "position = first prepends";
    list_s_insert_at(&list, d, node(3));
    list_s_insert_at(&list, nullptr, node(5));
    // This record was not made by node(), so it has no links to follow; the list may do no more
    // than compare its address.
    Rec stranger{};
    list_s_insert_at(&list, &stranger, node(6));  // not in the list: appends
    list_s_add_head(&list, node(0));
    // The order builds up as 2 4, then 1 2 4, 1 2 3 4, 5 and 6 at the end, and finally 0 in front.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
    // ids() stops at a null next and does not look at last, so last needs its own check after the
    // appends.
    EXPECT_EQ(static_cast<Rec *>(list.last)->id, 6u);
    EXPECT_EQ(list_s_count(&list), 7u);
}

TEST_F(SinglyList, RemovalKeepsLastRight) {
    Rec *a = node(1), *b = node(2), *c = node(3);
    list_s_add_tail(&list, a);
    list_s_add_tail(&list, b);
    list_s_add_tail(&list, c);

    // Null means the first node when removing but the end when inserting. The return value is the
    // removed node, whereas list_remove_at returns the one after it.
    EXPECT_EQ(list_s_remove_at(&list, nullptr), a) << "null removes the first node";
    list_s_node_free(a);
    // Removes the node after b, not b itself.
    EXPECT_EQ(list_s_remove_at_next(&list, b), c);
    EXPECT_EQ(list.last, b) << "removing the tail moves last back";
    EXPECT_EQ(list_s_next(c), nullptr);
    list_s_node_free(c);
    Rec stranger{};
    EXPECT_EQ(list_s_remove_at(&list, &stranger), nullptr);
    EXPECT_EQ(ids(), (std::vector<uint32_t>{2}));
    EXPECT_EQ(list_s_remove_at_next(&list, b), nullptr) << "nothing after the last";
    EXPECT_EQ(list_s_remove_head(&list), b);
    list_s_node_free(b);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list_s_remove_head(&list), nullptr);
}

TEST(SdkList, CreateInsertRemove) {
    bt_sdk_list_t l{};
    auto mk = [](uint32_t id) {
        auto *r = static_cast<Rec *>(bt_sdk_list_node_create(sizeof(Rec)));
        r->id = id;
        return r;
    };
    Rec *b = mk(2), *c = mk(3);
    bt_sdk_list_add_tail(&l, b);
    // A null position appends, which gives 2, 3. The two inserts that follow make it 1, 2, 3 and
    // then 1, 2, 25, 3.
    bt_sdk_list_insert_before(&l, nullptr, c);
    Rec *a = mk(1);
    bt_sdk_list_insert_before(&l, b, a);  // position = first prepends
    Rec *bb = mk(25);
    bt_sdk_list_insert_before(&l, c, bb);
    std::vector<uint32_t> ids;
    for (void *p = l.first; p != nullptr; p = bt_sdk_list_next(p)) ids.push_back(static_cast<Rec *>(p)->id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 25, 3}));
    EXPECT_EQ(bt_sdk_list_node_count(&l), 4u);

    // As with list_remove_at, the result is the node that followed, so bb must be freed through
    // the pointer kept here.
    EXPECT_EQ(bt_sdk_list_remove(&l, bb), c);
    bt_sdk_list_node_free(bb);
    Rec stranger{};
    EXPECT_EQ(bt_sdk_list_remove(&l, &stranger), nullptr);
    while (void *p = bt_sdk_list_remove_head(&l)) bt_sdk_list_node_free(p);
    // The loop above pops and frees until the list returns null. A last pointer left behind would
    // make the next append write to a freed node.
    EXPECT_EQ(l.last, nullptr);
    EXPECT_EQ(bt_sdk_list_node_count(&l), 0u);
}

}  // namespace
