// Access adapter, security part: the encryption commands of the security
// manager and the security event table, whose rows hand the encryption
// events up as confirmations 37 and 41.
#include <algorithm>
#include <array>
#include <iterator>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "access/nox_aa.h"
#include "access/nox_aa_secu.h"
#include "hci/nox_hci_events.h"

namespace {

const nox_hci_evt_cbk_t g_nox_sm_cbk[] = {
    {NOX_EVT_ENCRYPT_PARAM_REQ, nox_aa_encrypt_param_req_cbk},
    {NOX_EVT_ENCRYPTION_CHANGE, nox_aa_encrypt_change_cbk},
};
constexpr uint32_t g_nox_sm_cbk_size = uint32_t(std::size(g_nox_sm_cbk));

// A parameter block on the stack that holds a key: zeroed when it goes out
// of scope, so no copy of the key outlives the command it was built for.
template <size_t N>
struct KeyBlock {
    std::array<uint8_t, N> bytes{};
    ~KeyBlock() { memset_s(bytes.data(), bytes.size(), 0, bytes.size()); }
};

void raise(uint8_t type, const nox_hci_evt_arg_t *a) {
    nox_aa_cfm_t cfm{};
    cfm.arg = a->arg;
    cfm.param_len = nox_hci_evt_arg_len(a);
    cfm.params = static_cast<const uint8_t *>(a->params);
    nox_aa_get_cfm_cbk_proc(type, &cfm);
}

}  // namespace

extern "C" {

void nox_aa_encrypt_block(nox_aa_encrypt_block_req_t *request) {
    if (request == nullptr) {
        BT_LOGE("[NOX AA] encrypt plaintext memcpy fail.\n");
        return;
    }
    KeyBlock<sizeof(nox_aa_encrypt_block_req_t)> block;
    const bool copied = memcpy_s(block.bytes.data(), block.bytes.size(), request, sizeof *request) == 0;
    memset_s(request->key, sizeof request->key, 0, sizeof request->key);
    if (!copied) {
        BT_LOGE("[NOX AA] encrypt plaintext memcpy fail.\n");
        return;
    }
    nox_aa_queue_cmd(NOX_OP_ENCRYPT_BLOCK, NOX_CFM_ENCRYPT_BLOCK, block.bytes.data(), uint16_t(block.bytes.size()), 0);
}

void nox_aa_enable_encryption(nox_aa_enable_encryption_req_t *request) {
    if (request == nullptr) {
        BT_LOGE("[NOX AA] enable encryption link key memcpy fail.\n");
        return;
    }
    KeyBlock<sizeof(nox_aa_enable_encryption_req_t)> block;
    const bool copied = memcpy_s(block.bytes.data(), block.bytes.size(), request, sizeof *request) == 0;
    memset_s(request->key, sizeof request->key, 0, sizeof request->key);
    if (!copied) {
        BT_LOGE("[NOX AA] enable encryption link key memcpy fail.\n");
        return;
    }
    uint16_t handle = 0;
    runtime::ByteReader(block.bytes).u16le(handle);
    // Completed by the encryption-change event; the handle rides along so
    // that a refused or timed-out command can still be matched to its link.
    nox_aa_queue_cmd(NOX_OPIDX_AWAIT(NOX_OP_ENABLE_ENCRYPTION, NOX_EVT_ENCRYPTION_CHANGE), NOX_CFM_NONE,
                     block.bytes.data(), uint16_t(block.bytes.size()), handle);
}

void nox_aa_encrypt_param_req_reply(nox_aa_encrypt_param_reply_req_t *request) {
    if (request == nullptr) {
        BT_LOGE("[NOX AA] enable encryption link key memcpy fail.\n");
        return;
    }
    KeyBlock<sizeof(nox_aa_encrypt_param_reply_req_t)> block;
    const bool copied = memcpy_s(block.bytes.data(), block.bytes.size(), request, sizeof *request) == 0;
    memset_s(request->key, sizeof request->key, 0, sizeof request->key);
    if (!copied) {
        BT_LOGE("[NOX AA] enable encryption link key memcpy fail.\n");
        return;
    }
    nox_aa_queue_cmd(NOX_OP_ENCRYPT_PARAM_REPLY, NOX_CFM_ENCRYPT_PARAM_REPLY, block.bytes.data(),
                     uint16_t(block.bytes.size()), 0);
}

void nox_aa_encrypt_param_req_negative_reply(const nox_aa_encrypt_param_neg_reply_req_t *request) {
    if (request == nullptr) return;
    uint8_t params[2];
    runtime::ByteWriter(params).u16le(request->conn_handle);
    nox_aa_queue_cmd(NOX_OP_ENCRYPT_PARAM_NEG_REPLY, NOX_CFM_ENCRYPT_PARAM_NEG_REPLY, params, sizeof params, 0);
}

void nox_aa_read_support_crypto_algo(void) {
    nox_aa_queue_cmd(NOX_OP_READ_CRYPTO_ALGO, NOX_CFM_READ_CRYPTO_ALGO, nullptr, 0, 0);
}

void nox_aa_encrypt_param_req_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (a == nullptr || a->params == nullptr) {
        BT_LOGE("[NOX AA] encrypt param req cbk par null error\n");
        return;
    }
    BT_LOGI("op_ev = 0x%04X \n", unsigned(a->op_ev & 0xFFFF));
    sle::hci::EncryptParamReq ev;
    if (nox_hci_evt_is_error(a) ||
        !sle::hci::decode_params({static_cast<const uint8_t *>(a->params), nox_hci_evt_arg_len(a)}, ev)) {
        BT_LOGE("[NOX AA] encrypt param req cbk par null error\n");
        return;
    }
    raise(NOX_CFM_ENCRYPT_PARAM_REQ, a);
}

