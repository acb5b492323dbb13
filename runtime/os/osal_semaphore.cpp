// Handle-word semaphores: unnamed, process-private POSIX semaphores.
#include <semaphore.h>

#include <cerrno>
#include <cstdlib>

#include "os/osal.h"
#include "os/osal_report.h"

namespace {
sem_t *sem_of(osal_semaphore *s) { return s == nullptr ? nullptr : static_cast<sem_t *>(s->sem); }
}  // namespace

extern "C" {

int osal_sem_init(osal_semaphore *sem, uint32_t val) {
    if (sem == nullptr || sem->sem != nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return -1;
    }
    auto *p = static_cast<sem_t *>(std::malloc(sizeof(sem_t)));
    if (p == nullptr) {
        OSAL_REPORT("kmalloc error!\n");
        return -1;
    }
    // The 0 keeps the semaphore private to this process. A val above SEM_VALUE_MAX makes sem_init
    // fail, and the block is then freed with the word still null.
    if (sem_init(p, 0, val) != 0) {
        OSAL_REPORT("sem init error!\n");
        std::free(p);
        return -1;
    }
    sem->sem = p;
    return 0;
}

int osal_sem_down(osal_semaphore *sem) {
    sem_t *p = sem_of(sem);
    if (p == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return -1;
    }
    // A signal handler interrupting the wait is not a wake-up.
    int ret;
    do {
        ret = sem_wait(p);
    } while (ret != 0 && errno == EINTR);
    return ret;
}

int osal_sem_down_interruptible(osal_semaphore *sem) {
    sem_t *p = sem_of(sem);
    if (p == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return -1;
    }
    // There is no retry here, unlike osal_sem_down: a signal handler can end the wait with -1 and
    // errno EINTR, and then no count was taken.
    return sem_wait(p);
}

int osal_sem_trydown(osal_semaphore *sem) {
    sem_t *p = sem_of(sem);
    if (p == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return 1;
    }
    return sem_trywait(p) == 0 ? 0 : 1;
}

int osal_sem_up(osal_semaphore *sem) {
    sem_t *p = sem_of(sem);
    if (p == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return -1;
    }
    // The post is counted even when nobody waits, so a later down returns at once instead of
    // missing it.
    return sem_post(p);
}

void osal_sem_destroy(osal_semaphore *sem) {
    sem_t *p = sem_of(sem);
    if (p == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return;
    }
    // No thread may still be waiting or about to post, because the semaphore's memory is released
    // right after this.
    sem_destroy(p);
    std::free(p);
    sem->sem = nullptr;
}

}  // extern "C"
