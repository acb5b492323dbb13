// The simulator as a server and as a program: one controller per host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "sle_sim_options.h"
#include "sle_sim_server.h"
#include "sle_sim_test_host.h"

namespace sle::sim {
namespace {

using test::kWait;
using test::RawHost;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The process id keeps test processes that run at the same time off each other's sockets. Within
// one process the name does that, so each test needs its own.
std::string socket_path(const char *name) { return "/tmp/sle_sim_" + std::to_string(getpid()) + "_" + name + ".sock"; }

// Asks the controller for its address with 0x0406. The answer's 10 parameter bytes are 4 leading
// ones and the 6 of the address. A missing or odd-sized answer gives an empty vector, so two
// failures would compare equal; check the size before comparing two results. Each call also adds a
// 0x0406 to the controller's command record.
Bytes address_of(RawHost &h) {
    auto p = h.ask(0x0406);
    if (!p || p->params.size() != 10) return {};
    return Bytes(p->params.begin() + 4, p->params.end());
}

TEST(SimServer, EveryHostGetsItsOwnControllerAddressAndSettings) {
    Server server(socket_path("own"));
    Settings small;
    small.acb_data_len = 27;
    small.acb_buffers = 2;
    small.credits = 2;
    // Indices follow the order of connection, so these settings are for b, the second to connect
    // below.
    server.set_host_settings(1, small);
    ASSERT_TRUE(server.start());

    RawHost a, b;
    ASSERT_TRUE(a.connect_to(server.path()));
    ASSERT_TRUE(b.connect_to(server.path()));
    Controller *ca = server.wait_controller(0, kWait);
    Controller *cb = server.wait_controller(1, kWait);
    ASSERT_TRUE(ca && cb);

    Bytes addr_a = address_of(a), addr_b = address_of(b);
    // Without the size checks, one empty result would already satisfy the inequality that follows.
    ASSERT_EQ(addr_a.size(), 6u);
    ASSERT_EQ(addr_b.size(), 6u);
    EXPECT_NE(addr_a, addr_b);
    const Address own_a = ca->address(), own_b = cb->address();
    EXPECT_EQ(Bytes(own_a.begin(), own_a.end()), addr_a);
    EXPECT_EQ(Bytes(own_b.begin(), own_b.end()), addr_b);
    EXPECT_TRUE(server.air().has_address(ca->address()));
    EXPECT_EQ(server.air().size(), 2u);

    // The second argument of command_complete is the credit count: 1 by default, 2 from the small
    // settings. Lengths come low byte first, so {251, 0} is the default 251 and {27, 0} is
    // acb_data_len 27; the 8 and the 2 after them are the buffer counts.
    EXPECT_EQ(a.ask(0x0402), command_complete(0x0402, 1, 0, Bytes{251, 0, 8, 0, 0, 0}));
    EXPECT_EQ(b.ask(0x0402), command_complete(0x0402, 2, 0, Bytes{27, 0, 2, 0, 0, 0}));
    // Each record holds its own host's commands in order: the 0x0406 from address_of, then the
    // 0x0402. A command that reached the wrong controller would show here.
    EXPECT_EQ(ca->commands(), (std::vector<uint16_t>{0x0406, 0x0402}));
    EXPECT_EQ(cb->commands(), (std::vector<uint16_t>{0x0406, 0x0402}));
}

TEST(SimServer, TheAirKnowsEveryAddressOnce) {
    Server server(socket_path("air"));
    Settings fixed;
    fixed.address = Address{0x02, 0x00, 0x5E, 0x1E, 0xA0, 0xC0};  // what the air would hand out second
    server.set_host_settings(0, fixed);
    ASSERT_TRUE(server.start());
    RawHost a, b, c;
    for (RawHost *h : {&a, &b, &c}) ASSERT_TRUE(h->connect_to(server.path()));
    // A braced list is evaluated left to right, so the hosts are asked in the order a, b, c.
    std::vector<Bytes> seen = {address_of(a), address_of(b), address_of(c)};
    EXPECT_EQ(seen[0], (Bytes{0x02, 0x00, 0x5E, 0x1E, 0xA0, 0xC0}));
    // The host with index 1 gets the first automatic address, ending in 01 when read from its low
    // byte. The next would be 02, which host 0 holds by its settings, so the third host gets 03.
    EXPECT_EQ(seen[1], (Bytes{0x01, 0x00, 0x5E, 0x1E, 0xA0, 0xC0}));
    EXPECT_EQ(seen[2], (Bytes{0x03, 0x00, 0x5E, 0x1E, 0xA0, 0xC0})) << "a taken address is skipped";

    // A host that sets its own address moves on the air too.
    const Address moved{0x77, 0x66, 0x55, 0x44, 0x33, 0x22};
    // Parameter 3 is the status, the last of the 4 bytes that address_of skips. value() throws
    // when no answer came, which fails the test.
    EXPECT_EQ(c.ask(0x0405, Bytes(moved.begin(), moved.end())).value().params.at(3), 0);
    EXPECT_EQ(address_of(c), Bytes(moved.begin(), moved.end()));  // one more round: the air work of 0x0405 has run
    EXPECT_TRUE(server.air().has_address(moved));
    // The move must also give up the old address, or the air would list this host twice.
    EXPECT_FALSE(server.air().has_address(Address{0x03, 0x00, 0x5E, 0x1E, 0xA0, 0xC0}));
}

TEST(SimServer, ConnectHookScriptsOneHostBeforeItsFirstCommand) {
    Server server(socket_path("hook"));
    server.on_connect([](Controller &c, size_t index) {
        // The rule goes to the second host alone; the first shows below that the same command
        // still completes normally there.
        if (index == 1) c.on(0x0402).refuse_status(0x0C);
    });
    ASSERT_TRUE(server.start());
    RawHost a, b;
    ASSERT_TRUE(a.connect_to(server.path()));
    ASSERT_TRUE(b.connect_to(server.path()));
    EXPECT_EQ(b.ask(0x0402), command_status(0x0402, 1, 0x0C));
    EXPECT_EQ(a.ask(0x0402).value().code, NOX_EVT_COMMAND_COMPLETE);
}

// A host process that reopens the node finds its controller again, even when
// it reconnects before the simulator has read the hang-up.
TEST(SimServer, AHostThatConnectsAgainGetsItsControllerBack) {
    Server server(socket_path("again"));
    server.keep_finished(false);  // a live process keeps its controller all the same
    // The hook runs for a new controller, so the answer {9} in the later rounds comes from the
    // rule set at the first connection.
    server.on_connect([](Controller &c, size_t) { c.on(0x0C07).reply_complete({9}); });
    ASSERT_TRUE(server.start());
    RawHost a;
    ASSERT_TRUE(a.connect_to(server.path()));
    const Bytes first = address_of(a);
    Controller *ctrl = server.wait_controller(0, kWait);
    ASSERT_TRUE(ctrl);
    Link l;
    l.handle = 1;
    // A link that exists before the reconnects, so that its absence afterwards shows the reset to
    // power-on state.
    ctrl->add_link(l);

    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(a.connect_to(server.path())) << round;  // closes the old connection first
        EXPECT_EQ(address_of(a), first) << round;
        EXPECT_EQ(a.ask(0x0C07), command_complete(0x0C07, 1, 0, Bytes{9})) << "rules stay";
        EXPECT_FALSE(ctrl->link(1)) << "power-on state";
    }
    EXPECT_EQ(server.hosts(), 1u);
    // One 0x0406 before the loop and two commands in each of three rounds: 1 + 3 * 2 = 7. The
    // record therefore runs on through the reconnects.
    EXPECT_EQ(ctrl->commands().size(), 7u);

