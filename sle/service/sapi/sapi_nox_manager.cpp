// Service API of the stack manager.
#include "sapi/sapi_nox_manager.h"

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"

extern "C" {

// Forwards the life-cycle calls unchanged, registers the manager's table and delivers general
// commands, whose head and trailing bytes are duplicated as one block.
uint32_t sapi_nox_init(void) { return nox_init(); }
uint32_t sapi_nox_enable(void) { return nox_enable(); }
uint32_t sapi_nox_disable(void) { return nox_disable(); }
uint32_t sapi_nox_cleanup(void) { return nox_cleanup(); }

uint32_t sapi_nox_manager_register_cbks(const nox_manager_cbks_t *table) {
    return nox_manager_reg_exter_cbks(NOX_MODULE_MANAGER, table, sizeof *table);
}

uint32_t sapi_nox_general_command_deliver(const nox_general_cmd_t *cmd) {
    if (cmd == nullptr) {
        BT_LOGE("nox sapi nox general cmd deliver param invalid.\r\n");
        return NOX_ERR_NULL;
    }
    uint16_t length = 0;
    memcpy_s(&length, sizeof length, &cmd->length, sizeof length);
    // length counts only the bytes after the head, so the caller's buffer must hold total bytes; a
    // length of 0 copies the head alone. A 16-bit length cannot make this 32-bit sum wrap.
    const uint32_t total = sizeof(nox_general_cmd_t) + length;
    void *copy = btos_new(total);
    if (copy == nullptr) return NOX_ERR_ALLOC;
    if (memcpy_s(copy, total, cmd, total) != 0) {
        BT_LOGE("nox sapi general cmd deliver memcpy error\r\n");
        btos_free(copy);
        return NOX_ERR_COPY;
    }
    return nox_general_command_deliver(static_cast<nox_general_cmd_t *>(copy));
}

}  // extern "C"
