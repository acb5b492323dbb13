// GAP entry points: the common synchronous and asynchronous forms, and the
// answers from the state GAP keeps.
#include "gap/gap_api.h"

#include <cstring>
#include <semaphore>

#include "data/global_ram.h"
#include "hci/hci_security.h"
#include "os/bt_log.h"
#include "stack/ble_conf.h"
#include "stack/bt_layers.h"

namespace le {

uint32_t g_gap_ops_set_local_br_addr = 0x4C06FC32;

namespace {

constexpr uint32_t kMaxVendorLength = 255;

bool refused_on_scheduler(uint32_t op) {
    if (!runtime::sched::on_scheduler_thread()) return false;
    // The caller would wait for a handler that only its own thread can run.
    BT_LOGE("[GAP] synchronous operation 0x%x called on the scheduler thread, refused\n", unsigned(op));
    return true;
}

// Posts a synchronous context and waits for its completion; the status, or
// the 256 preset when nothing could run it.
uint16_t run_sync(uint32_t op, fsm_handler_t handler, const void *params, uint32_t length, uint32_t word,
                  void *data, uint32_t data_size) {
    if (refused_on_scheduler(op)) return kGapNotUp;
    if (!gap_is_up()) return kGapNotUp;
    uint16_t result = kGapNotUp;
    gap_context_t *ctx = gaph_create_context(&result, op, params, length, data, data_size);
    if (ctx == nullptr) return kGapNotUp;
    ctx->word = word;
    auto *handle = static_cast<wait_handle_t *>(ctx->waiter);
    gap_post(handler, gaph_fsm_free_context_arg, ctx);
    bth_wait_handle(handle);
    list_node_free(ctx);
    return result;
}

uint16_t refuse_async(void *context, uint32_t op, uint32_t word, gap_async_cbk_t cbk, uint16_t status) {
    gap_execute_result_t none{word, 0, nullptr};
    if (cbk != nullptr) cbk(context, status, gap_op_code(op) == kGapOpExecute ? &none : nullptr);
    return status;
}

uint16_t run_async(uint32_t op, fsm_handler_t handler, void *context, gap_async_cbk_t cbk, const void *params,
                   uint32_t length, uint32_t word) {
    op |= kGapOpAsync;
    if (!gap_is_up()) return refuse_async(context, op, word, cbk, kGapNotUp);
    gap_context_t *ctx = gaph_create_context(context, op, params, length, reinterpret_cast<void *>(cbk));
    if (ctx == nullptr) {
        BT_LOGE("[GAP] operation 0x%x could not be made\n", unsigned(op));
        return refuse_async(context, op, word, cbk, kGapNotUp);
    }
    ctx->word = word;
    gap_post(handler, gaph_fsm_free_context_arg, ctx);
    return 0;
}

// The parameters hold the structure the word names (bits 16-23).
bool params_fit(uint32_t word, const void *params, uint32_t length) {
    const uint32_t need = (word >> 16) & 0xFF;
    return need == 0 || (params != nullptr && length >= need);
}

bool vendor_params_fit(const void *params, uint32_t length) {
    return length <= kMaxVendorLength && (length == 0 || params != nullptr);
}

// Runs step on the scheduler thread and waits (at once when called there);
// false when GAP could not run it.
template <typename Step>
bool run_on_gap(Step &&step) {
    if (runtime::sched::on_scheduler_thread()) {
        if (gap_fsminst == nullptr) return false;
        step();
        return true;
    }
    struct Job {
        Step *step;
        std::binary_semaphore done{0};
        bool ran = false;
    } job{&step};
    auto run = [](fsm_inst_t *inst, uint8_t, void *d) {
        auto *j = static_cast<Job *>(d);
        if (inst != nullptr) {
            (*j->step)();
            j->ran = true;
        }
        j->done.release();
    };
    gap_post(run, run, &job);
    job.done.acquire();
    return job.ran;
}

void gap_done_handler(fsm_inst_t *inst, uint8_t event, void *data) {
    gaph_done(inst, event, data);
    bt_layer_step("gap_done");
}

}  // namespace

void gap_init(void) {
    gaph_init();
    bt_layer_step("gap_init");
}

void gap_cleanup(void) {
    gaph_cleanup(gap_fsminst);
    bt_layer_step("gap_cleanup");
}

void gap_done(void) { gap_post(gap_done_handler, fsm_free, nullptr); }

gap_ind_cbk_t *gap_register_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn) {
    gap_ind_cbk_t *reg = nullptr;
    if (!run_on_gap([&] { reg = gaph_register_ind_cbk(context, event, fn); })) {
        BT_LOGW("[GAP] indication %d not registered, gap down\n", int(event));
    }
    return reg;
}

void gap_unregister_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn) {
    run_on_gap([&] { gaph_unregister_ind_cbk(context, event, fn); });
}

uint16_t gap_register_transport_layer(uint32_t tl_id, const hci_tl_ops_t *ops, uint8_t *result) {
    if (ops == nullptr) {
        BT_LOGW("[GAP] transport %u without operations\n", unsigned(tl_id));
        return kGapInvalidParameter;
    }
    const gap_tl_params_t p{tl_id, ops};
    return run_sync(uint32_t(kGapOpRegisterTl) << 8, gaph_register_tl, &p, sizeof p, 0, result,
                    result != nullptr ? 2 : 0);
}

