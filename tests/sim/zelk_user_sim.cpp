/*
 * Implements the C functions that the module's core calls for its driver, OS layer and network
 * device, and records the calls in one global State that tests read and steer. Packets for the
 * driver land in driver_packets and must arrive with the TX lock held; calls into the network
 * stack must arrive with neither device lock held. Breaches are counted in lock_faults, based on
 * per-thread flags that the lock functions set. A test calls start() first, drives the core, then
 * calls stop(), after which live_allocations() shows what was not released.
 */
#include "zelk_user_sim.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

// Completes the type so that g_dev can exist and quorlan_netdev_get() has a non-null address to
// return.
struct net_device {
  int unused;
};

namespace zelk_sim {
namespace {

State g_state;
quorlan_netdev_priv_t g_priv;
net_device g_dev;
// Counts memory blocks, spinlocks and atomics together: each creation adds one and each release
// takes one off.
std::atomic<long> g_live{0};
std::mutex g_tx_lock;
std::mutex g_rx_lock;
std::mutex g_ops_readers;
std::atomic<bool> g_ops_waiter{false};
// A thread plays the part of a CPU here. The flags tell whether this very thread holds a lock,
// which std::mutex cannot report.
thread_local int t_tx_held = 0;
thread_local int t_rx_held = 0;

// Counts the fault and goes on, so that the test can finish and check lock_faults.
void check_no_lock(const char *what) {
  if (any_lock_held()) {
    std::fprintf(stderr, "zelk_user_sim: %s called under a lock\n", what);
    g_state.lock_faults++;
  }
}

// The flag is checked before locking, because locking a std::mutex again on the thread that owns
// it is undefined behaviour. A lock held by another thread is simply waited for.
void lock_once(std::mutex &m, int &held, const char *name) {
  if (held != 0) {
    // A spinlock taken twice on one CPU hangs it.
    std::fprintf(stderr, "zelk_user_sim: %s taken twice\n", name);
    std::abort();
  }
  m.lock();
  held = 1;
}

}  // namespace

State &state() { return g_state; }
quorlan_netdev_priv_t *priv() { return &g_priv; }
long live_allocations() { return g_live.load(); }
// Looks at the calling thread alone; locks held by other threads do not count.
bool any_lock_held() { return t_tx_held != 0 || t_rx_held != 0; }
bool ops_waiter_arrived() { return g_ops_waiter.load(); }

void start() {
  // Also drops the driver hook and makes the device present again. The live count is not reset, so
  // anything left from an earlier run stays in it.
  g_state = State{};
  g_ops_waiter = false;
  if (quorlan_netdev_priv_init(&g_priv) != 0 || quorlan_azelk_init() != 0) std::abort();
}

void stop() {
  // The hook goes first, while the device state and the hook table's lock still exist. The
  // recorded State is kept, so it can be read after stop().
  zo_nox_azelk_hook_unregister();
  quorlan_netdev_priv_exit(&g_priv);
  quorlan_azelk_exit();
}

bool log_contains(const std::string &text) {
  for (const auto &line : g_state.log)
    if (line.text.find(text) != std::string::npos) return true;
  return false;
}

// Matches the level exactly; lines of other levels, higher or lower, are left out.
std::vector<std::string> log_at(int level) {
  std::vector<std::string> out;
  for (const auto &line : g_state.log)
    if (line.level == level) out.push_back(line.text);
  return out;
}

}  // namespace zelk_sim

using zelk_sim::g_state;

