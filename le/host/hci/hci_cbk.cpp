// HCI callback tables and the dispatcher. Two lists of table registrations
// (priority and normal) in registration order; the first registration of
// each list and every one registered with the core flag are the core's own
// tables, called as fn(local, data, length); all others are registrants',
// called with a private copy they free.
#include "hci/hci_cbk.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

#include "data/byte_io.h"
#include "data/global_ram.h"
#include "hci/hci_acl.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_coding.h"
#include "hci/hci_conf.h"
#include "hci/hci_le_event.h"
#include "hci/hci_link.h"
#include "hci/hci_local.h"
#include "hci/hci_stream_to_struct.h"
#include "hci/hci_addr.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/stack_timer.h"

namespace le {

const hci_core_row_t g_hci_evcbk[13] = {
    {kEvNumberOfCompletedPackets, hci_ev_number_of_completed_packets},
    {kEvCommandStatus, hci_ev_command_status},
    {kEvCommandComplete, hci_ev_command_complete},
    {kKeyCommandError, hci_ev_command_error},
    {kEvDisconnectionComplete, hci_ev_disconnection_complete},
    {kEvVendor, hci_ev_vendor_command},
    {kOpReadLocalVersion, hci_op_read_local_version_information},
    {kOpReadLocalSupportedCommands, hci_op_read_local_supported_commands},
    {kOpReadLocalSupportedFeatures, hci_op_read_local_supported_features},
    {kOpReadBufferSize, hci_op_read_buffer_size},
    {kOpReadBdAddr, hci_op_read_bd_addr},
    {kEvHardwareError, hci_ev_hardware_error},
    {kOpReset, hci_op_reset},
};

const hci_core_row_t g_hci_evcbk_ble[21] = {
    {kEvLeMeta, hci_ev_le_meta},
    {kKeyAdvertisingReport, hci_ev_le_advertising_report},
    {kKeyDirectedAdvertisingReport, hci_ev_le_direct_advertising_report},
    {0x41, hci_ev_le_connection_complete},
    {0x4A, hci_ev_le_enhanced_connection_complete},
    {0x43, hci_ev_le_connection_update_complete},
    {0x44, hci_ev_le_read_remote_used_features},
    {0x46, hci_ev_le_remote_connection_parameter_request},
    {kOpLeCreateConnectionCancel, hci_op_le_create_connection_cancel},
    {kOpLeReadLocalSupportedFeatures, hci_op_le_read_local_supported_features},
    {kOpLeReadBufferSize, hci_op_le_read_buffer_size},
    {0x200F, hci_op_le_read_white_list_size},
    {0x201C, hci_op_le_read_supported_states},
    {0x202A, hci_op_le_read_resolving_list_size},
    {kOpLeSetScanEnable, hci_op_le_set_scan_advertise_enable},
    {kOpLeSetExtendedScanEnable, hci_op_le_set_scan_advertise_enable},
    {kOpLeSetAdvertisingEnable, hci_op_le_set_scan_advertise_enable},
    {0x2018, hci_op_le_rand},
    {0x203A, hci_op_le_read_maximum_advertising_data_length},
    {0x203B, hci_op_le_read_number_of_supported_advertising_sets},
    {0x204A, hci_op_le_read_periodic_avertiser_list_size},
};

const hci_core_row_t g_hci_evcbk_ble_prime[3] = {
    {kEvLeMeta, hci_ev_le_meta},
    {kKeyAdvertisingReport, hci_ev_le_advertising_report},
    {kKeyDirectedAdvertisingReport, hci_ev_le_direct_advertising_report},
};

namespace {

constexpr uint16_t kOpcodeWhitelist[9] = {0x0405, 0x0406, 0x0407, 0x0408, 0x0409, 0x0803, 0x0804, 0x080B, 0x0429};

// {first code, gap} of the dense event index.
constexpr uint8_t kEventGaps[6][2] = {{0x2C, 8}, {0x38, 1}, {0x3B, 1}, {0x48, 9}, {0x4E, 5}, {0xFF, 0xA6}};

constexpr uint8_t kLeSubEventLast = 0x14;
constexpr uint8_t kLeVendorSubFirst = 0x70;
constexpr uint8_t kLeVendorSubLast = 0xBF;

template <size_t N>
constexpr uint32_t rows_of(const hci_core_row_t (&)[N]) {
    return N;
}

bool row_matches(uint32_t row_key, uint32_t key) {
    return row_key == (key & 0xFFFF) || (key > 0xFFFF && row_key == (key >> 16));
}

struct RegRequest {
    const void *rows;
    uint32_t count;
    uint8_t prime;  // 1: priority list
};

void add_registration(const void *rows, uint32_t count, bool prime, uint8_t core) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return;
    auto *reg = static_cast<hci_cbk_reg_t *>(list_node_new_func(sizeof(hci_cbk_reg_t)));
    if (reg == nullptr) return;
    list_t &list = prime ? ctx->prime_callbacks : ctx->callbacks;
    reg->rows = rows;
    reg->count = count;
    reg->core = uint8_t(core != 0 || list.first == nullptr);
    list_add_tail(&list, reg);
}

void hcic_cbk_reg(fsm_inst_t *inst, uint8_t, void *data) {
    auto *req = static_cast<RegRequest *>(data);
    if (inst != nullptr && req != nullptr) add_registration(req->rows, req->count, req->prime != 0, 0);
    btos_free(req);
}

void hcic_cbk_un_reg_handler(fsm_inst_t *inst, uint8_t, void *data) {
    auto *req = static_cast<RegRequest *>(data);
    if (inst != nullptr && req != nullptr) hcic_cbk_un_reg(req->rows);
    btos_free(req);
}

void post_registration(fsm_handler_t handler, const void *rows, uint32_t count, bool prime) {
    auto *req = static_cast<RegRequest *>(btos_new(sizeof(RegRequest)));
    if (req == nullptr) return;
    *req = RegRequest{rows, count, uint8_t(prime)};
    hci_post(handler, handler, req);
}

bool is_report_key(uint32_t key) {
    return key == kKeyAdvertisingReport || key == kKeyDirectedAdvertisingReport ||
           key == kKeyExtendedAdvertisingReport || key == kKeyPeriodicAdvertisingReport;
}

// Sub-events whose record carries a connection handle that a command
// waiting for them names first in its parameters (LE Connection Update, LE
// Read Remote Features, LE Set PHY, and the replies' events), and where the
// handle sits in the decoded record. Connection and advertising-set events
// carry a handle their commands do not name: they match by index only.
struct HandleAt {
    uint8_t key;
    uint8_t at;
};
constexpr HandleAt kHandleSubEvents[] = {
    {0x43, 2},  // Connection Update Complete {u8 status; gap; u16 handle}
    {0x44, 2},  // Read Remote Features Complete
    {0x45, 0},  // Long Term Key Request {u16 handle}
    {0x46, 0},  // Remote Connection Parameter Request
    {0x47, 0},  // Data Length Change
    {0x4C, 2},  // PHY Update Complete
    {0x54, 0},  // Channel Selection Algorithm
};

// The sent command waiting for key whose parameters begin with the record's
// connection handle, when the sub-event carries one.
hci_command_node_t *find_by_handle(hci_local_t *local, const void *record, uint32_t length, uint8_t key) {
    const auto *row = std::find_if(std::begin(kHandleSubEvents), std::end(kHandleSubEvents),
                                   [&](const HandleAt &h) { return h.key == key; });
    if (row == std::end(kHandleSubEvents)) return nullptr;
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(record), length));
    uint16_t handle = 0;
    if (!rd.skip(row->at) || !rd.u16le(handle)) return nullptr;
    for (auto *node = static_cast<hci_command_node_t *>(local->commands.first);
         node != nullptr && node != local->pending; node = static_cast<hci_command_node_t *>(list_next(node))) {
        if (node->ev_index != key || node->params == nullptr || node->plen < 2) continue;
        runtime::ByteReader p(std::span<const uint8_t>(static_cast<const uint8_t *>(node->params), node->plen));
        uint16_t named = 0;
        if (p.u16le(named) && named == handle) return node;
    }
    return nullptr;
}

