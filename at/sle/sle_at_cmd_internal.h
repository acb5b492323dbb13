// What the SLE command units share: the argument blocks' common layout, the
// shared syntax rows and value lists, and the address reader.
//
// Every set command has an argument struct of its own: word 0 the presence
// mask, then one int32_t per int row and one pointer per string row, each in
// a slot of its own. The engine writes int slots 32 bits wide and string slots
// pointer-wide, so no store reaches into another slot on any build; the
// handlers narrow each value to the width the service record takes.
#ifndef SLE_AT_CMD_INTERNAL_H
#define SLE_AT_CMD_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "at_engine.h"
#include "os/bt_log.h"
#include "nox_types.h"

namespace sle_at {

constexpr uint32_t slot(size_t offset) { return AT_SYNTAX_OFFSET(offset); }

// The block the engine hands a set handler, as the command's struct.
template <class Args>
Args read_args(const void *block) {
    static_assert(sizeof(Args) <= AT_BT_ARGS_BLOCK_SIZE, "an argument struct fits the engine's block");
    Args a;
    std::memcpy(&a, block, sizeof(a));
    return a;
}

// An int row bounded by min and max, its value at offset.
constexpr at_para_syntax_t int_row(size_t offset, int32_t min, int32_t max, bool last = false) {
    return {AT_SYNTAX_TYPE_INT | AT_SYNTAX_ATTR_MIN | AT_SYNTAX_ATTR_MAX | (last ? AT_SYNTAX_ATTR_LAST : 0u) |
                slot(offset),
            static_cast<uint32_t>(min), static_cast<uintptr_t>(max)};
}

// The address pair: type (0 or 6), then the address text (at most 14
// characters, case kept).
struct AddrArgs {
    uint32_t mask;
    int32_t type;
    const char *addr;
};

// The announce handle of SLESTARTADV, SLESTOPADV and SLERMVADV.
struct HandleArgs {
    uint32_t mask;
    int32_t handle;
};

extern const int32_t kAddrTypes[2];      // sle_at_addr_type
extern const int32_t kAnnounceModes[5];  // sle_at_announce_mode
extern const int32_t kSeekTypes[2];      // sle_at_seek_type
extern const at_para_syntax_t sle_at_addr_syntax[2];
extern const at_para_syntax_t sle_at_adv_handle_syntax[1];

// Six address bytes from an address text, in text order, into out->addr.
// Logs "[Error][AT] string to addr error!" and gives 2 when the text does not
// convert (also for a null text); 0 otherwise.
uint32_t addr_from_text(const char *text, sle_addr_t *out);
// The address pair of a set command as a zero-filled record: type from
// argument 0, bytes from argument 1. 0 or 2, as addr_from_text.
uint32_t addr_from_args(const void *block, sle_addr_t *out);

// Handler results.
constexpr uint32_t kOk = 0;
constexpr uint32_t kServiceFailed = 1;
constexpr uint32_t kConvertFailed = 2;
constexpr uint32_t kCheckFailed = 7;

// A service result as the handlers log it: %d, so 0x8000600A reads
// -2147459062.
inline int as_logged(uint32_t ret) { return static_cast<int>(ret); }

// A service result: logged with its failure line when non-zero.
inline uint32_t logged(uint32_t ret, const char *failure) {
    if (ret != 0) {
        BT_LOGE(failure, as_logged(ret));
        return kServiceFailed;
    }
    return kOk;
}

// The service function of an address-pair command, and its failure line.
template <uint32_t (*call)(const sle_addr_t *)>
inline uint32_t with_addr(const void *block, const char *failure) {
    sle_addr_t addr;
    uint32_t ret = addr_from_args(block, &addr);
    if (ret != kOk) {
        return ret;
    }
    return logged(call(&addr), failure);
}

}  // namespace sle_at

#endif
