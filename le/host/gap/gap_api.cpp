// GAP entry points: the common synchronous and asynchronous forms, and the
// answers from the state GAP keeps.
#include "gap/gap_api.h"

#include <cstring>
#include <semaphore>
#include <type_traits>

#include "data/global_ram.h"
#include "gap/gap_le_legacy.h"
#include "hci/hci_addr.h"
#include "hci/hci_security.h"
#include "os/bt_log.h"
#include "stack/ble_conf.h"
#include "stack/bt_layers.h"

namespace le {

// Turns calls made on any thread into work for the scheduler thread, or answers them from state
// GAP keeps. A request is checked, packed into a context and posted: run_sync then blocks for the
// status, run_async hands a callback along, and post_request reports nothing beyond the posting.
// Reads either take the local-info lock or run a step through run_on_gap. This word splits the way
// gap_service_vendor_command reads it: 0x4C06FC32 gives event index 0x4C and opcode 0xFC32, while
// the 06 between them is the parameter length.
uint32_t g_gap_ops_set_local_br_addr = 0x4C06FC32;

namespace {

// The length travels in bits 16-23 of the vendor word, one byte. 255 is the last value that fits:
// gap_vendor_word would mask 256 down to 0.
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
    // Tested before anything is created or posted, so a refusal leaves nothing to free.
    if (refused_on_scheduler(op)) return kGapNotUp;
    if (!gap_is_up()) return kGapNotUp;
    // The status is delivered through a pointer to this local. That works because the function
    // does not return before the wait below is over.
    uint16_t result = kGapNotUp;
    gap_context_t *ctx = gaph_create_context(&result, op, params, length, data, data_size);
    if (ctx == nullptr) return kGapNotUp;
    ctx->word = word;
    // Fetched before the post: from then on the scheduler thread works on ctx, and this thread
    // leaves it alone until the wait ends.
    auto *handle = static_cast<wait_handle_t *>(ctx->waiter);
    gap_post(handler, gaph_fsm_free_context_arg, ctx);
    bth_wait_handle(handle);
    // A synchronous context is released here, by the waiter, after the completion. run_async has
    // no such call: once posted, its context is no longer the caller's to touch.
    list_node_free(ctx);
    return result;
}

// Reports a request that was never posted. The callback runs on the caller's own thread, before
// this function returns, and the same status is also returned, so a caller that acts on both
// handles the failure twice. An execute command gets an empty result carrying its word, so its
// callback can tell which command failed; the others get null. That result is a local here, so a
// callback must not keep the pointer.
uint16_t refuse_async(void *context, uint32_t op, uint32_t word, gap_async_cbk_t cbk, uint16_t status) {
    gap_execute_result_t none{word, 0, nullptr};
    if (cbk != nullptr) cbk(context, status, gap_op_code(op) == kGapOpExecute ? &none : nullptr);
    return status;
}

// Never waits, so it may be called on the scheduler thread, where run_sync refuses. A return of 0
// means posted, not succeeded: the outcome comes through cbk. When GAP is down or no context can
// be made, refuse_async calls cbk at once with 256.
uint16_t run_async(uint32_t op, fsm_handler_t handler, void *context, gap_async_cbk_t cbk, const void *params,
                   uint32_t length, uint32_t word) {
    op |= kGapOpAsync;
    if (!gap_is_up()) return refuse_async(context, op, word, cbk, kGapNotUp);
    gap_context_t *ctx = gaph_create_context(context, op, params, length, reinterpret_cast<void *>(cbk));
    if (ctx == nullptr) {
        BT_LOGE("[GAP] operation 0x%x could not be made\n", unsigned(op));
        return refuse_async(context, op, word, cbk, kGapNotUp);
    }
    // Must be set before the post, since the handler may run on the scheduler thread before
    // gap_post even returns here.
    ctx->word = word;
    gap_post(handler, gaph_fsm_free_context_arg, ctx);
    return 0;
}

// The parameters hold the structure the word names (bits 16-23).
bool params_fit(uint32_t word, const void *params, uint32_t length) {
    // A word with 0x08 in bits 16-23 needs 8 bytes: a length of 8 or 10 passes, 7 is refused, and
    // so is a null pointer. With 0 there, any parameters pass, null included.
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
    // Posting and then waiting here would block the very thread that has to run the step, so it is
    // called directly.
    if (runtime::sched::on_scheduler_thread()) {
        if (gap_fsminst == nullptr) return false;
        step();
        return true;
    }
    // Lives on the caller's stack, which is sound because the caller stays blocked until done is
    // released. The step travels as a pointer in it because the handler below has to be a plain
    // function pointer and so cannot capture anything.
    struct Job {
        std::remove_reference_t<Step> *step;
        std::binary_semaphore done{0};
        bool ran = false;
    } job{&step};
    auto run = [](fsm_inst_t *inst, uint8_t, void *d) {
        auto *j = static_cast<Job *>(d);
        if (inst != nullptr) {
            (*j->step)();
            j->ran = true;
        }
        // Released on both paths, or the caller would wait forever. It must stay the last use of
        // the job: the waiting thread may return and end its lifetime right after. Setting ran
        // earlier also makes it visible to the reader after acquire.
        j->done.release();
    };
    // The same function is given in both handler places, so whichever is called wakes the waiter.
    // With a null instance it skips the step and ran stays false.
    gap_post(run, run, &job);
    job.done.acquire();
    return job.ran;
}

// Posts a request without completion: 0, or 256 when it could not go.
uint16_t post_request(uint8_t code, fsm_handler_t handler, const void *params, uint32_t length) {
    // The context gets neither a caller context nor a callback, so a failure after the post is not
    // reported to the caller. The operation code goes in from bit 8 up, as in the other requests.
    if (!gap_is_up()) return kGapNotUp;
    gap_context_t *ctx = gaph_create_context(nullptr, (uint32_t(code) << 8) | kGapOpAsync, params, length, nullptr);
    if (ctx == nullptr) return kGapNotUp;
    gap_post(handler, gaph_fsm_free_context_arg, ctx);
    return 0;
}

// Logs and yields 261 in one expression, so callers can return it directly or pass it on as the
// status for refuse_async.
uint16_t refuse_null(const char *what) {
    BT_LOGW("[GAP] %s without its argument, 261\n", what);
    return kGapInvalidParameter;
}

// A look-up of a link: on the scheduler thread when the address may need
// resolving (the core's remote records live there), else under the lock.
template <typename Read>
bool read_link(const bt_addr_t *addr, uint8_t transport, Read &&read) {
    // Stays false both when no link matches and when GAP is down, so callers report no connection
    // in either case rather than 256. The read callback gets a reference that holds just for the
    // call: it should copy out what it needs and not block, as it may run under the lock.
    bool found = false;
    auto look = [&] {
        if (gap_state() == nullptr) return;
        const gap_link_t *link = gaph_find_link_by_address(addr, transport);
        if (link != nullptr) {
            found = true;
            read(*link);
        }
    };
    // Off the scheduler thread, an address that may need resolving makes this call block until the
    // scheduler has run the look-up.
    if (runtime::sched::on_scheduler_thread() || gap_addr_resolvable(addr)) {
        run_on_gap(look);  // the writer's thread: no lock needed
    } else {
        GapInfoLock lock;
        look();
    }
    return found;
}

// One request shape serves both ways of naming a link: by handle, with peer left zeroed, or by
// address, with handle set to kGapNoHandle. The request is a local and nobody waits for the
// handler, so the context has to carry the bytes themselves, not a pointer to them.
uint16_t end_link(fsm_handler_t handler, const bt_addr_t *addr, uint16_t handle, uint8_t transport) {
    gap_link_t req{};
    if (addr != nullptr) req.peer = *addr;
    req.handle = handle;
    req.flags = gap_link_transport_bits(transport);
    return post_request(kGapOpDisconnect, handler, &req, sizeof req);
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

// Returns once posted and does not wait for the shutdown to run.
void gap_done(void) { gap_post(gap_done_handler, fsm_free, nullptr); }

gap_ind_cbk_t *gap_register_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn) {
    gap_ind_cbk_t *reg = nullptr;
    // Capturing reg by reference works because run_on_gap does not return before the step has run
    // or been given up. If GAP is down, reg stays null and the caller gets null.
    if (!run_on_gap([&] { reg = gaph_register_ind_cbk(context, event, fn); })) {
        BT_LOGW("[GAP] indication %d not registered, gap down\n", int(event));
    }
    return reg;
}

void gap_unregister_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn) {
    // The outcome is ignored: with GAP down the call does nothing and logs nothing.
    run_on_gap([&] { gaph_unregister_ind_cbk(context, event, fn); });
}