// Completes the command waiting for key with the record (the one naming the
// record's connection handle first, else the first by index), or
// dispatches it.
void deliver(hci_local_t *local, void *record, uint32_t length, uint8_t key) {
    hci_command_node_t *node = nullptr;
    if (local != nullptr) {
        node = find_by_handle(local, record, length, key);
        if (node == nullptr) node = hci_command_find_by_ev_index(local, nullptr, key, 0);
    }
    if (node != nullptr) {
        const uint8_t status = length > 0 ? static_cast<const uint8_t *>(record)[0] : 0;
        hci_command_remove(local, node, record, length, status, key);
    } else {
        hci_cbk(local, nullptr, record, length, key);
    }
}

}  // namespace

const hci_core_row_t *get_hci_ev_cbk(void) { return g_hci_evcbk; }
const hci_core_row_t *get_hci_ev_cbk_ble(void) { return g_hci_evcbk_ble; }
const hci_core_row_t *get_hci_ev_cbk_ble_prime(void) { return g_hci_evcbk_ble_prime; }
uint32_t get_hci_ev_cbk_size(void) { return rows_of(g_hci_evcbk); }
uint32_t get_hci_ev_cbk_ble_size(void) { return rows_of(g_hci_evcbk_ble); }
uint32_t get_hci_ev_cbk_ble_prime_size(void) { return rows_of(g_hci_evcbk_ble_prime); }
const uint16_t *get_hci_opcode_whitelist(void) { return kOpcodeWhitelist; }
uint32_t get_hci_opcode_whitelist_size(void) { return sizeof kOpcodeWhitelist / sizeof kOpcodeWhitelist[0]; }

