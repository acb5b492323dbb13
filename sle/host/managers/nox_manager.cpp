// Stack manager: init, enable, disable and cleanup of the SLE host core, the
// registries of module tables and general-command processors, and the entry
// of every controller command.
#include "managers/nox_manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <semaphore>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "access/nox_aa.h"
#include "hci/nox_hci_data.h"
#include "transport/nox_adapter.h"
#include "managers/nox_cm.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "os/osal_lock.h"
#include "sched/wait_handle.h"

fsm_inst_t *g_nox_fsminst;
uint8_t g_sle_stack_enable;

namespace {

constexpr uint16_t kEnableWaitId = 27;
constexpr uint32_t kFlagsMadeHere = 0x0000FF00u;
constexpr uint32_t kFlagArgPresent = 0x10000000u;

std::atomic<uint32_t> g_enable_timeout_ms{60000};

// Registry node payload: the packed record other layers know, then the size
// the table was registered with, so no dispatcher reads beyond it.
struct CbksNode {
    nox_exter_cbks_node_t head;
    uint16_t size;
    void *owner;  // the same copy at an aligned place, for leak checkers that scan words
};

// Guards both registries: the service layer registers from its own threads
// while the scheduler thread dispatches.
// Never destroyed: the scheduler thread may outlive static destruction.
std::mutex &g_registry_mu = *new std::mutex;

nox_stack_ctx_t *ctx() { return g_nox_fsminst ? static_cast<nox_stack_ctx_t *>(g_nox_fsminst->owner) : nullptr; }

CbksNode *find_cbks_locked(uint8_t module_id) {
    nox_stack_ctx_t *c = ctx();
    if (c == nullptr) return nullptr;
    for (void *n = c->cbks.first; n != nullptr; n = list_next(n)) {
        auto *node = static_cast<CbksNode *>(n);
        if (node->head.module_id == module_id) return node;
    }
    return nullptr;
}

nox_general_proc_node_t *find_proc_locked(uint8_t module_id) {
    nox_stack_ctx_t *c = ctx();
    if (c == nullptr) return nullptr;
    for (void *n = c->general_procs.first; n != nullptr; n = list_next(n)) {
        auto *node = static_cast<nox_general_proc_node_t *>(n);
        if (node->module_id == module_id) return node;
    }
    return nullptr;
}

// A cleanup tells its module-0 table it is done before it has finished;
// an init that follows at once waits for the rest, so it does not see its
// registrations undone by the cleanup still running.
std::mutex &g_cycle_mu = *new std::mutex;
std::condition_variable &g_cycle_cv = *new std::condition_variable;
bool g_cleaning = false;

struct CleaningMark {
    CleaningMark() {
        std::lock_guard<std::mutex> lock(g_cycle_mu);
        g_cleaning = true;
    }
    ~CleaningMark() {
        {
            std::lock_guard<std::mutex> lock(g_cycle_mu);
            g_cleaning = false;
        }
        g_cycle_cv.notify_all();
    }
};

uint32_t cleanup_core() {
    CleaningMark mark;
    if (nox_adapter_deinit() != 0) {
        BT_LOGE("nox adapter deinit fail\n");
        return NOX_ERR_FAIL;
    }
    uint8_t status = 0;
    nox_manager_exter_cbk(1, &status);
    nox_manager_clear_exter_cbks();
    nox_stack_cleanup();
    nox_manager_cleanup();
    return NOX_OK;
}

// A cleanup asked from an application thread runs on the scheduler thread;
// the caller waits for it. When no scheduler can run it, the fallback runs
// it where it is called (the caller's thread, or the scheduler's final
// drain), so the caller is always released.
struct CleanupRequest {
    std::binary_semaphore done{0};
    uint32_t result = NOX_ERR_FAIL;
};

void cleanup_on_scheduler(fsm_inst_t *, uint8_t, void *data) {
    auto *req = static_cast<CleanupRequest *>(data);
    req->result = cleanup_core();
    req->done.release();
}

void general_dispatch_core(fsm_inst_t *inst, uint8_t event, void *data) {
    const runtime::BtosPtr<nox_general_cmd_t> record(static_cast<nox_general_cmd_t *>(data));
    if (inst == nullptr) return;
    uint16_t module_id = 0;
    if (record) memcpy_s(&module_id, sizeof module_id, &record->module_id, sizeof module_id);
    if (!record || module_id >= NOX_MODULE_MAX) {
        BT_LOGE("[nox general cmd evt proc] param err.\n");
        return;
    }
    nox_general_proc_t proc = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        nox_general_proc_node_t *node = find_proc_locked(uint8_t(module_id));
        if (node != nullptr) proc = node->proc;
    }
    if (proc == nullptr) {
        BT_LOGE("[nox general cmd evt proc] find node error, module id(%d).\n", int(uint8_t(module_id)));
    } else {
        proc(inst, event, record.get());  // the processor reads it; the stack frees it
    }
}