    RawHost b;  // the same process with a live connection: another controller
    // The connection of a is still open here, so the matching process id alone must not hand its
    // controller to b.
    ASSERT_TRUE(b.connect_to(server.path()));
    EXPECT_NE(address_of(b), first);
    EXPECT_EQ(server.hosts(), 2u);
}

TEST(SimServer, ProcessGone) {
    EXPECT_FALSE(Server::process_gone(getpid()));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the exit handlers and buffered output it inherited from
    // the test program.
    if (child == 0) _exit(0);
    // An ended child keeps its process id as a zombie until it is waited for, so the check below
    // must come after this.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(Server::process_gone(child));
}

TEST(SimServer, StopHangsUpEveryHostAndRemovesTheSocket) {
    Server server(socket_path("stop"));
    ASSERT_TRUE(server.start());
    RawHost a;
    ASSERT_TRUE(a.connect_to(server.path()));
    // connect() can succeed while the connection still waits in the listen queue. Waiting for the
    // controller makes sure that stop() has a served host to hang up.
    ASSERT_TRUE(server.wait_controller(0, kWait));
    server.stop();
    EXPECT_FALSE(a.next_raw());
    struct stat st;
    EXPECT_NE(lstat(server.path().c_str(), &st), 0);
}

TEST(SimServer, RefusesPathsItCannotUseAndKeepsOtherFiles) {
    EXPECT_FALSE(Server("/nonexistent-dir/sim.sock").start());
    // 200 characters do not fit in sun_path, which holds 108 bytes on Linux.
    EXPECT_FALSE(Server(std::string(200, 'x')).start());
    const std::string file = socket_path("file");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the server tries the path.
    std::ofstream(file) << "keep me";
    // The temporary server is destroyed in this statement too, so the file has to survive both the
    // failed start and the destructor.
    EXPECT_FALSE(Server(file).start());
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    unlink(file.c_str());
}

TEST(SimOptions, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    } cases[] = {
        {{"--socket", "/tmp/x"}, true},
        {{"--socket", "/tmp/x", "--acb-len", "0x1b", "--credits", "3"}, true},
        {{"--socket", "/tmp/x", "--host", "1:acb-len=100,address=01:02:03:04:05:06"}, true},
        {{"--acb-len", "27"}, false},                          // no socket
        {{"--socket", "/tmp/x", "--acb-len", "0"}, false},     // below the range
        {{"--socket", "/tmp/x", "--acb-len", "2096"}, false},  // over one packet
        {{"--socket", "/tmp/x", "--credits", "12x"}, false},
        {{"--socket", "/tmp/x", "--tx-power", "--5"}, false},   // two signs
        {{"--socket", "/tmp/x", "--tx-power", "0x-5"}, false},  // sign after the prefix
        {{"--socket", "/tmp/x", "--rssi", "--9223372036854775808"}, false},
        {{"--socket", "/tmp/x", "--colour", "blue"}, false},
        {{"--socket", "/tmp/x", "--address", "01:02:03:04:05"}, false},
        {{"--socket", "/tmp/x", "--host", "1acb-len=100"}, false},
        {{"--socket", "/tmp/x", "--host", "1:acb-len"}, false},
        {{"--socket"}, false},
    };
    for (const auto &c : cases) {
        ProgramOptions opt;
        std::string error;
        // Every row gets fresh options, so nothing carries over from the row before. A refused row
        // must also explain itself with a non-empty error.
        EXPECT_EQ(parse_options(c.args, opt, error), c.ok) << c.args.back() << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
        }
    }

    ProgramOptions opt;
    std::string error;
    // --host stands before --credits on purpose: host 1 must still end up with 3 credits, so the
    // common settings have to apply whatever the order of the arguments.
    ASSERT_TRUE(parse_options({"--host", "1:acb-len=100,address=01:02:03:04:05:0a", "--socket", "/tmp/s", "--credits",
                               "3", "--tx-power", "-5", "--company-id", "0x5A5A"},
                              opt, error))
        << error;
    EXPECT_EQ(opt.socket_path, "/tmp/s");
    EXPECT_EQ(opt.defaults.credits, 3);
    EXPECT_EQ(opt.defaults.tx_power, -5);
    EXPECT_EQ(opt.defaults.company_id, 0x5A5A);
    ASSERT_EQ(opt.hosts.count(1), 1u);
    EXPECT_EQ(opt.hosts[1].acb_data_len, 100);
    EXPECT_EQ(opt.hosts[1].credits, 3) << "per-host settings start from the common ones";
    EXPECT_EQ(opt.hosts[1].address, (Address{1, 2, 3, 4, 5, 0x0A}));
}

