// The announce/seek service's own state, shared by its files
// (sle_srv_dd.cpp, sle_srv_dd_announce.cpp, sle_srv_dd_seek.cpp):
// the announce entries and the kept seek parameters under one lock, and the
// seeking flag beside it.
//
// The lock guards every walk and change of the entry list, of an entry, and
// of the kept seek parameters. It is made once per process and never
// destroyed (the scheduler thread and the service task may take it while
// the process exits). It is never held while the user API is called, a
// message is posted, a line is logged or printed, the application is called
// or the scheduler thread is waited for: a log hook is application code and
// may call back in, and the scheduler thread takes the lock itself. Work
// that needs any of those collects what it needs under the lock and acts
// after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "data/bt_list.h"
#include "sle_device_discovery.h"

// One announce id: the application's parameters and data, the layer's own
// copies.
struct sle_announce_entry_t {
    uint8_t id;  // 1..16, the list key
    uint8_t announce_handle;
    uint8_t announce_mode;
    uint8_t announce_gt_role;
    uint8_t announce_level;
    uint32_t interval_min;
    uint32_t interval_max;
    uint8_t channel_map;
    int8_t tx_power;
    sle_addr_t own_addr;
    sle_addr_t peer_addr;
    uint16_t conn_interval_min;
    uint16_t conn_interval_max;
    uint16_t conn_max_latency;
    uint16_t conn_supervision_timeout;
    uint8_t *ext_param;  // 12-byte copy, or null
    uint16_t announce_data_len;
    uint16_t seek_rsp_data_len;
    uint8_t *announce_data;  // null when the length is 0
    uint8_t *seek_rsp_data;
    uint32_t announce_state;  // kAnnounceIdle, kAnnounceStarting, kAnnounceOn
    // What the request of the last start carried: the stack's last step for
    // it, after which the announce is enabled, depends on these.
    uint8_t sent_mode;
    uint16_t sent_data_len;
    uint16_t sent_rsp_len;
};

inline constexpr uint32_t kAnnounceIdle = 0;
inline constexpr uint32_t kAnnounceStarting = 1;
inline constexpr uint32_t kAnnounceOn = 2;
inline constexpr uint8_t kAnnounceIdMin = 1;
inline constexpr uint8_t kAnnounceIdMax = 16;

struct sle_discovery_scan_manager_t {
    bt_sdk_list_t list;  // of sle_announce_entry_t, under the lock
    uint8_t count;       // entries in the list, under the lock
    sle_seek_param_t seek_param;  // kept seek parameters, under the lock
    std::atomic<uint8_t> seeking;  // 1 while the stack reports seeking enabled
};

extern sle_discovery_scan_manager_t g_btsrv_sle_discovery_scan_manager;

// The lock of the list, the entries and the kept seek parameters.
std::mutex &sle_dd_lock();

// Module-11 message types.
inline constexpr uint32_t kDdMsgEnable = 0;
inline constexpr uint32_t kDdMsgDisable = 1;
inline constexpr uint32_t kDdMsgAnnounceEnable = 2;
inline constexpr uint32_t kDdMsgAnnounceDisable = 3;
inline constexpr uint32_t kDdMsgAnnounceTerminal = 4;
inline constexpr uint32_t kDdMsgAnnounceRemove = 5;
inline constexpr uint32_t kDdMsgSeekEnable = 6;
inline constexpr uint32_t kDdMsgSeekDisable = 7;
inline constexpr uint32_t kDdMsgSeekResult = 8;
inline constexpr uint32_t kDdMsgDfr = 9;

// Service task: the removal event of an id (module-11 type 5), before
// announce_remove_cb.
void sle_announce_removed(uint8_t id);

// Posts (11, type, p1, p2, 0) to the service task; a failed post is ignored.
void sle_dd_post(uint32_t type, uintptr_t p1, uintptr_t p2);
