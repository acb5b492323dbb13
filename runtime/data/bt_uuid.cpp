// UUID record helpers, CRC-16/XMODEM and small byte helpers.
#include "data/bt_uuid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"

namespace {

// The Bluetooth base UUID 00000000-0000-1000-8000-00805F9B34FB.
constexpr std::array<uint8_t, 16> kBaseMsbFirst = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                   0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
// The same base value in reverse byte order, the starting content for bts_init_128bit_uuid; expand
// uses the other one.
constexpr std::array<uint8_t, 16> kBaseLsbFirst = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                                                   0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Each entry is the CRC of one byte, worked out bit by bit at compile time. For i = 1, 0x0100 is
// shifted seven times to 0x8000; the eighth shift pushes the top bit out and XORs in 0x1021, the
// value the assertion below checks.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = uint16_t(i << 8);
        for (int bit = 0; bit < 8; ++bit) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> g_crc_16_table = make_crc_table();
static_assert(g_crc_16_table[1] == 0x1021);

// A record expanded for comparison: {len 16; the 128-bit value, most
// significant byte first}. Empty for an invalid record.
using Expanded = std::array<uint8_t, sizeof(bt_uuid_t)>;

// Brings records of different lengths to one form so that they can be compared byte by byte. A
// long value is copied whole; a shorter one is laid over the base UUID.
std::optional<Expanded> expand(const bt_uuid_t &uuid) {
    if (!bts_uuid_is_valid(&uuid)) return std::nullopt;
    Expanded out{};
    out[0] = 16;
    if (uuid.len == 16) {
        std::copy_n(uuid.uuid, 16, out.begin() + 1);
    } else {
        std::copy(kBaseMsbFirst.begin(), kBaseMsbFirst.end(), out.begin() + 1);
        // The first four bytes of the base take the short value, right-aligned: a two-byte 18 0F
        // lands at index 2 and gives 00 00 18 0F, the same as the four-byte record 00 00 18 0F.
        size_t at = uuid.len == 2 ? 2 : 0;
        std::copy_n(uuid.uuid, uuid.len, out.begin() + 1 + at);
    }
    return out;
}

}  // namespace

