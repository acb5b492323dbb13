// The kernel module quorlan in a real kernel (inside the test VM, as root):
// this program plays the bridge (/dev/vekquorlan), the controller (the
// stand-in driver's test device /dev/sle_hci_sim) and the other module (the
// stand-in's device /dev/azelk_sim), and sends and receives frames on "sle"
// through AF_PACKET sockets. The modules lie in /modules as NN-name.ko.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "azelk_sim_dev.h"
#include "sle_hci_sim_dev.h"
#include "zelk_packets.h"

namespace {

using zelk_test::acb;
using zelk_test::Bytes;
using zelk_test::cat;
using zelk_test::completion;
using zelk_test::record;
using namespace std::chrono_literals;

// Generous: two emulated CPUs on a loaded 2-core host.
constexpr auto kPatience = 20s;

std::string hex(const Bytes &b) {
  std::string s;
  // Room for two hex digits, a space and the terminating zero.
  char buf[4];
  for (uint8_t v : b) {
    snprintf(buf, sizeof(buf), "%02X ", v);
    s += buf;
  }
  return s;
}

// The condition is tested before the clock, so one that already holds returns at once and even a
// zero limit gives it one try. It may have side effects: Controller::next() takes a packet out of
// the capture inside it, which works because polling stops at the first true result.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- packets ----

Bytes msg(uint32_t opcode, const Bytes &payload) {
  // The header is five bytes: the opcode in four, low byte first, then the payload length in one,
  // so payloads must stay below 256 bytes. With opcode 5 and a 12-byte payload it gives 05 00 00
  // 00 0C and 17 bytes in all, the count that the CONN_STS writes below expect.
  return cat({{static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8), static_cast<uint8_t>(opcode >> 16),
               static_cast<uint8_t>(opcode >> 24), static_cast<uint8_t>(payload.size())},
              payload});
}

// The handle sits in payload bytes 9 and 10, low byte first, and the status in byte 11; the nine
// bytes before them stay zero. Handle 0x034 is stored as 34 00.
Bytes conn_sts(uint16_t handle, uint8_t status) {
  Bytes p(12, 0);
  p[9] = static_cast<uint8_t>(handle);
  p[10] = static_cast<uint8_t>(handle >> 8);
  p[11] = status;
  return msg(5, p);
}

const Bytes kInfoAddr = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// Thirteen bytes: a 6-byte address, one byte, and a second 6-byte address. This is what the other
// module is told until its set_info operation stores another peer.
const Bytes kDefaultPeer = {0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C};
// Opcode 7 in four bytes, a length byte of 0, one more zero byte, and the second address of
// kDefaultPeer.
const Bytes kDisconnDefault = {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C};

// ---- the kernel's side: files, modules, log ----

std::string read_file(const std::string &path) {
  // A file that cannot be opened reads as an empty string, not as an error, so callers see a
  // missing entry as "no text".
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  // The stream buffers the text, so a value the kernel refuses shows up when the buffer is written
  // out. Without the flush the returned state would not include that.
  out.flush();
  return static_cast<bool>(out);
}

int run(const std::string &cmd) {
  int st = system(cmd.c_str());
  // A shell that could not be started or was ended by a signal gives -1, which no exit status can
  // equal.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string module_file(const std::string &name) {
  DIR *d = opendir("/modules");
  std::string found;
  if (d == nullptr) return found;
  while (dirent *e = readdir(d)) {
    std::string f = e->d_name;
    const std::string tail = "-" + name + ".ko";
    // Matches by suffix, so the number in front is free: "-quorlan.ko" finds "02-quorlan.ko". The
    // name must be longer than the suffix, and with no match the result is an empty string.
    if (f.size() > tail.size() && f.compare(f.size() - tail.size(), tail.size(), tail) == 0) found = "/modules/" + f;
  }
  closedir(d);
  return found;
}

// The space after the name matters: /proc/modules also lists a module's users, but follows those
// names with a comma, so a module mentioned as a user does not count as loaded here.
bool loaded(const std::string &name) { return read_file("/proc/modules").find(name + " ") != std::string::npos; }

// A failed ASSERT returns from this helper and not from its caller. A caller that must stop has to
// wrap the call in ASSERT_NO_FATAL_FAILURE, as SetUp does.
void insmod(const std::string &name, const std::string &params = "") {
  ASSERT_EQ(run("insmod " + module_file(name) + " " + params), 0) << name;
}

// Does nothing for a module that is not loaded, so reload() works from whatever state the previous
// case left.
void rmmod(const std::string &name) {
  if (loaded(name)) {
    ASSERT_EQ(run("rmmod " + name), 0) << name;
  }
}

// The kernel log from where the reader was opened (or from boot).
class KernelLog {
 public:
  // Non-blocking, so that lines() ends when the log has no more records instead of waiting for
  // one. Seeking to the end hides what was logged earlier, so a case can match just the lines it
  // caused.
  explicit KernelLog(bool from_boot = false) : fd_(open("/dev/kmsg", O_RDONLY | O_NONBLOCK)) {
    if (!from_boot) lseek(fd_, 0, SEEK_END);
  }
  ~KernelLog() { close(fd_); }
  KernelLog(const KernelLog &) = delete;
  KernelLog &operator=(const KernelLog &) = delete;