// A general command whose post could not be queued: the scheduler's
// fallback runs at once on the posting thread, which then refuses the
// command. A queued one dropped at shut-down is only freed.
thread_local const void *t_delivering = nullptr;
thread_local bool t_not_delivered = false;

void general_undelivered(fsm_inst_t *, uint8_t, void *data) {
    if (data != nullptr && data == t_delivering) t_not_delivered = true;
    btos_free(data);
}

}  // namespace

extern "C" {

nox_stack_ctx_t *nox_stack_ctx(void) { return ctx(); }

void nox_manager_set_enable_timeout(uint32_t ms) { g_enable_timeout_ms.store(ms, std::memory_order_relaxed); }

uint8_t nox_get_sle_stack_enable(void) { return __atomic_load_n(&g_sle_stack_enable, __ATOMIC_ACQUIRE) & 1u; }

void nox_set_sle_stack_enable(uint8_t v) { __atomic_store_n(&g_sle_stack_enable, uint8_t(v & 1u), __ATOMIC_RELEASE); }

void nox_post_stack_event(fsm_handler_t handler, void *arg) {
    fsm_event_func_external(g_nox_fsminst, handler, nox_fsm_free_arg, arg, 1);
}

void nox_stack_post_and_wait(void (*fn)(void *arg), void *arg) {
    if (fn == nullptr) return;
    if (runtime::sched::on_scheduler_thread()) {
        fn(arg);
        return;
    }
    struct Step {
        void (*fn)(void *);
        void *arg;
        std::binary_semaphore done{0};
    } step{fn, arg};
    // Handler and fallback alike: the step runs once, wherever it lands.
    auto run = [](fsm_inst_t *, uint8_t, void *data) {
        auto *s = static_cast<Step *>(data);
        s->fn(s->arg);
        s->done.release();
    };
    fsm_event_func_external(g_nox_fsminst, run, run, &step, 1);
    step.done.acquire();
}

uint32_t nox_init(void) {
    if (!nox_on_schedule_thread()) {
        std::unique_lock<std::mutex> lock(g_cycle_mu);
        g_cycle_cv.wait(lock, [] { return !g_cleaning; });
    }
    nox_hci_reg_transport();  // before the node opens: nothing received is lost
    uint32_t ret = nox_adapter_init();
    if (ret != 0) {
        BT_LOGE("nox adapter init fail:0x%x\n", ret);
        return NOX_ERR_FAIL;
    }
    nox_manager_init();
    nox_post_stack_event(nox_stack_init, nullptr);
    nox_set_sle_stack_enable(1);
    return NOX_OK;
}

uint32_t nox_enable(void) {
    uint8_t status = 0;
    wait_handle_t *h = create_handle(kEnableWaitId, 0, nullptr, &status);
    if (h == nullptr) {
        // Another enable is waiting, or no memory: this one cannot be told apart.
        BT_LOGE("[nox manger enable]wait handle create fail\n");
        return NOX_ERR_FAIL;
    }
    BT_LOGI("[nox manger enable]enter\n");
    nox_post_stack_event(nox_manager_enable, nullptr);
    uint8_t w = wait_handle2(h, g_enable_timeout_ms.load(std::memory_order_relaxed));
    if (w == 2) {
        BT_LOGE("[nox manger enable]wait time out\n");
        status = NOX_CMD_STATUS_TIMEOUT;
    } else if (w == 0) {
        status = NOX_ERR_FAIL;
    }
    BT_LOGI("[nox manger enable]result = 0x%02x\n", status);
    nox_manager_exter_cbk(0, &status);
    return status == 0 ? NOX_OK : NOX_ERR_FAIL;
}

uint32_t nox_disable(void) {
    BT_LOGI("[nox manger disable] enter reset\n");
    nox_set_sle_stack_enable(0);
    nox_aa_cmd_reset();
    return NOX_OK;
}

uint32_t nox_cleanup(void) {
    if (nox_on_schedule_thread()) return cleanup_core();
    CleanupRequest req;
    fsm_event_func_external(g_nox_fsminst, cleanup_on_scheduler, cleanup_on_scheduler, &req, 1);
    req.done.acquire();
    return req.result;
}

void nox_manager_init(void) {
    // The layers below reach the managers only through what is registered here.
    static const nox_hci_upper_t kHciUpper = {nox_dfr, nox_ssap_data_send_busy};
    nox_hci_reg_transport();
    nox_hci_reg_cmd_rmv_cbk(nox_hci_cmd_send_proc_cbk);
    nox_hci_reg_upper(&kHciUpper);
    nox_aa_reg_cmd_entry(nox_hci_cmd_send_proc);
    nox_dm_link_store_reg();
    if (g_nox_fsminst != nullptr) {
        BT_LOGI("nox manager init g_nox_fsminst already init\n");
        return;
    }
    runtime::BtosPtr<nox_stack_ctx_t> c(static_cast<nox_stack_ctx_t *>(btos_new(sizeof(nox_stack_ctx_t))));
    if (!c) return;
    memset_s(c.get(), sizeof *c, 0, sizeof *c);
    fsm_inst_t *inst = fsm_inst_new_(c.get());
    if (inst == nullptr) return;
    c.release();  // the instance's context for the life of the process
    g_nox_fsminst = inst;
}

void nox_stack_init(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)event;
    const runtime::BtosPtr<> owned(arg);
    if (inst == nullptr) return;
    nox_hci_init();
    nox_hci_reg_cfm_cbk();
    nox_hci_connect_param_init();
    nox_dd_init();
    nox_cm_init();
    nox_tm_init();
    nox_ssap_init();
    nox_sm_init();
    nox_hadm_init();
    nox_factory_init();
    nox_glp_init();
}