extern "C" {

bool bts_uuid_is_valid(const bt_uuid_t *uuid) {
    return uuid != nullptr && (uuid->len == 2 || uuid->len == 4 || uuid->len == 16);
}

bool bts_uuid_is_equal(const bt_uuid_t *a, const bt_uuid_t *b) {
    if (a == nullptr || b == nullptr) return false;
    // Records of the same length are compared raw, without a validity check; only differing
    // lengths go through expand, which rejects lengths other than 2, 4 and 16.
    if (a->len == b->len) return std::memcmp(a, b, sizeof(bt_uuid_t)) == 0;
    std::optional<Expanded> ea = expand(*a);
    if (!ea) {
        BT_LOGI("[btsrv][INFO] convert uuid1 fail\n");
        return false;
    }
    std::optional<Expanded> eb = expand(*b);
    if (!eb) {
        BT_LOGI("[btsrv][INFO] convert uuid2 fail\n");
        return false;
    }
    return *ea == *eb;
}

// Starts from the base UUID and overwrites part or all of it according to the length. Every
// failure after the allocation frees the block before returning null, so the caller owns memory
// only when the result is not null.
uint8_t *bts_init_128bit_uuid(const bt_uuid_t *uuid) {
    if (uuid == nullptr) return nullptr;
    auto *full = static_cast<uint8_t *>(bt_os_new(16));
    if (full == nullptr) {
        BT_LOGE("[btsrv][ERROR] failed to malloc for full uuid.\n");
        return nullptr;
    }
    if (memcpy_s(full, 16, kBaseLsbFirst.data(), kBaseLsbFirst.size()) != 0) {
        BT_LOGE("[btsrv][ERROR] base uuid memcpy fail.\n");
        bt_os_free(full);
        return nullptr;
    }
    if (uuid->len == 2) {
        if (memcpy_s(full + 12, 4, uuid->uuid, 2) != 0) {
            BT_LOGE("[btsrv][ERROR] short uuid memcpy fail.\n");
            bt_os_free(full);
            return nullptr;
        }
    } else if (uuid->len == 16) {
        if (memcpy_s(full, 16, uuid->uuid, 16) != 0) {
            BT_LOGE("[btsrv][ERROR] full uuid memcpy fail.\n");
            bt_os_free(full);
            return nullptr;
        }
    } else {
        BT_LOGE("[btsrv][ERROR] GATT only supports 16-bit or 128-bit UUIDs.\n");
        bt_os_free(full);
        return nullptr;
    }
    return full;
}

// Stores the high byte first, so 0x180F becomes 18 0F, the order expand relies on. The bytes
// behind these two keep their old content, and bts_uuid_is_equal includes them when lengths match.
void bts_data_to_uuid_len2(uint16_t value, bt_uuid_t *out) {
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    if (out == nullptr || memcpy_s(out->uuid, sizeof(out->uuid), bytes, sizeof(bytes)) != 0) {
        BT_LOGE("[btsrv][ERROR] uuid data to len2 memcpy fail.\n");
        return;
    }
    // Set only after the copy succeeded, so a failed call leaves the old length in place.
    out->len = 2;
}

void btsrv_print_uuid(const bt_uuid_t *uuid) {
    if (uuid == nullptr) return;
    const uint8_t *u = uuid->uuid;
    // Other lengths, 4 included, print nothing.
    if (uuid->len == 2) {
        BT_LOGI("[btsrv][INFO]uuid:%02X%02X\n", u[0], u[1]);
    } else if (uuid->len == 16) {
        BT_LOGI("[btsrv][INFO]uuid p1: %02X%02X%02X%02X", u[0], u[1], u[2], u[3]);
        BT_LOGI("[btsrv][INFO]uuid p2: %02X%02X%02X%02X", u[4], u[5], u[6], u[7]);
        BT_LOGI("[btsrv][INFO]uuid p3: %02X%02X%02X%02X", u[8], u[9], u[10], u[11]);
        BT_LOGI("[btsrv][INFO]uuid p4: %02X%02X%02X%02X\n", u[12], u[13], u[14], u[15]);
    }
}

uint16_t calc_crc16(const uint8_t *data, uint16_t length) {
    uint16_t crc = 0;
    if (data == nullptr) return crc;
    // The top byte of the running CRC is XORed with the next data byte to pick the table entry,
    // and the remaining byte moves up. For the single byte 0x01 the index is 1 and the result is
    // 0x1021. A length of 0 gives 0, as null data does.
    for (uint16_t i = 0; i < length; ++i) crc = uint16_t(g_crc_16_table[uint8_t((crc >> 8) ^ data[i])] ^ (crc << 8));
    return crc;
}

bool check_crc16(const uint8_t *data, uint16_t length) {
    if (data == nullptr) return false;
    // The two stored bytes lie outside the length passed in: with length 1, the bytes 01 10 21
    // pass, as 0x1021 is read from indexes 1 and 2.
    uint16_t stored = uint16_t(data[size_t(length)] << 8 | data[size_t(length) + 1]);
    return calc_crc16(data, length) == stored;
}

int sdk_memcmp(const uint8_t *a, const uint8_t *b, uint32_t n) {
    if (n == 0) return 0;
    // Two null pointers count as equal; a single null gives 1, whichever side it is on.
    if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
    uint32_t i = 0;
    while (i + 1 < n && a[i] == b[i]) ++i;
    // The loop stops at the last index at the latest, so this reads within n and gives 0 when that
    // last pair is equal too.
    return int(a[i]) - int(b[i]);
}

// Reverses in place, which bt_util_reverse_copy cannot do; with an odd length the middle byte
// stays where it is.
void bth_reverse_endian(uint8_t *buffer, uint32_t length) {
    if (buffer == nullptr) return;
    std::reverse(buffer, buffer + length);
}

}  // extern "C"
