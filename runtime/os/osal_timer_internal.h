// What the stack timers need to know of an OS timer beyond its public record.
#pragma once

#include "os/osal_timer.h"

namespace runtime::timer {

// Consumes one expiry that the watcher thread handed on; false when there is
// none. A stack timer runs its expiry only after consuming one, so an expiry
// still queued for a deleted timer cannot fire a new timer that happens to
// reuse the deleted one's addresses before the new one has fired itself.
bool osal_timer_take_expiry(osal_timer_t *timer);

}  // namespace runtime::timer
