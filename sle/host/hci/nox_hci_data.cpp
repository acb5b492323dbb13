// ACB data path: outgoing records cut into controller-sized fragments while
// data credits last, the rest queued in three priority lists under byte,
// record and per-link limits with busy and full reports; incoming fragments
// joined per link into whole records. Everything runs on the scheduler
// thread except nox_hci_async_data_send and nox_hci_sync_data_send, which
// only post.
#include "hci/nox_hci_data.h"

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/bth_hw.h"
#include "os/btos.h"
#include "data/byte_io.h"
#include "hci/nox_hci.h"
#include "hci/nox_hci_events.h"
#include "os/osal_lock.h"

nox_tx_data_config_t g_nox_tx_data_config;

namespace {

constexpr uint8_t kHeaderLen = 5;  // indicator, handle word, length
constexpr uint16_t kCopyHeadroom = 8;
constexpr uint32_t kBusyBytes = 75000;
constexpr uint32_t kFullBytes = 120000;
constexpr uint32_t kStatisticsWrap = 3000;

struct QosNode {
    uint8_t state;  // 0 idle, 1 busy, 2 full
    std::array<uint8_t, 6> addr;
};

struct QosListMgmt {
    uint32_t bytes = 0;
    uint32_t records = 0;
    std::array<std::deque<nox_acb_data_t *>, 3> lists;
    std::vector<QosNode> peers;
};

// Never destroyed: the stack's cleanup empties it on the scheduler thread,
// which may still run while the process exits.
QosListMgmt &g_qos_list_mgmt = *new QosListMgmt;
std::array<uint8_t, 5> g_qos_link_water_line{100, 80, 50, 60, 30};
uint32_t g_qos_water_line_links = 0;
nox_acb_data_handler_t g_acb_handler = nullptr;
std::atomic<const nox_hci_data_state_t *> g_data_state{nullptr};
uint32_t g_total_hci_data_packet = 0;
uint32_t g_total_hci_send_data_packet = 0;

void free_record(nox_acb_data_t *r) {
    if (r == nullptr) return;
    btos_free(r->buf);
    btos_free(r);
}

// A data record and its buffer, owned together until they are queued or
// handed on.
struct RecordDeleter {
    void operator()(nox_acb_data_t *r) const { free_record(r); }
};
using RecordPtr = std::unique_ptr<nox_acb_data_t, RecordDeleter>;

uint16_t left_of(const nox_acb_data_t *r) { return r->buf != nullptr ? buff_len(r->buf) : 0; }

QosNode *qos_node(const nox_device_link_t *link) {
    for (auto &n : g_qos_list_mgmt.peers)
        if (std::equal(n.addr.begin(), n.addr.end(), link->peer_addr.addr)) return &n;
    return nullptr;
}

void report_busy(uint16_t conn_handle, uint8_t state) {
    const nox_hci_data_state_t *s = g_data_state.load(std::memory_order_acquire);
    if (s != nullptr && s->send_busy != nullptr) s->send_busy(conn_handle, state);
}

void qos_state_transfer(nox_device_link_t *link, QosNode *node) {
    if (link == nullptr || node == nullptr) return;
    const uint8_t by_byte = nox_qos_state_get_by_byte();
    const uint8_t by_pkts = nox_qos_state_get_by_pkts(node->state, link);
    const uint8_t s = by_byte > by_pkts ? by_byte : by_pkts;
    if (s == node->state) return;
    node->state = s;
    report_busy(link->conn_handle, s);
}

// Whether the link's remainder may wait in the lists: the queue limits and a
// full link's refusal of anything but priority 2.
bool qos_admit(nox_device_link_t *link, const nox_acb_data_t *r, QosNode **node_out) {
    nox_qos_update_water_line();
    QosNode *node = qos_node(link);
    if (node == nullptr) {
        QosNode n{0, {}};
        std::copy(link->peer_addr.addr, link->peer_addr.addr + 6, n.addr.begin());
        g_qos_list_mgmt.peers.push_back(n);
        node = &g_qos_list_mgmt.peers.back();
    }
    *node_out = node;
    const uint32_t len = left_of(r);
    if (g_qos_list_mgmt.bytes + len > NOX_QOS_BYTES_MAX || g_qos_list_mgmt.records >= NOX_QOS_RECORDS_MAX ||
        link->tx_queued >= g_qos_link_water_line[0]) {
        return false;
    }
    return node->state != 2 || r->priority == 2;
}

void qos_enqueue(nox_device_link_t *link, nox_acb_data_t *r, QosNode *node) {
    g_qos_list_mgmt.lists[r->priority].push_back(r);
    g_qos_list_mgmt.records++;
    link->tx_queued++;
    g_qos_list_mgmt.bytes += left_of(r);
    qos_state_transfer(link, node);
}

void normalise_priority(nox_acb_data_t *r) {
    if (r->priority > 2) {
        BT_LOGW("[NOX HCI] pkt->priority %d too high, set to %d\n.", r->priority, 0);
        r->priority = 0;
    }
}

// The fragmenter writes the header into the bytes in front of each fragment;
// a buffer with too little head room is copied once into one that has it.
bool ensure_headroom(nox_acb_data_t *r) {
    buff_t *b = r->buf;
    if (b->offset >= 4 + kHeaderLen) return true;
    const uint16_t len = buff_len(b);
    buff_t *copy = _buff_new_s(uint16_t(len + kCopyHeadroom), kCopyHeadroom);
    if (copy == nullptr) return false;
    if (len != 0 && memcpy_s(buff_data(copy), len, buff_data(b), len) != 0) {
        btos_free(copy);
        return false;
    }
    btos_free(b);
    r->buf = copy;
    return true;
}

uint32_t fragments_of(uint32_t len, uint16_t max) { return max == 0 ? UINT32_MAX : (len + max - 1) / max; }

// The record of this link that is half sent (its boundary state is no longer
// 0), if any: nothing else of the link may go before it has finished.
const nox_acb_data_t *half_sent_of(uint16_t handle) {
    for (const auto &list : g_qos_list_mgmt.lists)
        for (const nox_acb_data_t *r : list)
            if (r->conn_handle == handle && r->boundary != 0) return r;
    return nullptr;
}

// Disconnections per handle: read on the processing thread, and handled (or
// dropped) on the scheduler thread; each is counted once on each side.
constexpr size_t kHandles = 0x1000;
std::array<std::atomic<uint8_t>, kHandles> g_ends_read{};
std::array<std::atomic<uint8_t>, kHandles> g_ends_done{};

// The handle of a disconnection event, from its bytes {u16 code; u16 length;
// parameters}: false for any other event or a malformed one.
bool disconnection_of(const uint8_t *bytes, size_t length, uint16_t &handle) {
    if (bytes == nullptr) return false;
    runtime::ByteReader r(std::span<const uint8_t>(bytes, length));
    uint16_t code = 0;
    uint16_t len = 0;
    if (!r.u16le(code) || !r.u16le(len) || code != NOX_EVT_DISCONNECTION || len != r.left()) return false;
    sle::hci::Disconnection ev;
    if (!sle::hci::decode_params(std::span<const uint8_t>(bytes + 4, len), ev)) return false;
    handle = uint16_t(ev.handle & 0x0FFF);
    return true;
}

bool post_data(nox_acb_data_t *record, uint8_t event) {
    if (record == nullptr) return false;
    fsm_event_func_internal(hci_fsminst, nox_hci_internal_data_send, nox_hci_internal_data_send, record, event);
    return true;
}

}  // namespace

