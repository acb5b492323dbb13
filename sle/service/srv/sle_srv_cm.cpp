// Connection service: the connection list and its lock, the application
// tables, the application functions, the module-4 and module-5 (security)
// callbacks and the module-12 handler.
//
// Threads: the application functions and the registrations run on the
// application's thread; the module-4 callbacks on the scheduler thread, where
// they copy and post; the module-12 handler and every application slot on the
// service task. Records are created and deleted on the service task; the
// scheduler thread writes the pair state and the link QoS state; application
// threads read records. All of it, and the table list, goes through
// sle_cm::list_lock() (sle_srv_cm.h): collect under it, release, then call
// down, post, log or call the application. Log lines made under the lock are
// written once it is released.
#include "srv/sle_srv_cm.h"

#include <stdio.h>

#include <algorithm>
#include <bitset>
#include <vector>

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sle_connection_manager.h"
#include "sle_device_discovery.h"
#include "srv/sle_srv_modules.h"
#include "tm/nox_tm_lock.h"
#include "managers/nox_manager.h"
#include "sapi/sapi_nox_sm.h"
#include "uapi_nox_con_manager.h"
#include "uapi_nox_sm.h"

using nox_tm::LogLater;

namespace {

// Keeps one record per peer, turns events from the lower layers into record changes and
// application calls, and turns application requests into packed records for the lower API. An
// event is posted as a message, usually with a heap copy of its data;
// btsrv_handle_sle_connection_msg then unpacks it, updates the record, calls the collected slots
// and releases the block. Requests that reach the lower API first check that SLE is enabled, and
// those that name a link also look at its record. Results mostly come back later as events.
// btsrv_sle_connection_init connects the event side and has to run before events can arrive.
bt_sdk_list_t g_sle_conn_list = {nullptr, nullptr};

sle_conn_node_t *next_node(const sle_conn_node_t *node) {
    return static_cast<sle_conn_node_t *>(bt_sdk_list_next(node));
}

// The walks below run with the lock held.
template <typename Match>
sle_conn_node_t *find_node(Match match) {
    // Records are added at the tail, so when several match, the one that was linked first is
    // returned.
    for (auto *n = static_cast<sle_conn_node_t *>(g_sle_conn_list.first); n != nullptr; n = next_node(n)) {
        if (match(*n)) return n;
    }
    return nullptr;
}

// A record without a link holds SLE_CONN_ID_NONE, so a search for that value gives the first such
// record rather than null.
sle_conn_node_t *find_by_conn_id(uint16_t conn_id) {
    return find_node([conn_id](const sle_conn_node_t &n) { return n.conn_id == conn_id; });
}

// Compares the whole address structure, type included: the same six bytes under another type count
// as another peer. Use find_by_addr_only where the event does not carry a reliable type.
sle_conn_node_t *find_by_addr(const sle_addr_t *addr) {
    if (addr == nullptr) return nullptr;
    return find_node([addr](const sle_conn_node_t &n) { return memcmp(&n.addr, addr, sizeof n.addr) == 0; });
}

// The address must have six readable bytes. Two records that differ only in the address type both
// match, and the earlier one in the list wins.
sle_conn_node_t *find_by_addr_only(const uint8_t *address) {
    if (address == nullptr) return nullptr;
    return find_node(
        [address](const sle_conn_node_t &n) { return memcmp(n.addr.addr, address, sizeof n.addr.addr) == 0; });
}

// Unlinks, wipes (the record may hold a link key) and frees.
void delete_node(sle_conn_node_t *node, LogLater &log) {
    // The address is logged before the wipe, which would leave only zeros to print. After this
    // function the pointer is dead, so a caller that walks the list has to fetch the next record
    // first.
    log.add(BT_LOG_LEVEL_INFO, "delete conn node, addr %02x:xx:xx:xx:%02x:%02x", node->addr.addr[0],
            node->addr.addr[4], node->addr.addr[5]);
    bt_sdk_list_remove(&g_sle_conn_list, node);
    memset_s(node, sizeof *node, 0, sizeof *node);
    bt_sdk_list_node_free(node);
}

// Makes an unlinked record, fills it and links it last, so that a failure has only the one block
// to free and no half-filled record is listed. It does not look for an existing record: callers
// search by address first if they want no duplicates. Lock held; null when the list is full or
// memory runs out.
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
    // The starting values mean no link and not paired. The connection event later overwrites the
    // id and the connection state but leaves the pair state, which is why that one must be right
    // from the start.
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
    // The mutex is not recursive: find and act run under it, so neither may call a function that
    // takes it again, such as the exported getters below, or call into the application.
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    sle_conn_node_t *n = find();
    if (n == nullptr) return false;
    act(*n);
    return true;
}

// The copy carries the record's link key, so whoever receives it should wipe it after use, as
// state_of does.
bool copy_out(const sle_conn_node_t &n, sle_conn_node_t *out) {
    return memcpy_s(out, sizeof *out, &n, sizeof n) == 0;
}

}  // namespace

namespace sle_cm {

// One mutex covers the connection records, the application tables, the id counter and the
// early-success list. It is a plain std::mutex, so a thread that already holds it would deadlock
// by taking it again.
std::mutex &list_lock() {
    static std::mutex *m = new std::mutex;  // never destroyed: readers may outlive the stack
    return *m;
}

}  // namespace sle_cm

extern "C" {

// The lock is released on return, so the pointer holds only until the record is deleted. The copy
// functions further down give values that outlast the record.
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

// SLE_CONN_ID_NONE has two causes here: no record has this address, or the record exists but has
// no link yet, as after a key recovery.
uint16_t get_conn_id_by_addr_only(const uint8_t address[6]) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    const sle_conn_node_t *n = find_by_addr_only(address);
    return n == nullptr ? SLE_CONN_ID_NONE : n->conn_id;
}

sle_conn_node_t *create_conn_node_by_addr(const sle_addr_t *addr) {
    if (addr == nullptr) return nullptr;
    // The log is declared before the guard, so it is destroyed after it: the collected lines are
    // written once the lock is off. Swapping the two declarations would write them under the lock.
    // The same order is kept wherever both appear.
    LogLater log;
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    return create_node(addr, log);
}

// The node must still be in the list and is freed here; the caller may not use the pointer again.
void sle_delete_conn_node(sle_conn_node_t *node) {
    if (node == nullptr) {
        BT_LOGE("sle delete connect node is null.");
        return;
    }
    LogLater log;
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    delete_node(node, log);
}

// Answers 1 when no record has the connected state, which includes an empty list. Records that are
// only created or recovered (state 0) and disconnected ones (state 2) do not count as connected.
uint8_t check_all_conn_node_disconnect(void) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    return find_node([](const sle_conn_node_t &n) { return n.conn_state == 1; }) == nullptr ? 1 : 0;
}

void sle_delete_all_remote_device(void) {
    LogLater log;
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    auto *n = static_cast<sle_conn_node_t *>(g_sle_conn_list.first);
    while (n != nullptr) {
        // The next record is read first, because delete_node wipes and frees the current one.
        sle_conn_node_t *next = next_node(n);
        delete_node(n, log);
        n = next;
    }
}

bool sle_conn_node_copy_by_conn_id(uint16_t conn_id, sle_conn_node_t *out) {
    if (out == nullptr) return false;
    // The two results are kept apart: with_node only tells that a record was found, copied tells
    // that the copy also succeeded. The function is true only when both hold.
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

// False means that no record has this id, and the state is then stored nowhere; it is not kept for
// a link that appears later.
bool sle_conn_qos_state_set(uint16_t conn_id, uint8_t state) {
    return with_node([&] { return find_by_conn_id(conn_id); }, [&](sle_conn_node_t &n) { n.qos_state = state; });
}

// Looks at all records whatever their connection state, so one that is not connected can match
// too. An empty list gives false.
bool sle_conn_any_qos_state(uint8_t state) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    return find_node([state](const sle_conn_node_t &n) { return n.qos_state == state; }) != nullptr;
}

bool sle_conn_pair_state_get_by_addr(const sle_addr_t *addr, uint8_t *state) {
    if (state == nullptr) return false;
    return with_node([&] { return find_by_addr(addr); }, [&](sle_conn_node_t &n) { *state = n.pair_state; });
}

// On false the output is left as it was, so the caller has to test the result before using the
// state.
bool sle_conn_pair_state_get_by_conn_id(uint16_t conn_id, uint8_t *state) {
    if (state == nullptr) return false;
    return with_node([&] { return find_by_conn_id(conn_id); }, [&](sle_conn_node_t &n) { *state = n.pair_state; });
}

bool sle_conn_pair_state_set_by_addr(const sle_addr_t *addr, uint8_t state) {
    return with_node([&] { return find_by_addr(addr); }, [&](sle_conn_node_t &n) { n.pair_state = state; });
}

