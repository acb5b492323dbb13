// The pair table: pair and unpair peers, and read the pairings.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "os/bt_log.h"
#include "sle_at_cmd.h"
#include "sle_at_cmd_internal.h"
#include "sle_connection_manager.h"

namespace sle_at {
namespace {

// Serves as the size of the list, the capacity told to the service and the limit of the print
// loop.
constexpr uint16_t kListedMax = 10;

// with_addr does the whole job: it converts the pair, calls the service function given as template
// argument and logs a failure. A bad address text gives kConvertFailed without a service call.
uint32_t sle_at_pair_remote(const void *block) {
    return with_addr<sle_pair_remote_device>(block, "[Error] sle pair remote device fail! ret = %d \r\n");
}

uint32_t sle_at_remove_pair(const void *block) {
    return with_addr<sle_remove_paired_remote_device>(block,
                                                      "[Error] sle remove pair remote device fail! ret = %d \r\n");
}

uint32_t sle_at_get_paired_num() {
    uint16_t count = 0;
    uint32_t ret = sle_get_paired_devices_num(&count);
    if (ret != 0) {
        BT_LOGE("[Error] sle get paired devices num fail! ret = %d \r\n", as_logged(ret));
        return kServiceFailed;
    }
    printf("[SLE CM SDK] get paired num: %d\r\n", count);
    return kOk;
}

// The paired peers, with the count line given.
uint32_t list_paired(const char *count_line) {
    std::unique_ptr<sle_addr_t, decltype(&std::free)> list(
        static_cast<sle_addr_t *>(std::calloc(kListedMax, sizeof(sle_addr_t))), &std::free);
    if (!list) {
        BT_LOGE("[Error] sle at cmd sdk get paired devices malloc fail!\n");
        return kConvertFailed;
    }
    // Holds the room in the list on the way in and the number of peers on the way out.
    uint16_t count = kListedMax;
    uint32_t ret = sle_get_paired_devices(list.get(), &count);
    if (ret != 0) {
        BT_LOGE("[Error] sle get paired devices fail! ret = %d \r\n", as_logged(ret));
        return kServiceFailed;
    }
    // count_line is the format itself, so it must hold exactly one %d; both callers pass such a
    // literal.
    printf(count_line, count);
    // The second condition keeps the loop inside the list whatever count comes back: 12 would be
    // printed as the count, followed by ten addresses.
    for (uint16_t i = 0; i < count && i < kListedMax; i++) {
        const uint8_t *a = list.get()[i].addr;
        // Only bytes 0, 1 and 5 are shown; the middle three are masked in the output.
        printf("[SLE CM SDK] addr: %02x:%02x:**:**:**:%02x\r\n", a[0], a[1], a[5]);
    }
    return kOk;
}

uint32_t sle_at_get_paired_devices() { return list_paired("[SLE CM SDK] get paired num: %d\r\n"); }

// Reads the same service list as sle_at_get_paired_devices; only the wording of the count line
// differs.
uint32_t sle_at_get_bonded_devices() { return list_paired("[SLE CM SDK] get bonded num: %d\r\n"); }

uint32_t sle_at_get_pair_state(const void *block) {
    sle_addr_t addr;
    uint32_t ret = addr_from_args(block, &addr);
    if (ret != kOk) {
        return ret;
    }
    uint8_t state = 0;
    ret = sle_get_pair_state(&addr, &state);
    // Printed before the result is looked at, so a failed call prints a state line too, with 0 if
    // the service wrote nothing.
    printf("[SLE CM SDK] state: %d\r\n", state);
    return logged(ret, "[Error] sle get pair state fail! ret = %d \r\n");
}

uint32_t sle_at_remove_all_pairs() {
    uint32_t ret = sle_remove_all_pairs();
    if (ret != 0) {
        BT_LOGE("[Error] sle remove all pairs fail! ret = %d \r\n", as_logged(ret));
        printf("[SLE CM SDK] remove all pair fail.");
        return kServiceFailed;
    }
    printf("[SLE CM SDK] remove all pair success.");
    return kOk;
}

}  // namespace
}  // namespace sle_at

extern "C" {

// Ids need not be consecutive: 7 is not used here.
const at_cmd_entry_t at_bt_cmd_pair_table[SLE_AT_PAIR_ROWS] = {
    {"SLEPAIR", 1, sle_at::sle_at_addr_syntax, nullptr, sle_at::sle_at_pair_remote, nullptr, nullptr},
    {"SLEUNPAIR", 2, sle_at::sle_at_addr_syntax, nullptr, sle_at::sle_at_remove_pair, nullptr, nullptr},
    {"SLEGETPAIREDNUM", 3, nullptr, sle_at::sle_at_get_paired_num, nullptr, nullptr, nullptr},
    {"SLEGETPAIRDEV", 4, nullptr, sle_at::sle_at_get_paired_devices, nullptr, nullptr, nullptr},
    {"SLEGETPAIRSTA", 5, sle_at::sle_at_addr_syntax, nullptr, sle_at::sle_at_get_pair_state, nullptr, nullptr},
    {"SLEUNPAIRALL", 6, nullptr, sle_at::sle_at_remove_all_pairs, nullptr, nullptr, nullptr},
    {"SLEGETBONDDEV", 8, nullptr, sle_at::sle_at_get_bonded_devices, nullptr, nullptr, nullptr},
};

// sle_at_cmd_pair_pending.cpp defines this function as well, so a program can link only one of the
// two. Both tables list the same names and ids, and a row added to one belongs in the other.
uint32_t sle_at_pair_register(void) { return uapi_at_bt_register_cmd(at_bt_cmd_pair_table, SLE_AT_PAIR_ROWS); }

}  // extern "C"
