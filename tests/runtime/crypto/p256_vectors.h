// Published P-256 key agreement vectors, written most significant byte first
// as published (the tests reverse them into the least-significant-first form
// of the interfaces). Each was checked against OpenSSL before it went in.
#pragma once

namespace crypto_test {

struct EcdhVector {
    const char *name;
    const char *d;        // own private key
    const char *qx, *qy;  // own public key, d G
    const char *peer_x, *peer_y;
    const char *z;  // x of d peer
};

inline constexpr EcdhVector kEcdhVectors[] = {
    // Bluetooth security manager P-256 sample data:
    // device A against B, and B against A.
    {"bluetooth A", "3f49f6d4a3c55f3874c9b3e3d2103f504aff607beb40b7995899b8a6cd3c1abd",
     "20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6",
     "dc809c49652aeb6d63329abf5a52155c766345c28fed3024741c8ed01589d28b",
     "1ea1f0f01faf1d9609592284f19e4c0047b58afd8615a69f559077b22faaa190",
     "4c55f33e429dad377356703a9ab85160472d1130e28e36765f89aff915b1214a",
     "ec0234a357c8ad05341010a60a397d9b99796b13b4f866f1868d34f373bfa698"},
    {"bluetooth B", "55188b3d32f6bb9a900afcfbeed4e72a59cb9ac2f19d7cfb6b4fdd49f47fc5fd",
     "1ea1f0f01faf1d9609592284f19e4c0047b58afd8615a69f559077b22faaa190",
     "4c55f33e429dad377356703a9ab85160472d1130e28e36765f89aff915b1214a",
     "20b003d2f297be2c5e2c83a7e9f9a5b9eff49111acf4fddbcc0301480e359de6",
     "dc809c49652aeb6d63329abf5a52155c766345c28fed3024741c8ed01589d28b",
     "ec0234a357c8ad05341010a60a397d9b99796b13b4f866f1868d34f373bfa698"},
    // NIST CAVS ECC CDH primitive test vectors, P-256, COUNT 0 to 2.
    {"cavs 0", "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534",
     "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230",
     "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141",
     "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287",
     "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac",
     "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"},
    {"cavs 1", "38f65d6dce47676044d58ce5139582d568f64bb16098d179dbab07741dd5caf5",
     "119f2f047902782ab0c9e27a54aff5eb9b964829ca99c06b02ddba95b0a3f6d0",
     "8f52b726664cac366fc98ac7a012b2682cbd962e5acb544671d41b9445704d1d",
     "809f04289c64348c01515eb03d5ce7ac1a8cb9498f5caa50197e58d43a86a7ae",
     "b29d84e811197f25eba8f5194092cb6ff440e26d4421011372461f579271cda3",
     "057d636096cb80b67a8c038c890e887d1adfa4195e9b3ce241c8a778c59cda67"},
    {"cavs 2", "1accfaf1b97712b85a6f54b148985a1bdc4c9bec0bd258cad4b3d603f49f32c8",
     "d9f2b79c172845bfdb560bbb01447ca5ecc0470a09513b6126902c6b4f8d1051",
     "f815ef5ec32128d3487834764678702e64e164ff7315185e23aff5facd96d7bc",
     "a2339c12d4a03c33546de533268b4ad667debf458b464d77443636440ee7fec3",
     "ef48a3ab26e20220bcda2c1851076839dae88eae962869a497bf73cb66faf536",
     "2d457b78b4614132477618a5b077965ec90730a8c81a1c75d6d4ec68005d67ec"},
};

// Curve constants, most significant byte first.
inline constexpr const char *kP256P = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
inline constexpr const char *kP256N = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
inline constexpr const char *kP256Gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
inline constexpr const char *kP256Gy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// (0, sqrt(b)) lies on the curve: x = 0 is a valid coordinate, and x = p
// names the same point in a form that must be refused.
inline constexpr const char *kP256SqrtB = "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";

}  // namespace crypto_test