uint16_t gap_register_transport_layer(uint32_t tl_id, const hci_tl_ops_t *ops, uint8_t *result) {
    // gap_unregister_transport_layer sends null operations to the same handler, so null is refused
    // here to keep a registration distinct from a removal.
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
    // Checked before the post, and reported twice like any refusal: through cbk with 261 and the
    // word, and as the return value.
    if (!params_fit(word, params, length)) {
        BT_LOGW("[GAP] command 0x%x with %u parameter bytes refused\n", unsigned(word), unsigned(length));
        return refuse_async(context, op, word, cbk, kGapInvalidParameter);
    }
    return run_async(op, gaph_execute_command, context, cbk, params, length, word);
}

// Example: index 0x4C, opcode 0x0032 and length 6. The opcode has no bit of the group 0xFC00, so
// it becomes 0xFC32; the length gives 0x060000 and the index 0x4C000000, together 0x4C06FC32. An
// opcode such as 0x0401 already has one group bit and is left as it is. The mask keeps an overlong
// length from spilling into the index.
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

// The length byte inside word is ignored: the word is rebuilt from the length argument, so that
// argument must match params.
uint16_t gap_service_vendor_command(void *context, uint32_t word, const void *params, uint32_t length,
                                    gap_async_cbk_t cbk) {
    return gap_vendor_commanda(context, uint8_t(word >> 24), uint16_t(word), params, length, cbk);
}

