// Security manager authentication: the T node's commitment, the swap of the
// randoms, the DH key and the link key, and the DHKey check values that bind
// the DH key, both randoms, both addresses and the negotiated parameters.
//
// Secrets: the DH key and the link key stay in the record (wiped when it is
// freed), the intermediate values on the stack or in work blocks that are
// wiped before release, and no log line carries one. Received check values
// and the commitment are compared in constant time.
#include "sm/nox_sm_auth.h"

#include <array>
#include <span>

#include "bounds_checked.h"
#include "crypto/smp_aes_comm.h"
#include "crypto/smp_ecc_reserv.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "sm/nox_sm.h"
#include "sm/nox_sm_key.h"
#include "sm/nox_sm_pairing.h"
#include "tm/nox_tm.h"

namespace {

constexpr size_t kValueLen = NOX_SM_NODE_VALUE_LEN;
constexpr uint32_t kConfirmMsgLen = 128;  // both public keys
constexpr uint16_t kRandomBits = 128;

using PacketPtr = runtime::BtosPtr<nox_sm_packet_t>;

bool is_t_node(const nox_secu_link_t *rec) { return rec->device_link != nullptr && rec->device_link->role != 0; }

uint16_t handle_of(const nox_secu_link_t *rec) {
    return rec->device_link != nullptr ? rec->device_link->conn_handle : 0xFFFF;
}

// A 16-byte value on the stack, wiped whatever way the scope ends.
struct StackValue {
    std::array<uint8_t, kValueLen> bytes{};
    ~StackValue() { memset_s(bytes.data(), bytes.size(), 0, bytes.size()); }
};

// Equal without an early exit: how far two values agree is not told by the
// time the comparison takes.
bool same_value(const uint8_t *a, const uint8_t *b) {
    uint8_t diff = 0;
    for (size_t i = 0; i < kValueLen; ++i) diff = uint8_t(diff | (a[i] ^ b[i]));
    return diff == 0;
}

bool all_zero(const uint8_t *p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) acc = uint8_t(acc | p[i]);
    return acc == 0;
}

// A work value of a node: the old one is wiped and freed before a new one
// takes its place, so no block is ever lost. Null without memory.
uint8_t *renew_value(uint8_t *&slot) {
    nox_sm_node_value_free(&slot);
    slot = static_cast<uint8_t *>(btos_new(kValueLen));
    if (slot != nullptr) memset_s(slot, kValueLen, 0, kValueLen);
    return slot;
}

void send(nox_sm_packet_t *packet) { (void)nox_tm_controller_data_send(packet); }

// The check value of one side: the G node's from its random, the T node's
// from its own; always the G node's address first.
uint32_t check_value(nox_secu_link_t *rec, bool of_g_node, uint8_t out[16]) {
    uint8_t g[6] = {}, t[6] = {};
    if (const uint32_t rc = nox_sm_link_addresses(rec, g, t); rc != NOX_OK) return rc;
    const uint8_t *random = of_g_node ? rec->gnode.random : rec->tnode.random;
    return nox_sm_dhkey_confirm_code_key_generate(random, rec, g, t, out);
}

}  // namespace

