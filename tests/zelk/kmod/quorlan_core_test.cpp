// The kernel module's core against the user-space stand-in of the driver and
// the glue: bridge messages, ACB transmit with credits, receive and
// reassembly, the hook table and the operations offered to the other module.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorlan_core.h"
#include "zelk_packets.h"
#include "zelk_user_sim.h"

namespace {

using zelk_test::acb;
using zelk_test::Bytes;
using zelk_test::cat;
using zelk_test::completion;
using zelk_test::record;

// Bytes run 1, 8, 15 and so on, modulo 256. As 7 shares no factor with 256, the pattern repeats
// only after 256 bytes, so a frame delivered from a wrong offset does not compare equal by
// accident.
Bytes frame(size_t n) {
  Bytes f(n);
  for (size_t i = 0; i < n; i++) f[i] = static_cast<uint8_t>(i * 7 + 1);
  return f;
}

// Builds a bridge message: the opcode as four bytes, lowest first, then one zero byte, then the
// payload. The header is therefore 5 bytes, and msg(0x01000000, {}) is 0, 0, 0, 1, 0.
Bytes msg(uint32_t opcode, const Bytes &payload) {
  return cat({{static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode >> 16),
               static_cast<uint8_t>(opcode >> 24), 0},
              payload});
}

// The 13 bytes of the peer record before anything sets it: six bytes of local address, then the
// seven peer bytes, a zero followed by a six-byte address. The bridge and control tests expect
// callbacks to get exactly this.
const Bytes kDefaultPeer = {0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C};

// What the other module's callbacks saw.
struct SlotCall {
  // One record shape serves all three callbacks. Slot 3 leaves peer empty, and dev is filled by
  // slot 6 alone.
  int slot;
  // The callback's one-byte argument: the switch type for slots 3 and 4, the status for slot 6.
  uint8_t type;
  Bytes peer;
  struct net_device *dev;
};
// Global because the callbacks are plain function pointers with no context argument. SetUp clears
// it, so calls do not carry over from one test to the next.
std::vector<SlotCall> g_slot_calls;

// Copies the record out while the callback still runs, so the comparison does not depend on how
// long the pointer stays valid. Comparing raw bytes works because the record is 13 bytes with no
// padding, which the size test at the end checks.
Bytes peer_bytes(const quorlan_peer_info_t *peer) {
  const auto *p = reinterpret_cast<const uint8_t *>(peer);
  return Bytes(p, p + sizeof(*peer));
}

void slot3(uint8_t type) {
  // The core must have released its locks before it calls out, since the other module may call
  // back into the core from here. The other two callbacks check the same.
  EXPECT_FALSE(zelk_sim::any_lock_held());
  g_slot_calls.push_back({3, type, {}, nullptr});
}
void slot4(const quorlan_peer_info_t *peer, uint8_t type) {
  EXPECT_FALSE(zelk_sim::any_lock_held());
  g_slot_calls.push_back({4, type, peer_bytes(peer), nullptr});
}
void slot6(const quorlan_peer_info_t *peer, struct net_device *dev, uint8_t status) {
  EXPECT_FALSE(zelk_sim::any_lock_held());
  g_slot_calls.push_back({6, status, peer_bytes(peer), dev});
}

// Runs each test between a start and a stop of the simulated glue and keeps the rules that hold
// whatever the test does: allocations are given back, locks are used without faults, and memory is
// requested with atomic flags.
class QuorlanCore : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk_sim::start();
    g_slot_calls.clear();
  }

  void TearDown() override {
    // The stop comes before the counts are read: what the core still holds while running is no
    // leak, but what is left after the stop is.
    zelk_sim::stop();
    EXPECT_EQ(zelk_sim::live_allocations(), 0);
    EXPECT_EQ(zelk_sim::state().lock_faults, 0);
    // Every allocation of the core can run in the hook's or a caller's atomic context.
    for (unsigned flags : zelk_sim::state().alloc_flags) EXPECT_EQ(flags, unsigned{OSAL_GFP_ATOMIC});
  }

  // Fills slots 3, 4 and 6 and leaves the others null. The two flags leave out one callback, for
  // the cases that check how the core handles an empty slot. A failed ASSERT here or in link_up
  // ends only the helper, not the test that called it.
  void register_slots(bool with6 = true, bool with4 = true) {
    azelk_ops_t ops{};
    ops.azelk_switch_link_req = slot3;
    ops.azelk_switch_link_ack = with4 ? slot4 : nullptr;
    ops.azelk_sta_event_notify = with6 ? slot6 : nullptr;
    ASSERT_EQ(zo_nox_azelk_hook_register(&ops, &sle_ops_), 0);
  }

  static void link_up(uint16_t handle) { ASSERT_EQ(quorlan_netdev_switch(1, handle), 0); }
  static int credits() { return osal_atomic_read_vq08(&zelk_sim::priv()->credits); }
  // Writes the counter directly, past the core, so neither the queue state nor any waiting packet
  // reacts to the change.
  static void set_credits(int n) { osal_atomic_set_vq08(&zelk_sim::priv()->credits, n); }
  // Takes the packet by value because the hook wants a writable pointer; the tables stay as they
  // were. It returns 1 when the hook takes the packet and 0 when it leaves it. Being static, it
  // can be called from lambdas and other threads without the fixture.
  static int hook(Bytes p) { return quorlan_netdev_hci_recv(p.data(), static_cast<uint16_t>(p.size())); }

  // What the glue's transmit does with one frame.
  static int send_frame(const Bytes &f) {
    // Admission comes first and its refusal is returned as it is, so a refused frame is never
    // wrapped in a record or offered for sending.
    int ret = quorlan_netdev_xmit_admit(zelk_sim::priv());
    if (ret != 0) return ret;
    Bytes rec = record(1, f);
    return quorlan_netdev_xmit_record(zelk_sim::priv(), rec.data(), static_cast<uint16_t>(rec.size()));
  }

  // Puts a record into the pending packet without trying to send it. The lock is held around the
  // call because the save function works on the shared transmit buffer and leaves the locking to
  // its caller.
  static int save(const Bytes &rec) {
    unsigned long flags;
    quorlan_netdev_tx_lock(zelk_sim::priv(), &flags);
    int ret = quorlan_netdev_tx_buffer_save(zelk_sim::priv(), rec.data(), static_cast<uint16_t>(rec.size()));
    quorlan_netdev_tx_unlock(zelk_sim::priv(), flags);
    return ret;
  }

  sle_ops_t sle_ops_{};
};

