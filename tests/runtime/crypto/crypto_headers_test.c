/* The crypto headers compile as C11 and their functions link from C. */
#include <string.h>

#include "crypto/ecc_p256.h"
#include "crypto/smp_aes_comm.h"
#include "crypto/smp_ecc.h"
#include "crypto/smp_ecc_reserv.h"

int main(void) {
    /* FIPS-197 appendix C.1. */
    uint8_t key[16], in[16], out[16];
    static const uint8_t expect[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                       0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    for (int i = 0; i < 16; ++i) {
        key[i] = (uint8_t)i;
        in[i] = (uint8_t)(i * 0x11);
    }
    smp_aes128(key, 16, in, 16, out);
    if (memcmp(out, expect, 16) != 0) return 1;

    /* A pair from each engine, checked by the other one. */
    uint8_t priv[32], pub[64], priv2[32], pub2[64], dh1[32], dh2[32];
    smp_ecdh_public_key(priv, pub);
    smp_ecdh_public_key_reserv(priv2, pub2);
    if (smp_ecdh_public_key_check_on_curve_reserv(pub) != 1) return 2;
    if (smp_ecdh_public_key_check_on_curve(pub2) != 1) return 3;
    smp_ecdh_dh_key(priv, pub2, dh1);
    smp_ecdh_dh_key_reserv(priv2, pub, dh2);
    if (memcmp(dh1, dh2, 32) != 0) return 4;
    if (smp_ecdh_get_global_public_key() == NULL) return 5;
    return 0;
}