void hci_cbk_reg(const hci_cbk_row_t *rows, uint32_t count) {
    if (rows == nullptr || count == 0) return;
    post_registration(hcic_cbk_reg, rows, count, count == 1 && is_report_key(rows[0].key));
}

void hci_cbk_prime_reg(const hci_cbk_row_t *rows, uint32_t count) {
    if (rows == nullptr || count == 0) return;
    post_registration(hcic_cbk_reg, rows, count, true);
}

void hci_cbk_un_reg(const hci_cbk_row_t *rows) {
    if (rows == nullptr) return;
    post_registration(hcic_cbk_un_reg_handler, rows, 0, false);
}

void hci_cbk_un_reg_sync(const hci_cbk_row_t *rows) { hcic_cbk_un_reg(rows); }

void hcic_cbk_un_reg(const void *rows) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr || rows == nullptr) return;
    for (list_t *list : {&ctx->prime_callbacks, &ctx->callbacks}) {
        for (auto *reg = static_cast<hci_cbk_reg_t *>(list->first); reg != nullptr;
             reg = static_cast<hci_cbk_reg_t *>(list_next(reg))) {
            if (reg->rows == rows) {
                list_remove_at(list, reg);
                list_node_free(reg);
                return;
            }
        }
    }
}

void hci_internal_cbk_reg(void) {
    add_registration(g_hci_evcbk, rows_of(g_hci_evcbk), false, 1);
    add_registration(g_hci_evcbk_ble, rows_of(g_hci_evcbk_ble), false, 1);
    add_registration(g_hci_evcbk_ble_prime, rows_of(g_hci_evcbk_ble_prime), true, 1);
}

void hci_cbk_remove_all(void) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return;
    list_remove_all(&ctx->prime_callbacks);
    list_remove_all(&ctx->callbacks);
}