// Writes the value without checking it against the current state. The service knows 1 (not
// paired), 2 (pairing) and 3 (paired).
bool sle_conn_pair_state_set_by_conn_id(uint16_t conn_id, uint8_t state) {
    return with_node([&] { return find_by_conn_id(conn_id); }, [&](sle_conn_node_t &n) { n.pair_state = state; });
}

}  // extern "C"

// ---------------------------------------------------------------------------
// The application tables, the requests, the module-4 callbacks and the
// module-12 handler.

namespace {

// Module-12 message types.
constexpr uint32_t kMsgConnState = 0;
constexpr uint32_t kMsgUpdateReq = 1;
constexpr uint32_t kMsgUpdate = 2;
constexpr uint32_t kMsgAuthComplete = 3;
constexpr uint32_t kMsgEncryptComplete = 4;
constexpr uint32_t kMsgRecoverKey = 5;
constexpr uint32_t kMsgLowLatency = 6;
constexpr uint32_t kMsgSetPhy = 7;
// The one type here whose message carries plain values in its parameters instead of a heap block;
// the handler must therefore not free anything for it.
constexpr uint32_t kMsgRssi = 8;
constexpr uint32_t kMsgPairRemoved = 10;

// The three values of a record's conn_state. 0 marks a record that exists without a link, for
// instance one made from a recovered key; 1 is set by a connected event and 2 by a disconnected
// event, shortly before the record is deleted.
[[maybe_unused]] constexpr uint8_t kConnCreated = 0;
constexpr uint8_t kConnConnected = 1;
constexpr uint8_t kConnDisconnected = 2;

constexpr uint8_t kReqVersion = 0x10;
// Id 0 is reserved for the single table of sle_connection_register_callbacks. take_app_id never
// hands it out, so the single and the multi registrations can share one list.
constexpr uint16_t kSingleAppId = 0;

// Record lengths of the module-4 events copied for the service task.
constexpr uint32_t kUpdateReqLen = 10;
// Byte layout, as handle_update reads it: 3 bytes skipped, result at 3, handle at 4, peer type at
// 6, address at 7, then three 16-bit values at 13, 15 and 17, which end at 19.
constexpr uint32_t kUpdateLen = 19;
constexpr uint32_t kSetPhyEvtLen = 11;
[[maybe_unused]] constexpr uint32_t kLowLatencyLen = 11;

struct sle_multi_cm_cbks_entry_t {
    uint16_t app_id;
    sle_connection_callbacks_t cbks;
};

// Holds the tables of both kinds of registration. Initialization does not empty it, so registered
// tables stay across a new enable.
bt_sdk_list_t g_sle_multi_cm_cbks = {nullptr, nullptr};
uint16_t g_cm_app_id = 1;  // the next multi-application id to try

sle_multi_cm_cbks_entry_t *next_entry(const sle_multi_cm_cbks_entry_t *e) {
    return static_cast<sle_multi_cm_cbks_entry_t *>(bt_sdk_list_next(e));
}

sle_multi_cm_cbks_entry_t *find_entry(uint16_t app_id) {
    for (auto *e = static_cast<sle_multi_cm_cbks_entry_t *>(g_sle_multi_cm_cbks.first); e != nullptr;
         e = next_entry(e)) {
        if (e->app_id == app_id) return e;
    }
    return nullptr;
}

// The set slots of every table, in list order, taken under the lock so that
// they can be called after it.
template <typename Slot>
std::vector<Slot> collect_slots(Slot sle_connection_callbacks_t::*member) {
    // Function pointers are copied, not the entries, so an entry may be freed while the copies are
    // still being called. A table unregistered after this point can therefore still get the one
    // event being delivered.
    std::vector<Slot> slots;
    for (auto *e = static_cast<sle_multi_cm_cbks_entry_t *>(g_sle_multi_cm_cbks.first); e != nullptr;
         e = next_entry(e)) {
        if (e->cbks.*member != nullptr) slots.push_back(e->cbks.*member);
    }
    return slots;
}

template <typename Slot>
std::vector<Slot> tables_slot(Slot sle_connection_callbacks_t::*member) {
    // For handlers that need no record. Those that also read a record call collect_slots inside
    // their own locked block, since taking the lock twice would deadlock.
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    return collect_slots(member);
}

// Copies the application's table, so the caller's structure need not outlive the registration. The
// app_id is left for the caller to set before the entry is linked. Needs no lock, as the entry is
// still private.
sle_multi_cm_cbks_entry_t *new_entry(const sle_connection_callbacks_t *cbks) {
    auto *e = static_cast<sle_multi_cm_cbks_entry_t *>(bt_sdk_list_node_create(sizeof(sle_multi_cm_cbks_entry_t)));
    if (e == nullptr) return nullptr;
    if (memcpy_s(&e->cbks, sizeof e->cbks, cbks, sizeof *cbks) != 0) {
        bt_sdk_list_node_free(e);
        return nullptr;
    }
    return e;
}

// The next id from the counter that is neither 0 nor held by a table; false
// when every id is held. Lock held.
bool take_app_id(uint16_t &id) {
    // 65536 bits are 8 KB, kept static to stay off the stack. The set is shared by all calls,
    // which works because each runs with the lock held, and it is rebuilt from the list each time.
    static std::bitset<65536> held;
    held.reset();
    for (auto *e = static_cast<sle_multi_cm_cbks_entry_t *>(g_sle_multi_cm_cbks.first); e != nullptr;
         e = next_entry(e)) {
        held.set(e->app_id);
    }
    for (uint32_t tries = 0; tries < 65536; ++tries) {
        // The 16-bit counter wraps: after 65535 comes 0, which is refused, then 1. 65536 tries
        // visit each value exactly once, so a failure proves that no id is free. With ids 1 and 2
        // held and the counter at 1, the third try gives 3 and leaves the counter at 4.
        const uint16_t candidate = g_cm_app_id++;
        if (candidate != kSingleAppId && !held.test(candidate)) {
            id = candidate;
            return true;
        }
    }
    return false;
}

// --- Requests -------------------------------------------------------------

// The record of conn_id when it is connected; else the lines and
// SLE_ERR_WRONG_STATE.
struct StateLines {
    const char *no_record;      // "%d": conn_id
    const char *not_connected;  // "%d": conn_id or the state
    // Chooses the number for the not_connected line: true prints the state, false the connection
    // id. It must fit the text, since both formats have just one %d.
    bool state_in_line;
};

// A record's conn_state and address, read in one locked step (the copy,
// which holds the link key, is wiped).
bool state_of(bool found, sle_conn_node_t &node, uint8_t &conn_state, sle_addr_t *addr) {
    if (found) {
        // Both outputs are written only when the record was found; otherwise they keep the
        // caller's values and the false result is the thing to test.
        conn_state = node.conn_state;
        if (addr != nullptr) *addr = node.addr;
    }
    memset_s(&node, sizeof node, 0, sizeof node);
    return found;
}

bool state_by_conn_id(uint16_t conn_id, uint8_t &conn_state, sle_addr_t *addr) {
    sle_conn_node_t node{};
    return state_of(sle_conn_node_copy_by_conn_id(conn_id, &node), node, conn_state, addr);
}

bool state_by_addr(const sle_addr_t *a, uint8_t &conn_state) {
    sle_conn_node_t node{};
    return state_of(sle_conn_node_copy_by_addr(a, &node), node, conn_state, nullptr);
}

// The common gate of the requests that name a connection id. Both failures return the same code
// and differ only in the log line. The state is a snapshot: the link may drop between this check
// and the call down, and the lower layer's result then decides.
uint32_t connected_record(uint16_t conn_id, const StateLines &lines, sle_addr_t *addr = nullptr) {
    uint8_t conn_state = 0;
    if (!state_by_conn_id(conn_id, conn_state, addr)) {
        BT_LOGE(lines.no_record, int(conn_id));
        return SLE_ERR_WRONG_STATE;
    }
    if (conn_state != kConnConnected) {
        BT_LOGE(lines.not_connected, lines.state_in_line ? int(conn_state) : int(conn_id));
        return SLE_ERR_WRONG_STATE;
    }
    return 0;
}

// Moves a lower-layer error into this service's range while keeping it recognizable: 5 becomes
// SLE_ERR_BASE + 5. Success has to be passed separately, because adding the base to 0 would turn
// it into an error.
uint32_t lower_result(uint32_t ret) { return ret == 0 ? 0 : SLE_ERR_BASE + ret; }

nox_conn_req_t conn_req(uint8_t type, const uint8_t address[6]) {
    nox_conn_req_t req{};
    // Written field by field, so the layout does not depend on the compiler: 1 + 2 + 1 + 6 bytes
    // and a null pointer, which is 18 bytes on a 64-bit platform.
    runtime::ByteWriter w({reinterpret_cast<uint8_t *>(&req), sizeof req});
    w.u8(kReqVersion);
    w.u16le(0);
    w.u8(type);
    w.bytes({address, 6});
    w.zeros(sizeof(void *));  // no parameter block
    return req;
}

// A release of the peer's link (found by its six address bytes; type 0).
uint32_t release(const uint8_t address[6]) {
    const nox_conn_req_t req = conn_req(0, address);
    return uapi_nox_connection_release(&req);
}

// --- Module-4 callbacks (scheduler thread) --------------------------------

struct PostLines {
    const char *alloc;  // "%lu": the length
    const char *copy;
    const char *post;  // "%d": the result
};

// Wipes a block that may hold key material, then frees it.
void wipe_free(void *block, size_t len) {
    // Accepts null, so callers can pass a block that was never allocated. The length must be the
    // full allocated size, or key bytes past it would stay in the freed memory.
    if (block == nullptr) return;
    memset_s(block, len, 0, len);
    btos_free(block);
}

// A heap copy of len bytes posted as a module-12 message (p2 = param2); on a
// failure the event is dropped with its line (none for a null post line)
// and nothing stays allocated (a copy is wiped before it is freed). After a
// successful copy, before the post, then() runs.
template <typename Then>
void post_copy(uint32_t type, const void *record, uint32_t len, const PostLines &lines, Then then,
               uintptr_t param2 = 0) {
    // The record belongs to the caller of the callback and is only used during this call; the copy
    // is what the service task gets to read later.
    void *copy = btos_new(len);
    if (copy == nullptr) {
        BT_LOGE(lines.alloc, static_cast<unsigned long>(len));
        return;
    }
    if (memcpy_s(copy, len, record, len) != 0) {
        BT_LOGE("%s", lines.copy);
        wipe_free(copy, len);
        return;
    }
    // At this point the event can no longer be lost for want of memory, so a side effect in then()
    // is not made for an event that was dropped by a failed copy. A post that fails afterwards
    // does not undo it.
    then();
    // A successful post hands the copy over to the handler, which frees it. It may be gone before
    // this call returns, so it is only touched again here when the post failed.
    const uint32_t ret =
        btsrv_send_simple_msg(BTSRV_MSG_SLE_CONNECTION, type, reinterpret_cast<uintptr_t>(copy), param2, 0);
    if (ret != 0) {
        if (lines.post != nullptr) BT_LOGE(lines.post, int(ret));
        wipe_free(copy, len);
    }
}

void post_copy(uint32_t type, const void *record, uint32_t len, const PostLines &lines) {
    post_copy(type, record, len, lines, [] {});
}

// Prints only the first and the last two address bytes. The format must take exactly these four
// values, three bytes and the handle, as unsigned integers.
void print_line(const char *format, const uint8_t address[6], uint16_t handle) {
    // One stdio call per line, so that it never interleaves with another's.
    char line[96];
    snprintf(line, sizeof line, format, address[0], address[4], address[5], unsigned(handle));
    fputs(line, stdout);
    fflush(stdout);
}

void forget_early_success(uint16_t handle);

void btsrv_sle_conn_state_cbk(void *record) {
    if (record == nullptr) return;
    const auto *st = static_cast<const nox_conn_state_t *>(record);
    if (st->state == NOX_CONN_STATE_CONNECTED) {
        fputs("[Connected]\r\n", stdout);
    } else if (st->state == NOX_CONN_STATE_DISCONNECTED) {
        fputs("[Disconnected]\r\n", stdout);
        // Done here at once and not in the posted handler: a new link may reuse the handle, and
        // its own success could already be noted by the time the service task gets to this
        // message.
        forget_early_success(st->conn_handle);
    }
    print_line("addr:%02x:**:**:**:%02x:%02x, handle:%02x\r\n", st->peer.addr, st->conn_handle);
    // Posted for states other than connected and disconnected too; handle_conn_state then leaves
    // the record's connection state alone.
    post_copy(kMsgConnState, record, sizeof(nox_conn_state_t),
              {"conn state alloc failed, length:%lu", "conn state memcpy failed.",
               "conn state send bt_service msg failed. ret %d"});
}

void btsrv_sle_conn_update_req_cbk(void *record) {
    if (record == nullptr) return;
    post_copy(kMsgUpdateReq, record, kUpdateReqLen,
              {"conn param update req alloc failed, length:%lu", "conn param update req memcpy failed.",
               "conn param update req send bt_service msg failed. ret %d"});
}

void btsrv_sle_conn_update_cbk(void *record) {
    if (record == nullptr) return;
    const auto *b = static_cast<const uint8_t *>(record);
    uint16_t handle = 0;
    // The first four bytes are skipped to reach the handle at offset 4. The address passed to the
    // print starts at offset 7, after the handle and the type byte.
    runtime::ByteReader r({b, kUpdateLen});
    uint8_t skip[4];
    r.bytes(skip);
    r.u16le(handle);
    print_line("[Connected param update] addr:%02x:**:**:**:%02x:%02x, handle:%02x\r\n", b + 7, handle);
    post_copy(kMsgUpdate, record, kUpdateLen,
              {"conn param update alloc failed, length:%lu", "conn param update memcpy failed.",
               "[Connected param update] send bt_service msg failed. ret %d"});
}

// The record is four bytes: handle, status, value. They fit into the message's parameters, so
// nothing is allocated and a failed post has nothing to release.
void btsrv_sle_read_remote_rssi_cbk(void *record) {
    if (record == nullptr) return;
    runtime::ByteReader r({static_cast<const uint8_t *>(record), 4});
    uint16_t handle = 0;
    uint8_t status = 0;
    uint8_t rssi = 0;
    r.u16le(handle);
    r.u8(status);
    r.u8(rssi);
    BT_LOGD("[read remote rssi cbk] read remote rssi :conn id:%d, status:%d, rssi:%d", int(handle), int(status),
            int(int8_t(rssi)));
    // A nonzero status becomes SLE_ERR_FAIL in the third parameter. The value travels as an
    // unsigned byte and gets its sign back in the message handler.
    btsrv_send_simple_msg(BTSRV_MSG_SLE_CONNECTION, kMsgRssi, handle, rssi, status == 0 ? 0 : SLE_ERR_FAIL);
}

void btsrv_sle_set_phy_cbk(void *record) {
    if (record == nullptr) return;
    post_copy(kMsgSetPhy, record, kSetPhyEvtLen,
              {"set phy alloc failed, length:%lu", "set phy memcpy failed.",
               "set phy send bt_service msg failed. ret %d"});
}

// The result of sle_set_acb_evt_param is only logged. No message is posted, so the application
// tables do not hear of it.
void btsrv_sle_set_acb_param_cbk(void *record) {
    if (record == nullptr) return;
    runtime::ByteReader r({static_cast<const uint8_t *>(record), 6});
    uint8_t status = 0;
    uint16_t handle = 0;
    uint16_t interval = 0;
    uint8_t count = 0;
    r.u8(status);
    r.u16le(handle);
    r.u16le(interval);
    r.u8(count);
    BT_LOGI("[sle_set_acb_param_cbk]:status:%u, con_hdl:%u, evt_intv:%u, evt_num:%u", unsigned(status),
            unsigned(handle), unsigned(interval), unsigned(count));
}

// --- Module-5 callbacks (scheduler thread; the application's thread when
// the security manager cannot copy an address) ------------------------------

constexpr uint8_t kPairNone = 1;
constexpr uint8_t kPairing = 2;
constexpr uint8_t kPaired = 3;
constexpr uint8_t kRemoveAsked = 5;  // a pairing-removal status reported with the pair state

constexpr uint32_t kAuthResultLen = sizeof(nox_sm_auth_result_t);

// The links whose authentication reported success before the peer had
// checked it (the T node reports as soon as it sends its check value): a
// failure that follows on the same link takes the saved key back out of the
// store. Forgotten at the link's encryption or disconnection; none after an
// enable. Under the connection list's lock.
struct EarlySuccess {
    uint16_t handle;
    sle_addr_t peer;
};
std::vector<EarlySuccess> &early_successes() {
    static auto *v = new std::vector<EarlySuccess>;  // the scheduler thread may report while the process exits
    return *v;
}

// Erases every entry with this handle, whatever its peer. Takes the list lock itself, so it must
// not be called with the lock held.
void forget_early_success(uint16_t handle) {
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    auto &v = early_successes();
    v.erase(std::remove_if(v.begin(), v.end(), [handle](const EarlySuccess &e) { return e.handle == handle; }),
            v.end());
}

// A zeroed key record with the peer's type and address (and nothing else).
nox_sm_key_t key_of_peer(const sle_addr_t &peer) {
    nox_sm_key_t k{};
    k.peer_type = peer.type;
    memcpy_s(k.peer_addr, sizeof k.peer_addr, peer.addr, sizeof peer.addr);
    return k;
}

void remove_stored_key(const sle_addr_t &peer) {
    const nox_sm_key_t k = key_of_peer(peer);
    nox_acore_remove_sm_key(&k);
}

void btsrv_sle_remove_pair_cbk(const nox_sm_pair_status_t *r) {
    if (r == nullptr) return;
    // The stored key is removed first and whether or not a record is found, since a bonded peer
    // may have no link at the moment. Without this the next enable could recover the pairing.
    remove_stored_key(r->peer);
    bool found = false;
    {
        // The line is chosen here but logged after the block, because logging is kept out of the
        // lock.
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        if (sle_conn_node_t *n = find_by_conn_id(r->conn_handle)) {
            n->pair_state = kPairNone;
            found = true;
        }
    }
    if (found) {
        BT_LOGI("sle remove pair conn id(%d) pair status:%d.", int(r->conn_handle), int(kPairNone));
    } else {
        BT_LOGE("sle remove pair complete conn id(%d) invalid, maybe in disconnected state.", int(r->conn_handle));
    }
    post_copy(kMsgPairRemoved, r, sizeof *r,
              {"pair remove alloc failed, length:%lu", "pair remove alloc memcpy failed.",
               "[Pair remove] send bt_service msg failed. ret %d"});
}

// A success saves the key (and remembers the link); a failure on a link that
// reported success takes that key out again.
void store_auth_result(const nox_sm_auth_result_t &r) {
    bool early = false;
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        auto &v = early_successes();
        // Both the handle and the peer must match. A handle can be used again for another peer,
        // and the failure of that one must not remove a key saved for the first.
        auto it = std::find_if(v.begin(), v.end(), [&](const EarlySuccess &e) {
            return e.handle == r.conn_handle && memcmp(&e.peer, &r.peer, sizeof e.peer) == 0;
        });
        if (r.status == 0) {
            // A repeated success adds no second entry but still saves the key again below, so the
            // store ends with the newest key.
            if (it == v.end()) v.push_back({r.conn_handle, r.peer});
        } else if (it != v.end()) {
            v.erase(it);
            early = true;
        }
    }
    // Example: handle 2 reports status 0, so it is noted and its key saved. If handle 2 then
    // reports a failure, the entry is erased and the key removed. Had the link been encrypted in
    // between, the entry would be gone already and the later failure would leave the stored key
    // alone.
    if (r.status != 0) {
        if (early) {
            remove_stored_key(r.peer);
            BT_LOGW("sle auth failed after success, conn id(%d): stored key of 0x%x:**:**:**:0x%x:0x%x removed.",
                    int(r.conn_handle), r.peer.addr[0], r.peer.addr[4], r.peer.addr[5]);
        }
        return;
    }
    nox_sm_key_t k = key_of_peer(r.peer);
    memcpy_s(k.link_key, sizeof k.link_key, r.link_key, sizeof r.link_key);
    k.crypt = r.crypt;
    k.key_deriv = r.key_deriv;
    k.integr_chk = r.integr_chk;
    // The store is called without the list lock, like the removal above. The local key record is
    // wiped straight afterwards so that no copy stays on the stack.
    nox_save_sm_key(&k);
    memset_s(&k, sizeof k, 0, sizeof k);
}