void nox_aa_encrypt_change_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (a == nullptr || a->params == nullptr) {
        BT_LOGE("[NOX AA] encrypt change cbk par null error\n");
        return;
    }
    BT_LOGI("op_ev = 0x%04X \n", unsigned(a->op_ev & 0xFFFF));
    // An enable encryption that ended without its event (refused in the
    // Command Status, or timed out) arrives as the HCI layer's error record
    // {0, 0, status, 0}: it has no handle of its own, so the command's
    // callback argument supplies it. A received event keeps its own handle.
    // The record is rewritten in a copy: other tables see what the HCI layer
    // handed out.
    const std::span<const uint8_t> p(static_cast<const uint8_t *>(a->params), nox_hci_evt_arg_len(a));
    if (nox_hci_evt_is_error(a)) {
        runtime::ByteReader r(p);
        uint8_t status = 0;
        if (!r.skip(2) || !r.u8(status)) {
            BT_LOGE("[NOX AA] encrypt change cbk len error: %u\n", unsigned(p.size()));
            return;
        }
        std::array<uint8_t, 4> rec{};
        runtime::ByteWriter w(rec);
        w.u16le(uint16_t(a->arg));
        w.u8(status);
        nox_hci_evt_arg_t copy = *a;
        copy.params = rec.data();
        copy.length = uintptr_t(rec.size()) << 16;
        raise(NOX_CFM_ENCRYPTION_CHANGE, &copy);
        return;
    }
    sle::hci::EncryptionChange ev;
    if (!sle::hci::decode_params(p, ev)) {
        BT_LOGE("[NOX AA] encrypt change cbk len error: %u\n", unsigned(p.size()));
        return;
    }
    raise(NOX_CFM_ENCRYPTION_CHANGE, a);
}

void nox_sm_reg_cbk(void) { nox_aa_reg_hci_cbks(g_nox_sm_cbk, g_nox_sm_cbk_size); }

void nox_sm_unreg_cbk(void) { nox_aa_unreg_hci_cbks(g_nox_sm_cbk); }

}  // extern "C"
