// What the general-command services (channel sounding, RF test, glp) and the
// transmission service share: the application's table kept as atomic slots,
// a request sent as a general command, and the converter that copies a
// general event's payload and posts it to the service task.
// Service-layer internal.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "nox_manager_api.h"
#include "sched/btsrv_task.h"

namespace sle_srv {

// An application's callback table, one atomic slot per callback: a
// registering thread replaces the slots one by one while the service task
// reads each slot whole.
template <typename Table>
class AtomicTable {
 public:
    using AnySlot = void (*)(void);
    static constexpr size_t kSlots = sizeof(Table) / sizeof(AnySlot);
    static_assert(sizeof(Table) == kSlots * sizeof(AnySlot), "a table of function pointers only");

    // A copy of *table (bounded), or every slot cleared when there is none.
    bool store(const Table *table) {
        std::array<AnySlot, kSlots> raw{};
        const bool ok = table != nullptr && memcpy_s(raw.data(), sizeof raw, table, sizeof *table) == 0;
        if (!ok) raw = {};
        for (size_t i = 0; i < kSlots; ++i) slots_[i].store(raw[i]);
        return ok;
    }

    template <typename F>
    F get(F Table::*member) const {
        // The slots are kept in the table's order.
        static const Table probe{};
        const size_t index =
            size_t(reinterpret_cast<const char *>(&(probe.*member)) - reinterpret_cast<const char *>(&probe)) /
            sizeof(AnySlot);
        return reinterpret_cast<F>(slots_[index].load());
    }

 private:
    std::array<std::atomic<AnySlot>, kSlots> slots_{};
};

// Log lines of one request function.
struct RequestLines {
    const char *malloc_fail;  // no argument
    const char *failed;       // the deliver's result
};

// Sends {module, type, payload_len, payload} as a general command: the record
// is made on the heap, filled by fill(ByteWriter &) over the payload, handed
// to uapi_nox_general_command_deliver and freed. 0, SLE_ERR_ALLOC, or
// SLE_ERR_BASE + the deliver's result.
uint32_t send_general_command(uint16_t module, uint16_t type, uint16_t payload_len, const RequestLines &lines,
                              bool (*fill)(runtime::ByteWriter &w, const void *ctx), const void *ctx);

// Log lines of one converter; each but param_null takes (int) arguments as
// noted.
struct ConverterLines {
    const char *param_null;
    const char *type_invalid;  // (event type)
    const char *malloc_fail;   // (event type)
    const char *post_fail;     // (post result, event type)
};

// One event type a converter takes: the payload it copies and the message
// type it posts.
struct EventRoute {
    uint16_t evt_type;
    uint16_t payload_len;
    uint32_t msg_type;
};

// The converter's work on the scheduler thread: looks the event type up in
// routes, copies its payload into a block and posts the block to msg_id with
// the route's message type. An unknown type is logged as invalid; so is a
// record whose length word is below 6 + the payload when check_length is
// set. A block that is not posted is freed.
void post_general_event(const nox_general_evt_t *evt, uint32_t msg_id, std::span<const EventRoute> routes,
                        bool check_length, const ConverterLines &lines);

}  // namespace sle_srv
