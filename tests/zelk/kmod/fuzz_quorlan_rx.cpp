// Packets from the air through the kernel module's receive hook: filter,
// reassembly and record walk, with the stand-in glue's frame sink and the
// real control parser behind it.
//
// Input: u16 link handle (low 12 bits), u8 link state (bit 0 up), then
// packets, each a u16 length and that many bytes, the last one cut to what
// is left. Each packet is handed over in a block of exactly its size. Every
// input runs on fresh state, and what it took is all given back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quorlan_core.h"
#include "zelk_user_sim.h"

namespace {

void switch_req(uint8_t) {}
void switch_ack(const quorlan_peer_info_t *, uint8_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  zelk_sim::start();
  // Callbacks in the slots, so that 0xE2 records answer from inside the hook.
  azelk_ops_t ops{};
  ops.azelk_switch_link_req = switch_req;
  ops.azelk_switch_link_ack = switch_ack;
  sle_ops_t sle_ops{};
  zo_nox_azelk_hook_register(&ops, &sle_ops);
  const uint16_t handle = static_cast<uint16_t>((data[0] | (data[1] << 8)) & 0x0FFF);
  if (data[2] & 1) quorlan_netdev_switch(1, handle);
  size_t pos = 3;
  while (pos + 2 <= size) {
    size_t len = static_cast<size_t>(data[pos] | (data[pos + 1] << 8));
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::unique_ptr<uint8_t[]> packet(new uint8_t[len == 0 ? 1 : len]);
    if (len > 0) std::memcpy(packet.get(), data + pos, len);
    const int taken = quorlan_netdev_hci_recv(packet.get(), static_cast<uint16_t>(len));
    if (taken != 0 && taken != 1) std::abort();
    pos += len;
  }
  zelk_sim::stop();
  if (zelk_sim::live_allocations() != 0 || zelk_sim::state().lock_faults != 0) {
    std::fprintf(stderr, "leak or lock fault\n");
    std::abort();
  }
  return 0;
}
