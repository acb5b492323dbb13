// Security manager key material: the key pair of a pairing, the link key, the
// DHKey confirm code and its salt. The intermediate key of the confirm code
// is wiped before the derivation returns; the message blocks hold no secret.
#include "sm/nox_sm_key.h"

#include <array>
#include <span>

#include "bounds_checked.h"
#include "crypto/smp_aes_comm.h"
#include "crypto/smp_ecc_reserv.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"

namespace {

// Derives the secrets of a pairing from a link record. It places the local key pair in the record,
// puts the two device addresses in a role-independent order, serialises randoms, addresses and
// capabilities into fixed-length messages, and runs AES-CMAC over them with the DH key. The record
// must therefore already hold both randoms, the DH key and, for the confirm code, the negotiated
// method and algorithms. Each derivation finishes its fallible work before the CMAC, so an error
// return leaves the caller's output untouched.
constexpr size_t kAddrLen = 6;
constexpr size_t kKeyLen = 16;

using Addr = std::array<uint8_t, kAddrLen>;

// A heap message block that goes when the derivation ends.
runtime::BtosPtr<uint8_t> new_message(uint32_t len) {
    // A failed allocation comes back as an empty pointer, which both derivations test before they
    // build a message.
    return runtime::BtosPtr<uint8_t>(static_cast<uint8_t *>(btos_new(len)));
}

// Wipes a key on the stack whatever way the scope ends.
struct StackKey {
    std::array<uint8_t, kKeyLen> bytes{};
    // memset_s rather than memset, because an optimiser may drop a plain fill of an object whose
    // lifetime is ending.
    ~StackKey() { memset_s(bytes.data(), bytes.size(), 0, bytes.size()); }
};

}  // namespace

