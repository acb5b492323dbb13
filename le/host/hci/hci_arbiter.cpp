// The LE advertising, scanning and initiating arbiter. Everything but the
// posting functions runs on the scheduler thread.
//
// One change at a time: a check starts at most one enable or disable (going
// idle from advertising and scanning queues both disables, as one change
// that ends when both outcomes are in); an outcome counts only while a
// change is under way, and only once (the enable rows see successes, the
// command-error row failures).
#include "hci/hci_arbiter.h"

#include <cstring>

#include "data/global_ram.h"
#include "hci/hci_addr.h"
#include "hci/hci_le_connect.h"
#include "hci/hci_link.h"
#include "hci/hci_local.h"
#include "hci/hci_remote.h"
#include "hci/hci_cbk.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "stack/ble_conf.h"

namespace le {

namespace {

constexpr uint8_t kReqEnable = 0, kReqType = 1, kReqLimited = 2, kReqKind = 3, kReqExtra = 4;
constexpr uint8_t kScanStart[kArbRequestLen] = {0, 1, 2, 1, 0};
constexpr uint8_t kLeExtAdvFeatureByte = 1, kLeExtAdvFeatureBit = 0x10;  // feature bit 12
constexpr uint8_t kLeExtScanFilterByte = 0, kLeExtScanFilterBit = 0x80;  // feature bit 7
constexpr uint16_t kOpSetAdvParams = 0x2006;
constexpr uint16_t kOpSetScanParams = 0x200B;
constexpr uint16_t kOpSetExtScanParams = 0x2041;
constexpr uint16_t kOpSetExtScanEnable = 0x2042;

// The "LESCAD" periods by kind.
constexpr uint32_t kLimitedAdvMs = 180000, kLimitedScanMs = 10239, kTimedAdvMs = 30000, kTimedScanMs = 30720;

uint8_t *adv_req(hci_local_t *local) { return local->le_arbiter + kArbAdvRequest; }
uint8_t *scan_req(hci_local_t *local) { return local->le_arbiter + kArbScanRequest; }

bool has_ext_adv(const hci_local_t *local) {
    return (local->le_features[kLeExtAdvFeatureByte] & kLeExtAdvFeatureBit) != 0;
}

bool state_bit(const hci_local_t *local, uint8_t bit) { return ((local->le_states[bit / 8] >> (bit % 8)) & 1) != 0; }

hci_acl_link_t *first_le_link(const hci_local_t *local, uint8_t state = 0) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return nullptr;
    for (auto *l = static_cast<hci_acl_link_t *>(ctx->links.first); l != nullptr;
         l = static_cast<hci_acl_link_t *>(list_next(l))) {
        if (l->local == local && l->type == kLinkLe && (state == 0 || l->state == state)) return l;
    }
    return nullptr;
}

void queue(hci_local_t *local, uint16_t opcode, const void *bytes, uint8_t size, uint8_t wire = 0) {
    void *p = new0fun(size);
    if (p == nullptr) return;
    std::memcpy(p, bytes, size);
    hci_cmd_send_internal_func(local, p, nullptr, uint32_t(opcode) | (uint32_t(wire != 0 ? wire : size) << 16));
}

// The own address type for advertising or scanning by a privacy switch.
uint8_t own_type(hci_local_t *local, uint32_t use_privacy) {
    return le_local_set_own_addr(local, use_privacy != 0 ? kOwnPrivate : kOwnConfigured, le_privacy(local), 0);
}

// The channel map from the context's channel classification; 7 when it
// selects none.
uint8_t channel_map() {
    const hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return 7;
    const uint8_t *c = ctx->chan_class;
    uint8_t map = 0;
    if ((c[10] & 0x01) != 0 && (c[0] & 0x03) == 0x03) map |= 1;
    if ((c[2] & 0x80) != 0 && (c[3] & 0x03) == 0x03) map |= 2;
    if ((c[9] & 0xE0) == 0xE0) map |= 4;
    return map != 0 ? map : 7;
}

// An enable of advertising (scanning false) or scanning, with its timer.
void enable(hci_local_t *local, bool scanning) {
    if (scanning) {
        le_set_scan_command(local, 1);
    } else {
        le_set_advertise_command(local, 1);
    }
    le_limited_scanadv(local, scanning ? 1 : 0);
}

// The advertising step: true when it started a change.
bool advertising_step(hci_local_t *local, hci_acl_link_t *link, uint8_t current, uint8_t target) {
    const bool wanted = (target & kArbWantAdv) != 0;
    const uint8_t type = adv_req(local)[kReqType];
    switch (current) {
        case kArbIdle:
            if (!wanted) {
                le_isa_set_op_report(local, kArbReportAdvRunning, 0);
                return false;
            }
            if (!le_isa_check_states(local, link, type, 0xFF)) {
                le_isa_set_op_report(local, kArbReportAdvRefused, 1);
                return false;
            }
            enable(local, false);
            return true;
        case kArbScanning:
            if (!wanted) {
                le_isa_set_op_report(local, kArbReportAdvRunning, 0);
                return false;
            }
            // Not allowed beside scanning: scanning stops, advertising
            // starts at the next check and scanning is then refused.
            if (le_isa_check_states(local, link, type, scan_req(local)[kReqType])) {
                enable(local, false);
            } else {
                le_isa_go_idle(local);
            }
            return true;
        case kArbAdvertising:
        case kArbAdvertisingScanning:
            if (wanted) {
                le_isa_set_op_report(local, kArbReportAdvRunning, 1);
                return false;
            }
            le_set_advertise_command(local, 0);
            return true;
        default: le_isa_set_op_report(local, kArbReportAdvRunning, 0); return false;
    }
}

void scanning_step(hci_local_t *local, hci_acl_link_t *link, uint8_t current, uint8_t target) {
    const bool wanted = (target & kArbWantScan) != 0;
    const uint8_t type = scan_req(local)[kReqType];
    switch (current) {
        case kArbIdle:
        case kArbAdvertising: {
            if (!wanted) {
                le_isa_set_op_report(local, kArbReportScanRunning, 0);
                return;
            }
            // Beside advertising, advertising keeps the controller when
            // the states forbid both.
            const uint8_t adv = current == kArbAdvertising ? adv_req(local)[kReqType] : 0xFF;
            if (le_isa_check_states(local, link, adv, type)) {
                enable(local, true);
            } else {
                le_isa_set_op_report(local, kArbReportScanRefused, 1);
            }
            return;
        }
        case kArbScanning:
        case kArbAdvertisingScanning:
            if (wanted) {
                le_isa_set_op_report(local, kArbReportScanRunning, 1);
            } else {
                le_set_scan_command(local, 0);
            }
            return;
        default: le_isa_set_op_report(local, kArbReportScanRunning, 0); return;
    }
}

template <typename T>
T *copy_of(const T *rec) {
    auto *p = static_cast<T *>(new0fun(sizeof(T)));
    if (p != nullptr) std::memcpy(p, rec, sizeof(T));
    return p;
}

void post_request(fsm_handler_t handler, const uint8_t (&req)[kArbRequestLen]) {
    auto *p = static_cast<uint8_t *>(new0fun(kArbRequestLen));
    if (p == nullptr) return;
    std::memcpy(p, req, kArbRequestLen);
    hci_post(handler, handler, p);
}

// A posted pending record replaces the controller's when it differs (then
// flag is set); otherwise, and without an instance, it is freed.
void take_pending(fsm_inst_t *inst, void *hci_local_t::*slot, void *rec, size_t size, uint32_t flag) {
    hci_local_t *local = inst != nullptr ? hci_local_find_by_id(0) : nullptr;
    if (local == nullptr || rec == nullptr || (local->*slot != nullptr && std::memcmp(local->*slot, rec, size) == 0)) {
        btos_free(rec);
        return;
    }
    btos_free(local->*slot);
    local->*slot = rec;
    local->flags |= flag;
}

}  // namespace