void gap_service_set_local_addr(const uint8_t *addr) {
    if (addr == nullptr) return;
    uint8_t reversed[6];
    // The command carries the bytes in the opposite order: 11 22 33 44 55 66 is sent as 66 55 44
    // 33 22 11.
    for (int i = 0; i < 6; ++i) reversed[i] = addr[5 - i];
    gap_service_vendor_command(nullptr, g_gap_ops_set_local_br_addr, reversed, sizeof reversed,
                               gap_set_local_addr_cbk);
}

// Second half of gap_service_set_local_addr. It normally runs on the scheduler thread, so the
// read-back has to use the asynchronous form; the blocking one would be refused there. After a
// failure no read-back is made.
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
    // The instance pointer is read under the lock together with the address, so both belong to the
    // same moment. GAP being down and the address not yet known both end in 256, with buffer
    // untouched.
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

// ---- links ----

uint16_t gap_create_connection(const gap_conn_req_t *req) {
    if (req == nullptr) return refuse_null("connect");
    return run_sync(uint32_t(kGapOpConnect) << 8, gaph_create_connection, req, sizeof *req, 0, nullptr, 0);
}

// Unlike gap_create_connection, a null request is not refused with 261 here: it is posted with no
// parameters.
uint16_t gap_create_connection_whitelist(const gap_conn_req_t *req) {
    BT_LOGI("%s\n", "gap create connection whitelist start");
    // Only clean-up or shut-down ends it: nobody waits, so GAP frees it.
    return post_request(kGapOpConnectWhiteList, gaph_create_connection_white_list, req,
                        req != nullptr ? sizeof *req : 0);
}

uint16_t gap_disconnect(uint16_t handle) { return end_link(gaph_disconnect, nullptr, handle, 0); }
uint16_t gap_kill(uint16_t handle) { return end_link(gaph_kill, nullptr, handle, 0); }

uint16_t gap_disconnect_by_addr(const bt_addr_t *addr, uint8_t transport) {
    if (addr == nullptr) return refuse_null("disconnect");
    return end_link(gaph_disconnect, addr, kGapNoHandle, transport);
}

uint16_t gap_kill_by_addr(const bt_addr_t *addr, uint8_t transport) {
    if (addr == nullptr) return refuse_null("kill");
    return end_link(gaph_kill, addr, kGapNoHandle, transport);
}

uint16_t gap_pair_devicea(void *context, const gap_conn_req_t *req, gap_async_cbk_t cbk) {
    const uint32_t op = uint32_t(kGapOpPair) << 8;
    // refuse_null logs and supplies the 261, which then reaches both the callback and the caller.
    if (req == nullptr) return refuse_async(context, op, 0, cbk, refuse_null("pair"));
    return run_async(op, gaph_pair_device, context, cbk, req, sizeof *req, 0);
}

