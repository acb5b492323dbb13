// Stand-in for L2CAP's connection parameter update.
#include "l2cap/l2cap_le.h"

#include "os/bt_log.h"
#include "os/btos.h"

namespace le {

void l2cap_connection_parameter_update_req(l2cap_param_update_t *record) {
    if (record != nullptr) {
        BT_LOGI("[L2CAP] parameter update %u..%u not sent yet\n", unsigned(record->interval_min),
                unsigned(record->interval_max));
    }
    btos_free(record);
}

}  // namespace le
