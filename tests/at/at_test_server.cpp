// A test-only AT server: the console server loop with the two test tables in
// place of a radio host's command sets.
//   at_test_server                 both tables
//   at_test_server --fail-table    the second callback registers a table of 0 rows
//   at_test_server --null-callback the loop is given no first callback
#include <cstdio>
#include <cstring>

#include "at_engine.h"
#include "at_test_tables.h"

namespace {

bool g_fail_table = false;

uint32_t register_first() {
    uint32_t ret = uapi_at_bt_register_cmd(at_test::kFirstTable, at_test::kFirstTableCount);
    std::printf("at_test_server: first table %s\n", ret == 0 ? "registered" : "refused");
    return ret;
}

uint32_t register_second() {
    uint32_t ret = uapi_at_bt_register_cmd(at_test::kSecondTable, g_fail_table ? 0 : at_test::kSecondTableCount);
    std::printf("at_test_server: second table %s\n", ret == 0 ? "registered" : "refused");
    return ret;
}

}  // namespace

int main(int argc, char **argv) {
    bool null_callback = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--fail-table") == 0) {
            g_fail_table = true;
        } else if (std::strcmp(argv[i], "--null-callback") == 0) {
            null_callback = true;
        }
    }
    int ret = cmd_main_add_functions(null_callback ? nullptr : register_first, register_second);
    std::printf("at_test_server: loop returned %d\n", ret);
    return ret == 0 ? 0 : 1;
}
