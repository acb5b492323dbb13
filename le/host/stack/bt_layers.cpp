// Stand-ins for the LE layers between HCI and GAP until their own code lands,
// with L2CAP's header check and receive entry for the ACL data path.
#include "stack/bt_layers.h"

#include "data/buff.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"

namespace le {

void (*bt_layer_step_hook)(const char *step) = nullptr;
void (*l2cap_acl_data_hook)(buff_t *frame, uint8_t event) = nullptr;

namespace {
constexpr uint16_t kL2capFirstDynamicCid = 0x40;
}  // namespace

uint8_t l2cap_header_check(const uint8_t *header, uint32_t total) {
    const uint32_t len = uint32_t(header[0] | (header[1] << 8));
    const uint16_t cid = uint16_t(header[2] | (header[3] << 8));
    if (cid >= kL2capFirstDynamicCid) return 1;  // no channel has it yet
    if (total == len + 4) return 0;
    return total < len + 4 ? 2 : 1;
}

void l2cap_acl_data_ind(void *, void *, buff_t *frame, uint8_t event) {
    if (frame == nullptr) return;
    if (l2cap_acl_data_hook != nullptr) {
        l2cap_acl_data_hook(frame, event);
        return;
    }
    BT_LOGI("[L2CAP] frame of %u bytes, event %u, dropped\n", unsigned(buff_len(frame)), unsigned(event));
    btos_free(frame);
}

void bt_layer_step(const char *name) {
    BT_LOGD("[BTH] %s\n", name);
    if (bt_layer_step_hook != nullptr) bt_layer_step_hook(name);
}

namespace {

void step(const char *name) { bt_layer_step(name); }

// The layer's tear-down on the scheduler (the same function is the
// fallback, so it also runs when the scheduler has stopped).
template <const char *Name>
void teardown(fsm_inst_t *, uint8_t, void *) {
    step(Name);
}

template <const char *Name>
void post_teardown() {
    if (runtime::sched::on_scheduler_thread()) {
        fsm_event_func_internal(nullptr, nullptr, teardown<Name>, nullptr, 0);
    } else {
        fsm_event_func_external(nullptr, nullptr, teardown<Name>, nullptr, 0);
    }
}

constexpr char kL2capDone[] = "l2cap_done";
constexpr char kSmpDone[] = "smp_done";
constexpr char kGattDone[] = "gatt_done";

}  // namespace

void l2cap_init(void) { step("l2cap_init"); }
void l2cap_done(void) { post_teardown<kL2capDone>(); }
void l2cap_cleanup(void) { step("l2cap_cleanup"); }
void smp_init(void) { step("smp_init"); }
void smp_done(void) { post_teardown<kSmpDone>(); }
void smp_cleanup(void) { step("smp_cleanup"); }
void gatt_init(void) { step("gatt_init"); }
void gatt_done(void) { post_teardown<kGattDone>(); }
void gatt_cleanup(void) { step("gatt_cleanup"); }

}  // namespace le
