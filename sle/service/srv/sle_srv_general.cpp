// The request and converter steps the general-command services share.
#include "srv/sle_srv_general.h"

#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "sle_errcode.h"
#include "uapi_nox_manager.h"

namespace sle_srv {

// Builds the record in one heap block that the smart pointer frees on every return, so the deliver
// call only borrows it. The ctx pointer is passed to fill untouched and is used only during this
// call.
uint32_t send_general_command(uint16_t module, uint16_t type, uint16_t payload_len, const RequestLines &lines,
                              bool (*fill)(runtime::ByteWriter &w, const void *ctx), const void *ctx) {
    const size_t size = sizeof(nox_general_cmd_t) + payload_len;
    const runtime::BtosPtr<uint8_t> rec(static_cast<uint8_t *>(btos_new(uint32_t(size))));
    if (!rec) {
        BT_LOGE("%s", lines.malloc_fail);
        return SLE_ERR_ALLOC;
    }
    runtime::ByteWriter w(std::span<uint8_t>(rec.get(), size));
    w.u16le(module);
    w.u16le(type);
    w.u16le(payload_len);
    if (fill != nullptr) fill(w, ctx);
    // Clears whatever fill left unwritten, so no stale heap bytes go down; with a null fill the
    // whole payload is zero.
    w.zeros(w.room());
    const uint32_t ret = uapi_nox_general_command_deliver(reinterpret_cast<const nox_general_cmd_t *>(rec.get()));
    if (ret != 0) {
        BT_LOGE(lines.failed, ret);
        return SLE_ERR_BASE + ret;
    }
    return 0;
}

void post_general_event(const nox_general_evt_t *evt, uint32_t msg_id, std::span<const EventRoute> routes,
                        bool check_length, const ConverterLines &lines) {
    if (evt == nullptr) {
        BT_LOGE("%s", lines.param_null);
        return;
    }
    uint16_t type = 0, length_word = 0;
    // Copying the bytes out reads both words without relying on the alignment of evt.
    memcpy_s(&type, sizeof type, &evt->evt_type, sizeof type);
    memcpy_s(&length_word, sizeof length_word, &evt->total_length, sizeof length_word);
    const EventRoute *route = nullptr;
    for (const EventRoute &r : routes) {
        // The loop runs on after a match, so the last of duplicate routes wins.
        if (r.evt_type == type) route = &r;
    }
    // The length word counts the 6-byte head.
    if (route == nullptr || (check_length && length_word < sizeof(nox_general_evt_t) + route->payload_len)) {
        BT_LOGE(lines.type_invalid, int(type));
        return;
    }
    void *copy = btos_new(route->payload_len);
    if (copy == nullptr) {
        BT_LOGE(lines.malloc_fail, int(type));
        return;
    }
    // Copies the route's length, not the event's: with check_length, a 7-byte route needs a length
    // word of at least 13, and longer payloads are cut.
    memcpy_s(copy, route->payload_len, evt->payload, route->payload_len);
    const uint32_t ret = btsrv_send_simple_msg(msg_id, route->msg_type, reinterpret_cast<uintptr_t>(copy), 0, 0);
    // A successful post passes the copy to the message handler, which must free it.
    if (ret != 0) {
        BT_LOGE(lines.post_fail, int(ret), int(type));
        btos_free(copy);
    }
}

}  // namespace sle_srv
