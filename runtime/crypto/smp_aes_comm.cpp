// AES-128 encryption of one block, AES-CMAC, and the byte helpers of the
// security managers. No state survives a call; every function is re-entrant.
#include "crypto/smp_aes_comm.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/bth_hw.h"
#include "os/btos.h"

namespace {

using Block = std::array<uint8_t, SMP_AES_BLOCK_LEN>;
using Schedule = std::array<uint8_t, SMP_AES_SCHEDULE_LEN>;
using State = uint8_t[4][4];

constexpr uint32_t kRounds = 10;

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t xtime(uint8_t v) { return uint8_t((v << 1) ^ ((v & 0x80) ? 0x1B : 0x00)); }

// The S-box: multiplicative inverse in GF(2^8) (0 maps to 0) followed by the
// affine transform with constant 0x63. Built at compile time so that no
// hand-typed table can hold a typo; the FIPS-197 vectors pin it down. The
// inverses come from the powers of the generator 3: inv(3^i) = 3^(255 - i).
constexpr std::array<uint8_t, 256> make_sbox() {
    // pow[i] holds 3^i and log undoes it. log[0] keeps its zero fill because 0 is no power of 3,
    // so x = 0 is handled apart below.
    std::array<uint8_t, 256> pow{}, log{};
    uint8_t v = 1;
    for (int i = 0; i < 255; ++i) {
        pow[size_t(i)] = v;
        log[v] = uint8_t(i);
        v = uint8_t(v ^ xtime(v));  // v * 3
    }
    std::array<uint8_t, 256> box{};
    for (unsigned x = 0; x < 256; ++x) {
        // For x = 1 the log is 0 and the exponent 255; the % 255 wraps it to pow[0] = 1. Without
        // it the lookup would hit pow[255], which the loop above leaves at 0.
        const uint8_t inv = x ? pow[(255 - log[x]) % 255] : 0;
        uint8_t s = inv;
        uint8_t r = inv;
        // XORs the inverse with its own left rotations by 1 to 4 bits. For x = 1 the inverse is 1,
        // the sum 01 ^ 02 ^ 04 ^ 08 ^ 10 = 1F, and 1F ^ 63 = 7C, as asserted below.
        for (int i = 0; i < 4; ++i) {
            r = uint8_t((r << 1) | (r >> 7));
            s ^= r;
        }
        box[x] = uint8_t(s ^ 0x63);
    }
    return box;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x01] == 0x7C && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16);

// Round constants of the key schedule (x^(i-1) in GF(2^8)), index 1..10.
constexpr std::array<uint8_t, 11> kRcon = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};

// The CMAC constant Rb: fifteen zero bytes, then 0x87.
constexpr Block kRb = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x87};

// Substitution acts on single bytes, so it can be merged with the row moves. Each byte must pass
// through kSbox exactly once, including those parked in t.
void sub_bytes_shift_rows(State s) {
    for (int c = 0; c < 4; ++c) s[0][c] = kSbox[s[0][c]];
    // Row r rotates left by r columns.
    uint8_t t = kSbox[s[1][0]];
    s[1][0] = kSbox[s[1][1]];
    s[1][1] = kSbox[s[1][2]];
    s[1][2] = kSbox[s[1][3]];
    s[1][3] = t;
    t = kSbox[s[2][0]];
    s[2][0] = kSbox[s[2][2]];
    s[2][2] = t;
    t = kSbox[s[2][1]];
    s[2][1] = kSbox[s[2][3]];
    s[2][3] = t;
    // Left by three equals right by one, so this row is walked from column 3 downwards with a
    // single saved byte.
    t = kSbox[s[3][3]];
    s[3][3] = kSbox[s[3][2]];
    s[3][2] = kSbox[s[3][1]];
    s[3][1] = kSbox[s[3][0]];
    s[3][0] = t;
}

// Row 0 becomes 2 a0 ^ 3 a1 ^ a2 ^ a3, and the other rows the same with the indices turned, at one
// xtime per byte. The column 01 00 00 00 has all = 01 and becomes 02 01 01 03. The inputs are
// copied first because the rows are overwritten in turn.
void mix_columns(State s) {
    for (int c = 0; c < 4; ++c) {
        const uint8_t a0 = s[0][c], a1 = s[1][c], a2 = s[2][c], a3 = s[3][c];
        const uint8_t all = uint8_t(a0 ^ a1 ^ a2 ^ a3);
        s[0][c] = uint8_t(a0 ^ all ^ xtime(uint8_t(a0 ^ a1)));
        s[1][c] = uint8_t(a1 ^ all ^ xtime(uint8_t(a1 ^ a2)));
        s[2][c] = uint8_t(a2 ^ all ^ xtime(uint8_t(a2 ^ a3)));
        s[3][c] = uint8_t(a3 ^ all ^ xtime(uint8_t(a3 ^ a0)));
    }
}

