// Stand-ins for the Security Manager's interface.
#include "smp/smp_ui.h"

#include <cstring>
#include <mutex>

#include "gap/gap_core.h"
#include "gap/gap_link.h"
#include "os/bt_log.h"
#include "os/btos.h"

namespace le {

// Accepts heap records from GAP, notes them in a log line or in one shared snapshot, and frees
// them without running any pairing. A pairing request is answered at once, on the caller's thread,
// through the result function it carries. The snapshot g_seen is touched only under g_seen_mu;
// readers get a copy, so later calls cannot change what they hold.
constexpr uint8_t kSmpNotSupported = 5;

void smp_reg_local_cap(void *record) {
    const auto *cap = static_cast<const gap_local_cap_t *>(record);
    if (cap != nullptr) {
        BT_LOGI("[SMP] local capability: key size %u..%u, not used yet\n", unsigned(cap->min_key_size),
                unsigned(cap->max_key_size));
    }
    btos_free(record);
}

namespace {
std::mutex g_seen_mu;
SmpStandInSeen g_seen{};

template <size_t N>
void keep(uint8_t (&to)[N], const void *record) {
    // N comes from the destination array, so a record must hold at least that many bytes. Null
    // keeps the previous bytes, although the caller's counter has already risen.
    if (record != nullptr) std::memcpy(to, record, N);
}
}  // namespace

void smp_pairing_start(void *record) {
    auto *req = static_cast<gap_pairing_req_t *>(record);
    if (req == nullptr) return;
    // Copied out because req is freed before the call; the callback then runs without g_seen_mu
    // held, so it may start another pairing.
    gap_smp_result_fn_t fn = req->fn;
    void *user = req->user;
    {
        std::lock_guard<std::mutex> l(g_seen_mu);
        ++g_seen.pairing_starts;
        g_seen.last_level = req->level;
        std::memcpy(g_seen.last_peer, &req->peer, sizeof g_seen.last_peer);
    }
    BT_LOGI("[SMP] pairing of level %u not supported yet\n", unsigned(req->level));
    btos_free(req);
    if (fn != nullptr) fn(kSmpNotSupported, user);
}

void smp_set_tk(void *record) {
    {
        std::lock_guard<std::mutex> l(g_seen_mu);
        ++g_seen.tk_answers;
        keep(g_seen.last_tk, record);
    }
    BT_LOGI("[SMP] passkey answer of %u bytes kept\n", unsigned(sizeof(gap_tk_answer_t)));
    btos_free(record);
}

void smp_ecdh_va_confirm(void *record) {
    {
        std::lock_guard<std::mutex> l(g_seen_mu);
        ++g_seen.va_answers;
        keep(g_seen.last_va, record);
    }
    BT_LOGI("[SMP] comparison answer %u kept\n", record != nullptr ? unsigned(static_cast<gap_va_answer_t *>(record)->accept) : 0u);
    btos_free(record);
}

SmpStandInSeen smp_stand_in_seen(void) {
    std::lock_guard<std::mutex> l(g_seen_mu);
    return g_seen;
}

void smp_stand_in_reset(void) {
    std::lock_guard<std::mutex> l(g_seen_mu);
    g_seen = SmpStandInSeen{};
}

}  // namespace le
