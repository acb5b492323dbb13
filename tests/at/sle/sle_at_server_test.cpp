// sle_at_server against the simulated controller: one server, or two on one
// air, each in a directory of its own (the console queue's key comes from it),
// with this test as each server's console. The CTest command runs it in a
// private IPC namespace.
//
// Printers run on other threads than the handlers, so the test waits for
// lines with a time-out and never for their global order. A host reaches the
// controller at AT+SLEENABLE: the simulator's host index follows the order of
// first enables.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "at_console_queue.h"
#include "at_process.h"
#include "sim_options.h"
#include "sle_sim_server.h"

namespace {

using at_test::kPatience;
using at_test::Program;
using at_test::wait_until;
using sle::sim::Controller;

// The two hosts' addresses, as the simulator takes them and as the seek line
// and "[Connected]" print them.
constexpr const char *kPeerAddress = "11:22:33:44:55:66";
constexpr const char *kPeerTyped = "112233445566";
constexpr const char *kPeerMasked = "addr:11:**:**:**:55:66";
constexpr const char *kUserAddress = "aa:bb:cc:dd:ee:ff";
constexpr const char *kUserTyped = "aabbccddeeff";
constexpr const char *kUserMasked = "addr:aa:**:**:**:ee:ff";

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

std::vector<uint8_t> hex_bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// The parameters of the last command with this opcode the host wrote.
std::optional<std::vector<uint8_t>> last_params(const Controller &c, uint16_t opcode) {
    std::optional<std::vector<uint8_t>> out;
    for (const sle::sim::Written &w : c.written()) {
        if (w.valid && w.packet.indicator == 0xA1 && w.packet.code == opcode) {
            out = w.packet.params;
        }
    }
    return out;
}

bool contains_run(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// An announce report (0x180B): event type in bits 0-4 of byte 0, the address,
// a zero direct address, six reserved bytes, RSSI, the data.
std::vector<uint8_t> report(uint8_t event_type, const std::vector<uint8_t> &addr, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> e{event_type, 0};
    e.insert(e.end(), addr.begin(), addr.end());
    e.insert(e.end(), 7, 0);
    e.insert(e.end(), 6, 0);
    e.push_back(0xC4);
    e.push_back(static_cast<uint8_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

class SleAtServerTest : public ::testing::Test {
 protected:
    struct Host {
        std::string dir;
        std::unique_ptr<Program> program;
        size_t seen = 0;  // output consumed by answered lines
    };

    void SetUp() override {
        char tmpl[] = "/tmp/sle_at_server_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sim_ = std::make_unique<sle::sim::Server>(dir_ + "/sim.sock");
        sim_->set_host_settings(0, settings(kPeerAddress));
        sim_->set_host_settings(1, settings(kUserAddress));
        ASSERT_TRUE(sim_->start());
    }

    void TearDown() override {
        for (Host &h : hosts_) {
            std::string out = h.program->output();
            EXPECT_FALSE(has(out, "Sanitizer")) << out;
            h.program.reset();
            int q = at_test::console_queue(h.dir);
            if (q >= 0) {
                msgctl(q, IPC_RMID, nullptr);
            }
        }
        hosts_.clear();
        sim_->stop();
        std::string rm = "rm -rf '" + dir_ + "'";
        (void)std::system(rm.c_str());
    }

    static sle::sim::Settings settings(const char *address) {
        sle::sim::Settings s;
        std::array<uint8_t, 6> a{};
        std::string error;
        EXPECT_TRUE(::sim::parse_setting_address(address, a, error)) << error;
        s.address = a;
        return s;
    }

    // A server in dir/name, once its queue exists and it answered a console's
    // handshake.
    Host &start_host(const std::string &name) {
        Host h;
        h.dir = dir_ + "/" + name;
        EXPECT_EQ(mkdir(h.dir.c_str(), 0700), 0);
        h.program = std::make_unique<Program>(std::vector<std::string>{SLE_AT_SERVER_PATH}, h.dir + "/out.log", false,
                                              h.dir, std::vector<std::string>{"SLE_DEVICE_NODE=" + sim_->path()});
        hosts_.push_back(std::move(h));
        Host &host = hosts_.back();
        EXPECT_TRUE(wait_until([&] { return at_test::console_queue(host.dir) >= 0; })) << host.program->output();
        EXPECT_TRUE(at_test::handshake(at_test::console_queue(host.dir))) << host.program->output();
        return host;
    }

    // Types a line and gives back its block of output, from "=====Starting"
    // to "=====End" (lines of other threads may sit in it).
    std::string at(Host &h, const std::string &line) {
        EXPECT_TRUE(at_test::send_line(at_test::console_queue(h.dir), line + "\n"));
        const std::string start = "=====Starting " + line + " =====";
        const std::string end = "=====End " + line + " =====";
        std::string out;
        size_t at_end = std::string::npos;
        bool done = wait_until([&] {
            out = h.program->output();
            at_end = out.find(end, h.seen);
            return at_end != std::string::npos;
        });
        EXPECT_TRUE(done) << "no answer to " << line << "\n--- output ---\n" << out.substr(h.seen);
        if (!done) {
            return "";
        }
        size_t at_start = out.rfind(start, at_end);
        at_start = at_start == std::string::npos || at_start < h.seen ? h.seen : at_start;
        h.seen = at_end + end.size();
        return out.substr(at_start, h.seen - at_start);
    }
    static bool ok(const std::string &block) { return has(block, "==AT return msg:OK"); }
    static bool error(const std::string &block) { return has(block, "==AT return msg:ERROR"); }

    bool wait_output(Host &h, const std::string &text, size_t times = 1) {
        return wait_until([&] { return count_of(h.program->output(), text) >= times; });
    }

    Controller &ctrl(size_t index) {
        Controller *c = sim_->wait_controller(index, kPatience);
        EXPECT_NE(c, nullptr);
        return *c;
    }

    // AT+SLEENABLE, then AT+SLEGETADDR until it answers OK: enable answers
    // before SLE counts as on.
    void enable(Host &h) {
        ASSERT_TRUE(ok(at(h, "AT+SLEENABLE")));
        ASSERT_TRUE(wait_until([&] { return ok(at(h, "AT+SLEGETADDR")); }));
    }

    // The opcodes the controller got since `from` commands.
    static std::vector<uint16_t> since(const Controller &c, size_t from) {
        std::vector<uint16_t> all = c.commands();
        return from < all.size() ? std::vector<uint16_t>(all.begin() + static_cast<long>(from), all.end())
                                 : std::vector<uint16_t>{};
    }
    static bool got_since(const Controller &c, size_t from, uint16_t opcode) {
        return wait_until([&] {
            std::vector<uint16_t> v = since(c, from);
            return std::find(v.begin(), v.end(), opcode) != v.end();
        });
    }

    // One server, SLE on.
    Host &enabled_host() {
        Host &h = start_host("one");
        enable(h);
        return h;
    }

    // Announces as the README's peer does: a connectable announce with data.
    void announce(Host &h) {
        ASSERT_TRUE(ok(at(h, "AT+SLEATCOMMONREGCBK")));
        ASSERT_TRUE(ok(at(h, "AT+SLESETADVPAR=1,3,32,32,0,000000000000")));
        ASSERT_TRUE(ok(at(h, "AT+SLESETADVDATA=1,2,1,0102,FF")));
        ASSERT_TRUE(ok(at(h, "AT+SLESTARTADV=1")));
        ASSERT_TRUE(wait_output(h, "AnnounceEnableCallback adv_id: 1, start success")) << h.program->output();
    }

    // B connects to A, and both print their n-th "[Connected]".
    void connect(Host &a, Host &b, size_t n) {
        // "[Disconnected]" is printed before the link's record goes; until it
        // has gone, a connect counts the peer as connected and asks nothing.
        ASSERT_TRUE(wait_until([&] {
            return has(at(b, std::string("AT+SLEGETPAIRSTA=0,") + kPeerTyped), "ret = -2147459062");
        }));
        ASSERT_TRUE(ok(at(b, std::string("AT+SLECONN=0,") + kPeerTyped)));
        ASSERT_TRUE(wait_output(b, std::string("[Connected]\r\n") + kPeerMasked, n)) << b.program->output();
        ASSERT_TRUE(wait_output(a, std::string("[Connected]\r\n") + kUserMasked, n)) << a.program->output();
    }
    // B pairs with A; the pair state reaches 3 on both sides.
    void pair(Host &a, Host &b) {
        ASSERT_TRUE(ok(at(b, std::string("AT+SLEPAIR=0,") + kPeerTyped)));
        EXPECT_TRUE(wait_until(
            [&] { return has(at(b, std::string("AT+SLEGETPAIRSTA=0,") + kPeerTyped), "[SLE CM SDK] state: 3"); }));
        EXPECT_TRUE(wait_until(
            [&] { return has(at(a, std::string("AT+SLEGETPAIRSTA=0,") + kUserTyped), "[SLE CM SDK] state: 3"); }));
    }

    std::string dir_;
    std::unique_ptr<sle::sim::Server> sim_;
    std::deque<Host> hosts_;  // push_back keeps references to earlier hosts
};

TEST_F(SleAtServerTest, BeforeEnableAndBadInput) {
    Host &h = start_host("one");
    struct Step {
        const char *line;
        const char *prints;  // a line the handler prints, or null for none of its own
    };
    // Refused for SLE off: the handler ran.
    const Step off[] = {
        {"AT+SLEGETADDR", "[Error] sle at cmd sdk get addr fail!"},
        {"AT+SLEDISABLE", nullptr},
        {"AT+SLESTARTSCAN", nullptr},
    };
    for (const Step &s : off) {
        SCOPED_TRACE(s.line);
        std::string block = at(h, s.line);
        EXPECT_TRUE(error(block)) << block;
        if (s.prints != nullptr) {
            EXPECT_TRUE(has(block, s.prints)) << block;
        }
    }
    // Refused by the engine before any handler runs; the next line is served.
    const char *bad[] = {"AT+SLESETADDR=0",          "AT+SLESTARTADV=256",  "AT+SLESETADDR=1,0A0B0C0D0E0F",
                         "AT+SLESETSCANPAR=2,100,100", "AT+SLESETMCS=1,16", "AT+SLEGETADDR=1",
                         "AT+SLEENABLE?",            "AT+NOSUCH"};
    for (const char *line : bad) {
        SCOPED_TRACE(line);
        std::string block = at(h, line);
        EXPECT_TRUE(error(block)) << block;
        EXPECT_FALSE(has(block, "[Error]")) << block;
        EXPECT_FALSE(has(block, "[SLE")) << block;
        EXPECT_TRUE(ok(at(h, "AT+SLEATCOMMONREGCBK")));
    }
    EXPECT_TRUE(ok(at(h, "AT+SLEDISCONNALL"))) << "tests no state";
    EXPECT_EQ(sim_->hosts(), 0u) << "no controller is reached before AT+SLEENABLE";
}

TEST_F(SleAtServerTest, EnableAddressAndName) {
    Host &h = enabled_host();
    Controller &c = ctrl(0);
    // The enable reads went out.
    for (uint16_t op : {0x0C06, 0x040A, 0x0406, 0x0402, 0x1C07, 0x0C07}) {
        EXPECT_TRUE(got_since(c, 0, op)) << std::hex << op;
    }
    EXPECT_TRUE(error(at(h, "AT+SLEENABLE"))) << "SLE is on";

    size_t mark = c.commands().size();
    EXPECT_TRUE(ok(at(h, "AT+SLEDISABLE")));
    EXPECT_TRUE(got_since(c, mark, 0x0408));
    enable(h);

    const std::vector<uint8_t> typed = hex_bytes({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    for (const char *line : {"AT+SLESETADDR=0,0x0A0B0C0D0E0F", "AT+SLESETADDR=0,0A0B0C0D0E0F"}) {
        SCOPED_TRACE(line);
        mark = c.commands().size();
        EXPECT_TRUE(ok(at(h, line)));
        ASSERT_TRUE(got_since(c, mark, 0x0405));
        EXPECT_TRUE(contains_run(last_params(c, 0x0405).value_or(std::vector<uint8_t>{}), typed));
        // The host takes the address once the controller has answered.
        EXPECT_TRUE(wait_until([&] { return has(at(h, "AT+SLEGETADDR"), "[SLE DD SDK] get addr: 0a:0b:0c:0d:0e:0f"); }));
    }
    mark = c.commands().size();
    std::string block = at(h, "AT+SLESETADDR=6,0A0B0C0D0E0F");
    EXPECT_TRUE(error(block));
    EXPECT_TRUE(has(block, "[Error] sle set local addr fail! ret = -2147459069")) << block;
    EXPECT_TRUE(since(c, mark).empty());
    block = at(h, "AT+SLESETADDR=0,0A0B0C0D0E0F1");
    EXPECT_TRUE(error(block));
    EXPECT_TRUE(has(block, "[Error][AT] string to addr error!")) << block;

    EXPECT_TRUE(ok(at(h, "AT+SLESETNAME=4,abcd")));
    EXPECT_TRUE(has(at(h, "AT+SLEGETNAME"), "[SLE DD SDK] get name: abcd\r\n"));
    const std::string longest = "abcdefghijklmnopqrstuvwxyz01234";
    ASSERT_EQ(longest.size(), 31u);
    EXPECT_TRUE(ok(at(h, "AT+SLESETNAME=31," + longest)));
    EXPECT_TRUE(has(at(h, "AT+SLEGETNAME"), "[SLE DD SDK] get name: " + longest + "\r\n"));
    for (const char *line : {"AT+SLESETNAME=5,abcd", "AT+SLESETNAME=0"}) {
        SCOPED_TRACE(line);
        block = at(h, line);
        EXPECT_TRUE(error(block));
        EXPECT_TRUE(has(block, "[Error] ble at name len error")) << block;
    }
}

TEST_F(SleAtServerTest, Announce) {
    Host &h = enabled_host();
    Controller &c = ctrl(0);
    ASSERT_TRUE(ok(at(h, "AT+SLEATCOMMONREGCBK")));
    size_t mark = c.commands().size();
    ASSERT_TRUE(ok(at(h, "AT+SLESETADVPAR=1,3,32,32,0,000000000000")));
    ASSERT_TRUE(ok(at(h, "AT+SLESETADVDATA=1,2,1,0102,FF")));
    ASSERT_TRUE(ok(at(h, "AT+SLESTARTADV=1")));
    for (uint16_t op : {0x0C02, 0x0C03, 0x0C04, 0x0C05}) {
        EXPECT_TRUE(got_since(c, mark, op)) << std::hex << op;
    }
    EXPECT_TRUE(wait_output(h, "AnnounceEnableCallback adv_id: 1, start success"));
    std::vector<uint8_t> p = last_params(c, 0x0C02).value_or(std::vector<uint8_t>(49));
    ASSERT_EQ(p.size(), 49u);
    EXPECT_EQ(p[0], 1);  // handle
    EXPECT_EQ(p[1], 3);  // mode
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 3, p.begin() + 9), hex_bytes({32, 0, 0, 32, 0, 0}));
    const sle::sim::Address own = c.address();
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 18), std::vector<uint8_t>(own.begin(), own.end()));
    EXPECT_EQ(p[25], 127);  // power
    EXPECT_EQ(last_params(c, 0x0C03), hex_bytes({1, 3, 2, 0x01, 0x02}));
    EXPECT_EQ(last_params(c, 0x0C04), hex_bytes({1, 3, 1, 0xFF}));

    // All nine arguments: the power and the peer address as typed.
    ASSERT_TRUE(ok(at(h, "AT+SLESTOPADV=1")));
    EXPECT_TRUE(wait_output(h, "AnnounceDisnableCallback adv_id: 1, stop success"));
    ASSERT_TRUE(ok(at(h, "AT+SLESETADVPAR=1,3,32,32,0,000000000000,0,0A0B0C0D0E0F,20")));
    mark = c.commands().size();
    ASSERT_TRUE(ok(at(h, "AT+SLESTARTADV=1")));
    ASSERT_TRUE(got_since(c, mark, 0x0C02));
    p = last_params(c, 0x0C02).value_or(std::vector<uint8_t>(49));
    ASSERT_EQ(p.size(), 49u);
    EXPECT_EQ(p[25], 20);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 18, p.begin() + 24), hex_bytes({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
    EXPECT_TRUE(wait_output(h, "AnnounceEnableCallback adv_id: 1, start success", 2));

    std::string block = at(h, "AT+SLESETADVPAR=1,3,32,32,0,000000000000,0,0A0B0C0D0E0F,30");
    EXPECT_TRUE(error(block));
    EXPECT_TRUE(has(block, "[Error][AT] announce tx power id is error -127~20, 127")) << block;
    // A fresh handle whose minimum is above its maximum stores nothing.
    block = at(h, "AT+SLESETADVPAR=2,3,200,100,0,000000000000");
    EXPECT_TRUE(error(block));
    EXPECT_FALSE(has(block, "[Error]")) << block;
    EXPECT_TRUE(error(at(h, "AT+SLESTARTADV=2")));
    // Eight or more arguments with the peer address left empty.
    block = at(h, "AT+SLESETADVPAR=1,3,32,32,0,000000000000,0,,20");
    EXPECT_TRUE(error(block));
    EXPECT_TRUE(has(block, "[Error][AT] string to addr error!")) << block;
    block = at(h, "AT+SLESETADVDATA=1,2,1,01,FF");
    EXPECT_TRUE(error(block));
    EXPECT_TRUE(has(block, "[Error][AT] string to data error!")) << block;

    mark = c.commands().size();
    ASSERT_TRUE(ok(at(h, "AT+SLESTOPADV=1")));
    ASSERT_TRUE(got_since(c, mark, 0x0C05));
    EXPECT_EQ(last_params(c, 0x0C05).value_or(std::vector<uint8_t>{}).at(0), 0) << "a disable";
    // The stop is done once its printer line is there; then the removal.
    ASSERT_TRUE(wait_output(h, "AnnounceDisnableCallback adv_id: 1, stop success", 2));
    ASSERT_TRUE(ok(at(h, "AT+SLERMVADV=1")));
    EXPECT_TRUE(got_since(c, mark, 0x0C08));
}

TEST_F(SleAtServerTest, ChecksWithoutALink) {
    Host &h = enabled_host();
    Controller &c = ctrl(0);
    // The service layer refuses a window above the interval at seek start.
    size_t mark = c.commands().size();
    EXPECT_TRUE(ok(at(h, "AT+SLESETSCANPAR=1,100,200")));
    EXPECT_TRUE(error(at(h, "AT+SLESTARTSCAN")));
    EXPECT_TRUE(since(c, mark).empty());

    for (const char *line : {"AT+SLESETDEFAULTCONNP=0,0,0,100,200,100,50,500",
                             "AT+SLESETDEFAULTCONNP=0,0,0,200,100,50,100,500"}) {
        SCOPED_TRACE(line);
        std::string block = at(h, line);
        EXPECT_TRUE(error(block));
        EXPECT_FALSE(has(block, "[Error]")) << block;
    }
    std::string block = at(h, "AT+SLEGETPAIRSTA=0,0A0B0C0D0E0F");
    EXPECT_TRUE(error(block));
    EXPECT_TRUE(has(block, "[SLE CM SDK] state: 0")) << block;
    EXPECT_TRUE(has(block, "[Error] sle get pair state fail! ret = -2147459062")) << block;
}

TEST_F(SleAtServerTest, SeekPrinter) {
    Host &h = enabled_host();
    Controller &c = ctrl(0);
    ASSERT_TRUE(ok(at(h, "AT+SLEATCOMMONREGCBK")));
    ASSERT_TRUE(ok(at(h, "AT+SLESETSCANPAR=1,100,100")));
    size_t mark = c.commands().size();
    ASSERT_TRUE(ok(at(h, "AT+SLESTARTSCAN")));
    ASSERT_TRUE(got_since(c, mark, 0x1002));

    const std::vector<uint8_t> a = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    auto line_of = [](int type) {
        char text[64];
        std::snprintf(text, sizeof(text), "[adv_report] event_type: 0x%02x,", type);
        return std::string(text);
    };
    auto inject = [&](uint8_t type, const std::vector<uint8_t> &data) {
        ASSERT_TRUE(c.inject_event(0x180B, report(type, a, data)));
    };
    inject(0, {0xAA});
    inject(0, {0xAA});
    inject(12, {});
    inject(13, {});
    inject(1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // Results reach the printer in order: once type 1 is printed, the ones
    // before it were seen.
    ASSERT_TRUE(wait_output(h, line_of(1))) << h.program->output();
    std::string out = h.program->output();
    EXPECT_EQ(count_of(out, line_of(0)), 1u) << "the 2nd report of a type is not printed";
    EXPECT_EQ(count_of(out, line_of(12)), 1u);
    EXPECT_EQ(count_of(out, line_of(13)), 0u) << "types 12 and up share one counter";
    EXPECT_TRUE(has(out, "[adv_report] event_type: 0x01, addr_type: 0x0000, addr: 01:02:03:04:05:06\r\n")) << out;
    EXPECT_TRUE(has(out, "[adv_report] data length: 9, data:  0x01 0x02 0x03 0x04 0x05 0x06\r\n")) << out;
    EXPECT_TRUE(has(out, "[adv_report] data length: 1, data:  0xaa\r\n")) << out;

    for (int i = 2; i < 91; i++) {
        inject(0, {});
    }
    inject(2, {});
    ASSERT_TRUE(wait_output(h, line_of(2)));
    EXPECT_EQ(count_of(h.program->output(), line_of(0)), 2u) << "the 91st report is printed";
}

TEST_F(SleAtServerTest, QuitTurnsSleOffAndEnds) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "never enabled");
        Host &h = start_host(enabled ? "on" : "off");
        size_t mark = 0;
        if (enabled) {
            enable(h);
            mark = ctrl(0).commands().size();
        }
        ASSERT_TRUE(at_test::send_line(at_test::console_queue(h.dir), "Quit\n"));
        EXPECT_EQ(h.program->wait_exit(), std::optional<int>(0)) << h.program->output();
        std::string out = h.program->output();
        EXPECT_TRUE(has(out, "spark link main end.\n")) << out;
        EXPECT_EQ(at_test::console_queue(h.dir), -1) << "queue removed";
        if (enabled) {
            EXPECT_TRUE(got_since(ctrl(0), mark, 0x0408)) << out;
        }
    }
}

TEST_F(SleAtServerTest, TwoServersFindConnectAndRelease) {
    Host &a = start_host("peer");
    enable(a);
    announce(a);
    Host &b = start_host("user");
    enable(b);
    Controller &cb = ctrl(1);

    ASSERT_TRUE(ok(at(b, "AT+SLEATCOMMONREGCBK")));
    ASSERT_TRUE(ok(at(b, "AT+SLESETSCANPAR=1,100,100")));
    ASSERT_TRUE(ok(at(b, "AT+SLESTARTSCAN")));
    EXPECT_TRUE(wait_output(b, std::string("addr: ") + kPeerAddress + "\r\n")) << b.program->output();
    EXPECT_TRUE(wait_output(b, "[adv_report] data length: 2, data:  0x01 0x02\r\n")) << b.program->output();
    EXPECT_TRUE(wait_output(b, "[adv_report] event_type: 0x0b")) << "the seek response";
    ASSERT_TRUE(ok(at(b, "AT+SLESTOPSCAN")));

    ASSERT_TRUE(ok(at(b, "AT+SLESETDEFAULTCONNP=0,0,0,200,100,100,50,500")));
    size_t mark = cb.commands().size();
    ASSERT_TRUE(ok(at(b, std::string("AT+SLECONN=0,") + kPeerTyped)));
    ASSERT_TRUE(got_since(cb, mark, 0x1401));
    std::vector<uint8_t> p = last_params(cb, 0x1401).value_or(std::vector<uint8_t>{});
    ASSERT_GE(p.size(), 23u);
    EXPECT_TRUE(contains_run(p, hex_bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66})));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 11, p.begin() + 19),
              hex_bytes({0xC8, 0x00, 0x64, 0x00, 0x32, 0x00, 0x64, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 21, p.begin() + 23), hex_bytes({0xF4, 0x01}));

    ASSERT_TRUE(wait_output(b, std::string("[Connected]\r\n") + kPeerMasked + ", handle:")) << b.program->output();
    ASSERT_TRUE(wait_output(a, std::string("[Connected]\r\n") + kUserMasked + ", handle:")) << a.program->output();
    // "[Connected]" prints the handle in hexadecimal; typed with "0x".
    const std::string out = b.program->output();
    const std::string marker = std::string(kPeerMasked) + ", handle:";
    const size_t at_handle = out.find(marker) + marker.size();
    const std::string digits = out.substr(at_handle, out.find_first_not_of("0123456789abcdef", at_handle) - at_handle);
    ASSERT_FALSE(digits.empty()) << out;
    const std::string handle = "0x" + digits;
    const uint16_t h = static_cast<uint16_t>(std::stoul(digits, nullptr, 16));
    auto after_handle = [&](uint16_t opcode) {
        std::vector<uint8_t> v = last_params(cb, opcode).value_or(std::vector<uint8_t>{});
        EXPECT_GE(v.size(), 2u);
        EXPECT_EQ(v.size() >= 2 ? uint16_t(v[0] | (v[1] << 8)) : 0xFFFF, h);
        return v.size() >= 2 ? std::vector<uint8_t>(v.begin() + 2, v.end()) : v;
    };

    mark = cb.commands().size();
    EXPECT_TRUE(ok(at(b, "AT+SLEREADPEERRSSI=" + handle)));
    EXPECT_TRUE(got_since(cb, mark, 0x180C));
    EXPECT_TRUE(ok(at(b, "AT+SLESETPHY=" + handle + ",2,2")));
    ASSERT_TRUE(got_since(cb, mark, 0x1806));
    EXPECT_EQ(after_handle(0x1806), hex_bytes({0, 0, 2, 2, 0, 0, 0, 0}));
    EXPECT_TRUE(ok(at(b, "AT+SLESETMCS=" + handle + ",10")));
    EXPECT_TRUE(got_since(cb, mark, 0x180A));
    EXPECT_TRUE(ok(at(b, "AT+SLESETDATALEN=" + handle + ",1600")));
    EXPECT_TRUE(got_since(cb, mark, 0x1804));
    EXPECT_TRUE(ok(at(b, "AT+SLECONNPARUPD=" + handle + ",20,40,0,500")));
    ASSERT_TRUE(got_since(cb, mark, 0x1807));
    EXPECT_EQ(after_handle(0x1807), hex_bytes({0x14, 0x00, 0x28, 0x00, 0x7D, 0x7D, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x04,
                                               0x01}));
    EXPECT_TRUE(wait_output(b, "[Connected param update]")) << b.program->output();
    EXPECT_TRUE(wait_output(a, "[Connected param update]")) << a.program->output();

    // Pairing: both hosts have IO capability 3, so method 1 runs without input.
    pair(a, b);
    EXPECT_TRUE(has(at(b, "AT+SLEGETPAIREDNUM"), "[SLE CM SDK] get paired num: 1\r\n"));
    std::string block = at(b, "AT+SLEGETPAIRDEV");
    EXPECT_TRUE(has(block, "[SLE CM SDK] get paired num: 1\r\n[SLE CM SDK] addr: 11:22:**:**:**:66\r\n")) << block;
    block = at(b, "AT+SLEGETBONDDEV");
    EXPECT_TRUE(has(block, "[SLE CM SDK] get bonded num: 1\r\n[SLE CM SDK] addr: 11:22:**:**:**:66\r\n")) << block;

    EXPECT_TRUE(ok(at(b, std::string("AT+SLEDISCONN=0,") + kPeerTyped)));
    EXPECT_TRUE(wait_output(b, "[Disconnected]")) << b.program->output();
    EXPECT_TRUE(wait_output(a, "[Disconnected]")) << a.program->output();

    // Removing a pairing ends its link, on both sides.
    connect(a, b, 2);
    pair(a, b);
    EXPECT_TRUE(ok(at(b, std::string("AT+SLEUNPAIR=0,") + kPeerTyped)));
    EXPECT_TRUE(wait_output(b, "[Disconnected]", 2)) << b.program->output();
    EXPECT_TRUE(wait_output(a, "[Disconnected]", 2)) << a.program->output();
    EXPECT_TRUE(wait_until([&] { return has(at(b, "AT+SLEGETPAIREDNUM"), "[SLE CM SDK] get paired num: 0\r\n"); }));

    connect(a, b, 3);
    pair(a, b);
    EXPECT_TRUE(has(at(b, "AT+SLEUNPAIRALL"), "[SLE CM SDK] remove all pair success."));
    EXPECT_TRUE(wait_output(b, "[Disconnected]", 3)) << b.program->output();
    EXPECT_TRUE(wait_output(a, "[Disconnected]", 3)) << a.program->output();
    EXPECT_TRUE(ok(at(b, "AT+SLEDISCONNALL"))) << "no link left";
}

}  // namespace
