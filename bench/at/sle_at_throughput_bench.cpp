// Throughput through the SLE AT server's throughput commands beside the
// service API they stand on, in one run, on the simulated air with MTU 1500.
//
// - AT path: two sle_at_server processes (S host 0, C host 1) on a
//   simulator in this process, driven through their console queues, their
//   output in files. S serves a property (17) whose CCC C sets to 01 00;
//   both registered the throughput sample's counting callbacks. Write runs
//   (C to S) and notify runs (S to C) of 500 packets at interval 0, each
//   timed from the AT line to the peer's count line of the last packet
//   counted. A run whose packet fails its five tries ends early; the case
//   then shows how many were counted.
// - Service API: the same packets in a loop, ssapc_write_cmd and
//   ssaps_notify_indicate (SSAP waiting on, a refused call repeated) from
//   this process's host to a host in a child process, both brought up
//   through enable_sle as in bench/sle/service/; the child counts writes
//   and notifications with a table that does not print and reports its
//   count through a pipe.
// Each case runs five times; the median run's packets/s and MB/s of both
// are printed with the ratio AT path / service API: what the sample's
// pacing and tries and the counting lines cost. There is no goal; nothing
// fails on a figure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "at_console_queue.h"
#include "at_process.h"
#include "sle_connection_manager.h"
#include "sle_device_discovery.h"
#include "sle_sim_server.h"
#include "sle_ssap_client.h"
#include "sle_ssap_server.h"
#include "ssap/nox_ssap.h"
#include "ssap/ssap_pdu.h"
#include "../sle/two_hosts_bench.h"
#include "../sle/service/service_bench_host.h"