void btsrv_sle_authentication_complete_cbk(const nox_sm_auth_result_t *r) {
    if (r == nullptr) return;
    // The store is updated here, on the reporting thread, and before the post: by the time the
    // application hears of the result the key is already saved or removed.
    post_copy(kMsgAuthComplete, r, kAuthResultLen,
              {"conn authentication complete alloc failed, length:%lu", "conn authentication complete memcpy failed.",
               "conn authentication complete send bt_service msg failed. ret %d"},
              [r] { store_auth_result(*r); });
}

void btsrv_sle_encrypt_complete_cbk(const nox_sm_pair_status_t *r) {
    if (r == nullptr) return;
    // Encryption proves that both sides hold the same key, so from here on a failure is no reason
    // to take the key out of the store.
    forget_early_success(r->conn_handle);
    post_copy(kMsgEncryptComplete, r, sizeof *r,
              {"conn encrypt complete alloc failed, length:%lu", "conn encrypt complete memcpy failed.",
               "conn encrypt complete send bt_service msg failed. ret %d"});
}

// Never raised by this security manager. A failed post is not logged.
void btsrv_sle_recover_key_cbk(const nox_sm_key_t *keys, uint8_t count) {
    if (keys == nullptr || count == 0) return;
    // The count travels as the second parameter because the block does not carry its own length.
    // The handler needs it to walk the keys and to wipe the whole block: three keys give a block
    // of 3 * sizeof(nox_sm_key_t).
    post_copy(kMsgRecoverKey, keys, uint32_t(count) * sizeof(nox_sm_key_t),
              {"conn recover pair info alloc failed, length:%lu", "conn recover pair info memcpy failed.", nullptr},
              [] {}, count);
}

