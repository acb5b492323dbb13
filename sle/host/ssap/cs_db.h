/* The cs attribute database: the protocol-neutral layer under SSAP.
 *
 * Per registered protocol the cs layer keeps three lists, reached through
 * the protocol id: the handle ranges of registered services, the attribute
 * items (services and properties with their descriptors, values and per-peer
 * configuration copies) and the protocol's transport links.
 *
 * Threads: the registry, the ranges and the items belong to the scheduler
 * thread. cs_add_property and cs_add_descriptor_ccc run on the application's
 * thread and touch only a tree that the stack does not hold yet.
 *
 * Handles are u16; 0 means none and 1 to 15 are never given: the first
 * range starts at 16. A value block is a heap block {u16 length; bytes}; a
 * null block pointer means no value. All lists are list_t lists of list
 * nodes, freed with list_node_free, except the service node itself, which is
 * a plain btos_new block. */
#ifndef CS_DB_H
#define CS_DB_H

#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "data/bt_list.h"
#include "data/bt_uuid.h"
#include "data/buff.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CS_PROTOCOL_SSAP 1u
#define CS_FIRST_HANDLE 16u
#define CS_LAST_HANDLE 0xFFFFu

/* Item types. */
#define CS_ITEM_PRIMARY_SERVICE 0u
#define CS_ITEM_SECONDARY_SERVICE 1u
#define CS_ITEM_PROPERTY 2u
/* Data types: 0 is an item's own value, others name a descriptor type. */
#define CS_DATA_VALUE 0u
#define CS_DESCRIPTOR_CCC 2u
/* cs_get_item_ccc_value: no such descriptor, or it has no value. */
#define CS_CCC_NONE 0xFFFFu
/* Permissions of every registered service item. */
#define CS_SERVICE_PERMISSIONS 2u
/* The tree event raised once registration has run (data: the service node). */
#define CS_EVENT_TREE_REGISTERED 1u

/* A transport link; the record comes with the cs link layer. */
typedef struct cs_tl cs_tl_t;

/* Tree event callback: (user, event, data). */
typedef void (*cs_event_cbk_t)(void *user, uint8_t event, void *data);
/* A protocol's PDU sender: takes ownership of the buffer. */
typedef uint32_t (*cs_send_pdu_cbk_t)(buff_t *pdu, cs_tl_t *link);

/* Value block: one heap block (btos_new) of 2 + length bytes. */
typedef struct {
    uint16_t length;
    uint8_t value[];
} cs_value_t;

/* An initial value handed to cs_add_property: the caller's bytes. */
typedef struct {
    uint16_t length;
    const uint8_t *value;
} cs_value_data_t;

/* The descriptor block handed to cs_add_descriptor_ccc: a little-endian byte
 * record {u8 type; 3 bytes not read; u16 value length; value}, holding
 * 6 + value length bytes. */
typedef struct __attribute__((packed)) {
    uint8_t type;
    uint8_t reserved[3];
    uint16_t value_len;
    uint8_t value[];
} cs_descriptor_data_t;
#define CS_DESCRIPTOR_DATA_HEADER_LEN 6u

/* One protocol's registration, copied into g_cs_module_list. The lists stay
 * the protocol's. */
typedef struct {
    uint8_t protocol;
    list_t *range_list; /* cs_range_t, sorted by first handle */
    list_t *item_list;  /* cs_item_t, in registration order */
    list_t *tl_list;    /* cs_tl_t */
    cs_send_pdu_cbk_t send;
} cs_module_t;

/* The handle range of one registered service. */
typedef struct {
    cs_event_cbk_t owner; /* the service node's event callback, a tag only */
    uint16_t first;
    uint16_t last;
} cs_range_t;

/* One peer's own value of a descriptor: a list node of 8 + length bytes. */
typedef struct {
    uint8_t addr[6];
    uint16_t length;
    uint8_t value[];
} cs_ccc_copy_t;

typedef struct {
    uint8_t type; /* CS_DESCRIPTOR_CCC: the client configuration descriptor */
    uint32_t operate_ind;
    uint16_t permissions;
    list_t copies; /* cs_ccc_copy_t, one per peer */
    cs_value_t *value;
} cs_descriptor_node_t;

typedef struct {
    uint16_t handle; /* written by registration */
    uint8_t item_type;
    bt_uuid_t uuid;
    uint32_t operate_ind; /* bit 3 allows notifications, bit 4 indications */
    cs_value_t *value;    /* initial value, may be null */
    list_t descriptors;   /* cs_descriptor_node_t */
    uint16_t permissions;
} cs_property_node_t;

/* An include node: its first u16 receives the include's handle. */
typedef struct {
    uint16_t handle;
} cs_include_node_t;

