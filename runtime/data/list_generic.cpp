// Generic intrusive singly linked list: the first word of each element is
// its link; the head keeps first, last and the count.
#include "list_generic.h"

namespace {

// Builds the list operations from a few private helpers that relink nodes in place and never
// allocate or free, so the caller keeps ownership of the elements. A search yields the predecessor
// of an element, and removal and insertion work from that predecessor, with null standing for the
// front. Merge and sort relink whole chains and then reset the head fields. Between calls first
// and last are both null or both set, and count equals the chain length. Nothing here locks, so
// threads sharing a list must serialise their calls.
list_link_t *link_of(void *e) { return static_cast<list_link_t *>(e); }

// The element before e (null when e is first); false when e is absent.
bool find_prev(const list_generic_t *l, const void *e, list_link_t *&prev) {
    // When e is absent, prev ends up as the last element, so callers may use it only after a true
    // result.
    prev = nullptr;
    for (list_link_t *p = l->first; p != nullptr; prev = p, p = p->next)
        if (p == e) return true;
    return false;
}

// prev must be the direct predecessor of e, or null when e is first; this is not checked. For the
// list A, B with e = B and prev = A, last moves back to A and count drops from 2 to 1.
void remove_after(list_generic_t *l, list_link_t *prev, list_link_t *e) {
    if (prev != nullptr)
        prev->next = e->next;
    else
        l->first = e->next;
    // Removing the only element has prev null, so last becomes null together with first.
    if (l->last == e) l->last = prev;
    e->next = nullptr;
    --l->count;
}

// The element must not be in a list already, because its next pointer is overwritten and the chain
// it belonged to would be cut or looped.
void insert_after(list_generic_t *l, list_link_t *prev, list_link_t *e) {
    if (prev == nullptr) {
        e->next = l->first;
        l->first = e;
    } else {
        e->next = prev->next;
        prev->next = e;
    }
    if (e->next == nullptr) l->last = e;
    ++l->count;
}

// Merges two sorted chains; ties come from a.
list_link_t *merge_chains(list_link_t *a, list_link_t *b, list_compare_t cmp, list_link_t *&tail) {
    // A temporary head on the stack lets the first append work like the later ones.
    list_link_t head{nullptr};
    list_link_t *t = &head;
    while (a != nullptr && b != nullptr) {
        if (cmp(a, b) <= 0) {
            t->next = a;
            a = a->next;
        } else {
            t->next = b;
            b = b->next;
        }
        t = t->next;
    }
    // At most one chain still has elements, and it is attached whole. One input must be non-empty,
    // or tail would point at the local head; list_merge and list_sort both ensure that.
    t->next = a != nullptr ? a : b;
    while (t->next != nullptr) t = t->next;
    tail = t;
    return head.next;
}

// Cuts n elements off the front of *chain and returns them.
list_link_t *cut(list_link_t *&chain, uint32_t n) {
    list_link_t *run = chain;
    list_link_t *p = chain;
    // p stops on the nth element. With n = 2 on A, B, C it moves once to B, so the run is A, B and
    // chain becomes C. An empty chain gives a null run.
    for (uint32_t i = 1; p != nullptr && i < n; ++i) p = p->next;
    if (p == nullptr) {
        chain = nullptr;
    } else {
        chain = p->next;
        p->next = nullptr;
    }
    return run;
}

}  // namespace