extern "C" {

// ---- credits and shares ----

void nox_tx_rx_data_buffer_len_set(uint16_t acb_len, uint8_t acb_num, uint16_t icb_len, uint8_t icb_num) {
    g_nox_tx_data_config.acb_data_len = acb_len;
    g_nox_tx_data_config.acb_total = acb_num;
    g_nox_tx_data_config.acb_free = acb_num;
    g_nox_tx_data_config.icb_data_len = icb_len;
    g_nox_tx_data_config.icb_num = icb_num;
}

uint16_t nox_tx_acb_data_len_get(void) { return g_nox_tx_data_config.acb_data_len; }
uint8_t nox_tx_acb_data_num_get(void) { return g_nox_tx_data_config.acb_free; }
// Completed packets never give back more buffers than the controller has.
void nox_tx_acb_num_add(uint8_t n) {
    const uint32_t f = uint32_t(g_nox_tx_data_config.acb_free) + n;
    g_nox_tx_data_config.acb_free = uint8_t(f > g_nox_tx_data_config.acb_total ? g_nox_tx_data_config.acb_total : f);
}
void nox_tx_acb_num_sub(uint8_t n) {
    const uint8_t f = g_nox_tx_data_config.acb_free;
    g_nox_tx_data_config.acb_free = f > n ? uint8_t(f - n) : 0;
}
uint8_t nox_tx_acb_data_num_compare(void) {
    return g_nox_tx_data_config.acb_free == g_nox_tx_data_config.acb_total ? 1 : 0;
}
void nox_tx_acb_num_set(uint8_t n) { g_nox_tx_data_config.acb_free = n; }
void nox_tx_acb_data_len_set(uint16_t len) { g_nox_tx_data_config.acb_data_len = len; }

uint8_t nox_qos_link_available_data_buffer_num_get(const nox_device_link_t *link) {
    if (link == nullptr) return 0;
    const uint32_t total = g_nox_tx_data_config.acb_total;
    // Two thirds each when links share the buffers, but never none: with one
    // buffer a share of 0 would leave every queued record waiting for ever.
    uint32_t share = nox_link_count() == 1 ? total : total * 2 / 3;
    if (share == 0 && total != 0) share = 1;
    return share > link->ctrl_held ? uint8_t(share - link->ctrl_held) : 0;
}

void nox_qos_link_hci_buffer_data_num_add(uint8_t n, nox_device_link_t *link) {
    if (link != nullptr) link->ctrl_held = uint8_t(link->ctrl_held + n);
}

void nox_qos_link_hci_buffer_data_num_sub(uint8_t n, nox_device_link_t *link) {
    if (link == nullptr) return;
    link->ctrl_held = link->ctrl_held > n ? uint8_t(link->ctrl_held - n) : 0;
}

void nox_hci_reg_data_state(const nox_hci_data_state_t *cbks) { g_data_state.store(cbks, std::memory_order_release); }

// Busy, full and idle reach the transmission manager through the access
// adapter's transmission part, like every other exchange with it.
void nox_qos_state_idle(void) {
    const nox_hci_data_state_t *s = g_data_state.load(std::memory_order_acquire);
    if (s != nullptr && s->buffer_idle != nullptr) s->buffer_idle();
}

void nox_hci_acb_data_buffer_idle(void) { nox_qos_state_idle(); }

// ---- sending ----

uint32_t nox_hci_async_data_send(nox_acb_data_t *record) {
    if (record == nullptr) return NOX_ERR_NULL;
    return nox_hci_async_data_send_for(record, nox_hci_conn_generation(record->conn_handle));
}

uint32_t nox_hci_async_data_send_for(nox_acb_data_t *record, uint8_t generation) {
    if (record == nullptr) return NOX_ERR_NULL;
    // Until the HCI step cuts the record its boundary field (0 then) holds
    // the generation of the connection it is for.
    record->boundary = generation;
    post_data(record, SLE_PKT_ACB);
    return NOX_OK;
}

uint32_t nox_hci_sync_data_send(nox_acb_data_t *record) {
    if (record == nullptr) return NOX_ERR_NULL;
    post_data(record, SLE_PKT_ICB);
    return NOX_OK;
}

void nox_hci_internal_data_send(fsm_inst_t *inst, uint8_t event, void *data) {
    RecordPtr r(static_cast<nox_acb_data_t *>(data));
    if (!r) return;
    nox_device_link_t *link = inst != nullptr ? nox_link_by_handle(r->conn_handle) : nullptr;
    if (link == nullptr || r->buf == nullptr || left_of(r.get()) == 0) return;
    if (event == SLE_PKT_ACB) {
        // A frame for a connection that ended while it waited here must not
        // go out on the connection that has the handle now.
        const uint8_t generation = r->boundary;
        r->boundary = 0;
        if (generation != nox_hci_conn_generation(r->conn_handle)) {
            BT_LOGW("[NOX HCI] acb data for an ended connection dropped, handle: 0x%x\n", unsigned(r->conn_handle));
            return;
        }
    }
    normalise_priority(r.get());
    const bool idle_link = link->tx_queued == 0;
    if (idle_link && fragments_of(left_of(r.get()), nox_tx_acb_data_len_get()) <= nox_tx_acb_data_num_get()) {
        // Goes out whole at once.
        nox_hci_acl_data_send2tl(link, r.get(), event, 0);
        return;
    }
    // Whatever cannot go at once waits; the limits are checked before any
    // fragment is written, so a refused record is never half sent.
    QosNode *node = nullptr;
    if (!qos_admit(link, r.get(), &node)) {
        report_busy(link->conn_handle, 2);
        return;
    }
    // A link with records waiting sends nothing ahead of them.
    if (idle_link) nox_hci_acl_data_send2tl(link, r.get(), event, 0);
    qos_enqueue(link, r.release(), node);  // the lists own it until it is sent or dropped
}

uint8_t nox_hci_acl_data_send2tl(nox_device_link_t *link, nox_acb_data_t *record, uint8_t indicator,
                                 uint8_t broadcast) {
    if (link == nullptr || record == nullptr || record->buf == nullptr) return 0;
    const uint16_t max = nox_tx_acb_data_len_get();
    uint16_t len = left_of(record);
    if (max == 0 || len == 0) return 0;
    if (record->boundary == 0 && len > max) record->boundary = 1;
    uint8_t flag = record->boundary;
    g_total_hci_data_packet++;
    if (nox_tx_acb_data_num_get() != 0 && !ensure_headroom(record)) {
        BT_LOGE("[NOX HCI] acb data head room copy fail\n");
        return 0;
    }
    uint8_t *p = buff_data(record->buf);
    uint32_t written = 0;
    while (nox_tx_acb_data_num_get() != 0 && len > 0) {
        if (++g_total_hci_send_data_packet >= kStatisticsWrap) {
            g_total_hci_send_data_packet = 0;
            g_total_hci_data_packet = 0;
        }
        const uint16_t size = len < max ? len : max;
        len = uint16_t(len - size);
        nox_tx_acb_num_sub(1);
        nox_qos_link_hci_buffer_data_num_add(1, link);
        uint8_t *h = p + written - kHeaderLen;
        const uint16_t word =
            uint16_t((link->conn_handle & 0x0FFF) | (uint16_t(flag & 3) << 12) | (uint16_t(broadcast & 3) << 14));
        runtime::ByteWriter w(std::span<uint8_t>(h, kHeaderLen));
        w.u8(indicator);
        w.u16le(word);
        w.u16le(size);
        hci_data_send(h, uint32_t(kHeaderLen + size));
        written += size;
        if (flag == 1 || flag == 2) flag = len > max ? 2 : 3;
    }
    record->boundary = flag;
    buff_res(record->buf, int16_t(written));
    return written != 0 ? 1 : 0;
}

void nox_hci_acb_data_send_pending(void) {
    for (auto &list : g_qos_list_mgmt.lists) {
        for (auto it = list.begin(); it != list.end();) {
            nox_acb_data_t *r = *it;
            nox_device_link_t *link = nox_link_by_handle(r->conn_handle);
            if (link == nullptr || nox_qos_link_available_data_buffer_num_get(link) == 0) {
                ++it;
                continue;
            }
            const nox_acb_data_t *half = half_sent_of(r->conn_handle);
            if (half != nullptr && half != r) {
                ++it;
                continue;
            }
            if (nox_tx_acb_data_num_get() == 0) return;
            const uint16_t before = left_of(r);
            nox_hci_acl_data_send2tl(link, r, SLE_PKT_ACB, 0);
            const uint16_t after = left_of(r);
            g_qos_list_mgmt.bytes -= uint32_t(before - after);
            if (after != 0) return;  // credits used up mid-record
            it = list.erase(it);
            if (link->tx_queued > 0) link->tx_queued--;
            g_qos_list_mgmt.records--;
            free_record(r);
            qos_state_transfer(link, qos_node(link));
        }
    }
}

// ---- queuing ----

uint8_t nox_qos_list_add(nox_device_link_t *link, nox_acb_data_t *record) {
    RecordPtr r(record);
    if (link == nullptr || !r) return 2;
    if (left_of(r.get()) == 0) return 0;
    normalise_priority(r.get());
    QosNode *node = nullptr;
    if (!qos_admit(link, r.get(), &node)) {
        report_busy(link->conn_handle, 2);
        return 2;
    }
    qos_enqueue(link, r.release(), node);
    return 0;
}

void nox_qos_list_free_buf(nox_acb_data_t *record) { free_record(record); }

void nox_qos_update_water_line(void) {
    const uint32_t n = nox_link_count();
    if (n == g_qos_water_line_links || n == 0) return;
    g_qos_water_line_links = n;
    const uint32_t share = n == 1 ? 100 : 100 / (n + 1);
    g_qos_link_water_line[0] = uint8_t(n == 1 ? 100 : 100 - share * (n - 1));
    g_qos_link_water_line[1] = uint8_t(share * 80 / 100);
    g_qos_link_water_line[2] = uint8_t(share * 50 / 100);
    g_qos_link_water_line[3] = uint8_t(share * 60 / 100);
    g_qos_link_water_line[4] = uint8_t(share * 30 / 100);
}

uint8_t nox_qos_state_get_by_byte(void) {
    if (g_qos_list_mgmt.bytes >= kFullBytes) return 2;
    return g_qos_list_mgmt.bytes >= kBusyBytes ? 1 : 0;
}

uint8_t nox_qos_state_get_by_pkts(uint8_t state, const nox_device_link_t *link) {
    const uint8_t q = link != nullptr ? link->tx_queued : 0;
    const auto &wl = g_qos_link_water_line;
    switch (state) {
        case 0: return q > wl[2] ? 1 : 0;
        case 1: return q > wl[1] ? 2 : (q < wl[4] ? 0 : 1);
        default: return q < wl[3] ? 1 : 2;
    }
}

const uint8_t *nox_qos_link_water_line(void) { return g_qos_link_water_line.data(); }
uint32_t nox_qos_bytes_queued(void) { return g_qos_list_mgmt.bytes; }
uint32_t nox_qos_records_queued(void) { return g_qos_list_mgmt.records; }

// Every record of the link's handle goes, with or without the peer's QoS
// node: none may stay behind for a later link on the same handle.
void nox_qos_list_remove_by_hdl(nox_device_link_t *link) {
    if (link == nullptr) return;
    QosNode *node = qos_node(link);
    if (node == nullptr) BT_LOGI("[NOX HCI] qos node not found.\n");
    for (auto &list : g_qos_list_mgmt.lists) {
        for (auto it = list.begin(); it != list.end();) {
            nox_acb_data_t *r = *it;
            if (r->conn_handle != link->conn_handle) {
                ++it;
                continue;
            }
            g_qos_list_mgmt.bytes -= left_of(r);
            g_qos_list_mgmt.records--;
            if (link->tx_queued > 0) link->tx_queued--;
            free_record(r);
            it = list.erase(it);
        }
    }
    // The controller's buffers that still held this link's fragments are
    // free once the link has gone: no completion comes for them any more.
    if (link->ctrl_held != 0) {
        nox_tx_acb_num_add(link->ctrl_held);
        link->ctrl_held = 0;
    }
    if (node == nullptr) return;
    qos_state_transfer(link, node);
    for (auto it = g_qos_list_mgmt.peers.begin(); it != g_qos_list_mgmt.peers.end(); ++it) {
        if (&*it == node) {
            g_qos_list_mgmt.peers.erase(it);
            break;
        }
    }
}

// ---- receiving ----

void nox_hci_reg_acb_data_handler_core(nox_acb_data_handler_t handler) { g_acb_handler = handler; }
void nox_hci_reg_acb_data_handler(nox_acb_data_handler_t handler) { nox_hci_reg_acb_data_handler_core(handler); }

uint8_t nox_hci_recv_acb_data_header_proc(buff_t *buffer, uint8_t *boundary, uint16_t *handle) {
    if (buffer == nullptr || buffer->offset > buffer->end) return 5;
    const uint16_t len = buff_len(buffer);
    runtime::ByteReader r(std::span<const uint8_t>(buff_data(buffer), len));
    uint16_t word = 0;
    uint16_t size = 0;
    if (len < 5 || !r.u16le(word) || !r.u16le(size) || size != len - 4) return 5;
    if (boundary != nullptr) *boundary = uint8_t((word >> 12) & 3);
    if (handle != nullptr) *handle = uint16_t(word & 0x0FFF);
    return 1;
}

void nox_hci_clear_recv_buffer(nox_device_link_t *link) {
    if (link == nullptr) return;
    if (link->rx_partial.first != nullptr) BT_LOGI("[NOX HCI] clear all uncertain or uncomplete nodes.\n");
    while (void *n = list_remove_head(&link->rx_partial)) {
        btos_free(*static_cast<void **>(n));
        list_node_free(n);
    }
}

buff_t *nox_hci_recv_acb_data_recombination(nox_device_link_t *link, buff_t *buffer, uint8_t flag) {
    const uint8_t last = link->rx_boundary_flag;
    const bool inside = last == 1 || last == 2;
    if ((flag == 0 || flag == 1) && !inside) {
        if (flag == 1) nox_hci_clear_recv_buffer(link);
        link->rx_boundary_flag = flag;
        return buffer;
    }
    if ((flag == 2 || flag == 3) && inside) {
        void *n = list_remove_tail(&link->rx_partial);
        if (n == nullptr) {
            BT_LOGE("[NOX HCI] nox recombination error, previous data packet is NULL\n");
            link->rx_boundary_flag = 0;
            return nullptr;
        }
        buff_t *part = *static_cast<buff_t **>(n);
        list_node_free(n);
        const uint16_t plen = buff_len(part);
        const uint16_t nlen = buff_len(buffer);
        if (plen > NOX_ACB_RECORD_MAX || nlen > NOX_ACB_RECORD_MAX - plen) {
            BT_LOGE("[NOX HCI] nox recombination error, recv data len error node size 0x%x in data size 0x%x\n", plen,
                    nlen);
            btos_free(part);
            link->rx_boundary_flag = 0;
            return nullptr;
        }
        buff_t *joined = _buff_new_s(uint16_t(plen + nlen), 0);
        if (joined == nullptr) {
            BT_LOGE("[NOX HCI] recv data recombination new fail.\n");
            btos_free(part);
            link->rx_boundary_flag = 0;
            return nullptr;
        }
        if (plen != 0 && memcpy_s(buff_data(joined), plen, buff_data(part), plen) != 0) {
            BT_LOGE("[NOX HCI] recv data recombination memcpy old part fail.\n");
            btos_free(joined);
            btos_free(part);
            link->rx_boundary_flag = 0;
            return nullptr;
        }
        if (nlen != 0 && memcpy_s(buff_data(joined) + plen, nlen, buff_data(buffer), nlen) != 0) {
            BT_LOGE("[NOX HCI] recv data recombination memcpy new part fail.\n");
            btos_free(joined);
            btos_free(part);
            link->rx_boundary_flag = 0;
            return nullptr;
        }
        btos_free(part);
        btos_free(buffer);
        link->rx_boundary_flag = flag;
        return joined;
    }
    BT_LOGE("[NOX HCI] last pb flag does not match new pb flag, last: 0x%x, new 0x%x.\n", last, flag);
    return nullptr;
}

uint8_t nox_hci_acb_data_recv(nox_device_link_t *link, buff_t *buffer, uint8_t flag) {
    buff_t *joined = nox_hci_recv_acb_data_recombination(link, buffer, flag);
    if (joined == nullptr) {
        // A join that did not happen leaves the received buffer with us.
        const runtime::BtosPtr<buff_t> dropped(buffer);
        return 5;
    }
    runtime::BtosPtr<buff_t> out(joined);
    if (flag == 0 || flag == 3) {
        RecordPtr r(static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t))));
        if (!r) return 5;
        *r = nox_acb_data_t{link->conn_handle, 0, 0, 0, out.release()};
        if (link->status != NOX_LINK_CONNECTED) {
            BT_LOGE("[NOX HCI] link status is not ok, status: 0x%x.\n", link->status);
            return 5;
        }
        if (g_acb_handler == nullptr) return 0;
        g_acb_handler(r.release());  // the receiver frees the record and its buffer
        return 0;
    }
    void *n = _list_node_new(sizeof(buff_t *));
    if (n == nullptr) {
        BT_LOGE("[NOX HCI] recv data recombination new node fail.\n");
        link->rx_boundary_flag = 0;
        return 5;
    }
    *static_cast<buff_t **>(n) = out.release();  // the link's until joined or cleared
    list_add_tail(&link->rx_partial, n);
    return 0;
}