bool hci_cbk_traverse(hci_cbk_reg_t *first, hci_local_t *local, void *owner, void *data, uint32_t length, uint32_t key,
                      bool &abort) {
    bool called = false;
    for (hci_cbk_reg_t *reg = first; reg != nullptr && !abort;) {
        // A row may unregister its own table: step on first.
        auto *next = static_cast<hci_cbk_reg_t *>(list_next(reg));
        if (reg->core) {
            const auto *rows = static_cast<const hci_core_row_t *>(reg->rows);
            for (uint32_t i = 0; i < reg->count; ++i) {
                if (!row_matches(rows[i].key, key)) continue;
                if (data != nullptr && rows[i].fn != nullptr) {
                    rows[i].fn(local, data, length);
                    called = true;
                }
                break;
            }
        } else {
            const auto *rows = static_cast<const hci_cbk_row_t *>(reg->rows);
            for (uint32_t i = 0; i < reg->count; ++i) {
                if (!row_matches(rows[i].key, key)) continue;
                void *copy = nullptr;
                if (data != nullptr && length > 0) {
                    copy = mem_news(length);
                    if (copy == nullptr) {
                        abort = true;
                        return true;
                    }
                    std::memcpy(copy, data, length);
                }
                if (rows[i].fn != nullptr) {
                    rows[i].fn(length << 16, owner, copy, key);
                } else {
                    mem_frees(copy);
                }
                called = true;
                break;
            }
        }
        reg = next;
    }
    return called;
}

void hci_cbk(hci_local_t *local, void *owner, void *data, uint32_t length, uint32_t key) {
    hci_context_t *ctx = hci_context();
    if (ctx != nullptr) {
        bool abort = false;
        const bool called = hci_cbk_traverse(static_cast<hci_cbk_reg_t *>(ctx->prime_callbacks.first), local, owner,
                                             data, length, key, abort);
        if (!called && !abort) {
            hci_cbk_traverse(static_cast<hci_cbk_reg_t *>(ctx->callbacks.first), local, owner, data, length, key,
                             abort);
        }
    }
    mem_frees(data);
}

uint8_t hci_dt_get_ev_index(uint8_t code) {
    uint8_t index = uint8_t(code - 1);
    for (const auto &gap : kEventGaps) {
        if (gap[0] > code) break;
        index = uint8_t(index - gap[1]);
    }
    return index;
}

void hci_ev_le_meta(hci_local_t *local, void *data, uint32_t length) {
    // {u8 sub-event; u8 K; K parameters}, of which length bytes are here.
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
    uint8_t sub = 0;
    uint8_t k = 0;
    std::span<const uint8_t> params;
    if (!rd.u8(sub) || !rd.u8(k)) {
        BT_LOGW("[HCI] le meta record too short, len %u\n", unsigned(length));
        return;
    }
    if (!rd.view(k, params)) rd.view(rd.left(), params);  // a truncated source decodes as far as it goes
    const uint8_t key = uint8_t(kKeyLeSubEventBase + sub);
    if (sub >= 0x01 && sub <= kLeSubEventLast) {
        const uint8_t *program = hci_coding_program(key);
        const uint8_t *end = params.data() + params.size();
        const uint32_t size = hci_coding_len(params.data(), end, program, 0);
        if (size == 0) {
            // A sub-event without parameters (LE Scan Timeout) goes on with no
            // record, whatever bytes came with it.
            if (hci_coding_program_empty(program)) deliver(local, nullptr, 0, key);
            return;
        }
        auto *record = static_cast<uint8_t *>(mem_news(size));
        if (record == nullptr) return;
        const uint32_t n = hci_coding(params.data(), end, record, program, 0);
        deliver(local, record, n, key);
        return;
    }
    if (sub >= kLeVendorSubFirst && sub <= kLeVendorSubLast) {
        void *record = nullptr;
        const uint16_t n =
            runtime::hci::le_meta_to_struct(std::span<const uint8_t>(static_cast<uint8_t *>(data), length), &record);
        if (n == 0 || record == nullptr) {
            mem_frees(record);
            return;
        }
        deliver(local, record, n, key);
        return;
    }
    BT_LOGI("[HCI] le sub-event 0x%x dropped\n", unsigned(sub));
}

