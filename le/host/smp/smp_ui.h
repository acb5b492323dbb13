// The Security Manager's interface towards GAP. Stand-in until SMP lands:
// the local capability record is logged and freed.
#pragma once

namespace le {

// record: a heap gap_local_cap_t; SMP owns it from the call on.
void smp_reg_local_cap(void *record);

}  // namespace le
