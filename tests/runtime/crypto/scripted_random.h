// The runtime's random sources under a script. Draws queued with push() come
// out in order, 32 bytes each, through the SLE controller's random request
// (the adapter the transport registers), or, for an all-zero draw, through
// the operating system's source: the runtime takes an all-zero controller
// answer as unfilled and asks the operating system instead, so the
// controller request refuses such a draw and leaves it for getrandom, which
// this header defines. With the queue empty both give fresh random bytes.
//
// Defines getrandom: include it in one source file of a test program only.
#pragma once

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "crypto_test_util.h"
#include "os/bth_hw.h"

namespace crypto_test {

class ScriptedRandom {
 public:
    // Registers the controller's request; the destructor takes it away again.
    ScriptedRandom() {
        reset();
        bth_register_sle_adapter(&kAdapter);
    }
    ~ScriptedRandom() { bth_register_sle_adapter(nullptr); }
    ScriptedRandom(const ScriptedRandom &) = delete;
    ScriptedRandom &operator=(const ScriptedRandom &) = delete;

    // One draw of 32 bytes, as the caller reads them (least significant first).
    static void push(const Bytes &draw) {
        std::lock_guard<std::mutex> g(lock());
        queue().push_back(draw);
    }
    // Draws handed out: controller answers and scripted operating-system draws.
    static int draws() { return counter().load(); }
    static size_t queued() {
        std::lock_guard<std::mutex> g(lock());
        return queue().size();
    }
    static void reset() {
        std::lock_guard<std::mutex> g(lock());
        queue().clear();
        counter() = 0;
    }

    // The operating system's side: the next draw when it is an all-zero one.
    static bool take_zero_draw(uint8_t *out, size_t n) {
        std::lock_guard<std::mutex> g(lock());
        if (queue().empty() || !all_zero(queue().front())) return false;
        const Bytes draw = queue().front();
        queue().pop_front();
        ++counter();
        std::memset(out, 0, n);
        std::copy_n(draw.begin(), std::min(n, draw.size()), out);
        return true;
    }

 private:
    static bool all_zero(const Bytes &b) {
        return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
    }
    static std::mutex &lock() {
        static std::mutex m;
        return m;
    }
    static std::deque<Bytes> &queue() {
        static std::deque<Bytes> q;
        return q;
    }
    static std::atomic<int> &counter() {
        static std::atomic<int> c{0};
        return c;
    }

    static int file_handle() { return 5; }
    static uint32_t ioctl(uint32_t request, void *arg) {
        if (request != BTH_RANDOM_IOCTL) return 1;
        auto *area = static_cast<uint8_t *>(arg);
        {
            std::lock_guard<std::mutex> g(lock());
            if (!queue().empty()) {
                if (all_zero(queue().front())) return 5;  // the operating system hands it out
                const Bytes draw = queue().front();
                queue().pop_front();
                ++counter();
                std::memset(area, 0, BTH_RANDOM_MAX_BYTES);
                std::copy_n(draw.begin(), std::min<size_t>(BTH_RANDOM_MAX_BYTES, draw.size()), area);
                return 0;
            }
        }
        ++counter();
        thread_local std::mt19937 rng(std::random_device{}());
        for (uint32_t i = 0; i < BTH_RANDOM_MAX_BYTES; ++i) area[i] = uint8_t(rng());
        return 0;
    }
    static uint32_t send(const uint8_t *, uint16_t) { return 0; }

    static constexpr bth_sle_adapter_ops_t kAdapter = {file_handle, ioctl, send};
};

}  // namespace crypto_test

// The operating system's random source as the runtime calls it: a scripted
// all-zero draw when one is next, else the kernel's bytes.
extern "C" ssize_t getrandom(void *buffer, size_t length, unsigned int flags) {
    if (crypto_test::ScriptedRandom::take_zero_draw(static_cast<uint8_t *>(buffer), length))
        return static_cast<ssize_t>(length);
    return static_cast<ssize_t>(syscall(SYS_getrandom, buffer, length, flags));
}