// ---- bridge messages ----

struct BridgeCase {
  const char *name;
  // Goes into zelk_role. With 0 the interface gets the received address plus one and the answer
  // has opcode 3; with the other values tried, 1 and 5, it gets the address unchanged and the
  // answer has opcode 4.
  int role;
  // Goes into zelk_mode. With 1 the address is still set, but no answer is queued.
  int mode;
  // What the simulated address change returns. A failure is passed on as the message's result, and
  // no answer is queued.
  int mac_result;
  bool slot6;
  Bytes in;
  int result;
  // Pieces of text that must appear somewhere in the log. Their order and any further lines are
  // not checked, unlike the lists below, which must match in full.
  std::vector<std::string> lines;
  std::vector<Bytes> queued;
  // Link switches as pairs of on/off and handle: status 0 for handle 0x012 gives {1, 0x012}, and
  // status 1 gives {0, 0}, so the handle is not passed on when the link goes down.
  std::vector<std::pair<int, uint16_t>> switches;
  std::vector<Bytes> macs;
  std::vector<uint8_t> slot6_status;
};

// Must stay above the table: both are built at program start, in the order they stand in the file,
// and the table copies this one.
const Bytes kAddr = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Twelve payload bytes, the least that opcode 5 accepts: nine of filler, the handle at 9 and 10,
// lowest byte first, and the status at 11. The filler differs from the default peer, so the test
// also shows that this message does not change the peer record.
Bytes conn_sts(uint16_t handle, uint8_t status) {
  return msg(5, {0, 1, 2, 3, 4, 5, 6, 0xAA, 0xBB, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8),
                 status});
}

// The short cases lie on either side of each limit: 3 bytes cannot hold an opcode, hence the
// logged -1, and 4 bytes hold the opcode but not the fifth header byte. In info_ap the last
// address byte goes from 0x66 to 0x67; in info_ap_wraps 0xFF becomes 0x00 with no carry into 0x55.
// Handle 0x1005 needs more than 12 bits and is refused before any switch. Extra payload, as in
// hello_50_bytes, does no harm.
const BridgeCase kBridgeCases[] = {
    {"three_bytes", 0, 0, 0, true, {0, 0, 0}, -22,
     {"recv msg len 3, opcode -1", "[ERROR] ERROR quorlan_user_msg_recv: recv msg len 3, TOO SHORT!\n"}, {}, {}, {}, {}},
    {"four_bytes", 0, 0, 0, true, {0, 0, 0, 0}, -22,
     {"recv msg len 4, opcode 0", "recv msg len 4, TOO SHORT!"}, {}, {}, {}, {}},
    {"hello", 0, 0, 0, true, msg(0, {}), 0, {"run cmd 0, success!"}, {{1, 0, 0, 0, 0}}, {}, {}, {}},
    {"opcode_6", 0, 0, 0, true, msg(6, {}), -22, {"[ERROR] ERROR quorlan_user_msg_recv: cmd 6 not found!\n"}, {}, {}, {}, {}},
    {"opcode_7", 0, 0, 0, true, msg(7, {1, 2, 3, 4, 5, 6, 7}), -22, {"cmd 7 not found!"}, {}, {}, {}, {}},
    {"opcode_high", 0, 0, 0, true, msg(0x01000000, {}), -22, {"cmd 16777216 not found!"}, {}, {}, {}, {}},
    {"info_ap", 0, 0, 0, true, msg(2, kAddr), 0, {"Update mac address\n"},
     {msg(3, {0, 0, 0, 0, 0, 0, 0, 0})}, {}, {{0x11, 0x22, 0x33, 0x44, 0x55, 0x67}}, {}},
    {"info_ap_wraps", 0, 0, 0, true, msg(2, {0x11, 0x22, 0x33, 0x44, 0x55, 0xFF}), 0, {},
     {msg(3, {0, 0, 0, 0, 0, 0, 0, 0})}, {}, {{0x11, 0x22, 0x33, 0x44, 0x55, 0x00}}, {}},
    {"info_sta", 1, 0, 0, true, msg(2, kAddr), 0, {}, {msg(4, {0, 0, 0, 0, 0, 0, 0, 0})}, {}, {kAddr}, {}},
    {"info_other_role_is_sta", 5, 0, 0, true, msg(2, kAddr), 0, {}, {msg(4, {0, 0, 0, 0, 0, 0, 0, 0})}, {}, {kAddr}, {}},
    {"info_mode_1", 0, 1, 0, true, msg(2, kAddr), 0, {}, {}, {}, {{0x11, 0x22, 0x33, 0x44, 0x55, 0x67}}, {}},
    {"info_mac_fails", 0, 0, -16, true, msg(2, kAddr), -16,
     {"[ERROR] quorlan_user_info: call quorlan_netdev_set_mac_address return -16!\n",
      "[ERROR] ERROR: quorlan_user_msg_recv: run cmd 2, return -16!\n"},
     {}, {}, {{0x11, 0x22, 0x33, 0x44, 0x55, 0x67}}, {}},
    {"info_short", 0, 0, 0, true, msg(2, {1, 2, 3, 4, 5}), -22, {"cmd 2 data len 5 < 6, TOO SHORT!"}, {}, {}, {}, {}},
    {"conn_sts_short", 0, 0, 0, true, msg(5, Bytes(10, 0)), -22, {"cmd 5 data len 10 < 12, TOO SHORT!"}, {}, {}, {}, {}},
    {"conn_sts_up", 0, 0, 0, true, conn_sts(0x012, 0), 0, {"conn status lcid 18, status 0"}, {}, {{1, 0x012}}, {}, {0}},
    {"conn_sts_down", 0, 0, 0, true, conn_sts(0x012, 1), 0, {}, {}, {{0, 0}}, {}, {1}},
    {"conn_sts_no_slot6", 0, 0, 0, false, conn_sts(0x012, 0), 0,
     {"[ERROR] azelk_ops->azelk_sta_event_notify is null!!"}, {}, {{1, 0x012}}, {}, {}},
    {"conn_sts_wide_handle", 0, 0, 0, true, conn_sts(0x1005, 0), -22,
     {"[ERROR] ERROR quorlan_user_conn_sts: bad handle 0x1005\n", "run cmd 5, return -22!"}, {}, {}, {}, {}},
    {"hello_50_bytes", 0, 0, 0, true, msg(0, Bytes(45, 0x5A)), 0, {"run cmd 0, success!"}, {{1, 0, 0, 0, 0}}, {}, {}, {}},
};

