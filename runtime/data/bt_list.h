/* Intrusive lists of the protocol and service layers.
 *
 * A node is one heap block: its link words, then the payload. Every function
 * takes and returns payload pointers. Doubly linked nodes carry {next, prev}
 * in front of the payload, singly linked nodes {next}; both use list_t.
 * A node taken out of a list leaves with its links cleared. Nodes are freed
 * with btos_free (bt_os_free for bt_sdk_list_t) on the address of their first
 * link word: list_node_free / list_s_node_free / bt_sdk_list_node_free.
 * Lists carry no lock; their owner guards them. */
#ifndef RUNTIME_BT_LIST_H
#define RUNTIME_BT_LIST_H

#include <assert.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void *first; /* payload of the first node, null when empty */
    void *last;  /* payload of the last node */
} list_t;

typedef struct {
    void *first;
    void *last;
} bt_sdk_list_t;

/* Doubly linked. */
void *_list_node_new(uint32_t size);
void list_node_free(void *node);
uint32_t list_count(const list_t *list);
void *list_node_exist(const list_t *list, const void *node);
void list_add_tail(list_t *list, void *node);
void bth_list_add_head(list_t *list, void *node);
/* Before pos; a null pos or one not in the list appends. */
void list_insert_at(list_t *list, void *pos, void *node);
void *list_remove_head(list_t *list);
void *list_remove_tail(list_t *list);
/* Returns the node that followed (null after the last); null and no change
 * when node is not in the list. */
void *list_remove_at(list_t *list, void *node);
void list_remove_all(list_t *list);
/* First node whose payload bytes [offset, offset + length) equal key. */
void *list_find_(const list_t *list, uint32_t offset, uint32_t length, const void *key);
/* The neighbours of a node in its list (null at the ends). */
void *list_next(const void *node);
void *list_prev(const void *node);

/* Singly linked. */
void *_list_s_node_new(uint32_t size);
void list_s_node_free(void *node);
uint32_t list_s_count(const list_t *list);
void list_s_add_tail(list_t *list, void *node);
void list_s_add_head(list_t *list, void *node);
void *list_s_insert_at(list_t *list, void *pos, void *node);
void *list_s_remove_head(list_t *list);
void *list_s_remove_at_next(list_t *list, void *prev);
/* Null node or the first node removes the first; a node not in the list
 * changes nothing. Returns the removed node, or null. */
void *list_s_remove_at(list_t *list, void *node);
void list_s_remove_all(list_t *list);
void *list_s_next(const void *node);

/* Service-layer lists: the doubly linked layout over bt_os_new. */
void *bt_sdk_list_node_new(uint32_t size);
void *bt_sdk_list_node_create(uint32_t size);
void bt_sdk_list_node_free(void *node);
void bt_sdk_list_add_tail(bt_sdk_list_t *list, void *node);
void *bt_sdk_list_remove_head(bt_sdk_list_t *list);
void *bt_sdk_list_remove(bt_sdk_list_t *list, void *node);
/* pos must be in the list or null (appends). */
void bt_sdk_list_insert_before(bt_sdk_list_t *list, void *pos, void *node);
uint32_t bt_sdk_list_node_count(const bt_sdk_list_t *list);
void *bt_sdk_list_next(const void *node);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(list_t) == 2 * sizeof(void *), "list_t is two words");

#endif