// ---- Posting -------------------------------------------------------------

void le_set_advertise(uint8_t enable, uint8_t type, uint8_t limited, uint8_t kind, uint8_t filter_policy) {
    post_request(lec_set_advertise, {enable, type, limited, kind, filter_policy});
}

void le_ext_set_advertise(const le_adv_params_t *params, uint8_t enable) {
    if (params != nullptr) {
        le_adv_params_t *p = copy_of(params);
        if (p != nullptr) hci_post(lec_set_adv_parameters, lec_set_adv_parameters, p);
    }
    le_set_advertise(enable, 0, 2, 0, 0);
}

void le_set_scan(uint8_t enable, uint8_t type, uint8_t limited, uint8_t kind) {
    post_request(lec_set_scan, {enable, type, limited, kind, 0});
}

void le_ext_set_scan(const le_scan_params_pending_t *params, const le_ext_scan_enable_t *enable_params,
                     uint8_t enable) {
    if (enable != 0) {
        if (params != nullptr) {
            le_scan_params_pending_t *p = copy_of(params);
            if (p != nullptr) hci_post(lec_set_scan_parameters, lec_set_scan_parameters, p);
        }
        if (enable_params != nullptr) {
            le_ext_scan_enable_t *p = copy_of(enable_params);
            if (p != nullptr) hci_post(lec_set_scan_enable_parameter, lec_set_scan_enable_parameter, p);
        }
    }
    le_set_scan(enable, params != nullptr ? params->type_1m : 1,
                enable_params != nullptr ? enable_params->filter_duplicates : 2, 0);
}

