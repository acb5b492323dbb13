// The pair table until the pairing service lands in the service layer: the
// rows are registered, and every command answers ERROR without a service call.
#include "sle_at_cmd.h"
#include "sle_at_cmd_internal.h"

namespace sle_at {
namespace {

uint32_t pending_exec() { return kServiceFailed; }
uint32_t pending_set(const void *) { return kServiceFailed; }

}  // namespace
}  // namespace sle_at

extern "C" {

const at_cmd_entry_t at_bt_cmd_pair_table[SLE_AT_PAIR_ROWS] = {
    {"SLEPAIR", 1, sle_at::sle_at_addr_syntax, nullptr, sle_at::pending_set, nullptr, nullptr},
    {"SLEUNPAIR", 2, sle_at::sle_at_addr_syntax, nullptr, sle_at::pending_set, nullptr, nullptr},
    {"SLEGETPAIREDNUM", 3, nullptr, sle_at::pending_exec, nullptr, nullptr, nullptr},
    {"SLEGETPAIRDEV", 4, nullptr, sle_at::pending_exec, nullptr, nullptr, nullptr},
    {"SLEGETPAIRSTA", 5, sle_at::sle_at_addr_syntax, nullptr, sle_at::pending_set, nullptr, nullptr},
    {"SLEUNPAIRALL", 6, nullptr, sle_at::pending_exec, nullptr, nullptr, nullptr},
    {"SLEGETBONDDEV", 8, nullptr, sle_at::pending_exec, nullptr, nullptr, nullptr},
};

uint32_t sle_at_pair_register(void) { return uapi_at_bt_register_cmd(at_bt_cmd_pair_table, SLE_AT_PAIR_ROWS); }

}  // extern "C"
