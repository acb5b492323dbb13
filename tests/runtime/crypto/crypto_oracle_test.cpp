// AES, AES-CMAC and both P-256 engines against OpenSSL's libcrypto on random
// inputs: the oracle that the published vectors cannot be for every length
// and value. Native builds only (there is no libcrypto for the cross build).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <random>

#include "crypto_test_util.h"
#include "crypto/ecc_p256.h"
#include "p256_vectors.h"
#include "crypto/smp_aes_comm.h"
#include "crypto/smp_ecc.h"
#include "crypto/smp_ecc_reserv.h"

using namespace crypto_test;

namespace {

// One generator with a fixed seed, shared by all tests here, so the bytes a test gets depend on
// which tests drew from it before. Values from BN_rand_range come from OpenSSL's own generator and
// differ from run to run.
std::mt19937 &rng() {
    static std::mt19937 r(20261216);
    return r;
}

Bytes random_bytes(size_t n) {
    Bytes b(n);
    for (auto &v : b) v = uint8_t(rng()());
    return b;
}

// The reference tag, most significant byte first as published. CMAC needs to be told its block
// cipher, hence the parameter list; the size 0 makes OpenSSL take the length of the string itself.
Bytes openssl_cmac(const Bytes &key, const Bytes &msg) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes tag(16);
    size_t len = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, tag.data(), &len, tag.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return tag;
}

TEST(CryptoOracle, AesAndCmacOfEveryLengthMatchOpenSsl) {
    for (int i = 0; i < 20; ++i) {
        const Bytes key = random_bytes(16), block = random_bytes(16);
        Bytes ours(16), theirs(16);
        smp_aes128(key.data(), 16, block.data(), 16, ours.data());
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
        // Without padding, 16 bytes in give exactly 16 bytes out, so theirs is complete after the
        // update and no final call is needed.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, theirs.data(), &len, block.data(), 16);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(to_hex(ours), to_hex(theirs));
    }
    // Every length up to five blocks: empty, partial, complete last blocks.
    for (uint32_t len = 0; len <= 80; ++len) {
        const Bytes key = random_bytes(16), msg = random_bytes(len);
        const Bytes tag = openssl_cmac(key, msg);
        Bytes ours(16);
        smp_cmac_core(key.data(), msg.data(), len, ours.data(), 0);
        EXPECT_EQ(to_hex(ours), to_hex(tag)) << "len " << len;
        Bytes rev(16);
        // This variant takes the key and message with their bytes reversed and also returns the
        // tag reversed, so the same OpenSSL tag serves both checks.
        smp_cmac_reverse(reversed(key).data(), reversed(msg).data(), len, rev.data(), 0);
        EXPECT_EQ(to_hex(rev), to_hex(reversed(tag))) << "len " << len;
    }
}

// Frees the number when its Bn goes out of scope, also on the early continue in the curve test.
struct BnDeleter {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn_from_le(const Bytes &le) { return Bn(BN_lebin2bn(le.data(), int(le.size()), nullptr)); }

// Pads with zeros at the high end up to n bytes: 1 becomes 01 followed by 31 zero bytes. A number
// that needs more than n bytes makes the call return -1, which fails the check.
Bytes bn_to_le(const BIGNUM *b, size_t n = 32) {
    Bytes out(n);
    EXPECT_EQ(BN_bn2lebinpad(b, out.data(), int(n)), int(n));
    return out;
}

class P256Oracle : public ::testing::Test {
 protected:
    void SetUp() override {
        group_ = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        ctx_ = BN_CTX_new();
        p_ = bn_from_le(hex_le(kP256P));
        n_ = bn_from_le(hex_le(kP256N));
    }
    void TearDown() override {
        BN_CTX_free(ctx_);
        EC_GROUP_free(group_);
    }

    // A field element: random, or one of the edges.
    Bytes element(int i) {
        Bn v(BN_new());
        // Of every eight values of i, three give the edges 0, 1 and p - 1, and the other five give
        // a random number below p.
        switch (i % 8) {
            case 0: BN_zero(v.get()); break;
            case 1: BN_one(v.get()); break;
            case 2: BN_sub(v.get(), p_.get(), BN_value_one()); break;
            default: BN_rand_range(v.get(), p_.get()); break;
        }
        return bn_to_le(v.get());
    }

    // The operands may be larger than p or longer than 32 bytes, as in the wide product test; the
    // result is always below p and fits 32 bytes.
    Bytes mod_mul(const Bytes &a, const Bytes &b) {
        Bn r(BN_new());
        BN_mod_mul(r.get(), bn_from_le(a).get(), bn_from_le(b).get(), p_.get(), ctx_);
        return bn_to_le(r.get());
    }

