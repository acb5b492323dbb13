// Handle-word mutexes: plain, non-recursive pthread mutexes on the heap.
#include <pthread.h>

#include <cstdlib>

#include "os/osal.h"
#include "os/osal_report.h"

namespace {
pthread_mutex_t *mutex_of(osal_mutex *m) { return m == nullptr ? nullptr : static_cast<pthread_mutex_t *>(m->mutex); }
}  // namespace

extern "C" {

int osal_mutex_init(osal_mutex *mutex) {
    // The record must start out null: a set word is refused because overwriting it would lose the
    // mutex it points at.
    if (mutex == nullptr || mutex->mutex != nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return -1;
    }
    auto *p = static_cast<pthread_mutex_t *>(std::malloc(sizeof(pthread_mutex_t)));
    if (p == nullptr) {
        OSAL_REPORT("malloc error!\n");
        return -1;
    }
    if (pthread_mutex_init(p, nullptr) != 0) {
        OSAL_REPORT("mutex init error!\n");
        std::free(p);
        return -1;
    }
    // The word is set only after every step has succeeded, so a failed init leaves it null and can
    // be tried again.
    mutex->mutex = p;
    return 0;
}

int osal_mutex_lock(osal_mutex *mutex) {
    pthread_mutex_t *p = mutex_of(mutex);
    if (p == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return -1;
    }
    return pthread_mutex_lock(p) == 0 ? 0 : -1;
}

// pthread_mutex_lock does not return early for a signal, so there is no interrupted result to
// report here.
int osal_mutex_lock_interruptible(osal_mutex *mutex) { return osal_mutex_lock(mutex); }

int osal_mutex_trylock(osal_mutex *mutex) {
    pthread_mutex_t *p = mutex_of(mutex);
    if (p == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return 0;
    }
    return pthread_mutex_trylock(p) == 0 ? 1 : 0;
}

void osal_mutex_unlock(osal_mutex *mutex) {
    pthread_mutex_t *p = mutex_of(mutex);
    if (p == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return;
    }
    pthread_mutex_unlock(p);
}

void osal_mutex_destroy(osal_mutex *mutex) {
    pthread_mutex_t *p = mutex_of(mutex);
    if (p == nullptr) {
        OSAL_REPORT("parameter invalid!\n");
        return;
    }
    // No thread may hold or wait for the mutex now, since its memory is freed next. Clearing the
    // word afterwards lets the record be initialised again.
    pthread_mutex_destroy(p);
    std::free(p);
    mutex->mutex = nullptr;
}

}  // extern "C"