  // Takes the records logged since the last call and appends them to lines_, so indexes returned
  // by find() stay valid as the log grows.
  const std::vector<std::string> &lines() {
    char buf[8192];
    for (;;) {
      // One read of /dev/kmsg returns one whole record, so no record has to be joined or split
      // here.
      ssize_t n = read(fd_, buf, sizeof(buf) - 1);
      if (n < 0 && errno == EPIPE) continue;  // overwritten records: go on
      if (n <= 0) break;
      std::string rec(buf, static_cast<size_t>(n));
      size_t semi = rec.find(';');
      size_t end = rec.find('\n');
      if (semi == std::string::npos) continue;
      // A record is a prefix of numbers, a semicolon, the message and a newline, with optional tag
      // lines after it. Just the message is kept.
      std::string text = rec.substr(semi + 1, end == std::string::npos ? std::string::npos : end - semi - 1);
      // The kernel writes an unprintable byte as an escape, so a carriage return in a message
      // arrives as the four characters \x0d. They are cut out so that messages compare as plain
      // text.
      for (size_t p; (p = text.find("\\x0d")) != std::string::npos;) text.erase(p, 4);
      lines_.push_back(text);
    }
    return lines_;
  }
  // Index of the first line at or after `from` holding `text`, or -1.
  int find(const std::string &text, int from = 0) {
    const auto &l = lines();
    // A `from` of -1 turns into the largest size_t, the loop does not run and the result is -1
    // again. Searches chained on one another's results therefore stay at -1 after the first miss.
    for (size_t i = static_cast<size_t>(from); i < l.size(); i++)
      if (l[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  bool has(const std::string &text) { return find(text) >= 0; }
  bool wait_for(const std::string &text) {
    return wait_until([&] { return has(text); });
  }
  std::string dump() {
    std::string s;
    for (const auto &l : lines()) s += l + "\n";
    return s;
  }

 private:
  int fd_;
  std::vector<std::string> lines_;
};

// ---- the three parties the program plays ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor number a second time, perhaps after it had been given
  // to another file.
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The bridge: /dev/vekquorlan.
class Bridge {
 public:
  Bridge() : fd_(open("/dev/vekquorlan", O_RDWR)) {}
  bool ok() const { return fd_.get() >= 0; }
  ssize_t write(const Bytes &b) {
    // data() of an empty vector may be null, and the module turns a null buffer away before it
    // looks at the length. A real address lets a write of 0 bytes reach the length check.
    static const uint8_t kNone = 0;
    return ::write(fd_.get(), b.empty() ? &kNone : b.data(), b.size());
  }
  Bytes read(size_t n = 64) {
    Bytes b(n);
    // End of queue and a failed read both give an empty result; cases that need the error code
    // call the system call themselves.
    ssize_t got = ::read(fd_.get(), b.data(), b.size());
    b.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return b;
  }
  short poll_events() {
    // A timeout of 0 takes a snapshot of the readiness without waiting; -1 stands for a failed
    // poll.
    pollfd p{fd_.get(), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, 0};
    return ::poll(&p, 1, 0) < 0 ? -1 : p.revents;
  }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// The controller: the stand-in driver's test device.
class Controller {
 public:
  Controller() : fd_(open("/dev/sle_hci_sim", O_RDWR)) {}
  bool ok() const { return fd_.get() >= 0; }
  // Returns the result of the ioctl: the cases below expect 1 for a packet the module took, 0 for
  // one it declined, and -1 for a request the driver refused. The packet must fit in req.packet,
  // since the copy is not bounded here. With `softirq` set the packet is delivered from a tasklet
  // instead of the calling process.
  int inject(const Bytes &packet, bool softirq = false) {
    sle_hci_sim_inject req{};
    req.softirq = softirq ? 1 : 0;
    req.length = static_cast<uint16_t>(packet.size());
    memcpy(req.packet, packet.data(), packet.size());
    return ioctl(fd_.get(), SLE_HCI_SIM_IOC_INJECT, &req);
  }
  // Takes one packet out of the capture, so the same packet is not seen twice. An empty capture
  // and a failed read both give no value.
  std::optional<Bytes> captured() {
    Bytes b(SLE_HCI_SIM_PACKET_MAX);
    ssize_t n = ::read(fd_.get(), b.data(), b.size());
    if (n <= 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // Waits for the next packet the module sends.
  std::optional<Bytes> next() {
    std::optional<Bytes> p;
    wait_until([&] { return (p = captured()).has_value(); });
    return p;
  }
  void drain() {
    while (captured()) {
    }
  }
  // The switch travels as the ioctl argument itself, not through a pointer.
  int auto_complete(bool on) { return ioctl(fd_.get(), SLE_HCI_SIM_IOC_AUTO_COMPLETE, on ? 1UL : 0UL); }
  sle_hci_sim_counters counters() {
    sle_hci_sim_counters c{};
    EXPECT_EQ(ioctl(fd_.get(), SLE_HCI_SIM_IOC_COUNTERS, &c), 0);
    return c;
  }

 private:
  Fd fd_;
};

// The other module: the stand-in's test device.
class OtherModule {
 public:
  OtherModule() : fd_(open("/dev/azelk_sim", O_RDWR)) {}
  bool ok() const { return fd_.get() >= 0; }
  // Empties the record of hook calls, so a second call returns just what happened in between.
  // link_up() uses this to throw away the notification it causes.
  std::vector<azelk_sim_call> calls() {
    std::vector<azelk_sim_call> out;
    azelk_sim_call c;
    while (::read(fd_.get(), &c, sizeof(c)) == static_cast<ssize_t>(sizeof(c))) out.push_back(c);
    return out;
  }
  azelk_sim_op op(azelk_sim_operation which, const Bytes &arg = {}) {
    azelk_sim_op o{};
    o.operation = which;
    memcpy(o.arg, arg.data(), std::min(arg.size(), sizeof(o.arg)));
    // A value no case expects: if the driver left the result unwritten, it could not be mistaken
    // for success.
    o.result = -1000;
    EXPECT_EQ(ioctl(fd_.get(), AZELK_SIM_IOC_OP, &o), 0) << which;
    return o;
  }

 private:
  Fd fd_;
};

// ---- the network device "sle" ----

struct IfState {
  bool exists = false;
  unsigned flags = 0;
  Bytes mac;
};

IfState sle_state() {
  IfState st;
  // The socket carries no traffic; interface ioctls need some socket to act on. When "sle" does
  // not exist the state comes back with no flags and an empty address.
  Fd s(socket(AF_INET, SOCK_DGRAM, 0));
  ifreq ifr{};
  strncpy(ifr.ifr_name, "sle", IFNAMSIZ - 1);
  if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return st;
  st.exists = true;
  // ifr_flags is a signed short. Going through unsigned short keeps a set top bit from spreading
  // over the upper half of the wider field.
  st.flags = static_cast<unsigned short>(ifr.ifr_flags);
  if (ioctl(s.get(), SIOCGIFHWADDR, &ifr) == 0)
    st.mac.assign(reinterpret_cast<uint8_t *>(ifr.ifr_hwaddr.sa_data),
                  reinterpret_cast<uint8_t *>(ifr.ifr_hwaddr.sa_data) + 6);
  return st;
}

bool sle_up() {
  unsigned f = sle_state().flags;
  return (f & IFF_UP) && (f & IFF_RUNNING);
}

uint64_t sle_stat(const std::string &name) {
  // The conversion stops at the newline of the sysfs file. A device that is gone reads as 0.
  return std::strtoull(read_file("/sys/class/net/sle/statistics/" + name).c_str(), nullptr, 10);
}

// An Ethernet frame of n bytes to `dst`, its payload marked by `seed`.
Bytes eth_frame(const Bytes &dst, size_t n, uint32_t seed) {
  // The header takes 14 bytes: destination, a fixed source address, and EtherType 0x88B5, which is
  // set aside for local experiments, so no ordinary protocol of the host answers these frames.
  Bytes f = cat({dst, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x88, 0xB5}});
  for (size_t i = f.size(); i < n; i++) f.push_back(static_cast<uint8_t>(seed * 31 + i));
  if (n >= 18) {
    // The seed goes into bytes 14 to 17, low byte first, where frame_seed() reads it back. Seed
    // 0x10005 is stored as 05 00 01 00.
    for (int k = 0; k < 4; k++) f[14 + k] = static_cast<uint8_t>(seed >> (8 * k));
  }
  // Matters for n below 14, where the loop adds nothing and the header itself is cut: n = 10 gives
  // a frame that ends inside the source address, as the too-short case needs.
  f.resize(n);
  return f;
}

uint32_t frame_seed(const Bytes &f) {
  // A frame too short to carry a seed gives 0. The top byte is widened to unsigned before the
  // shift so that it cannot run into the sign bit of an int.
  return f.size() < 18 ? 0 : f[14] | (f[15] << 8) | (f[16] << 16) | (static_cast<uint32_t>(f[17]) << 24);
}

// An AF_PACKET socket on "sle": sends exact frames, and receives the frames
// the device hands to the stack (not the ones going out).
class Wire {
 public:
  Wire() : fd_(socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL))) {
    ifindex_ = static_cast<int>(if_nametoindex("sle"));
    // Binding to the index of "sle" limits reception to that device. The index is looked up once,
    // so a Wire must be built after the module is loaded and cannot outlive a reload.
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = ifindex_;
    bound_ = bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
  }
  bool ok() const { return fd_.get() >= 0 && bound_; }
  bool send(const Bytes &f) {
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_ifindex = ifindex_;
    a.sll_halen = 6;
    // The destination is taken from the first six bytes of the frame, so a frame must hold at
    // least those.
    memcpy(a.sll_addr, f.data(), 6);
    return sendto(fd_.get(), f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)) ==
           static_cast<ssize_t>(f.size());
  }
  std::optional<Bytes> receive(std::chrono::milliseconds limit = kPatience) {
    // The deadline is set once and the remaining time is worked out on each turn, so skipped
    // outgoing frames do not lengthen the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() < 0) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      Bytes b(2048);
      sockaddr_ll from{};
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(fd_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n < 0) return std::nullopt;
      // A socket open for ETH_P_ALL also gets copies of frames that other sockets send through the
      // device. Without this check the senders' traffic would be taken for received frames.
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      b.resize(static_cast<size_t>(n));
      return b;
    }
  }

 private:
  Fd fd_;
  int ifindex_ = 0;
  bool bound_ = false;
};

long slab_active(const std::string &cache) {
  std::istringstream in(read_file("/proc/slabinfo"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name;
    long active = -1;
    // The second column of /proc/slabinfo is the number of objects in use. The two heading lines
    // drop out because their second word is not a number.
    if (f >> name >> active && name == cache) return active;
  }
  return -1;
}

// ---- the fixture: the three modules freshly loaded, link handle 0x012 ----

constexpr uint16_t kHandle = 0x012;

// The cases share one running kernel, so the fixture gives each a newly loaded quorlan and
// azelk_sim. sle_hci_sim stays loaded from case to case, which is why its completion switch and
// its capture are reset by hand before and after.
class ZelkVm : public ::testing::Test {
 protected:
  // quorlan and the other module again, as at load (parameters 0).
  static void reload() {
    // azelk_sim registers itself with quorlan, so it is removed first and loaded last.
    rmmod("azelk_sim");
    rmmod("quorlan");
    insmod("quorlan");
    insmod("azelk_sim");
  }
  void SetUp() override {
    // The devices opened below belong to the modules just loaded, so reloading comes first, and a
    // failed reload must stop the set-up here.
    ASSERT_NO_FATAL_FAILURE(reload());
    ctl_.emplace();
    ASSERT_TRUE(ctl_->ok());
    // With automatic completions off, credits come back just when a case injects a completion, so
    // their number is predictable.
    ASSERT_EQ(ctl_->auto_complete(false), 0);
    ctl_->drain();
    bridge_.emplace();
    ASSERT_TRUE(bridge_->ok());
    other_.emplace();
    ASSERT_TRUE(other_->ok());
  }
  void TearDown() override {
    // An open device file can keep its module in use, so these are closed before the next reload
    // removes the modules.
    bridge_.reset();
    other_.reset();
    // TearDown also runs when SetUp stopped early, and at that point the controller may not have
    // been opened.
    if (ctl_) {
      ctl_->auto_complete(false);
      ctl_->drain();
    }
  }
  // CONN_STS status 0 on kHandle: "sle" up, slot 6 told.
  void link_up(uint16_t handle = kHandle) {
    // 17 is the 5-byte header plus the 12-byte CONN_STS payload.
    ASSERT_EQ(bridge_->write(conn_sts(handle, 0)), 17);
    ASSERT_TRUE(sle_up());
    other_->calls();
  }
  Bytes mac() { return sle_state().mac; }

  std::optional<Controller> ctl_;
  std::optional<Bridge> bridge_;
  std::optional<OtherModule> other_;
};

TEST(ZelkVmLoad, ModulesStartAsTheirStartOrderSays) {
  // This case does without the fixture, so no reload comes before it. It reads the log from boot
  // and takes the first match of each line.
  KernelLog log(true);
  int init = log.find("ZELK module init.");
  ASSERT_GE(init, 0) << log.dump();
  int netdev = log.find("ZELK netdev initialized.", init);
  // Each search begins where the last one ended, and the strict comparisons below fail as soon as
  // one line is missing or out of order.
  int misc = log.find("quorlan_miscdev_init enter", netdev);
  int probe = log.find("quorlan_miscdev_register ret:0", misc);
  int done = log.find("ZELK module init done.", probe);
  EXPECT_TRUE(netdev > init && misc > netdev && probe > misc && done > probe) << log.dump();

  struct stat st{};
  ASSERT_EQ(stat("/dev/vekquorlan", &st), 0);
  EXPECT_EQ(st.st_mode, S_IFCHR | 0600);
  ASSERT_EQ(stat("/proc/zelk/sle_ctrl", &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600);
  ASSERT_EQ(stat("/dev/sle_hci_sim", &st), 0);
  EXPECT_EQ(st.st_mode, S_IFCHR | 0600);
  ASSERT_EQ(stat("/dev/azelk_sim", &st), 0);
  EXPECT_EQ(st.st_mode, S_IFCHR | 0600);

  IfState sle = sle_state();
  ASSERT_TRUE(sle.exists);
  EXPECT_EQ(sle.flags & IFF_UP, 0u);
  ASSERT_EQ(sle.mac.size(), 6u);
  // The two lowest bits of the first byte must read 10: a locally administered address that is not
  // a group address.
  EXPECT_EQ(sle.mac[0] & 3, 2) << hex(sle.mac);
  EXPECT_EQ(read_file("/sys/module/quorlan/parameters/zelk_role"), "0\n");
  EXPECT_EQ(read_file("/sys/module/quorlan/parameters/zelk_mode"), "0\n");
  EXPECT_TRUE(log.has("azelk_sim: registered, result 0"));
}

// The stand-ins' test devices refuse what they cannot serve and change nothing.
TEST_F(ZelkVm, TestDevicesRefuseWhatTheyCannotServe) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  Fd sim(open("/dev/sle_hci_sim", O_RDWR));
  errno = 0;
  EXPECT_EQ(ioctl(sim.get(), _IO('z', 99)), -1);
  EXPECT_EQ(errno, ENOTTY);
  sle_hci_sim_inject big{};
  big.length = SLE_HCI_SIM_PACKET_MAX + 1;
  errno = 0;
  EXPECT_EQ(ioctl(sim.get(), SLE_HCI_SIM_IOC_INJECT, &big), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(ioctl(sim.get(), SLE_HCI_SIM_IOC_AUTO_COMPLETE, 2UL), -1);
  EXPECT_EQ(errno, EINVAL);
  // A packet larger than the reader's buffer stays for the next read.
  EXPECT_EQ(other_->op(AZELK_SIM_SWITCH_LINK_RESP, {7}).result, 0);
  uint8_t small[4];
  errno = 0;
  EXPECT_EQ(::read(sim.get(), small, sizeof(small)), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // The capture is shared by the descriptors of the device, so this read gets the very packet the
  // small buffer could not take. The length 07 00 counts the 4-byte record header (type 2, length
  // 3) and its three bytes.
  EXPECT_EQ(ctl_->next(), (Bytes{0xA3, 0x12, 0x00, 0x07, 0x00, 0x02, 0x00, 0x03, 0x00, 0xE2, 0x00, 0x07}));
  EXPECT_EQ(ctl_->counters().dropped, 0u);

  Fd az(open("/dev/azelk_sim", O_RDWR));
  errno = 0;
  EXPECT_EQ(ioctl(az.get(), _IO('y', 99)), -1);
  EXPECT_EQ(errno, ENOTTY);
  azelk_sim_op bad{};
  bad.operation = 6;
  errno = 0;
  EXPECT_EQ(ioctl(az.get(), AZELK_SIM_IOC_OP, &bad), -1);
  EXPECT_EQ(errno, EINVAL);
  ASSERT_EQ(bridge_->write(conn_sts(kHandle, 1)), 17);
  errno = 0;
  // Four bytes cannot hold a call record, so the read fails and the record remains for the next
  // reader.
  EXPECT_EQ(::read(az.get(), small, sizeof(small)), -1);
  EXPECT_EQ(errno, EINVAL);
  auto calls = other_->calls();  // the record stayed
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].value, 1);
}

TEST_F(ZelkVm, BridgeExchange) {
  EXPECT_EQ(bridge_->read(), Bytes{});  // empty queue: 0 at once
  EXPECT_EQ(bridge_->poll_events(), POLLOUT | POLLWRNORM);
  // The answer is queued before the write returns, so the poll right after it already reports
  // readable.
  ASSERT_EQ(bridge_->write(msg(0, {})), 5);
  EXPECT_EQ(bridge_->poll_events(), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
  EXPECT_EQ(bridge_->read(), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(bridge_->poll_events(), POLLOUT | POLLWRNORM);
}

TEST_F(ZelkVm, InfoSetsTheAddressAndAsksForALink) {
  const Bytes start_ap_head = {0x03, 0x00, 0x00};
  const Bytes start_rest = {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(bridge_->write(msg(2, kInfoAddr)), 11);
  // With zelk_role 0 the device takes the address with its last byte raised by one, 0x66 to 0x67.
  // The second message below shows that 0xFF becomes 0x00 with no carry into the byte before it.
  EXPECT_EQ(mac(), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x67}));
  // The 13-byte message is taken as 3 and then 10 bytes: a short read leaves the rest at the head
  // of the queue.
  EXPECT_EQ(bridge_->read(3), start_ap_head);  // one message in two reads
  EXPECT_EQ(bridge_->read(), start_rest);
  EXPECT_EQ(bridge_->read(), Bytes{});

  ASSERT_EQ(bridge_->write(msg(2, {0x11, 0x22, 0x33, 0x44, 0x55, 0xFF})), 11);
  EXPECT_EQ(mac(), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x00}));
  EXPECT_EQ(bridge_->read(), cat({start_ap_head, start_rest}));

  ASSERT_TRUE(write_file("/sys/module/quorlan/parameters/zelk_role", "1"));
  ASSERT_EQ(bridge_->write(msg(2, kInfoAddr)), 11);
  // With zelk_role 1 the address is used unchanged, and the queued message has opcode 4 instead of
  // 3.
  EXPECT_EQ(mac(), kInfoAddr);
  EXPECT_EQ(bridge_->read(), cat({{0x04, 0x00, 0x00}, start_rest}));

  ASSERT_TRUE(write_file("/sys/module/quorlan/parameters/zelk_mode", "1"));
  ASSERT_EQ(bridge_->write(msg(2, {1, 2, 3, 4, 5, 6})), 11);
  EXPECT_EQ(mac(), (Bytes{1, 2, 3, 4, 5, 6}));
  // With zelk_mode 1 the address is still set, but nothing is queued for the bridge.
  EXPECT_EQ(bridge_->read(), Bytes{});
}

TEST_F(ZelkVm, BadWritesChangeNothing) {
  KernelLog log;
  const Bytes before = mac();
  errno = 0;
  // One byte over the limit; the 50-byte message further down (5 + 45) is accepted.
  EXPECT_EQ(bridge_->write(Bytes(51, 0)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(log.has("quorlan_miscdev_write buf len is too large!"));
  errno = 0;
  // Called directly, because Bridge::write would have to be handed a vector and could not pass a
  // null address with a length of 5.
  EXPECT_EQ(syscall(SYS_write, bridge_->fd(), 0, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(log.has("quorlan_miscdev_write buf is NULL"));
  errno = 0;
  // Address 16 is not null, so it passes the null check and fails in the copy from user space.
  EXPECT_EQ(syscall(SYS_write, bridge_->fd(), 16, 5), -1);  // an address nobody maps
  EXPECT_EQ(errno, EFAULT);
  EXPECT_TRUE(log.has("quorlan_miscdev_write copy_from_user from bt is err"));

  Bytes hello50 = msg(0, Bytes(45, 0xAB));
  EXPECT_EQ(bridge_->write(hello50), 50);
  EXPECT_EQ(bridge_->read(), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));

  struct Row {
    Bytes bytes;
    const char *line;
  };
  const std::vector<Row> rows = {
      {{}, "recv msg len 0, TOO SHORT!"},
      {{0x02, 0x00, 0x00}, "recv msg len 3, TOO SHORT!"},
      {{0x02, 0x00, 0x00, 0x00}, "recv msg len 4, TOO SHORT!"},
      {msg(1, {}), "cmd 1 not found!"},
      {msg(6, {}), "cmd 6 not found!"},
      {msg(5, Bytes(10, 0)), "cmd 5 data len 10 < 12, TOO SHORT!"},
  };
  for (const auto &row : rows) {
    // A malformed message is still reported as fully written; the refusal shows just in the log,
    // which is why each row names its line.
    EXPECT_EQ(bridge_->write(row.bytes), static_cast<ssize_t>(row.bytes.size())) << hex(row.bytes);
    EXPECT_TRUE(log.wait_for(row.line)) << row.line << "\n" << log.dump();
  }
  EXPECT_EQ(bridge_->read(), Bytes{});
  EXPECT_EQ(mac(), before);
  EXPECT_FALSE(sle_state().flags & IFF_UP);
  EXPECT_TRUE(other_->calls().empty());
}

TEST_F(ZelkVm, QueueHoldsFiftyMessages) {
  KernelLog log;
  // One more than the queue holds: the last message is discarded with a log line, while its write
  // still returns 1.
  for (int i = 0; i < 51; i++) {
    Fd f(open("/proc/zelk/sle_ctrl", O_WRONLY));
    ASSERT_EQ(::write(f.get(), "x", 1), 1) << i;  // a second write on one file is at offset 1
  }
  EXPECT_TRUE(log.wait_for("sle rx queue too large! qlen=50"));
  int n = 0;
  for (Bytes m; !(m = bridge_->read()).empty(); n++) EXPECT_EQ(m, kDisconnDefault);
  EXPECT_EQ(n, 50);
}

TEST_F(ZelkVm, LinkUpOpensSleAndTellsTheOtherModule) {
  // Written out instead of calling link_up(), which would discard the notification this case
  // examines.
  ASSERT_EQ(bridge_->write(conn_sts(kHandle, 0)), 17);
  EXPECT_TRUE(sle_up());
  auto calls = other_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, AZELK_SIM_STA_EVENT_NOTIFY);
  EXPECT_EQ(Bytes(calls[0].peer, calls[0].peer + 13), kDefaultPeer);
  EXPECT_STREQ(calls[0].dev_name, "sle");
  EXPECT_EQ(calls[0].value, 0);
}

TEST_F(ZelkVm, TransmitBuildsAcbPackets) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  Wire wire;
  ASSERT_TRUE(wire.ok());
  const Bytes f60 = eth_frame(mac(), 60, 1);
  ASSERT_TRUE(wire.send(f60));
  // 0x40 is 64, the 4-byte record header plus the 60-byte frame, and 0x3C is the frame alone.
  EXPECT_EQ(ctl_->next(), cat({{0xA3, 0x12, 0x00, 0x40, 0x00, 0x01, 0x00, 0x3C, 0x00}, f60}));
  const Bytes f1514 = eth_frame(mac(), 1514, 2);
  ASSERT_TRUE(wire.send(f1514));
  auto p = ctl_->next();
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1523u);
  // The same sums for the larger frame: 0x05EA is 1514, 0x05EE is 1518, and with the 5-byte packet
  // header the total is 1523.
  EXPECT_EQ(Bytes(p->begin(), p->begin() + 9), (Bytes{0xA3, 0x12, 0x00, 0xEE, 0x05, 0x01, 0x00, 0xEA, 0x05}));
  EXPECT_EQ(Bytes(p->begin() + 9, p->end()), f1514);
}

TEST_F(ZelkVm, CreditsHoldTheSeventhFrameUntilACompletion) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  Wire wire;
  ASSERT_TRUE(wire.ok());
  // Each packet is awaited before the next frame is sent, so all six credits are known to be spent
  // when the loop ends.
  for (uint32_t i = 0; i < 6; i++) {
    ASSERT_TRUE(wire.send(eth_frame(mac(), 60, i)));
    auto p = ctl_->next();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(frame_seed(Bytes(p->begin() + 9, p->end())), i);
  }
  ASSERT_TRUE(wire.send(eth_frame(mac(), 60, 7)));
  // The queue is stopped: the seventh waits in the queue discipline.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ctl_->captured());
  // A completion for another handle is declined and gives no credit back, so the waiting frame
  // must not move.
  EXPECT_EQ(ctl_->inject(completion(0x013, 2)), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ctl_->captured());
  EXPECT_EQ(ctl_->inject(completion(kHandle, 2)), 1);
  auto p = ctl_->next();
  ASSERT_TRUE(p);
  EXPECT_EQ(frame_seed(Bytes(p->begin() + 9, p->end())), 7u);
  // The frame was held back and then sent; it was not dropped and sent again.
  EXPECT_EQ(sle_stat("tx_dropped"), 0u);
}