void nox_manager_enable(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)event;
    const runtime::BtosPtr<> owned(arg);
    if (inst == nullptr) return;
    nox_dd_mgr_read_maximum_adv_data_len();
    nox_access_read_accept_filter_list_size();
    nox_aa_cmd_get_public_address();
    nox_sm_read_support_crypto_algo();
    nox_aa_cmd_read_buffer_size();
}

void nox_stack_cleanup(void) {
    nox_dd_cleanup();
    nox_cm_cleanup();
    nox_tm_cleanup();
    nox_ssap_cleanup();
    nox_sm_cleanup();
    nox_hci_cleanup();
    nox_dm_cleanup();
    nox_hadm_cleanup();
    nox_factory_cleanup();
    nox_glp_cleanup();
    nox_delete_general_command_cleanup();
}

void nox_manager_cleanup(void) {
    nox_hci_unreg_cmd_rmv_cbk();
    nox_stack_ctx_t *c = ctx();
    if (c == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(g_registry_mu);
        list_remove_all(&c->cbks);
    }
    btos_free(c->seek_params_current);
    c->seek_params_current = nullptr;
    btos_free(c->seek_params_pending);
    c->seek_params_pending = nullptr;
}

void nox_manager_clear_exter_cbks(void) {
    nox_stack_ctx_t *c = ctx();
    if (c == nullptr) return;
    std::lock_guard<std::mutex> lock(g_registry_mu);
    while (void *n = list_remove_head(&c->cbks)) {
        btos_free(static_cast<CbksNode *>(n)->head.table);
        list_node_free(n);
    }
}

