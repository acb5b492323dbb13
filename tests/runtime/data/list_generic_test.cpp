// The generic intrusive list: positional insertion contract, ordered
// insertion, merge ties and a stable sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "list_generic.h"

namespace {

// The list code works on the embedded link, so link has to stay at offset zero: an Item pointer
// and a pointer to its link are then the same address, and seqs casts next straight back to Item.
// seq identifies an item, while key may repeat.
struct Item {
    list_link_t link;  // first word
    int key;
    int seq;
};

// Negative, zero or positive, as for qsort. The subtraction cannot overflow with the keys used
// here, which lie between 0 and 5.
int by_key(const void *a, const void *b) {
    return static_cast<const Item *>(a)->key - static_cast<const Item *>(b)->key;
}
int key_is(const void *e, const void *k) { return static_cast<const Item *>(e)->key == *static_cast<const int *>(k); }

std::vector<int> seqs(const list_generic_t &l) {
    std::vector<int> v;
    for (auto *p = static_cast<Item *>(list_head(&l)); p != nullptr; p = reinterpret_cast<Item *>(p->link.next))
        v.push_back(p->seq);
    return v;
}

// seqs follows next alone, so a stale count or last would slip past it. This walk recomputes both;
// on an empty list last stays null, so l.last has to be null as well.
void expect_consistent(const list_generic_t &l) {
    uint32_t n = 0;
    list_link_t *last = nullptr;
    for (list_link_t *p = l.first; p != nullptr; p = p->next, ++n) last = p;
    EXPECT_EQ(n, l.count);
    EXPECT_EQ(last, l.last);
}

TEST(ListGeneric, PositionalInsertionAndRemoval) {
    std::vector<Item> it(6);
    for (int i = 0; i < 6; ++i) it[i] = {{nullptr}, 0, i};
    list_generic_t l;
    list_init(&l);
    list_insert_back(&l, &it[1]);
    list_insert_front(&l, &it[0]);
    // The reference comes second and the new item third. The list grows from 0 1 to 0 1 3, then 0
    // 1 2 3, then 0 1 2 3 4.
    EXPECT_EQ(list_insert_after(&l, &it[1], &it[3]), 0);
    EXPECT_EQ(list_insert_before(&l, &it[3], &it[2]), 0);
    EXPECT_EQ(list_insert_after(&l, &it[3], &it[4]), 0);
    EXPECT_EQ(l.last, &it[4].link) << "insert after the last moves last";
    EXPECT_EQ(list_insert_before(&l, &it[5], &it[5]), -1) << "reference not in the list";
    EXPECT_EQ(list_insert_after(&l, &it[5], &it[5]), -1);
    EXPECT_EQ(seqs(l), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(list_size(&l), 5u);

    EXPECT_EQ(list_locate(&l, 2), &it[2]);
    EXPECT_EQ(list_locate(&l, 5), nullptr);
    // list_locate only looks, counting from zero, but list_fetch unlinks what it returns: with
    // item 4 gone, list_tail reports item 3 and leaves it linked.
    EXPECT_EQ(list_fetch(&l, 4), &it[4]);
    EXPECT_EQ(list_tail(&l), &it[3]);
    EXPECT_EQ(list_extract(&l, &it[0]), 0);
    EXPECT_EQ(list_extract(&l, &it[0]), -1);
    EXPECT_EQ(list_contain(&l, &it[0]), 0);
    EXPECT_EQ(list_contain(&l, &it[2]), 1);
    EXPECT_EQ(list_pop(&l), &it[1]);
    EXPECT_EQ(seqs(l), (std::vector<int>{2, 3}));
    expect_consistent(l);
}

TEST(ListGeneric, ConcatShiftMatchAndMove) {
    std::vector<Item> it(6);
    for (int i = 0; i < 6; ++i) it[i] = {{nullptr}, i % 2, i};
    list_generic_t a, b, m;
    list_init(&a);
    list_init(&b);
    list_init(&m);
    for (int i = 0; i < 3; ++i) list_insert_back(&a, &it[i]);
    for (int i = 3; i < 6; ++i) list_insert_back(&b, &it[i]);
    list_concat(&a, &b);
    EXPECT_EQ(seqs(a), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(list_size(&b), 0u);

    const int one = 1;
    // list_match returns the first item with key 1 and leaves it linked; the move then takes items
    // 1, 3 and 5 in their order.
    EXPECT_EQ(list_match(&a, key_is, &one), &it[1]);
    EXPECT_EQ(list_move_matched(&m, &a, key_is, &one), 3u);
    EXPECT_EQ(seqs(m), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(seqs(a), (std::vector<int>{0, 2, 4}));
    expect_consistent(a);
    expect_consistent(m);
    list_shift_concat(&a, &m);
    EXPECT_EQ(seqs(a), (std::vector<int>{1, 3, 5, 0, 2, 4}));
    expect_consistent(a);
}

TEST(ListGeneric, OrderedInsertGoesAfterEqualKeys) {
    std::vector<Item> it = {
        {{nullptr}, 1, 0}, {{nullptr}, 3, 1}, {{nullptr}, 3, 2}, {{nullptr}, 5, 3}, {{nullptr}, 3, 4}};
    list_generic_t l;
    list_init(&l);
    for (int i = 0; i < 4; ++i) list_insert_back(&l, &it[i]);
    // The keys are 1 3 3 5 and the new key is 3, so the item lands behind seq 2 and before seq 3.
    list_insert_inorder(&l, &it[4], by_key);
    EXPECT_EQ(seqs(l), (std::vector<int>{0, 1, 2, 4, 3}));
}

TEST(ListGeneric, MergeTakesTiesFromTheFirstList) {
    std::vector<Item> it = {
        {{nullptr}, 1, 0}, {{nullptr}, 2, 1}, {{nullptr}, 1, 10}, {{nullptr}, 2, 11}, {{nullptr}, 3, 12}};
    list_generic_t a, b;
    list_init(&a);
    list_init(&b);
    list_insert_back(&a, &it[0]);
    list_insert_back(&a, &it[1]);
    for (int i = 2; i < 5; ++i) list_insert_back(&b, &it[i]);
    list_merge(&a, &b, by_key);
    EXPECT_EQ(seqs(a), (std::vector<int>{0, 10, 1, 11, 12}));
    expect_consistent(a);
    EXPECT_EQ(list_size(&b), 0u);
}

TEST(ListGeneric, SortIsStableForEverySize) {
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 3, 5, 8, 17, 64, 100}) {
        // The list links the vector's own elements, so the vector gets its full size up front;
        // growing it later would leave the links dangling.
        std::vector<Item> it(n);
        list_generic_t l;
        list_init(&l);
        for (int i = 0; i < n; ++i) {
            // Five possible keys guarantee ties from eight items on, and only ties can show
            // whether the sort is stable.
            it[i] = {{nullptr}, static_cast<int>(rng() % 5), i};
            list_insert_back(&l, &it[i]);
        }
        std::vector<Item> expect = it;
        std::stable_sort(expect.begin(), expect.end(), [](const Item &a, const Item &b) { return a.key < b.key; });
        list_sort(&l, by_key);
        std::vector<int> want;
        for (const Item &e : expect) want.push_back(e.seq);
        EXPECT_EQ(seqs(l), want) << "n " << n;
        expect_consistent(l);
    }
}

}  // namespace