TEST_F(ZelkVm, ReceivedFramesReachTheStack) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  Wire wire;
  ASSERT_TRUE(wire.ok());
  const Bytes f = eth_frame(mac(), 100, 42);
  EXPECT_EQ(ctl_->inject(acb(kHandle, 0, record(1, f))), 1);
  EXPECT_EQ(wire.receive(), f);

  const Bytes g = eth_frame(mac(), 300, 43);
  const Bytes rec = record(1, g);
  // The record is 304 bytes, a 4-byte header and a 300-byte frame, cut into 100, 100 and 104. The
  // second argument marks the pieces as first (1), continuing (2) and last (3); the middle one
  // comes from a tasklet to show that joining works across contexts.
  EXPECT_EQ(ctl_->inject(acb(kHandle, 1, Bytes(rec.begin(), rec.begin() + 100))), 1);
  EXPECT_EQ(ctl_->inject(acb(kHandle, 2, Bytes(rec.begin() + 100, rec.begin() + 200)), true), 1);
  EXPECT_EQ(ctl_->inject(acb(kHandle, 3, Bytes(rec.begin() + 200, rec.end()))), 1);
  EXPECT_EQ(wire.receive(), g);

  EXPECT_EQ(ctl_->inject(acb(0x013, 0, record(1, f))), 0);
  // Neither a foreign handle nor an unknown record type 3 is taken, and the counter below shows
  // that neither adds to rx_packets.
  EXPECT_EQ(ctl_->inject(acb(kHandle, 0, record(3, f))), 0);
  EXPECT_FALSE(wire.receive(100ms));
  EXPECT_EQ(sle_stat("rx_packets"), 2u);
}

