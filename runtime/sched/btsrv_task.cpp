// The service task: pops service messages in order and hands each to the
// handler its module registered. Application callbacks run here, never on the
// scheduler thread.
#include "sched/btsrv_task.h"

#include <array>
#include <atomic>
#include <cstdio>

#include "sched/os_queue.h"
#include "os/osal.h"

namespace {

// Rows are registered at start-up by the service layers and read by every
// sender and by the task, hence atomic words.
std::array<std::atomic<btsrv_msg_handler_t>, BTSRV_MSG_ID_MAX> g_btsrv_msg_hdls{};
os_queue_t *g_btsrv_msg_id = nullptr;
std::atomic<bool> g_bt_service_init_flag{false};
bool g_bt_service_task_started = false;

btsrv_msg_handler_t handler_of(uint32_t msg_id) {
    return msg_id < BTSRV_MSG_ID_MAX ? g_btsrv_msg_hdls[msg_id].load(std::memory_order_acquire) : nullptr;
}

int btsrv_task_body(void *arg) {
    (void)arg;
    osal_kthread_set_name("btsrv_task");
    while (osal_kthread_should_stop() == 0) {
        btsrv_msg_t msg{};
        if (os_queue_pop_wait(&g_btsrv_msg_id, &msg, sizeof(msg), OS_QUEUE_WAIT_FOREVER) == 0)
            btsrv_handle_task_msg(&msg);
    }
    return 0;
}

}  // namespace

namespace runtime {
// The task runs until the process ends; its handle is kept, never destroyed.
osal_task *g_btsrv_task = nullptr;
}  // namespace runtime

extern "C" {

void btsrv_task_init(void) {
    // The flag is set before anything is created: a failed start is not retried.
    if (g_bt_service_init_flag.exchange(true)) {
        printf("btsrv_task_init already init \r");
        return;
    }
    if (g_bt_service_task_started) return;
    for (auto &row : g_btsrv_msg_hdls) row.store(nullptr, std::memory_order_relaxed);
    int ret = os_queue_init("BT_SERVICE_MSG", &g_btsrv_msg_id, BTSRV_MSG_QUEUE_DEPTH, sizeof(btsrv_msg_t));
    if (ret != 0) {
        printf("[bts][error] %s ", "btsrv_task_init");
        printf("btsrv_init: create msg queue fail ret:%08x\n", static_cast<unsigned>(ret));
        return;
    }
    // The LE builds register the LE service layer's rows 0, 8 and 9 here once
    // that layer exists; the SLE modules register their own rows when they start.
    osal_task *task = osal_kthread_create(btsrv_task_body, nullptr, "BT_SERVICE_TASK", 4096);
    if (task == nullptr) {
        os_queue_deinit(&g_btsrv_msg_id);
        printf("[bts][error] %s ", "btsrv_task_init");
        printf("btsrv_init: create task fail ret:%08x\n", 0u);
        return;
    }
    runtime::g_btsrv_task = task;
    g_bt_service_task_started = true;
    printf("[bts][info] %s ", "btsrv_task_init");
    puts("btsrv_init: task create success");
}

void btsrv_register_msg_handle_func(uint32_t msg_id, btsrv_msg_handler_t handler) {
    if (msg_id < BTSRV_MSG_ID_MAX) g_btsrv_msg_hdls[msg_id].store(handler, std::memory_order_release);
}

uint32_t btsrv_send_simple_msg(uint32_t msg_id, uintptr_t param0, uintptr_t param1, uintptr_t param2,
                               uintptr_t param3) {
    if (handler_of(msg_id) == nullptr) {
        printf("[bts][warning] %s ", "btsrv_send_simple_msg");
        printf("msg id %d not register\n", static_cast<int>(msg_id));
        return BTSRV_MSG_NOT_REGISTERED;
    }
    btsrv_msg_t msg{};
    msg.msg_id = msg_id;
    msg.param0 = param0;
    msg.param1 = param1;
    msg.param2 = param2;
    msg.param3 = param3;
    int ret = os_queue_push_wait(&g_btsrv_msg_id, &msg, sizeof(msg), 0);
    if (ret != 0) {
        printf("[bts][error] %s ", "btsrv_send_simple_msg");
        printf("btsrv_send_simple_msg: send fail msg_id: %d param0: %x ret: %08x\n", static_cast<int>(msg_id),
               static_cast<unsigned>(param0), static_cast<unsigned>(ret));
    }
    return static_cast<uint32_t>(ret);
}

void btsrv_handle_task_msg(btsrv_msg_t *msg) {
    if (msg == nullptr) return;
    if (msg->msg_id >= BTSRV_MSG_ID_MAX) {
        printf("[bts][warning] %s ", "btsrv_handle_task_msg");
        printf("invalid msg id %d\n", static_cast<int>(msg->msg_id));
        return;
    }
    btsrv_msg_handler_t handler = handler_of(msg->msg_id);
    if (handler == nullptr) {
        printf("[bts][warning] %s ", "btsrv_handle_task_msg");
        puts("handle funcs is null");
        return;
    }
    handler(msg);
}

}  // extern "C"