uint16_t gap_unregister_transport_layer(uint32_t tl_id) {
    const gap_tl_params_t p{tl_id, nullptr};
    return run_sync(uint32_t(kGapOpUnregisterTl) << 8, gaph_register_tl, &p, sizeof p, 0, nullptr, 0);
}

uint16_t gap_reset_hardware(void) {
    return run_sync(uint32_t(kGapOpResetHardware) << 8, gaph_reset_hardware, nullptr, 0, 0, nullptr, 0);
}

uint16_t gap_reset_hardwarea(void *context, gap_async_cbk_t cbk) {
    return run_async(uint32_t(kGapOpResetHardware) << 8, gaph_reset_hardware, context, cbk, nullptr, 0, 0);
}

uint16_t gap_execute_command(hci_command_word_t word, const void *params, uint32_t length, void *result,
                             uint32_t result_size) {
    if (!params_fit(word, params, length)) {
        BT_LOGW("[GAP] command 0x%x with %u parameter bytes refused\n", unsigned(word), unsigned(length));
        return kGapInvalidParameter;
    }
    return run_sync(uint32_t(kGapOpExecute) << 8, gaph_execute_command, params, length, word, result, result_size);
}

uint16_t gap_execute_commanda(void *context, hci_command_word_t word, const void *params, uint32_t length,
                              gap_async_cbk_t cbk) {
    const uint32_t op = uint32_t(kGapOpExecute) << 8;
    if (!params_fit(word, params, length)) {
        BT_LOGW("[GAP] command 0x%x with %u parameter bytes refused\n", unsigned(word), unsigned(length));
        return refuse_async(context, op, word, cbk, kGapInvalidParameter);
    }
    return run_async(op, gaph_execute_command, context, cbk, params, length, word);
}

uint32_t gap_vendor_word(uint8_t ev_index, uint16_t opcode, uint32_t length) {
    if ((opcode & g_gap_group_vendor_specific) == 0) opcode = uint16_t(opcode | g_gap_group_vendor_specific);
    return ((length << 16) & 0xFFFFFF) | opcode | (uint32_t(ev_index) << 24);
}

uint16_t gap_vendor_command(uint8_t ev_index, uint16_t opcode, const void *params, uint32_t length, void *result,
                            uint32_t result_size) {
    if (!vendor_params_fit(params, length)) {
        BT_LOGW("[GAP] vendor command 0x%x with %u parameter bytes refused\n", unsigned(opcode), unsigned(length));
        return kGapInvalidParameter;
    }
    return run_sync(uint32_t(kGapOpVendor) << 8, gaph_vendor_command, params, length,
                    gap_vendor_word(ev_index, opcode, length), result, result_size);
}

uint16_t gap_vendor_commanda(void *context, uint8_t ev_index, uint16_t opcode, const void *params, uint32_t length,
                             gap_async_cbk_t cbk) {
    const uint32_t op = uint32_t(kGapOpVendor) << 8;
    const uint32_t word = gap_vendor_word(ev_index, opcode, length);
    if (!vendor_params_fit(params, length)) {
        BT_LOGW("[GAP] vendor command 0x%x with %u parameter bytes refused\n", unsigned(opcode), unsigned(length));
        return refuse_async(context, op, word, cbk, kGapInvalidParameter);
    }
    return run_async(op, gaph_vendor_command, context, cbk, params, length, word);
}

uint16_t gap_service_vendor_command(void *context, uint32_t word, const void *params, uint32_t length,
                                    gap_async_cbk_t cbk) {
    return gap_vendor_commanda(context, uint8_t(word >> 24), uint16_t(word), params, length, cbk);
}

void gap_service_set_local_addr(const uint8_t *addr) {
    if (addr == nullptr) return;
    uint8_t reversed[6];
    for (int i = 0; i < 6; ++i) reversed[i] = addr[5 - i];
    gap_service_vendor_command(nullptr, g_gap_ops_set_local_br_addr, reversed, sizeof reversed,
                               gap_set_local_addr_cbk);
}

void gap_set_local_addr_cbk(void *, uint16_t status, void *) {
    if (status != 0) {
        BT_LOGW("[VRLD][GAP] gap set local addr cbk result is %u\n", unsigned(status));
        return;
    }
    // Its completion refreshes the address GAP keeps.
    gap_execute_commanda(nullptr, kGapReadBdAddrWord, nullptr, 0, nullptr);
}

uint16_t gap_get_local_device_address(uint8_t *buffer, uint32_t size) {
    if (buffer == nullptr || size < 6) return kGapInvalidParameter;
    enter_local_info_lock();
    uint16_t status = kGapNotUp;
    const gap_state_t *state = gap_fsminst != nullptr ? static_cast<const gap_state_t *>(gap_fsminst->owner) : nullptr;
    if (state != nullptr && (state->flags & kGapFlagAddrKnown) != 0) {
        std::memcpy(buffer, state->local_addr, 6);
        status = 0;
    }
    leave_local_info_lock();
    return status;
}

uint16_t gap_set_io_capability(uint8_t io) {
    hci_security_set_local_io(io);
    return 0;
}

uint16_t gap_set_bondable(uint8_t bondable) {
    hci_security_set_bondable(bondable);
    return 0;
}

}  // namespace le