TEST_F(ZelkVm, ControlRecordsReachTheOtherModule) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  const Bytes peer_at_link = kDefaultPeer;
  // In process context and from a tasklet: the answer is sent from inside
  // the hook call, which must not hang.
  for (bool softirq : {false, true}) {
    // An E2 record is reported through the acknowledge slot and answered with E3 and the same
    // value.
    EXPECT_EQ(ctl_->inject(acb(kHandle, 0, record(2, {0xE2, 0x00, 0x05})), softirq), 1);
    auto calls = other_->calls();
    ASSERT_EQ(calls.size(), 1u) << softirq;
    EXPECT_EQ(calls[0].slot, AZELK_SIM_SWITCH_LINK_ACK);
    EXPECT_EQ(calls[0].value, 5);
    EXPECT_EQ(Bytes(calls[0].peer, calls[0].peer + 13), peer_at_link);
    EXPECT_EQ(ctl_->next(), (Bytes{0xA3, 0x12, 0x00, 0x07, 0x00, 0x02, 0x00, 0x03, 0x00, 0xE3, 0x00, 0x05}));
  }
  EXPECT_EQ(ctl_->inject(acb(kHandle, 0, record(2, {0xE3, 0x00, 0x05}))), 1);
  auto calls = other_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, AZELK_SIM_SWITCH_LINK_ACK);
  // E3 reaches the same slot as E2 but gets no answer of its own.
  EXPECT_FALSE(ctl_->captured());
  EXPECT_EQ(ctl_->inject(acb(kHandle, 0, record(2, {0xE1, 0x00, 0x09})), true), 1);
  calls = other_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, AZELK_SIM_SWITCH_LINK_REQ);
  EXPECT_EQ(calls[0].value, 9);
}