void hci_ev_command_error(hci_local_t *local, void *data, uint32_t length) {
    if (local == nullptr || length < sizeof(hci_command_error_t)) return;
    hci_command_error_t err;
    std::memcpy(&err, data, sizeof err);
    switch (err.opcode) {
        case kOpLeSetAdvertisingEnable:
        case kOpLeSetScanEnable:
        case kOpLeSetExtendedScanEnable: le_isa_enable_result(local, 0); break;
        case kOpLeCreateConnection:
        case kOpLeExtendedCreateConnection: {
            // Removed with its link or controller: nothing else to end.
            if (err.status == kHciRemovedLocally) break;
            hci_acl_link_t *link = le_link_find_curr(local);
            if (link == nullptr) {
                // A connection without a link (to the accept list): a
                // time-out is cancelled and ends with its LE Connection
                // Complete; any other failure ends connecting here.
                if (err.status == kHciTimeout) {
                    hci_cmd_send_internal_func(local, nullptr, nullptr, kOpLeCreateConnectionCancel);
                } else {
                    le_isa_connect_complete(local);
                }
            } else if (err.status == kHciTimeout && link->state == kLinkCreating) {
                hci_acl_link_create_connection_cancel(link, kReleaseForced);
            } else {
                hci_link_remove(link, uint8_t(err.status));
            }
            break;
        }
        case kOpLeCreateConnectionCancel:
            // A failed cancel: the link being created goes (with 255, as a
            // cancel that cannot be confirmed), then connecting has ended. A
            // cancel removed with its link ends no other link.
            if (err.status != kHciRemovedLocally) {
                hci_acl_link_connection_cancel_delay_start(le_link_find_curr(local), err.status);
            }
            le_isa_connect_complete(local);
            break;
        case 0x2011:
        case kOpLeAddDeviceToResolvingList:
            le_addr_list_add_failed(local, static_cast<const hci_command_error_t *>(data), length);
            break;
        case kOpLePeriodicAdvertisingCreateSync:
            if (err.status == kHciTimeout) {
                hci_cmd_send_internal_func(local, nullptr, nullptr, kOpLePeriodicAdvertisingCreateSyncCancel);
            }
            break;
        default: break;
    }
}

void hci_ev_hardware_error(hci_local_t *local, void *data, uint32_t length) {
    if (local == nullptr) return;
    uint8_t code = 0;
    if (length >= 1) code = static_cast<const uint8_t *>(data)[0];
    BT_LOGE("[HCI] hardware error 0x%x\n", unsigned(code));
    for (osal_timer_t *&t : local->timers) {
        if (t != nullptr) btos_free(timer_del_lite(t));
        t = nullptr;
    }
    list_qos_remove_all(local);
    hci_link_remove_of_local(local, uint8_t(kHciHardwareError));
    // Every queued command leaves the queue before any completes, so no
    // completion's send loop writes one of them. The credits of the lost
    // commands come back, so the next command goes.
    list_t lost{};
    while (auto *node = static_cast<hci_command_node_t *>(list_remove_head(&local->commands))) {
        if (node->timer != nullptr) hci_credit_give_back(local);
        list_add_tail(&lost, node);
    }
    local->pending = nullptr;
    while (auto *node = static_cast<hci_command_node_t *>(list_remove_head(&lost))) {
        hci_command_remove(local, node, nullptr, 0, kHciHardwareError, kKeyCommandError);
    }
    hci_local_remove_unknown_acl_data(local);
    hci_qos_listeners_clear(local);
}

void hci_ev_vendor_command(hci_local_t *, void *, uint32_t) {
    // No credit here. A vendor event that completes a vendor command gave
    // that command's credit back as it completed it; any other vendor event
    // grants nothing (the row sees both), since a controller grants command
    // credits only with Command Complete and Command Status, and a credit
    // taken here let the host write beyond them.
}

bool hci_private_event_hook(const uint8_t *, uint32_t) { return false; }

void hci_tl_recv_data_buff_print(uint8_t type, const uint8_t *bytes, uint32_t length) {
    if (bytes == nullptr) return;
    if (type == 0x04) hci_tl_print_specific_event(bytes, length);
    if (type == 0x02) hci_tl_print_acl_rx_data(bytes, length);
}