uint16_t gap_encrypt_linka(void *context, const gap_conn_req_t *req, gap_async_cbk_t cbk) {
    const uint32_t op = uint32_t(kGapOpEncrypt) << 8;
    if (req == nullptr) return refuse_async(context, op, 0, cbk, refuse_null("encrypt"));
    return run_async(op, gaph_encrypt_link, context, cbk, req, sizeof *req, 0);
}

// ---- local information ----

uint16_t gap_set_local_name(const char *name, uint32_t length) {
    // The last counted byte must be the zero, so 248 allows 247 characters of text. Later reads
    // find the end with strlen and depend on that zero.
    if (name == nullptr || length == 0 || length > 248 || name[length - 1] != '\0') {
        BT_LOGW("[GAP] local name of %u bytes refused\n", unsigned(length));
        return kGapInvalidParameter;
    }
    return run_sync(uint32_t(kGapOpSetLocalName) << 8, gaph_set_local_name, name, length, 0, nullptr, 0);
}

// Returns 0 for every outcome except a null size, so callers must look at size and buffer. With no
// name known, size becomes 0 and a buffer with room gets an empty string.
uint16_t gap_get_local_name(char *buffer, uint16_t *size) {
    if (size == nullptr) return kGapInvalidParameter;
    GapInfoLock lock;
    const gap_state_t *st = gap_state();
    const char *name = st != nullptr && (st->flags & kGapFlagNameKnown) != 0 ? st->local_name : nullptr;
    if (name == nullptr) {
        if (buffer != nullptr && *size != 0) buffer[0] = '\0';
        *size = 0;
        return 0;
    }
    const size_t whole = std::strlen(name) + 1;
    // A null buffer asks for the room needed, the final zero included: "Watch" gives 6.
    if (buffer == nullptr) {
        *size = uint16_t(whole);
        return 0;
    }
    // Must come before the cut below, where a size of 0 minus 1 would wrap to a huge copy length.
    if (*size == 0) return 0;  // nothing fits, not even the zero
    if (*size < whole) {
        // Clearing first leaves the last byte as the terminator. With size 4, "Watch" becomes
        // "Wat" plus a zero, and size stays 4.
        std::memset(buffer, 0, *size);
        std::memcpy(buffer, name, *size - 1u);
        return 0;
    }
    std::memcpy(buffer, name, whole);
    *size = uint16_t(whole);
    return 0;
}

uint16_t gap_le_set_local_appearance(void *context, uint16_t value, gap_async_cbk_t cbk) {
    return run_async(uint32_t(kGapOpSetAppearance) << 8, gaph_le_set_local_appearance, context, cbk, &value,
                     sizeof value, 0);
}

uint16_t gap_le_get_local_appearance(uint16_t *out) {
    if (out == nullptr) return refuse_null("appearance");
    GapInfoLock lock;
    const gap_state_t *st = gap_state();
    if (st == nullptr) return kGapNotUp;
    *out = st->appearance;
    return 0;
}

uint16_t gap_get_le_device_appearance(const bt_addr_t *peer, uint16_t *out) {
    if (peer == nullptr || out == nullptr) return refuse_null("peer appearance");
    *out = 0xFFFF;
    // Blocks for the exchange with the peer, so it is refused with 256 on the scheduler thread;
    // out then still holds the 0xFFFF set above.
    return run_sync(uint32_t(kGapOpReadAppearance) << 8, gaph_get_le_device_appearance, peer, sizeof *peer, 0, out,
                    sizeof *out);
}

// ---- answers about links ----

uint16_t gap_get_conn_handle(const bt_addr_t *addr, uint8_t transport, uint16_t *out) {
    if (addr == nullptr || out == nullptr) return refuse_null("connection handle");
    *out = kGapNoHandle;
    uint16_t handle = kGapNoHandle;
    // Collected in a local and stored after the look-up, so out is written on the caller's thread.
    // Without a link, out keeps kGapNoHandle.
    if (!read_link(addr, transport, [&](const gap_link_t &l) { handle = l.handle; })) return kGapNoConnection;
    *out = handle;
    return 0;
}

