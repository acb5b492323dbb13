// Connection service: the connection list and its lock.
//
// Records are created and deleted on the service task; the scheduler thread
// writes the pair state and the link QoS state; application threads read
// records. All of it goes through sle_cm::list_lock() (sle_srv_cm.h). Log
// lines made under the lock are written once it is released.
#include "srv/sle_srv_cm.h"

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "os/bt_log.h"
#include "srv/sle_srv_modules.h"
#include "tm/nox_tm_lock.h"

using nox_tm::LogLater;

namespace {

bt_sdk_list_t g_sle_conn_list = {nullptr, nullptr};

sle_conn_node_t *next_node(const sle_conn_node_t *node) {
    return static_cast<sle_conn_node_t *>(bt_sdk_list_next(node));
}

// The walks below run with the lock held.
template <typename Match>
sle_conn_node_t *find_node(Match match) {
    for (auto *n = static_cast<sle_conn_node_t *>(g_sle_conn_list.first); n != nullptr; n = next_node(n)) {
        if (match(*n)) return n;
    }
    return nullptr;
}

sle_conn_node_t *find_by_conn_id(uint16_t conn_id) {
    return find_node([conn_id](const sle_conn_node_t &n) { return n.conn_id == conn_id; });
}

sle_conn_node_t *find_by_addr(const sle_addr_t *addr) {
    if (addr == nullptr) return nullptr;
    return find_node([addr](const sle_conn_node_t &n) { return memcmp(&n.addr, addr, sizeof n.addr) == 0; });
}

sle_conn_node_t *find_by_addr_only(const uint8_t *address) {
    if (address == nullptr) return nullptr;
    return find_node(
        [address](const sle_conn_node_t &n) { return memcmp(n.addr.addr, address, sizeof n.addr.addr) == 0; });
}

// Unlinks, wipes (the record may hold a link key) and frees.
void delete_node(sle_conn_node_t *node, LogLater &log) {
    log.add(BT_LOG_LEVEL_INFO, "delete conn node, addr %02x:xx:xx:xx:%02x:%02x", node->addr.addr[0],
            node->addr.addr[4], node->addr.addr[5]);
    bt_sdk_list_remove(&g_sle_conn_list, node);
    memset_s(node, sizeof *node, 0, sizeof *node);
    bt_sdk_list_node_free(node);
}

sle_conn_node_t *create_node(const sle_addr_t *addr, LogLater &log) {
    if (bt_sdk_list_node_count(&g_sle_conn_list) >= SLE_CONN_NODE_MAX) {
        log.add(BT_LOG_LEVEL_ERROR, "conn node count limit");
        return nullptr;
    }
    auto *node = static_cast<sle_conn_node_t *>(bt_sdk_list_node_create(sizeof(sle_conn_node_t)));
    if (node == nullptr) {
        log.add(BT_LOG_LEVEL_ERROR, "create conn node alloc failed");
        return nullptr;
    }
    if (memcpy_s(&node->addr, sizeof node->addr, addr, sizeof *addr) != 0) {
        log.add(BT_LOG_LEVEL_ERROR, "create conn node memcpy failed");
        bt_sdk_list_node_free(node);
        return nullptr;
    }
    node->conn_id = SLE_CONN_ID_NONE;
    node->conn_state = 0;
    node->pair_state = 1;
    bt_sdk_list_add_tail(&g_sle_conn_list, node);
    log.add(BT_LOG_LEVEL_INFO, "create conn node, addr %02x:xx:xx:xx:%02x:%02x", node->addr.addr[0],
            node->addr.addr[4], node->addr.addr[5]);
    return node;
}

// Reads or writes one field of the record that find() gives, in one locked step.
template <typename Find, typename Act>
bool with_node(Find find, Act act) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    sle_conn_node_t *n = find();
    if (n == nullptr) return false;
    act(*n);
    return true;
}

bool copy_out(const sle_conn_node_t &n, sle_conn_node_t *out) {
    return memcpy_s(out, sizeof *out, &n, sizeof n) == 0;
}

}  // namespace

