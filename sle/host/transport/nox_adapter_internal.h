// Hooks of the transport adapter for tests, benchmarks and the fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sle::adapter {

// Test-only: while held, the processing thread takes nothing from
// "nlmsg_queue", so packets pile up there.
void hold_processing(bool hold);
// Packets waiting in "nlmsg_queue" (0 when it does not exist).
uint32_t queued_packets();
// True once the receive thread stopped because the socket stand-in hung up.
bool node_hung_up();

}  // namespace sle::adapter
