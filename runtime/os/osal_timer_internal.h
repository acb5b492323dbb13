// What the stack timers need to know of an OS timer beyond its public record.
#pragma once

#include "os/osal_timer.h"

namespace runtime::timer {

// Consumes one expiry that the watcher thread handed on; false when there is
// none. A stack timer runs its expiry only after consuming one, so an expiry
// still queued for a deleted timer cannot fire a new timer that happens to
// reuse the deleted one's addresses before the new one has fired itself.
bool osal_timer_take_expiry(osal_timer_t *timer);

// Gives back what a one-shot timer no longer needs once its expiry has been
// consumed: ends and joins its watcher thread and closes its descriptors.
// The private record stays, so stopping and destroying the timer later still
// work, and starting it again makes its descriptors and watcher anew.
// Nothing is released (false) while the timer is armed again or an expiry is
// still waiting to be consumed.
bool osal_timer_release_idle(osal_timer_t *timer);

}  // namespace runtime::timer
