// Intrusive lists: link words in front of each payload, payload pointers in
// and out. list_t and bt_sdk_list_t share the doubly linked code.
#include "data/bt_list.h"

#include <cstdint>
#include <cstring>

#include "os/btos.h"

namespace {

// Both links hold payload addresses, not link-block addresses, so a walk has to go through dlink
// at each step.
struct DLink {
    void *next;
    void *prev;
};
// A list_t head can carry either kind of node and has no mark of which, so one list must stay with
// one family of functions. Walking single-link nodes with dlink would read the wrong words.
struct SLink {
    void *next;
};

// Steps back by one DLink, so with 8-byte pointers the links start 16 bytes before the payload.
// The payload must not be null and must have been allocated with this link size.
DLink *dlink(const void *payload) { return reinterpret_cast<DLink *>(const_cast<void *>(payload)) - 1; }
SLink *slink(const void *payload) { return reinterpret_cast<SLink *>(const_cast<void *>(payload)) - 1; }

// The ends of a list head, whichever of the two head types it is.
struct Ends {
    // References, so the helpers that take Ends by value still update the caller's list head.
    void *&first;
    void *&last;
};

// Allocates links and payload as one block and returns the address just past the links. The
// matching free function must step back by the same link size.
template <typename Alloc>
void *node_new(uint32_t size, size_t links, Alloc alloc) {
    // Keeps the sum within 32 bits: with 16 bytes of links, a size above 4294967279 is refused
    // instead of wrapping to a tiny block.
    if (size > UINT32_MAX - links) return nullptr;
    auto *block = static_cast<uint8_t *>(alloc(static_cast<uint32_t>(links + size)));
    if (block == nullptr) return nullptr;
    std::memset(block, 0, links + size);
    return block + links;
}

// Compares addresses only and never reads through node, so a pointer that is not in the list
// simply gives false after a full walk.
bool d_contains(const void *first, const void *node) {
    for (const void *p = first; p != nullptr; p = dlink(p)->next)
        if (p == node) return true;
    return false;
}

void d_add_tail(Ends l, void *node) {
    DLink *n = dlink(node);
    n->next = nullptr;
    // The old tail must be read here, before l.last is overwritten below.
    n->prev = l.last;
    if (l.last != nullptr)
        dlink(l.last)->next = node;
    else
        l.first = node;
    l.last = node;
}

void d_add_head(Ends l, void *node) {
    DLink *n = dlink(node);
    n->prev = nullptr;
    n->next = l.first;
    if (l.first != nullptr)
        dlink(l.first)->prev = node;
    else
        l.last = node;
    l.first = node;
}

// pos must already be in the list. Inserting B before C in A, C: prev is A, A's next becomes B, B
// gets next C and prev A, and C's prev becomes B. The tail never changes, because pos still
// follows the new node.
void d_insert_before(Ends l, void *pos, void *node) {
    DLink *p = dlink(pos);
    DLink *n = dlink(node);
    void *prev = p->prev;
    if (prev != nullptr)
        dlink(prev)->next = node;
    else
        l.first = node;
    n->next = pos;
    n->prev = prev;
    p->prev = node;
}

// Unlinks a node known to be in the list; returns the node that followed.
void *d_unlink(Ends l, void *node) {
    DLink *n = dlink(node);
    // Kept for the return value, since the node's own links are cleared below. Removing the only
    // node leaves both ends null.
    void *next = n->next;
    if (n->prev != nullptr)
        dlink(n->prev)->next = n->next;
    else
        l.first = n->next;
    if (n->next != nullptr)
        dlink(n->next)->prev = n->prev;
    else
        l.last = n->prev;
    n->next = nullptr;
    n->prev = nullptr;
    return next;
}

uint32_t d_count(const void *first) {
    uint32_t n = 0;
    for (const void *p = first; p != nullptr; p = dlink(p)->next) ++n;
    return n;
}

// Unlinks the node after prev, or the head when prev is null, and returns the removed node, where
// d_unlink returns the follower.
void *s_remove_after(list_t *list, void *prev) {
    void *target = prev != nullptr ? slink(prev)->next : list->first;
    if (target == nullptr) return nullptr;
    void *next = slink(target)->next;
    if (prev != nullptr)
        slink(prev)->next = next;
    else
        list->first = next;
    // When the tail goes, prev becomes the tail; if it was the only node, prev is null and the
    // list is empty at both ends.
    if (list->last == target) list->last = prev;
    slink(target)->next = nullptr;
    return target;
}

// A null result has two meanings, which found separates: true means node is the head and has no
// predecessor, false means it is not in the list.
void *s_find_prev(const list_t *list, const void *node, bool &found) {
    void *prev = nullptr;
    for (void *p = list->first; p != nullptr; p = slink(p)->next) {
        if (p == node) {
            found = true;
            return prev;
        }
        prev = p;
    }
    found = false;
    return nullptr;
}

}  // namespace