void hci_tl_print_specific_event(const uint8_t *bytes, uint32_t length) {
    // bytes[0] is the H4 type byte.
    runtime::ByteReader rd(std::span<const uint8_t>(bytes, length));
    uint8_t code = 0;
    uint8_t len = 0;
    if (!rd.skip(1) || !rd.u8(code) || !rd.u8(len)) return;
    if (code == 0x0E) {
        uint16_t opcode = 0;
        if (!rd.skip(1) || !rd.u16le(opcode)) return;
        BT_LOGI("[HCI][C-->H] ACTION=RECV_CMD_COMPLETE_EVENT, CODE=0x0E, OPCODE=0x%04x, OGF=0x%x, OCF=0x%x\n",
                unsigned(opcode), unsigned(opcode >> 10), unsigned(opcode & 0x3FF));
    } else if (code == 0x0F) {
        uint8_t status = 0;
        uint16_t opcode = 0;
        if (!rd.u8(status) || !rd.skip(1) || !rd.u16le(opcode)) return;
        BT_LOGI("[HCI][C-->H] ACTION=RECV_CMD_STATUS_EVENT, CODE=0x0F, STATUS=0x%x, OPCODE=0x%04x\n", unsigned(status),
                unsigned(opcode));
    } else if (code == 0x3E) {
        uint8_t sub = 0;
        if (!rd.u8(sub)) return;
        BT_LOGI("[HCI][C-->H] ACTION=RECV_LE_META_EVENT, CODE=0x3E, SUB_EVENT_CODE=0x%x\n", unsigned(sub));
    } else {
        BT_LOGI("[HCI][C-->H] ACTION=RECV_OTHER_EVENT,CODE=0x%02x, LEN=%d\n", unsigned(code), int(len));
    }
}

void hci_tl_print_acl_rx_data(const uint8_t *bytes, uint32_t length) {
    if (length < 1) return;
    // The ACL packet behind the type byte.
    const uint8_t *acl = bytes + 1;
    const uint32_t n = length - 1;
    BT_LOGI("[HCI][C-->H] ACTION=RECV_ACL_DATA, LEN=%u\n", unsigned(n));
    if (n > g_max_acl_rx_print_len) return;
    // Keys travel in SMP PDUs (CID 6 on LE, 7 on BR/EDR) and may continue in
    // later fragments: those bytes are not printed.
    constexpr uint32_t kAclHeader = 4;
    constexpr uint32_t kSmpOpcodeAt = 8;
    constexpr uint16_t kPbContinuation = 0x1000;
    size_t masked_from = n;
    if (n >= 2) {
        const uint16_t handle = uint16_t(acl[0] | (acl[1] << 8));
        if ((handle & 0x3000) == kPbContinuation) {
            masked_from = kAclHeader;
        } else if (n >= kSmpOpcodeAt) {
            const uint16_t cid = uint16_t(acl[6] | (acl[7] << 8));
            if (cid == 6 || cid == 7) masked_from = kSmpOpcodeAt + 1;
        }
    }
    char text[4][3];
    for (uint32_t i = 0; i < n; i += 4) {
        const uint32_t k = n - i < 4 ? n - i : 4;
        for (uint32_t j = 0; j < k; ++j) {
            if (i + j >= masked_from) {
                std::memcpy(text[j], "**", 3);
            } else {
                static constexpr char kHex[] = "0123456789abcdef";
                text[j][0] = kHex[acl[i + j] >> 4];
                text[j][1] = kHex[acl[i + j] & 0x0F];
                text[j][2] = '\0';
            }
        }
        switch (k) {
            case 4: BT_LOGI("[HCI][C-->H] %s %s %s %s\n", text[0], text[1], text[2], text[3]); break;
            case 3: BT_LOGI("[HCI][C-->H] %s %s %s\n", text[0], text[1], text[2]); break;
            case 2: BT_LOGI("[HCI][C-->H] %s %s\n", text[0], text[1]); break;
            default: BT_LOGI("[HCI][C-->H] %s\n", text[0]); break;
        }
    }
}

}  // namespace le