// --- Module-12 handlers (service task) -------------------------------------

void handle_conn_state(const nox_conn_state_t &st) {
    sle_conn_node_t *node = nullptr;
    sle_addr_t addr{};
    uint16_t conn_id = 0;
    uint8_t conn_state = 0;
    uint8_t pair_state = 0;
    std::vector<decltype(sle_connection_callbacks_t::connect_state_changed_cb)> slots;
    {
        LogLater log;
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        node = find_by_addr(&st.peer);
        // The first event of a peer creates its record. A peer known from a recovered key already
        // has one with pair state 3, and the slots then report it as paired on connection.
        if (node == nullptr) node = create_node(&st.peer, log);
        if (node != nullptr) {
            node->conn_id = st.conn_handle;
            // Any other state leaves conn_state unchanged, so a new record keeps 0 and an existing
            // one its last value.
            if (st.state == NOX_CONN_STATE_CONNECTED) {
                node->conn_state = kConnConnected;
            } else if (st.state == NOX_CONN_STATE_DISCONNECTED) {
                node->conn_state = kConnDisconnected;
            }
            addr = node->addr;
            conn_id = node->conn_id;
            conn_state = node->conn_state;
            pair_state = node->pair_state;
            slots = collect_slots(&sle_connection_callbacks_t::connect_state_changed_cb);
        }
    }
    if (node == nullptr) {
        BT_LOGE("sle connect remote create conn node failed.");
        return;
    }
    BT_LOGI("remote(0x%02x:**:**:**:%02x:%02x) conn_id(%d)", addr.addr[0], addr.addr[4], addr.addr[5], int(conn_id));
    BT_LOGD("remote(0x%02x:**:**:**:%02x:%02x) state(%d)", addr.addr[0], addr.addr[4], addr.addr[5], int(conn_state));
    // On a disconnection the record is still listed while the slots run, so a slot can still ask
    // for its pair state. It is deleted only after the last of them returned.
    for (auto cb : slots) cb(conn_id, &addr, conn_state, pair_state, st.status);
    if (st.state == NOX_CONN_STATE_DISCONNECTED) {
        // Only the service task deletes records, so node is still listed.
        LogLater log;
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        // The pair state goes with the record: if the peer connects again, a new record starts at
        // pair state 1 until its encryption completes.
        delete_node(node, log);
    }
}

// The five 16-bit fields fill the 10 bytes exactly. The handle goes to the slots directly as the
// connection id, without a look at the records. req is a local, so a slot must copy what it wants
// to keep.
void handle_update_req(const uint8_t *b) {
    runtime::ByteReader r({b, kUpdateReqLen});
    uint16_t handle = 0;
    sle_connection_param_update_req_t req{};
    r.u16le(handle);
    r.u16le(req.interval_min);
    r.u16le(req.interval_max);
    r.u16le(req.max_latency);
    r.u16le(req.supervision_timeout);
    for (auto cb : tables_slot(&sle_connection_callbacks_t::connect_param_update_req_cb)) cb(handle, 0, &req);
}