    // x and y of d P (P = G when px is empty), little-endian.
    Bytes mult(const Bytes &d, const Bytes &px = {}, const Bytes &py = {}) {
        EC_POINT *r = EC_POINT_new(group_);
        if (px.empty()) {
            // EC_POINT_mul takes the scalar for G as its third argument, and another point with
            // its scalar as the fourth and fifth; the branch below uses that second form.
            EC_POINT_mul(group_, r, bn_from_le(d).get(), nullptr, nullptr, ctx_);
        } else {
            EC_POINT *pt = EC_POINT_new(group_);
            EXPECT_EQ(EC_POINT_set_affine_coordinates(group_, pt, bn_from_le(px).get(), bn_from_le(py).get(), ctx_), 1);
            EC_POINT_mul(group_, r, nullptr, pt, bn_from_le(d).get(), ctx_);
            EC_POINT_free(pt);
        }
        Bn x(BN_new()), y(BN_new());
        // The point at infinity has no affine coordinates. With a scalar from 1 to n - 1 and a
        // point of the prime order n, the product is never that point.
        EC_POINT_get_affine_coordinates(group_, r, x.get(), y.get(), ctx_);
        EC_POINT_free(r);
        Bytes out = bn_to_le(x.get());
        const Bytes yb = bn_to_le(y.get());
        out.insert(out.end(), yb.begin(), yb.end());
        return out;
    }

    Bytes random_scalar() {
        Bn k(BN_new());
        // BN_rand_range gives 0 to n - 1, so drawing again on 0 leaves the valid private keys, 1
        // to n - 1.
        do {
            BN_rand_range(k.get(), n_.get());
        } while (BN_is_zero(k.get()));
        return bn_to_le(k.get());
    }