/* A service tree, built by its caller and handed over whole for
 * registration. The fields up to protocol are those every builder fills;
 * type_indication is written only by the SSAP client for the services it
 * discovers. */
typedef struct {
    uint16_t start_handle; /* written by registration; 0 when none */
    uint16_t end_handle;
    bt_uuid_t uuid;
    list_t includes;          /* cs_include_node_t */
    list_t properties;        /* cs_property_node_t */
    cs_event_cbk_t event_cbk; /* may be null */
    uint8_t item_type;        /* CS_ITEM_PRIMARY_SERVICE or CS_ITEM_SECONDARY_SERVICE */
    uint8_t protocol;
    uint8_t type_indication;
} cs_service_node_t;

/* A registered attribute. */
typedef struct {
    uint16_t handle;
    uint8_t item_type;
    bt_uuid_t uuid;
    uint32_t operate_ind;
    uint16_t permissions;
    list_t descriptors; /* cs_descriptor_ref_t: the item owns the nodes they point at */
    cs_value_t *value;
} cs_item_t;

/* A node of an item's descriptor list. */
typedef struct {
    cs_descriptor_node_t *descriptor;
} cs_descriptor_ref_t;

/* ---- registry (scheduler thread) ---------------------------------------- */

extern list_t g_cs_module_list;

/* Appends a copy of the registration. 0; NOX_ERR_NULL; NOX_ERR_ALLOC. */
uint32_t cs_module_reg(const cs_module_t *module);
/* The module of a protocol id, or null. */
cs_module_t *cs_module_get(uint8_t protocol);
/* A module's lists and sender; null when the protocol is not registered. */
list_t *cs_protocol_range_service_get(uint8_t protocol);
list_t *cs_protocol_service_item_get(uint8_t protocol);
list_t *cs_protocol_tl_get(uint8_t protocol);
cs_send_pdu_cbk_t cs_protocol_send_pdu_cbk_get(uint8_t protocol);
/* Removes every registration (the lists themselves stay their owners'). */
void cs_module_list_clear(void);

/* ---- building a tree (caller's thread) ---------------------------------- */

/* Appends a property node with a copy of the initial value (none when value
 * is null or its length 0) and the UUID. The new node, or null with nothing
 * left in the tree. */
cs_property_node_t *cs_add_property(cs_service_node_t *service, const cs_value_data_t *value, const bt_uuid_t *uuid,
                                    uint16_t permissions, uint32_t operate_ind);
/* Appends a descriptor node with a value block of the block's length (also
 * for length 0) holding its value. The new node, or null with nothing left in
 * the tree. */
cs_descriptor_node_t *cs_add_descriptor_ccc(cs_property_node_t *property, uint16_t permissions, uint32_t operate_ind,
                                            const cs_descriptor_data_t *descriptor);

/* ---- registration (scheduler thread) ------------------------------------ */

/* Registers a whole tree for its protocol: a handle range of 1 + includes +
 * properties handles, the service item at its start, one property item per
 * property with a copy of its value, each property's descriptor nodes moved
 * from the tree to the property item. Then raises CS_EVENT_TREE_REGISTERED
 * with the node through its callback, whatever happened.
 *
 * A tree that gets no range, or whose service item cannot be made, registers
 * nothing: no item, no range, start and end handle 0, every descriptor node
 * left in the tree. Afterwards the tree holds exactly the descriptor nodes
 * that no item took; the tree stays its owner's, and cs_free_service frees it
 * without touching what the items own.
 * 0 registered; NOX_ERR_NULL; NOX_ERR_FAIL nothing registered. */
uint32_t cs_server_reg_tree(cs_service_node_t *service);
/* The steps of cs_server_reg_tree. */
uint32_t cs_reg_service(cs_service_node_t *service);
uint32_t cs_reg_include(cs_include_node_t *include); /* always 0: sets the handle 0, creates nothing */
uint32_t cs_reg_character(cs_service_node_t *service, cs_property_node_t *property);
/* Points the item at the property's handle at the descriptor and takes the
 * descriptor out of the property's list. */
uint32_t cs_reg_descriptor(uint8_t protocol, cs_property_node_t *property, cs_descriptor_node_t *descriptor);
/* The first handle of a new range of count handles for the service's
 * protocol, the range inserted in order; 0 when none fits. A gap between two
 * ranges is used only when it holds at least one handle more than needed. */
uint16_t cs_range_allocate(uint32_t count, const cs_service_node_t *service);
/* The lowest handle at or above start that no item holds (wrapping past
 * 0xFFFF); 0 when every handle is taken. */
uint16_t cs_range_get_free_space(const list_t *item_list, uint16_t start);
/* Calls cbk(user, event, data) when cbk is set. */
void cs_event_cbk(cs_event_cbk_t cbk, void *user, uint8_t event, void *data);

/* ---- items (scheduler thread) ------------------------------------------- */

