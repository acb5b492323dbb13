// The set-up of the SSAP benchmarks that run in one process: a scheduler and
// the stack instance without a controller (the host's log silenced), and
// protocol 1 registered with the benchmark's own lists and sender, with one
// link ready on channel 10.
#pragma once

#include <cstring>

#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "sched/fsm.h"
#include "sched/wait_handle.h"
#include "ssap/cs_db.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"

namespace ssap_bench {

// Protocol 1's lists, which the benchmark owns.
struct Lists {
    list_t ranges{}, items{}, links{};
};

inline int quiet(uint32_t, const char *, ...) { return 0; }

// The scheduler and the stack instance, with the host's log silenced.
inline void start_stack() {
    h_logger_register(quiet);
    init_handle();
    init_schedule();
    if (g_nox_fsminst == nullptr) g_nox_fsminst = fsm_inst_new_(nullptr);
}

// On the scheduler thread: protocol 1 with the lists and the sender, and one
// ready link of the lcid and MTU to the peer 01:02:03:04:05:06.
inline cs_tl_t *register_protocol(Lists &lists, cs_send_pdu_cbk_t send, uint16_t lcid, uint16_t mtu) {
    const cs_module_t m{CS_PROTOCOL_SSAP, &lists.ranges, &lists.items, &lists.links, send};
    cs_module_reg(&m);
    auto *l = static_cast<cs_tl_t *>(_list_node_new(sizeof(cs_tl_t)));
    const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(l->addr, addr, 6);
    l->lcid = lcid;
    l->tcid = SSAP_TCID;
    l->protocol = CS_PROTOCOL_SSAP;
    l->mtu = mtu;
    l->status = CS_TL_STATUS_READY;
    list_add_tail(&lists.links, l);
    return l;
}

}  // namespace ssap_bench