extern "C" {

void zelk_port_log(int level, const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 511 characters and a terminating zero.
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  g_state.log.push_back({level, text});
}

// Readers are modelled by one mutex, so they exclude each other and a thread must not enter again
// before it leaves. The returned 0 is a token that the leave function ignores.
int zelk_port_ops_read_enter(void) {
  zelk_sim::g_ops_readers.lock();
  return 0;
}

void zelk_port_ops_read_leave(int) { zelk_sim::g_ops_readers.unlock(); }

void zelk_port_ops_wait_readers(void) {
  // Set before blocking, so a test that holds the reader side can see the waiter arrive and then
  // let it through.
  zelk_sim::g_ops_waiter = true;
  std::lock_guard<std::mutex> wait(zelk_sim::g_ops_readers);
}

// ---- the driver ----

int sle_hci_register_zelk_recv_interface(sle_hci_zelk_recv_t hook) {
  g_state.hook = hook;
  return 0;
}

int sle_hci_recv_from_zelk(uint8_t *packet, uint16_t length) {
  if (zelk_sim::t_tx_held == 0) {
    std::fprintf(stderr, "zelk_user_sim: driver send outside the TX lock\n");
    g_state.lock_faults++;
  }
  // Keeps a copy of the bytes, even after a lock fault or when driver_result makes the send fail.
  g_state.driver_packets.emplace_back(packet, packet + length);
  return g_state.driver_result;
}

void *osal_kmalloc_vq08(unsigned long size, unsigned int flags) {
  // Recorded before the forced failure, so failed requests appear in alloc_flags too.
  g_state.alloc_flags.push_back(flags);
  if (g_state.fail_alloc) return nullptr;
  // malloc(0) may return null, which would look like a failed allocation, so at least one byte is
  // requested.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) zelk_sim::g_live++;
  return block;
}

void osal_kfree_vq08(void *block) {
  // Null must return before the count goes down, or freeing nothing would hide a leak.
  if (block == nullptr) return;
  zelk_sim::g_live--;
  std::free(block);
}

// These locks do not set the per-thread flags, so check_no_lock() does not notice them.
int osal_spin_lock_init_vq08(osal_spinlock_vq08_t *lock) {
  lock->lock = new std::mutex;
  zelk_sim::g_live++;
  return 0;
}

void osal_spin_lock_vq08(osal_spinlock_vq08_t *lock) { static_cast<std::mutex *>(lock->lock)->lock(); }
void osal_spin_unlock_vq08(osal_spinlock_vq08_t *lock) { static_cast<std::mutex *>(lock->lock)->unlock(); }

void osal_spin_lock_destroy_vq08(osal_spinlock_vq08_t *lock) {
  delete static_cast<std::mutex *>(lock->lock);
  lock->lock = nullptr;
  zelk_sim::g_live--;
}

static std::atomic<int> *atom(osal_atomic_vq08_t *a) { return static_cast<std::atomic<int> *>(a->atomic); }

int osal_atomic_init_vq08(osal_atomic_vq08_t *a) {
  a->atomic = new std::atomic<int>(0);
  zelk_sim::g_live++;
  return 0;
}
void osal_atomic_set_vq08(osal_atomic_vq08_t *a, int value) { atom(a)->store(value); }
int osal_atomic_read_vq08(osal_atomic_vq08_t *a) { return atom(a)->load(); }
void osal_atomic_add_vq08(osal_atomic_vq08_t *a, int value) { atom(a)->fetch_add(value); }
// fetch_sub returns the value before the subtraction; with a count of 1 it returns 1, and the
// caller gets the new value 0.
int osal_atomic_dec_return_vq08(osal_atomic_vq08_t *a) { return atom(a)->fetch_sub(1) - 1; }
void osal_atomic_destroy_vq08(osal_atomic_vq08_t *a) {
  delete atom(a);
  a->atomic = nullptr;
  zelk_sim::g_live--;
}

// Time is a call counter: it moves by one per call, starting at 1, and start() does not set it
// back.
unsigned long osal_get_jiffies_vq08(void) {
  static std::atomic<unsigned long> ticks{0};
  return ++ticks;
}

int memcpy_s_vq08(void *dest, size_t dest_max, const void *src, size_t count) {
  // A count equal to dest_max still fits; one more returns -1 and leaves the destination
  // untouched.
  if (dest == nullptr || src == nullptr || count > dest_max) return -1;
  std::memcpy(dest, src, count);
  return 0;
}

int memset_s_vq08(void *dest, size_t dest_max, int c, size_t count) {
  if (dest == nullptr || count > dest_max) return -1;
  std::memset(dest, c, count);
  return 0;
}

// ---- the glue ----

int quorlan_miscdev_rx(const uint8_t *data, uint16_t len) {
  g_state.bridge_msgs.emplace_back(data, data + len);
  return 0;
}

int quorlan_netdev_switch(int on, uint16_t handle) {
  // Without a device nothing is recorded, so a refused switch does not appear in switches.
  if (!g_state.device) return -EBADF;
  zelk_sim::check_no_lock("quorlan_netdev_switch");
  g_state.switches.emplace_back(on, handle);
  // As the device's open and stop do.
  if (on) {
    // Going up, the handle is set before the link flag; going down, the flag is cleared before the
    // handle. The flag is thus never raised ahead of the handle.
    quorlan_netdev_link_reset(&zelk_sim::g_priv, 1, handle);
    quorlan_netdev_set_link_flag(&zelk_sim::g_priv, 1);
    g_state.queue_stopped = false;
  } else {
    quorlan_netdev_set_link_flag(&zelk_sim::g_priv, 0);
    quorlan_netdev_link_reset(&zelk_sim::g_priv, 0, 0);
  }
  return 0;
}

int quorlan_netdev_set_mac_address(const uint8_t *addr) {
  if (!g_state.device) return -EBADF;
  std::array<uint8_t, 6> mac;
  std::memcpy(mac.data(), addr, mac.size());
  // Recorded before mac_result is returned, so an attempt that is made to fail can still be
  // checked.
  g_state.macs.push_back(mac);
  return g_state.mac_result;
}

struct net_device *quorlan_netdev_get(void) { return g_state.device ? &zelk_sim::g_dev : nullptr; }

int quorlan_netdev_data_r2tcpip(const uint8_t *frame, uint16_t len) {
  zelk_sim::check_no_lock("quorlan_netdev_data_r2tcpip");
  g_state.frames.emplace_back(frame, frame + len);
  return 0;
}

quorlan_netdev_priv_t *quorlan_netdev_priv_get(void) { return g_state.device ? &zelk_sim::g_priv : nullptr; }

void quorlan_netdev_tx_lock(quorlan_netdev_priv_t *, unsigned long *flags) {
  zelk_sim::lock_once(zelk_sim::g_tx_lock, zelk_sim::t_tx_held, "tx_lock");
  *flags = 0;
}

void quorlan_netdev_tx_unlock(quorlan_netdev_priv_t *, unsigned long) {
  zelk_sim::t_tx_held = 0;
  zelk_sim::g_tx_lock.unlock();
}

void quorlan_netdev_rx_lock(quorlan_netdev_priv_t *, unsigned long *flags) {
  zelk_sim::lock_once(zelk_sim::g_rx_lock, zelk_sim::t_rx_held, "rx_lock");
  *flags = 0;
}

void quorlan_netdev_rx_unlock(quorlan_netdev_priv_t *, unsigned long) {
  zelk_sim::t_rx_held = 0;
  zelk_sim::g_rx_lock.unlock();
}

void quorlan_netdev_queue_stop(quorlan_netdev_priv_t *) {
  zelk_sim::check_no_lock("netif_stop_queue");
  // The exchange empties the slot before the call, so the callback runs once even if it stops the
  // queue itself. It runs before queue_stopped is set, which lets a test place another CPU's work
  // just ahead of the stop.
  if (auto meanwhile = std::exchange(g_state.before_queue_stop, nullptr)) meanwhile();
  g_state.queue_stopped = true;
}

void quorlan_netdev_queue_wake(quorlan_netdev_priv_t *) {
  zelk_sim::check_no_lock("netif_wake_queue");
  // Counts changes from stopped to running: two wakes after one stop add 1 to queue_wakes.
  if (g_state.queue_stopped) {
    g_state.queue_stopped = false;
    g_state.queue_wakes++;
  }
}

// The byte count matters for sent packets alone; drops add one packet and ignore it.
void quorlan_netdev_count(quorlan_netdev_priv_t *, quorlan_stat_t stat, uint32_t bytes) {
  switch (stat) {
    case QUORLAN_STAT_TX_PACKET:
      g_state.tx_packets++;
      g_state.tx_bytes += bytes;
      break;
    case QUORLAN_STAT_TX_DROP:
      g_state.tx_dropped++;
      break;
    case QUORLAN_STAT_RX_DROP:
      g_state.rx_dropped++;
      break;
  }
}

}  // extern "C"
