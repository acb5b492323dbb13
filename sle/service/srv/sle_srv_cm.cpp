// Connection service: the connection list. Records are created and deleted
// on the service task; the connection events that fill the list come with
// the connection service.
#include "sle_connection_list.h"

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "os/bt_log.h"
#include "srv/sle_srv_modules.h"

namespace {

bt_sdk_list_t g_sle_conn_list = {nullptr, nullptr};

sle_conn_node_t *next_node(const sle_conn_node_t *node) {
    return static_cast<sle_conn_node_t *>(bt_sdk_list_next(node));
}

template <typename Match>
sle_conn_node_t *find_node(Match match) {
    for (auto *n = static_cast<sle_conn_node_t *>(g_sle_conn_list.first); n != nullptr; n = next_node(n)) {
        if (match(*n)) return n;
    }
    return nullptr;
}

}  // namespace

extern "C" {

void btsrv_sle_connection_init(void) {}

sle_conn_node_t *get_conn_node_list(void) { return static_cast<sle_conn_node_t *>(g_sle_conn_list.first); }

sle_conn_node_t *get_conn_node_by_conn_id(uint16_t conn_id) {
    return find_node([conn_id](const sle_conn_node_t &n) { return n.conn_id == conn_id; });
}

sle_conn_node_t *get_conn_node_by_addr(const sle_addr_t *addr) {
    if (addr == nullptr) return nullptr;
    return find_node([addr](const sle_conn_node_t &n) { return memcmp(&n.addr, addr, sizeof n.addr) == 0; });
}

uint16_t get_conn_id_by_addr_only(const uint8_t address[6]) {
    if (address == nullptr) return SLE_CONN_ID_NONE;
    const sle_conn_node_t *n =
        find_node([address](const sle_conn_node_t &c) { return memcmp(c.addr.addr, address, sizeof c.addr.addr) == 0; });
    return n == nullptr ? SLE_CONN_ID_NONE : n->conn_id;
}

sle_conn_node_t *create_conn_node_by_addr(const sle_addr_t *addr) {
    if (addr == nullptr) return nullptr;
    if (bt_sdk_list_node_count(&g_sle_conn_list) >= SLE_CONN_NODE_MAX) {
        BT_LOGE("conn node count limit");
        return nullptr;
    }
    auto *node = static_cast<sle_conn_node_t *>(bt_sdk_list_node_create(sizeof(sle_conn_node_t)));
    if (node == nullptr) {
        BT_LOGE("create conn node alloc failed");
        return nullptr;
    }
    if (memcpy_s(&node->addr, sizeof node->addr, addr, sizeof *addr) != 0) {
        BT_LOGE("create conn node memcpy failed");
        bt_sdk_list_node_free(node);
        return nullptr;
    }
    node->conn_id = SLE_CONN_ID_NONE;
    node->conn_state = 0;
    node->pair_state = 1;
    bt_sdk_list_add_tail(&g_sle_conn_list, node);
    BT_LOGI("create conn node, addr %02x:xx:xx:xx:%02x:%02x", node->addr.addr[0], node->addr.addr[4],
            node->addr.addr[5]);
    return node;
}

void sle_delete_conn_node(sle_conn_node_t *node) {
    if (node == nullptr) {
        BT_LOGE("sle delete connect node is null.");
        return;
    }
    BT_LOGI("delete conn node, addr %02x:xx:xx:xx:%02x:%02x", node->addr.addr[0], node->addr.addr[4],
            node->addr.addr[5]);
    bt_sdk_list_remove(&g_sle_conn_list, node);
    bt_sdk_list_node_free(node);
}

uint8_t check_all_conn_node_disconnect(void) {
    return find_node([](const sle_conn_node_t &n) { return n.conn_state == 1; }) == nullptr ? 1 : 0;
}

void sle_delete_all_remote_device(void) {
    sle_conn_node_t *n = get_conn_node_list();
    while (n != nullptr) {
        sle_conn_node_t *next = next_node(n);
        sle_delete_conn_node(n);
        n = next;
    }
}

}  // extern "C"