TEST(SimProgram, ServesHostsUntilStopped) {
    const std::string path = socket_path("program");
    std::atomic<bool> stop{false};
    // Written by the program thread and read here after join(), which orders the two accesses;
    // stop is atomic because both threads use it while running.
    int rc = -1;
    std::thread program([&] {
        rc = run_program(
            {"--socket", path, "--credits", "2", "--host", "1:max-announce-len=31,address=0a:0b:0c:0d:0e:0f"}, stop);
    });
    RawHost a, b;
    // The program makes its socket on its own thread, so early connects may fail. They are
    // repeated every 10 ms until the deadline, and connect_to closes the previous descriptor on
    // each try.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!a.connect_to(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(b.connect_to(path));
    // Both hosts show 2 credits, the common setting. The announce length is the default 251 for
    // host 0 and 31 for host 1, whose own entry overrides it.
    EXPECT_EQ(a.ask(0x0C06), command_complete(0x0C06, 2, 0, Bytes{251, 0}));
    EXPECT_EQ(b.ask(0x0C06), command_complete(0x0C06, 2, 0, Bytes{31, 0}));
    EXPECT_EQ(address_of(b), (Bytes{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
    stop = true;
    program.join();
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(a.next_raw()) << "hung up at stop";
}

TEST(SimProgram, BadCommandLineFails) {
    // The flag is set from the start, so a run that got past its options would be told to stop at
    // once instead of serving on.
    std::atomic<bool> stop{true};
    // Exit status 2 stands for a refused command line and 0 for a help request.
    EXPECT_EQ(run_program({"--socket"}, stop), 2);
    EXPECT_EQ(run_program({"--help"}, stop), 0);
}

}  // namespace
}  // namespace sle::sim