    EC_GROUP *group_ = nullptr;
    BN_CTX *ctx_ = nullptr;
    Bn p_, n_;
};

TEST_F(P256Oracle, FieldProductsOfBothEnginesMatch) {
    ASSERT_EQ(mp_var_init(), 0);
    for (int i = 0; i < 400; ++i) {
        // a changes kind with every i and b with every eighth, so 64 rounds meet all pairs of
        // kinds. For i = 10, a is p - 1 (10 % 8 = 2) and b is 1 (10 / 8 = 1).
        const Bytes a = element(i), b = element(i / 8);
        const Bytes expect = mod_mul(a, b);

        mp_int_t wa = {}, wb = {}, wr;
        for (int k = 0; k < 32; ++k) {
            // The word engine keeps the least significant word first: byte 5 goes to word 1,
            // shifted by 8 bits. The OR needs the words to start at zero, hence the empty braces
            // above.
            wa[k / 4] |= uint32_t(a[size_t(k)]) << (8 * (k % 4));
            wb[k / 4] |= uint32_t(b[size_t(k)]) << (8 * (k % 4));
        }
        mp_mul(wr, wa, wb);
        Bytes word(32);
        for (int k = 0; k < 32; ++k) word[size_t(k)] = uint8_t(wr[k / 4] >> (8 * (k % 4)));
        EXPECT_EQ(to_hex(word), to_hex(expect));

        big_hex_256_t ba, bb, br;
        change_lsb_key_to_msb(ba, a.data());
        change_lsb_key_to_msb(bb, b.data());
        multiply_big_hex_mod_p256(br, ba, bb);
        Bytes big(32);
        change_msb_key_to_lsb(big.data(), br);
        EXPECT_EQ(to_hex(big), to_hex(expect));
    }
    mp_var_free();
}

// Factors with the overflow word in use make products of more than sixteen
// words, which the big-number engine reduces word by word.
TEST_F(P256Oracle, WideProductsReduceWordSerially) {
    for (int i = 0; i < 200; ++i) {
        Bytes a = random_bytes(36), b = random_bytes(36);  // 288-bit magnitudes
        // The first round squares 2^288 - 1, the largest value that nine words can hold.
        if (i == 0) a.assign(36, 0xFF), b.assign(36, 0xFF);
        big_hex_256_t ba, bb, br;
        for (big_hex_256_t *t : {&ba, &bb}) init_big_number_256(*t);
        for (int k = 0; k < 36; ++k) {
            // The big-number engine keeps the most significant word first: byte 0 goes to the low
            // end of word 8, and bytes 32 to 35 fill word 0, the overflow word.
            ba[8 - k / 4] |= uint32_t(a[size_t(k)]) << (8 * (k % 4));
            bb[8 - k / 4] |= uint32_t(b[size_t(k)]) << (8 * (k % 4));
        }
        // The words were stored directly, so the length kept with them has to be set again before
        // the number is used.
        set_big_number_length_256(ba);
        set_big_number_length_256(bb);
        multiply_big_hex_mod_p256(br, ba, bb);
        Bytes got(32);
        change_msb_key_to_lsb(got.data(), br);
        // Checked apart, because the 32 bytes in got have no room for the overflow word and would
        // not show a leftover in it.
        EXPECT_EQ(br[0], 0u);
        EXPECT_EQ(to_hex(got), to_hex(mod_mul(a, b))) << i;
    }
}

TEST_F(P256Oracle, KeyPairsAndDhKeysOfBothEnginesMatch) {
    for (int i = 0; i < 30; ++i) {
        const Bytes d = random_scalar(), e = random_scalar();
        const Bytes q = mult(d), peer = mult(e);
        // The peer key is x followed by y, 32 bytes each, and is split here into the two
        // coordinates. z is d e G, whose x is the shared key expected below.
        const Bytes z = mult(d, Bytes(peer.begin(), peer.begin() + 32), Bytes(peer.begin() + 32, peer.end()));

        ASSERT_EQ(mp_var_init(), 0);
        uint32_t *wd = s_pubkey_mpint_par[MP_VAR_PRIVATE_KEY];
        // Clears the whole slot first, since the next loop only ORs bits in and the slot may still
        // hold the previous round's scalar.
        for (int k = 0; k < MP_INT_WORDS; ++k) wd[k] = 0;
        for (int k = 0; k < 32; ++k) wd[k / 4] |= uint32_t(d[size_t(k)]) << (8 * (k % 4));
        Bytes word_pub(64);
        mp_pubkey(wd, word_pub.data());
        mp_var_free();
        EXPECT_EQ(to_hex(word_pub), to_hex(q));

        smp_ecc_mult_state_t state;
        smp_ecc_mult_result_t result;
        ASSERT_EQ(smp_ecc_generate_key(d.data(), 32, hex_le(kP256Gx).data(), hex_le(kP256Gy).data(), &state), 0);
        // No stepping is done first, unlike the loop on words_left in ecc_p256_test.cpp, so this
        // call must carry out the whole multiplication.
        smp_ecc_execute_multiplication(&result, &state);
        EXPECT_EQ(to_hex(result.x, 32) + to_hex(result.y, 32), to_hex(q));

        Bytes dh1(32), dh2(32);
        smp_ecdh_dh_key(d.data(), peer.data(), dh1.data());
        smp_ecdh_dh_key_reserv(d.data(), peer.data(), dh2.data());
        EXPECT_EQ(to_hex(dh1), to_hex(Bytes(z.begin(), z.begin() + 32)));
        EXPECT_EQ(to_hex(dh2), to_hex(Bytes(z.begin(), z.begin() + 32)));
    }
}

// Points on the curve from random x (where x^3 - 3x + b is a square), and
// the same points with y changed: both checks agree with OpenSSL's.
TEST_F(P256Oracle, CurveChecksMatchOpenSsl) {
    Bn b = bn_from_le(hex_le("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b"));
    int on = 0;
    for (int i = 0; i < 60; ++i) {
        Bn x(BN_new()), rhs(BN_new()), t(BN_new()), y(BN_new());
        BN_rand_range(x.get(), p_.get());
        BN_mod_sqr(rhs.get(), x.get(), p_.get(), ctx_);
        BN_mod_mul(rhs.get(), rhs.get(), x.get(), p_.get(), ctx_);
        BN_set_word(t.get(), 3);
        BN_mod_mul(t.get(), t.get(), x.get(), p_.get(), ctx_);
        BN_mod_sub(rhs.get(), rhs.get(), t.get(), p_.get(), ctx_);
        BN_mod_add(rhs.get(), rhs.get(), b.get(), p_.get(), ctx_);
        const bool square = BN_mod_sqrt(y.get(), rhs.get(), p_.get(), ctx_) != nullptr;
        // When the right-hand side has no square root, no y fits this x, so a random y gives a
        // point off the curve.
        if (!square) BN_rand_range(y.get(), p_.get());
        if (i % 3 == 2) BN_add_word(y.get(), 1);  // a near miss
        // Both sources of y stay below p, so only the added 1 can reach it, when y was p - 1. Such
        // a y is not a valid coordinate, and the round is skipped.
        if (BN_cmp(y.get(), p_.get()) >= 0) continue;

        EC_POINT *pt = EC_POINT_new(group_);
        // Setting the coordinates already fails for a point off the curve, and the && then skips
        // the second check, so pt is not examined without valid coordinates.
        const int expect = EC_POINT_set_affine_coordinates(group_, pt, x.get(), y.get(), ctx_) == 1 &&
                           EC_POINT_is_on_curve(group_, pt, ctx_) == 1;
        EC_POINT_free(pt);
        Bytes key = bn_to_le(x.get());
        const Bytes yb = bn_to_le(y.get());
        key.insert(key.end(), yb.begin(), yb.end());
        EXPECT_EQ(smp_ecdh_public_key_check_on_curve(key.data()), expect) << i;
        EXPECT_EQ(smp_ecdh_public_key_check_on_curve_reserv(key.data()), expect) << i;
        on += expect;
    }
    // About half of all x have a square root and a third of the rounds spoil y, so roughly 60 / 2
    // * 2 / 3 = 20 points should be on the curve. The bound is far lower because x is random in
    // every run.
    EXPECT_GT(on, 5);  // the table held points on the curve as well as off it
}

}  // namespace