void handle_update(const uint8_t *b) {
    runtime::ByteReader r({b, kUpdateLen});
    uint8_t head[3];
    uint8_t result = 0;
    uint16_t handle = 0;
    sle_addr_t peer{};
    sle_connection_param_update_evt_t evt{};
    // These three bytes are read only to move on to the result at offset 3.
    r.bytes(head);
    r.u8(result);
    r.u16le(handle);
    r.u8(peer.type);
    r.bytes(peer.addr);
    r.u16le(evt.interval);
    r.u16le(evt.latency);
    r.u16le(evt.supervision_timeout);
    // The core leaves the peer's type 0 here, so the record is found by the
    // six address bytes whatever type it was connected under.
    uint16_t conn_id = 0;
    std::vector<decltype(sle_connection_callbacks_t::connect_param_update_cb)> slots;
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        const sle_conn_node_t *node = find_by_addr_only(peer.addr);
        // An update for a peer without a record is dropped silently, as when its disconnection was
        // handled first. The id given to the slots comes from the record and not from the event.
        if (node == nullptr) return;
        conn_id = node->conn_id;
        slots = collect_slots(&sle_connection_callbacks_t::connect_param_update_cb);
    }
    BT_LOGI("remote(0x%02x:**:**:**:%02x:%02x) conn_id(%d)", peer.addr[0], peer.addr[4], peer.addr[5], int(conn_id));
    BT_LOGI("remote(0x%02x:**:**:**:%02x:%02x) param update result(%d)", peer.addr[0], peer.addr[4], peer.addr[5],
            int(result));
    BT_LOGI("interval: %d, latency: %d, timeout: %d.", int(evt.interval), int(evt.latency),
            int(evt.supervision_timeout));
    for (auto cb : slots) cb(conn_id, result, &evt);
}

void handle_low_latency(const uint8_t *b) {
    sle_addr_t addr{};
    // The type is at offset 4 and the address fills offsets 5 to 10, so the block must have at
    // least 11 bytes.
    addr.type = b[4];
    memcpy_s(addr.addr, sizeof addr.addr, b + 5, sizeof addr.addr);
    for (auto cb : tables_slot(&sle_connection_callbacks_t::low_latency_cb)) cb(b[0], &addr, b[3]);
}

void handle_set_phy(const uint8_t *b) {
    runtime::ByteReader r({b, kSetPhyEvtLen});
    uint8_t status = 0;
    uint16_t handle = 0;
    sle_set_phy_t phy{};
    r.u8(status);
    r.u16le(handle);
    // After status and handle, 8 of the 11 bytes remain for the parameters.
    r.bytes({reinterpret_cast<uint8_t *>(&phy), sizeof phy});
    BT_LOGI("[sle_set_phy_cbk]:status:%u, con_hdl:%u, rx_phy:%u, tx_phy:%u", unsigned(status), unsigned(handle),
            unsigned(phy.rx_phy), unsigned(phy.tx_phy));
    const uint32_t result = status == 0 ? 0 : SLE_ERR_AUTH_FAIL;
    for (auto cb : tables_slot(&sle_connection_callbacks_t::set_phy_cb)) cb(handle, result, &phy);
}

// Message 3. The record keeps the event's key and algorithm bytes whatever
// the status; the tables hear the key only on success.
void handle_auth_complete(const uint8_t *b) {
    nox_sm_auth_result_t r{};
    // Copied into an aligned local structure, which holds the link key. Each way out of this
    // function wipes it.
    memcpy_s(&r, sizeof r, b, kAuthResultLen);
    uint16_t conn_id = 0;
    sle_addr_t addr{};
    std::vector<decltype(sle_connection_callbacks_t::auth_complete_cb)> slots;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        // Searched by the handle, not by the peer address; the address for the slots is then taken
        // from the record, with the type the application knows it under.
        if (sle_conn_node_t *n = find_by_conn_id(r.conn_handle)) {
            found = true;
            n->crypto_algo = r.crypt;
            n->key_deriv_algo = r.key_deriv;
            n->integr_chk_ind = r.integr_chk;
            memcpy_s(n->link_key, sizeof n->link_key, r.link_key, sizeof r.link_key);
            conn_id = n->conn_id;
            addr = n->addr;
            slots = collect_slots(&sle_connection_callbacks_t::auth_complete_cb);
        }
    }
    if (!found) {
        BT_LOGE("sle auth complete conn id(%d) invalid.", int(r.conn_handle));
        memset_s(&r, sizeof r, 0, sizeof r);
        return;
    }
    const uint32_t status = r.status == 0 ? 0 : SLE_ERR_AUTH_FAIL;
    // Stays null when the authentication failed, so a slot has to check the status before it reads
    // the info.
    sle_auth_info_t *info = nullptr;
    if (status == 0) {
        info = static_cast<sle_auth_info_t *>(btos_new(sizeof(sle_auth_info_t)));
        if (info == nullptr) {
            BT_LOGE("sle auth complete alloc failed.");
            memset_s(&r, sizeof r, 0, sizeof r);
            return;
        }
        memcpy_s(info->link_key, sizeof info->link_key, r.link_key, sizeof r.link_key);
        info->crypto_algo = r.crypt;
        info->key_deriv_algo = r.key_deriv;
        info->integr_chk_ind = r.integr_chk;
        info->bond_status = r.bond;
    }
    BT_LOGI("remote(0x%x:**:**:**:0x%x:0x%x) conn_id(%d)", addr.addr[0], addr.addr[4], addr.addr[5], int(conn_id));
    BT_LOGI("auth status:%d, crypto algo:%d, key deriv algo:%d, integr chk ind:%d", int(status), int(r.crypt),
            int(r.key_deriv), int(r.integr_chk));
    // The local copy is no longer needed and is wiped before the application's code runs.
    memset_s(&r, sizeof r, 0, sizeof r);
    for (auto cb : slots) cb(conn_id, &addr, status, info);
    // The info belongs to this function and is shared by all slots, one after the other. It is
    // wiped and freed after the last, so a slot must copy the key if it needs it later.
    wipe_free(info, sizeof(sle_auth_info_t));
}

// Message 4.
void handle_encrypt_complete(const uint8_t *b) {
    nox_sm_pair_status_t r{};
    memcpy_s(&r, sizeof r, b, sizeof r);
    uint16_t conn_id = 0;
    sle_addr_t addr{};
    const uint32_t status = r.status == 0 ? 0 : SLE_ERR_PAIR_FAIL;
    std::vector<decltype(sle_connection_callbacks_t::pair_complete_cb)> slots;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        if (sle_conn_node_t *n = find_by_conn_id(r.conn_handle)) {
            found = true;
            // Written before the slots are called, so sle_get_pair_state called from a slot
            // already gives the new state: 3 on success, 1 on failure.
            n->pair_state = status == 0 ? kPaired : kPairNone;
            conn_id = n->conn_id;
            addr = n->addr;
            slots = collect_slots(&sle_connection_callbacks_t::pair_complete_cb);
        }
    }
    if (!found) {
        BT_LOGE("sle pair complete conn id(%d) invalid.", int(r.conn_handle));
        return;
    }
    BT_LOGI("conn_id(%d) pair result:%d", int(conn_id), int(status));
    for (auto cb : slots) cb(conn_id, &addr, status);
}

// Message 5: each key becomes a paired record that is not connected. No
// table is called.
void handle_recover_pair_info(const uint8_t *b, uintptr_t count) {
    BT_LOGI("sle recover pair info, num: %d", int(count));
    const char *failure = nullptr;
    {
        LogLater log;
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        // The loop stops at the first failure. Keys before it keep their records: if the list is
        // full at the fourth of five keys, three are recovered and the last two are not.
        for (uintptr_t i = 0; i < count && failure == nullptr; ++i) {
            nox_sm_key_t k{};
            memcpy_s(&k, sizeof k, b + i * sizeof k, sizeof k);
            sle_addr_t peer{};
            peer.type = k.peer_type;
            memcpy_s(peer.addr, sizeof peer.addr, k.peer_addr, sizeof k.peer_addr);
            sle_conn_node_t *n = find_by_addr(&peer);
            if (n == nullptr) n = create_node(&peer, log);
            if (n == nullptr) {
                failure = "sle recover pair info create conn node failed.";
            } else {
                // An existing record for the peer is reset to the same values as a new one, so the
                // result does not depend on whether it was there before.
                n->conn_id = SLE_CONN_ID_NONE;
                n->conn_state = kConnCreated;
                n->pair_state = kPaired;
                n->crypto_algo = k.crypt;
                n->key_deriv_algo = k.key_deriv;
                n->integr_chk_ind = k.integr_chk;
                if (memcpy_s(n->link_key, sizeof n->link_key, k.link_key, sizeof k.link_key) != 0) {
                    failure = "sle recover pair info memcpy failed.";
                }
            }
            // Runs on the failure path too, because the loop condition is tested only after it.
            memset_s(&k, sizeof k, 0, sizeof k);
        }
    }
    if (failure != nullptr) BT_LOGE("%s", failure);
}

// Message 10: every status but 5 reaches the tables as 0; 5 only while the
// peer's record is in a pair state other than 1.
void handle_pair_removed(const uint8_t *b) {
    nox_sm_pair_status_t r{};
    memcpy_s(&r, sizeof r, b, sizeof r);
    const sle_addr_t addr = r.peer;
    uint8_t p = kPairNone;
    if (r.status == kRemoveAsked) {
        uint8_t state = kPairNone;
        // Any failure, for instance because the record is gone or SLE was switched off, leaves p
        // at 1, which counts as removed. Example: status 5 with a record still in state 3 is
        // reported as 5; with no record it is reported as 0.
        const uint32_t ret = sle_get_pair_state(&addr, &state);
        if (ret != 0) {
            BT_LOGE("sle pair remove cbk err:0x%x", ret);
        } else {
            p = state;
        }
    }
    const uint32_t status = p == kPairNone ? 0 : kRemoveAsked;
    for (auto cb : tables_slot(&sle_connection_callbacks_t::pair_remove_cb)) cb(&addr, status);
}

}  // namespace