// One block under an expanded key; in and out may be the same buffer.
void aes_encrypt(const uint8_t *schedule, const uint8_t *in, uint8_t *out) {
    State s;
    aes_input(s, in);
    aes_add_round_key(schedule, s, 0);
    for (uint32_t round = 1; round <= kRounds; ++round) {
        sub_bytes_shift_rows(s);
        // AES has no MixColumns in its last round; mixing there too would give a different cipher.
        if (round != kRounds) mix_columns(s);
        aes_add_round_key(schedule, s, round);
    }
    aes_output(s, out);
}

void xor_block(const uint8_t *a, const uint8_t *b, uint8_t *out) {
    for (size_t i = 0; i < SMP_AES_BLOCK_LEN; ++i) out[i] = uint8_t(a[i] ^ b[i]);
}

// Clears key material on every exit path.
template <typename T>
struct Wiped {
    // The zero fill is relied on: smp_cmac_core takes both its all-zero AES input and its starting
    // chaining block from it.
    T value{};
    ~Wiped() { memset_s(&value, sizeof(value), 0, sizeof(value)); }
};

struct BtosDeleter {
    void operator()(uint8_t *p) const { btos_free(p); }
};

}  // namespace

extern "C" {

void aes_key_expansion(const uint8_t *key, uint8_t *schedule, uint32_t /*key_len*/) {
    for (size_t i = 0; i < SMP_AES_KEY_LEN; ++i) schedule[i] = key[i];
    for (size_t i = SMP_AES_KEY_LEN; i < SMP_AES_SCHEDULE_LEN; i += 4) {
        uint8_t t0 = schedule[i - 4], t1 = schedule[i - 3], t2 = schedule[i - 2], t3 = schedule[i - 1];
        // Runs once per round key: i = 16 takes kRcon[1] and i = 160 takes kRcon[10]. The old t0
        // is saved because it is overwritten before t3 needs it.
        if (i % SMP_AES_KEY_LEN == 0) {
            // RotWord, SubWord, Rcon.
            const uint8_t first = t0;
            t0 = uint8_t(kSbox[t1] ^ kRcon[i / SMP_AES_KEY_LEN]);
            t1 = kSbox[t2];
            t2 = kSbox[t3];
            t3 = kSbox[first];
        }
        schedule[i] = uint8_t(schedule[i - 16] ^ t0);
        schedule[i + 1] = uint8_t(schedule[i - 15] ^ t1);
        schedule[i + 2] = uint8_t(schedule[i - 14] ^ t2);
        schedule[i + 3] = uint8_t(schedule[i - 13] ^ t3);
    }
}

void aes_add_round_key(const uint8_t *schedule, uint8_t state[4][4], uint32_t round) {
    const uint8_t *rk = schedule + round * SMP_AES_BLOCK_LEN;
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) state[r][c] ^= rk[4 * c + r];
    }
}

void aes_input(uint8_t state[4][4], const uint8_t *block) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) state[r][c] = block[4 * c + r];
    }
}

void aes_output(const uint8_t state[4][4], uint8_t *block) {
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) block[4 * c + r] = state[r][c];
    }
}

void smp_aes128(const uint8_t *key, uint32_t key_len, const uint8_t *in, uint32_t /*in_len*/, uint8_t *out) {
    Wiped<Schedule> schedule;
    aes_key_expansion(key, schedule.value.data(), key_len);
    aes_encrypt(schedule.value.data(), in, out);
}

// in[i + 1] is read before that byte is written, so in and out may be the same buffer. The two
// bytes 01 80 become 03 00.
void cmac_l_shift1bit(const uint8_t *in, uint32_t len, uint8_t *out) {
    for (uint32_t i = 0; i < len; ++i) {
        const uint8_t next = (i + 1 < len) ? uint8_t(in[i + 1] >> 7) : uint8_t(0);
        out[i] = uint8_t((in[i] << 1) | next);
    }
}

// With r = 0 nothing is read from last, which lets an empty message come with a null pointer.
void cmac_padding(const uint8_t *last, uint8_t *padded, uint32_t r) {
    for (uint32_t i = 0; i < SMP_AES_BLOCK_LEN; ++i) {
        if (i < r)
            padded[i] = last[i];
        else
            padded[i] = (i == r) ? 0x80 : 0x00;
    }
}