void hci_tl_nox_recv_acb_data_proc(fsm_inst_t *inst, uint8_t event, void *buffer) {
    (void)event;
    runtime::BtosPtr<buff_t> b(static_cast<buff_t *>(buffer));
    if (!b || inst == nullptr) return;
    uint8_t flag = 0;
    uint16_t handle = 0;
    if (nox_hci_recv_acb_data_header_proc(b.get(), &flag, &handle) != 1) {
        BT_LOGI("[NOX HCI] hci data parse failed\n");
        return;
    }
    // Transport packets carry their mark in the byte before the data (see
    // nox_adapter_recv_t); a buffer that starts at its data has none.
    if (b->offset != 0 && buff_data(b.get())[-1] != nox_hci_conn_generation(handle)) {
        BT_LOGW("[NOX HCI] acb data of an ended connection dropped, handle: 0x%x\n", unsigned(handle));
        return;
    }
    nox_device_link_t *link = nox_link_by_handle(handle);
    if (link == nullptr) return;
    buff_res(b.get(), 4);
    if (nox_hci_acb_data_recv(link, b.release(), flag) == 5) BT_LOGI("[NOX HCI] hci data recv failed\n");
}

uint8_t nox_hci_conn_generation(uint16_t handle) {
    return g_ends_done[handle & 0x0FFF].load(std::memory_order_acquire);
}

uint8_t nox_hci_rx_mark(uint8_t type, const uint8_t *packet, size_t length) {
    uint16_t handle = 0;
    if (type == SLE_PKT_EVENT) {
        if (disconnection_of(packet, length, handle)) g_ends_read[handle].fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (type != SLE_PKT_ACB || packet == nullptr || length < 2) return 0;
    runtime::ByteReader r(std::span<const uint8_t>(packet, length));
    r.u16le(handle);
    return g_ends_read[handle & 0x0FFF].load(std::memory_order_relaxed);
}

int nox_hci_disconnection_of(const uint8_t *event, size_t length, uint16_t *handle) {
    uint16_t h = 0;
    if (!disconnection_of(event, length, h)) return 0;
    if (handle != nullptr) *handle = h;
    return 1;
}

void nox_hci_conn_ended(uint16_t handle) { g_ends_done[handle & 0x0FFF].fetch_add(1, std::memory_order_acq_rel); }

// Nothing above the host takes ICB data: it is dropped whole.
void hci_tl_nox_recv_icb_data_proc(fsm_inst_t *inst, uint8_t event, void *buffer) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<> dropped(buffer);
    BT_LOGI("[NOX HCI] icb data not supported, dropped\n");
}

}  // extern "C"