void lec_set_advertise(fsm_inst_t *inst, uint8_t, void *data) {
    auto *req = static_cast<uint8_t *>(data);
    if (inst == nullptr || req == nullptr) {
        btos_free(data);
        return;
    }
    hci_local_t *local = hci_local_find_by_id(0);
    const uint8_t en = req[kReqEnable];
    if (local == nullptr) {
        le_isa_set_op_report(nullptr, kArbReportAdvRefused, en);
    } else if (en != 0 && (req[kReqType] > 4 || req[kReqExtra] > 3)) {
        BT_LOGW("[HCI] le set advertise refused: type %u, filter policy %u\n", unsigned(req[kReqType]),
                unsigned(req[kReqExtra]));
        le_isa_set_op_report(local, kArbReportAdvRefused, en);
    } else if (en == 0) {
        le_isa_target(local, kArbDropAdv);
    } else {
        if (std::memcmp(adv_req(local), req, kArbRequestLen) != 0) {
            std::memcpy(adv_req(local), req, kArbRequestLen);
            local->flags |= kLocalAdvParamsDue;
        }
        le_isa_target(local, kArbWantAdv);
    }
    btos_free(data);
}

void lec_set_scan(fsm_inst_t *inst, uint8_t, void *data) {
    auto *req = static_cast<uint8_t *>(data);
    if (inst == nullptr || req == nullptr) {
        btos_free(data);
        return;
    }
    hci_local_t *local = hci_local_find_by_id(0);
    const uint8_t en = req[kReqEnable];
    if (local == nullptr) {
        le_isa_set_op_report(nullptr, kArbReportScanRefused, en);
    } else if (en != 0 && req[kReqType] > 1) {
        BT_LOGW("[HCI] le set scan refused: type %u\n", unsigned(req[kReqType]));
        le_isa_set_op_report(local, kArbReportScanRefused, en);
    } else if (en == 0) {
        le_isa_target(local, kArbDropScan);
    } else {
        uint8_t *stored = scan_req(local);
        if (std::memcmp(stored, req, kArbRequestLen) != 0) {
            stored[kReqEnable] = req[kReqEnable];
            stored[kReqExtra] = req[kReqExtra];
            local->flags |= kLocalScanRequestChanged;
        }
        while ((local->flags & kLocalScanRequestChanged) != 0) {
            local->flags &= ~kLocalScanRequestChanged;
            le_set_scan_parmeters(local, req[kReqType], req[kReqLimited], req[kReqKind]);
        }
        le_isa_target(local, kArbWantScan);
    }
    btos_free(data);
}

void lec_set_adv_parameters(fsm_inst_t *inst, uint8_t, void *data) {
    take_pending(inst, &hci_local_t::adv_params_pending, data, sizeof(le_adv_params_t), kLocalAdvParamsDue);
}

void lec_set_scan_parameters(fsm_inst_t *inst, uint8_t, void *data) {
    take_pending(inst, &hci_local_t::scan_params_pending, data, sizeof(le_scan_params_pending_t),
                 kLocalScanRequestChanged);
}

void lec_set_scan_enable_parameter(fsm_inst_t *inst, uint8_t, void *data) {
    hci_local_t *local = inst != nullptr ? hci_local_find_by_id(0) : nullptr;
    if (local != nullptr && data != nullptr) {
        std::memcpy(local->scan_enable_params, data, sizeof local->scan_enable_params);
    }
    btos_free(data);
}

// ---- The state machine ---------------------------------------------------