void nox_delete_general_command_cleanup(void) {
    nox_stack_ctx_t *c = ctx();
    if (c == nullptr) return;
    std::lock_guard<std::mutex> lock(g_registry_mu);
    while (void *n = list_remove_head(&c->general_procs)) list_node_free(n);
}

uint32_t nox_manager_reg_exter_cbks(uint8_t module_id, const void *table, uint16_t size) {
    nox_stack_ctx_t *c = ctx();
    if (c == nullptr) {
        BT_LOGE("nox ind cbks table new fail\n");
        return NOX_ERR_ALLOC;
    }
    std::lock_guard<std::mutex> lock(g_registry_mu);
    CbksNode *node = find_cbks_locked(module_id);
    if (node == nullptr) {
        node = static_cast<CbksNode *>(_list_node_new(sizeof(CbksNode)));
        if (node == nullptr) {
            BT_LOGE("nox ind cbks table new fail\n");
            return NOX_ERR_ALLOC;
        }
        memset_s(node, sizeof *node, 0, sizeof *node);
        node->head.module_id = module_id;
        list_add_tail(&c->cbks, node);
    }
    if (node->head.table != nullptr) {
        BT_LOGW("nox manager exter_cbks will be overlaped\n");
        btos_free(node->head.table);
        node->head.table = nullptr;
        node->owner = nullptr;
        node->size = 0;
    }
    runtime::BtosPtr<> copy(size != 0 ? btos_new(size) : nullptr);
    if (!copy) {
        BT_LOGE("nox manager exter_cbks mem new failed\n");
        return NOX_ERR_ALLOC;
    }
    if (table == nullptr || memcpy_s(copy.get(), size, table, size) != 0) {
        BT_LOGE("nox manager exter_cbks memcpy failed\n");
        return NOX_ERR_COPY;
    }
    node->head.table = copy.release();  // the registry's until cleanup or a later registration
    node->owner = node->head.table;
    node->size = size;
    return NOX_OK;
}

nox_exter_cbks_node_t *nox_manager_find_cbks_by_module_id(uint8_t module_id) {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    CbksNode *node = find_cbks_locked(module_id);
    return node != nullptr ? &node->head : nullptr;
}

void *nox_manager_get_cbk_slot(uint8_t module_id, uint32_t slot, uint8_t *lookup) {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    CbksNode *node = find_cbks_locked(module_id);
    uint8_t why = NOX_CBKS_FOUND;
    void *fn = nullptr;
    if (node == nullptr) {
        why = NOX_CBKS_NO_NODE;
    } else if (node->head.table == nullptr) {
        why = NOX_CBKS_NO_TABLE;
    } else if ((uint64_t(slot) + 1) * sizeof(void *) <= node->size) {
        memcpy_s(&fn, sizeof fn, static_cast<uint8_t *>(node->head.table) + slot * sizeof(void *), sizeof fn);
    }
    if (lookup != nullptr) *lookup = why;
    return fn;
}

void nox_manager_exter_cbk(uint8_t event, void *arg) {
    uint8_t why = NOX_CBKS_FOUND;
    void *fn = nox_manager_get_cbk_slot(NOX_MODULE_MANAGER, event, &why);
    if (why == NOX_CBKS_NO_NODE) {
        BT_LOGE("find cbks table null error\n");
        return;
    }
    if (why == NOX_CBKS_NO_TABLE) {
        BT_LOGE("mgr_cbks null error\n");
        return;
    }
    if (event > 3 || fn == nullptr) return;
    reinterpret_cast<void (*)(void *)>(fn)(arg);
}