extern "C" {

// Owns the block of each message it knows. A break leads to the plain free at the end; cases with
// key material wipe and free the block themselves and return. A new message type must choose one
// of the two, or its block leaks or is freed twice.
void btsrv_handle_sle_connection_msg(btsrv_msg_t *msg) {
    if (msg == nullptr) return;
    void *block = reinterpret_cast<void *>(msg->param1);
    const auto *b = static_cast<const uint8_t *>(block);
    switch (msg->param0) {
        case kMsgConnState:
            if (b != nullptr) handle_conn_state(*static_cast<const nox_conn_state_t *>(block));
            break;
        case kMsgUpdateReq:
            if (b != nullptr) handle_update_req(b);
            break;
        case kMsgUpdate:
            if (b != nullptr) handle_update(b);
            break;
        case kMsgLowLatency:
            if (b != nullptr) handle_low_latency(b);
            break;
        case kMsgSetPhy:
            if (b != nullptr) handle_set_phy(b);
            break;
        case kMsgRssi:  // values, no block
            for (auto cb : tables_slot(&sle_connection_callbacks_t::read_rssi_cb)) {
                // The parameter is cut to a byte and then read as signed: 196 (0xC4) becomes -60.
                // The first parameter is the handle here, so this case must return before the free
                // at the end takes it for a pointer.
                cb(uint16_t(msg->param1), int8_t(uint8_t(msg->param2)), uint32_t(msg->param3));
            }
            return;
        case kMsgAuthComplete:  // holds a link key
            if (b != nullptr) handle_auth_complete(b);
            wipe_free(block, kAuthResultLen);
            return;
        case kMsgEncryptComplete:
            if (b != nullptr) handle_encrypt_complete(b);
            break;
        case kMsgRecoverKey:  // p2 = the count; holds link keys
            if (b != nullptr) handle_recover_pair_info(b, msg->param2);
            // The size is rebuilt from the count in the message and must match the one used in
            // btsrv_sle_recover_key_cbk.
            wipe_free(block, size_t(msg->param2) * sizeof(nox_sm_key_t));
            return;
        case kMsgPairRemoved:
            if (b != nullptr) handle_pair_removed(b);
            break;
        default:  // nothing of this layer posts these: no block to free
            BT_LOGI("unhandled msg id %x", unsigned(msg->param0));
            return;
    }
    btos_free(block);
}

void btsrv_sle_connection_init(void) {
    // The handler is registered before the callbacks below, so the first event they post already
    // finds it.
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_CONNECTION, btsrv_handle_sle_connection_msg);
    nox_cm_cbks_t cm{};
    cm.slot[NOX_CM_EVT_CONN_STATE] = btsrv_sle_conn_state_cbk;
    cm.slot[NOX_CM_EVT_UPDATE_REQ] = btsrv_sle_conn_update_req_cbk;
    cm.slot[NOX_CM_EVT_UPDATE] = btsrv_sle_conn_update_cbk;
    cm.slot[NOX_CM_EVT_RSSI] = btsrv_sle_read_remote_rssi_cbk;
    cm.slot[NOX_CM_EVT_SET_PHY] = btsrv_sle_set_phy_cbk;
    cm.slot[NOX_CM_EVT_ACB_EVT_PARAM] = btsrv_sle_set_acb_param_cbk;
    const nox_sm_cbks_t sm{nullptr, btsrv_sle_remove_pair_cbk, btsrv_sle_authentication_complete_cbk,
                           btsrv_sle_encrypt_complete_cbk, btsrv_sle_recover_key_cbk};
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        // Cleared before the callbacks are registered. Doing it later could drop an entry made by
        // a first event of the new session.
        early_successes().clear();  // no link of an earlier enable is left
    }
    // If the first registration fails the second is not tried, and the id counter is then not
    // reset.
    if (uapi_nox_cm_register_cbks(&cm) != 0 || uapi_nox_sm_register_cbks(&sm) != 0) {
        BT_LOGE("sle connection manager init failed.");
        return;
    }
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    // Only the counter starts again. Tables from an earlier enable may still hold low ids, and
    // take_app_id steps over those.
    g_cm_app_id = 1;
}

// Returns 0 when the request was accepted, not when the link is up; that comes with the connection
// event, which also creates the record. A peer already connected gives 0 without a new request, so
// no further connection event follows from the call.
uint32_t sle_connect_remote_device(const sle_addr_t *addr) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (addr == nullptr) {
        BT_LOGE("sle connect remote addr pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    const uint8_t *a = addr->addr;
    uint8_t conn_state = 0;
    if (state_by_addr(addr, conn_state) && conn_state == kConnConnected) {
        BT_LOGI("remote 0x%x:**:**:**:0x%x:0x%x already connected.", a[0], a[4], a[5]);
        return 0;
    }
    // The address type is passed on here, unlike in a release, which always uses type 0.
    const nox_conn_req_t req = conn_req(addr->type, a);
    const uint32_t ret = uapi_nox_connection_request(&req);
    if (ret != 0) {
        BT_LOGE("uapi sle connect remote 0x%x:**:**:**:0x%x:0x%x failed, ret = 0x%x", a[0], a[4], a[5], ret);
    }
    return lower_result(ret);
}

uint32_t sle_disconnect_remote_device(const sle_addr_t *addr) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (addr == nullptr) {
        BT_LOGE("sle disconnect remote addr pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    const uint8_t *a = addr->addr;
    uint8_t conn_state = 0;
    if (!state_by_addr(addr, conn_state)) {
        BT_LOGE("remote 0x%x:**:**:**:0x%x:0x%x not exit.", a[0], a[4], a[5]);
        return SLE_ERR_WRONG_STATE;
    }
    // This state lasts only from the disconnection event to the deletion of the record, so it is
    // met while the slots run, for example by a slot that calls this function.
    if (conn_state == kConnDisconnected) {
        BT_LOGI("remote 0x%x:**:**:**:0x%x:0x%x already disconnected.", a[0], a[4], a[5]);
        return 0;
    }
    // A record in state 0 also gets here, since only a disconnected one is skipped. The lower
    // layer decides what to do about a peer without a link.
    const uint32_t ret = release(a);
    if (ret != 0) {
        BT_LOGE("uapi sle disconnect remote 0x%x:**:**:**:0x%x:0x%x failed, ret = 0x%x", a[0], a[4], a[5], ret);
    }
    return lower_result(ret);
}

uint32_t sle_disconnect_all_remote_device(void) {
    struct Peer {
        uint8_t addr[6];
        uint8_t conn_state;
    };
    // The peers are copied first because a release must not be called under the lock. The list may
    // change in the meantime; the copies stay valid either way.
    std::vector<Peer> peers;
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        for (auto *n = static_cast<sle_conn_node_t *>(g_sle_conn_list.first); n != nullptr; n = next_node(n)) {
            Peer p{};
            memcpy_s(p.addr, sizeof p.addr, n->addr.addr, sizeof n->addr.addr);
            p.conn_state = n->conn_state;
            peers.push_back(p);
        }
    }
    for (const Peer &p : peers) {
        const uint8_t *a = p.addr;
        if (p.conn_state == kConnDisconnected) {
            BT_LOGI("remote 0x%x:**:**:**:0x%x:0x%x already disconnected.", a[0], a[4], a[5]);
            continue;
        }
        const uint32_t ret = release(a);
        if (ret != 0) {
            BT_LOGE("uapi sle disconnect remote 0x%x:**:**:**:0x%x:0x%x failed, ret = 0x%x", a[0], a[4], a[5], ret);
            // The first failure ends the loop: with peers A, B and C and an error at B, A has been
            // released, C is not asked and B's error is returned.
            return lower_result(ret);
        }
    }
    return 0;
}

uint32_t sle_update_connect_param(const sle_connection_param_update_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("sle connect param update pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    // The lower request names the peer by address, so the gate also returns the address that
    // belongs to the connection id.
    sle_addr_t peer{};
    const uint32_t state = connected_record(
        param->conn_id, {"connect param update failed, conn(%d) not exit.", "conn(%d) not connected.", false}, &peer);
    if (state != 0) return state;
    uint8_t record[NOX_CONN_PARAM_UPDATE_LEN];
    // The fields add up to 23 bytes: 10 for the header and address, then 13 for the parameters.
    // The array starts uninitialized, so each byte sent has to be written here, in this order.
    runtime::ByteWriter w(record);
    w.u8(kReqVersion);
    w.u16le(0);
    w.u8(0);
    w.bytes(peer.addr);
    w.u16le(param->interval_min);
    w.u16le(param->interval_max);
    w.u8(125);
    w.u16le(125);
    w.u16le(param->max_latency);
    w.u16le(param->supervision_timeout);
    w.u8(4);
    w.u8(1);
    const uint32_t ret = uapi_nox_connection_param_update(record);
    if (ret != 0) BT_LOGE("uapi sle connect param update failed, ret = 0x%x", ret);
    return lower_result(ret);
}

// Names no connection, so no record is looked up and it can be called before any peer is
// connected. The fields add up to 13 bytes: three single bytes and five 16-bit values.
uint32_t sle_default_connection_param_set(const sle_default_connect_param_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("[sle private connection param set]failed, param is NULL.");
        return SLE_ERR_NULL_POINTER;
    }
    uint8_t record[NOX_DEFAULT_CONN_PARAM_LEN];
    runtime::ByteWriter w(record);
    w.u8(param->initiator_filter_policy);
    w.u8(param->phy_select_2);
    w.u8(param->phy_select_1);
    w.u16le(param->scan_interval);
    w.u16le(param->scan_window);
    w.u16le(param->min_interval);
    w.u16le(param->max_interval);
    w.u16le(param->timeout);
    const uint32_t ret = uapi_nox_private_connection_param_set(record);
    if (ret != 0) BT_LOGE("[sle private connection param set]failed, ret = 0x%x", ret);
    return lower_result(ret);
}

// The connection must be up. The result comes back through btsrv_sle_set_phy_cbk and reaches the
// set_phy_cb slots; the return value only covers the request.
uint32_t sle_set_phy_param(uint16_t conn_id, const sle_set_phy_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("[set_phy]failed, param is NULL.");
        return SLE_ERR_NULL_POINTER;
    }
    const uint32_t state = connected_record(
        conn_id, {"[set_phy]failed, conn(%d) not exit.", "[set_phy]failed, conn not establish state %d.", true});
    if (state != 0) return state;
    sle_set_phy_t phy{};
    if (memcpy_s(&phy, sizeof phy, param, sizeof *param) != 0) {
        BT_LOGE("[set_phy]failed, memcpy param failed.");
        return SLE_ERR_COPY;
    }
    uint8_t record[NOX_SET_PHY_LEN];
    runtime::ByteWriter w(record);
    w.u16le(conn_id);
    w.bytes({reinterpret_cast<const uint8_t *>(&phy), sizeof phy});
    const uint32_t ret = uapi_nox_set_phy(record);
    if (ret != 0) BT_LOGE("[set_phy]failed, ret = 0x%x", ret);
    return lower_result(ret);
}