// googletest finds this by overload and prints the case name in failure reports; without it the
// whole struct would be dumped as raw bytes. The other tables below do the same.
void PrintTo(const BridgeCase &c, std::ostream *os) { *os << c.name; }

class BridgeMessages : public QuorlanCore, public ::testing::WithParamInterface<BridgeCase> {};

// Sets up role, mode and the address result before the message goes in, because the core reads
// them while it handles the message, then compares everything the glue recorded.
TEST_P(BridgeMessages, HandledAsTheTableSays) {
  const BridgeCase &c = GetParam();
  zelk_role = c.role;
  zelk_mode = c.mode;
  zelk_sim::state().mac_result = c.mac_result;
  register_slots(c.slot6);
  // The receive function takes a writable pointer, so it gets a copy and the shared table stays
  // intact.
  Bytes in = c.in;
  EXPECT_EQ(quorlan_user_msg_recv(in.data(), static_cast<uint16_t>(in.size())), c.result);
  for (const auto &line : c.lines) EXPECT_TRUE(zelk_sim::log_contains(line)) << line;
  EXPECT_EQ(zelk_sim::state().bridge_msgs, c.queued);
  EXPECT_EQ(zelk_sim::state().switches, c.switches);
  std::vector<Bytes> macs;
  for (const auto &m : zelk_sim::state().macs) macs.emplace_back(m.begin(), m.end());
  EXPECT_EQ(macs, c.macs);
  std::vector<uint8_t> statuses;
  for (const auto &call : g_slot_calls) {
    ASSERT_EQ(call.slot, 6);
    EXPECT_EQ(call.peer, kDefaultPeer);
    EXPECT_EQ(call.dev, quorlan_netdev_get());
    statuses.push_back(call.type);
  }
  EXPECT_EQ(statuses, c.slot6_status);
  // Eleven bytes are the 5 of the header plus a whole address, so info_short with its 10 is
  // skipped. So is the case where setting the address fails, for which the table makes no claim
  // about the stored address.
  if (c.in.size() >= 11 && c.in[0] == 2 && c.mac_result == 0) {
    // The local address is stored as received, whatever the role.
    EXPECT_EQ(Bytes(g_local_sle_info, g_local_sle_info + 6), Bytes(c.in.begin() + 5, c.in.begin() + 11));
  }
}

// The case name becomes part of the test name, so it must be unique within the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Zelk, BridgeMessages, ::testing::ValuesIn(kBridgeCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- transmit ----

struct TxStep {
  // What value and body mean depends on the kind: Credits sets the counter, Frame takes a frame
  // length, Completion a number of returned credits, Link a new handle, and DriverResult the
  // driver's return value. Save and Ctrl use the body and ignore the value.
  enum Kind { Credits, Save, Frame, Ctrl, Completion, Link, DriverResult } kind;
  int value;
  Bytes body;
};

struct TxCase {
  const char *name;
  uint16_t handle;
  std::vector<TxStep> steps;
  std::vector<Bytes> packets;
  // The count after the last step. A link comes up with 6 credits and each packet given to the
  // driver costs one, so a single send leaves 5.
  int credits;
  // One entry for each Frame step, in order; the results of the other steps are checked as they
  // run.
  std::vector<int> frame_results;
  uint32_t tx_dropped;
  std::vector<std::string> lines;
};

// A control record body: the kind 0xE2, a zero, and the switch type 5, which the callbacks
// receive.
const Bytes kE2 = {0xE2, 0x00, 0x05};

