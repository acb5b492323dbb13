// Threads of the hosts. Stopping is cooperative on every build: the owner's
// stop raises a flag, runs the wake-up the thread's owner registered and
// joins. Threads are never cancelled (cancellation unwinds C++ frames
// unsafely and does not exist on Android). The Android build stops the same
// way: a stop that only probed the thread would leave it running on the
// descriptors and buffers its owner frees right after the stop returns.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>

#include <atomic>
#include <new>

#include "os/osal.h"
#include "os/osal_report.h"

namespace {

// The thread-id block. Shared by the handle and the running thread, so a
// detached thread may still ask whether it should stop after its handle is
// gone; the last of the two frees it.
struct TaskState {
    pthread_t tid{};
    osal_kthread_handler handler = nullptr;
    void *data = nullptr;
    std::atomic<int> refs{2};
    std::atomic<bool> stop{false};
    pthread_mutex_t wake_lock = PTHREAD_MUTEX_INITIALIZER;
    void (*wake)(void *) = nullptr;
    void *wake_arg = nullptr;
};

thread_local TaskState *t_current = nullptr;

void release(TaskState *s) {
    if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        pthread_mutex_destroy(&s->wake_lock);
        delete s;
    }
}

void *task_entry(void *arg) {
    auto *s = static_cast<TaskState *>(arg);
    t_current = s;
    s->handler(s->data);
    t_current = nullptr;
    release(s);
    return nullptr;
}

TaskState *state_of(osal_task *task) { return task == nullptr ? nullptr : static_cast<TaskState *>(task->task); }

}  // namespace

extern "C" {

osal_task *osal_kthread_create(osal_kthread_handler handler, void *data, const char *name, uint32_t stack_size) {
    (void)name;  // each body names itself
    (void)stack_size;
    if (handler == nullptr) {
        OSAL_REPORT("handle error!\n");
        return nullptr;
    }
    auto *s = new (std::nothrow) TaskState;
    auto *task = new (std::nothrow) osal_task{};
    if (s == nullptr || task == nullptr) {
        OSAL_REPORT("malloc error!\n");
        delete s;
        delete task;
        return nullptr;
    }
    s->handler = handler;
    s->data = data;
    int ret = pthread_create(&s->tid, nullptr, task_entry, s);
    if (ret != 0) {
        OSAL_REPORT("pthread_create error! ret:%d \n", ret);
        delete s;
        delete task;
        return nullptr;
    }
    task->task = s;
    return task;
}

void osal_kthread_destroy(osal_task *task, uint32_t stop) {
    TaskState *s = state_of(task);
    if (s == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return;
    }
    if (stop != 0 && !pthread_equal(pthread_self(), s->tid)) {
        s->stop.store(true, std::memory_order_release);
        pthread_mutex_lock(&s->wake_lock);
        void (*wake)(void *) = s->wake;
        void *wake_arg = s->wake_arg;
        pthread_mutex_unlock(&s->wake_lock);
        if (wake != nullptr) wake(wake_arg);
        int ret = pthread_join(s->tid, nullptr);
        if (ret != 0) OSAL_REPORT("pthread_join failed ret %d\n", ret);
    } else {
        // A thread that stops itself cannot join itself: it ends on its own once
        // its body returns.
        if (stop != 0) s->stop.store(true, std::memory_order_release);
        if (pthread_detach(s->tid) != 0) OSAL_REPORT("pthread_detach failed!\n");
    }
    task->task = nullptr;
    release(s);
    delete task;
}

int osal_kthread_set_priority(osal_task *task, uint32_t priority) {
    TaskState *s = state_of(task);
    if (s == nullptr) {
        OSAL_REPORT("parameter invalid! task:0x%p\n", static_cast<void *>(task));
        return -1;
    }
    sched_param param{};
    param.sched_priority = static_cast<int>(priority);
    int ret = pthread_setschedparam(s->tid, SCHED_RR, &param);
    if (ret != 0) OSAL_REPORT("pthread_setschedprio failed ret %d\n", ret);
    return ret;
}

int osal_kthread_set_wakeup(osal_task *task, void (*wake)(void *arg), void *arg) {
    TaskState *s = state_of(task);
    if (s == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return -1;
    }
    pthread_mutex_lock(&s->wake_lock);
    s->wake = wake;
    s->wake_arg = arg;
    pthread_mutex_unlock(&s->wake_lock);
    return 0;
}

int osal_kthread_should_stop(void) {
    return t_current != nullptr && t_current->stop.load(std::memory_order_acquire) ? 1 : 0;
}

void osal_kthread_set_name(const char *name) {
    if (name != nullptr) prctl(PR_SET_NAME, name, 0, 0, 0);
}

}  // extern "C"