void le_isa_set_op_report(hci_local_t *, uint8_t operation, uint8_t value) {
    auto *rec = static_cast<uint8_t *>(new0fun(2));
    if (rec == nullptr) return;
    rec[0] = operation;
    rec[1] = value;
    hci_cbk(nullptr, nullptr, rec, 2, kKeyArbiterReport);
}

void le_isa_target(hci_local_t *local, uint8_t bits) {
    if (local == nullptr) return;
    uint8_t &target = local->le_arbiter[kArbTarget];
    if ((bits & kArbDropAdv) != 0) target &= uint8_t(~kArbWantAdv);
    if ((bits & kArbDropScan) != 0) target &= uint8_t(~kArbWantScan);
    target |= uint8_t(bits & (kArbWantAdv | kArbWantScan));
    le_isa_check(local);
}

bool le_isa_check_states(const hci_local_t *local, const hci_acl_link_t *link, uint8_t adv_type, uint8_t scan_type) {
    if (local == nullptr) return false;
    const bool adv = adv_type != 0xFF;
    const bool scan = scan_type != 0xFF;
    // Columns: ADV_IND, ADV_SCAN_IND, ADV_NONCONN_IND.
    auto column = [](uint8_t type) -> int {
        return type == 0 ? 0 : type == 2 ? 1 : type == 3 ? 2 : -1;
    };
    if (adv && scan) {
        if (link != nullptr) return false;
        static constexpr uint8_t kActive[3] = {14, 13, 12}, kPassive[3] = {10, 9, 8};
        const int c = column(adv_type);
        return c >= 0 && state_bit(local, scan_type != 0 ? kActive[c] : kPassive[c]);
    }
    if (link == nullptr) return true;
    const bool central = (link->flags & 0x02) != 0;
    if (adv) {
        static constexpr uint8_t kCentral[3] = {35, 19, 18}, kPeripheral[3] = {38, 21, 20};
        const int c = column(adv_type);
        return c >= 0 && state_bit(local, central ? kCentral[c] : kPeripheral[c]);
    }
    if (scan) {
        const uint8_t bit = central ? (scan_type != 0 ? 25 : 24) : (scan_type != 0 ? 27 : 26);
        return state_bit(local, bit);
    }
    return true;
}

void le_isa_check(hci_local_t *local) {
    if (local == nullptr) return;
    uint8_t &current = local->le_arbiter[kArbCurrent];
    if (current > kArbChangeAwaited) return;
    hci_acl_link_t *waiting = first_le_link(local, kLinkWaiting);
    if (waiting != nullptr) {
        if (current != kArbIdle) {
            le_isa_go_idle(local);
            return;
        }
        waiting->state = kLinkCreating;
        if (has_ext_adv(local)) {
            le_ext_connect(local, waiting);
        } else {
            le_connect(local, waiting);
        }
        return;
    }
    const uint8_t cur = current;
    const uint8_t target = local->le_arbiter[kArbTarget];
    hci_acl_link_t *link = first_le_link(local);
    if (advertising_step(local, link, cur, target)) return;
    scanning_step(local, link, cur, target);
}

void le_isa_go_idle(hci_local_t *local) {
    if (local == nullptr) return;
    uint8_t &current = local->le_arbiter[kArbCurrent];
    BT_LOGI("[HCI]le isa go idle local->leisa_cur = %02x\n", unsigned(current));
    switch (current) {
        case kArbScanning: le_set_scan_command(local, 0); break;
        case kArbAdvertising: le_set_advertise_command(local, 0); break;
        case kArbAdvertisingScanning:
            le_set_advertise_command(local, 0);
            le_set_scan_command(local, 0);
            current = kArbBothOff;
            local->flags &= ~kLocalOneOffOutcome;
            break;
        case kArbIdle:
        case kArbInitiating:
            le_isa_set_op_report(local, kArbReportAdvRunning, 0);
            le_isa_set_op_report(local, kArbReportScanRunning, 0);
            break;
        default: break;
    }
}