// Builds the expected packets with the same helpers as the input, except that "frame" and
// "control_packet" spell out their headers byte by byte and so pin the layout: 0x40 is 64, a
// record header of 4 plus 60 frame bytes.
std::vector<TxCase> tx_cases() {
  using S = TxStep;
  // In control_before_data both packets wait at 0 credits. The one credit then goes to the control
  // packet, the new frame joins the saved one, and the completion sends both records in one
  // packet, leaving 0. In second_refusal_drops the control packet again takes the credit, but
  // three records already wait, so the frame finds no room and is dropped.
  const Bytes f60 = frame(60);
  // The control packet for kE2 in full: a 5-byte packet header whose length is 7, a 4-byte record
  // header of type 2 and length 3, then the body.
  const Bytes ctrl = {0xA3, 0x12, 0x00, 0x07, 0x00, 0x02, 0x00, 0x03, 0x00, 0xE2, 0x00, 0x05};
  return {
      {"frame", 0x012, {{S::Frame, 60, {}}}, {cat({{0xA3, 0x12, 0x00, 0x40, 0x00, 0x01, 0x00, 0x3C, 0x00}, f60})}, 5, {0}, 0, {}},
      {"wide_handle", 0xABC, {{S::Frame, 60, {}}}, {acb(0xABC, 0, record(1, f60))}, 5, {0}, 0, {}},
      {"largest_frame", 0x012, {{S::Frame, 1514, {}}}, {acb(0x012, 0, record(1, frame(1514)))}, 5, {0}, 0, {}},
      {"six_credits", 0x012,
       {{S::Frame, 60, {}}, {S::Frame, 60, {}}, {S::Frame, 60, {}}, {S::Frame, 60, {}}, {S::Frame, 60, {}},
        {S::Frame, 60, {}}, {S::Frame, 60, {}}},
       std::vector<Bytes>(6, acb(0x012, 0, record(1, f60))), 0, {0, 0, 0, 0, 0, 0, -ENOBUFS}, 1,
       {"ZELK SLE tx buffer 0.\n"}},
      {"driver_failure_costs_credit", 0x012, {{S::DriverResult, -5, {}}, {S::Frame, 60, {}}},
       {acb(0x012, 0, record(1, f60))}, 5, {0}, 0, {}},
      {"control_packet", 0x012, {{S::Ctrl, 0, kE2}}, {ctrl}, 5, {}, 0, {}},
      // Control first; the data waits, and goes when a credit comes back.
      {"control_before_data", 0x012,
       {{S::Credits, 0, {}}, {S::Save, 0, record(1, f60)}, {S::Ctrl, 0, kE2}, {S::Credits, 1, {}}, {S::Frame, 60, {}},
        {S::Completion, 1, {}}},
       {ctrl, acb(0x012, 0, cat({record(1, f60), record(1, f60)}))}, 0, {0}, 0, {}},
      {"returned_credit_sends_pending", 0x012,
       {{S::Credits, 0, {}}, {S::Ctrl, 0, kE2}, {S::Credits, 1, {}}, {S::Frame, 60, {}}, {S::Completion, 2, {}}},
       {ctrl, acb(0x012, 0, record(1, f60))}, 1, {0}, 0, {}},
      {"second_refusal_drops", 0x012,
       {{S::Credits, 0, {}}, {S::Save, 0, record(1, frame(20))}, {S::Save, 0, record(1, frame(20))},
        {S::Save, 0, record(1, frame(20))}, {S::Ctrl, 0, kE2}, {S::Credits, 1, {}}, {S::Frame, 60, {}}},
       {ctrl}, 0, {-ENOMEM}, 1, {"ZELK SLE tx buffer full, frame dropped.\n"}},
      {"new_link_starts_clean", 0x012,
       {{S::Credits, 0, {}}, {S::Save, 0, record(1, f60)}, {S::Save, 0, record(1, f60)}, {S::Ctrl, 0, kE2},
        {S::Link, 0x013, {}}, {S::Frame, 60, {}}},
       {acb(0x013, 0, record(1, f60))}, 5, {0}, 3, {}},
  };
}

void PrintTo(const TxCase &c, std::ostream *os) { *os << c.name; }

class Transmit : public QuorlanCore, public ::testing::WithParamInterface<TxCase> {};