extern "C" {

void list_init(list_generic_t *list) {
    if (list == nullptr) return;
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
}

void *list_head(const list_generic_t *list) { return list == nullptr ? nullptr : list->first; }
void *list_tail(const list_generic_t *list) { return list == nullptr ? nullptr : list->last; }
uint32_t list_size(const list_generic_t *list) { return list == nullptr ? 0 : list->count; }

void list_insert_front(list_generic_t *list, void *element) {
    if (list == nullptr || element == nullptr) return;
    insert_after(list, nullptr, link_of(element));
}

void list_insert_back(list_generic_t *list, void *element) {
    if (list == nullptr || element == nullptr) return;
    // On an empty list last is null, which insert_after takes as the front.
    insert_after(list, list->last, link_of(element));
}

int list_insert_before(list_generic_t *list, void *ref, void *element) {
    list_link_t *prev = nullptr;
    if (list == nullptr || element == nullptr || ref == nullptr || !find_prev(list, ref, prev)) return -1;
    insert_after(list, prev, link_of(element));
    return 0;
}

int list_insert_after(list_generic_t *list, void *ref, void *element) {
    list_link_t *prev = nullptr;
    // Only the membership result matters here; prev is not used, since ref itself is the
    // predecessor.
    if (list == nullptr || element == nullptr || ref == nullptr || !find_prev(list, ref, prev)) return -1;
    insert_after(list, link_of(ref), link_of(element));
    return 0;
}

void *list_pop(list_generic_t *list) {
    if (list == nullptr || list->first == nullptr) return nullptr;
    list_link_t *e = list->first;
    remove_after(list, nullptr, e);
    return e;
}

int list_contain(const list_generic_t *list, const void *element) {
    list_link_t *prev = nullptr;
    return list != nullptr && element != nullptr && find_prev(list, element, prev) ? 1 : 0;
}

int list_extract(list_generic_t *list, void *element) {
    list_link_t *prev = nullptr;
    if (list == nullptr || element == nullptr || !find_prev(list, element, prev)) return -1;
    remove_after(list, prev, link_of(element));
    return 0;
}

void list_concat(list_generic_t *dst, list_generic_t *src) {
    // Joining a list to itself would close the chain into a loop, so that case is refused.
    if (dst == nullptr || src == nullptr || dst == src || src->first == nullptr) return;
    if (dst->last != nullptr)
        dst->last->next = src->first;
    else
        dst->first = src->first;
    dst->last = src->last;
    dst->count += src->count;
    // Emptying src leaves the moved nodes reachable through one list only.
    list_init(src);
}

void list_shift_concat(list_generic_t *dst, list_generic_t *src) {
    if (dst == nullptr || src == nullptr || dst == src || src->first == nullptr) return;
    src->last->next = dst->first;
    // A non-empty dst keeps its last element, since src goes in front of it.
    if (dst->last == nullptr) dst->last = src->last;
    dst->first = src->first;
    dst->count += src->count;
    list_init(src);
}

void list_insert_inorder(list_generic_t *list, void *element, list_compare_t cmp) {
    if (list == nullptr || element == nullptr || cmp == nullptr) return;
    list_link_t *prev = nullptr;
    // The list must already be sorted by the same cmp. Going past equal elements places the new
    // one after them, so equal elements stay in order of arrival.
    for (list_link_t *p = list->first; p != nullptr && cmp(p, element) <= 0; p = p->next) prev = p;
    insert_after(list, prev, link_of(element));
}

void *list_match(const list_generic_t *list, list_match_t match, const void *key) {
    if (list == nullptr || match == nullptr) return nullptr;
    for (list_link_t *p = list->first; p != nullptr; p = p->next)
        if (match(p, key)) return p;
    return nullptr;
}

uint32_t list_move_matched(list_generic_t *dst, list_generic_t *src, list_match_t match, const void *key) {
    if (dst == nullptr || src == nullptr || dst == src || match == nullptr) return 0;
    uint32_t moved = 0;
    list_link_t *prev = nullptr;
    list_link_t *p = src->first;
    while (p != nullptr) {
        // Save next first: remove_after clears p->next and insert_after links p into dst. After a
        // match prev stays put, because the element before the next one has not changed.
        list_link_t *next = p->next;
        if (match(p, key)) {
            remove_after(src, prev, p);
            insert_after(dst, dst->last, p);
            ++moved;
        } else {
            prev = p;
        }
        p = next;
    }
    return moved;
}

void *list_locate(const list_generic_t *list, uint32_t index) {
    // The walk below has no null check and relies on this bound and on count being exact.
    if (list == nullptr || index >= list->count) return nullptr;
    list_link_t *p = list->first;
    while (index-- > 0) p = p->next;
    return p;
}

void *list_fetch(list_generic_t *list, uint32_t index) {
    if (list == nullptr || index >= list->count) return nullptr;
    list_link_t *prev = nullptr;
    list_link_t *p = list->first;
    for (; index > 0; --index) {
        prev = p;
        p = p->next;
    }
    remove_after(list, prev, p);
    return p;
}

void list_merge(list_generic_t *dst, list_generic_t *src, list_compare_t cmp) {
    if (dst == nullptr || src == nullptr || dst == src || cmp == nullptr || src->first == nullptr) return;
    list_link_t *tail = nullptr;
    // Both lists must be sorted by cmp beforehand; on ties the elements of dst come first.
    dst->first = merge_chains(dst->first, src->first, cmp, tail);
    dst->last = tail;
    dst->count += src->count;
    list_init(src);
}

// Bottom-up merge sort, stable and without recursion. For 3, 1, 2, width 1 merges (3) with (1) and
// leaves (2) alone, giving 1, 3, 2; width 2 merges (1, 3) with (2) into 1, 2, 3; width 4 ends the
// loop.
void list_sort(list_generic_t *list, list_compare_t cmp) {
    if (list == nullptr || cmp == nullptr || list->count < 2) return;
    for (uint32_t width = 1; width < list->count; width *= 2) {
        list_link_t *rest = list->first;
        list_link_t *first = nullptr;
        list_link_t *last = nullptr;
        while (rest != nullptr) {
            list_link_t *a = cut(rest, width);
            list_link_t *b = cut(rest, width);
            list_link_t *tail = nullptr;
            list_link_t *merged = merge_chains(a, b, cmp, tail);
            if (last != nullptr)
                last->next = merged;
            else
                first = merged;
            last = tail;
        }
        list->first = first;
        list->last = last;
        // Doubling a width of 2^31 would wrap to 0, and the loop would never end.
        if (width > UINT32_MAX / 2) break;
    }
}

}  // extern "C"
