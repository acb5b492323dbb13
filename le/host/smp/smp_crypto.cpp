// e, ah, d1, the identity roots and the resolvable address generators.
#include "smp/smp_crypto.h"

#include <algorithm>
#include <cstring>

#include "bounds_checked.h"
#include "crypto/smp_aes_comm.h"
#include "hci/hci_addr.h"
#include "os/bth_hw.h"
#include "stack/ble_conf.h"

namespace le {

namespace {

// Wipes a working copy of key material when it goes out of scope.
struct Secret {
    // Starts at zero, so shorter input such as the 3-byte prand is padded to 16 bytes.
    uint8_t b[kSmpKeyLen]{};
    // A plain memset on an object about to die may be optimised away, hence memset_s.
    ~Secret() { memset_s(b, sizeof b, 0, sizeof b); }
};


}  // namespace

// Callers hold values least significant byte first, so key, input and result are each reversed
// around the cipher. Working copies allow out to be the same buffer as in. Bad arguments leave out
// untouched.
void smp_aes128reverse(const uint8_t *key, uint32_t key_len, const uint8_t *in, uint8_t *out) {
    if (key == nullptr || in == nullptr || out == nullptr || key_len != kSmpKeyLen) return;
    Secret k;
    Secret block;
    std::reverse_copy(key, key + kSmpKeyLen, k.b);
    std::reverse_copy(in, in + kSmpKeyLen, block.b);
    smp_aes128(k.b, kSmpKeyLen, block.b, kSmpKeyLen, block.b);
    std::reverse_copy(block.b, block.b + kSmpKeyLen, out);
}

void smp_calc_resolvable_private_addr(const uint8_t *irk, uint32_t irk_len, const uint8_t *prand, uint32_t prand_len,
                                      uint8_t *out, uint32_t out_len) {
    if (irk == nullptr || prand == nullptr || out == nullptr || irk_len != kSmpKeyLen ||
        prand_len != kSmpPrandLen || out_len != 6)
        return;
    Secret r;
    std::memcpy(r.b, prand, kSmpPrandLen);
    smp_aes128reverse(irk, kSmpKeyLen, r.b, r.b);
    uint8_t p[kSmpPrandLen];
    // Copying through p avoids handing memcpy overlapping ranges when prand is already in place.
    std::memcpy(p, prand, sizeof p);  // prand may be out + 3
    // The low three bytes hold the hash and the upper three hold prand, the layout smp_rpa_matches
    // takes apart.
    std::memcpy(out, r.b, 3);
    std::memcpy(out + 3, p, 3);
}

// The block is d, then r, each low byte first, then zeros: d = 1 and r = 0 give 01 00 00 00 and
// twelve more zero bytes.
void smp_calc_d1(const uint8_t *k, uint16_t d, uint16_t r, uint8_t *out) {
    if (k == nullptr || out == nullptr) return;
    Secret block;
    block.b[0] = uint8_t(d);
    block.b[1] = uint8_t(d >> 8);
    block.b[2] = uint8_t(r);
    block.b[3] = uint8_t(r >> 8);
    smp_aes128reverse(k, kSmpKeyLen, block.b, out);
}

void smp_calc_erir(uint8_t *out, const char *name) {
    if (out == nullptr || name == nullptr) return;
    bt_addr_t id{};
    le_local_get_public_static_addr(&id);
    uint8_t msg[9];
    std::memcpy(msg, id.addr, 6);
    msg[6] = id.type;
    // An empty name must not be read past its terminator.
    msg[7] = uint8_t(name[0]);
    msg[8] = name[0] != 0 ? uint8_t(name[1]) : 0;
    smp_cmac_reverse(g_smp_root_key, msg, sizeof msg, out, 0);
}

// Nothing is stored: the same root key and local address give the same IRK again.
void smp_calc_irk(uint8_t *out, uint32_t out_len) {
    if (out == nullptr || out_len != kSmpKeyLen) return;
    Secret ir;
    smp_calc_erir(ir.b, "IR");
    smp_calc_d1(ir.b, 1, 0, out);
}

void le_secu_adv_random_addr_gen(const uint8_t *irk, uint8_t *out, uint32_t out_len) {
    if (irk == nullptr || out == nullptr || out_len != 6) return;
    // prand: 24 random bits, top bits 01; its random part (22 bits) is
    // neither all zeros nor all ones.
    uint8_t prand[kSmpPrandLen];
    do {
        uint8_t raw[4] = {};
        bth_random(raw, 32);
        std::memcpy(prand, raw, sizeof prand);
        // Keeps six random bits and sets the resolvable marker: 0xFF becomes 0x7F. A prand of FF
        // FF 7F or 00 00 40 is drawn again.
        prand[2] = uint8_t((prand[2] & 0x3F) | 0x40);
    } while ((prand[0] == 0 && prand[1] == 0 && (prand[2] & 0x3F) == 0) ||
             (prand[0] == 0xFF && prand[1] == 0xFF && (prand[2] & 0x3F) == 0x3F));
    smp_calc_resolvable_private_addr(irk, kSmpKeyLen, prand, kSmpPrandLen, out, 6);
}

void le_addr_resolvable_gen(uint8_t *out, uint32_t out_len) {
    if (out == nullptr || out_len != 6) return;
    Secret irk;
    smp_calc_irk(irk.b, kSmpKeyLen);
    le_secu_adv_random_addr_gen(irk.b, out, out_len);
}

// Recomputes the hash from the prand in the upper three bytes and compares the lower three. With
// 24 bits compared, an unrelated address matches about once in 16.7 million. The type bits are not
// checked here.
bool smp_rpa_matches(const uint8_t *irk, const uint8_t *addr) {
    if (irk == nullptr || addr == nullptr) return false;
    uint8_t calc[6];
    smp_calc_resolvable_private_addr(irk, kSmpKeyLen, addr + 3, kSmpPrandLen, calc, 6);
    return std::memcmp(calc, addr, 3) == 0;
}

}  // namespace le
