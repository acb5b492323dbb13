// Security manager pairing phase: the PDU table, the pairing-phase PDUs and
// the fail PDU, the receive path, the negotiation and the public keys. A
// peer's public key is used only after it passed the curve check in this
// pairing: it is checked before it is copied into the record, and only state
// 2, which follows the check, leads to the DH key.
#include "sm/nox_sm_pairing.h"

#include <algorithm>
#include <span>

#include "bounds_checked.h"
#include "crypto/smp_ecc_reserv.h"
#include "data/buff.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "nox_protocol.h"
#include "sm/nox_sm.h"
#include "sm/nox_sm_auth.h"
#include "sm/nox_sm_key.h"
#include "tm/nox_tm.h"

extern "C" {

// Runs the pairing exchange up to authentication. The table maps an opcode to its exact payload
// length and handler, and its index is the row number used to build packets and to name the
// awaited PDU, so entries must keep the order of the row constants. A received packet passes the
// length check, the wait check and the state check before its handler runs. The G node sends
// request and confirm, the T node response and initial information; negotiation on both sides
// fills the record. A failure goes through one teardown that re-arms wait for the next attempt.
const nox_sm_cmd_t nox_sm_cmd_list[NOX_SM_ROWS] = {
    {NOX_SM_OP_PAIRING_START, 1, nox_sm_pairing_start_recv},
    {NOX_SM_OP_PAIRING_REQ, NOX_SM_PARAMS_LEN, nox_sm_pairing_req_recv},
    {NOX_SM_OP_PAIRING_RSP, NOX_SM_PARAMS_LEN, nox_sm_pairing_rsp_recv},
    {NOX_SM_OP_PAIRING_CFM, NOX_SM_CFM_LEN, nox_sm_pairing_cfm_recv},
    {NOX_SM_OP_PAIRING_INIT_INFO, NOX_SM_PUBLIC_KEY_LEN, nox_sm_pairing_init_info_recv},
    {0x0138, 16, nullptr},
    {0x0139, 16, nullptr},
    {0x013A, 16, nullptr},
    {0x013B, 32, nullptr},
    {0x013C, 32, nullptr},
    {0x013D, 32, nullptr},
    {0x013E, 32, nullptr},
    {0x013F, 16, nullptr},
    {0x0140, 16, nullptr},
    {0x0141, 16, nullptr},
    {0x0142, 16, nullptr},
    {0x0004, 23, nullptr},
    {0x0005, 20, nullptr},
    {0x0006, 0, nullptr},
    {0x0007, 0, nullptr},
    {0x0008, 0, nullptr},
    {0x0009, 0, nullptr},
    {0x0143, 17, nullptr},
    {0x0144, 17, nullptr},
    {0x0145, 7, nullptr},
    {0x0146, 7, nullptr},
    {NOX_SM_OP_FAIL, 1, nullptr},
};

}  // extern "C"

namespace {

// Method matrix: row the T node's io_ability, column the G node's.
constexpr uint8_t kMethod[5][5] = {
    {1, 1, 2, 1, 2}, {1, 0, 2, 1, 0}, {2, 2, 3, 1, 3}, {1, 1, 1, 1, 1}, {2, 0, 3, 1, 3},
};

// Keeps the low four bits: flags 0x1D go out as 0x0D.
constexpr uint8_t kFlagsMask = 0x0F;  // bonding, MITM, further requirement

// A record without a device link counts as a G node.
bool is_t_node(const nox_secu_link_t *rec) { return rec->device_link != nullptr && rec->device_link->role != 0; }

// A pairing runs on this connection: from its start to the check values,
// and at a T node that has reported success until the link is encrypted (its
// G node may still refuse the T node's check value).
bool pairing_on_this_link(const nox_secu_link_t *rec) {
    // The range test relies on the numeric order of the states: everything from the start of
    // pairing up to, but not including, paired counts as running.
    if (rec->status >= NOX_SM_STATE_PAIRING && rec->status < NOX_SM_STATE_PAIRED) return true;
    return rec->status == NOX_SM_STATE_PAIRED && rec->auth_this_link != 0;
}

// Takes bit 2 as 0 or 1: flags 0x0D give 1, flags 0x03 give 0.
uint8_t mitm(uint8_t flags) { return uint8_t((flags >> 2) & 1u); }

// The local parameters of one pairing step; false (logged) while no stack.
bool snapshot(nox_sm_security_params_t &out) {
    // The step works on this copy from start to finish, so the values it sends and the values it
    // negotiates with are the same.
    if (nox_sm_get_security_params(&out) == NOX_OK) return true;
    BT_LOGE("[NOX SM] no security params\n");
    return false;
}

// Event 0: the pairing has started with the negotiated bonding.
void raise_pairing_started(const nox_secu_link_t *rec) {
    nox_sm_pair_status_t ev{};
    // Handle 0 stands in when the record has no device link.
    ev.conn_handle = rec->device_link != nullptr ? rec->device_link->conn_handle : 0;
    ev.status = rec->bond;
    nox_sm_exter_cbk(0, &ev);
}

// The result is dropped, so a caller does not learn of a failed send. Callers hand over a released
// pointer and must not touch the packet afterwards.
void send(nox_sm_packet_t *packet) { (void)nox_tm_controller_data_send(packet); }

using PacketPtr = runtime::BtosPtr<nox_sm_packet_t>;

PacketPtr new_packet(uint8_t row, const nox_secu_link_t *rec) { return PacketPtr(nox_sm_packet_new(row, rec)); }

}  // namespace

