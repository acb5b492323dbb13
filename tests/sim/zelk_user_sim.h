// User-space stand-in of what the kernel module quorlan runs on: the SLE HCI
// driver with its OS layer, and recording fakes of the module's glue (misc
// device queue, network device, locks). The module's core runs against it in
// the core tests and the fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quorlan_core.h"

namespace zelk_sim {

struct LogLine {
  int level;
  std::string text;
};

struct State {
  std::vector<LogLine> log;
  // The driver.
  std::vector<std::vector<uint8_t>> driver_packets;
  int driver_result = 0;
  sle_hci_zelk_recv_t hook = nullptr;
  std::vector<unsigned> alloc_flags;
  bool fail_alloc = false;
  // The glue.
  std::vector<std::vector<uint8_t>> bridge_msgs;
  std::vector<std::pair<int, uint16_t>> switches;
  std::vector<std::array<uint8_t, 6>> macs;
  int mac_result = 0;
  std::vector<std::vector<uint8_t>> frames;
  bool queue_stopped = false;
  int queue_wakes = 0;
  // Runs once as a queue stop begins: what another CPU does meanwhile.
  std::function<void()> before_queue_stop;
  uint32_t tx_packets = 0;
  uint32_t tx_bytes = 0;
  uint32_t tx_dropped = 0;
  uint32_t rx_dropped = 0;
  bool device = true;
  // Calls the module must never make: a driver send outside the TX lock, a
  // call into the stack under a lock.
  int lock_faults = 0;
};

State &state();
// The network device's core state, set up by start().
quorlan_netdev_priv_t *priv();
// Fresh state, the device's core state and the hook table's lock.
void start();
// Releases what start() set up.
void stop();
long live_allocations();
bool any_lock_held();
// True once a caller has started to wait for the hook table's readers.
bool ops_waiter_arrived();
bool log_contains(const std::string &text);
// The lines at a level, in order.
std::vector<std::string> log_at(int level);

}  // namespace zelk_sim
