// SSAP server service: the server registry, the local service trees with
// their handle counter, the application's ssaps_ functions (registration,
// adds, start, delete-all), the module's init and deinit and the diagnostic
// dump.
//
// Threads: the registry and the trees belong to the application's thread
// (the ssaps_ functions are called from one thread at a time). A start hands
// its service over to the scheduler thread, which owns the start queue and
// pushes the queued services (sle_srv_ssap_server_cb); what is read of the
// queue here is read there, through nox_stack_post_and_wait.
#include "sle_ssap_server.h"

#include "bounds_checked.h"
#include "data/bt_uuid.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sle_device_discovery.h"
#include "sle_errcode.h"
#include "srv/sle_srv_cm.h"
#include "srv/sle_srv_modules.h"
#include "srv/sle_srv_ota.h"
#include "srv/sle_srv_ssap_server.h"
#include "ssap/nox_ssap.h"
#include "uapi_nox_ssap_server.h"

namespace {

// The registry, its counter and its slot map are written for several servers, but this limit
// admits one at a time. Raising it must keep it within kServerMapSlots, because add_server_node
// indexes the map up to this limit.
constexpr uint32_t kServerLimit = 1;
// Compared with g_ssaps_service_num before a service node is allocated, so the 64th add passes
// (count 63) and the next one is refused with SLE_ERR_LIMIT.
constexpr uint32_t kServiceLimit = 64;
constexpr size_t kServerMapSlots = 64;
constexpr uint16_t kFirstHandle = 16;
// This value has two roles: as next_handle it marks a used-up counter, and as last_service_handle
// it means that the server has had no service added yet.
constexpr uint16_t kLastHandle = 0xFFFF;
constexpr uint8_t kUuidMax = 16;
constexpr uint32_t kOperateIndicationMax = 0x400;

bt_sdk_list_t g_ssaps_server_list;
// Counts the nodes in g_ssaps_server_list. It must move together with the slot map, since
// add_server_node checks the count first and then expects to find a free slot.
uint32_t g_ssap_server_num;
// Slot n stands for server id n + 1, and the value 1 marks it taken. Only the first kServerLimit
// slots are searched.
uint8_t g_ssaps_server_map[kServerMapSlots];
uint32_t g_ssaps_service_num;
// Services whose start was requested. A service is never in a server's own list and handed over
// here at once: ssaps_start_service unlinks it before the hand-over.
bt_sdk_list_t g_ssaps_start_service_queue;

// The lists carry no element type, so T has to match what was added to the list; the cast checks
// nothing.
template <typename T>
T *first_of(const bt_sdk_list_t &list) {
    return static_cast<T *>(list.first);
}
template <typename T>
T *next_of(const T *node) {
    return static_cast<T *>(bt_sdk_list_next(node));
}
// Nodes made here go back through bt_sdk_list_node_free, whereas values and message records come
// from bt_os_new and go back through bt_os_free. The two pairs must not be mixed.
template <typename T>
T *new_node() {
    return static_cast<T *>(bt_sdk_list_node_create(sizeof(T)));
}

ssaps_server_node_t *find_server(uint8_t server_id) {
    for (auto *s = first_of<ssaps_server_node_t>(g_ssaps_server_list); s != nullptr; s = next_of(s)) {
        if (s->server_id == server_id) return s;
    }
    return nullptr;
}

// Sees the services still in the server's own list. A started service has been unlinked from it,
// so its handle finds nothing here and later adds to it fail as an invalid handle.
ssaps_service_node_t *find_service(const ssaps_server_node_t *server, uint16_t handle) {
    for (auto *s = first_of<ssaps_service_node_t>(server->services); s != nullptr; s = next_of(s)) {
        if (s->handle == handle) return s;
    }
    return nullptr;
}

ssaps_property_node_t *find_property(const ssaps_service_node_t *service, uint16_t handle) {
    for (auto *p = first_of<ssaps_property_node_t>(service->properties); p != nullptr; p = next_of(p)) {
        if (p->handle == handle) return p;
    }
    return nullptr;
}

// The server and its service still being built, by the checks each later
// step runs first. what names the step in the log lines ("add property"),
// verb the refused action ("add", "start").
uint32_t find_building_service(uint8_t server_id, uint16_t handle, const char *what, const char *verb,
                               ssaps_server_node_t *&server, ssaps_service_node_t *&service) {
    // Both references are written as the search goes on and may hold a null or an unusable node
    // after a failure, so callers use them only when the answer is 0.
    server = find_server(server_id);
    if (server == nullptr) {
        BT_LOGE("sle %s failed, server id invaild.\n", what);
        return SLE_ERR_INVALID_PARAM;
    }
    service = find_service(server, handle);
    if (service == nullptr) {
        BT_LOGE("sle %s failed, service handle invaild.\n", what);
        return SLE_ERR_INVALID_PARAM;
    }
    if (service->state != SSAPS_SERVICE_BUILDING) {
        BT_LOGE("sle service(%d) is active, can not %s more.\n", int(service->handle), verb);
        return SLE_ERR_WRONG_STATE;
    }
    return 0;
}

// Handles are handed out in rising order. A fresh server has next_handle 16, so the first call
// returns 16 and leaves next_handle at 17 and handle_count at 1.
uint16_t alloc_handle_node(ssaps_server_node_t *server) {
    // At 0xFFFF the counter stays put: the same value is returned again and handle_count does not
    // change.
    if (server->next_handle == kLastHandle) return kLastHandle;
    // A counter of 0 is treated as not yet set and moved to the first handle, so 0 is never given
    // out.
    if (server->next_handle == 0) server->next_handle = kFirstHandle;
    server->handle_count++;
    return server->next_handle++;
}

// Stepping back means that the freed handle is simply the next one given out. This holds only when
// handles are released in the reverse order of their allocation; freeing one from the middle would
// make later adds reuse handles that are still held.
void free_handle_node(ssaps_server_node_t *server, uint16_t handle) {
    server->next_handle = handle;
    server->handle_count--;
}

// A heap copy of len bytes; false when it cannot be had (alloc tells which
// step failed). A length of 0 gives none.
bool copy_value(const uint8_t *data, uint16_t len, uint8_t *&out, bool &alloc_failed) {
    // Both outputs are set before any exit, so a caller that frees its node after a failure never
    // sees a stale pointer. With len 0 the result is true and out stays null, which makes an empty
    // value valid.
    out = nullptr;
    alloc_failed = false;
    if (len == 0) return true;
    out = static_cast<uint8_t *>(bt_os_new(len));
    if (out == nullptr) {
        alloc_failed = true;
        return false;
    }
    // A failing copy leaves alloc_failed false; that is how callers choose SLE_ERR_COPY over
    // SLE_ERR_ALLOC.
    if (memcpy_s(out, len, data, len) != 0) {
        bt_os_free(out);
        out = nullptr;
        return false;
    }
    return true;
}

// ---- registry -------------------------------------------------------------

uint32_t add_server_node(const bt_uuid_t *app_uuid, ssaps_server_node_t *&out) {
    if (g_ssap_server_num >= kServerLimit) {
        BT_LOGE("sle server num reached maximum\n");
        return SLE_ERR_LIMIT;
    }
    auto *node = new_node<ssaps_server_node_t>();
    if (node == nullptr) {
        BT_LOGE("sle malloc fail\n");
        return SLE_ERR_ALLOC;
    }
    if (memcpy_s(&node->app_uuid, sizeof node->app_uuid, app_uuid, sizeof *app_uuid) != 0) {
        BT_LOGE("sle ssap server node app_uuid memcpy fail\n");
        bt_sdk_list_node_free(node);
        return SLE_ERR_COPY;
    }
    // The marker shows after the loop whether a slot was found. With a limit of 1 the loop looks
    // at slot 0 alone and gives server id 1.
    node->server_id = SSAPS_NO_SERVER;
    for (uint32_t slot = 0; slot < kServerLimit; ++slot) {
        if (g_ssaps_server_map[slot] != 1) {
            g_ssaps_server_map[slot] = 1;
            node->server_id = uint8_t(slot + 1);
            break;
        }
    }
    // Reached only if the count is below the limit while the searched slots are all taken, that
    // is, if the count and the map have come apart.
    if (node->server_id == SSAPS_NO_SERVER) {
        BT_LOGE("sle unlikely, failed to find available server id\n");
        bt_sdk_list_node_free(node);
        return SLE_ERR_LIMIT;
    }
    // No service yet, so ssaps_add_service_core skips its check that the previous service was
    // started.
    node->last_service_handle = kLastHandle;
    node->next_handle = kFirstHandle;
    node->handle_count = 0;
    bt_sdk_list_add_tail(&g_ssaps_server_list, node);
    g_ssap_server_num++;
    out = node;
    return 0;
}

// Releases a property that was never started: its value, its descriptors,
// then its handle goes back.
void release_unstarted_property(ssaps_server_node_t *server, ssaps_property_node_t *property) {
    // The handle is read first because btsrv_free_properties frees the node that holds it. One
    // handle goes back per property, however many descriptors it has, since descriptors share
    // their property's handle.
    const uint16_t handle = property->handle;
    btsrv_free_properties(property);
    free_handle_node(server, handle);
}

// Undoes the adds from the tail so that the counter steps back correctly. For service 16 with
// properties 17 and 18, the releases set next_handle to 18, then 17, then 16, and handle_count
// drops by 3. The service's own handle goes last because it was allocated first.
void release_unstarted_service(ssaps_server_node_t *server, ssaps_service_node_t *service) {
    while (auto *p = static_cast<ssaps_property_node_t *>(service->properties.last)) {
        bt_sdk_list_remove(&service->properties, p);
        release_unstarted_property(server, p);
    }
    const uint16_t handle = service->handle;
    bt_sdk_list_node_free(service);
    free_handle_node(server, handle);
}

// Carries the question to the scheduler thread and the answer back. It lives on the caller's
// stack, which works because nox_stack_post_and_wait returns after the function has run.
struct QueuedQuery {
    uint8_t server_id;
    bool queued;
};

// Deletes every service of the server: the stack's at once, the local ones
// still being built, last first. When none of the server's services waits
// in the start queue, the stack numbers from 16 again and so does the
// server's counter.
void clear_service_list(uint8_t server_id) {
    ssaps_server_node_t *server = find_server(server_id);
    if (server == nullptr) {
        BT_LOGE("sle server_id %d not exist\n", int(server_id));
        return;
    }
    // The stack is asked first. If it refuses, the function returns with the local services and
    // the handle counter as they were.
    const uint32_t ret = uapi_ssaps_delete_all_service(server_id);
    if (ret != 0) {
        BT_LOGE("sle server_id %d clear service fail ret 0x%x\n", int(server_id), ret);
        return;
    }
    sle_ota_server_services_gone(server_id);
    // Works on the server's own list, so a service already handed over for its start is not
    // touched here.
    while (auto *s = static_cast<ssaps_service_node_t *>(server->services.last)) {
        bt_sdk_list_remove(&server->services, s);
        release_unstarted_service(server, s);
    }
    QueuedQuery q{server_id, false};
    nox_stack_post_and_wait(
        [](void *arg) {
            auto *query = static_cast<QueuedQuery *>(arg);
            query->queued = btsrv_sle_ssaps_server_queued(query->server_id);
        },
        &q);
    // A queued service keeps the handles it was given, so the counter must not restart under it.
    // Example: 16 to 18 are queued and 19 to 20 are being built. The release above brings
    // next_handle back to 19 and handle_count to 3, and both stay so while the service is queued;
    // otherwise they become 16 and 0.
    if (!q.queued) {
        server->next_handle = kFirstHandle;
        server->handle_count = 0;
    }
}

// Takes the server down in the stack and then locally. An unknown id is the one case that returns
// an error.
uint32_t unregister_server(uint8_t server_id) {
    ssaps_server_node_t *server = find_server(server_id);
    if (server == nullptr) {
        BT_LOGE("sle unregister server invalid server_id.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    bt_uuid_t app_uuid{};
    memcpy_s(&app_uuid, sizeof app_uuid, &server->app_uuid, sizeof server->app_uuid);
    sle_ota_server_services_gone(server_id);
    const uint32_t ret = uapi_ssaps_del_server(&app_uuid);
    // A refusal by the stack is logged and the local teardown goes on, so the slot and the count
    // are freed for the next registration in either case.
    if (ret != 0) BT_LOGE("sle unregister server failed ret 0x%x.\n", ret);
    // Must run while the server is still in the registry, because clear_service_list looks it up
    // by id.
    clear_service_list(server_id);
    bt_sdk_list_remove(&g_ssaps_server_list, server);
    bt_sdk_list_node_free(server);
    // The reverse of the slot + 1 used when the id was given: id 1 frees slot 0.
    g_ssaps_server_map[server_id - 1] = 0;
    g_ssap_server_num--;
    // The counter covers all servers together. Setting it to zero fits because kServerLimit is 1,
    // so no other server's services are in it; a higher limit would need a count per server.
    g_ssaps_service_num = 0;
    BT_LOGI("sle unregister server %d success.\n", int(server_id));
    return 0;
}

// ---- adds -------------------------------------------------------------------

uint32_t ssaps_add_service_core(uint8_t server_id, const bt_uuid_t *uuid, bool is_primary, uint16_t &handle) {
    ssaps_server_node_t *server = find_server(server_id);
    if (server == nullptr) {
        BT_LOGE("sle add service failed, server id invaild.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    // False only for 0xFFFF, the mark for no service yet. A previous service that was started or
    // deleted is no longer in the list, so the lookup gives null and the add goes on.
    if (server->last_service_handle <= kLastHandle - 1) {
        const ssaps_service_node_t *last = find_service(server, server->last_service_handle);
        if (last != nullptr && last->state == SSAPS_SERVICE_BUILDING) {
            BT_LOGE("sle service(%d) is inactive, please start last service first.\n", int(last->handle));
            return SLE_ERR_WRONG_STATE;
        }
    }
    if (g_ssaps_service_num >= kServiceLimit) {
        BT_LOGE("sle service num reached maximum: %d\n", int(kServiceLimit));
        BT_LOGE("sle failed to add service node.\n");
        return SLE_ERR_LIMIT;
    }
    auto *node = new_node<ssaps_service_node_t>();
    if (node == nullptr) {
        BT_LOGE("sle malloc service_node fail\n");
        BT_LOGE("sle failed to add service node.\n");
        return SLE_ERR_ALLOC;
    }
    if (memcpy_s(&node->uuid, sizeof node->uuid, uuid, sizeof *uuid) != 0) {
        BT_LOGE("sle service uuid memcpy fail\n");
        BT_LOGE("sle failed to add service node.\n");
        bt_sdk_list_node_free(node);
        return SLE_ERR_COPY;
    }
    // The handle is taken after the last step that can fail, so a failed add leaves no gap in the
    // numbering.
    node->handle = alloc_handle_node(server);
    node->service_type = is_primary ? 0 : 1;
    node->state = SSAPS_SERVICE_BUILDING;
    node->server_id = server_id;
    bt_sdk_list_add_tail(&server->services, node);
    g_ssaps_service_num++;
    server->last_service_handle = node->handle;
    handle = node->handle;
    return 0;
}

uint32_t check_property_info(const ssaps_property_info_t *property) {
    if (property == nullptr) {
        BT_LOGE("sle add property pointer is null.\n");
        return SLE_ERR_NULL_POINTER;
    }
    if (property->uuid.len > kUuidMax) {
        BT_LOGE("input param uuid len err %d.\n", int(property->uuid.len));
        return SLE_ERR_INVALID_PARAM;
    }
    // The bound is inclusive: 0x400 passes and 0x401 is refused. This is a range check on the
    // whole number, and single bits are not examined.
    if (property->operate_indication > kOperateIndicationMax) {
        BT_LOGE("input param uuid permissions err %d.\n", int(property->operate_indication));
        return SLE_ERR_INVALID_PARAM;
    }
    return 0;
}

// Adds one property to a service still being built. Everything that can fail comes before the
// handle is allocated, and the node is linked last, so an error needs no more than freeing the
// node.
uint32_t ssaps_add_property_core(uint8_t server_id, uint16_t service_handle, const ssaps_property_info_t *property,
                                 ssaps_property_node_t *&out) {
    ssaps_server_node_t *server = nullptr;
    ssaps_service_node_t *service = nullptr;
    const uint32_t ret = find_building_service(server_id, service_handle, "add property", "add", server, service);
    if (ret != 0) return ret;
    auto *node = new_node<ssaps_property_node_t>();
    if (node == nullptr) {
        BT_LOGE("sle property memnew fail\n");
        BT_LOGE("sle failed to add property node.\n");
        return SLE_ERR_ALLOC;
    }
    if (memcpy_s(&node->uuid, sizeof node->uuid, &property->uuid, sizeof property->uuid) != 0) {
        BT_LOGE("sle property uuid memcpy fail\n");
        BT_LOGE("sle failed to add property node.\n");
        bt_sdk_list_node_free(node);
        return SLE_ERR_COPY;
    }
    bool alloc_failed = false;
    // The value is copied to the heap, so the caller's buffer is not needed after the call. On
    // failure node->value is null and freeing the node alone is enough.
    if (!copy_value(property->value, property->value_len, node->value, alloc_failed)) {
        if (alloc_failed) BT_LOGE("sle property val memnew fail\n");
        BT_LOGE("sle failed to add property node.\n");
        bt_sdk_list_node_free(node);
        return alloc_failed ? SLE_ERR_ALLOC : SLE_ERR_COPY;
    }
    node->value_len = property->value_len;
    node->handle = alloc_handle_node(server);
    node->operate_indication = property->operate_indication;
    node->permissions = property->permissions;
    bt_sdk_list_add_tail(&service->properties, node);
    out = node;
    return 0;
}

// A property holds at most one descriptor of each type. Adding a type that is already there
// overwrites that node in place, and another type appends a new node.
uint32_t ssaps_add_descriptor_core(uint8_t server_id, uint16_t service_handle, uint16_t property_handle,
                                   const ssaps_desc_info_t *descriptor, ssaps_descriptor_node_t *&out) {
    ssaps_server_node_t *server = nullptr;
    ssaps_service_node_t *service = nullptr;
    const uint32_t ret = find_building_service(server_id, service_handle, "add descriptor", "add", server, service);
    if (ret != 0) return ret;
    ssaps_property_node_t *property = find_property(service, property_handle);
    if (property == nullptr) {
        BT_LOGE("sle add descriptor failed, property handle invaild.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    ssaps_descriptor_node_t *node = nullptr;
    for (auto *d = first_of<ssaps_descriptor_node_t>(property->descriptors); d != nullptr; d = next_of(d)) {
        if (d->type == descriptor->type) {
            node = d;
            break;
        }
    }
    const bool replacing = node != nullptr;
    if (replacing) {
        // The old value is dropped before the new one is copied. The pointer must be nulled,
        // because the failure path below frees node->value again if the UUID copy fails.
        bt_os_free(node->value);
        node->value = nullptr;
        node->value_len = 0;
    } else {
        node = new_node<ssaps_descriptor_node_t>();
        if (node == nullptr) {
            BT_LOGE("sle descriptor memnew fail\n");
            return SLE_ERR_ALLOC;
        }
    }
    // Shared cleanup for the steps below. A replaced node is still linked and has to leave the
    // list before it is freed, whereas a new one was never linked. A failed replacement therefore
    // removes the descriptor altogether, and the old one is not restored.
    auto fail = [&](uint32_t ret) {
        if (replacing) bt_sdk_list_remove(&property->descriptors, node);
        btsrv_free_descriptor(node);
        return ret;
    };
    if (memcpy_s(&node->uuid, sizeof node->uuid, &descriptor->uuid, sizeof descriptor->uuid) != 0) {
        BT_LOGE("sle descriptor uuid memcpy fail\n");
        return fail(SLE_ERR_COPY);
    }
    bool alloc_failed = false;
    if (!copy_value(descriptor->value, descriptor->value_len, node->value, alloc_failed)) {
        BT_LOGE(alloc_failed ? "sle descriptor val memnew fail\n" : "sle descriptor val memcpy fail\n");
        return fail(alloc_failed ? SLE_ERR_ALLOC : SLE_ERR_COPY);
    }
    node->value_len = descriptor->value_len;
    // A descriptor takes no handle of its own, so adding one moves neither next_handle nor the
    // service's end handle.
    node->handle = property->handle;
    node->operate_indication = descriptor->operate_indication;
    node->permissions = descriptor->permissions;
    node->type = descriptor->type;
    // A replaced node already has its place in the list; linking it a second time would corrupt
    // the chain.
    if (!replacing) bt_sdk_list_add_tail(&property->descriptors, node);
    out = node;
    return 0;
}

// The checks of the application's adds, in their order, then the add. The
// sync forms also need their out-pointer (out_given).
uint32_t add_service_checked(uint8_t server_id, const bt_uuid_t *uuid, bool is_primary, bool out_given,
                             uint16_t &handle) {
    // Tested before the arguments, so a call with null pointers while SLE is off answers
    // SLE_ERR_NOT_ENABLED. The property and descriptor forms below keep the same order.
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (uuid == nullptr || !out_given) {
        BT_LOGE("sle add service pointer is null.\n");
        return SLE_ERR_NULL_POINTER;
    }
    if (uuid->len > kUuidMax) {
        BT_LOGE("sle add service uuid len err %d.\n", int(uuid->len));
        return SLE_ERR_INVALID_PARAM;
    }
    return ssaps_add_service_core(server_id, uuid, is_primary, handle);
}

uint32_t add_property_checked(uint8_t server_id, uint16_t service_handle, const ssaps_property_info_t *property,
                              bool out_given, ssaps_property_node_t *&node) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (!out_given) {
        BT_LOGE("sle add property pointer is null.\n");
        return SLE_ERR_NULL_POINTER;
    }
    const uint32_t ret = check_property_info(property);
    if (ret != 0) return ret;
    return ssaps_add_property_core(server_id, service_handle, property, node);
}

uint32_t add_descriptor_checked(uint8_t server_id, uint16_t service_handle, uint16_t property_handle,
                                const ssaps_desc_info_t *descriptor, ssaps_descriptor_node_t *&node) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (descriptor == nullptr) {
        BT_LOGE("sle add descriptor pointer is null.\n");
        return SLE_ERR_NULL_POINTER;
    }
    return ssaps_add_descriptor_core(server_id, service_handle, property_handle, descriptor, node);
}

// Posts an asynchronous add's result {record, UUID copy} as module-13
// message msg. The item stays whatever happens here.
struct AddLogs {
    const char *record_alloc;
    const char *uuid_alloc;
    const char *uuid_copy;
    const char *post;
};

// Result must have a status field. Both parts are heap copies because the message is handled after
// the caller's locals are gone; once the post succeeds they are no longer freed here. An error
// from this function does not mean that the add failed: repeating ssaps_add_property after one
// would create a second property with a new handle.
template <typename Result>
uint32_t post_add_result(uint32_t msg, const Result &fields, const bt_uuid_t &uuid, const AddLogs &logs) {
    auto *record = static_cast<Result *>(bt_os_new(sizeof(Result)));
    if (record == nullptr) {
        BT_LOGE("%s\n", logs.record_alloc);
        return SLE_ERR_NOT_POSTED;
    }
    *record = fields;
    auto *uuid_copy = static_cast<bt_uuid_t *>(bt_os_new(sizeof(bt_uuid_t)));
    if (uuid_copy == nullptr) {
        BT_LOGE("%s\n", logs.uuid_alloc);
        bt_os_free(record);
        return SLE_ERR_NOT_POSTED;
    }
    if (memcpy_s(uuid_copy, sizeof *uuid_copy, &uuid, sizeof uuid) != 0) {
        BT_LOGE("%s\n", logs.uuid_copy);
        // A failed UUID copy does not stop the message; the record goes out with an error status,
        // so the result is still delivered.
        record->status = SLE_ERR_FAIL;
    }
    const uint32_t r = btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_SERVER, msg, reinterpret_cast<uintptr_t>(record),
                                             reinterpret_cast<uintptr_t>(uuid_copy), 0);
    if (r != 0) {
        BT_LOGE(logs.post, int(r));
        bt_os_free(record);
        bt_os_free(uuid_copy);
        return SLE_ERR_FAIL;
    }
    return 0;
}

void print_ssaps_property(const ssaps_property_node_t *p) {
    BT_LOGI("sle property node:[handle:%d][operate_indication:%#x][permission:%#x]\n", int(p->handle),
            unsigned(p->operate_indication), unsigned(p->permissions));
    btsrv_print_uuid(&p->uuid);
}

void print_ssaps_desc(const ssaps_descriptor_node_t *d) {
    BT_LOGI("sle desc node:[type:%#x][operate_indication:%#x][permission: %#x]\n", unsigned(d->type),
            unsigned(d->operate_indication), unsigned(d->permissions));
    btsrv_print_uuid(&d->uuid);
}

// The service, property and descriptor lines of one service.
void print_ssaps_service(const ssaps_service_node_t *service) {
    BT_LOGI("sle service info:[handle:%d][is_primary:%d][is_active: %d]\n", int(service->handle),
            int(service->service_type), int(service->state));
    btsrv_print_uuid(&service->uuid);
    for (auto *p = first_of<ssaps_property_node_t>(service->properties); p != nullptr; p = next_of(p)) {
        print_ssaps_property(p);
        for (auto *d = first_of<ssaps_descriptor_node_t>(p->descriptors); d != nullptr; d = next_of(d)) {
            print_ssaps_desc(d);
        }
    }
}

// ---- notifications, responses, the MTU ------------------------------------

constexpr uint16_t kEveryConnection = 0xFFFF;
constexpr uint8_t kQosFull = 2;

// The peer of conn_id, through the connection list's locked copy.
bool peer_of(uint16_t conn_id, sle_addr_t &peer) {
    sle_conn_node_t node{};
    if (!sle_conn_node_copy_by_conn_id(conn_id, &node)) return false;
    peer = node.addr;
    return true;
}

// The steps after the wait or the busy check: the server, the peer, the
// update; lookup_log names the missing peer.
template <typename ToPeer, typename ToAll>
uint32_t send_update(uint8_t server_id, uint16_t conn_id, const char *lookup_log, ToPeer to_peer, ToAll to_all) {
    if (find_server(server_id) == nullptr) {
        BT_LOGE("sle notify indicate failed, server id is invalid.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    uint32_t ret = 0;
    if (conn_id < kEveryConnection) {
        sle_addr_t peer{};
        if (!peer_of(conn_id, peer)) {
            BT_LOGE(lookup_log, unsigned(conn_id));
            return SLE_ERR_INVALID_PARAM;
        }
        ret = to_peer(peer);
    } else {
        ret = to_all();
    }
    if (ret != 0) {
        BT_LOGE("sle notify indicate failed ret 0x%x.\n", ret);
        // Stack errors are shifted by SLE_ERR_BASE into the service's error range. Success returns
        // 0 without the shift.
        return SLE_ERR_BASE + ret;
    }
    return 0;
}

// service goes in and answer comes out. Like QueuedQuery it lives on the caller's stack for the
// length of the wait.
struct StartHandOver {
    ssaps_service_node_t *service;
    uint32_t answer;
};

}  // namespace

extern "C" {

// Gives out the list's address without any locking, so the caller has to be on the scheduler
// thread before it reads or changes the list.
bt_sdk_list_t *get_ssaps_start_service_queue(void) { return &g_ssaps_start_service_queue; }

// Shows the services still being built. Started ones have left server->services and do not appear
// here.
void sle_dfx_show_ssaps_service_list(const ssaps_server_node_t *server) {
    if (server == nullptr) return;
    BT_LOGI("show ssaps service list start!\n");
    BT_LOGI("---------\n");
    for (auto *s = first_of<ssaps_service_node_t>(server->services); s != nullptr; s = next_of(s)) {
        print_ssaps_service(s);
    }
    BT_LOGI("show ssaps service list end!\n");
    BT_LOGI("---------\n");
}

void btsrv_free_descriptor(ssaps_descriptor_node_t *descriptor) {
    if (descriptor == nullptr) return;
    bt_os_free(descriptor->value);
    bt_sdk_list_node_free(descriptor);
}

// Frees the descriptors before the property that holds their list. The caller must already have
// unlinked the property from its service, as nothing here touches that list.
void btsrv_free_properties(ssaps_property_node_t *property) {
    if (property == nullptr) return;
    while (auto *d = static_cast<ssaps_descriptor_node_t *>(bt_sdk_list_remove_head(&property->descriptors))) {
        btsrv_free_descriptor(d);
    }
    bt_os_free(property->value);
    bt_sdk_list_node_free(property);
}

// Frees a whole tree without giving handles back to a server; release_unstarted_service is the one
// that does both.
void btsrv_free_service(ssaps_service_node_t *service) {
    if (service == nullptr) return;
    while (auto *p = static_cast<ssaps_property_node_t *>(bt_sdk_list_remove_head(&service->properties))) {
        btsrv_free_properties(p);
    }
    bt_sdk_list_node_free(service);
}

// Enters the server locally first and then in the stack. *server_id is written only when both have
// succeeded.
uint32_t ssaps_register_server(const bt_uuid_t *app_uuid, uint8_t *server_id) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (app_uuid == nullptr || server_id == nullptr) {
        BT_LOGE("sle register server pointer is null.\n");
        return SLE_ERR_NULL_POINTER;
    }
    if (app_uuid->len > kUuidMax) {
        BT_LOGE("sle register server uuid len err %d.\n", int(app_uuid->len));
        return SLE_ERR_INVALID_PARAM;
    }
    bt_uuid_t uuid{};
    if (memcpy_s(&uuid, sizeof uuid, app_uuid, sizeof *app_uuid) != 0) {
        BT_LOGE("sle register server memcpy len %d.\n", int(sizeof *app_uuid));
        return SLE_ERR_COPY;
    }
    ssaps_server_node_t *server = nullptr;
    uint32_t ret = add_server_node(&uuid, server);
    if (ret != 0) {
        BT_LOGE("sle failed to add server node.\n");
        return ret;
    }
    ret = uapi_ssaps_add_server(&uuid);
    if (ret != 0) {
        BT_LOGE("sle register server failed ret 0x%x.\n", ret);
        // Rolls back the local entry, freeing its slot and count. The server node is gone after
        // this call and must not be read again.
        unregister_server(server->server_id);
        return SLE_ERR_BASE + ret;
    }
    *server_id = server->server_id;
    return 0;
}

uint32_t ssaps_unregister_server(uint8_t server_id) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    const uint32_t ret = unregister_server(server_id);
    if (ret != 0) BT_LOGE("sle unregister server failed ret 0x%x.\n", ret);
    return ret;
}

// Adds at once and reports the result a second time through a posted message. The return value
// covers both the add and the post.
uint32_t ssaps_add_service(uint8_t server_id, const bt_uuid_t *uuid, bool is_primary) {
    uint16_t handle = 0;
    const uint32_t ret = add_service_checked(server_id, uuid, is_primary, true, handle);
    if (ret != 0) return ret;
    // The core returns just the handle, so the node is looked up again for its UUID. Both lookups
    // succeed because the add has just linked the node on this same thread.
    const ssaps_service_node_t *node = find_service(find_server(server_id), handle);
    const ssaps_add_service_result_t result{server_id, handle, 0};
    return post_add_result(SSAPS_MSG_ADD_SERVICE, result, node->uuid,
                           {"sle add service result new memory failed.", "sle add service uuid new memory failed.",
                            "sle add service memcpy fail", "sle add service uuid send bt_service failed. ret %d\n"});
}

uint32_t ssaps_add_service_sync(uint8_t server_id, const bt_uuid_t *uuid, bool is_primary, uint16_t *handle) {
    uint16_t h = 0;
    const uint32_t ret = add_service_checked(server_id, uuid, is_primary, handle != nullptr, h);
    // An answer of 0 implies a non-null handle, since out_given was checked before anything was
    // added. On failure the caller's variable stays as it was.
    if (ret == 0) *handle = h;
    return ret;
}

uint32_t ssaps_add_property(uint8_t server_id, uint16_t service_handle, const ssaps_property_info_t *property) {
    ssaps_property_node_t *node = nullptr;
    const uint32_t ret = add_property_checked(server_id, service_handle, property, true, node);
    if (ret != 0) return ret;
    const ssaps_add_property_result_t result{server_id, service_handle, node->handle, 0};
    return post_add_result(SSAPS_MSG_ADD_PROPERTY, result, node->uuid,
                           {"sle add property result new memory failed.", "sle add property uuid new memory failed.",
                            "sle add property memcpy fail",
                            "sle add property uuid new send bt_service failed. ret %d\n"});
}

uint32_t ssaps_add_property_sync(uint8_t server_id, uint16_t service_handle, const ssaps_property_info_t *property,
                                 uint16_t *handle) {
    ssaps_property_node_t *node = nullptr;
    const uint32_t ret = add_property_checked(server_id, service_handle, property, handle != nullptr, node);
    if (ret == 0) *handle = node->handle;
    return ret;
}

uint32_t ssaps_add_descriptor(uint8_t server_id, uint16_t service_handle, uint16_t property_handle,
                              const ssaps_desc_info_t *descriptor) {
    ssaps_descriptor_node_t *node = nullptr;
    const uint32_t ret = add_descriptor_checked(server_id, service_handle, property_handle, descriptor, node);
    if (ret != 0) return ret;
    const ssaps_add_descriptor_result_t result{server_id, service_handle, node->handle, 0};
    return post_add_result(SSAPS_MSG_ADD_DESCRIPTOR, result, node->uuid,
                           {"ssaps add descriptor new result memory fail.", "ssaps add descriptor new result memory fail.",
                            "sle add descriptor memcpy fail",
                            "ssaps add descriptor new result send bt_service fail, ret %d\n"});
}

// There is no handle to return, because a descriptor has the handle of its property, which the
// caller passed in.
uint32_t ssaps_add_descriptor_sync(uint8_t server_id, uint16_t service_handle, uint16_t property_handle,
                                   const ssaps_desc_info_t *descriptor) {
    ssaps_descriptor_node_t *node = nullptr;
    return add_descriptor_checked(server_id, service_handle, property_handle, descriptor, node);
}

// Closes the service to further adds and hands it to the scheduler thread. Once it has left the
// server's list, the next ssaps_add_service is allowed.
uint32_t ssaps_start_service(uint8_t server_id, uint16_t service_handle) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    ssaps_server_node_t *server = nullptr;
    ssaps_service_node_t *service = nullptr;
    const uint32_t ret = find_building_service(server_id, service_handle, "start service", "start", server, service);
    if (ret != 0) return ret;
    service->state = SSAPS_SERVICE_STARTED;
    // The last handle of the range is the one before the next free one. Service 16 with properties
    // 17 and 18 leaves next_handle at 19, so end_handle is 18; a service without properties ends
    // at its own handle.
    service->end_handle = uint16_t(server->next_handle - 1);
    // Printed before the hand-over, because afterwards this thread may no longer read the tree.
    print_ssaps_service(service);
    bt_sdk_list_remove(&server->services, service);
    // From here on the service is the scheduler thread's.
    StartHandOver hand_over{service, 0};
    nox_stack_post_and_wait(
        [](void *arg) {
            auto *h = static_cast<StartHandOver *>(arg);
            h->answer = btsrv_sle_ssaps_queue_start(h->service);
        },
        &hand_over);
    // An error is reported but the service does not return to the server's list; to try again, the
    // application has to build it anew.
    if (hand_over.answer != 0) {
        BT_LOGE("sle start server failed ret 0x%x.\n", hand_over.answer);
        return SLE_ERR_BASE + hand_over.answer;
    }
    return 0;
}

// Failures inside clear_service_list are only logged. The message is posted and 0 returned in
// either case, so the return value tells only whether SLE was enabled.
uint32_t ssaps_delete_all_services(uint8_t server_id) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    clear_service_list(server_id);
    btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_SERVER, SSAPS_MSG_DELETE_ALL, 0, server_id, 0);
    return 0;
}

// Answers 0 when sending may go on and SLE_ERR_BUSY at kQosFull. For a single connection it can
// also answer SLE_ERR_INVALID_PARAM, so callers pass on any nonzero result, not just the busy one.
uint32_t ssaps_get_link_qos_state(uint16_t conn_id) {
    if (conn_id == kEveryConnection) return sle_conn_any_qos_state(kQosFull) ? SLE_ERR_BUSY : 0;
    uint8_t state = 0;
    if (!sle_conn_qos_state_get(conn_id, &state)) {
        BT_LOGE("ssaps get link qos state failed, conn id is invalid.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    return state == kQosFull ? SLE_ERR_BUSY : 0;
}

uint32_t ssaps_notify_indicate(uint8_t server_id, uint16_t conn_id, const ssaps_ntf_ind_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("sle notify indicate failed, param is NULL.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    // Three outcomes: SSAP_WAIT_OFF falls back to the immediate busy check, SSAP_WAIT_BUSY gives
    // up, and any other result goes straight on to the update without a second look at the link.
    const uint32_t waited = ssap_waitfor_single_time(conn_id);
    if (waited == SSAP_WAIT_OFF) {
        const uint32_t busy = ssaps_get_link_qos_state(conn_id);
        if (busy != 0) return busy;
    } else if (waited == SSAP_WAIT_BUSY) {
        return SLE_ERR_BUSY;
    }
    return send_update(
        server_id, conn_id, "sle notify indicate find link node failed conn_handle 0x%x\n",
        [&](const sle_addr_t &peer) {
            return uapi_ssaps_update_item_value_by_handle_by_addr(&peer, param->handle, param->type, param->value,
                                                                  param->value_len);
        },
        [&] { return uapi_ssaps_update_item_value_by_handle(param->handle, param->type, param->value, param->value_len); });
}

uint32_t ssaps_notify_indicate_by_uuid(uint8_t server_id, uint16_t conn_id, const ssaps_ntf_ind_by_uuid_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("sle notify indicate failed, param is NULL.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    // This form does not wait as ssaps_notify_indicate can; a full link is refused at once. An
    // unknown connection is also caught here, before the server id is looked at.
    const uint32_t busy = ssaps_get_link_qos_state(conn_id);
    if (busy != 0) return busy;
    const ssaps_value_t value{param->value, param->value_len};
    return send_update(
        server_id, conn_id, "sle notify indicate by uuid find link node failed conn_handle 0x%x\n",
        [&](const sle_addr_t &peer) {
            // The per-peer call takes the handle range as a pair, start first, while the call for
            // all connections takes the two bounds separately.
            const uint16_t range[2] = {param->start_handle, param->end_handle};
            return uapi_ssaps_update_item_value_by_uuid_by_addr(&peer, &param->uuid, param->type, range, &value);
        },
        [&] {
            return uapi_ssaps_update_item_value_by_uuid(&param->uuid, param->type, param->start_handle,
                                                        param->end_handle, &value);
        });
}

// The stack finds the request through request_id. conn_id serves just for the busy check and
// server_id just for the existence check.
uint32_t ssaps_send_response(uint8_t server_id, uint16_t conn_id, const ssaps_send_rsp_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("sle send response failed, param is NULL.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    // Only successful responses are accepted, which is why the stack call below can pass a
    // constant 0 as the status.
    if (param->status != 0) {
        BT_LOGE("sle send response failed, status is invaild.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    const uint32_t busy = ssaps_get_link_qos_state(conn_id);
    if (busy != 0) return busy;
    if (find_server(server_id) == nullptr) {
        BT_LOGE("sle send response failed, server id is invalid.\n");
        return SLE_ERR_INVALID_PARAM;
    }
    const uint32_t ret = uapi_ssaps_send_response(param->request_id, 0, param->value_len, param->value);
    if (ret != 0) {
        BT_LOGE("sle send response failed ret 0x%x.\n", ret);
        return SLE_ERR_BASE + ret;
    }
    return 0;
}

// server_id appears in the log line and goes no further: the MTU request handed to the stack does
// not name a server.
uint32_t ssaps_set_info(uint8_t server_id, const ssap_mtu_info_t *info) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (info == nullptr) return SLE_ERR_FAIL;
    BT_LOGI("sle ssap mtu server_id:%d, mtu_size:%d, version:%d\n", int(server_id), int(info->mtu_size),
            int(info->version));
    const ssaps_mtu_req_t mtu{uint16_t(info->mtu_size), info->version};
    // The user API refuses an MTU outside the links' range (4), so the
    // caller hears it here instead of the stack dropping it later.
    const uint32_t ret = uapi_ssaps_set_mtu(&mtu);
    return ret == 0 ? 0 : SLE_ERR_BASE + ret;
}

void btsrv_sle_ssaps_init(void) {
    // A failed registration is logged and not returned, so the caller of the init does not learn
    // of it.
    if (btsrv_sle_ssap_server_callback_register() != 0) BT_LOGE("sle ssap failed to register cbk.\n");
}

void btsrv_sle_ssaps_deinit(void) {
    // Services queued for their start are dropped first, on the thread that
    // owns the queue; the stack's delete-all of each server below then runs
    // after every tree already handed over.
    nox_stack_post_and_wait([](void *) { btsrv_sle_ssaps_drop_start_queue(); }, nullptr);
    // unregister_server takes the server out of the list, which is what ends this loop. If it
    // fails, the same server would remain last, so the break prevents an endless loop.
    while (auto *server = static_cast<ssaps_server_node_t *>(g_ssaps_server_list.last)) {
        const uint8_t id = server->server_id;
        if (unregister_server(id) != 0) {
            BT_LOGE("sle unregister server failed server_id %d.\n", int(id));
            break;
        }
    }
}

}  // extern "C"
