/* Generic intrusive singly linked list: the link is the first word of each
 * element (list_link_t), the head counts its elements. No allocation, no lock. */
#ifndef RUNTIME_LIST_GENERIC_H
#define RUNTIME_LIST_GENERIC_H

#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct list_link {
    struct list_link *next;
} list_link_t;

typedef struct {
    list_link_t *first;
    list_link_t *last;
    uint32_t count;
} list_generic_t;

/* < 0, 0, > 0 as a is ordered before, with, after b. */
typedef int (*list_compare_t)(const void *a, const void *b);
/* Non-zero when the element matches key. */
typedef int (*list_match_t)(const void *element, const void *key);

BT_EXPORT void list_init(list_generic_t *list);
BT_EXPORT void *list_head(const list_generic_t *list);
BT_EXPORT void *list_tail(const list_generic_t *list);
BT_EXPORT uint32_t list_size(const list_generic_t *list);
BT_EXPORT void list_insert_front(list_generic_t *list, void *element);
BT_EXPORT void list_insert_back(list_generic_t *list, void *element);
/* 0, or -1 when ref is not in the list. */
BT_EXPORT int list_insert_before(list_generic_t *list, void *ref, void *element);
BT_EXPORT int list_insert_after(list_generic_t *list, void *ref, void *element);
/* Removes and returns the first element, null when empty. */
BT_EXPORT void *list_pop(list_generic_t *list);
BT_EXPORT int list_contain(const list_generic_t *list, const void *element);
/* Removes element: 0, or -1 when it is not in the list. */
BT_EXPORT int list_extract(list_generic_t *list, void *element);
/* Appends all of src to dst (src left empty). */
BT_EXPORT void list_concat(list_generic_t *dst, list_generic_t *src);
/* Puts all of src in front of dst (src left empty). */
BT_EXPORT void list_shift_concat(list_generic_t *dst, list_generic_t *src);
/* After every element that compares less than or equal. */
BT_EXPORT void list_insert_inorder(list_generic_t *list, void *element, list_compare_t cmp);
BT_EXPORT void *list_match(const list_generic_t *list, list_match_t match, const void *key);
/* Moves every matching element, in order, to the back of dst; returns how many. */
BT_EXPORT uint32_t list_move_matched(list_generic_t *dst, list_generic_t *src, list_match_t match, const void *key);
/* The element at index (0 = first), null past the end. */
BT_EXPORT void *list_locate(const list_generic_t *list, uint32_t index);
/* Removes and returns the element at index, null past the end. */
BT_EXPORT void *list_fetch(list_generic_t *list, uint32_t index);
/* Merges sorted src into sorted dst (ties: dst first); src left empty. */
BT_EXPORT void list_merge(list_generic_t *dst, list_generic_t *src, list_compare_t cmp);
/* Stable bottom-up merge sort. */
BT_EXPORT void list_sort(list_generic_t *list, list_compare_t cmp);

#ifdef __cplusplus
}
#endif

#endif
