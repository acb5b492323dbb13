/* The SSAP format, cs database and server headers compile as C11 and link from C. */
#include <stddef.h>

#include "ssap/cs_db.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"

/* A failed check makes the process exit with the number of its group, 1 to 6, so the exit code
   alone tells which layout or call broke. Group 4 needs a process in which no module has been
   registered yet. */
int main(void) {
    if (offsetof(ssap_property_value_t, value_len) != 57 || offsetof(ssap_property_value_t, value) != 59) return 1;
    if (offsetof(ssapc_value_record_t, length) != 13 || offsetof(ssap_value_pdu_t, body) != 15) return 2;
    bt_uuid_t u;
    if (uuid_setu2(&u, 0x0102) != 0 || !uuid_check_std_base(&u) || uuid_getu2(&u) != 0x0102) return 3;
    if (cs_module_get(CS_PROTOCOL_SSAP) != NULL || cs_compare_all_num(NULL, 0, 0) != 1) return 4;
    if (sizeof(ssap_service_started_t) != 22 || offsetof(ssaps_find_hdl_result_t, handles) != 35) return 5;
    if (sizeof(ssap_mtu_changed_t) != 14 || sizeof(ssap_user_response_t) != 6) return 6;
    return 0;
}