uint32_t nox_dfr(uint8_t code) {
    nox_manager_exter_cbk(3, &code);
    return 0;
}

uint32_t nox_general_command_deliver(nox_general_cmd_t *record) {
    // A stack that is not up (before the first init, after a disable) has no
    // processor left for the command: refused here rather than lost there.
    if (nox_get_sle_stack_enable() == 0) {
        BT_LOGE("[nox general cmd deliver] stack not enabled, command refused.\n");
        btos_free(record);
        return NOX_ERR_FAIL;
    }
    t_delivering = record;
    t_not_delivered = false;
    fsm_event_func_external(g_nox_fsminst, general_dispatch_core, general_undelivered, record, 1);
    const bool lost = t_not_delivered;
    t_delivering = nullptr;
    t_not_delivered = false;
    if (lost) {
        BT_LOGE("[nox general cmd deliver] post failed, command refused.\n");
        return NOX_ERR_FAIL;
    }
    return NOX_OK;
}

void nox_general_command_event_proc_reg(uint8_t module_id, nox_general_proc_t proc) {
    nox_stack_ctx_t *c = ctx();
    if (c == nullptr) return;
    std::lock_guard<std::mutex> lock(g_registry_mu);
    nox_general_proc_node_t *node = find_proc_locked(module_id);
    if (node == nullptr) {
        node = static_cast<nox_general_proc_node_t *>(_list_node_new(sizeof(nox_general_proc_node_t)));
        if (node == nullptr) {
            BT_LOGE("nox gerneral cmd evt dispatch func new fail\n");
            return;
        }
        node->module_id = module_id;
        list_add_tail(&c->general_procs, node);
    }
    node->proc = proc;
}

nox_general_proc_node_t *nox_find_general_command_proc_by_module_id(uint8_t module_id) {
    std::lock_guard<std::mutex> lock(g_registry_mu);
    return find_proc_locked(module_id);
}

void nox_general_event_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    nox_manager_exter_cbk(2, const_cast<uint8_t *>(cfm->params));
}

void nox_general_evt_reg_cbk_cfm(void) { nox_aa_reg_cfm_cbk(NOX_CFM_GENERAL_EVENT, nox_general_event_cfm); }

void nox_fsm_free_arg(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)inst;
    (void)event;
    btos_free(arg);
}

void nox_hci_cmd_send_proc(nox_hci_cmd_t *node, const void *param, uint16_t length, uintptr_t arg) {
    if (node == nullptr) {
        BT_LOGE("nox execute command cmd_node is NULL\n");
        return;
    }
    if (g_nox_fsminst == nullptr) {
        nox_aa_cfm_t cfm{node->op_index, NOX_CMD_STATUS_CLEARED, node->arg, 0, nullptr};
        nox_aa_get_cfm_cbk_proc(node->cfm_type, &cfm);
        list_node_free(node);
        return;
    }
    node->flags = NOX_HCI_CMD_FLAGS_PROC;
    node->arg = arg;
    node->params = nullptr;
    node->param_len = 0;
    if (param != nullptr && length != 0) {
        runtime::BtosPtr<uint8_t> copy(static_cast<uint8_t *>(btos_new(length)));
        if (!copy || memcpy_s(copy.get(), length, param, length) != 0) {
            // Never sent: its owner still hears the end of it.
            BT_LOGE("cmd_node->param alloc fail\n");
            if (copy) memset_s(copy.get(), length, 0, length);  // may hold a key
            nox_aa_cfm_t cfm{node->op_index, NOX_CMD_STATUS_CLEARED, arg, 0, nullptr};
            const uint8_t type = node->cfm_type;
            list_node_free(node);
            if (type < NOX_CFM_TYPES) nox_aa_get_cfm_cbk_proc(type, &cfm);
            return;
        }
        node->params = copy.release();  // the node's, freed with it
        node->param_len = length;
    }
    nox_hci_command_send(node);
}