uint32_t sle_set_mcs(uint16_t conn_id, uint8_t mcs) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    const uint32_t state = connected_record(
        conn_id, {"[sle_set_mcs]failed, conn(%d) not exit.", "[sle_set_mcs]failed, conn not establish state %d.", true});
    if (state != 0) return state;
    uint8_t record[NOX_SET_MCS_LEN];
    // Three bytes, the id in little endian and then the value, which is passed on without a range
    // check. Id 0x0102 with value 4 gives 02 01 04.
    runtime::ByteWriter w(record);
    w.u16le(conn_id);
    w.u8(mcs);
    const uint32_t ret = uapi_nox_set_mcs(record);
    if (ret != 0) BT_LOGE("[sle_set_mcs]failed, ret = 0x%x", ret);
    return lower_result(ret);
}

uint32_t sle_set_data_len(uint16_t conn_id, uint16_t data_len) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    const uint32_t state = connected_record(
        conn_id,
        {"[sle_set_data_len]failed, conn(%d) not exit.", "[sle_set_data_len]failed, conn not establish state %d.",
         true});
    if (state != 0) return state;
    uint8_t record[NOX_SET_DATA_LEN_LEN];
    // Four bytes, both values in little endian. The length is not checked here; a value the lower
    // layer refuses comes back through lower_result.
    runtime::ByteWriter w(record);
    w.u16le(conn_id);
    w.u16le(data_len);
    const uint32_t ret = uapi_nox_set_data_len(record);
    if (ret != 0) BT_LOGE("[sle_set_data_len]failed, ret = 0x%x", ret);
    return lower_result(ret);
}

// Only asks for the value. It arrives later as message 8, and the read_rssi_cb slots get it
// together with its status.
uint32_t sle_read_remote_device_rssi(uint16_t conn_id) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    const uint32_t state = connected_record(
        conn_id,
        {"read remote rssi failed, conn(%d) not exit.", "read remote rssi failed, conn not establish state %d.", true});
    if (state != 0) return state;
    uint8_t record[NOX_READ_RSSI_LEN];
    runtime::ByteWriter w(record);
    w.u16le(conn_id);
    const uint32_t ret = uapi_nox_read_remote_rssi(record);
    if (ret != 0) BT_LOGE("read remote rssi failed, ret = 0x%x", ret);
    return lower_result(ret);
}

uint32_t sle_set_acb_evt_param(uint16_t conn_id, uint16_t evt_interval, uint8_t evt_num) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    const uint32_t state = connected_record(
        conn_id,
        {"[set_acb_evt_param]failed, conn(%d) not exit.", "[set_acb_evt_param]failed, conn not establish state %d.",
         true});
    if (state != 0) return state;
    const uint32_t ret = uapi_nox_set_acb_evt_param(conn_id, evt_interval, evt_num);
    if (ret != 0) BT_LOGE("[set_acb_evt_param]failed, ret = 0x%x", ret);
    return lower_result(ret);
}

// A fixed answer that depends neither on the arguments nor on whether SLE is enabled.
uint32_t sle_customize_max_pwr(uint8_t, uint8_t) { return SLE_ERR_NOT_SUPPORTED; }