namespace sle_cm {

std::mutex &list_lock() {
    static std::mutex *m = new std::mutex;  // never destroyed: readers may outlive the stack
    return *m;
}

}  // namespace sle_cm

extern "C" {

void btsrv_sle_connection_init(void) {}

sle_conn_node_t *get_conn_node_list(void) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    return static_cast<sle_conn_node_t *>(g_sle_conn_list.first);
}

sle_conn_node_t *get_conn_node_by_conn_id(uint16_t conn_id) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    return find_by_conn_id(conn_id);
}

sle_conn_node_t *get_conn_node_by_addr(const sle_addr_t *addr) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    return find_by_addr(addr);
}

uint16_t get_conn_id_by_addr_only(const uint8_t address[6]) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    const sle_conn_node_t *n = find_by_addr_only(address);
    return n == nullptr ? SLE_CONN_ID_NONE : n->conn_id;
}

sle_conn_node_t *create_conn_node_by_addr(const sle_addr_t *addr) {
    if (addr == nullptr) return nullptr;
    LogLater log;
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    return create_node(addr, log);
}

void sle_delete_conn_node(sle_conn_node_t *node) {
    if (node == nullptr) {
        BT_LOGE("sle delete connect node is null.");
        return;
    }
    LogLater log;
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    delete_node(node, log);
}

uint8_t check_all_conn_node_disconnect(void) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    return find_node([](const sle_conn_node_t &n) { return n.conn_state == 1; }) == nullptr ? 1 : 0;
}

void sle_delete_all_remote_device(void) {
    LogLater log;
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    auto *n = static_cast<sle_conn_node_t *>(g_sle_conn_list.first);
    while (n != nullptr) {
        sle_conn_node_t *next = next_node(n);
        delete_node(n, log);
        n = next;
    }
}

bool sle_conn_node_copy_by_conn_id(uint16_t conn_id, sle_conn_node_t *out) {
    if (out == nullptr) return false;
    bool copied = false;
    return with_node([&] { return find_by_conn_id(conn_id); }, [&](sle_conn_node_t &n) { copied = copy_out(n, out); }) &&
           copied;
}

bool sle_conn_node_copy_by_addr(const sle_addr_t *addr, sle_conn_node_t *out) {
    if (out == nullptr) return false;
    bool copied = false;
    return with_node([&] { return find_by_addr(addr); }, [&](sle_conn_node_t &n) { copied = copy_out(n, out); }) &&
           copied;
}

bool sle_conn_qos_state_get(uint16_t conn_id, uint8_t *state) {
    if (state == nullptr) return false;
    return with_node([&] { return find_by_conn_id(conn_id); }, [&](sle_conn_node_t &n) { *state = n.qos_state; });
}

bool sle_conn_qos_state_set(uint16_t conn_id, uint8_t state) {
    return with_node([&] { return find_by_conn_id(conn_id); }, [&](sle_conn_node_t &n) { n.qos_state = state; });
}

bool sle_conn_pair_state_get_by_addr(const sle_addr_t *addr, uint8_t *state) {
    if (state == nullptr) return false;
    return with_node([&] { return find_by_addr(addr); }, [&](sle_conn_node_t &n) { *state = n.pair_state; });
}

bool sle_conn_pair_state_get_by_conn_id(uint16_t conn_id, uint8_t *state) {
    if (state == nullptr) return false;
    return with_node([&] { return find_by_conn_id(conn_id); }, [&](sle_conn_node_t &n) { *state = n.pair_state; });
}

bool sle_conn_pair_state_set_by_addr(const sle_addr_t *addr, uint8_t state) {
    return with_node([&] { return find_by_addr(addr); }, [&](sle_conn_node_t &n) { n.pair_state = state; });
}

bool sle_conn_pair_state_set_by_conn_id(uint16_t conn_id, uint8_t state) {
    return with_node([&] { return find_by_conn_id(conn_id); }, [&](sle_conn_node_t &n) { n.pair_state = state; });
}

}  // extern "C"
