// User API of the stack manager, with the registry of general-event
// callbacks. Registrations may come from any application thread while the
// dispatcher runs on the scheduler thread: the registry's lock guards the
// list and the flag, and the dispatcher calls a callback only after
// releasing it.
#include "uapi_nox_manager.h"

#include <mutex>

#include "bounds_checked.h"
#include "nox_database.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sapi/sapi_nox_manager.h"
#include "uapi/uapi_nox_manager_internal.h"

namespace {

// Never destroyed: the scheduler thread may dispatch while the process exits.
std::mutex &registry_mu() {
    static std::mutex *mu = new std::mutex;
    return *mu;
}

bool g_general_init = false;

}  // namespace

extern "C" {

// Holds at most one node per module id, because registration looks the id up before it adds.
// Nothing here unlinks a node; a later registration just swaps the table inside it.
list_t g_general_cmd_evt_cbk_tables = {nullptr, nullptr};

bool nox_mgr_general_init(void) {
    std::lock_guard<std::mutex> lock(registry_mu());
    return g_general_init;
}

// Walks the list from its head and stops at the first match; an empty list gives null. It does not
// lock by itself because both callers here already hold the registry lock, and one thread must not
// lock a std::mutex twice.
nox_general_cbk_node_t *nox_manager_find_cbks_table_by_module_id_ex(list_t *list, uint8_t module_id) {
    for (void *n = list->first; n != nullptr; n = list_next(n)) {
        auto *node = static_cast<nox_general_cbk_node_t *>(n);
        if (node->module_id == module_id) return node;
    }
    return nullptr;
}

// Stores a private copy, so the caller may reuse or drop its table on return. Registering id 3
// twice leaves one node: the first call links it with copy A, the second finds it, puts in copy B
// and frees A. Replacing is logged as a warning but still returns NOX_OK.
uint32_t nox_manager_reg_exter_cbks_ex(list_t *list, uint8_t module_id, const void *table, uint16_t size) {
    // The copy is made before the lock and the earlier one freed after it:
    // the dispatcher never holds a table outside the lock.
    void *copy = btos_new(size);
    if (copy == nullptr) {
        BT_LOGE("sapi nox manager register cbks new failed\r\n");
        return NOX_ERR_ALLOC;
    }
    if (memcpy_s(copy, size, table, size) != 0) {
        BT_LOGE("sapi nox manager register cbks memcpy failed\r\n");
        btos_free(copy);
        return NOX_ERR_COPY;
    }
    void *earlier = nullptr;
    bool created = true;
    {
        std::lock_guard<std::mutex> lock(registry_mu());
        nox_general_cbk_node_t *node = nox_manager_find_cbks_table_by_module_id_ex(list, module_id);
        if (node == nullptr) {
            node = static_cast<nox_general_cbk_node_t *>(_list_node_new(sizeof(nox_general_cbk_node_t)));
            if (node != nullptr) {
                node->module_id = module_id;
                node->table = nullptr;
                list_add_tail(list, node);
            }
        }
        if (node == nullptr) {
            created = false;
        } else {
            earlier = node->table;
            node->table = copy;
        }
    }
    if (!created) {
        BT_LOGE("manager new register cbk table failed\r\n");
        btos_free(copy);
        return NOX_ERR_NULL;
    }
    if (earlier != nullptr) {
        BT_LOGW("nox manager exter_cbks will be overlaped\r\n");
        btos_free(earlier);
    }
    return NOX_OK;
}

// Finds the callback for the event's module id and runs it on the calling thread, with the event
// pointer as received. Because the lock is released by then, a callback may register callbacks
// itself without deadlock.
void nox_mgr_general_evt_handle(void *arg) {
    const auto *evt = static_cast<const nox_general_evt_t *>(arg);
    if (evt == nullptr) {
        BT_LOGE("[ACore] nox general evt param null\r\n");
        return;
    }
    uint16_t module_id = 0;
    uint16_t evt_type = 0;
    memcpy_s(&module_id, sizeof module_id, &evt->module_id, sizeof module_id);
    memcpy_s(&evt_type, sizeof evt_type, &evt->evt_type, sizeof evt_type);
    BT_LOGI("[ACore] nox manager general event report opcode[%02x]\r\n", evt_type);
    nox_general_evt_cbk_t callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry_mu());
        const nox_general_cbk_node_t *node =
            nox_manager_find_cbks_table_by_module_id_ex(&g_general_cmd_evt_cbk_tables, uint8_t(module_id));
        if (node != nullptr && node->table != nullptr) {
            // The function pointer is taken out while the lock is held: once it is released, a new
            // registration can free this table.
            callback = static_cast<const nox_general_evt_cbks_t *>(node->table)->general_evt_cbk;
        }
    }
    if (callback == nullptr) {
        BT_LOGE("module_id func not reg\r\n");
        return;
    }
    callback(evt);
}

uint32_t uapi_nox_init(void) {
    BT_LOGI("[uapi nox_init]\r\n");
    return sapi_nox_init();
}

uint32_t uapi_nox_enable(void) {
    nox_sync_config_from_file_to_global();
    BT_LOGI("[uapi nox_enable]\r\n");
    return sapi_nox_enable();
}

uint32_t uapi_nox_disable(void) {
    BT_LOGI("[uapi nox_disable]\r\n");
    return sapi_nox_disable();
}

uint32_t uapi_nox_cleanup(void) {
    BT_LOGI("[uapi nox_cleanup]\r\n");
    return sapi_nox_cleanup();
}

uint32_t uapi_nox_general_command_deliver(const nox_general_cmd_t *cmd) {
    if (cmd == nullptr) return NOX_ERR_NULL;
    return sapi_nox_general_command_deliver(cmd);
}

// Writes the dispatcher into the caller's own table, so the table must be writable and any
// general_event set by the caller is lost. General events then reach applications through the
// per-module registry.
uint32_t uapi_nox_dev_register_cbks(nox_manager_cbks_t *table) {
    if (table == nullptr) {
        BT_LOGE("nox conn manager register cbks pointer null\r\n");
        return NOX_ERR_NULL;
    }
    table->general_event = nox_mgr_general_evt_handle;
    {
        std::lock_guard<std::mutex> lock(registry_mu());
        // Claimed here so that a later uapi_nox_general_evt_register_cbks does not hand down its
        // own table, in which the other slots are null.
        g_general_init = true;
    }
    return sapi_nox_manager_register_cbks(table);
}

// Test and set happen in one locked step: of two threads making the first call at once, one sees
// false and installs the dispatcher, the other sees true and goes straight on to its callback.
uint32_t uapi_nox_general_evt_register_cbks(uint8_t module_id, nox_general_evt_cbk_t callback) {
    bool register_dispatcher = false;
    {
        std::lock_guard<std::mutex> lock(registry_mu());
        register_dispatcher = !g_general_init;
        g_general_init = true;
    }
    if (register_dispatcher) {
        nox_manager_cbks_t table{};
        table.general_event = nox_mgr_general_evt_handle;
        sapi_nox_manager_register_cbks(&table);
    }
    if (callback == nullptr) {
        BT_LOGE("nox manager register cbks pointer null\r\n");
        return NOX_ERR_NULL;
    }
    const nox_general_evt_cbks_t table{callback};
    return nox_manager_reg_exter_cbks_ex(&g_general_cmd_evt_cbk_tables, module_id, &table, sizeof table);
}

}  // extern "C"