/* A zeroed item node with handle and type and, for a length above 0, a value
 * block of that length (zero-filled; the item comes back without a value
 * when that block cannot be had). Null on no memory. */
cs_item_t *cs_item_new(uint16_t value_len, uint16_t handle, uint8_t type);
/* cs_item_new, then permissions and indication, appended to the list. */
cs_item_t *cs_item_reg(list_t *item_list, uint16_t value_len, uint16_t handle, uint8_t type, uint16_t permissions,
                       uint32_t operate_ind);
/* Frees an item that is in no list: every descriptor node it owns (with its
 * value and copies), its pointer nodes, its value block and the item. */
void cs_item_free(cs_item_t *item);
/* The first item from first on with that handle or UUID (all 17 bytes
 * compared, so lengths must match too), or null. */
cs_item_t *cs_find_item_by_handle(const cs_item_t *first, uint16_t handle);
cs_item_t *cs_find_item_by_uuid(const cs_item_t *first, const bt_uuid_t *uuid);
/* The place of a value block: type 0 the item's own; another type that of
 * the first descriptor of the type that has one. Null when none. */
cs_value_t **cs_get_item_value_by_type(cs_item_t *item, uint8_t type);
/* Permissions and indication of the same choice; false, the outputs left
 * untouched, when there is none. */
bool cs_get_item_permissions_by_type(const cs_item_t *item, uint8_t type, uint16_t *permissions, uint32_t *operate_ind);
/* The first two value bytes (little endian) of the first descriptor of the
 * type; a shorter value counts its missing bytes as 0. CS_CCC_NONE when the
 * item has no such descriptor or it has no value block. */
uint16_t cs_get_item_ccc_value(const cs_item_t *item, uint8_t type);
/* A configuration value from the bytes present: the first two, little
 * endian; missing bytes count as 0. */
uint16_t cs_ccc_value_of(const uint8_t *bytes, uint16_t length);
/* The peer's copy on the first descriptor of the type, or null. */
cs_ccc_copy_t *cs_get_item_ccc_copy_list(const cs_item_t *item, uint8_t type, const uint8_t peer[6]);
/* Sets the peer's copy on the first descriptor of the type: rewritten in
 * place when it has this length and the length is not 0, else replaced by a
 * new copy at the end of the list (one copy per peer). The copy, or null
 * (no such descriptor, no memory: the old copy then stays). */
cs_ccc_copy_t *cs_update_item_ccc_copy_list(cs_item_t *item, uint8_t type, const uint8_t peer[6], const uint8_t *value,
                                            uint16_t length);
/* Puts length bytes into the block at *slot: in place when it has that
 * length, else in a new block. 0; NOX_ERR_NULL; NOX_ERR_ALLOC or
 * NOX_ERR_COPY with *slot null. */
uint32_t cs_update_item_value(cs_value_t **slot, const uint8_t *data, uint16_t length);
/* The range from first on with first <= handle <= last, or null. */
cs_range_t *cs_range_get(const cs_range_t *first, uint16_t handle);
/* The last handle of the item's group: a service item its range's last; a
 * property the handle before the next item of its service with the same
 * UUID, or its own when the UUID does not recur. 0 when no range holds it. */
uint16_t cs_service_range_get_group_end(uint8_t protocol, const cs_item_t *item);
/* 1 when all count bytes equal value (also for count 0), else 0. */
uint8_t cs_compare_all_num(const uint8_t *bytes, uint8_t value, uint32_t count);

/* ---- freeing trees ------------------------------------------------------ */

/* Frees the includes, every property left in the tree (value, descriptor
 * nodes, node) and the btos_new block of the service node. */
void cs_free_service(cs_service_node_t *service);
/* Frees a property node that is in no list, with its value and descriptors. */
void cs_free_properties(cs_property_node_t *property);
/* Frees a descriptor node that is in no list, with its value and copies. */
void cs_free_descriptor(cs_descriptor_node_t *descriptor);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(cs_value_t) == 2, "a value block is its u16 length, then the bytes");
static_assert(sizeof(cs_descriptor_data_t) == CS_DESCRIPTOR_DATA_HEADER_LEN, "descriptor block header is 6 bytes");
static_assert(offsetof(cs_descriptor_data_t, value_len) == 4, "descriptor value length at 4");
static_assert(sizeof(cs_ccc_copy_t) == 8, "a copy is address and length, then the bytes");

#ifdef __cplusplus
namespace cs {
/* Typed walks over the database's lists, whose nodes are records of type T. */
template <typename T>
inline T *first_of(const list_t *list) {
    return list == nullptr ? nullptr : static_cast<T *>(list->first);
}
template <typename T>
inline T *next_of(const T *node) {
    return static_cast<T *>(list_next(node));
}
}  // namespace cs
#endif

#endif