TEST_F(ZelkVm, OperationsOfTheOtherModule) {
  ASSERT_EQ(bridge_->write(msg(2, {1, 2, 3, 4, 5, 6})), 11);
  // Removes the start message that the address message queued, so the next read sees just what
  // set_info causes.
  bridge_->read();
  ASSERT_NO_FATAL_FAILURE(link_up());
  const Bytes local = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  EXPECT_EQ(other_->op(AZELK_SIM_SET_INFO, cat({local, {0x00}, kInfoAddr})).result, 0);
  EXPECT_EQ(bridge_->read(), cat({{0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, kInfoAddr}));
  EXPECT_EQ(other_->op(AZELK_SIM_QUIT, {3}).result, 0);
  // The disconnection now carries the address stored by set_info in place of the default one.
  EXPECT_EQ(bridge_->read(), cat({{0x07, 0x00, 0x00, 0x00, 0x00, 0x00}, kInfoAddr}));
  EXPECT_EQ(other_->op(AZELK_SIM_SWITCH_LINK_RESP, {7}).result, 0);
  EXPECT_EQ(ctl_->next(), (Bytes{0xA3, 0x12, 0x00, 0x07, 0x00, 0x02, 0x00, 0x03, 0x00, 0xE2, 0x00, 0x07}));
  EXPECT_EQ(other_->op(AZELK_SIM_KEEPALIVE_EVENT_REPLY, {1}).result, 0);
  auto info = other_->op(AZELK_SIM_GET_INFO);
  EXPECT_EQ(info.result, 0);
  // Reports the address as the bridge sent it, ending in 6, not the raised one the device uses
  // under role 0. The local address given to set_info does not show up here either.
  EXPECT_EQ(Bytes(info.out, info.out + 7), (Bytes{0, 1, 2, 3, 4, 5, 6}));
  auto duty = other_->op(AZELK_SIM_GET_DUTY);
  EXPECT_EQ(duty.result, 0);
  EXPECT_EQ(duty.out[0], 40);
  // A link up now reports the peer that set_info stored.
  ASSERT_EQ(bridge_->write(conn_sts(kHandle, 0)), 17);
  auto calls = other_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Bytes(calls[0].peer, calls[0].peer + 13), cat({local, {0x00}, kInfoAddr}));
}