namespace {

constexpr unsigned kPackets = 500;
constexpr unsigned kSizes[] = {200, 1000};
constexpr uint16_t kMtu = 1500;
constexpr uint16_t kHandle = 17;  // the first property of a server's first service
constexpr unsigned kStep = 4;     // the child reports every kStep packets; it divides kPackets
constexpr int kRepeats = 5;       // each case; the median is printed
constexpr auto kWait = std::chrono::seconds(20);
constexpr auto kCaseLimit = std::chrono::seconds(120);

using service_bench::seconds_since;

bt_uuid_t u16(uint16_t v) {
    bt_uuid_t u{};
    uuid_setu2(&u, v);
    return u;
}

// ---- the service API's receiving host, in the child ----

std::mutex g_child_mu;
std::condition_variable g_child_cv;
bool g_child_enabled = false;
bool g_child_started = false;
int g_report = -1;
unsigned g_counted = 0;  // service task only

void count_packet() {
    if (++g_counted % kStep == 0) {
        const uint32_t n = g_counted;
        (void)!write(g_report, &n, sizeof n);
    }
}

bool child_wait(const bool &flag) {
    std::unique_lock<std::mutex> l(g_child_mu);
    return g_child_cv.wait_for(l, kWait, [&] { return flag; });
}

void child_set(bool &flag) {
    std::lock_guard<std::mutex> l(g_child_mu);
    flag = true;
    g_child_cv.notify_all();
}

// Brings its host up through enable_sle with a server whose property 17
// takes write commands, counts write requests and notifications, sends its
// address, and ends when the parent closes the pipe.
[[noreturn]] void child_main(int from_parent, int to_parent) {
    two_hosts::maybe_quiet();
    char go = 0;
    if (read(from_parent, &go, 1) != 1) _exit(1);
    g_report = to_parent;
    const std::string dir = "/tmp/sle_at_throughput_bench_peer_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    sle_dev_manager_register_file_path(dir.c_str());
    sle_announce_seek_callbacks_t dd{};
    dd.sle_enable_cb = [](uint32_t status) {
        if (status == 0) child_set(g_child_enabled);
    };
    sle_announce_seek_register_callbacks(&dd);
    ssaps_callbacks_t s{};
    s.start_service_cb = [](uint8_t, uint16_t, uint32_t status) {
        if (status == 0) child_set(g_child_started);
    };
    s.write_request_cb = [](uint8_t, uint16_t, const ssaps_req_write_t *, uint32_t) { count_packet(); };
    ssaps_register_callbacks(&s);
    ssapc_callbacks_t c{};
    c.notification_cb = [](uint8_t, uint16_t, ssapc_handle_value_t *, uint32_t) { count_packet(); };
    ssapc_register_callbacks(&c);
    if (enable_sle() != 0 || !child_wait(g_child_enabled)) _exit(1);
    uint8_t server = 0;
    const bt_uuid_t app = u16(0x1234);
    uint16_t service = 0;
    uint16_t property = 0;
    uint8_t zero = 0;
    ssaps_property_info_t info{};
    info.uuid = u16(0x2F92);
    info.permissions = 3;
    info.operate_indication = 0x02;  // write commands
    info.value_len = 1;
    info.value = &zero;
    const ssap_mtu_info_t mtu{kMtu, 0};
    const bt_uuid_t service_uuid = u16(0x1892);
    if (ssaps_register_server(&app, &server) != 0 || ssaps_set_info(server, &mtu) != 0 ||
        ssaps_add_service_sync(server, &service_uuid, true, &service) != 0 ||
        ssaps_add_property_sync(server, service, &info, &property) != 0 || property != kHandle ||
        ssaps_start_service(server, service) != 0 || !child_wait(g_child_started)) {
        _exit(1);
    }
    sle_addr_t addr{};
    if (sle_get_local_addr(&addr) != 0) _exit(1);
    (void)!write(to_parent, addr.addr, 6);
    while (read(from_parent, &go, 1) == 1) {
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
    _exit(0);
}

// ---- the service API's sending host, here ----

std::mutex g_mu;
std::condition_variable g_cv;
uint32_t g_exchanged = 0;
uint8_t g_client = 0;
uint8_t g_server = 0;
uint16_t g_conn = 0xFFFF;

bool register_tables() {
    ssapc_callbacks_t c{};
    c.exchange_info_cb = [](uint8_t, uint16_t, ssap_mtu_info_t *info, uint32_t) {
        std::lock_guard<std::mutex> l(g_mu);
        g_exchanged = info->mtu_size;
        g_cv.notify_all();
    };
    return ssapc_register_callbacks(&c) == 0;
}

// A client, and a server whose property 17 notifies with its CCC at 01 00.
bool serve() {
    if (ssapc_register_client(nullptr, &g_client) != 0) return false;
    const bt_uuid_t app = u16(0x5678);
    if (ssaps_register_server(&app, &g_server) != 0) return false;
    const ssap_mtu_info_t mtu{kMtu, 0};
    if (ssaps_set_info(g_server, &mtu) != 0) return false;
    const bt_uuid_t service_uuid = u16(0x1890);
    uint16_t service = 0;
    uint16_t property = 0;
    if (ssaps_add_service_sync(g_server, &service_uuid, true, &service) != 0) return false;
    uint8_t zero = 0;
    ssaps_property_info_t info{};
    info.uuid = u16(0x2F90);
    info.permissions = 3;
    info.operate_indication = 0x09;  // read, notify
    info.value_len = 1;
    info.value = &zero;
    if (ssaps_add_property_sync(g_server, service, &info, &property) != 0 || property != kHandle) return false;
    uint8_t ccc[2] = {1, 0};
    ssaps_desc_info_t d{};
    d.uuid = u16(0x2902);
    d.permissions = 3;
    d.type = 2;
    d.operate_indication = 0x201;
    d.value_len = 2;
    d.value = ccc;
    if (ssaps_add_descriptor_sync(g_server, service, property, &d) != 0) return false;
    return ssaps_start_service(g_server, service) == 0;
}

bool service_up() {
    sle_addr_t peer{};
    if (!service_bench::up("sle_at_throughput_bench", register_tables, serve, peer, g_conn)) return false;
    const ssap_mtu_info_t mtu{kMtu, 0};
    if (ssapc_exchange_info_req(g_client, g_conn, &mtu) != 0) return false;
    std::unique_lock<std::mutex> l(g_mu);
    return g_cv.wait_for(l, kWait, [] { return g_exchanged == kMtu; });
}

struct Figure {
    double seconds = 0;  // to the count of the last packet counted
    unsigned counted = 0;
    unsigned retries = 0;
};

// Reads the child's counts until no more than window of n are unreported;
// false when the child is gone or reports nothing new for kQuiet.
constexpr auto kQuiet = std::chrono::seconds(2);
bool wait_counted(uint32_t n, uint32_t window) {
    while (two_hosts::g_arrived + window < n) {
        pollfd p{two_hosts::g_from_child, POLLIN, 0};
        if (poll(&p, 1, int(std::chrono::milliseconds(kQuiet).count())) != 1) return false;
        if (read(two_hosts::g_from_child, &two_hosts::g_arrived, sizeof two_hosts::g_arrived) !=
            sizeof two_hosts::g_arrived) {
            return false;
        }
    }
    return true;
}

// kPackets packets of size bytes sent in a loop (SSAP waiting on, as in the
// service-layer benchmarks, and a refused call repeated), until the child
// has counted them all.
Figure service_case(bool write, unsigned size) {
    std::vector<uint8_t> data(size, 0xA5);
    const ssapc_write_param_t w{kHandle, 0, uint16_t(size), data.data()};
    ssaps_ntf_ind_t n{kHandle, 0, uint16_t(size), data.data()};
    Figure f;
    const uint32_t base = two_hosts::g_arrived;
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < kPackets; i++) {
        while ((write ? ssapc_write_cmd(g_client, g_conn, &w) : ssaps_notify_indicate(g_server, g_conn, &n)) != 0) {
            f.retries++;
            if (seconds_since(t0) > std::chrono::duration<double>(kCaseLimit).count()) return f;
        }
    }
    const bool all = wait_counted(base + kPackets, 0);
    f.counted = two_hosts::g_arrived - base;
    f.seconds = all ? seconds_since(t0) : 0;
    return f;
}

// ---- the AT path ----

// A file that a server writes, read on from where the last look ended.
class Tail {
 public:
    explicit Tail(std::string path) : path_(std::move(path)) {}
    // Reads what was added; the text so far.
    const std::string &poll() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(text_.size()));
        char chunk[1 << 16];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            text_.append(chunk, static_cast<size_t>(in.gcount()));
        }
        return text_;
    }
    // Waits until what is after `from` holds what; its position, or npos.
    size_t wait_for(const std::string &what, size_t from, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        size_t searched = from;
        for (;;) {
            const std::string &t = poll();
            const size_t at = t.find(what, searched);
            if (at != std::string::npos) return at;
            searched = t.size() > what.size() ? std::max(from, t.size() - what.size()) : from;
            if (std::chrono::steady_clock::now() > end) return std::string::npos;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    size_t size() const { return text_.size(); }

 private:
    std::string path_;
    std::string text_;
};

struct AtServer {
    std::string dir;
    std::unique_ptr<at_test::Program> program;
    std::unique_ptr<Tail> out;
    int queue = -1;
    size_t seen = 0;
};

bool start_server(AtServer &s, const std::string &dir, const std::string &sim_path) {
    s.dir = dir;
    if (mkdir(dir.c_str(), 0700) != 0) return false;
    s.program = std::make_unique<at_test::Program>(std::vector<std::string>{SLE_AT_SERVER_PATH}, dir + "/out.log",
                                                   false, dir, std::vector<std::string>{"SLE_DEVICE_NODE=" + sim_path});
    s.out = std::make_unique<Tail>(dir + "/out.log");
    if (!at_test::wait_until([&] { return at_test::console_queue(dir) >= 0; })) return false;
    s.queue = at_test::console_queue(dir);
    return at_test::handshake(s.queue);
}

// Types a line; true when it answered OK.
bool at(AtServer &s, const std::string &line) {
    if (!at_test::send_line(s.queue, line + "\n")) return false;
    const std::string end = "=====End " + line + " =====";
    const size_t at_end = s.out->wait_for(end, s.seen, at_test::kPatience);
    if (at_end == std::string::npos) {
        fprintf(stderr, "no answer to %s\n", line.c_str());
        return false;
    }
    const bool ok = s.out->poll().substr(s.seen, at_end - s.seen).find("==AT return msg:OK") != std::string::npos;
    s.seen = at_end + end.size();
    if (!ok) fprintf(stderr, "%s answered ERROR\n", line.c_str());
    return ok;
}

bool wait_line(AtServer &s, const std::string &what) {
    return s.out->wait_for(what, 0, at_test::kPatience) != std::string::npos;
}

// The handle of the link printed with "[Connected]", in decimal.
std::string connected_handle(AtServer &s, const std::string &peer_masked) {
    const std::string marker = "[Connected]\r\n" + peer_masked + ", handle:";
    const size_t at_marker = s.out->wait_for(marker, 0, at_test::kPatience);
    if (at_marker == std::string::npos) return "";
    const std::string &t = s.out->poll();
    const size_t at_digits = at_marker + marker.size();
    const std::string digits = t.substr(at_digits, t.find_first_not_of("0123456789abcdef", at_digits) - at_digits);
    return digits.empty() ? "" : std::to_string(std::stoul(digits, nullptr, 16));
}

struct AtPair {
    AtServer s, c;
    std::string hs, hc;
};

// S serves, announces and takes C's connection; C exchanges MTU 1500 and
// sets the CCC; both register the counting callbacks.
bool at_up(sle::sim::Server &sim, const std::string &dir, AtPair &p) {
    if (!start_server(p.s, dir + "/s", sim.path()) || !at(p.s, "AT+SLEENABLE") ||
        !at_test::wait_until([&] { return at(p.s, "AT+SLEGETADDR"); })) {
        return false;
    }
    const char *build[] = {
        "AT+SSAPSREGCBK",
        "AT+SSAPSADDSRV=1234",
        "AT+SSAPSSYNCADDSERV=0609,2",
        "AT+SSAPSSYNCADDPROPERTY=16,1111,3,527,2,0000",
        "AT+SSAPSSYNCADDDESCR=16,17,2902,3,527,258,2,0000",
        "AT+SSAPSSTARTSERV=16",
        "AT+SSAPSSETINFO=1500,0",
        "AT+SLEATCOMMONREGCBK",
        "AT+SLESETADVPAR=1,3,32,32,0,000000000000",
        "AT+SLESETADVDATA=1,2,1,0102,FF",
        "AT+SLESTARTADV=1",
    };
    for (const char *line : build) {
        if (!at(p.s, line)) return false;
    }
    if (!wait_line(p.s, "AnnounceEnableCallback adv_id: 1, start success")) return false;
    if (!start_server(p.c, dir + "/c", sim.path()) || !at(p.c, "AT+SLEENABLE") ||
        !at_test::wait_until([&] { return at(p.c, "AT+SLEGETADDR"); }) || !at(p.c, "AT+SSAPCREGCBK") ||
        !at(p.c, "AT+SLECONN=0,112233445566")) {
        return false;
    }
    p.hc = connected_handle(p.c, "addr:11:**:**:**:55:66");
    p.hs = connected_handle(p.s, "addr:aa:**:**:**:ee:ff");
    if (p.hc.empty() || p.hs.empty()) return false;
    // Each side's device type is settled once its controller has answered
    // the link's remote-version read.
    for (size_t i : {0u, 1u}) {
        sle::sim::Controller *k = sim.wait_controller(i, at_test::kPatience);
        if (k == nullptr || !at_test::wait_until([&] {
                for (const sle::sim::Packet &pk : k->sent()) {
                    if (pk.indicator != 0xA1 && pk.code == 0x1802) return true;
                }
                return false;
            })) {
            return false;
        }
    }
    return at(p.c, "AT+SSAPCEXCHINFO=0," + p.hc + ",1500,0") &&
           wait_line(p.c, "[ssap client] exchange info cbk client 0, conn id:" + p.hc + " mtu_size:1500,") &&
           at(p.c, "AT+SSAPCWRITEREQ=0," + p.hc + ",17,2,2,0100") &&
           wait_line(p.c, "[ssap client] write cfm cbk client: 0 conn_id:" + p.hc + " status: 0x0. handle:0x11") &&
           at(p.s, "AT+SSAPQOSRECVCBKREG") && at(p.c, "AT+SSAPQOSRECVCBKREG");
}

// One AT case: the receiver's count cleared, the sender configured, then
// timed from the run's line to the receiver's count line of the last packet
// counted: the kPackets-th, or the last before the sender finished and the
// count stood still for kQuiet.
Figure at_case(AtPair &p, bool write, unsigned size) {
    AtServer &sender = write ? p.c : p.s;
    AtServer &receiver = write ? p.s : p.c;
    Figure f;
    if (!at(receiver, write ? "AT+SSAPCCLEANRECVCOUNT" : "AT+SSAPSCLEANRECVCOUNT") ||
        !at(sender, "AT+SSAPPERFORMANCECFG=0," + std::to_string(kPackets) + ",0,0")) {
        return f;
    }
    const std::string data(size * 2, '5');
    const std::string line = std::string(write ? "AT+SSAPPERFORMANCEWRITE=0,0," : "AT+SSAPPERFORMANCENOTIFY=0,1,") +
                             (write ? p.hc : p.hs) + "," + std::to_string(kHandle) + ",0," + std::to_string(size) +
                             "," + data;
    const std::string head = write ? "recv pkt count " : " pkt count ";
    const std::string finish = write ? "[PERFORMANCE] send_id 0 ssapc write finish."
                                     : "[PERFORMANCE] send_id 0 ssaps notify performance finish.";
    size_t from = receiver.out->poll().size();
    const size_t sender_from = sender.out->poll().size();
    const auto t0 = std::chrono::steady_clock::now();
    if (!at_test::send_line(sender.queue, line + "\n")) return f;
    auto changed = t0;
    bool finished = false;
    while (f.counted < kPackets && std::chrono::steady_clock::now() - t0 < kCaseLimit) {
        const std::string &t = receiver.out->poll();
        const size_t at_count = t.rfind(head);
        if (at_count != std::string::npos && at_count >= from) {
            const auto n = static_cast<unsigned>(strtoul(t.c_str() + at_count + head.size(), nullptr, 10));
            if (n != f.counted) {
                f.counted = n;
                changed = std::chrono::steady_clock::now();
                f.seconds = seconds_since(t0);
            }
            from = at_count;
        }
        finished = finished || sender.out->poll().find(finish, sender_from) != std::string::npos;
        if (finished && std::chrono::steady_clock::now() - changed > kQuiet) break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    (void)sender.out->wait_for(finish, sender_from, kCaseLimit);
    // The answer to the run's line, so the next line's answer is found.
    const std::string end = "=====End " + line + " =====";
    const size_t at_end = sender.out->wait_for(end, sender.seen, at_test::kPatience);
    sender.seen = at_end == std::string::npos ? sender.seen : at_end + end.size();
    const std::string &st = sender.out->poll();
    const size_t at_fail = st.find("send fail", sender_from);
    if (at_fail != std::string::npos) {
        const size_t line_start = st.rfind(']', at_fail);
        fprintf(stderr, "%s run of %u bytes:%s\n", write ? "write" : "notify", size,
                st.substr(line_start + 1, st.find('\n', at_fail) - line_start - 1).c_str());
    }
    return f;
}

double rate(const Figure &f) { return f.seconds > 0 ? f.counted / f.seconds : 0.0; }

// The figure of median rate of kRepeats runs of a case.
template <class Run>
Figure median(Run run) {
    std::vector<Figure> v;
    for (int i = 0; i < kRepeats; i++) {
        v.push_back(run());
    }
    std::sort(v.begin(), v.end(), [](const Figure &a, const Figure &b) { return rate(a) < rate(b); });
    return v[v.size() / 2];
}

void print_case(const char *kind, unsigned size, const Figure &at_path, const Figure &service) {
    auto mbps = [&](const Figure &f) { return f.seconds > 0 ? double(f.counted) * size / 1e6 / f.seconds : 0.0; };
    printf(
        "%-6s %4u bytes: AT path %3u/%u counted %8.0f pkt/s %6.2f MB/s | service API %3u/%u counted %8.0f pkt/s "
        "%6.2f MB/s (%u refused calls) | ratio %5.2f\n",
        kind, size, at_path.counted, kPackets, rate(at_path), mbps(at_path), service.counted, kPackets, rate(service),
        mbps(service), service.retries, rate(service) > 0 ? rate(at_path) / rate(service) : 0.0);
}

}  // namespace

int main() {
    // Forked before any thread exists here.
    const pid_t child = two_hosts::fork_child("sle_at_throughput_bench", child_main);
    if (child < 0) return 1;
    two_hosts::maybe_quiet();
    if (!service_up()) {
        fprintf(stderr, "service API hosts did not come up\n");
        return 1;
    }
    sle_set_ssap_waitfor_time(2000);
    Figure service[2][2];
    for (int w = 0; w < 2; w++) {
        for (int i = 0; i < 2; i++) {
            service[w][i] = median([&] { return service_case(w == 0, kSizes[i]); });
            fprintf(stderr, "service API %s %u: %.3f s, %u refused calls\n", w == 0 ? "write" : "notify", kSizes[i],
                    service[w][i].seconds, service[w][i].retries);
        }
    }

    char tmpl[] = "/tmp/sle_at_throughput_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    sle::sim::Server sim(dir + "/sim.sock");
    sle::sim::Settings s_settings;
    s_settings.address = sle::sim::Address{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    sle::sim::Settings c_settings;
    c_settings.address = sle::sim::Address{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    sim.set_host_settings(0, s_settings);
    sim.set_host_settings(1, c_settings);
    if (!sim.start()) return 1;
    Figure at_path[2][2];
    {
        AtPair p;
        if (!at_up(sim, dir, p)) {
            fprintf(stderr, "AT servers did not come up; their output is in %s\n", dir.c_str());
            return 1;
        }
        for (int w = 0; w < 2; w++) {
            for (int i = 0; i < 2; i++) {
                at_path[w][i] = median([&] { return at_case(p, w == 0, kSizes[i]); });
                fprintf(stderr, "AT path %s %u: %.3f s, %u counted\n", w == 0 ? "write" : "notify", kSizes[i],
                        at_path[w][i].seconds, at_path[w][i].counted);
            }
        }
        for (AtServer *s : {&p.s, &p.c}) {
            (void)at_test::send_line(s->queue, "Quit\n");
            (void)s->program->wait_exit();
        }
    }
    sim.stop();
    printf(
        "SLE throughput, %u packets per run at interval 0, MTU 1500, median of %d runs per case; ratio = AT path / "
        "service API in packets/s\n",
        kPackets, kRepeats);
    for (int w = 0; w < 2; w++) {
        for (int i = 0; i < 2; i++) {
            print_case(w == 0 ? "write" : "notify", kSizes[i], at_path[w][i], service[w][i]);
        }
    }
    // This run's files: the AT servers' folder, this host's store and the
    // service hosts' simulator socket.
    const std::string rm = "rm -rf '" + dir + "' /tmp/sle_at_throughput_bench_" + std::to_string(getpid()) + " '" +
                           two_hosts::g_path + "'";
    (void)!system(rm.c_str());
    two_hosts::end_run(child);
}
