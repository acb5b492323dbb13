/*
 * Keeps one process-wide hook pointer in an atomic and calls it, when set, on the thread that
 * marks.
 */
#include "os/hop_trace.h"

#include <atomic>

namespace {
std::atomic<hop_trace_hook_t> g_hook{nullptr};
}  // namespace

extern "C" {

void hop_trace_set_hook(hop_trace_hook_t hook) { g_hook.store(hook, std::memory_order_release); }

void hop_trace_mark(uint8_t hop) {
    const hop_trace_hook_t hook = g_hook.load(std::memory_order_relaxed);
    if (hook != nullptr) hook(hop);
}

}  // extern "C"