extern "C" {

uint32_t nox_sm_confirm_number_generator(uint8_t method, const uint8_t random[16], const uint8_t *unused,
                                         const nox_secu_link_t *record, uint8_t out[16]) {
    (void)unused;
    if (method >= 5) return NOX_OK;
    if (random == nullptr || record == nullptr || out == nullptr) return NOX_ERR_NULL;
    runtime::BtosPtr<uint8_t> msg(static_cast<uint8_t *>(btos_new(kConfirmMsgLen)));
    if (!msg) return NOX_ERR_NO_MEMORY;
    if (memcpy_s(msg.get(), kConfirmMsgLen, record->gnode.public_key, sizeof record->gnode.public_key) != 0 ||
        memcpy_s(msg.get() + 64, kConfirmMsgLen - 64, record->tnode.public_key, sizeof record->tnode.public_key) != 0)
        return NOX_ERR_COPY;
    smp_cmac_reverse(random, msg.get(), kConfirmMsgLen, out, 0);
    return NOX_OK;
}

uint32_t nox_sm_authentication_sdu_send(uint8_t row, nox_secu_link_t *record) {
    PacketPtr p(nox_sm_packet_new(row, record));
    if (!p) {
        BT_LOGE("[NOX SM] authentication sdu new failed.\n");
        return NOX_ERR_NO_MEMORY;
    }
    const uint8_t *value = nullptr;
    if (row == NOX_SM_ROW_CONFIRM) value = record->tnode.confirm;
    if (row == NOX_SM_ROW_G_RANDOM) value = record->gnode.random;
    if (row == NOX_SM_ROW_T_RANDOM) value = record->tnode.random;
    if (value == nullptr || memcpy_s(p->payload, p->payload_len, value, kValueLen) != 0) {
        BT_LOGE("[NOX SM] authentication pdu send memcpy failed\n");
        p.reset();
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return NOX_ERR_COPY;
    }
    const uint16_t opcode = p->opcode;
    nox_sm_timer_link_restart(record);
    send(p.release());
    BT_LOGI("[NOX SM] authentication pdu send, opcode 0x%04x.\n", unsigned(opcode));
    return NOX_OK;
}

void nox_sm_authentication_start_t_node(nox_secu_link_t *record) {
    if (record == nullptr || record->method > 1) return;
    smp_rand(record->tnode.random, kRandomBits);
    uint8_t *confirm = renew_value(record->tnode.confirm);
    if (confirm == nullptr) {
        BT_LOGE("[NOX SM] confirm code new failed\n");
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    const uint32_t rc = nox_sm_confirm_number_generator(0, record->tnode.random, nullptr, record, confirm);
    if (rc != NOX_OK) {
        BT_LOGE("[NOX SM] confirm number generate failed, reason: 0x%x.\n", unsigned(rc));
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    // A failed copy has ended the pairing; without memory the PDU is lost
    // and the link timer ends it.
    if (nox_sm_authentication_sdu_send(NOX_SM_ROW_CONFIRM, record) == NOX_ERR_COPY) return;
    record->wait = NOX_SM_ROW_G_RANDOM;
    nox_sm_node_value_free(&record->tnode.confirm);
}

void nox_sm_authentication_start_g_node(nox_secu_link_t *record) {
    if (record == nullptr || record->method > 1) return;
    record->wait = NOX_SM_ROW_CONFIRM;
    smp_rand(record->gnode.random, kRandomBits);
}

void nox_sm_authentication_procedure(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record) {
    if (payload == nullptr || record == nullptr) return;
    const uint8_t st = record->status;
    if (st < NOX_SM_STATE_AUTH || st >= NOX_SM_STATE_PAIRED) {
        BT_LOGW("[NOX SM] authentication procedure status wrong, status: 0x%x.\n", st);
        record->status = st < NOX_SM_STATE_AUTH ? NOX_SM_STATE_IDLE : NOX_SM_STATE_PAIRED;
        return;
    }
    BT_LOGI("[NOX SM] nox sm authentication procedure in, method: 0x%x.\n", record->method);
    if (opcode == NOX_SM_OP_G_DHKEY_CHECK || opcode == NOX_SM_OP_T_DHKEY_CHECK) {
        nox_sm_dhkey_check_recv(opcode, payload, record);
        return;
    }
    if (record->method == 1) nox_sm_authentication_recv_no_entry(opcode, payload, record);
}

void nox_sm_authentication_recv_number_compare(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record) {
    (void)opcode;
    (void)payload;
    (void)record;
}

void nox_sm_authentication_recv_no_entry(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record) {
    const bool t_node = is_t_node(record);
    if (opcode == NOX_SM_OP_CONFIRM && !t_node) {
        uint8_t *kept = renew_value(record->tnode.confirm);
        if (kept == nullptr || memcpy_s(kept, kValueLen, payload, kValueLen) != 0) {
            BT_LOGE("[NOX SM] authentication recv no entry memcpy failed\n");
            nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
            return;
        }
        if (nox_sm_authentication_sdu_send(NOX_SM_ROW_G_RANDOM, record) == NOX_ERR_COPY) return;
        record->wait = NOX_SM_ROW_T_RANDOM;
    } else if (opcode == NOX_SM_OP_G_RANDOM && t_node) {
        if (memcpy_s(record->gnode.random, sizeof record->gnode.random, payload, kValueLen) != 0) {
            BT_LOGE("[NOX SM] authentication recv no entry memcpy failed\n");
            nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
            return;
        }
        if (nox_sm_authentication_sdu_send(NOX_SM_ROW_T_RANDOM, record) == NOX_ERR_COPY) return;
        // Expected from now on; a failing DHKey step sets it back.
        record->wait = NOX_SM_ROW_G_DHKEY_CHECK;
        nox_sm_dhkey_check(record);
    } else if (opcode == NOX_SM_OP_T_RANDOM && !t_node) {
        if (memcpy_s(record->tnode.random, sizeof record->tnode.random, payload, kValueLen) != 0) {
            BT_LOGE("[NOX SM] authentication recv no entry memcpy failed\n");
            nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
            return;
        }
        StackValue expected;
        const uint32_t rc =
            nox_sm_confirm_number_generator(0, record->tnode.random, nullptr, record, expected.bytes.data());
        if (rc != NOX_OK || record->tnode.confirm == nullptr ||
            !same_value(expected.bytes.data(), record->tnode.confirm)) {
            BT_LOGE("[NOX SM] T confirm value inconsistent, link: 0x%04x.\n", unsigned(handle_of(record)));
            nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_CHECK);
            return;
        }
        record->wait = NOX_SM_ROW_T_DHKEY_CHECK;
        nox_sm_dhkey_check(record);
    } else {
        // Only the row the record expects gets here, and each row belongs to
        // one role.
        BT_LOGW("[NOX SM] authentication pdu 0x%04x not for this role\n", unsigned(opcode));
    }
}

void nox_sm_dhkey_check(nox_secu_link_t *record) {
    const uint8_t *peer_key = is_t_node(record) ? record->gnode.public_key : record->tnode.public_key;
    // The key service leaves its output unwritten when it cannot compute: a
    // key still all zero afterwards is no DH key (a real one is all zero with
    // a probability of 2^-256), and no key may be derived from it.
    memset_s(record->dhkey, sizeof record->dhkey, 0, sizeof record->dhkey);
    smp_ecdh_dh_key_reserv(record->private_key, peer_key, record->dhkey);
    if (all_zero(record->dhkey, sizeof record->dhkey)) {
        BT_LOGE("[NOX SM] dhkey compute fail\n");
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    const uint32_t rc = nox_sm_link_key_generate(record, record->link_key);
    if (rc != NOX_OK) {
        BT_LOGE("[NOX SM] link key general fail, errcode: 0x%x\n", unsigned(rc));
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    if (is_t_node(record)) return;
    PacketPtr p(nox_sm_packet_new(NOX_SM_ROW_G_DHKEY_CHECK, record));
    if (!p) {
        // The pairing stays where it is until the link timer ends it.
        BT_LOGE("[NOX SM] link key general malloc buff fail.\n");
        return;
    }
    if (const uint32_t code_rc = check_value(record, true, p->payload); code_rc != NOX_OK) {
        BT_LOGE("[NOX SM] DHKey confirm code general fail, errcode: 0x%x\n", unsigned(code_rc));
        p.reset();
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    nox_sm_timer_link_restart(record);
    send(p.release());
}

void nox_sm_dhkey_check_recv(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record) {
    const bool t_node = is_t_node(record);
    if ((opcode == NOX_SM_OP_G_DHKEY_CHECK) != t_node) {
        BT_LOGW("[NOX SM] authentication pdu 0x%04x not for this role\n", unsigned(opcode));
        return;
    }
    // The value the peer must have sent: the G node's at the T node, the T
    // node's at the G node.
    StackValue expected;
    if (const uint32_t rc = check_value(record, t_node, expected.bytes.data()); rc != NOX_OK) {
        BT_LOGE("[NOX SM] DHKey confirm code general fail, errcode: 0x%x\n", unsigned(rc));
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    if (!same_value(expected.bytes.data(), payload)) {
        if (t_node) {
            BT_LOGE("[NOX SM] G DHKey authenticode inconsistent, link: 0x%04x.\n", unsigned(handle_of(record)));
        } else {
            BT_LOGE("[NOX SM] T DHKey authenticode inconsistent, link: 0x%04x.\n", unsigned(handle_of(record)));
        }
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_CHECK);
        return;
    }
    if (!t_node) {
        record->status = NOX_SM_STATE_PAIRED;
        record->auth_this_link = 1;
        record->wait = NOX_SM_ROW_PAIRING_START;
        nox_sm_link_temp_var_free(record);
        nox_sm_authentication_succeed_cbk(record);
        (void)nox_sm_enable_encryption(record);
        return;
    }
    PacketPtr p(nox_sm_packet_new(NOX_SM_ROW_T_DHKEY_CHECK, record));
    if (!p) {
        BT_LOGE("[NOX SM] G DHKey authenticode malloc failed.\n");
        return;
    }
    if (const uint32_t rc = check_value(record, false, p->payload); rc != NOX_OK) {
        BT_LOGE("[NOX SM] DHKey confirm code general fail, errcode: 0x%x\n", unsigned(rc));
        p.reset();
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    nox_sm_link_temp_var_free(record);
    record->status = NOX_SM_STATE_PAIRED;
    record->auth_this_link = 1;
    record->wait = NOX_SM_ROW_PAIRING_REQ;
    nox_sm_timer_link_restart(record);
    send(p.release());
    nox_sm_authentication_succeed_cbk(record);
}

void nox_sm_authentication_succeed_cbk(const nox_secu_link_t *record) {
    nox_sm_auth_result_t ev{};
    ev.conn_handle = record->device_link != nullptr ? record->device_link->conn_handle : 0;
    memcpy_s(ev.peer.addr, sizeof ev.peer.addr, record->peer_addr.addr, sizeof record->peer_addr.addr);
    ev.status = 0;
    memcpy_s(ev.link_key, sizeof ev.link_key, record->link_key, sizeof record->link_key);
    ev.crypt = record->algo[0];
    ev.key_deriv = record->algo[2];
    ev.integr_chk = record->integr_chk;
    ev.bond = record->bond;
    nox_sm_exter_cbk(2, &ev);
    memset_s(&ev, sizeof ev, 0, sizeof ev);
}

}  // extern "C"