// The length doubles as the seed, so frames of different sizes can be told apart. The destination
// is not the address of "sle", but a packet socket also sees frames meant for other hosts.
Bytes test_frame(size_t n) { return eth_frame({0x02, 0, 0, 0, 0, 0x09}, n, static_cast<uint32_t>(n)); }

TEST_F(ZelkVm, MalformedAirIsRefusedWithItsLine) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  Wire wire;
  ASSERT_TRUE(wire.ok());
  const Bytes f60 = test_frame(60);
  // results[i] is what injecting packets[i] must return, so both lists need the same length.
  // `frames` lists what must still be delivered, in order.
  struct Row {
    const char *name;
    std::vector<Bytes> packets;
    std::vector<int> results;
    std::vector<Bytes> frames;
    const char *line;
  };
  // The sums in the log lines count the 5-byte packet header. A 60-byte frame gives 5 + 4 + 60 =
  // 69, while the header claims 0x07FF + 5 = 2052. The first fragment of 991 bytes gives 1000, and
  // adding 1100 would pass 2060, so that piece is left out and the last one still joins the first.
  // A first fragment of 2064 is not kept, so the last has nothing to join and returns 0. Without
  // the packet header, 64 + 4 + 10 gives 78.
  const std::vector<Row> rows = {
      {"six_byte_acb", {{0xA3, 0x12, 0x00, 0x01, 0x00, 0x01}}, {0}, {}, "Data too short len 6"},
      {"header_length_lies", {acb(kHandle, 0, record(1, f60), 0x07FF)}, {1}, {f60},
       "ZELK internal error, len mismatch 69 != 2052"},
      {"overflowing_continuation",
       {acb(kHandle, 1, record(1, test_frame(991))), acb(kHandle, 2, Bytes(1100, 0x42)),
        acb(kHandle, 3, record(1, test_frame(20)))},
       {1, 1, 1},
       {test_frame(991), test_frame(20)},
       "RX buffer overflow! 1000 + 1100 >= 2060"},
      {"oversized_first", {acb(kHandle, 1, record(1, test_frame(2055))), acb(kHandle, 3, record(1, f60))}, {1, 0}, {},
       "RX buffer overflow! 0 + 2064 >= 2060"},
      {"record_runs_past", {acb(kHandle, 0, cat({record(1, f60), {0x01, 0x00, 100, 0x00}, test_frame(10)}))}, {1},
       {f60}, "quorlan_netdev_data_rx_process: record type 1 len 100 runs past 78"},
      {"frame_too_short", {acb(kHandle, 0, cat({record(1, test_frame(10)), record(1, f60)}))}, {1}, {f60},
       "quorlan_netdev_data_rx_process: frame len 10 too short"},
      {"control_too_short", {acb(kHandle, 0, cat({record(2, {0xE1}), record(1, f60)}))}, {1}, {f60},
       "quorlan_netdev_data_rx_process: control len 1 too short"},
  };
  for (const auto &row : rows) {
    // A new reader for each row, so that a line logged by an earlier row cannot satisfy this one.
    KernelLog log;
    for (size_t i = 0; i < row.packets.size(); i++)
      EXPECT_EQ(ctl_->inject(row.packets[i], i % 2 == 1), row.results[i]) << row.name << " " << i;
    for (const auto &f : row.frames) EXPECT_EQ(wire.receive(), f) << row.name;
    EXPECT_TRUE(log.wait_for(row.line)) << row.name << "\n" << log.dump();
  }
  EXPECT_FALSE(wire.receive(100ms));
  EXPECT_TRUE(other_->calls().empty());
  // A good frame afterwards is delivered.
  const Bytes good = eth_frame(mac(), 80, 99);
  EXPECT_EQ(ctl_->inject(acb(kHandle, 0, record(1, good))), 1);
  EXPECT_EQ(wire.receive(), good);
}