extern "C" {

void *_list_node_new(uint32_t size) { return node_new(size, sizeof(DLink), btos_new); }

// The allocation began at the links, so that address is released, not the payload's.
void list_node_free(void *node) {
    if (node != nullptr) btos_free(dlink(node));
}

uint32_t list_count(const list_t *list) { return list == nullptr ? 0 : d_count(list->first); }

void *list_node_exist(const list_t *list, const void *node) {
    if (list == nullptr || node == nullptr) return nullptr;
    return d_contains(list->first, node) ? const_cast<void *>(node) : nullptr;
}

void list_add_tail(list_t *list, void *node) {
    if (list == nullptr || node == nullptr) return;
    d_add_tail({list->first, list->last}, node);
}

void bth_list_add_head(list_t *list, void *node) {
    if (list == nullptr || node == nullptr) return;
    d_add_head({list->first, list->last}, node);
}

// A null pos, or one that is not in the list, appends node instead of failing.
void list_insert_at(list_t *list, void *pos, void *node) {
    if (list == nullptr || node == nullptr) return;
    if (pos == nullptr || !d_contains(list->first, pos))
        d_add_tail({list->first, list->last}, node);
    else
        d_insert_before({list->first, list->last}, pos, node);
}

// The node is only unlinked; the caller now holds it and has to free it.
void *list_remove_head(list_t *list) {
    if (list == nullptr || list->first == nullptr) return nullptr;
    void *node = list->first;
    d_unlink({list->first, list->last}, node);
    return node;
}

void *list_remove_tail(list_t *list) {
    if (list == nullptr || list->last == nullptr) return nullptr;
    void *node = list->last;
    d_unlink({list->first, list->last}, node);
    return node;
}

// Returns the follower, which suits removal during a walk. Null therefore means either that node
// was the tail or that nothing was removed.
void *list_remove_at(list_t *list, void *node) {
    if (list == nullptr || node == nullptr || !d_contains(list->first, node)) return nullptr;
    return d_unlink({list->first, list->last}, node);
}

void list_remove_all(list_t *list) {
    if (list == nullptr) return;
    void *p = list->first;
    while (p != nullptr) {
        // Read before the free, because the link lives in the block being released.
        void *next = dlink(p)->next;
        list_node_free(p);
        p = next;
    }
    list->first = nullptr;
    list->last = nullptr;
}

// Compares length bytes at offset within each payload and returns the first match. A length of 0
// matches the first node, and key may then be null. The range must lie inside every payload, as
// sizes are not stored.
void *list_find_(const list_t *list, uint32_t offset, uint32_t length, const void *key) {
    if (list == nullptr || (key == nullptr && length != 0)) return nullptr;
    for (void *p = list->first; p != nullptr; p = dlink(p)->next)
        if (length == 0 || std::memcmp(static_cast<const uint8_t *>(p) + offset, key, length) == 0) return p;
    return nullptr;
}

void *list_next(const void *node) { return node == nullptr ? nullptr : dlink(node)->next; }
void *list_prev(const void *node) { return node == nullptr ? nullptr : dlink(node)->prev; }

void *_list_s_node_new(uint32_t size) { return node_new(size, sizeof(SLink), btos_new); }

void list_s_node_free(void *node) {
    if (node != nullptr) btos_free(slink(node));
}

uint32_t list_s_count(const list_t *list) {
    uint32_t n = 0;
    if (list == nullptr) return 0;
    for (const void *p = list->first; p != nullptr; p = slink(p)->next) ++n;
    return n;
}

void list_s_add_tail(list_t *list, void *node) {
    if (list == nullptr || node == nullptr) return;
    slink(node)->next = nullptr;
    if (list->last != nullptr)
        slink(list->last)->next = node;
    else
        list->first = node;
    list->last = node;
}

void list_s_add_head(list_t *list, void *node) {
    if (list == nullptr || node == nullptr) return;
    slink(node)->next = list->first;
    list->first = node;
    // Only an empty list has no tail; otherwise the tail is unaffected by a new head.
    if (list->last == nullptr) list->last = node;
}

void *list_s_insert_at(list_t *list, void *pos, void *node) {
    if (list == nullptr || node == nullptr) return node;
    // The head has no predecessor, so it is handled here; past the found test below, prev is never
    // null.
    if (pos != nullptr && pos == list->first) {
        list_s_add_head(list, node);
        return node;
    }
    bool found = false;
    void *prev = pos == nullptr ? nullptr : s_find_prev(list, pos, found);
    if (!found) {
        list_s_add_tail(list, node);
        return node;
    }
    slink(node)->next = pos;
    slink(prev)->next = node;
    return node;
}

void *list_s_remove_head(list_t *list) { return list == nullptr ? nullptr : s_remove_after(list, nullptr); }

void *list_s_remove_at_next(list_t *list, void *prev) { return list == nullptr ? nullptr : s_remove_after(list, prev); }

// A null node removes the head. Unlike list_remove_at, this returns the removed node, or null when
// it is not in the list.
void *list_s_remove_at(list_t *list, void *node) {
    if (list == nullptr) return nullptr;
    if (node == nullptr || node == list->first) return s_remove_after(list, nullptr);
    bool found = false;
    void *prev = s_find_prev(list, node, found);
    return found ? s_remove_after(list, prev) : nullptr;
}

void list_s_remove_all(list_t *list) {
    if (list == nullptr) return;
    void *p = list->first;
    while (p != nullptr) {
        void *next = slink(p)->next;
        list_s_node_free(p);
        p = next;
    }
    list->first = nullptr;
    list->last = nullptr;
}

void *list_s_next(const void *node) { return node == nullptr ? nullptr : slink(node)->next; }

// Gives a bare zeroed block without link words, so its result is not a list node. It serves as the
// allocator for bt_sdk_list_node_create, where size already includes the links.
void *bt_sdk_list_node_new(uint32_t size) {
    void *p = bt_os_new(size);
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

void *bt_sdk_list_node_create(uint32_t size) { return node_new(size, sizeof(DLink), bt_sdk_list_node_new); }

// Pairs with bt_os_new, whereas list_node_free releases blocks from btos_new.
void bt_sdk_list_node_free(void *node) {
    if (node != nullptr) bt_os_free(dlink(node));
}

void bt_sdk_list_add_tail(bt_sdk_list_t *list, void *node) {
    if (list == nullptr || node == nullptr) return;
    d_add_tail({list->first, list->last}, node);
}

void *bt_sdk_list_remove_head(bt_sdk_list_t *list) {
    if (list == nullptr || list->first == nullptr) return nullptr;
    void *node = list->first;
    d_unlink({list->first, list->last}, node);
    return node;
}

void *bt_sdk_list_remove(bt_sdk_list_t *list, void *node) {
    if (list == nullptr || node == nullptr || !d_contains(list->first, node)) return nullptr;
    return d_unlink({list->first, list->last}, node);
}

// Unlike list_insert_at, pos is not looked up first, so a non-null pos must be a member of this
// list.
void bt_sdk_list_insert_before(bt_sdk_list_t *list, void *pos, void *node) {
    if (list == nullptr || node == nullptr) return;
    if (pos == nullptr)
        d_add_tail({list->first, list->last}, node);
    else
        d_insert_before({list->first, list->last}, pos, node);
}

uint32_t bt_sdk_list_node_count(const bt_sdk_list_t *list) { return list == nullptr ? 0 : d_count(list->first); }

void *bt_sdk_list_next(const void *node) { return node == nullptr ? nullptr : dlink(node)->next; }

}  // extern "C"
