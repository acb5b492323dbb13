// The SLE command set's shared pieces: the shared syntax rows, the register
// functions of the tables, UUID text and the bit count.
#include <bit>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "sle_at_cmd.h"
#include "sle_at_cmd_internal.h"

namespace sle_at {

// The internal header declares these three arrays extern, which gives them external linkage here
// although they are const. Syntax rows point at them and state the number of values separately, so
// a longer list needs its row's count changed too.
const int32_t kAddrTypes[2] = {0, 6};
const int32_t kAnnounceModes[5] = {0, 1, 2, 3, 7};
const int32_t kSeekTypes[2] = {0, 1};

// A command entry carries only a pointer to its rows and no count, so the LAST attribute on the
// final row is what marks the end.
const at_para_syntax_t sle_at_addr_syntax[2] = {
    {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_LIST | slot(offsetof(AddrArgs, type)), 2,
     reinterpret_cast<uintptr_t>(kAddrTypes)},
    {AT_SYNTAX_TYPE_STRING | AT_SYNTAX_ATTR_MAX_LENGTH | AT_SYNTAX_ATTR_KEEP_CASE | AT_SYNTAX_ATTR_LAST |
         slot(offsetof(AddrArgs, addr)),
     14, 0},
};

const at_para_syntax_t sle_at_adv_handle_syntax[1] = {
    int_row(offsetof(HandleArgs, handle), 0, 255, true),
};

// Only the address bytes are written. The type stays as it was, so a caller may set it before or
// after this call.
uint32_t addr_from_text(const char *text, sle_addr_t *out) {
    if (bt_sdk_at_str_to_data(text, sizeof(out->addr), out->addr) != 0) {
        BT_LOGE("[Error][AT] string to addr error!\n");
        return kConvertFailed;
    }
    return kOk;
}

bool data_from_text(const char *text, uint16_t n, const char *alloc_error, HeapBytes &out) {
    // Zero bytes is a success that leaves out untouched and never looks at the text.
    if (n == 0) {
        return true;
    }
    out = heap_bytes(n);
    if (!out) {
        BT_LOGE("%s", alloc_error);
        return false;
    }
    if (bt_sdk_at_str_to_data(text, n, out.get()) != 0) {
        BT_LOGE("[Error][AT] string to data error!\n");
        return false;
    }
    return true;
}

bool uuid_from_text(const char *text, bt_uuid_t *out) {
    if (sle_at_str_to_uuid(text, out) != 0) {
        BT_LOGE("[Error] sle at uuid cpy fail!.\n");
        return false;
    }
    return true;
}

// Every failure comes from the address text, and by then out already holds the type, so callers
// must drop the record on a non-zero result.
uint32_t addr_from_args(const void *block, sle_addr_t *out) {
    const AddrArgs a = read_args<AddrArgs>(block);
    *out = {};
    out->type = static_cast<uint8_t>(a.type);
    return addr_from_text(a.addr, out);
}

}  // namespace sle_at

namespace {

// The SLE base UUID, in stored order.
constexpr uint8_t kSleUuidBase[16] = {0x37, 0xBE, 0xA8, 0x80, 0xFC, 0x70, 0x11, 0xEA,
                                      0xB7, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

bool has_hex_prefix(const char *text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

}  // namespace

extern "C" {

// Each table is registered whatever the one before it returned, and the result is 0 in any case.
// The enable table is not among them: it has its own sle_at_enable_register.
uint32_t sle_at_register_all(void) {
    (void)sle_at_dd_register();
    (void)sle_at_pair_register();
    (void)sle_at_cm_register();
    (void)sle_at_ssapc_register();
    (void)sle_at_ssaps_register();
    (void)sle_at_performance_register();
    return 0;
}

uint32_t sle_at_set_uuid_base(bt_uuid_t *uuid) {
    if (uuid == nullptr) {
        return 1;
    }
    uint32_t ret = static_cast<uint32_t>(memcpy_s(uuid->uuid, sizeof(uuid->uuid), kSleUuidBase, sizeof(kSleUuidBase)));
    // The length starts at 2 for the short form; sle_at_str_to_uuid raises it to 16 when the text
    // gives all the bytes.
    uuid->len = 2;
    return ret;
}

uint32_t sle_at_str_to_uuid(const char *text, bt_uuid_t *uuid) {
    if (text == nullptr || uuid == nullptr) {
        return 1;
    }
    (void)sle_at_set_uuid_base(uuid);
    // The cap of 35 is one more than the longest accepted form, so any longer text counts as 35
    // and is refused below.
    size_t len = strnlen(text, 35);
    size_t digits = 0;
    size_t skip = 0;
    if (len == 4 || len == 32) {
        digits = len;
    } else if ((len == 6 || len == 34) && has_hex_prefix(text)) {
        digits = len - 2;
        skip = 2;
    } else {
        return 1;
    }
    // Four digits replace only the last two bytes of the base. For "0x1234", len is 6, skip is 2
    // and digits is 4, so uuid[14] becomes 0x12, uuid[15] becomes 0x34 and the length stays 2.
    // With 32 digits the whole base is overwritten from byte 0.
    size_t first = digits == 4 ? 14 : 0;
    if (digits == 32) {
        uuid->len = 16;
    }
    for (size_t i = 0; i < digits / 2; i++) {
        uint8_t hi = 0;
        uint8_t lo = 0;
        if (bt_sdk_at_char_to_num_16(text[skip + 2 * i], &hi) != 0 ||
            bt_sdk_at_char_to_num_16(text[skip + 2 * i + 1], &lo) != 0) {
            // A bad digit stops here with the base and any earlier bytes already written, so the
            // record is not usable after a failure.
            return 1;
        }
        uuid->uuid[first + i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return 0;
}

// The count is at most 32, so the narrowing loses nothing; 0x1FF gives 9.
uint8_t map_count_bit(uint32_t word) { return static_cast<uint8_t>(std::popcount(word)); }

}  // extern "C"
