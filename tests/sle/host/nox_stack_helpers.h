// Helpers of the SLE host tests that reach into the stack: running a step on
// the scheduler thread, and recording what reaches a confirmation type.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <semaphore>
#include <vector>

#include "access/nox_aa.h"
#include "managers/nox_manager.h"
#include "nox_on_stack.h"
#include "nox_test_host.h"

namespace nox_test {

// One confirmation as it reached its handler: copied during the call.
struct Cfm {
    uint32_t op_index = 0;
    uint32_t status = 0;
    uintptr_t arg = 0;
    uint32_t param_len = 0;
    std::vector<uint8_t> params;
};

// Takes the place of the owning layer's handler for chosen types.
class CfmRecorder {
 public:
    // Never destroyed: the scheduler thread may still record while the
    // test process exits.
    static CfmRecorder &get() {
        static CfmRecorder *r = new CfmRecorder;
        return *r;
    }
    // Call on the scheduler thread (after the layers registered theirs).
    template <uint8_t Type>
    void take() {
        nox_aa_reg_cfm_cbk(Type, &CfmRecorder::record<Type>);
    }
    std::vector<Cfm> of(uint8_t type) {
        std::lock_guard<std::mutex> l(mu_);
        return seen_[type];
    }
    bool wait(uint8_t type, size_t n = 1, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, timeout, [&] { return seen_[type].size() >= n; });
    }

 private:
    template <uint8_t Type>
    static void record(const nox_aa_cfm_t *cfm) {
        Cfm c{cfm->op_index, cfm->status, cfm->arg, cfm->param_len, {}};
        if (cfm->params != nullptr) c.params.assign(cfm->params, cfm->params + cfm->param_len);
        auto &r = get();
        std::lock_guard<std::mutex> l(r.mu_);
        r.seen_[Type].push_back(std::move(c));
        r.cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::array<std::vector<Cfm>, NOX_CFM_TYPES> seen_;
};

}  // namespace nox_test
