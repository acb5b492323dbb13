// Scoped locks over the handle-word mutexes and critical sections, and owners
// for heap blocks of the two allocators.
#pragma once

#include <memory>

#include "os/btos.h"
#include "os/osal.h"

namespace runtime {

// Holds an osal_mutex for its scope. A missing handle is reported by
// osal_mutex_lock; the guard then unlocks nothing.
class OsalLock {
 public:
    explicit OsalLock(osal_mutex &m) : m_(&m), held_(osal_mutex_lock(&m) == 0) {}
    explicit OsalLock(osal_mutex *m) : m_(m), held_(m != nullptr && osal_mutex_lock(m) == 0) {}
    ~OsalLock() {
        if (held_) osal_mutex_unlock(m_);
    }
    OsalLock(const OsalLock &) = delete;
    OsalLock &operator=(const OsalLock &) = delete;
    bool held() const { return held_; }

 private:
    osal_mutex *m_;
    bool held_;
};

// Holds a critical section (create_critical) for its scope.
class CriticalSection {
 public:
    explicit CriticalSection(osal_mutex *cs) : cs_(cs) { enter_critical(cs_); }
    ~CriticalSection() { leave_critical(cs_); }
    CriticalSection(const CriticalSection &) = delete;
    CriticalSection &operator=(const CriticalSection &) = delete;

 private:
    osal_mutex *cs_;
};

struct BtosDeleter {
    void operator()(void *p) const { btos_free(p); }
};
struct BtOsDeleter {
    void operator()(void *p) const { bt_os_free(p); }
};

// A block from btos_new until it is handed over (release()).
template <typename T = void>
using BtosPtr = std::unique_ptr<T, BtosDeleter>;
template <typename T = void>
using BtOsPtr = std::unique_ptr<T, BtOsDeleter>;

}  // namespace runtime