TEST_F(ZelkVm, SleCtrlAsksForADisconnection) {
  KernelLog log;
  Fd f(open("/proc/zelk/sle_ctrl", O_RDWR));
  ASSERT_GE(f.get(), 0);
  ASSERT_EQ(::write(f.get(), "1", 1), 1);
  EXPECT_EQ(bridge_->read(), kDisconnDefault);
  errno = 0;
  // Writes are taken at offset 0 alone, which is why the cases that ask for several disconnections
  // open the file anew for each.
  EXPECT_EQ(pwrite(f.get(), "1", 1, 1), -1);
  EXPECT_EQ(errno, EFAULT);
  char c;
  EXPECT_EQ(pread(f.get(), &c, 1, 0), 0);
  Fd g(open("/proc/zelk/sle_ctrl", O_WRONLY));
  // The 16 MiB are reported as written and yield one message. A kernel buffer of that size is the
  // kind of request that logs a WARNING, so the log is checked for one at the end.
  const std::string big(16 << 20, 'z');
  EXPECT_EQ(::write(g.get(), big.data(), big.size()), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(bridge_->read(), kDisconnDefault);
  EXPECT_EQ(bridge_->read(), Bytes{});
  EXPECT_FALSE(log.has("WARNING")) << log.dump();
}

TEST_F(ZelkVm, LinkChangesStartClean) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  Wire wire;
  ASSERT_TRUE(wire.ok());
  // Spends the six credits of the first link and returns none, so the second link can send just if
  // its count starts afresh.
  for (uint32_t i = 0; i < 6; i++) {
    ASSERT_TRUE(wire.send(eth_frame(mac(), 60, i)));
    ASSERT_TRUE(ctl_->next()) << i;
  }
  ASSERT_EQ(bridge_->write(conn_sts(kHandle, 1)), 17);
  EXPECT_FALSE(sle_state().flags & IFF_UP);
  auto calls = other_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].slot, AZELK_SIM_STA_EVENT_NOTIFY);
  EXPECT_EQ(calls[0].value, 1);

  // The new link has its own six credits, and its handle in every packet.
  ASSERT_NO_FATAL_FAILURE(link_up(0x034));
  // Taking the interface down leaves a network-down error pending on sockets bound to it, so the
  // new link gets a socket of its own.
  Wire wire2;
  ASSERT_TRUE(wire2.ok());
  for (uint32_t i = 0; i < 6; i++) {
    ASSERT_TRUE(wire2.send(eth_frame(mac(), 60, 10 + i)));
    auto p = ctl_->next();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(Bytes(p->begin(), p->begin() + 3), (Bytes{0xA3, 0x34, 0x00})) << i;
  }

  KernelLog log;
  // The write is accepted in full, but the handle is refused: the existing link stays up and the
  // other module hears nothing.
  ASSERT_EQ(bridge_->write(conn_sts(0x1005, 0)), 17);
  EXPECT_TRUE(log.wait_for("bad handle 0x1005"));
  EXPECT_TRUE(sle_up());
  EXPECT_TRUE(other_->calls().empty());
}

// Frames in the capture: every record of every ACB packet.
struct CapturedRecords {
  std::vector<Bytes> frames;
  std::vector<Bytes> controls;
};

void split_records(const Bytes &p, CapturedRecords &out) {
  // Starts after the 5-byte packet header. For a 12-byte E3 answer, type 2 and length 3 are read
  // at 5 to 8, the body is bytes 9 to 11, and the position moves to 12, the end.
  size_t pos = 5;
  while (pos + 4 <= p.size()) {
    uint16_t type = static_cast<uint16_t>(p[pos] | (p[pos + 1] << 8));
    size_t len = static_cast<size_t>(p[pos + 2] | (p[pos + 3] << 8));
    if (pos + 4 + len > p.size()) break;
    Bytes body(p.begin() + static_cast<long>(pos) + 4, p.begin() + static_cast<long>(pos + 4 + len));
    (type == 2 ? out.controls : out.frames).push_back(body);
    pos += 4 + len;
  }
}

TEST_F(ZelkVm, LoadUnderTraffic) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  // Without automatic completions the senders would stall after six frames.
  ASSERT_EQ(ctl_->auto_complete(true), 0);
  Wire rx;
  ASSERT_TRUE(rx.ok());
  constexpr uint32_t kPerSender = 150;
  constexpr uint32_t kInjected = 150;
  const Bytes addr = mac();
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::mutex seen_lock;
  CapturedRecords seen;
  // Empties the capture while traffic runs, so that it does not fill up; the dropped counter is
  // checked at the end.
  std::thread reader([&] {
    while (!stop) {
      if (auto p = ctl_->captured()) {
        std::lock_guard<std::mutex> hold(seen_lock);
        split_records(*p, seen);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < 2; t++) {
    senders.emplace_back([&, t] {
      Wire w;
      // The seed holds the sender's number, 1 or 2, in the upper half and the frame's index in the
      // lower, so frame 5 of sender 1 carries 0x10005. The lengths cycle through 64, 264 and 464.
      for (uint32_t i = 0; i < kPerSender; i++)
        if (!w.send(eth_frame(addr, 64 + (i % 3) * 200, (t + 1) << 16 | i))) refused++;
    });
  }
  std::vector<Bytes> received;
  std::thread receiver([&] {
    // `received` needs no lock: just this thread touches it until it is joined. It gives up when
    // no frame arrives within the patience limit.
    while (received.size() < kInjected) {
      auto f = rx.receive();
      if (!f) break;
      received.push_back(*f);
    }
  });
  int e2 = 0;
  int bad_results = 0;
  // One CPU for every injection: frames queued on two CPUs' backlogs could
  // legitimately pass each other.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  // Applies to the calling thread alone; the reader, senders and receiver were started before and
  // keep their own masks.
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  for (uint32_t i = 0; i < kInjected; i++) {
    // The upper half 0x7F keeps injected frames apart from those of the two senders.
    if (ctl_->inject(acb(kHandle, 0, record(1, eth_frame(addr, 90, 0x7F0000 | i))), true) != 1) bad_results++;
    if (i % 3 == 0) {
      if (ctl_->inject(acb(kHandle, 0, record(2, {0xE2, 0x00, static_cast<uint8_t>(i)})), true) != 1) bad_results++;
      e2++;
    }
    // Completions for a foreign handle are mixed in and must be declined without disturbing the
    // credits in use.
    if (i % 5 == 0 && ctl_->inject(completion(0x013, 1), true) != 0) bad_results++;
  }
  for (auto &s : senders) s.join();
  receiver.join();
  // A send that returned may have left its frame waiting in the device's queue, so the totals are
  // awaited before the reader is stopped.
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> hold(seen_lock);
    return seen.frames.size() + sle_stat("tx_dropped") >= 2 * kPerSender &&
           seen.controls.size() >= static_cast<size_t>(e2);
  }));
  stop = true;
  reader.join();
  ctl_->auto_complete(false);

  EXPECT_EQ(refused, 0);
  EXPECT_EQ(bad_results, 0);
  EXPECT_EQ(ctl_->counters().dropped, 0u);
  // Every E2 answered, and nothing else on the control channel.
  EXPECT_EQ(seen.controls.size(), static_cast<size_t>(e2));
  // A body of another length counts as 0 and fails, so an empty one is not indexed.
  for (const auto &c : seen.controls) EXPECT_EQ(c.size() == 3 ? c[0] : 0, 0xE3);
  EXPECT_EQ(other_->calls().size(), static_cast<size_t>(e2));
  // Injected frames in order, none lost.
  ASSERT_EQ(received.size(), kInjected);
  for (uint32_t i = 0; i < kInjected; i++) EXPECT_EQ(frame_seed(received[i]), 0x7F0000 | i) << i;
  // Sent frames in order per sender; any not captured was counted as dropped.
  std::map<uint32_t, uint32_t> next;
  for (const auto &f : seen.frames) {
    uint32_t seed = frame_seed(f);
    uint32_t t = seed >> 16;
    uint32_t i = seed & 0xFFFF;
    // A gap is allowed, because a dropped frame is missing from the capture; going back is not.
    // After index 4 the map holds 5, so 6 passes, and a later 5 would fail against 7.
    EXPECT_GE(i, next[t]) << "sender " << t << " out of order";
    next[t] = i + 1;
  }
  EXPECT_EQ(seen.frames.size() + sle_stat("tx_dropped"), 2u * kPerSender);
}

