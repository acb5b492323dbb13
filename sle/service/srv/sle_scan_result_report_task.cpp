// The seek-result task: its queue "SLE_SCAN_MSG", the task body and the one
// callback it calls. Linked as an object of its own by the builds that carry
// it (see sle_scan_result_report_task.h).
#include "srv/sle_scan_result_report_task.h"

#include <atomic>

#include "os/bt_log.h"
#include "os/osal.h"
#include "sched/os_queue.h"
#include "sle_device_discovery.h"
#include "srv/sle_srv_dd_internal.h"
#include "srv/sle_srv_modules.h"

namespace {

// The queue and the task live for the life of the process once made.
os_queue_t *g_sle_scan_msg_queue = nullptr;
std::atomic<bool> g_sle_scan_task_started{false};
std::atomic<btsrv_msg_handler_t> g_sle_scan_result_report_cbk{nullptr};

constexpr uint32_t kTaskStack = 1280;

int sle_scan_result_report_task_body(void *) {
    osal_kthread_set_name("sle_seek_result");
    while (osal_kthread_should_stop() == 0) {
        btsrv_msg_t msg{};
        if (os_queue_pop_wait(&g_sle_scan_msg_queue, &msg, sizeof msg, OS_QUEUE_WAIT_FOREVER) != 0) continue;
        btsrv_msg_handler_t cbk = g_sle_scan_result_report_cbk.load();
        if (cbk == nullptr) {
            BT_LOGE("sle scan result task body: cbk is null\n");
            // A seek result nobody will free: freed here.
            if (msg.msg_id == BTSRV_MSG_SLE_ANNOUNCE_SEEK && msg.param0 == kDdMsgSeekResult) {
                btsrv_sle_free_seek_result(reinterpret_cast<sle_seek_result_t *>(msg.param1));
            }
            continue;
        }
        cbk(&msg);
    }
    return 0;
}

}  // namespace

namespace sle_service {
// The task runs until the process ends; its handle is kept, never destroyed.
osal_task *g_sle_scan_task = nullptr;
}  // namespace sle_service

extern "C" {

void btsrv_sle_scan_result_report_task_init(void) {
    if (g_sle_scan_task_started.load()) return;
    const int ret = os_queue_init("SLE_SCAN_MSG", &g_sle_scan_msg_queue, SLE_SCAN_MSG_QUEUE_DEPTH, sizeof(btsrv_msg_t));
    if (ret != 0) {
        BT_LOGE("sle scan result report task init: create msg queue fail ret:%08x\n", unsigned(ret));
        return;
    }
    osal_task *task = osal_kthread_create(sle_scan_result_report_task_body, nullptr, "SLE_SCAN_RESULT_REPORT_TASK",
                                          kTaskStack);
    if (task == nullptr) {
        os_queue_deinit(&g_sle_scan_msg_queue);
        BT_LOGE("sle scan result report task init:  create task fail\n");
        return;
    }
    sle_service::g_sle_scan_task = task;
    g_sle_scan_task_started.store(true);
    BT_LOGI("sle scan result report task init: task create success\n");
}

void btsrv_sle_scan_result_report_callback_reg(btsrv_msg_handler_t callback) {
    g_sle_scan_result_report_cbk.store(callback);
}

uint32_t btsrv_send_sle_scan_result_msg(uint32_t msg_id, uint32_t type, uintptr_t p0, uintptr_t p1, uintptr_t p2) {
    if (msg_id >= BTSRV_MSG_ID_MAX) {
        BT_LOGE("send sle scan result msg:msg id %d not register\n", int(msg_id));
        return BTSRV_MSG_NOT_REGISTERED;
    }
    btsrv_msg_t msg{};
    msg.msg_id = msg_id;
    msg.param0 = type;
    msg.param1 = p0;
    msg.param2 = p1;
    msg.param3 = p2;
    const int ret = os_queue_push_wait(&g_sle_scan_msg_queue, &msg, sizeof msg, 0);
    if (ret != 0) {
        BT_LOGE("send sle scan result msg: send fail msg_id: %d param0: %x ret: %08x\n", int(msg_id), unsigned(type),
                unsigned(ret));
    }
    return uint32_t(ret);
}

}  // extern "C"