// Plays the steps on a fresh link and compares what reached the driver. A packet the driver
// refuses is still listed and still costs its credit, and the frame's result stays 0, as
// driver_failure_costs_credit shows.
TEST_P(Transmit, PacketsReachTheDriverAsTheTableSays) {
  const TxCase &c = GetParam();
  link_up(c.handle);
  std::vector<int> results;
  for (const auto &s : c.steps) {
    switch (s.kind) {
      case TxStep::Credits: set_credits(s.value); break;
      case TxStep::Save: ASSERT_EQ(save(s.body), 0); break;
      case TxStep::Frame: results.push_back(send_frame(frame(static_cast<size_t>(s.value)))); break;
      case TxStep::Ctrl:
        // The result is 0 also when the control packet has to wait for a credit.
        EXPECT_EQ(quorlan_netdev_control_pkt_send(s.body.data(), static_cast<uint16_t>(s.body.size())), 0);
        break;
      // Uses the handle the case began with, so a completion placed after a Link step to another
      // handle would not be taken.
      case TxStep::Completion: EXPECT_EQ(hook(completion(c.handle, static_cast<uint8_t>(s.value))), 1); break;
      // A new link throws away what was waiting and counts it: in new_link_starts_clean two saved
      // records and one control packet make 3 drops, and the credits start again at 6.
      case TxStep::Link: link_up(static_cast<uint16_t>(s.value)); break;
      case TxStep::DriverResult: zelk_sim::state().driver_result = s.value; break;
    }
  }
  EXPECT_EQ(zelk_sim::state().driver_packets, c.packets);
  EXPECT_EQ(credits(), c.credits);
  EXPECT_EQ(results, c.frame_results);
  EXPECT_EQ(zelk_sim::state().tx_dropped, c.tx_dropped);
  // The queue must be stopped exactly when no credit is left. A case that ends with a Credits step
  // would break this, as that step does not touch the queue.
  EXPECT_EQ(zelk_sim::state().queue_stopped, credits() <= 0);
  for (const auto &line : c.lines) EXPECT_TRUE(zelk_sim::log_contains(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Zelk, Transmit, ::testing::ValuesIn(tx_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(QuorlanCore, PendingPacketHoldsThreeRecordsAndAtMost1525Bytes) {
  link_up(0x012);
  EXPECT_EQ(save(record(1, frame(1514))), 0);
  // 5 bytes of packet header, 4 of record header and 1514 of frame. In this state even an empty
  // record is refused.
  EXPECT_EQ(zelk_sim::priv()->tx_len, 1523);
  EXPECT_EQ(save(Bytes{}), -ENOMEM);
  // Resetting the link empties the pending packet, so each part of the test starts with nothing
  // waiting.
  quorlan_netdev_link_reset(zelk_sim::priv(), 1, 0x012);

  EXPECT_EQ(save(record(1, frame(1516))), 0);  // 1525 with one record
  quorlan_netdev_link_reset(zelk_sim::priv(), 1, 0x012);
  // Three records of 24 bytes make 5 + 72 = 77 bytes, far from the size limit, so it is the number
  // of records that turns the fourth away.
  EXPECT_EQ(save(record(1, frame(20))), 0);
  EXPECT_EQ(save(record(1, frame(20))), 0);
  EXPECT_EQ(save(record(1, frame(20))), 0);
  EXPECT_EQ(save(record(1, frame(20))), -ENOMEM);
}

// No link is ever brought up here. The frame fails with -ENETDOWN and is counted, while the
// control record reports 0 and leaves the drop counter alone, so the count ends at 1.
TEST_F(QuorlanCore, LinkDownDropsFramesAndControlRecords) {
  EXPECT_EQ(send_frame(frame(60)), -ENETDOWN);
  EXPECT_EQ(quorlan_netdev_control_pkt_send(kE2.data(), 3), 0);
  EXPECT_TRUE(zelk_sim::state().driver_packets.empty());
  EXPECT_EQ(zelk_sim::state().tx_dropped, 1u);
}

// ---- receive ----

struct RxCase {
  const char *name;
  // False means the link was up on 0x012 and then went down, not that it never existed. That is
  // why a completion for 0x012 is still taken in link_down and raises the credits from 6 to 7.
  bool link;
  std::vector<Bytes> packets;
  // The hook's answer to each packet. A 1 means taken, not delivered: a packet whose records are
  // all dropped can still give 1.
  std::vector<int> results;
  std::vector<Bytes> frames;
  // Types from any slot that was called, in order; which slot it was is not compared.
  std::vector<int> slot4_types;
  int credits;
  std::vector<std::string> lines;
  // Text that must not appear in the log, to show that a case took the intended path and raised no
  // other complaint.
  std::vector<std::string> absent;
};

// The second argument of acb is 0 for a whole packet, 1 for a first part, 2 for a middle and 3 for
// a last one. In header_length_lies the header claims 2047 bytes, with its own 5 making 2052,
// while 69 arrived: the mismatch is logged and the frame is still delivered from what came.
std::vector<RxCase> rx_cases() {
  const Bytes f60 = frame(60);
  const Bytes big = record(1, frame(100));
  // The 104-byte record is cut at 40 and 80. The record header lies wholly in the first part, so
  // the later parts make no sense alone and can only be delivered after reassembly.
  const Bytes first_part(big.begin(), big.begin() + 40);
  const Bytes mid_part(big.begin() + 40, big.begin() + 80);
  const Bytes last_part(big.begin() + 80, big.end());
  // With both headers this is 1000 bytes. A continuation of 1100 would make 2100, past the limit
  // of 2060, so that piece is dropped alone: the first part is kept, and the last part completes a
  // packet with frame(991) and frame(20). An oversized first part, also 2100 bytes, leaves nothing
  // to continue, so the part after it is answered with 0.
  const Bytes r991 = record(1, frame(991));
  return {
      {"completion", true, {completion(0x012, 2)}, {1}, {}, {}, 8, {}, {}},
      {"completion_other_handle", true, {completion(0x013, 2)}, {0}, {}, {}, 6, {}, {}},
      {"short_event", true, {{0xA2, 0x09, 0x00, 0x03, 0x00, 0x12, 0x00}}, {0}, {}, {}, 6, {}, {}},
      {"frame_and_control", true, {acb(0x012, 0, cat({record(1, f60), record(2, kE2)}))}, {1}, {f60}, {5}, 5, {}, {}},
      {"fragments", true, {acb(0x012, 1, first_part), acb(0x012, 2, mid_part), acb(0x012, 3, last_part)}, {1, 1, 1},
       {frame(100)}, {}, 6, {}, {"len mismatch"}},
      {"no_first", true, {acb(0x012, 2, mid_part), acb(0x012, 3, last_part)}, {0, 0}, {}, {}, 6, {}, {}},
      {"record_type_3", true, {acb(0x012, 0, record(3, f60))}, {0}, {}, {}, 6, {}, {}},
      {"other_handle", true, {acb(0x013, 0, record(1, f60))}, {0}, {}, {}, 6, {}, {}},
      {"link_down", false, {acb(0x012, 0, record(1, f60)), completion(0x012, 1)}, {0, 1}, {}, {}, 7, {}, {}},
      {"six_byte_acb", true, {{0xA3, 0x12, 0x00, 0x01, 0x00, 0x01}}, {0}, {}, {}, 6,
       {"Data too short len 6\n"}, {}},
      {"four_byte_acb", true, {{0xA3, 0x12, 0x00, 0x00}}, {0}, {}, {}, 6, {"Data too short len 4"}, {}},
      {"header_length_lies", true, {acb(0x012, 0, record(1, f60), 0x07FF)}, {1}, {f60}, {}, 6,
       {"[ERROR] ZELK internal error, len mismatch 69 != 2052\n"}, {"runs past", "too short"}},
      {"overflowing_continuation", true,
       {acb(0x012, 1, r991), acb(0x012, 2, Bytes(1100, 0x42)), acb(0x012, 3, record(1, frame(20)))}, {1, 1, 1},
       {frame(991), frame(20)}, {}, 6, {"RX buffer overflow! 1000 + 1100 >= 2060"}, {"len mismatch"}},
      {"oversized_first", true, {acb(0x012, 1, record(1, frame(2091))), acb(0x012, 3, record(1, f60))}, {1, 0}, {},
       {}, 6, {"RX buffer overflow! 0 + 2100 >= 2060"}, {}},
      {"record_runs_past", true, {acb(0x012, 0, cat({record(1, f60), {0x01, 0x00, 100, 0x00}, frame(10)}))}, {1},
       {f60}, {}, 6, {"[ERROR] quorlan_netdev_data_rx_process: record type 1 len 100 runs past 78\n"}, {}},
      {"records_too_short", true,
       {acb(0x012, 0, cat({record(1, frame(10)), record(2, {0xE1}), record(1, f60)}))}, {1}, {f60}, {}, 6,
       {"[ERROR] quorlan_netdev_data_rx_process: frame len 10 too short\n",
        "[ERROR] quorlan_netdev_data_rx_process: control len 1 too short\n"},
       {}},
      {"empty_continuation", true, {acb(0x012, 1, record(1, f60)), acb(0x012, 2, {}), acb(0x012, 3, {})}, {1, 1, 1},
       {f60}, {}, 6, {}, {"len mismatch"}},
  };
}

void PrintTo(const RxCase &c, std::ostream *os) { *os << c.name; }

class Receive : public QuorlanCore, public ::testing::WithParamInterface<RxCase> {};

// Callbacks are registered before the first packet because an 0xE2 record is answered from inside
// the hook. That answer costs a credit, which is why frame_and_control ends at 5.
TEST_P(Receive, HookTakesAndDeliversAsTheTableSays) {
  const RxCase &c = GetParam();
  register_slots();
  link_up(0x012);
  if (!c.link) {
    ASSERT_EQ(quorlan_netdev_switch(0, 0), 0);
  }
  std::vector<int> results;
  for (const auto &p : c.packets) results.push_back(hook(p));
  EXPECT_EQ(results, c.results);
  EXPECT_EQ(zelk_sim::state().frames, c.frames);
  std::vector<int> types;
  for (const auto &call : g_slot_calls) types.push_back(call.type);
  EXPECT_EQ(types, c.slot4_types);
  EXPECT_EQ(credits(), c.credits);
  for (const auto &line : c.lines) EXPECT_TRUE(zelk_sim::log_contains(line)) << line;
  for (const auto &line : c.absent) EXPECT_FALSE(zelk_sim::log_contains(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Zelk, Receive, ::testing::ValuesIn(rx_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Fixes the shortest frame that is delivered: 13 bytes are dropped and counted, 14 pass. The short
// record does not stop the walk to the next one.
TEST_F(QuorlanCore, ShortRecordsCountReceiveDrops) {
  link_up(0x012);
  EXPECT_EQ(hook(acb(0x012, 0, cat({record(1, frame(13)), record(1, frame(14))}))), 1);
  EXPECT_EQ(zelk_sim::state().rx_dropped, 1u);
  EXPECT_EQ(zelk_sim::state().frames, std::vector<Bytes>{frame(14)});
}

TEST_F(QuorlanCore, ReturnedCreditsWakeTheStoppedQueue) {
  link_up(0x012);
  set_credits(1);
  EXPECT_EQ(send_frame(frame(60)), 0);
  EXPECT_TRUE(zelk_sim::state().queue_stopped);
  // A completion for another handle returns no credits here, so the queue must stay stopped.
  EXPECT_EQ(hook(completion(0x013, 2)), 0);
  EXPECT_TRUE(zelk_sim::state().queue_stopped);
  EXPECT_EQ(hook(completion(0x012, 2)), 1);
  EXPECT_FALSE(zelk_sim::state().queue_stopped);
  // Exactly one wake, although two credits came back at once.
  EXPECT_EQ(zelk_sim::state().queue_wakes, 1);
}

// The last credit comes back on another CPU between the sender's look at the
// credits and its queue stop: the completion finds the queue running and
// wakes nothing, so the sender must look again after stopping it.
TEST_F(QuorlanCore, CreditReturnedWhileTheQueueStopsWakesIt) {
  // Data and control packets each spend the last credit on their own path, so both are tried.
  for (bool control : {false, true}) {
    link_up(0x012);
    set_credits(1);
    // Set by hand so that the second round also starts with a running queue, whatever the first
    // one left.
    zelk_sim::state().queue_stopped = false;
    // Runs on the sender's own thread at the critical moment, in place of the other CPU. The send
    // takes the credits from 1 to 0, this completion brings them back to 1, and then the queue
    // stops. If the sender did not look again, the queue would stay stopped with a credit in hand
    // and nothing left to wake it.
    zelk_sim::state().before_queue_stop = [] { EXPECT_EQ(hook(completion(0x012, 1)), 1); };
    if (control) {
      EXPECT_EQ(quorlan_netdev_control_pkt_send(kE2.data(), static_cast<uint16_t>(kE2.size())), 0);
    } else {
      EXPECT_EQ(send_frame(frame(60)), 0);
    }
    EXPECT_EQ(credits(), 1) << control;
    EXPECT_FALSE(zelk_sim::state().queue_stopped) << control;
  }
}

TEST_F(QuorlanCore, FailedCopyOfAFinishedPacketDropsIt) {
  link_up(0x012);
  zelk_sim::state().fail_alloc = true;
  // The hook still answers 1: the packet was its own, even though there was no memory to deliver
  // it.
  EXPECT_EQ(hook(acb(0x012, 0, record(1, frame(60)))), 1);
  EXPECT_TRUE(zelk_sim::state().frames.empty());
  EXPECT_EQ(zelk_sim::state().rx_dropped, 1u);
  zelk_sim::state().fail_alloc = false;
  // The same packet goes through once memory is back, so the failed copy leaves no half-finished
  // reassembly behind.
  EXPECT_EQ(hook(acb(0x012, 0, record(1, frame(60)))), 1);
  EXPECT_EQ(zelk_sim::state().frames.size(), 1u);
}

// ---- hook table and operations ----

TEST_F(QuorlanCore, RegisterWithoutCallbacksFillsOperationsAndFails) {
  link_up(0x012);
  // The call fails, yet the operations are filled in all the same, so a caller must go by the
  // result and not by whether its table was filled.
  EXPECT_NE(zo_nox_azelk_hook_register(nullptr, &sle_ops_), 0);
  EXPECT_TRUE(zelk_sim::log_contains("[ERROR] Error: zo_nox_azelk_hook_register azelk_ops is NULL!\n"));
  EXPECT_EQ(sle_ops_.azelk_sle_get_duty, &azelk_sle_get_duty);
  EXPECT_EQ(sle_ops_.azelk_sle_get_info, &azelk_sle_get_info);
  EXPECT_EQ(sle_ops_.azelk_sle_set_info, &azelk_sle_set_info);
  EXPECT_EQ(sle_ops_.azelk_sle_switch_link_resp, &azelk_sle_switch_link_resp);
  EXPECT_EQ(sle_ops_.azelk_sle_keepalive_event_reply, &azelk_sle_keepalive_event_reply);
  EXPECT_EQ(sle_ops_.azelk_sle_quit, &azelk_sle_quit);
  // With no callbacks stored, a control record is still taken and the empty slot is logged instead
  // of called.
  EXPECT_EQ(hook(acb(0x012, 0, record(2, {0xE1, 0x00, 0x09}))), 1);
  EXPECT_TRUE(zelk_sim::log_contains("azelk_switch_link_req ptr = null!!\r\n"));
}

TEST_F(QuorlanCore, RegisterWithoutOperationsStoresCallbacksAndFails) {
  azelk_ops_t ops{};
  ops.azelk_switch_link_req = slot3;
  EXPECT_NE(zo_nox_azelk_hook_register(&ops, nullptr), 0);
  EXPECT_TRUE(zelk_sim::log_contains("[ERROR] Error: zo_nox_azelk_hook_register sle_ops is NULL!\n"));
  // The mirror image of the test above: the callbacks are stored although the call reports
  // failure.
  EXPECT_EQ(azelk_sle_azelk_ops_get()->azelk_switch_link_req, &slot3);
}

// One control record, the slots it must reach, the packets sent back, and the warning expected. An
// empty line means that the warnings are not checked.
struct CtrlCase {
  const char *name;
  bool with4;
  Bytes body;
  std::vector<int> slots;
  std::vector<Bytes> sent;
  std::string line;
};

// 0xE1 goes to slot 3, 0xE2 and 0xE3 to slot 4. Only 0xE2 is answered, with an 0xE3 record that
// repeats its type, and only if slot 4 is filled: rsp_no_slot sends nothing. An unknown kind calls
// nothing, and bytes after the third are ignored, so long_body still reports type 7.
const CtrlCase kCtrlCases[] = {
    {"req", true, {0xE1, 0x00, 0x09}, {3}, {}, ""},
    {"rsp", true, {0xE2, 0x00, 0x05}, {4}, {{0xA3, 0x12, 0x00, 0x07, 0x00, 0x02, 0x00, 0x03, 0x00, 0xE3, 0x00, 0x05}}, ""},
    {"ack", true, {0xE3, 0x00, 0x05}, {4}, {}, ""},
    {"rsp_no_slot", false, {0xE2, 0x00, 0x05}, {}, {}, "azelk_switch_link_ack ptr = null!!\r\n"},
    {"ack_no_slot", false, {0xE3, 0x00, 0x05}, {}, {}, "azelk_switch_link_ack ptr = null!!\r\n"},
    {"unknown", true, {0xE4, 0x00, 0x05}, {}, {}, ""},
    {"long_body", true, {0xE1, 0x00, 0x07, 0xFF}, {3}, {}, ""},
};

void PrintTo(const CtrlCase &c, std::ostream *os) { *os << c.name; }

class ControlRecords : public QuorlanCore, public ::testing::WithParamInterface<CtrlCase> {};

TEST_P(ControlRecords, ReachTheSlotsAsTheTableSays) {
  const CtrlCase &c = GetParam();
  register_slots(true, c.with4);
  link_up(0x012);
  // Taken in each case, even when the kind is unknown or the slot is empty.
  EXPECT_EQ(hook(acb(0x012, 0, record(2, c.body))), 1);
  std::vector<int> slots;
  for (const auto &call : g_slot_calls) {
    slots.push_back(call.slot);
    EXPECT_EQ(call.type, c.body[2]);
    if (call.slot == 4) {
      EXPECT_EQ(call.peer, kDefaultPeer);
    }
  }
  EXPECT_EQ(slots, c.slots);
  EXPECT_EQ(zelk_sim::state().driver_packets, c.sent);
  if (!c.line.empty()) {
    // Compares the whole list at warning level, so a second warning would fail the case too.
    EXPECT_EQ(zelk_sim::log_at(ZELK_LOG_WARNING), std::vector<std::string>{c.line});
  }
}

INSTANTIATE_TEST_SUITE_P(Zelk, ControlRecords, ::testing::ValuesIn(kCtrlCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(QuorlanCore, OperationsAnswerAndQueueForTheBridge) {
  register_slots();
  uint8_t duty = 0;
  EXPECT_EQ(sle_ops_.azelk_sle_get_duty(&duty), 0);
  EXPECT_EQ(duty, 40);

  // Stores the local address, which get_info then returns behind a leading zero byte. The message
  // also queues an answer of its own, so the list is cleared before the operations are checked.
  Bytes in = msg(2, kAddr);
  quorlan_user_msg_recv(in.data(), static_cast<uint16_t>(in.size()));
  uint8_t info[7] = {};
  EXPECT_EQ(sle_ops_.azelk_sle_get_info(info), 0);
  EXPECT_EQ(Bytes(info, info + 7), cat({{0}, kAddr}));
  zelk_sim::state().bridge_msgs.clear();

  EXPECT_EQ(sle_ops_.azelk_sle_quit(3), 0);
  // No peer has been set yet, so the message carries the default one. The reason 3 is only logged;
  // it is not part of the message.
  EXPECT_EQ(zelk_sim::state().bridge_msgs.back(), msg(7, {0, 0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C}));

  const uint8_t local[6] = {1, 2, 3, 4, 5, 6};
  const Bytes peer = cat({{0}, kAddr});
  EXPECT_EQ(sle_ops_.azelk_sle_set_info(local, peer.data()), 0);
  // The queued message holds a leading 1 and the seven peer bytes. The local address is not in it
  // but is kept in the peer record, which is compared in full two lines further down.
  EXPECT_EQ(zelk_sim::state().bridge_msgs.back(), msg(3, cat({{1, 0}, kAddr})));
  // The two middle bytes of the address are masked in the log.
  EXPECT_TRUE(zelk_sim::log_contains("API set sle addr: 11:22:**:**:55:66"));
  EXPECT_EQ(peer_bytes(quorlan_azelk_get_peer_info_ptr()), cat({{1, 2, 3, 4, 5, 6, 0}, kAddr}));

  // Changing the role changes only the opcode, from 3 to 4; the payload stays the same.
  zelk_role = 1;
  EXPECT_EQ(sle_ops_.azelk_sle_set_info(local, peer.data()), 0);
  EXPECT_EQ(zelk_sim::state().bridge_msgs.back(), msg(4, cat({{1, 0}, kAddr})));

  EXPECT_EQ(sle_ops_.azelk_sle_quit(3), 0);
  // The same call as before now carries the peer stored by set_info in place of the default.
  EXPECT_EQ(zelk_sim::state().bridge_msgs.back(), msg(7, cat({{0}, kAddr})));
  EXPECT_TRUE(zelk_sim::log_contains("API: azelk_sle_quit, reason 3.\n"));

  EXPECT_EQ(sle_ops_.azelk_sle_keepalive_event_reply(2), 0);
  EXPECT_TRUE(zelk_sim::log_contains("API: azelk_sle_keepalive_event_reply, reply_type 2.\n"));
}

// With the link down the response reports success but is lost, not held back: after the link comes
// up, only the second call's packet reaches the driver.
TEST_F(QuorlanCore, SwitchLinkResponseGoesOutOnlyWithTheLinkUp) {
  register_slots();
  EXPECT_EQ(sle_ops_.azelk_sle_switch_link_resp(7), 0);
  EXPECT_TRUE(zelk_sim::state().driver_packets.empty());
  link_up(0x012);
  EXPECT_EQ(sle_ops_.azelk_sle_switch_link_resp(7), 0);
  EXPECT_EQ(zelk_sim::state().driver_packets,
            std::vector<Bytes>{acb(0x012, 0, record(2, {0xE2, 0x00, 0x07}))});
  EXPECT_TRUE(zelk_sim::log_contains("API: azelk_sle_switch_link_resp, switch_sle_type 7.\n"));
}

// After unregister the hook goes on taking control records but finds the slot empty, so it logs
// instead of calling into a module that may be gone.
TEST_F(QuorlanCore, UnregisterEmptiesTheTable) {
  register_slots();
  link_up(0x012);
  zo_nox_azelk_hook_unregister();
  EXPECT_EQ(hook(acb(0x012, 0, record(2, {0xE1, 0x00, 0x09}))), 1);
  EXPECT_TRUE(g_slot_calls.empty());
  EXPECT_TRUE(zelk_sim::log_contains("azelk_switch_link_req ptr = null!!\r\n"));
}

// The other module may unload once unregister returns: a call into its
// table that is still running must finish first.
std::atomic<bool> g_in_call{false};
// Set by the unregister thread as soon as the call is back. The callback reads it both to leave
// its loop and to judge the order.
std::atomic<bool> g_unregister_returned{false};
std::atomic<bool> g_returned_during_call{false};

// Stays inside the call until the unregister thread is seen waiting or has already returned.
// Watching for both lets the test end either way: a core that does not wait makes it fail instead
// of hang.
void slot3_waits_for_unregister(uint8_t) {
  g_in_call = true;
  while (!zelk_sim::ops_waiter_arrived() && !g_unregister_returned) std::this_thread::yield();
  // Read as the last act of the callback: true means unregister came back while this call was
  // still running.
  g_returned_during_call = g_unregister_returned.load();
}

TEST_F(QuorlanCore, UnregisterWaitsForACallInFlight) {
  azelk_ops_t ops{};
  ops.azelk_switch_link_req = slot3_waits_for_unregister;
  ASSERT_EQ(zo_nox_azelk_hook_register(&ops, &sle_ops_), 0);
  link_up(0x012);
  // The record runs through the hook on a thread of its own, because the callback blocks there.
  // Unregister starts only once g_in_call shows the callback has been entered; started earlier, it
  // could empty the slot first and the callback would never run.
  std::thread rx([] { hook(acb(0x012, 0, record(2, {0xE1, 0x00, 0x09}))); });
  while (!g_in_call) std::this_thread::yield();
  std::thread unreg([] {
    zo_nox_azelk_hook_unregister();
    g_unregister_returned = true;
  });
  // Both threads must have ended before TearDown stops the simulation they use.
  rx.join();
  unreg.join();
  EXPECT_FALSE(g_returned_during_call);
}

// These records are shared with another module, so their layout must not shift. The peer record is
// 6 + 7 bytes with no padding, and the two tables hold nothing but 7 and 6 pointers.
TEST(QuorlanHeaders, SizesOfThePublicRecords) {
  EXPECT_EQ(sizeof(quorlan_peer_info_t), 13u);
  EXPECT_EQ(sizeof(azelk_ops_t), 7 * sizeof(void *));
  EXPECT_EQ(sizeof(sle_ops_t), 6 * sizeof(void *));
  // The literal sizes apply to 32-bit builds only; with 8-byte pointers the tables take 56 and 48
  // bytes.
  if (sizeof(void *) == 4) {
    EXPECT_EQ(sizeof(azelk_ops_t), 28u);
    EXPECT_EQ(sizeof(sle_ops_t), 24u);
  }
}

}  // namespace