TEST_F(ZelkVm, StartFailureLeavesNothingHalfRegistered) {
  bridge_.reset();
  other_.reset();
  rmmod("azelk_sim");
  rmmod("quorlan");
  // Gives the loopback device the name the module wants, so registering "sle" fails with -17, the
  // name being taken. The last line of the case gives the name back, or later loads would fail
  // too.
  ASSERT_EQ(run("ip link set lo name sle"), 0);
  KernelLog log;
  // Loading still succeeds: the module stays in with its bridge device working but without a
  // network device.
  insmod("quorlan");
  EXPECT_TRUE(log.wait_for("[ERROR] ZELK register netdev failed, value -17"));
  {
    Bridge b;
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b.write(conn_sts(kHandle, 0)), 17);
  }
  EXPECT_TRUE(log.wait_for("quorlan_netdev_switch: ZELK net device NULL!"));
  rmmod("quorlan");
  EXPECT_FALSE(log.has("WARNING")) << log.dump();
  EXPECT_FALSE(log.has("Unexpected driver unregister")) << log.dump();
  ASSERT_EQ(run("ip link set sle name lo"), 0);
}

TEST_F(ZelkVm, UnloadRemovesTheHookFirstAndFreesAll) {
  ASSERT_NO_FATAL_FAILURE(link_up());
  // The other module gone: its slots are empty.
  other_.reset();
  rmmod("azelk_sim");
  {
    KernelLog log;
    // The packet is still taken, with result 1; the empty slot is noticed when the hook is about
    // to be called and is logged instead.
    EXPECT_EQ(ctl_->inject(acb(kHandle, 0, record(2, {0xE1, 0x00, 0x09}))), 1);
    EXPECT_TRUE(log.wait_for("azelk_switch_link_req ptr = null!!"));
  }
  // Registered with a null table: the operations still work.
  {
    KernelLog log;
    insmod("azelk_sim", "null_ops=1");
    EXPECT_TRUE(log.wait_for("azelk_sim: registered, result"));
    EXPECT_FALSE(log.has("azelk_sim: registered, result 0"));
    OtherModule other;
    EXPECT_EQ(other.op(AZELK_SIM_GET_DUTY).out[0], 40);
    EXPECT_EQ(ctl_->inject(acb(kHandle, 0, record(2, {0xE1, 0x00, 0x09}))), 1);
    EXPECT_TRUE(log.wait_for("azelk_switch_link_req ptr = null!!"));
    EXPECT_TRUE(other.calls().empty());
  }
  bridge_.reset();
  rmmod("azelk_sim");
  rmmod("quorlan");
  ctl_.reset();
  rmmod("sle_hci_sim");
  // Counted with the three modules out, so that the same count at the end shows that no socket
  // buffer was left behind.
  const long skb_before = slab_active("skbuff_head_cache");
  ASSERT_GE(skb_before, 0);

  insmod("sle_hci_sim");
  insmod("quorlan");
  ctl_.emplace();
  ASSERT_TRUE(ctl_->ok());
  // Messages left for the bridge at unload, and a link with traffic.
  {
    Bridge b;
    ASSERT_EQ(b.write(conn_sts(kHandle, 0)), 17);
    // Fills the queue to its limit of 50 and reads none of it, so unloading has to free the
    // waiting messages.
    for (int i = 0; i < 50; i++) {
      Fd f(open("/proc/zelk/sle_ctrl", O_WRONLY));
      ASSERT_EQ(::write(f.get(), "x", 1), 1);
    }
    Wire w;
    ASSERT_TRUE(w.send(eth_frame(mac(), 60, 1)));
    ASSERT_TRUE(ctl_->next());
  }
  {
    KernelLog log;
    rmmod("quorlan");
    // The controller's hook has to go before the devices are torn down, or a packet could still
    // arrive while they are being removed.
    int removed = log.find("sle_hci_sim: hook removed");
    int soc = log.find("unregister quorlan soc device");
    EXPECT_GE(removed, 0) << log.dump();
    EXPECT_GT(soc, removed) << log.dump();
  }
  EXPECT_EQ(ctl_->counters().live_allocations, 0);
  EXPECT_EQ(ctl_->counters().hook_installed, 0u);

  // Loads and unloads while the controller keeps injecting from a tasklet.
  std::atomic<bool> stop{false};
  std::atomic<int> injected{0};
  std::thread injector([&] {
    // Has a descriptor of its own. The results are ignored, since quorlan is absent or its link is
    // down for part of the time.
    Controller c;
    uint32_t i = 0;
    while (!stop) {
      c.inject(acb(kHandle, 0, record(1, test_frame(60))), true);
      c.inject(acb(kHandle, 0, record(2, {0xE2, 0x00, static_cast<uint8_t>(i)})), true);
      c.inject(completion(kHandle, 1), true);
      injected += 3;
      i++;
    }
  });
  for (int round = 0; round < 5; round++) {
    insmod("quorlan");
    {
      Bridge b;
      EXPECT_EQ(b.write(conn_sts(kHandle, 0)), 17);
    }
    // Makes sure that the injector has begun before the first unload, so that packets and
    // unloading can meet.
    ASSERT_TRUE(wait_until([&] { return injected > 0; }));
    rmmod("quorlan");
  }
  stop = true;
  // Ending the thread closes its descriptor on the controller, which has to happen before
  // sle_hci_sim can be removed.
  injector.join();
  EXPECT_EQ(ctl_->counters().live_allocations, 0);
  ctl_.reset();
  rmmod("sle_hci_sim");
  EXPECT_EQ(slab_active("skbuff_head_cache"), skb_before);
  EXPECT_EQ(sle_state().exists, false);

  // Back as the other cases expect.
  insmod("sle_hci_sim");
  // reload() handles just quorlan and azelk_sim, so sle_hci_sim has to be back in place before the
  // next case opens its device.
  insmod("quorlan");
  insmod("azelk_sim");
}

}  // namespace