void le_isa_enable_result(hci_local_t *local, uint8_t success) {
    if (local == nullptr) return;
    uint8_t &current = local->le_arbiter[kArbCurrent];
    if (current <= kArbChangeAwaited) {
        BT_LOGI("[HCI] le isa result %u with no change under way\n", unsigned(success));
        return;
    }
    if (current == kArbBothOff && (local->flags & kLocalOneOffOutcome) == 0) {
        local->flags |= kLocalOneOffOutcome;  // the other outcome is awaited
        return;
    }
    local->flags &= ~kLocalOneOffOutcome;
    const bool enabling = (current & kArbEnabling) != 0;
    if (success != 0) {
        current &= 0x07;
        le_isa_check(local);
    } else if (enabling) {
        current = uint8_t((current >> 3) & 0x07);
    } else {
        current &= 0x07;  // a failed disable counts as done
    }
}

void le_isa_connect_complete(hci_local_t *local) {
    if (local == nullptr) return;
    uint8_t &current = local->le_arbiter[kArbCurrent];
    if (current == kArbInitiating || current == kArbAdvertising) {
        current = kArbIdle;
    } else if (current == kArbAdvertisingScanning) {
        current = kArbScanning;
    }
    local->le_arbiter[kArbExtAdv] = 0;
    le_isa_check(local);
}

// ---- Commands ------------------------------------------------------------

void le_set_advertise_command(hci_local_t *local, uint8_t enable) {
    if (local == nullptr) return;
    uint8_t &current = local->le_arbiter[kArbCurrent];
    if (enable != 0) {
        if (current == kArbIdle) current = kArbEnabling | (kArbIdle << 3) | kArbAdvertising;
        if (current == kArbScanning) current = kArbEnabling | (kArbScanning << 3) | kArbAdvertisingScanning;
        if ((local->flags & kLocalAdvParamsDue) != 0) {
            local->flags &= ~kLocalAdvParamsDue;
            const uint8_t *r = adv_req(local);
            le_set_advertising_parameters(local, r[kReqType], r[kReqLimited], r[kReqKind], r[kReqExtra]);
        }
    } else {
        if (current == kArbAdvertising) current = kArbDisabling | (kArbAdvertising << 3) | kArbIdle;
        if (current == kArbAdvertisingScanning) {
            current = kArbDisabling | (kArbAdvertisingScanning << 3) | kArbScanning;
        }
    }
    le_isa_set_op_report(local, kArbReportAdvEnableSent, enable);
    queue(local, kOpLeSetAdvertisingEnable, &enable, 1);
}

void le_set_scan_command_hook(hci_local_t *, uint8_t) {}

void le_set_scan_command(hci_local_t *local, uint8_t enable) {
    if (local == nullptr) return;
    le_isa_set_op_report(local, kArbReportScanEnableSent, enable);
    le_set_scan_command_hook(local, enable);
    if (has_ext_adv(local)) {
        le_ext_scan_enable_t rec{};
        std::memcpy(&rec, local->scan_enable_params, sizeof rec);
        rec.filter_duplicates = local->scan_enable_params[0];
        rec.enable = enable;
        queue(local, kOpSetExtScanEnable, &rec, sizeof rec);
    } else {
        const uint8_t rec[2] = {enable, 1};
        queue(local, kOpLeSetScanEnable, rec, sizeof rec);
    }
    uint8_t &current = local->le_arbiter[kArbCurrent];
    if (enable != 0) {
        hci_remote_set_to_die(kCapLe);
        if (current == kArbIdle) current = kArbEnabling | (kArbIdle << 3) | kArbScanning;
        if (current == kArbAdvertising) current = kArbEnabling | (kArbAdvertising << 3) | kArbAdvertisingScanning;
    } else {
        hci_remote_remove_unuse(nullptr);
        if (current == kArbScanning) current = kArbDisabling | (kArbScanning << 3) | kArbIdle;
        if (current == kArbAdvertisingScanning) {
            current = kArbDisabling | (kArbAdvertisingScanning << 3) | kArbAdvertising;
        }
    }
}

void le_set_advertising_parameters(hci_local_t *local, uint8_t type, uint8_t limited, uint8_t kind,
                                   uint8_t filter_policy) {
    le_set_advertising_parameters_core(local, nullptr, type, limited, kind, filter_policy);
}

void le_set_direct_advertising_parameters(hci_local_t *local, const bt_addr_t *peer, uint8_t type, uint8_t limited,
                                          uint8_t kind, uint8_t filter_policy) {
    le_set_advertising_parameters_core(local, peer, type, limited, kind, filter_policy);
}