extern "C" {

uint16_t g_debug_mode = 0;

void nox_sm_debug_mode(uint16_t value) { g_debug_mode = value; }

void nox_sm_generate_pub_pri_keys(nox_secu_link_t *record) {
    if (record == nullptr) return;
    const uint8_t *priv = smp_ecdh_get_global_private_key();
    const uint8_t *pub = smp_ecdh_get_global_public_key();
    // Both halves are tested before the first copy, so a record cannot end up with a new private
    // key beside an old public one.
    if (priv == nullptr || pub == nullptr) {
        BT_LOGE("[NOX SM] no local key pair\n");
        return;
    }
    memcpy_s(record->private_key, sizeof record->private_key, priv, sizeof record->private_key);
    // A record without a device link is treated as a T node here, so its public key goes to tnode.
    const bool g_node = record->device_link != nullptr && record->device_link->role == 0;
    nox_sm_node_t &own = g_node ? record->gnode : record->tnode;
    memcpy_s(own.public_key, sizeof own.public_key, pub, sizeof own.public_key);
}

// Both ends must feed the same address order into the CMAC or their keys differ. With local role 1
// the peer is the G node, so its address goes first; the peer, at role 0, puts its own address
// first and gets the same pair.
uint32_t nox_sm_link_addresses(const nox_secu_link_t *record, uint8_t g_addr[6], uint8_t t_addr[6]) {
    if (record == nullptr || record->device_link == nullptr || g_addr == nullptr || t_addr == nullptr)
        return NOX_ERR_NULL;
    const nox_device_link_t *l = record->device_link;
    const uint8_t *first = l->role != 0 ? l->peer_addr.addr : l->local_addr.addr;
    const uint8_t *second = l->role != 0 ? l->local_addr.addr : l->peer_addr.addr;
    if (memcpy_s(g_addr, kAddrLen, first, kAddrLen) != 0 || memcpy_s(t_addr, kAddrLen, second, kAddrLen) != 0)
        return NOX_ERR_COPY;
    return NOX_OK;
}

uint32_t nox_sm_key_msg_build(uint8_t label0, uint8_t label1, const nox_secu_link_t *record, const uint8_t first[6],
                              const uint8_t second[6], uint8_t out[NOX_SM_KEY_MSG_LEN]) {
    if (record == nullptr || first == nullptr || second == nullptr || out == nullptr) return NOX_ERR_NULL;
    runtime::ByteWriter w(std::span<uint8_t>(out, NOX_SM_KEY_MSG_LEN));
    // The fields add up to 2 + 16 + 16 + 6 + 6 = 46 bytes. The final room() test also rejects a
    // message that came out too short, so a changed field size is caught here.
    const bool ok = w.u8(label0) && w.u8(label1) && w.bytes(record->gnode.random) && w.bytes(record->tnode.random) &&
                    w.bytes(std::span<const uint8_t>(first, kAddrLen)) &&
                    w.bytes(std::span<const uint8_t>(second, kAddrLen)) && w.room() == 0;
    return ok ? NOX_OK : NOX_ERR_COPY;
}

uint32_t nox_sm_code_msg_build(const uint8_t value[16], const uint8_t salt[16], const nox_secu_link_t *record,
                               const uint8_t first[6], const uint8_t second[6], uint8_t out[NOX_SM_CODE_MSG_LEN]) {
    if (value == nullptr || salt == nullptr || record == nullptr || first == nullptr || second == nullptr ||
        out == nullptr)
        return NOX_ERR_NULL;
    runtime::ByteWriter w(std::span<uint8_t>(out, NOX_SM_CODE_MSG_LEN));
    // 16 + 16 + 3 + 4 + 2 + 12 = 53 bytes. Capabilities, method and algorithms are part of the
    // input, so two ends that negotiated different values compute different codes.
    const bool ok = w.bytes(std::span<const uint8_t>(value, kKeyLen)) &&
                    w.bytes(std::span<const uint8_t>(salt, kKeyLen)) && w.u8(record->gnode.io_ability) &&
                    w.u8(record->tnode.io_ability) && w.u8(record->method) && w.bytes(record->algo) &&
                    w.u8(record->gnode.psk_flag) && w.u8(record->tnode.psk_flag) &&
                    w.bytes(std::span<const uint8_t>(first, kAddrLen)) &&
                    w.bytes(std::span<const uint8_t>(second, kAddrLen)) && w.room() == 0;
    return ok ? NOX_OK : NOX_ERR_COPY;
}

// Takes the addresses from the record itself, unlike the confirm code, whose caller supplies them.
uint32_t nox_sm_link_key_generate(nox_secu_link_t *record, uint8_t out[16]) {
    if (record == nullptr || out == nullptr) return NOX_ERR_NULL;
    Addr g{}, t{};
    if (const uint32_t rc = nox_sm_link_addresses(record, g.data(), t.data()); rc != NOX_OK) return rc;
    auto msg = new_message(NOX_SM_KEY_MSG_LEN);
    if (!msg) {
        BT_LOGE("[NOX SM] link key malloc fail\n");
        return NOX_ERR_NO_MEMORY;
    }
    if (nox_sm_key_msg_build(NOX_SM_LABEL_LINK_KEY_0, NOX_SM_LABEL_LINK_KEY_1, record, g.data(), t.data(), msg.get()) !=
        NOX_OK) {
        BT_LOGE("[NOX SM] link key memcpy fail\n");
        return NOX_ERR_COPY;
    }
    smp_cmac_reverse(record->dhkey, msg.get(), NOX_SM_KEY_MSG_LEN, out, 0);
    return NOX_OK;
}

void nox_sm_get_dhkey_salt(const nox_secu_link_t *record, uint8_t salt[16]) {
    if (record == nullptr || salt == nullptr) return;
    // For other methods the caller's bytes remain, so the buffer must be initialised before the
    // call.
    if (record->method == 1) memset_s(salt, kKeyLen, 0, kKeyLen);
}

// Works in two CMAC steps: the DH key over M1 gives an intermediate key, and that key over M2,
// which opens with random, gives the code. Both ends must pass the same first and second, since
// the order enters both messages.
uint32_t nox_sm_dhkey_confirm_code_key_generate(const uint8_t random[16], nox_secu_link_t *record,
                                                const uint8_t first[6], const uint8_t second[6], uint8_t out[16]) {
    if (random == nullptr || record == nullptr || first == nullptr || second == nullptr || out == nullptr)
        return NOX_ERR_NULL;
    auto m1 = new_message(NOX_SM_KEY_MSG_LEN);
    auto m2 = new_message(NOX_SM_CODE_MSG_LEN);
    // One test covers both blocks; if just one was allocated, its owning pointer frees it on
    // return.
    if (!m1 || !m2) {
        BT_LOGE("[NOX SM] dhkey confirm code malloc fail\n");
        return NOX_ERR_NO_MEMORY;
    }
    std::array<uint8_t, kKeyLen> salt{};
    nox_sm_get_dhkey_salt(record, salt.data());
    if (nox_sm_key_msg_build(NOX_SM_LABEL_CONFIRM_0, NOX_SM_LABEL_CONFIRM_1, record, first, second, m1.get()) !=
            NOX_OK ||
        nox_sm_code_msg_build(random, salt.data(), record, first, second, m2.get()) != NOX_OK) {
        BT_LOGE("[NOX SM] dhkey confirm code memcpy fail\n");
        return NOX_ERR_COPY;
    }
    StackKey t;  // derived from the DH key: wiped on the way out
    smp_cmac_reverse(record->dhkey, m1.get(), NOX_SM_KEY_MSG_LEN, t.bytes.data(), 0);
    smp_cmac_reverse(t.bytes.data(), m2.get(), NOX_SM_CODE_MSG_LEN, out, 0);
    return NOX_OK;
}

}  // extern "C"