void smp_cmac_core(const uint8_t *key, const uint8_t *msg, uint32_t len, uint8_t *out, uint8_t cut) {
    Wiped<Schedule> schedule;
    aes_key_expansion(key, schedule.value.data(), SMP_AES_KEY_LEN);

    // Subkeys: L = AES(K, 0); K1 = L << 1 (^ Rb); K2 = K1 << 1 (^ Rb).
    Wiped<Block> l, k1, k2;
    aes_encrypt(schedule.value.data(), l.value.data(), l.value.data());
    cmac_l_shift1bit(l.value.data(), SMP_AES_BLOCK_LEN, k1.value.data());
    // The shift drops the top bit, so the test looks at the unshifted value; k2 below follows the
    // same rule with k1.
    if (l.value[0] & 0x80) xor_block(k1.value.data(), kRb.data(), k1.value.data());
    cmac_l_shift1bit(k1.value.data(), SMP_AES_BLOCK_LEN, k2.value.data());
    if (k1.value[0] & 0x80) xor_block(k2.value.data(), kRb.data(), k2.value.data());

    // Rounds up without adding to len, so a length near 2^32 cannot wrap. 40 bytes give n = 3 with
    // 8 bytes in the last block; 32 bytes give n = 2 with a full one.
    uint32_t n = len / SMP_AES_BLOCK_LEN + ((len % SMP_AES_BLOCK_LEN) ? 1u : 0u);
    bool last_complete;
    if (n == 0) {
        n = 1;
        last_complete = false;
    } else {
        last_complete = (len % SMP_AES_BLOCK_LEN) == 0;
    }

    Wiped<Block> last;
    const uint8_t *last_in = msg + size_t(n - 1) * SMP_AES_BLOCK_LEN;
    if (last_complete) {
        xor_block(last_in, k1.value.data(), last.value.data());
    } else {
        cmac_padding(last_in, last.value.data(), len % SMP_AES_BLOCK_LEN);
        xor_block(last.value.data(), k2.value.data(), last.value.data());
    }

    Wiped<Block> x;
    // Chains the blocks before the last one, which joins below with its subkey mixed in. With n =
    // 1 the loop does not run and x is still zero.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        xor_block(x.value.data(), msg + size_t(i) * SMP_AES_BLOCK_LEN, x.value.data());
        aes_encrypt(schedule.value.data(), x.value.data(), x.value.data());
    }
    xor_block(x.value.data(), last.value.data(), x.value.data());
    aes_encrypt(schedule.value.data(), x.value.data(), x.value.data());

    // The sum is formed in 32 bits, so a cut of 16 or more ends the loop at once, where 16 - cut
    // could wrap.
    for (uint32_t i = 0; i + cut < SMP_AES_BLOCK_LEN; ++i) out[i] = x.value[i];
}

void smp_cmac_reverse(const uint8_t *key, const uint8_t *msg, uint32_t len, uint8_t *out, uint8_t cut) {
    Wiped<Block> key_copy;
    if (memcpy_s(key_copy.value.data(), key_copy.value.size(), key, SMP_AES_KEY_LEN) != 0) return;
    smp_reverse_octets(key_copy.value.data(), SMP_AES_KEY_LEN);

    // An empty message needs no copy: the MAC of nothing is still a MAC.
    std::unique_ptr<uint8_t, BtosDeleter> copy;
    if (len != 0) {
        copy.reset(static_cast<uint8_t *>(btos_new(len)));
        if (!copy || memcpy_s(copy.get(), len, msg, len) != 0) {
            BT_LOGE("[SMP]smp cmac reverse memcpy error\r\n");
            return;
        }
        smp_reverse_octets(copy.get(), len);
    }

    // For an empty message copy.get() is null; the core then only pads and does not read msg.
    smp_cmac_core(key_copy.value.data(), copy.get(), len, out, cut);
    // The deleter only frees, so the message bytes must be cleared while the buffer is still
    // owned.
    if (copy) memset_s(copy.get(), len, 0, len);
    if (cut < SMP_AES_BLOCK_LEN) smp_reverse_octets(out, SMP_AES_BLOCK_LEN - cut);
}

void smp_xor(const uint8_t *a, const uint8_t *b, uint8_t *out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = uint8_t(a[i] ^ b[i]);
}

// For odd n the middle byte stays in place: n = 5 swaps 0 with 4 and 1 with 3.
void smp_reverse_octets(uint8_t *buf, uint32_t n) {
    for (uint32_t i = 0; i < n / 2; ++i) {
        const uint8_t t = buf[i];
        buf[i] = buf[n - 1 - i];
        buf[n - 1 - i] = t;
    }
}

void smp_rand(uint8_t *buf, uint16_t bits) {
    Wiped<std::array<uint8_t, 32>> area;
    bth_random(area.value.data(), 256);
    // Rounds down to whole bytes and caps at the area: 12 bits give 1 byte, 256 give 32, and 512
    // still give 32.
    const size_t n = std::min<size_t>(bits / 8u, area.value.size());
    if (n) memcpy_s(buf, n, area.value.data(), n);
}

}  // extern "C"