uint32_t sle_connection_register_callbacks(const sle_connection_callbacks_t *cbks) {
    if (cbks == nullptr) {
        BT_LOGE("sle connection register callbacks pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    // Allocated before the lock is taken, since whether it is needed is only known under it. If it
    // fails, the call still succeeds when a single table exists already, because that one is
    // overwritten in place.
    sle_multi_cm_cbks_entry_t *spare = new_entry(cbks);
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        if (sle_multi_cm_cbks_entry_t *e = find_entry(kSingleAppId)) {
            e->cbks = *cbks;
        } else if (spare != nullptr) {
            spare->app_id = kSingleAppId;
            bt_sdk_list_add_tail(&g_sle_multi_cm_cbks, spare);
            // Null marks that the list owns the entry now, so the free below leaves it alone.
            spare = nullptr;
        } else {
            return SLE_ERR_ALLOC;
        }
    }
    if (spare != nullptr) bt_sdk_list_node_free(spare);
    return 0;
}

// Each call adds a table, even when the same one is passed twice, and each then gets its own
// events. The id is written only on success and is needed to unregister.
uint32_t sle_connection_register_multi_callbacks(const sle_connection_callbacks_t *cbks, uint16_t *app_id) {
    if (cbks == nullptr || app_id == nullptr) {
        BT_LOGE("sle connection register multi callbacks pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    sle_multi_cm_cbks_entry_t *e = new_entry(cbks);
    if (e == nullptr) return SLE_ERR_ALLOC;
    uint16_t id = 0;
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        if (take_app_id(id)) {
            // The id is set before the entry is linked, so the list never holds an entry with an
            // undefined id.
            e->app_id = id;
            bt_sdk_list_add_tail(&g_sle_multi_cm_cbks, e);
            e = nullptr;
        }
    }
    if (e != nullptr) {
        bt_sdk_list_node_free(e);
        BT_LOGE("sle connection register multi callbacks: every app id is in use.");
        return SLE_ERR_LIMIT;
    }
    *app_id = id;
    return 0;
}

// Id 0 is accepted and removes the single table. The entry is unlinked under the lock and freed
// after it, when no walk can reach it any more.
uint32_t sle_connection_unregister_multi_callbacks(uint16_t app_id) {
    sle_multi_cm_cbks_entry_t *e = nullptr;
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        e = find_entry(app_id);
        if (e != nullptr) bt_sdk_list_remove(&g_sle_multi_cm_cbks, e);
    }
    if (e == nullptr) return SLE_ERR_INVALID_PARAM;
    bt_sdk_list_node_free(e);
    return 0;
}

// --- Pairing and keys --------------------------------------------------------

uint32_t sle_pair_remote_device(const sle_addr_t *addr) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (addr == nullptr) {
        BT_LOGE("sle pair remote addr pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    const uint8_t *a = addr->addr;
    bool found = false;
    uint8_t conn_state = 0;
    uint8_t pair_state = 0;
    // State and pair state are read in one locked step, so they belong to the same moment.
    with_node([&] { return find_by_addr(addr); },
              [&](sle_conn_node_t &n) {
                  found = true;
                  conn_state = n.conn_state;
                  pair_state = n.pair_state;
              });
    if (!found) {
        BT_LOGE("remote 0x%x:**:**:**:0x%x:0x%x not exit.", a[0], a[4], a[5]);
        return SLE_ERR_WRONG_STATE;
    }
    if (conn_state != kConnConnected) {
        BT_LOGE("remote 0x%x:**:**:**:0x%x:0x%x not connected. please connect first.", a[0], a[4], a[5]);
        return SLE_ERR_WRONG_STATE;
    }
    // No early return here: a paired peer still goes through the lower call, which brings up
    // encryption with the existing pairing.
    if (pair_state == kPaired) BT_LOGI("remote 0x%x:**:**:**:0x%x:0x%x already paired, start encrypting", a[0], a[4], a[5]);
    const uint32_t ret = uapi_nox_start_pairing(addr);
    if (ret != 0) {
        BT_LOGE("uapi sle pair remote 0x%x:**:**:**:0x%x:0x%x failed, ret = 0x%x", a[0], a[4], a[5], ret);
        return lower_result(ret);
    }
    // A paired link is only encrypted again: no event of a new pairing
    // follows, so it stays paired. The record may have gone meanwhile.
    with_node([&] { return find_by_addr(addr); },
              [&](sle_conn_node_t &n) {
                  // After an accepted request, 1 becomes 2 and 3 stays 3. A refused request
                  // returned above and left the state unchanged.
                  if (n.pair_state != kPaired) n.pair_state = kPairing;
              });
    return 0;
}

// Needs no record and no link, so the pairing of an absent peer can be removed too. The stored key
// and the pair state are changed later, in btsrv_sle_remove_pair_cbk, when the removal is
// reported.
uint32_t sle_remove_paired_remote_device(const sle_addr_t *addr) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (addr == nullptr) {
        BT_LOGE("sle remove pair remote addr pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    const uint32_t ret = uapi_nox_remove_pairing(addr);
    if (ret != 0) {
        const uint8_t *a = addr->addr;
        BT_LOGE("uapi sle remove pair remote 0x%x:**:**:**:0x%x:0x%x failed, ret = 0x%x", a[0], a[4], a[5], ret);
    }
    return lower_result(ret);
}

uint32_t sle_remove_all_pairs(void) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    (void)uapi_nox_remove_all_pairing();
    // The security manager's remove-all leaves the store alone, and the next
    // enable would recover every pairing from it. This step runs after that
    // remove-all (posting order), or in the fallback when it cannot be
    // posted: either way no SLE key is stored when the call returns.
    nox_stack_post_and_wait([](void *) { nox_acore_delete_sm_keys(); }, nullptr);
    return 0;
}

uint32_t sle_get_pair_state(const sle_addr_t *addr, uint8_t *state) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (addr == nullptr || state == nullptr) {
        BT_LOGE("sle get pair state pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    // Also used by handle_pair_removed on the service task. On failure the caller's state is not
    // written.
    if (!sle_conn_pair_state_get_by_addr(addr, state)) {
        const uint8_t *a = addr->addr;
        BT_LOGE("remote 0x%x:**:**:**:0x%x:0x%x not exit.", a[0], a[4], a[5]);
        return SLE_ERR_WRONG_STATE;
    }
    return 0;
}

namespace {

// Lock held.
uint16_t paired_count() {
    uint16_t n = 0;
    for (auto *r = static_cast<sle_conn_node_t *>(g_sle_conn_list.first); r != nullptr; r = next_node(r)) {
        // Adds 1 or 0 per record. The connection state plays no part: recovered peers without a
        // link are counted as well.
        n += r->pair_state == kPaired;
    }
    return n;
}

}  // namespace

// The number may be out of date by the time the list is fetched. An application that sizes its
// array from it must still expect SLE_ERR_LIMIT from sle_get_paired_devices.
uint32_t sle_get_paired_devices_num(uint16_t *num) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (num == nullptr) {
        BT_LOGE("sle get paired device pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    std::lock_guard<std::mutex> guard(sle_cm::list_lock());
    *num = paired_count();
    return 0;
}

// On input num is the room in addrs, counted in addresses, and on success the number written. On
// an error both are left as they were.
uint32_t sle_get_paired_devices(sle_addr_t *addrs, uint16_t *num) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (addrs == nullptr || num == nullptr) {
        BT_LOGE("sle get paired device pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    // The count and the copy in one step: no record comes or goes between.
    uint16_t n = 0;
    size_t len = 0;
    // The addresses are gathered in a block of our own, so the application's memory is not written
    // while the lock is held.
    sle_addr_t *paired = nullptr;
    {
        std::lock_guard<std::mutex> guard(sle_cm::list_lock());
        n = paired_count();
        len = size_t(n) * sizeof(sle_addr_t);
        if (n != 0) paired = static_cast<sle_addr_t *>(btos_new(uint32_t(len)));
        if (paired != nullptr) {
            memset_s(paired, len, 0, len);
            uint16_t i = 0;
            for (auto *r = static_cast<sle_conn_node_t *>(g_sle_conn_list.first); r != nullptr && i < n;
                 r = next_node(r)) {
                if (r->pair_state == kPaired) paired[i++] = r->addr;
            }
        }
    }
    if (n == 0) {
        *num = 0;
        return 0;
    }
    if (paired == nullptr) {
        BT_LOGE("get paired devices alloc failed, length:%lu", static_cast<unsigned long>(len));
        return SLE_ERR_ALLOC;
    }
    uint32_t ret = 0;
    // All or nothing: with three paired peers and room for two, nothing is copied and the limit
    // error is returned.
    if (*num < n) {
        BT_LOGE("the param space is less than the required space. input space is %d required %d", int(*num), int(n));
        ret = SLE_ERR_LIMIT;
    } else if (memcpy_s(addrs, size_t(*num) * sizeof(sle_addr_t), paired, len) != 0) {
        BT_LOGE("get paired devices memcpy failed.");
        ret = SLE_ERR_COPY;
    } else {
        *num = n;
    }
    btos_free(paired);
    return ret;
}

// Reads the key store and not the record list, so it can differ from the paired devices. The
// store's result is returned as it is, without SLE_ERR_BASE.
uint32_t sle_get_bonded_devices(sle_addr_t *addrs, uint16_t *num) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (addrs == nullptr || num == nullptr) {
        BT_LOGE("sle get bonded device pointer is null.");
        return SLE_ERR_NULL_POINTER;
    }
    const uint32_t ret = nox_acore_get_bonded_device(addrs, num);
    if (ret != 0) BT_LOGE("get bonded devices memcpy failed.");
    return ret;
}

// Converts the application's keys to the security manager's layout and hands them over as one
// list. The keys are not written to the store by this function itself.
uint32_t sle_set_smp_keys(const sle_smp_key_t *keys, uint8_t num) {
    if (keys == nullptr || num == 0) {
        BT_LOGW("set smp keys fail, there is no key");
        return SLE_ERR_INVALID_PARAM;
    }
    // Keys handed over while SLE is off would go to a security manager that
    // is not there, or whose records the next enable starts afresh.
    if (!btsrv_is_sle_enable()) {
        BT_LOGE("set smp keys fail, sle is not enabled.");
        return SLE_ERR_NOT_ENABLED;
    }
    // num is at most 255, so the product stays far below the 32-bit limit.
    const uint32_t len = uint32_t(num) * sizeof(nox_sm_key_t);
    auto *list = static_cast<nox_sm_key_t *>(btos_new(len));
    if (list == nullptr) {
        BT_LOGW("set smp keys malloc fail");
        return SLE_ERR_ALLOC;
    }
    for (uint8_t i = 0; i < num; ++i) {
        const sle_smp_key_t &in = keys[i];  // 27 bytes apart
        nox_sm_key_t &out = list[i];
        out.peer_type = in.addr.type;
        memcpy_s(out.peer_addr, sizeof out.peer_addr, in.addr.addr, sizeof in.addr.addr);
        memcpy_s(out.link_key, sizeof out.link_key, in.key, sizeof in.key);
        // The order of the three algorithm bytes is fixed: encryption, key derivation, integrity
        // check.
        out.crypt = in.algo[0];
        out.key_deriv = in.algo[1];
        out.integr_chk = in.algo[2];
    }
    const uint32_t ret = sapi_nox_recover_key(list, num);
    if (ret != 0) BT_LOGE("sapi nox recovery key failed:0x%x.", ret);
    // Wiped on success and on failure alike, because the list holds every link key in the clear.
    wipe_free(list, len);
    return lower_result(ret);
}

}  // extern "C"