void le_set_advertising_parameters_core(hci_local_t *local, const bt_addr_t *peer, uint8_t type, uint8_t limited,
                                        uint8_t kind, uint8_t filter_policy) {
    if (local == nullptr) return;
    if (limited == 1) {
        local->flags |= kLocalLimitedMode;
    } else {
        local->flags &= ~kLocalLimitedMode;
        if (kind == 2) {
            local->flags |= kLocalTimedGeneral;
        } else {
            local->flags &= ~kLocalTimedGeneral;
        }
    }
    auto *rec = static_cast<le_adv_params_t *>(local->adv_params_pending);
    local->adv_params_pending = nullptr;
    if (rec == nullptr) {
        rec = static_cast<le_adv_params_t *>(new0fun(sizeof(le_adv_params_t)));
        if (rec == nullptr) return;
        rec->interval_min = kind == 1 ? 1600 : type != 0 ? 160 : 48;
        rec->interval_max = kind == 1 ? 1920 : type != 0 ? 160 : 96;
        rec->type = type;
        if ((type == 1 || type == 4) && peer != nullptr) {
            rec->peer_addr_type = uint8_t(peer->type & 1);  // identity types 2 and 3 as 0 and 1
            std::memcpy(rec->peer_addr, peer->addr, 6);
        }
        rec->channel_map = channel_map();
        rec->filter_policy = filter_policy;
    }
    rec->own_addr_type = own_type(local, g_config_le_slave_use_privacy);
    le_isa_go_idle(local);
    hci_cmd_send_internal_func(local, rec, nullptr, uint32_t(kOpSetAdvParams) | (uint32_t(sizeof(le_adv_params_t)) << 16));
}

void le_set_scan_parmeters(hci_local_t *local, uint8_t type, uint8_t limited, uint8_t kind) {
    if (local == nullptr) return;
    uint8_t *r = scan_req(local);
    r[kReqType] = type;
    r[kReqLimited] = limited;
    r[kReqKind] = kind;
    le_isa_target(local, kArbDropScan);
    le_local_set_own_addr_by_type(g_config_gap_use_static_addr);
    const uint8_t own = own_type(local, g_config_le_master_use_privacy);
    le_scan_params_pending_t p{};
    auto *pending = static_cast<le_scan_params_pending_t *>(local->scan_params_pending);
    if (pending != nullptr) {
        p = *pending;
        btos_free(pending);
        local->scan_params_pending = nullptr;
        local->flags &= ~(kLocalLimitedMode | kLocalTimedGeneral);
    } else {
        p.filter_policy = (local->le_features[kLeExtScanFilterByte] & kLeExtScanFilterBit) != 0 ? 2 : 0;
        p.phys = 1;
        p.type_1m = type;
        local->flags &= ~(kLocalLimitedMode | kLocalTimedGeneral);
        if (limited == 1) {
            p.interval_1m = p.window_1m = 17;
            local->flags |= kLocalLimitedMode;
        } else if (kind == 2) {
            p.interval_1m = p.window_1m = 48;
            local->flags |= kLocalTimedGeneral;
        } else if (kind == 1) {
            p.interval_1m = 2048;
            p.window_1m = 17;
        } else {
            p.interval_1m = p.window_1m = 48;
        }
    }
    if (has_ext_adv(local)) {
        // {own type, filter policy, PHYs, then per PHY {type, u16 interval,
        // u16 window}}: u16 fields at odd offsets, built as bytes.
        uint8_t b[13] = {own, p.filter_policy, uint8_t(p.phys & 0x05)};
        uint8_t n = 3;
        auto phy = [&](uint8_t t, uint16_t interval, uint16_t window) {
            const uint8_t e[5] = {t, uint8_t(interval), uint8_t(interval >> 8), uint8_t(window),
                                  uint8_t(window >> 8)};
            std::memcpy(b + n, e, sizeof e);
            n = uint8_t(n + sizeof e);
        };
        if ((p.phys & 0x01) != 0) phy(p.type_1m, p.interval_1m, p.window_1m);
        if ((p.phys & 0x04) != 0) phy(p.type_coded, p.interval_coded, p.window_coded);
        queue(local, kOpSetExtScanParams, b, n);
    } else {
        const le_scan_params_t rec{p.type_1m, p.interval_1m, p.window_1m, own, p.filter_policy};
        queue(local, kOpSetScanParams, &rec, sizeof rec);
    }
}