uint16_t gap_get_br_page0features(const bt_addr_t *addr, uint8_t transport, uint8_t *out) {
    // Here null arguments give kGapUnspecified with no log line, not the 261 of the neighbouring
    // calls. Without a link, out is left unwritten.
    if (addr == nullptr || out == nullptr) return kGapUnspecified;
    uint8_t f = 0;
    if (!read_link(addr, transport, [&](const gap_link_t &l) { f = l.features; })) return kGapNoConnection;
    *out = f;
    return 0;
}

// 0 covers a link without encryption, no link, a null address and GAP being down; a caller cannot
// tell them apart.
uint8_t gap_is_link_encrypted(const bt_addr_t *addr, uint8_t transport) {
    if (addr == nullptr) return 0;
    uint8_t on = 0;
    read_link(addr, transport, [&](const gap_link_t &l) { on = (l.flags & kGapLinkEncrypted) != 0 ? 1 : 0; });
    return on;
}

// ---- legacy requests ----

uint16_t gap_le_set_advertising_parameters(const uint8_t *params4) {
    if (params4 == nullptr) return refuse_null("advertising parameters");
    // Exactly 4 bytes are taken from params4, so the caller must supply at least that many.
    return post_request(kGapOpLegacyAdvParams, gaph_le_set_adv_params, params4, 4);
}

uint16_t gap_le_set_scan_parameters(const uint8_t *params3, void *scan_cbk) {
    if (params3 == nullptr) return refuse_null("scan parameters");
    gap_scan_params_req_t req{};
    std::memcpy(req.p, params3, sizeof req.p);
    req.scan_cbk = scan_cbk;
    return post_request(kGapOpLegacyScanParams, gaph_le_set_scan_params, &req, sizeof req);
}

uint16_t gap_le_white_list_add_device(const bt_addr_t *addr) {
    if (addr == nullptr) return refuse_null("accept list add");
    return post_request(kGapOpWhiteListAdd, gaph_le_white_list_add_device, addr, sizeof *addr);
}

uint16_t gap_le_white_list_remove_device(const bt_addr_t *addr) {
    if (addr == nullptr) return refuse_null("accept list remove");
    return post_request(kGapOpWhiteListRemove, gaph_le_white_list_remove_device, addr, sizeof *addr);
}

uint16_t gap_le_white_list_clear(void) {
    return post_request(kGapOpWhiteListClear, gaph_le_white_list_clear, nullptr, 0);
}

// The list is reset before the look-up, so it is empty, with a status of 0, when GAP or the HCI
// layer is down. Nodes left in it from an earlier call are forgotten by the reset: free them
// first.
uint16_t gap_le_get_white_list(void *out) {
    if (out == nullptr) return kGapNotUp;
    auto *list = static_cast<le_white_list_t *>(out);
    *list = le_white_list_t{};
    // The core's list lives on the scheduler thread.
    run_on_gap([&] {
        if (hci_fsminst != nullptr) le_get_white_list(list);
    });
    return 0;
}

uint16_t gap_le_connection_parameter_update(const void *params16) {
    if (params16 == nullptr) return refuse_null("parameter update");
    return post_request(kGapOpConnParamUpdate, gaph_le_connection_parameter_update, params16, 16);
}

void gap_le_set_adv_data_filter(void *filter) {
    // Called directly on the caller's thread; nothing is posted.
    gaph_le_set_adv_data_filter(static_cast<gap_adv_data_filter_t *>(filter));
}
void gap_le_clean_scan_adv_data_filter(void) { gaph_le_clean_adv_data_filter(); }

// ---- not supported ----

uint16_t gap_set_visual_mode(uint8_t) { return kGapUnsupported; }
uint16_t gap_set_local_device_class(uint32_t) { return kGapUnsupported; }
// Like the other unsupported getters, it leaves its output unwritten, so callers must check the
// status before reading it.
uint16_t gap_get_local_device_class(uint32_t *) { return kGapUnsupported; }
uint16_t gap_link_key_reply(const void *) { return kGapUnsupported; }
uint16_t gap_get_link_mode(const bt_addr_t *, uint8_t *) { return kGapUnsupported; }
uint16_t gap_set_fixed_pin_code(const uint8_t *, uint8_t) { return kGapUnsupported; }
uint16_t gap_get_fixed_pin_code(uint8_t *, uint8_t *) { return kGapUnsupported; }

}  // namespace le