extern "C" {

// Allocates the packet head plus the row's payload length and fills in handle, opcode and length,
// so callers write just the payload. A null return can mean a bad row, a missing record or link,
// or no memory; callers treat them alike. The caller owns the block.
nox_sm_packet_t *nox_sm_packet_new(uint8_t row, const nox_secu_link_t *record) {
    if (row >= NOX_SM_ROWS || record == nullptr || record->device_link == nullptr) return nullptr;
    const nox_sm_cmd_t &r = nox_sm_cmd_list[row];
    const uint32_t size = NOX_SM_PACKET_HEAD + r.len;
    auto *p = static_cast<nox_sm_packet_t *>(btos_new(size));
    if (p == nullptr) {
        BT_LOGE("[NOX SM] new sm packet failed\n");
        return nullptr;
    }
    // Zero-filled: no byte of an earlier heap block can reach the peer.
    memset_s(p, size, 0, size);
    p->conn_handle = record->device_link->conn_handle;
    p->opcode = r.opcode;
    // The cast keeps the low 8 bits, so a table length above 255 would announce a wrong size.
    p->payload_len = uint8_t(r.len);
    return p;
}

// Lays out the ten parameter bytes shared by request and response: io 0, oob 1, flags 2, key size
// 3, options 4, algorithm masks 5 to 8, psk 9. The receiving side reads them by these fixed
// offsets, so the write order must not change.
void nox_sm_pairing_commom_sdu(const nox_sm_security_params_t *local, uint8_t out[NOX_SM_PARAMS_LEN]) {
    if (local == nullptr || out == nullptr) return;
    runtime::ByteWriter w(std::span<uint8_t>(out, NOX_SM_PARAMS_LEN));
    w.u8(local->io_ability);
    w.u8(local->oob_flag);
    w.u8(uint8_t(local->flags & kFlagsMask));
    w.u8(local->key_size);
    // Packs two switches into one byte: option0 = 1 and option1 = 1 give 3, option1 alone gives 2.
    // The peer's parameter check accepts nothing above 3.
    w.u8(uint8_t((local->option0 & 1u) | ((local->option1 & 1u) << 1)));
    w.bytes(local->algo_mask);
    w.u8(local->psk_flag);
    BT_LOGI("[NOX SM] io_ability: %d, oob_flag %d, psk_flag: %d\n", out[0], out[1], out[9]);
}

// Sends the start PDU without touching the record's state, wait or timer. A missing record or link
// is also reported as no memory, and local must not be null.
uint32_t nox_sm_pairing_start_send(nox_secu_link_t *record, const nox_sm_security_params_t *local) {
    PacketPtr p = new_packet(NOX_SM_ROW_PAIRING_START, record);
    if (!p) {
        BT_LOGE("[NOX SM] sm start pairing malloc buff fail.\n");
        return NOX_ERR_NO_MEMORY;
    }
    p->payload[0] = uint8_t(local->flags & kFlagsMask);
    send(p.release());
    return NOX_OK;
}

// Entry for a link without a bond. The G node goes straight to the request; the T node can't send
// one, so it sends a start PDU that makes its G node do so.
void nox_sm_pairing_start_unpaired(nox_secu_link_t *record) {
    if (record == nullptr || record->device_link == nullptr) return;
    BT_LOGI("[NOX SM] pairing start, role: 0x%x.\n", record->device_link->role);
    nox_sm_security_params_t local{};
    // Leaves before any state is changed, so a missing stack does not strand the record in
    // pairing.
    if (!snapshot(local)) return;
    record->status = NOX_SM_STATE_PAIRING;
    // The keys must be in the record before the exchange, as confirm and initial information copy
    // the public key from it.
    nox_sm_generate_pub_pri_keys(record);
    if (!is_t_node(record)) {
        nox_sm_pairing_req(record, &local);
        return;
    }
    BT_LOGI("[NOX SM] sm start pairing.\n");
    PacketPtr p = new_packet(NOX_SM_ROW_PAIRING_START, record);
    if (!p) {
        BT_LOGE("[NOX SM] sm start pairing malloc buff fail.\n");
        return;
    }
    p->payload[0] = uint8_t(local.flags & kFlagsMask);
    nox_sm_timer_link_restart(record);
    send(p.release());
}

void nox_sm_pairing_start_paired_t_node(nox_secu_link_t *record) {
    if (record == nullptr || record->device_link == nullptr) return;
    BT_LOGI("[NOX SM] pairing start, role: 0x%x.\n", record->device_link->role);
    nox_sm_security_params_t local{};
    if (!snapshot(local)) return;
    // The G node starts encryption; the record stays paired to answer the
    // controller's key request.
    (void)nox_sm_pairing_start_send(record, &local);
}

// Opens the negotiation from the G node, both for a local start and in answer to the T node's
// start PDU.
void nox_sm_pairing_req(nox_secu_link_t *record, const nox_sm_security_params_t *local) {
    BT_LOGI("[NOX SM] sm pairing request.\n");
    PacketPtr p = new_packet(NOX_SM_ROW_PAIRING_REQ, record);
    if (!p) {
        BT_LOGE("[NOX SM] sm pairing request malloc buff fail.\n");
        return;
    }
    nox_sm_pairing_commom_sdu(local, p->payload);
    nox_sm_timer_link_restart(record);
    send(p.release());
    // Set once a request has gone out; the receive path refuses a response while wait names
    // another row.
    record->wait = NOX_SM_ROW_PAIRING_RSP;
}

// Offers the T node's own parameters, not the negotiated result. Each side runs the negotiation
// itself, and the confirm then compares the outcome.
void nox_sm_pairing_rsp(nox_secu_link_t *record, const nox_sm_security_params_t *local) {
    BT_LOGI("[NOX SM] sm pairing response.\n");
    PacketPtr p = new_packet(NOX_SM_ROW_PAIRING_RSP, record);
    if (!p) {
        BT_LOGE("[NOX SM] sm pairing response malloc buff fail.\n");
        return;
    }
    nox_sm_pairing_commom_sdu(local, p->payload);
    nox_sm_timer_link_restart(record);
    send(p.release());
}

// Sends the G node's result and public key: key size at byte 0, method at 1, algorithms at 2 to 5,
// key from 6. nox_sm_pairing_cfm_recv reads the same offsets.
void nox_sm_pairing_cfm(nox_secu_link_t *record) {
    BT_LOGI("[NOX SM] sm pairing confirm, authentication method: %d.\n", record->method);
    PacketPtr p = new_packet(NOX_SM_ROW_PAIRING_CFM, record);
    if (!p) {
        BT_LOGE("[NOX SM] sm pairing confirm malloc buff fail.\n");
        return;
    }
    runtime::ByteWriter w(std::span<uint8_t>(p->payload, NOX_SM_CFM_LEN));
    if (!(w.u8(record->key_size) && w.u8(record->method) && w.bytes(record->algo) &&
          w.bytes(record->gnode.public_key))) {
        BT_LOGE("[NOX SM] pairing confirm memcpy fail.\n");
        // Frees the unsent packet first, so its memory is available again when the fail PDU is
        // allocated.
        p.reset();
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    nox_sm_timer_link_restart(record);
    send(p.release());
}

// Answers the confirm with the T node's public key. The return value matters to the caller: a copy
// error means the fail teardown has already been called, whereas the no-memory return leaves the
// record alone.
uint32_t nox_sm_pairing_init_info(nox_secu_link_t *record) {
    BT_LOGI("[NOX SM] sm pairing initial information.\n");
    PacketPtr p = new_packet(NOX_SM_ROW_PAIRING_INIT_INFO, record);
    if (!p) {
        BT_LOGE("[NOX SM] sm pairing initial information malloc buff fail.\n");
        return NOX_ERR_NO_MEMORY;
    }
    if (memcpy_s(p->payload, NOX_SM_PUBLIC_KEY_LEN, record->tnode.public_key, NOX_SM_PUBLIC_KEY_LEN) != 0) {
        BT_LOGE("[NOX SM] pairing initial information memcpy fail.\n");
        p.reset();
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return NOX_ERR_COPY;
    }
    send(p.release());  // the link timer keeps running from the response
    return NOX_OK;
}

void nox_sm_cmd_fail_pdu_send(nox_secu_link_t *record, uint8_t reason) {
    PacketPtr p = new_packet(NOX_SM_ROW_FAIL, record);
    if (!p) {
        BT_LOGE("[NOX SM] nox sm cmd fail pdu send malloc buff fail.\n");
        return;
    }
    p->payload[0] = reason;
    BT_LOGI("[NOX SM] fail pdu send, reason: 0x%02x.\n", reason);
    send(p.release());
    // The sender runs the same teardown as a receiver of the PDU, so both ends leave the pairing
    // in the same way.
    nox_sm_cmd_fail_pdu_proc(record);
}

void nox_sm_cmd_fail_pdu_recv(const uint8_t *payload, nox_secu_link_t *record) {
    BT_LOGI("[NOX SM] recv fail pdu, reason: 0x%02x.\n", payload[0]);
    nox_sm_cmd_fail_pdu_proc(record);
}

// Common end of a failed pairing, for fail PDUs sent and received. A running pairing is reset, its
// temporary values are released and the application is told; a bond made earlier is kept.
void nox_sm_cmd_fail_pdu_proc(nox_secu_link_t *record) {
    const bool bonded = record->status == NOX_SM_STATE_PAIRED || record->status == NOX_SM_STATE_ENCRYPTED;
    if (bonded && !pairing_on_this_link(record)) {
        // Only the exchange of this PDU ends: whoever sent it on this
        // connection has not paired here, and a bond is not theirs to undo.
        BT_LOGW("[NOX SM] fail without pairing on this link, bond kept, handle: 0x%04x\n",
                unsigned(record->device_link != nullptr ? record->device_link->conn_handle : 0xFFFF));
        // Wait goes back to the PDU that can open a new exchange: the request at a T node, the
        // start at a G node.
        record->wait = is_t_node(record) ? NOX_SM_ROW_PAIRING_REQ : NOX_SM_ROW_PAIRING_START;
        return;
    }
    // Idle lets the next start or request begin a fresh pairing with newly placed keys.
    record->status = NOX_SM_STATE_IDLE;
    nox_sm_link_temp_var_free(record);
    nox_sm_auth_result_t ev{};
    ev.conn_handle = record->device_link != nullptr ? record->device_link->conn_handle : 0;
    memcpy_s(ev.peer.addr, sizeof ev.peer.addr, record->peer_addr.addr, sizeof record->peer_addr.addr);
    // Event 2 with status 1 reports the failure, and the peer address identifies the device even
    // when there is no link handle.
    ev.status = 1;
    nox_sm_exter_cbk(2, &ev);
    record->wait = is_t_node(record) ? NOX_SM_ROW_PAIRING_REQ : NOX_SM_ROW_PAIRING_START;
    nox_sm_timer_repeated_attempts(0);
}

// Tells an unknown opcode (unexpected) from a known one with the wrong length (invalid). A
// ten-byte parameter PDU arriving with nine bytes is invalid. The row is stored on a length
// mismatch too, so the caller must test the result before using it.
uint8_t nox_sm_pdu_len_check(const nox_sm_packet_t *packet, uint8_t *row) {
    for (uint8_t i = 0; i < NOX_SM_ROWS; ++i) {
        if (nox_sm_cmd_list[i].opcode != packet->opcode) continue;
        if (row != nullptr) *row = i;
        return nox_sm_cmd_list[i].len == packet->payload_len ? 0 : NOX_SM_REASON_INVALID;
    }
    return NOX_SM_REASON_UNEXPECTED;
}

// Entry for received packets. The checks run from cheap to specific: known link, known opcode with
// exact length, awaited row. Handlers index the payload without bounds tests because of the length
// check here.
void nox_sm_data_recv_core(const nox_sm_packet_t *packet) {
    if (packet == nullptr) return;
    nox_secu_link_t *rec = nox_dm_secu_link_find_by_handle(packet->conn_handle);
    if (rec == nullptr) {
        BT_LOGE("[NOX SM] data recv fail, link is not exist, handle: 0x%04x\n", unsigned(packet->conn_handle));
        return;
    }
    BT_LOGI("[NOX SM] data recv, lcid: 0x%04x, len: %u, opcode: 0x%04x\n", unsigned(packet->conn_handle),
            unsigned(packet->payload_len), unsigned(packet->opcode));
    uint8_t row = 0;
    if (const uint8_t reason = nox_sm_pdu_len_check(packet, &row); reason != 0) {
        BT_LOGE("[NOX SM] recv wrong packet.\n");
        nox_sm_cmd_fail_pdu_send(rec, reason);
        return;
    }
    // From here on the payload holds exactly the row's length.
    if (row == NOX_SM_ROW_FAIL) {
        nox_sm_cmd_fail_pdu_recv(packet->payload, rec);
        return;
    }
    // Enforces the order of the exchange: a well-formed PDU that is not the awaited one is
    // answered with a fail PDU, which also ends a running pairing.
    if (row != rec->wait) {
        BT_LOGE("[NOX SM] sm_link->wait = 0x%04x \n", unsigned(rec->wait));
        nox_sm_cmd_fail_pdu_send(rec, NOX_SM_REASON_UNEXPECTED);
        return;
    }
    // Opcodes in neither range fall through and are dropped without an answer.
    if (packet->opcode >= NOX_SM_OP_PAIRING_START && packet->opcode <= NOX_SM_OP_PAIRING_INIT_INFO) {
        nox_sm_paring_procedure(row, packet->payload, rec);
    } else if (packet->opcode >= NOX_SM_OP_AUTH_FIRST && packet->opcode <= NOX_SM_OP_AUTH_LAST) {
        nox_sm_authentication_procedure(packet->opcode, packet->payload, rec);
    }
}

// Filters pairing PDUs by the record's state before the table handler runs.
void nox_sm_paring_procedure(uint8_t row, const uint8_t *payload, nox_secu_link_t *record) {
    const uint8_t st = record->status;
    if (st == NOX_SM_STATE_ENCRYPTED && row == NOX_SM_ROW_PAIRING_START && !is_t_node(record)) {
        // The T node asks for encryption while the link already is encrypted.
        return;
    }
    // Covers the authentication state among others: a pairing PDU there drops the record to idle,
    // with no fail PDU and no event.
    if (st != NOX_SM_STATE_IDLE && st != NOX_SM_STATE_PAIRING && st != NOX_SM_STATE_PAIRED) {
        BT_LOGW("[NOX SM] pairing procedure status error, status: 0x%x\n", st);
        record->status = NOX_SM_STATE_IDLE;
        return;
    }
    if (row < NOX_SM_ROWS && nox_sm_cmd_list[row].handler != nullptr) nox_sm_cmd_list[row].handler(payload, record);
}

// Runs at the G node when its T node asks for security. With a bond it starts encryption, from
// idle it starts a new pairing, and in other states the PDU is ignored.
void nox_sm_pairing_start_recv(const uint8_t *payload, nox_secu_link_t *record) {
    (void)payload;  // the sender's flags byte is not read
    if (record->status == NOX_SM_STATE_PAIRED) {
        // A paired T node asks its G node to encrypt: one command at a time.
        if (record->encrypt_pending != 0) {
            BT_LOGW("[NOX SM] pairing start ignored, encryption pending, handle: 0x%04x\n",
                    unsigned(record->device_link->conn_handle));
            return;
        }
        nox_sm_enable_encryption(record);
        return;
    }
    // A start that crosses a pairing already under way must not restart it or replace its values.
    if (record->status != NOX_SM_STATE_IDLE) return;
    nox_sm_security_params_t local{};
    if (!snapshot(local)) return;
    record->status = NOX_SM_STATE_PAIRING;
    nox_sm_generate_pub_pri_keys(record);
    nox_sm_pairing_req(record, &local);
}

// T node side of the negotiation. It stores both nodes' capabilities, negotiates, answers with its
// own parameters and then waits for the confirm.
void nox_sm_pairing_req_recv(const uint8_t *payload, nox_secu_link_t *record) {
    nox_sm_security_params_t local{};
    if (!snapshot(local)) return;
    // If this T node sent the start PDU, the state is already pairing and the keys are in place,
    // so this step is skipped. A request on a bonded record begins a new pairing.
    if (record->status == NOX_SM_STATE_IDLE || record->status == NOX_SM_STATE_PAIRED) {
        record->status = NOX_SM_STATE_PAIRING;
        nox_sm_generate_pub_pri_keys(record);
    }
    // Stored before the negotiation, which reads io and psk values from the record rather than
    // from the payload.
    record->gnode.io_ability = payload[0];
    record->gnode.psk_flag = payload[9];
    record->tnode.io_ability = local.io_ability;
    record->tnode.psk_flag = local.psk_flag;
    // Here the payload is the G node's, so its MITM bit comes first; nox_sm_pairing_rsp_recv
    // passes the two the other way round.
    const uint8_t rc = nox_sm_pairing_negotiate(payload, mitm(payload[2]), mitm(local.flags), record, &local);
    if (rc != 0) {
        BT_LOGE("[NOX SM] pairing request recv fail, ret: %d.\n", rc);
        nox_sm_cmd_fail_pdu_send(record, rc);
        return;
    }
    nox_sm_pairing_rsp(record, &local);
    record->wait = NOX_SM_ROW_PAIRING_CFM;
    raise_pairing_started(record);
}

// G node side: local values fill gnode and the payload fills tnode, the mirror of the request
// handler, so both ends negotiate from the same record layout.
void nox_sm_pairing_rsp_recv(const uint8_t *payload, nox_secu_link_t *record) {
    nox_sm_security_params_t local{};
    if (!snapshot(local)) return;
    record->gnode.io_ability = local.io_ability;
    record->gnode.psk_flag = local.psk_flag;
    record->tnode.io_ability = payload[0];
    record->tnode.psk_flag = payload[9];
    const uint8_t rc = nox_sm_pairing_negotiate(payload, mitm(local.flags), mitm(payload[2]), record, &local);
    if (rc != 0) {
        BT_LOGW("[NOX SM] pairing response recv fail, reason: 0x%x\n", rc);
        nox_sm_cmd_fail_pdu_send(record, rc);
        return;
    }
    nox_sm_pairing_cfm(record);
    record->wait = NOX_SM_ROW_PAIRING_INIT_INFO;
    raise_pairing_started(record);
}

// Compares the G node's key size and method with the T node's own result, checks the key, answers
// with the T node's key and moves on to authentication.
void nox_sm_pairing_cfm_recv(const uint8_t *payload, nox_secu_link_t *record) {
    uint8_t rc = 0;
    if (payload[0] != record->key_size) rc = NOX_SM_REASON_KEY_SIZE;
    // Tested second, so when both values differ the method is the reason reported.
    if (payload[1] != record->method) rc = NOX_SM_REASON_METHOD;
    if (rc != 0) {
        BT_LOGW("[NOX SM] pairing confirm recv fail, result: 0x%x.\n", rc);
        nox_sm_cmd_fail_pdu_send(record, rc);
        return;
    }
    // Skips key size, method and the four algorithm bytes: 1 + 1 + 4 = 6.
    const uint8_t *key = payload + 6;
    if (smp_ecdh_public_key_check_on_curve_reserv(key) != 1) {
        BT_LOGW("[NOX SM] pairing confirm recv: public key not on the curve.\n");
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INVALID);
        return;
    }
    // The G node's values replace the T node's own.
    if (memcpy_s(record->algo, sizeof record->algo, payload + 2, sizeof record->algo) != 0 ||
        memcpy_s(record->gnode.public_key, sizeof record->gnode.public_key, key, NOX_SM_PUBLIC_KEY_LEN) != 0) {
        BT_LOGE("[NOX SM] pairing confirm recv memcpy fail.\n");
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    // A failed copy has ended the pairing; without memory the PDU is only lost.
    if (nox_sm_pairing_init_info(record) == NOX_ERR_COPY) return;
    // Must be set before authentication starts; further pairing PDUs are then turned away by the
    // state check.
    record->status = NOX_SM_STATE_AUTH;
    nox_sm_authentication_start_t_node(record);
}

// Last pairing PDU at the G node. The payload is nothing but the T node's public key, so it is
// checked at offset 0 and, once stored, authentication begins.
void nox_sm_pairing_init_info_recv(const uint8_t *payload, nox_secu_link_t *record) {
    if (smp_ecdh_public_key_check_on_curve_reserv(payload) != 1) {
        BT_LOGW("[NOX SM] pairing initial information recv: public key not on the curve.\n");
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INVALID);
        return;
    }
    if (memcpy_s(record->tnode.public_key, sizeof record->tnode.public_key, payload, NOX_SM_PUBLIC_KEY_LEN) != 0) {
        BT_LOGE("[NOX SM] pairing initial information recv memcpy fail.\n");
        nox_sm_cmd_fail_pdu_send(record, NOX_SM_REASON_INTERNAL);
        return;
    }
    record->status = NOX_SM_STATE_AUTH;
    nox_sm_authentication_start_g_node(record);
}

uint8_t nox_sm_pairing_param_check(const uint8_t *q) {
    // q holds the 10 bytes the length check let through.
    const uint8_t io = q[0], oob = q[1], key_size = q[3], options = q[4], psk = q[9];
    // io below 5 keeps it inside the method matrix, and options below 4 means no bit beyond the
    // two switches. A key size of 7 passes and 6 fails; there is no upper limit here because the
    // negotiation takes the smaller of both sizes. Flags and algorithm masks are not judged.
    if (io < 5 && psk < 2 && oob < 2 && key_size >= 7 && options < 4) return 0;
    return NOX_SM_REASON_INVALID;
}

uint8_t nox_sm_get_authentication_method(uint8_t t_io, uint8_t g_io) {
    // The peer's io has passed the parameter check, but the local one has not, so this bound
    // protects the table access. Method 1 is the fallback. Within range, t_io 1 with g_io 2 gives
    // 2.
    if (t_io >= 5 || g_io >= 5) return 1;
    return kMethod[t_io][g_io];
}

// Turns bit masks into algorithm numbers, where bit b means number b + 1. The first three entries
// must share one algorithm, and the fourth is chosen on its own. Returns 1 when the peer offered
// nothing for the fourth.
uint8_t nox_sm_negotiate_encrypt_algorithm(const uint8_t peer_masks[4], const uint8_t local_masks[4],
                                           nox_secu_link_t *record) {
    uint8_t m[4] = {peer_masks[0], peer_masks[1], peer_masks[2], peer_masks[3]};
    uint8_t forced = 0;
    // An empty fourth mask is replaced by bit 1, which yields number 2 if the local mask has that
    // bit. The link is marked as device type 3, and the returned flag makes the caller set bond to
    // 1.
    if (m[3] == 0) {
        m[3] = 2;
        forced = 1;
        if (record->device_link != nullptr) record->device_link->dev_type = 3;
    }
    for (int i = 0; i < 4; ++i) record->algo[i] = uint8_t(m[i] & local_masks[i]);
    // Searches from the highest bit for one set in all three. Common masks 0x06, 0x02 and 0x06
    // fail at bits 3 and 2 and match at bit 1, so all three become 2.
    for (int b = 3; b >= 0; --b) {
        const uint8_t bit = uint8_t(1u << b);
        if ((record->algo[0] & bit) && (record->algo[1] & bit) && (record->algo[2] & bit)) {
            record->algo[0] = record->algo[1] = record->algo[2] = uint8_t(b + 1);
            // The masks have just been overwritten by a number, so the search must stop: a result
            // of 4 has bit 2 set and would be taken for a match on the next round.
            break;
        }
    }
    for (int b = 3; b >= 0; --b) {
        if (record->algo[3] & (1u << b)) {
            record->algo[3] = uint8_t(b + 1);
            break;
        }
    }
    BT_LOGI("[NOX SM] algorithm negotiate: %d %d %d %d\n", record->algo[0], record->algo[1], record->algo[2],
            record->algo[3]);
    return forced;
}

// Computes the shared result from the peer's bytes and the local parameters. Both io and psk
// values must already be in the record. The checks come first, so a refused peer leaves method,
// key size and algorithms as they were.
uint8_t nox_sm_pairing_negotiate(const uint8_t *q, uint8_t mitm_g, uint8_t mitm_t, nox_secu_link_t *record,
                                 const nox_sm_security_params_t *local) {
    if (const uint8_t rc = nox_sm_pairing_param_check(q); rc != 0) return rc;
    const uint8_t q_oob = q[1], q_flags = q[2], q_key_size = q[3], q_options = q[4];
    // The tests rank the methods: psk on both sides wins over oob on both sides, and the io matrix
    // counts when at least one side asks for MITM. Without any of these the method is 1.
    if ((record->gnode.psk_flag & record->tnode.psk_flag) == 1) {
        record->method = 5;
    } else if ((q_oob & local->oob_flag) == 1) {
        record->method = 4;
    } else if (mitm_g != 0 || mitm_t != 0) {
        record->method = nox_sm_get_authentication_method(record->tnode.io_ability, record->gnode.io_ability);
    } else {
        record->method = 1;
    }
    // Bit 3 must be set by both sides, as with the options below: one node cannot impose it on the
    // other.
    record->ext_req = uint8_t(((q_flags >> 3) & 1u) & ((local->flags >> 3) & 1u));
    // Peer 16 and local 7 give 7.
    record->key_size = std::min(q_key_size, local->key_size);
    record->opt0 = uint8_t((q_options & 1u) & local->option0);
    record->opt1 = uint8_t(((q_options >> 1) & 1u) & local->option1);
    const uint8_t forced = nox_sm_negotiate_encrypt_algorithm(q + 5, local->algo_mask, record);
    // Otherwise bonding needs the same bit from both: flags 0x0D and 0x07 have low bits 1 and 3,
    // which leaves 1.
    record->bond = forced != 0 ? 1 : uint8_t((q_flags & 3u) & (local->flags & 3u));
    return 0;
}

// Copies a packet into a new transport record with its own buffer. The packet stays with the
// caller, who also receives ownership of the result; null means no packet or no memory.
nox_acb_data_t *nox_sm_sdu_new(const nox_sm_packet_t *packet) {
    if (packet == nullptr) return nullptr;
    constexpr uint16_t kHeadroom = 9;
    const uint16_t len = uint16_t(4 + packet->payload_len);  // opcode, length, payload
    runtime::BtosPtr<nox_acb_data_t> rec(static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t))));
    if (!rec) return nullptr;
    // Room is reserved in front of the PDU. A payload of 10 bytes makes len 14 and a request for
    // 23 bytes, 9 of them headroom. If this fails, the smart pointer frees the record; after it
    // nothing returns early, so the buffer cannot be left behind.
    buff_t *buf = _buff_new(uint16_t(len + kHeadroom), kHeadroom);
    if (buf == nullptr) return nullptr;
    runtime::ByteWriter w(std::span<uint8_t>(buff_data(buf), buff_len(buf)));
    // Little-endian, low byte first: opcode 0x0138 is written as 0x38, 0x01.
    w.u16le(packet->opcode);
    w.u16le(packet->payload_len);
    w.bytes(std::span<const uint8_t>(packet->payload, packet->payload_len));
    rec->conn_handle = packet->conn_handle;
    rec->channel = 0xAA;
    rec->boundary = 0;
    rec->priority = 0;
    rec->buf = buf;
    return rec.release();
}

void nox_sm_code_algorithm_choose(uint8_t algo[4]) {
    if (algo == nullptr) return;
    // Keeps bit 1 of each entry in place: 0x0F becomes 0x02, while 0x05 becomes 0.
    for (int i = 0; i < 4; ++i) algo[i] = uint8_t(algo[i] & 0x02);
}

}  // extern "C"