void le_limited_scanadv(hci_local_t *local, uint8_t scanning) {
    if (local == nullptr) return;
    uint8_t kind = 0;
    uint32_t period = 0;
    if ((local->flags & kLocalLimitedMode) != 0) {
        kind = scanning != 0 ? kTimerLimitedScanEnd : kTimerLimitedAdvEnd;
        period = scanning != 0 ? kLimitedScanMs : kLimitedAdvMs;
    } else if ((local->flags & kLocalTimedGeneral) != 0) {
        kind = scanning != 0 ? kTimerTimedScanEnd : kTimerTimedAdvEnd;
        period = scanning != 0 ? kTimedScanMs : kTimedAdvMs;
    }
    if (kind != 0) hci_local_start_timer(local, "LESCAD", period, 0, kind, 0);
}

void le_isa_timer_expired(hci_local_t *local, uint8_t kind) {
    if (local == nullptr) return;
    const uint8_t *adv = adv_req(local);
    const uint8_t *scan = scan_req(local);
    switch (kind) {
        case kTimerLimitedAdvEnd:
            if (adv[kReqLimited] == 1) le_isa_target(local, kArbDropAdv);
            break;
        case kTimerLimitedScanEnd:
            if (scan[kReqLimited] == 1) le_isa_target(local, kArbDropScan);
            break;
        case kTimerTimedAdvEnd:
            if (adv[kReqLimited] != 1 && adv[kReqKind] == 2) {
                // Undirected connectable at 1600-1920, without time limit.
                const uint8_t slow[kArbRequestLen] = {1, 0, 0, 1, adv[kReqExtra]};
                std::memcpy(adv_req(local), slow, sizeof slow);
                local->flags |= kLocalAdvParamsDue;
                le_isa_target(local, kArbDropAdv);
                le_isa_target(local, kArbWantAdv);
            }
            break;
        case kTimerTimedScanEnd:
            if (scan[kReqLimited] != 1 && scan[kReqKind] == 2) {
                le_set_scan_parmeters(local, 1, 0, 1);  // active, 2048/17
                le_isa_target(local, kArbWantScan);
            }
            break;
        default: break;
    }
}

void le_isa_reset(hci_local_t *local) {
    if (local == nullptr) return;
    uint8_t *a = local->le_arbiter;
    const uint8_t current = a[kArbCurrent];
    // What the controller may have been doing: the state, or either end of
    // a change under way (0x60 both).
    auto ran = [current](uint8_t a_state, uint8_t b_state) {
        auto is = [&](uint8_t s) { return s == a_state || s == b_state; };
        if (current <= kArbChangeAwaited) return is(current);
        return current == kArbBothOff || is(uint8_t(current & 0x07)) || is(uint8_t((current >> 3) & 0x07));
    };
    const bool advertising = ran(kArbAdvertising, kArbAdvertisingScanning);
    const bool scanning = ran(kArbScanning, kArbAdvertisingScanning);
    a[kArbTarget] = 0;
    a[kArbCurrent] = kArbIdle;
    local->flags &= ~kLocalOneOffOutcome;
    a[kArbExtAdv] = 0;
    std::memset(adv_req(local), 0, kArbRequestLen);
    std::memcpy(scan_req(local), kScanStart, kArbRequestLen);
    if (advertising) le_isa_set_op_report(local, kArbReportAdvRunning, 0);
    if (scanning) le_isa_set_op_report(local, kArbReportScanRunning, 0);
}

void le_isa_free(hci_local_t *local) {
    if (local == nullptr) return;
    btos_free(local->adv_params_pending);
    btos_free(local->scan_params_pending);
    local->adv_params_pending = nullptr;
    local->scan_params_pending = nullptr;
}

void hci_op_le_set_scan_advertise_enable(hci_local_t *local, void *data, uint32_t length) {
    // Failures reach the arbiter once, through the command-error row; an
    // error record (4 bytes or more) seen here is left to it. A non-zero
    // status in a shorter record is one the core passes as a success
    // (Connection Already Exists): the enable did not happen.
    if (local == nullptr || data == nullptr || length < 1) return;
    const uint8_t status = static_cast<const uint8_t *>(data)[0];
    if (status == 0) {
        le_isa_enable_result(local, 1);
    } else if (length < sizeof(hci_command_error_t)) {
        le_isa_enable_result(local, 0);
    }
}

}  // namespace le
