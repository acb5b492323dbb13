// ACL data path and QoS of the command core. Outgoing frames are queued by
// class, cut to the controller's buffer length and written under per-pool
// credits; incoming fragments are checked, joined into whole L2CAP frames
// and handed to L2CAP once their link is ready. Everything runs on the
// scheduler thread, except hci_acl_data_send (posts) and hci_qos_reg /
// hci_qos_un_reg (on the caller's thread, before the core runs or on the
// scheduler).
//
// Outgoing buffer header (buff_t bytes): 4-5 connection handle, 6-7 tag
// (reported back on release), 8 QoS class (0, 1, 2 = real time; 0xFF once
// partly written), 9 controller id, 10 bit 7: report the release under key
// 0x67. A buffer needs at least 8 bytes of head room. Incoming frames carry 0
// in bytes 4-5 and the connection handle in bytes 6-7.
#pragma once

#include <cstdint>

#include "buff_api.h"
#include "hci/hci_core.h"

namespace le {

typedef struct hci_acl_link hci_acl_link_t;

inline constexpr uint8_t kKeyAclReleased = 0x67;
inline constexpr uint8_t kAclClassRealtime = 2;
inline constexpr uint8_t kAclClassPartlyWritten = 0xFF;
inline constexpr uint8_t kAclReportRelease = 0x80;
inline constexpr uint16_t kAclMinHeadroom = 8;
inline constexpr uint32_t kQosCongestedBytes = 10240;
inline constexpr uint32_t kQosRelievedBytes = 5120;
inline constexpr uint16_t kHostFlowReportAt = 4;  // host buffers left when the host reports
inline constexpr uint32_t kOrphanAclMs = 1000;    // "?ACLData"
inline constexpr uint32_t kOrphanAclMax = 7;
inline constexpr uint8_t kL2capLeData = 92;
inline constexpr uint8_t kL2capBredrData = 90;

// The release report under 0x67: the tag, zero-extended.
typedef uint32_t hci_acl_release_report_t;

typedef void (*hci_qos_fn_t)(uint8_t congested);
typedef struct {
    hci_qos_fn_t fn;
    uint8_t value;
} hci_qos_listener_t;

// Outgoing buffers.
void hci_acl_data_send(buff_t *buf, uint32_t tag_handle, uint8_t controller);
void hcic_acl_data_send(fsm_inst_t *inst, uint8_t event, void *data);
void hci_qos_reg(hci_qos_fn_t fn, uint8_t value);
void hci_qos_un_reg(hci_qos_fn_t fn, uint8_t value);
uint8_t hci_acl_data_send2tl(hci_local_t *local, hci_acl_link_t *link, buff_t *buf, uint8_t pool);
void hci_acl_data_send_pendding(hci_local_t *local, uint8_t pool);
void list_qos_add(hci_local_t *local, buff_t *buf, uint8_t partly, uint8_t pool);
void list_qos_remove_hdl(hci_local_t *local, uint16_t handle);
void list_qos_remove_all(hci_local_t *local);
void list_qos_check_cbk(hci_local_t *local);
void list_qos_free_buf(hci_local_t *local, buff_t *buf);
void list_qos_cbk(hci_local_t *local, uint8_t congested);
void hci_qos_listeners_clear(hci_local_t *local);
void hci_acl_data_mp_add(uint64_t *counter, uint32_t n);
// The pool of a link (0 ACL, 1 LE), its buffer length and the controller's
// count for it.
uint8_t hci_acl_link_pool(const hci_local_t *local, const hci_acl_link_t *link);
uint16_t hci_acl_pool_len(const hci_local_t *local, uint8_t pool);
uint16_t *hci_acl_pool_credits(hci_local_t *local, uint8_t pool);
uint16_t hci_acl_pool_count(const hci_local_t *local, uint8_t pool);
// A link goes: its credits come back and its queued data is released.
void hci_acl_link_gone(hci_local_t *local, hci_acl_link_t *link);
// Held received data of a link is freed (counted under flow control).
void hci_acl_link_free_rx(hci_local_t *local, hci_acl_link_t *link);

// Received data (handlers of hci_fsminst; data is the ble_hci_rx_buf_t with
// its read offset behind the type byte).
void bth_hci_recv_acl_data(fsm_inst_t *inst, uint8_t event, void *data);
void hcic_tl_recv_sco_data(fsm_inst_t *inst, uint8_t event, void *data);
void hci_ev_number_of_completed_packets(hci_local_t *local, void *data, uint32_t length);
// A link became ready: its held frames go to L2CAP, then the held data of
// its handle continues through the receive path.
void hci_acl_link_deliver_held(hci_local_t *local, hci_acl_link_t *link);
void hci_local_remove_unknown_acl_data(hci_local_t *local);
// Under controller-to-host flow control: reports the link's unacknowledged
// packets now.
void hci_acl_flow_report(hci_local_t *local, hci_acl_link_t *link);
void hci_link_send_num_increase(hci_local_t *local, uint16_t handle);

}  // namespace le