void nox_hci_cmd_send_proc_cbk(nox_hci_cmd_t *node, const void *params, uint16_t length, uint16_t status) {
    if (node == nullptr) return;
    BT_LOGD("nox execute cmd cbk opscode:0x%02x,ret:%u\n", node->op_index, unsigned(status));
    if ((node->flags & kFlagsMadeHere) != 0x100u || (node->flags & kFlagArgPresent) == 0) return;
    nox_aa_cfm_t cfm{};
    cfm.op_index = node->op_index;
    cfm.status = status;
    cfm.arg = node->arg;
    if (status == 0) {
        cfm.param_len = length;
        cfm.params = static_cast<const uint8_t *>(params);
    }
    nox_aa_get_cfm_cbk_proc(node->cfm_type, &cfm);
}

// The confirmations of the enable reads that the HCI layer's buffer sizes
// and the stack context's public address come from; registered right after
// the HCI layer's init.
void nox_hci_reg_cfm_cbk(void) {
    nox_aa_reg_cfm_cbk(NOX_CFM_READ_BUFFER_SIZE, nox_hci_read_buffer_size_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_SET_PUBLIC_ADDR, nox_hci_set_public_address_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_GET_PUBLIC_ADDR, nox_hci_get_public_address_cfm);
}

void nox_hci_read_buffer_size_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    const uint8_t *rv = nullptr;
    uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    const uint32_t rv_len = nox_aa_cmd_return_len(cfm);
    // A success without the six return bytes leaves the data path without
    // buffer sizes: the enable fails rather than run without them.
    uint16_t acb_len = 0, icb_len = 0;
    uint8_t acb_num = 0, icb_num = 0;
    runtime::ByteReader r(std::span<const uint8_t>(rv, rv != nullptr ? rv_len : 0));
    const bool sizes = result == 0 && r.u16le(acb_len) && r.u8(acb_num) && r.u16le(icb_len) && r.u8(icb_num);
    if (result == 0 && cfm->params != nullptr && !sizes) result = NOX_ERR_FAIL;
    // The sizes are in place before the enable returns.
    if (sizes) {
        BT_LOGI("[nox hci read buffer size] acb data len: %u num: %u, icb data len: %u num: %u\n", acb_len, acb_num,
                icb_len, icb_num);
        nox_tx_rx_data_buffer_len_set(acb_len, acb_num, icb_len, icb_num);
    }
    activate_handle(kEnableWaitId, 0, nullptr, 1, &result);
    if (cfm->params == nullptr) {
        BT_LOGE("[nox hci read buffer size] cfm_info invalid\n");
        return;
    }
    BT_LOGI("[nox hci read buffer size] result = 0x%x, opindex: 0x%08x\n", result, cfm->op_index);
    if (!sizes) BT_LOGE("[nox hci read buffer size] read buffer size failed, status: 0x%02x\n", result);
}

void nox_hci_set_public_address_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    if (result == 0) {
        nox_aa_cmd_get_public_address();
    } else {
        BT_LOGE("nox set public address status fail, status:0x%x\n", result);
    }
}

void nox_hci_get_public_address_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("nox get public address status fail, status:0x%x\n", result);
        return;
    }
    if (rv == nullptr || nox_aa_cmd_return_len(cfm) < 6) return;
    BT_LOGI("get addr:0x%02x:**:**:**:%02x:%02x\n", rv[0], rv[4], rv[5]);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr || memcpy_s(c->local_public_addr, sizeof c->local_public_addr, rv, 6) != 0) {
        BT_LOGE("nox get public address memcpy fail\n");
    }
}

}  // extern "C"
