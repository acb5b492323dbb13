// Stand-in for the Security Manager's interface.
#include "smp/smp_ui.h"

#include "gap/gap_core.h"
#include "os/bt_log.h"
#include "os/btos.h"

namespace le {

void smp_reg_local_cap(void *record) {
    const auto *cap = static_cast<const gap_local_cap_t *>(record);
    if (cap != nullptr) {
        BT_LOGI("[SMP] local capability: key size %u..%u, not used yet\n", unsigned(cap->min_key_size),
                unsigned(cap->max_key_size));
    }
    btos_free(record);
}

}  // namespace le
