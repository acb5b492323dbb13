// The Security Manager's interface towards GAP. Stand-in until SMP lands:
// the local capability record is logged and freed.
#pragma once

#include <cstdint>

namespace le {

// record: a heap gap_local_cap_t; SMP owns it from the call on.
void smp_reg_local_cap(void *record);

// Pairing or encryption for GAP: record is a heap gap_pairing_req_t, SMP's
// from the call on. Stand-in: the request is freed and its result function
// called with 5 (pairing not supported).
void smp_pairing_start(void *record);
// Answers of a layer above: a heap gap_tk_answer_t (25 bytes) and a heap
// gap_va_answer_t (9 bytes). Stand-ins: the answer is kept for tests.
void smp_set_tk(void *record);
void smp_ecdh_va_confirm(void *record);

// What the stand-ins were last given (tests).
struct SmpStandInSeen {
    uint32_t pairing_starts;
    uint8_t last_level;
    uint8_t last_peer[8];
    uint32_t tk_answers;
    uint8_t last_tk[25];
    uint32_t va_answers;
    uint8_t last_va[9];
};
SmpStandInSeen smp_stand_in_seen(void);
void smp_stand_in_reset(void);

}  // namespace le
