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

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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
// The form the AT lines take: twelve hex digits in the printed order with no separators. SLECONN,
// SLEPAIR, SLEUNPAIR, SLEDISCONN and SLEGETPAIRSTA get the peer this way in the tests below.
constexpr const char *kPeerTyped = "112233445566";
// This mask hides the second, third and fourth bytes and belongs to the "[Connected]" line. The
// paired and bonded lists hide the third, fourth and fifth instead (11:22:**:**:**:66), so this
// constant cannot be used to match them.
constexpr const char *kPeerMasked = "addr:11:**:**:**:55:66";
constexpr const char *kUserAddress = "aa:bb:cc:dd:ee:ff";
constexpr const char *kUserTyped = "aabbccddeeff";
constexpr const char *kUserMasked = "addr:aa:**:**:**:ee:ff";

// Counts matches that do not overlap, since the search resumes behind the whole match. The text
// looked for must not be empty: the position would then advance by zero and the loop would not
// end.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        n++;
    }
    return n;
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// The output without the stack's timestamped log lines ("[2026-12-18
// 07:14:59.540] ..."). The log writes whole lines from the stack's threads,
// so one can fall between two lines of a printed block.
std::string printed(const std::string &raw) {
    // The stamp takes 25 characters, so the closing bracket sits at index 24 and a shorter rest of
    // the text cannot hold one. The subtraction cannot wrap, because the loop below calls this
    // with at < raw.size().
    auto is_log_line = [&](size_t at) {
        if (raw.size() - at < 25 || raw[at] != '[' || raw[at + 24] != ']') {
            return false;
        }
        // These are the digit positions: 1-4, 6-7 and 9-10 for the date, 12-13, 15-16 and 18-19
        // for the time, 21-23 for the milliseconds. The separators between them are not compared.
        for (size_t i : {1u, 2u, 3u, 4u, 6u, 7u, 9u, 10u, 12u, 13u, 15u, 16u, 18u, 19u, 21u, 22u, 23u}) {
            if (raw[at + i] < '0' || raw[at + i] > '9') {
                return false;
            }
        }
        return true;
    };
    std::string out;
    out.reserve(raw.size());
    for (size_t at = 0; at < raw.size();) {
        size_t end = raw.find('\n', at);
        // One past the newline, so a dropped log line takes its line end with it and the lines
        // around it become neighbours again. A last line without a newline runs to the end of the
        // text and is judged like the others.
        end = end == std::string::npos ? raw.size() : end + 1;
        if (!is_log_line(at)) {
            out.append(raw, at, end - at);
        }
        at = end;
    }
    return out;
}

// Takes ints so that expected bytes can be written as plain literals; the copy into uint8_t keeps
// the low eight bits, so values belong in 0 to 255.
std::vector<uint8_t> hex_bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// The parameters of the last command with this opcode the host wrote.
std::optional<std::vector<uint8_t>> last_params(const Controller &c, uint16_t opcode) {
    // Later matches overwrite earlier ones, so the value left at the end is that of the latest
    // match, and nullopt means there was none. The command may still be on its way when a line has
    // answered, so callers first wait with got_since().
    std::optional<std::vector<uint8_t>> out;
    for (const sle::sim::Written &w : c.written()) {
        if (w.valid && w.packet.indicator == 0xA1 && w.packet.code == opcode) {
            out = w.packet.params;
        }
    }
    return out;
}

// Looks for needle as one unbroken run. An empty hay, which callers pass through value_or when the
// command is missing, does not contain a non-empty needle, so the check fails instead of reading
// out of range.
bool contains_run(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// An announce report (0x180B): event type in bits 0-4 of byte 0, the address,
// a zero direct address, six reserved bytes, RSSI, the data.
std::vector<uint8_t> report(uint8_t event_type, const std::vector<uint8_t> &addr, const std::vector<uint8_t> &data) {
    // With a six-byte address the fixed part is 23 bytes: type and a zero (0-1), address (2-7),
    // seven zeros (8-14), six more (15-20), RSSI (21) and the data length (22). One byte of data,
    // 0xAA, thus gives a 24-byte report with a 1 at index 22.
    std::vector<uint8_t> e{event_type, 0};
    e.insert(e.end(), addr.begin(), addr.end());
    e.insert(e.end(), 7, 0);
    e.insert(e.end(), 6, 0);
    e.push_back(0xC4);
    // The length field is one byte, so data may hold at most 255 bytes; a longer vector would be
    // announced with a truncated length.
    e.push_back(static_cast<uint8_t>(data.size()));
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

class SleAtServerTest : public ::testing::Test {
 protected:
    // One child process with the directory it runs in. The unique_ptr makes a Host movable but not
    // copyable, which is why the start helpers build it locally and then move it into hosts_.
    struct Host {
        std::string dir;
        std::unique_ptr<Program> program;
        // An offset into the program's output, moved forward by at() to just behind the last end
        // marker it matched. wait_output() ignores it and looks at the whole output.
        size_t seen = 0;  // output consumed by answered lines
    };

    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/sle_at_server_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sim_ = std::make_unique<sle::sim::Server>(dir_ + "/sim.sock");
        // The settings go by host index, so the first server to enable SLE becomes kPeerAddress
        // and the second kUserAddress. The tests with two hosts rely on it: enabling them in the
        // other order would swap the masked addresses they wait for.
        sim_->set_host_settings(0, settings(kPeerAddress));
        sim_->set_host_settings(1, settings(kUserAddress));
        ASSERT_TRUE(sim_->start());
    }

    void TearDown() override {
        for (Host &h : hosts_) {
            // The output is taken while the Program object still exists. The word "Sanitizer" is
            // searched for in what each host has printed by now, so a report fails the test even
            // when its own checks passed.
            std::string out = h.program->output();
            EXPECT_FALSE(has(out, "Sanitizer")) << out;
            h.program.reset();
            // A System V message queue outlives the processes that used it, so it is removed by
            // hand here. The lookup needs the host's directory, since the key comes from it; the
            // rm -rf therefore has to stay behind this loop. A server that ended by "Quit" has
            // removed its queue already and is skipped.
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
        // A failed parse is recorded as a test failure, yet the settings are still returned, since
        // gtest's ASSERT macros can leave only functions that return void. The same holds for the
        // other helpers here that give back a value.
        EXPECT_TRUE(::sim::parse_setting_address(address, a, error)) << error;
        s.address = a;
        return s;
    }

    // A server in dir/name, once its queue exists and it answered a console's
    // handshake.
    Host &start_host(const std::string &name) {
        Host h;
        h.dir = dir_ + "/" + name;
        // The directory has to be there before the program starts: it is where out.log goes and
        // what the queue's key is made from.
        EXPECT_EQ(mkdir(h.dir.c_str(), 0700), 0);
        h.program = std::make_unique<Program>(std::vector<std::string>{SLE_AT_SERVER_PATH}, h.dir + "/out.log", false,
                                              h.dir, std::vector<std::string>{"SLE_DEVICE_NODE=" + sim_->path()});
        hosts_.push_back(std::move(h));
        // h has been moved from, so the reference must come from the container. It stays good
        // while later hosts are appended, and tests keep it for their whole length.
        Host &host = hosts_.back();
        // Two steps, because a queue that exists does not yet show that the server reads from it;
        // the handshake does. Without it the first AT line of a test could be sent before the
        // server is ready to answer.
        EXPECT_TRUE(wait_until([&] { return at_test::console_queue(host.dir) >= 0; })) << host.program->output();
        EXPECT_TRUE(at_test::handshake(at_test::console_queue(host.dir))) << host.program->output();
        return host;
    }

    // The sample mouse program in dir/name, its standard input open; env adds
    // to the simulator's node.
    Host &start_demo(const std::string &name, const char *path, const std::vector<std::string> &env = {}) {
        Host h;
        h.dir = dir_ + "/" + name;
        EXPECT_EQ(mkdir(h.dir.c_str(), 0700), 0);
        std::vector<std::string> all{"SLE_DEVICE_NODE=" + sim_->path()};
        all.insert(all.end(), env.begin(), env.end());
        // The bool is true here and false in start_host(): the demo's standard input stays open,
        // because closing it is how SleUuidServerTest::ends() stops the program.
        h.program = std::make_unique<Program>(std::vector<std::string>{path}, h.dir + "/out.log", true, h.dir, all);
        hosts_.push_back(std::move(h));
        return hosts_.back();
    }

    // Each side's device type is settled once its controller has answered the
    // link's remote-version read; SSAP lines wait for that.
    void wait_device_types() {
        // Looks at controllers 0 and 1, so both hosts must have enabled SLE and be connected
        // before the call. There is no starting mark: an answer from an earlier link would satisfy
        // it as well, so it is meant for tests that connect once.
        for (size_t i : {0u, 1u}) {
            Controller &k = ctrl(i);
            EXPECT_TRUE(wait_until([&] {
                for (const sle::sim::Packet &p : k.sent()) {
                    // sent() is the controller's side of the traffic; the indicator test leaves
                    // out command packets, so that just a packet with code 0x1802 of another kind
                    // counts as the answer.
                    if (p.indicator != 0xA1 && p.code == 0x1802) {
                        return true;
                    }
                }
                return false;
            })) << "controller " << i;
        }
    }

    // Types a line and gives back its block of output, from "=====Starting"
    // to "=====End" (lines of other threads may sit in it).
    std::string at(Host &h, const std::string &line) {
        EXPECT_TRUE(at_test::send_line(at_test::console_queue(h.dir), line + "\n"));
        // Both markers carry the full line, followed by " =====", so a block is tied to the line
        // that was typed, and "AT+SLESTARTADV=1" cannot be mistaken for a longer line that begins
        // the same way.
        const std::string start = "=====Starting " + line + " =====";
        const std::string end = "=====End " + line + " =====";
        std::string out;
        size_t at_end = std::string::npos;
        bool done = wait_until([&] {
            out = h.program->output();
            // The search starts at seen because the same line is often sent again: enable()
            // repeats AT+SLEGETADDR until it succeeds. From the start of the output, the end
            // marker of the first try would match at once and its old answer would be returned for
            // ever.
            at_end = out.find(end, h.seen);
            return at_end != std::string::npos;
        });
        EXPECT_TRUE(done) << "no answer to " << line << "\n--- output ---\n" << out.substr(h.seen);
        // The empty string contains neither return message, so ok() and error() are both false and
        // the caller's check fails whichever one it expected. seen stays where it was.
        if (!done) {
            return "";
        }
        // Takes the start marker closest before the end marker. Should it be missing, or lie
        // before seen and so belong to an earlier use of the same line, the block begins at seen.
        // For example, with seen 500, start at 520 and end at 640, the block runs from 520 through
        // the end marker.
        size_t at_start = out.rfind(start, at_end);
        at_start = at_start == std::string::npos || at_start < h.seen ? h.seen : at_start;
        h.seen = at_end + end.size();
        return out.substr(at_start, h.seen - at_start);
    }
    // Both tests look at one block as returned by at(), not at the whole output, so an earlier
    // answer cannot decide the result.
    static bool ok(const std::string &block) { return has(block, "==AT return msg:OK"); }
    static bool error(const std::string &block) { return has(block, "==AT return msg:ERROR"); }

    // times counts from the start of the process, so waiting for a second event needs 2, and so
    // on. The raw output and the output without log lines are counted separately: text that spans
    // several lines may be found just in the latter, when a log line fell into the middle of it.
    bool wait_output(Host &h, const std::string &text, size_t times = 1) {
        return wait_until([&] {
            const std::string out = h.program->output();
            return count_of(out, text) >= times || count_of(printed(out), text) >= times;
        });
    }

    Controller &ctrl(size_t index) {
        // Waits with kPatience as the time-out for the controller to appear. Since a controller is
        // reached at AT+SLEENABLE, ctrl(1) makes sense after two hosts have enabled SLE.
        Controller *c = sim_->wait_controller(index, kPatience);
        EXPECT_NE(c, nullptr);
        return *c;
    }

    // AT+SLEENABLE, then AT+SLEGETADDR until it answers OK: enable answers
    // before SLE counts as on.
    void enable(Host &h) {
        // Polling an address read is the sign that SLE is really on, as the read is refused while
        // it is off. A failed ASSERT leaves just this helper: the failure is recorded and the test
        // body goes on.
        ASSERT_TRUE(ok(at(h, "AT+SLEENABLE")));
        ASSERT_TRUE(wait_until([&] { return ok(at(h, "AT+SLEGETADDR")); }));
    }

    // The opcodes the controller got since `from` commands.
    static std::vector<uint16_t> since(const Controller &c, size_t from) {
        // from is a size of commands() noted earlier. The comparison keeps the iterator in range:
        // when nothing has been added since, from equals the size and the result is empty.
        std::vector<uint16_t> all = c.commands();
        return from < all.size() ? std::vector<uint16_t>(all.begin() + static_cast<long>(from), all.end())
                                 : std::vector<uint16_t>{};
    }
    // Waits for one opcode at or behind the mark. The mark has to be taken before the AT line is
    // sent; otherwise a command that goes out quickly would lie in front of it and the wait would
    // run into its time-out.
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
        // Registration goes first, since the last step waits for a line printed by the announce
        // callback. The parameters and data are given before the start, which refuses a handle
        // that has none stored.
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
            // -2147459062 is 0x8000600A read as a signed 32-bit number. ChecksWithoutALink shows
            // it as the answer for an address without a record, so here it means that the old link
            // is completely gone.
            return has(at(b, std::string("AT+SLEGETPAIRSTA=0,") + kPeerTyped), "ret = -2147459062");
        }));
        // a must be host 0 and b host 1, because the typed and masked addresses are fixed. n is
        // the total since the processes started: the first connect of a test passes 1, a reconnect
        // 2.
        ASSERT_TRUE(ok(at(b, std::string("AT+SLECONN=0,") + kPeerTyped)));
        ASSERT_TRUE(wait_output(b, std::string("[Connected]\r\n") + kPeerMasked, n)) << b.program->output();
        ASSERT_TRUE(wait_output(a, std::string("[Connected]\r\n") + kUserMasked, n)) << a.program->output();
        // Without these waits a command sent right after connect() could still find no entry for
        // the peer and be refused.
        wait_listed(b, kPeerTyped);
        wait_listed(a, kUserTyped);
    }
    // "[Connected]" is printed as the stack reports the link, before the
    // service task has put it in the connection list, which the connection
    // commands consult: this waits until the list has the peer.
    void wait_listed(Host &h, const char *peer_typed) {
        // AT+SLEGETPAIRSTA answers ERROR for an address that is not listed and OK for one that is,
        // paired or not, so its return message alone tells whether the entry is there.
        EXPECT_TRUE(wait_until([&] { return ok(at(h, std::string("AT+SLEGETPAIRSTA=0,") + peer_typed)); }))
            << h.program->output();
    }
    // B pairs with A; the pair state reaches 3 on both sides.
    void pair(Host &a, Host &b) {
        // Just b asks for the pairing; a's state follows from the exchange. Both sides are polled
        // on their own because they need not get there at the same moment. The link must be listed
        // first, which connect() ensures.
        ASSERT_TRUE(ok(at(b, std::string("AT+SLEPAIR=0,") + kPeerTyped)));
        EXPECT_TRUE(wait_until(
            [&] { return has(at(b, std::string("AT+SLEGETPAIRSTA=0,") + kPeerTyped), "[SLE CM SDK] state: 3"); }));
        EXPECT_TRUE(wait_until(
            [&] { return has(at(a, std::string("AT+SLEGETPAIRSTA=0,") + kUserTyped), "[SLE CM SDK] state: 3"); }));
    }

    // Holds the simulator's socket and one subdirectory per host; TearDown removes the whole tree.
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
    // The server answers these lines although SLE is off. Where a step names a line of the
    // handler, finding it in the block shows that the refusal came from the handler and not from
    // the check of the arguments.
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
        // The handlers' own lines begin with "[Error]" or "[SLE", so a block with neither supports
        // that the engine turned the line down by itself.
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

    // The mark sets the disable's 0x0408 apart from whatever the enable sent. Enabling again
    // afterwards shows that a disable leaves the server able to start over, and the rest of the
    // test needs SLE on.
    size_t mark = c.commands().size();
    EXPECT_TRUE(ok(at(h, "AT+SLEDISABLE")));
    EXPECT_TRUE(got_since(c, mark, 0x0408));
    enable(h);

    const std::vector<uint8_t> typed = hex_bytes({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    // The address is accepted with and without "0x". In both cases the six bytes must go to the
    // controller in the order they were typed.
    for (const char *line : {"AT+SLESETADDR=0,0x0A0B0C0D0E0F", "AT+SLESETADDR=0,0A0B0C0D0E0F"}) {
        SCOPED_TRACE(line);
        // A new mark per round: without it the 0x0405 of the first spelling would satisfy the wait
        // for the second.
        mark = c.commands().size();
        EXPECT_TRUE(ok(at(h, line)));
        ASSERT_TRUE(got_since(c, mark, 0x0405));
        // A run is looked for, not equality, so what else the command carries is left open. A
        // missing command becomes an empty vector and fails the check.
        EXPECT_TRUE(contains_run(last_params(c, 0x0405).value_or(std::vector<uint8_t>{}), typed));
        // The host takes the address once the controller has answered.
        EXPECT_TRUE(wait_until([&] { return has(at(h, "AT+SLEGETADDR"), "[SLE DD SDK] get addr: 0a:0b:0c:0d:0e:0f"); }));
    }
    mark = c.commands().size();
    // Type 6 passes the engine and reaches the handler, whose call is then refused with
    // -2147459069, that is 0x80006003. The empty list behind the mark shows that no command had
    // gone to the controller when the line answered.
    std::string block = at(h, "AT+SLESETADDR=6,0A0B0C0D0E0F");
    EXPECT_TRUE(error(block));
    EXPECT_TRUE(has(block, "[Error] sle set local addr fail! ret = -2147459069")) << block;
    EXPECT_TRUE(since(c, mark).empty());
    // Thirteen digits do not make six bytes, so the handler gives up while converting the text.
    block = at(h, "AT+SLESETADDR=0,0A0B0C0D0E0F1");
    EXPECT_TRUE(error(block));
    EXPECT_TRUE(has(block, "[Error][AT] string to addr error!")) << block;

    EXPECT_TRUE(ok(at(h, "AT+SLESETNAME=4,abcd")));
    // The line end is part of the match, so the name must stop right after its last letter; a
    // leftover from a longer name would be noticed.
    EXPECT_TRUE(has(at(h, "AT+SLEGETNAME"), "[SLE DD SDK] get name: abcd\r\n"));
    const std::string longest = "abcdefghijklmnopqrstuvwxyz01234";
    // 26 letters and five digits. The AT line states the length as a number, so a change to the
    // literal that misses the 31 is caught here and not as a puzzling refusal.
    ASSERT_EQ(longest.size(), 31u);
    EXPECT_TRUE(ok(at(h, "AT+SLESETNAME=31," + longest)));
    EXPECT_TRUE(has(at(h, "AT+SLEGETNAME"), "[SLE DD SDK] get name: " + longest + "\r\n"));
    // The stated length must fit the text: 5 is one more than "abcd" has, and 0 comes with no name
    // at all.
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
    // got_since() waits for each opcode by itself, so the loop does not check the order in which
    // the four commands were sent.
    for (uint16_t op : {0x0C02, 0x0C03, 0x0C04, 0x0C05}) {
        EXPECT_TRUE(got_since(c, mark, op)) << std::hex << op;
    }
    EXPECT_TRUE(wait_output(h, "AnnounceEnableCallback adv_id: 1, start success"));
    // The 49 zero bytes keep the indexed reads below in range if the command is missing. The
    // values then differ from what is expected, and the test fails without a crash.
    std::vector<uint8_t> p = last_params(c, 0x0C02).value_or(std::vector<uint8_t>(49));
    ASSERT_EQ(p.size(), 49u);
    EXPECT_EQ(p[0], 1);  // handle
    EXPECT_EQ(p[1], 3);  // mode
    // The two intervals, both 32 in the AT line, go out as three bytes each with the lowest first:
    // 32 0 0. They fill indexes 3 to 8.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 3, p.begin() + 9), hex_bytes({32, 0, 0, 32, 0, 0}));
    const sle::sim::Address own = c.address();
    // The AT line gave zeros as the announcer's address, yet indexes 12 to 17 hold the host's own
    // address as the controller has it.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 18), std::vector<uint8_t>(own.begin(), own.end()));
    // The short form of the line has no power argument, and 127 is sent in its place. That is the
    // one value outside -127 to 20 which the error text further down lists as valid.
    EXPECT_EQ(p[25], 127);  // power
    // The arguments 1,2,1,0102,FF are the handle, the two data lengths and the two data fields.
    // 0x0C03 carries the first field, length 2 and bytes 01 02; 0x0C04 the second, length 1 and
    // byte FF.
    EXPECT_EQ(last_params(c, 0x0C03), hex_bytes({1, 3, 2, 0x01, 0x02}));
    EXPECT_EQ(last_params(c, 0x0C04), hex_bytes({1, 3, 1, 0xFF}));

    // All nine arguments: the power and the peer address as typed.
    ASSERT_TRUE(ok(at(h, "AT+SLESTOPADV=1")));
    EXPECT_TRUE(wait_output(h, "AnnounceDisnableCallback adv_id: 1, stop success"));
    // The handle was stopped first, and its stop line waited for, before it is given new
    // parameters.
    ASSERT_TRUE(ok(at(h, "AT+SLESETADVPAR=1,3,32,32,0,000000000000,0,0A0B0C0D0E0F,20")));
    // Taken after the new parameters were accepted, so the 0x0C02 found behind it goes with this
    // start and carries the new values, not those of the first announce.
    mark = c.commands().size();
    ASSERT_TRUE(ok(at(h, "AT+SLESTARTADV=1")));
    ASSERT_TRUE(got_since(c, mark, 0x0C02));
    p = last_params(c, 0x0C02).value_or(std::vector<uint8_t>(49));
    ASSERT_EQ(p.size(), 49u);
    EXPECT_EQ(p[25], 20);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 18, p.begin() + 24), hex_bytes({0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
    // The count is 2 because the line of the first start is still in the output.
    EXPECT_TRUE(wait_output(h, "AnnounceEnableCallback adv_id: 1, start success", 2));

    // 30 lies above the upper limit of 20 and is not 127, so the handler refuses it.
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
    // The length says two bytes and the field has one, 01. The declared length must match the
    // number of digits.
    block = at(h, "AT+SLESETADVDATA=1,2,1,01,FF");
    EXPECT_TRUE(error(block));
    EXPECT_TRUE(has(block, "[Error][AT] string to data error!")) << block;

    mark = c.commands().size();
    ASSERT_TRUE(ok(at(h, "AT+SLESTOPADV=1")));
    ASSERT_TRUE(got_since(c, mark, 0x0C05));
    // 0x0C05 goes out for a start as well as for a stop; its first byte tells them apart, and 0 is
    // the stop. The ASSERT above makes sure there is a command to read.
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
    // The setter stores a window of 200 with an interval of 100 and answers OK. The refusal comes
    // with the start, and the empty command list shows it was decided before the controller was
    // asked.
    EXPECT_TRUE(ok(at(h, "AT+SLESETSCANPAR=1,100,200")));
    EXPECT_TRUE(error(at(h, "AT+SLESTARTSCAN")));
    EXPECT_TRUE(since(c, mark).empty());

    // TwoServersFindConnectAndRelease sets 0,0,0,200,100,100,50,500 successfully. The first line
    // here swaps the fourth and fifth values, the second line the sixth and seventh, so each
    // breaks one order: the larger value has to come first in both pairs.
    for (const char *line : {"AT+SLESETDEFAULTCONNP=0,0,0,100,200,100,50,500",
                             "AT+SLESETDEFAULTCONNP=0,0,0,200,100,50,100,500"}) {
        SCOPED_TRACE(line);
        std::string block = at(h, line);
        EXPECT_TRUE(error(block));
        EXPECT_FALSE(has(block, "[Error]")) << block;
    }
    // An address without a record prints state 0 and still answers ERROR. connect() depends on
    // this return value to see that an old link has gone.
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
    // Reports are injected after the seek command has reached the controller, so the host is
    // already seeking when the first one comes in.
    ASSERT_TRUE(got_since(c, mark, 0x1002));

    const std::vector<uint8_t> a = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    // The comma after the two hex digits closes the match. Type 12, for example, gives
    // "event_type: 0x0c,".
    auto line_of = [](int type) {
        char text[64];
        std::snprintf(text, sizeof(text), "[adv_report] event_type: 0x%02x,", type);
        return std::string(text);
    };
    auto inject = [&](uint8_t type, const std::vector<uint8_t> &data) {
        ASSERT_TRUE(c.inject_event(0x180B, report(type, a, data)));
    };
    // Type 0 twice tests the suppression of repeats. 12 and then 13 test the shared counter: 12
    // uses up the first print, so 13 counts as a repeat. Type 1 comes last, as the marker waited
    // for below, and its nine bytes test the cut in the data line.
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
    // The length is the real one, 9, while the dump stops after six bytes. Code that compares
    // printed data can rely on the first six at most.
    EXPECT_TRUE(has(out, "[adv_report] data length: 9, data:  0x01 0x02 0x03 0x04 0x05 0x06\r\n")) << out;
    EXPECT_TRUE(has(out, "[adv_report] data length: 1, data:  0xaa\r\n")) << out;

    // Two reports of type 0 went in above and the loop adds 89, which makes 91. The 1st and the
    // 91st are printed, hence the count of 2 below.
    for (int i = 2; i < 91; i++) {
        inject(0, {});
    }
    // The first report of a fresh type is printed, and it comes after the whole batch. Once its
    // line is there, the printer has dealt with the type 0 reports and they can be counted.
    inject(2, {});
    ASSERT_TRUE(wait_output(h, line_of(2)));
    EXPECT_EQ(count_of(h.program->output(), line_of(0)), 2u) << "the 91st report is printed";
}

TEST_F(SleAtServerTest, QuitTurnsSleOffAndEnds) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled" : "never enabled");
        // The second server never enables SLE and so gets no controller; ctrl(0) stays the one of
        // the first server. Both remain in hosts_ until TearDown.
        Host &h = start_host(enabled ? "on" : "off");
        size_t mark = 0;
        if (enabled) {
            enable(h);
            mark = ctrl(0).commands().size();
        }
        // Sent directly and not through at(), because the test waits for the process to end and
        // not for a block with markers.
        ASSERT_TRUE(at_test::send_line(at_test::console_queue(h.dir), "Quit\n"));
        EXPECT_EQ(h.program->wait_exit(), std::optional<int>(0)) << h.program->output();
        std::string out = h.program->output();
        EXPECT_TRUE(has(out, "spark link main end.\n")) << out;
        // Once the process has ended the lookup must fail, so removing the queue is part of the
        // server's own shutdown here and not left to TearDown.
        EXPECT_EQ(at_test::console_queue(h.dir), -1) << "queue removed";
        if (enabled) {
            // The same opcode that AT+SLEDISABLE sends: quitting while SLE is on turns it off
            // first.
            EXPECT_TRUE(got_since(ctrl(0), mark, 0x0408)) << out;
        }
    }
}

TEST_F(SleAtServerTest, TwoServersFindConnectAndRelease) {
    // Enabled before b, which makes this server host 0 with kPeerAddress. The announce runs before
    // b starts to seek.
    Host &a = start_host("peer");
    enable(a);
    announce(a);
    Host &b = start_host("user");
    enable(b);
    Controller &cb = ctrl(1);

    ASSERT_TRUE(ok(at(b, "AT+SLEATCOMMONREGCBK")));
    ASSERT_TRUE(ok(at(b, "AT+SLESETSCANPAR=1,100,100")));
    ASSERT_TRUE(ok(at(b, "AT+SLESTARTSCAN")));
    // The seek line prints the address in full, whereas "[Connected]" masks it.
    EXPECT_TRUE(wait_output(b, std::string("addr: ") + kPeerAddress + "\r\n")) << b.program->output();
    EXPECT_TRUE(wait_output(b, "[adv_report] data length: 2, data:  0x01 0x02\r\n")) << b.program->output();
    EXPECT_TRUE(wait_output(b, "[adv_report] event_type: 0x0b")) << "the seek response";
    ASSERT_TRUE(ok(at(b, "AT+SLESTOPSCAN")));

    // Set before the connect, since these defaults are what the 0x1401 command is expected to
    // carry.
    ASSERT_TRUE(ok(at(b, "AT+SLESETDEFAULTCONNP=0,0,0,200,100,100,50,500")));
    size_t mark = cb.commands().size();
    ASSERT_TRUE(ok(at(b, std::string("AT+SLECONN=0,") + kPeerTyped)));
    ASSERT_TRUE(got_since(cb, mark, 0x1401));
    std::vector<uint8_t> p = last_params(cb, 0x1401).value_or(std::vector<uint8_t>{});
    // The ranges read below end at index 23, so a shorter command has to stop the test here.
    ASSERT_GE(p.size(), 23u);
    EXPECT_TRUE(contains_run(p, hex_bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66})));
    // Low byte first, these are 200, 100, 50 and 100. The line gave 200,100,100,50: the last two
    // change places on the way, because the AT line takes the larger value first and the command
    // the smaller. The 500 follows at indexes 21 and 22 as F4 01.
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 11, p.begin() + 19),
              hex_bytes({0xC8, 0x00, 0x64, 0x00, 0x32, 0x00, 0x64, 0x00}));
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 21, p.begin() + 23), hex_bytes({0xF4, 0x01}));

    ASSERT_TRUE(wait_output(b, std::string("[Connected]\r\n") + kPeerMasked + ", handle:")) << b.program->output();
    ASSERT_TRUE(wait_output(a, std::string("[Connected]\r\n") + kUserMasked + ", handle:")) << a.program->output();
    wait_listed(b, kPeerTyped);
    // "[Connected]" prints the handle in hexadecimal; typed with "0x".
    const std::string out = b.program->output();
    const std::string marker = std::string(kPeerMasked) + ", handle:";
    const size_t at_handle = out.find(marker) + marker.size();
    // If the output ends right behind the digits, find_first_not_of gives npos. The difference is
    // then still larger than what is left, and substr stops at the end of the text.
    const std::string digits = out.substr(at_handle, out.find_first_not_of("0123456789abcdef", at_handle) - at_handle);
    ASSERT_FALSE(digits.empty()) << out;
    const std::string handle = "0x" + digits;
    const uint16_t h = static_cast<uint16_t>(std::stoul(digits, nullptr, 16));
    // Checks that the command begins with the link's handle, low byte first, and gives back what
    // follows. It reads the latest command of that opcode, so the caller must have waited for it.
    // With fewer than two bytes the length check fails and the vector comes back as it is.
    auto after_handle = [&](uint16_t opcode) {
        std::vector<uint8_t> v = last_params(cb, opcode).value_or(std::vector<uint8_t>{});
        EXPECT_GE(v.size(), 2u);
        EXPECT_EQ(v.size() >= 2 ? uint16_t(v[0] | (v[1] << 8)) : 0xFFFF, h);
        return v.size() >= 2 ? std::vector<uint8_t>(v.begin() + 2, v.end()) : v;
    };

    // One mark serves all the commands up to the parameter update, because each of them has an
    // opcode of its own.
    mark = cb.commands().size();
    const std::string rssi = at(b, "AT+SLEREADPEERRSSI=" + handle);
    EXPECT_TRUE(ok(rssi)) << rssi << "\n--- output ---\n" << b.program->output();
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
    // 20, 40 and 500 from the line appear as 14 00, 28 00 and F4 01. The bytes between and behind
    // them are compared too, so a change in what the host fills in by itself shows up here.
    EXPECT_EQ(after_handle(0x1807), hex_bytes({0x14, 0x00, 0x28, 0x00, 0x7D, 0x7D, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x04,
                                               0x01}));
    EXPECT_TRUE(wait_output(b, "[Connected param update]")) << b.program->output();
    EXPECT_TRUE(wait_output(a, "[Connected param update]")) << a.program->output();

    // Pairing: both hosts have IO capability 3, so method 1 runs without input.
    pair(a, b);
    EXPECT_TRUE(has(at(b, "AT+SLEGETPAIREDNUM"), "[SLE CM SDK] get paired num: 1\r\n"));
    std::string block = at(b, "AT+SLEGETPAIRDEV");
    // The expected text spans two lines and hides other bytes than the "[Connected]" line does, so
    // it is written out here and not built from kPeerMasked.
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
    // Polled, since the removal may not yet show in the count when the earlier lines have
    // appeared.
    EXPECT_TRUE(wait_until([&] { return has(at(b, "AT+SLEGETPAIREDNUM"), "[SLE CM SDK] get paired num: 0\r\n"); }));

    connect(a, b, 3);
    pair(a, b);
    EXPECT_TRUE(has(at(b, "AT+SLEUNPAIRALL"), "[SLE CM SDK] remove all pair success."));
    EXPECT_TRUE(wait_output(b, "[Disconnected]", 3)) << b.program->output();
    EXPECT_TRUE(wait_output(a, "[Disconnected]", 3)) << a.program->output();
    EXPECT_TRUE(ok(at(b, "AT+SLEDISCONNALL"))) << "no link left";
}

}  // namespace

// The SSAP rows' argument handling, SLE on and no peer.
TEST_F(SleAtServerTest, SsapArguments) {
    Host &h = enabled_host();
    struct Case {
        const char *line;
        bool answers_ok;
        std::vector<std::string> lines;  // in this order within the block
    };
    std::vector<std::string> uuid_lines;
    // The handler prints sixteen UUID bytes even when the line names no UUID and the length is 0;
    // in both rows that use this list they are expected to be zero.
    for (int i = 0; i < 16; i++) {
        char l[64];
        snprintf(l, sizeof(l), "sle at cmd discovery structure uuid[%d] = 0x00", i);
        uuid_lines.emplace_back(l);
    }
    // v comes in by value and is extended: the row's leading lines, then the sixteen UUID lines,
    // then last. The loop below asks for them in just this order.
    auto with_uuid_lines = [&](std::vector<std::string> v, const std::string &last) {
        v.insert(v.end(), uuid_lines.begin(), uuid_lines.end());
        v.push_back(last);
        return v;
    };
    const std::string no_link = "[Error] sle at cmd discovery structure get params fail.";
    // The rows run in order on one server, and none of them registers an SSAP server, which the
    // checks after the loop need. In the UUID rows 12345 has an odd number of digits, 12G4 a
    // character that is not hex, and 0x12 is a single byte. In the data rows the declared length
    // and the number of bytes differ, 3 against A1B2 or 2 against A1B2C3.
    const Case cases[] = {
        {"AT+SSAPSADDSRV=12345", false, {"[Error] sle at uuid cpy fail!."}},
        {"AT+SSAPSADDSERV=12G4,1", false, {"[Error] sle at uuid cpy fail!."}},
        {"AT+SSAPCREADBYUUID=0,0,0x12,0,1,65535", false, {"[Error] sle at uuid cpy fail!."}},
        // Server id 0 before any registration.
        {"AT+SSAPSSTARTSERV=1", false, {"ssaps start_service handle:1, ret:", "ssaps start service fail ret = 0x"}},
        {"AT+SSAPCWRITEREQ=0,0,3,0,3,A1B2", false, {"[Error][AT] string to data error!"}},
        {"AT+SSAPSSNDNTFY=0,20,0,2,A1B2C3", false, {"[Error][AT] string to data error!"}},
        {"AT+SSAPCFNDSTRU=0,0,1", false,
         with_uuid_lines({"sle at cmd discovery structure type = 1, uuid_len = 0, start_hdl: 0x0, end_hdl: 0x0 "},
                         no_link)},
        {"AT+SSAPCFNDSTRU=0,0,1,0,1,65535", false,
         with_uuid_lines({"service find uuid len: 1, uuid value: 0.",
                          "sle at cmd discovery structure type = 1, uuid_len = 0, start_hdl: 0x1, end_hdl: 0xffff "},
                         no_link)},
        {"AT+SSAPCFNDSTRUBYHDL=0,0,3,16,21", false,
         {"sle at cmd discovery structure type = 3, start_hdl: 0x10, end_hdl: 0x15 ",
          "[Error] sle at cmd discovery structure get params fail. ret:"}},
        {"AT+SSAPCWRITECMD=0,0,3,0,0,00", false, {}},  // length below its minimum: the engine's ERROR
        {"AT+SSAPCWRITECMD=0,5,3,0,2,A1B2", false, {"[Error] sle at cmd ssapc write cmd fail."}},
        {"AT+SSAPCREADREQ=0,5,3,0", false, {"[Error] sle at cmd ssapc read req fail."}},
        {"AT+SSAPCEXCHINFO=0,5,1500,0", false, {"ssapc exchange info req fail, ret:"}},
        {"AT+SSAPSREGCBK", true, {"[AT] ssaps register cbks."}},
        {"AT+SSAPCREGCBK", true, {"[ssap client] client register cbk"}},
        {"AT+SSAPSSETINFO=100,0", false, {"ssaps set mtu size ret = 0x"}},  // below 251
        // Throughput rows: send id 10 passes the syntax and the sample refuses it.
        {"AT+SSAPPERFORMANCECFG=10,1,0,0", false, {"sle sample performance cfg par error, send_id 10"}},
        {"AT+SSAPPERFORMANCEWRITE=10,0,1,16,0,1,A1", false, {"sle sample performance write error, send_id 10"}},
        {"AT+SSAPPERFORMANCENOTIFY=10,1,0,3,0,1,A1", false, {"sle sample performance notify error, send_id 10"}},
        {"AT+SSAPPERFORMANCENOTIFY=0,1,0,3,0,0,00", true,
         {"[AT] cmd ssaps notify:         server_id[1] conn_id[0] handle[3] value_len[0]."}},
        {"AT+SSAPPERFORMANCEWRITE=0,0,1,16,0,2,A1", false, {"[AT] err, string to data error!"}},
        {"AT+SSAPPERFORMANCENOTIFY=0,1,0,3,0,2,A1B2C3", false, {"[AT] err, string to data error!"}},
        {"AT+SSAPPERFORMANCEWRITE=0,0,1,16,0,0,00", false, {}},  // length below its minimum
        {"AT+SSAPCCLEANRECVCOUNT", true, {}},
        {"AT+SSAPSCLEANRECVCOUNT", true, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string block = at(h, c.line);
        // Both messages are checked, so a block that holds neither, as after a time-out, fails in
        // every row.
        EXPECT_EQ(ok(block), c.answers_ok) << block;
        EXPECT_EQ(error(block), !c.answers_ok) << block;
        // from moves behind each line that was found, which enforces the order. After a miss it
        // stays, so the remaining lines are still looked for and reported.
        size_t from = 0;
        for (const std::string &l : c.lines) {
            size_t at_line = block.find(l, from);
            EXPECT_NE(at_line, std::string::npos) << l << "\n" << block;
            from = at_line == std::string::npos ? from : at_line + l.size();
        }
    }
    // The finish lines of a run begin with this tag. The row with send id 0 answered OK with a
    // length of 0, and this makes sure that it did not start a run.
    EXPECT_FALSE(has(h.program->output(), "[PERFORMANCE]")) << "no run started";
    // The server id is written by a registration only.
    const std::string block = at(h, "AT+SSAPSADDSRV=1234");
    EXPECT_TRUE(ok(block)) << block;
    EXPECT_TRUE(has(block, "ssaps register server handle (1).")) << block;
    EXPECT_TRUE(error(at(h, "AT+SSAPSADDSRV=5678")));
    // 0x10 is 16, the service handle that the other tests type in decimal.
    EXPECT_TRUE(has(at(h, "AT+SSAPSSYNCADDSERV=0609,2"), "ssaps add service sync handle (0x10), ret:0."));
}

// The handle a host printed with its n-th "[Connected]" to the peer (below).
std::string connected_handle(const std::string &out, const std::string &peer_masked, size_t n);

namespace {

// The count lines of the throughput sample's counting callbacks.
constexpr const char *kWriteCounted = "sle sample performance server_id ";
// Both heads stop before the id, so one constant matches whichever id is printed. Written packets
// are counted in the server's output, notifications in the client's.
constexpr const char *kNotifyCounted = "sle sample performance notification recv client_id ";

struct Counted {
    // The running number a receiver prints, not a total set by the sender. The defaulted
    // comparison lets gtest compare whole vectors of these.
    unsigned count;
    unsigned data_len;
    bool operator==(const Counted &) const = default;
};

// The count and length of every line of out from `from` on that begins with
// head, in order. Each line is printed in one call, so no other thread's
// output splits it.
std::vector<Counted> counted(const std::string &out, const std::string &head, size_t from = 0) {
    // from lets a caller leave out the lines of earlier runs by passing the output's size before
    // the run. A line that does not yield both numbers is skipped, so it shows up as a missing
    // entry.
    std::vector<Counted> v;
    for (size_t at = out.find(head, from); at != std::string::npos; at = out.find(head, at + head.size())) {
        const size_t at_count = out.find("count ", at);
        Counted c{};
        if (at_count != std::string::npos &&
            std::sscanf(out.c_str() + at_count, "count %u, data_len %u", &c.count, &c.data_len) == 2) {
            v.push_back(c);
        }
    }
    return v;
}

// The list a receiver prints when nothing is lost, repeated or reordered: n = 3 with 20 bytes
// gives {1,20}, {2,20}, {3,20}. Comparing it with counted() checks these things in one step.
std::vector<Counted> one_to(unsigned n, unsigned data_len) {
    std::vector<Counted> v;
    for (unsigned i = 1; i <= n; i++) {
        v.push_back({i, data_len});
    }
    return v;
}

// VmSize of a process in kB, or 0.
long vm_size_kb(pid_t pid) {
    const std::string status = at_test::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmSize:");
    // 7 is the length of "VmSize:". strtol skips the blanks before the number and stops at the
    // unit behind it.
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 7, nullptr, 10);
}

// Throughput runs between two servers: S (host 0) builds the SSAP server of
// the checks above, C (host 1) connects, sets the CCC of handle 20 to 01 00,
// and both register the throughput sample's counting callbacks.
class SleAtThroughputTest : public SleAtServerTest {
 protected:
    void link() {
        // A pointer into hosts_ stays good when the client is appended later. The server enables
        // first and so becomes host 0, which connect() expects.
        s_ = &start_host("server");
        enable(*s_);
        // The order matters. The service gets handle 16, and its properties take 17 to 20 as they
        // are added, so the fourth one, UUID 1111, is handle 20; the descriptor and the runs refer
        // to it by that number. The start comes last, when the service is complete.
        const char *build[] = {
            "AT+SSAPSREGCBK",
            "AT+SSAPSADDSRV=1234",
            "AT+SSAPSSYNCADDSERV=0609,2",
            "AT+SSAPSSYNCADDPROPERTY=16,103F,3,1,9,736C655F6D6F753031",
            "AT+SSAPSSYNCADDPROPERTY=16,1040,3,1,3,000502",
            "AT+SSAPSSYNCADDPROPERTY=16,102E,3,1,20,4C554D454E2D313033462D354330372D30303031",
            "AT+SSAPSSYNCADDPROPERTY=16,1111,3,527,2,0000",
            "AT+SSAPSSYNCADDDESCR=16,20,2902,3,527,258,2,0000",
            "AT+SSAPSSTARTSERV=16",
        };
        for (const char *line : build) {
            ASSERT_TRUE(ok(at(*s_, line))) << line;
        }
        ASSERT_TRUE(wait_output(*s_, "[AT] ssaps start service cb server_id(1) handle(16) status(0)."));
        announce(*s_);
        c_ = &start_host("client");
        enable(*c_);
        ASSERT_TRUE(ok(at(*c_, "AT+SSAPCREGCBK")));
        connect(*s_, *c_, 1);
        // Here just the forward declaration is in sight, and it has no default for n, so the 1
        // must be given. The two handles come from different processes and need not be equal: hc_
        // belongs in C's lines, hs_ in S's.
        hc_ = connected_handle(c_->program->output(), kPeerMasked, 1);
        hs_ = connected_handle(s_->program->output(), kUserMasked, 1);
        ASSERT_FALSE(hc_.empty() || hs_.empty());
        wait_device_types();
        // EXPECT failures and those inside helpers do not end this function by themselves. This
        // check stops it before SSAP lines are sent over a link that was not properly set up.
        ASSERT_FALSE(HasFailure());
        // The 2 after the handle addresses the descriptor; a write of the value has 0 there. The
        // confirmation, for handle 0x14 = 20, is printed by the client's printing set, so it must
        // be awaited before the next step replaces that set.
        ASSERT_TRUE(ok(at(*c_, "AT+SSAPCWRITEREQ=0," + hc_ + ",20,2,2,0100")));
        ASSERT_TRUE(wait_output(*c_, "[ssap client] write cfm cbk client: 0 conn_id:" + hc_ + " status: 0x0. handle:0x14"))
            << c_->program->output();
        ASSERT_TRUE(ok(at(*s_, "AT+SSAPQOSRECVCBKREG")));
        ASSERT_TRUE(ok(at(*c_, "AT+SSAPQOSRECVCBKREG")));
    }

    // C's write run and S's notify run of send id `id`, with data_len bytes
    // of 0xA5 and the configuration already given.
    std::string write_run(int id, unsigned data_len) {
        // data_len counts bytes while the data is typed as hex, two digits a byte. The two are
        // built from the same number so that the line passes the length check.
        return "AT+SSAPPERFORMANCEWRITE=" + std::to_string(id) + ",0," + hc_ + ",20,0," + std::to_string(data_len) +
               "," + data(data_len);
    }
    std::string notify_run(int id, unsigned data_len) {
        // Uses server id 1, which the registration in link() gave, and S's own connection handle.
        return "AT+SSAPPERFORMANCENOTIFY=" + std::to_string(id) + ",1," + hs_ + ",20,0," + std::to_string(data_len) +
               "," + data(data_len);
    }
    static std::string data(unsigned n) {
        std::string d;
        for (unsigned i = 0; i < n; i++) {
            d += "A5";
        }
        return d;
    }
    static std::string write_finish(int id) {
        // Printed by the side that sends, when it is done. The receiver's count lines may come
        // later, so the tests wait for them separately.
        return "[PERFORMANCE] send_id " + std::to_string(id) + " ssapc write finish.";
    }
    static std::string notify_finish(int id) {
        return "[PERFORMANCE] send_id " + std::to_string(id) + " ssaps notify performance finish.";
    }

    // Null until link() has run; the tests call it first and then bind references to the two
    // hosts.
    Host *s_ = nullptr;
    Host *c_ = nullptr;
    // Decimal text, ready to be put into an AT line, and empty until link() has read it from the
    // output.
    std::string hs_;
    std::string hc_;
};

TEST_F(SleAtThroughputTest, RunsAreCountedByThePeer) {
    link();
    Host &s = *s_;
    Host &c = *c_;
    // Everything S prints from here on is looked at near the end, to show that its printing set
    // stayed silent during the runs.
    const size_t s_mark = s.program->output().size();

    // A write run of 50 packets of 20 bytes.
    ASSERT_TRUE(ok(at(c, "AT+SSAPPERFORMANCECFG=0,50,0,0")));
    // Forty hex digits make twenty bytes, all different in the dump further down, so swapped or
    // missing bytes would be noticed.
    const std::string forty = "00112233445566778899AABBCCDDEEFF01234567";
    ASSERT_TRUE(ok(at(c, "AT+SSAPPERFORMANCEWRITE=0,0," + hc_ + ",20,0,20," + forty)));
    EXPECT_TRUE(wait_output(c, write_finish(0))) << c.program->output();
    // Waits for at least 50 lines and compares afterwards for exactly 1 to 50; a repeated number
    // among the lines read would fail the comparison.
    EXPECT_TRUE(wait_until([&] { return counted(s.program->output(), kWriteCounted).size() >= 50; }))
        << s.program->output();
    std::string out = s.program->output();
    EXPECT_EQ(counted(out, kWriteCounted), one_to(50, 20));
    EXPECT_TRUE(has(out, "recv pkt count 50, data_len 20 \n")) << out;
    EXPECT_TRUE(has(out, "--------------data-----------------\r\n00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 01 23 "
                         "45 67 \r\n---------------------------------\r\n"))
        << out;
    EXPECT_FALSE(has(c.program->output(), "send fail")) << c.program->output();

    // The count starts over after S's clean.
    ASSERT_TRUE(ok(at(s, "AT+SSAPCCLEANRECVCOUNT")));
    // Taken after the clean, so the ten lines behind it can be compared with a list that begins at
    // 1. The finish line needs the count 2, as send id 0 has finished once before.
    size_t mark = s.program->output().size();
    ASSERT_TRUE(ok(at(c, "AT+SSAPPERFORMANCECFG=0,10,0,0")));
    ASSERT_TRUE(ok(at(c, write_run(0, 20))));
    EXPECT_TRUE(wait_output(c, write_finish(0), 2)) << c.program->output();
    EXPECT_TRUE(wait_until([&] { return counted(s.program->output(), kWriteCounted, mark).size() >= 10; }));
    EXPECT_EQ(counted(s.program->output(), kWriteCounted, mark), one_to(10, 20));

    // A notify run of 30 packets, 1 ms apart.
    ASSERT_TRUE(ok(at(s, "AT+SSAPPERFORMANCECFG=1,30,0,8")));
    ASSERT_TRUE(ok(at(s, notify_run(1, 20))));
    EXPECT_TRUE(wait_output(s, notify_finish(1))) << s.program->output();
    EXPECT_TRUE(wait_until([&] { return counted(c.program->output(), kNotifyCounted).size() >= 30; }));
    EXPECT_EQ(counted(c.program->output(), kNotifyCounted), one_to(30, 20)) << c.program->output();

    // Runs at once: C writes on send id 2 while S notifies on send id 3; a
    // running id refuses a second start of either kind and a configuration.
    ASSERT_TRUE(ok(at(s, "AT+SSAPCCLEANRECVCOUNT")));
    ASSERT_TRUE(ok(at(c, "AT+SSAPSCLEANRECVCOUNT")));
    const size_t s_at_once = s.program->output().size();
    const size_t c_at_once = c.program->output().size();
    // A thousand packets at the same spacing setting as the notify run above, 1 ms, take about a
    // second. That keeps send id 2 busy while the three refusals below are tried; a short run
    // might be over before them.
    ASSERT_TRUE(ok(at(c, "AT+SSAPPERFORMANCECFG=2,1000,0,8")));
    ASSERT_TRUE(ok(at(s, "AT+SSAPPERFORMANCECFG=3,200,0,8")));
    ASSERT_TRUE(ok(at(c, write_run(2, 8))));
    ASSERT_TRUE(ok(at(s, notify_run(3, 8))));
    std::string block = at(c, write_run(2, 8));
    EXPECT_TRUE(error(block)) << block;
    EXPECT_TRUE(has(block, "err, send_id 2 ssapc write performance is running.")) << block;
    // Another kind of run on the same id, in the same process: the busy state belongs to the id
    // and is shared by writes and notifications.
    block = at(c, "AT+SSAPPERFORMANCENOTIFY=2,1," + hc_ + ",20,0,1,00");
    EXPECT_TRUE(error(block)) << block;
    EXPECT_TRUE(has(block, "[AT] err, send_id 2 ssaps notify performance is running.")) << block;
    block = at(c, "AT+SSAPPERFORMANCECFG=2,1,0,0");
    EXPECT_TRUE(error(block)) << block;
    EXPECT_TRUE(has(block, "sle sample performance cfg state is busy, cfg->send_id 2")) << block;
    EXPECT_TRUE(wait_output(c, write_finish(2))) << c.program->output();
    EXPECT_TRUE(wait_output(s, notify_finish(3))) << s.program->output();
    // The finish lines say that the senders are done. The peers' last lines may still be on their
    // way, so they are waited for before the exact comparison.
    EXPECT_TRUE(wait_until([&] { return counted(s.program->output(), kWriteCounted, s_at_once).size() >= 1000; }));
    EXPECT_TRUE(wait_until([&] { return counted(c.program->output(), kNotifyCounted, c_at_once).size() >= 200; }));
    EXPECT_EQ(counted(s.program->output(), kWriteCounted, s_at_once), one_to(1000, 8));
    EXPECT_EQ(counted(c.program->output(), kNotifyCounted, c_at_once), one_to(200, 8));
    // Idle again: the id takes a configuration.
    EXPECT_TRUE(ok(at(c, "AT+SSAPPERFORMANCECFG=2,1,0,0")));

    // The counting set replaced S's printing set; registering that again
    // replaces the counting one.
    EXPECT_FALSE(has(s.program->output().substr(s_mark), "[AT] ssaps write request cb")) << s.program->output();
    ASSERT_TRUE(ok(at(s, "AT+SSAPSREGCBK")));
    // Taken after the registration, so the count lines of the earlier runs lie before it. The
    // write that follows must produce a printed line and no count line.
    mark = s.program->output().size();
    ASSERT_TRUE(ok(at(c, "AT+SSAPCWRITECMD=0," + hc_ + ",20,0,2,A1B2")));
    EXPECT_TRUE(wait_output(s, "[AT] ssaps write request cb data len(2).")) << s.program->output();
    // Checked once the printing set has shown the write, so the write has been handled by then.
    EXPECT_TRUE(counted(s.program->output(), kWriteCounted, mark).empty()) << s.program->output();
}

// Every run's task is detached: twenty runs in a row leave neither a thread
// stack nor a task handle behind.
TEST_F(SleAtThroughputTest, RunsLeaveNoStackNorHandle) {
    link();
    Host &s = *s_;
    Host &c = *c_;
    // Given once for the whole test: the configuration stays with its send id over the runs. C
    // sends on id 4 and S on id 5.
    ASSERT_TRUE(ok(at(c, "AT+SSAPPERFORMANCECFG=4,1,0,0")));
    ASSERT_TRUE(ok(at(s, "AT+SSAPPERFORMANCECFG=5,1,0,0")));
    // wait_output() counts from the start of the process, so the n-th round has to wait for the
    // n-th finish line.
    size_t runs = 0;
    auto run_both = [&] {
        runs++;
        ASSERT_TRUE(ok(at(c, write_run(4, 4))));
        ASSERT_TRUE(ok(at(s, notify_run(5, 4))));
        // Both finish lines are awaited before the next round, since an id that is still running
        // refuses a start.
        ASSERT_TRUE(wait_output(c, write_finish(4), runs)) << c.program->output();
        ASSERT_TRUE(wait_output(s, notify_finish(5), runs)) << s.program->output();
    };
    // The first runs bring in what every later one reuses.
    for (int i = 0; i < 2; i++) {
        run_both();
    }
    const long s_before = vm_size_kb(s.program->pid());
    const long c_before = vm_size_kb(c.program->pid());
    // vm_size_kb() gives 0 when it cannot read a size. The comparison below would mean nothing
    // then, so the test stops here.
    ASSERT_GT(s_before, 0);
    ASSERT_GT(c_before, 0);
    for (int i = 0; i < 20; i++) {
        run_both();
    }
    pthread_attr_t attr;
    size_t stack = 0;
    // The default stack size in this process is the yardstick. With 8 MB, for example, the limit
    // is 2 * 8388608 / 1024 = 16384 kB, while twenty stacks left behind would add 163840 kB.
    // VmSize shows a stack that is mapped but hardly touched, which resident memory would not.
    ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
    const long two_stacks_kb = static_cast<long>(2 * stack / 1024);
    EXPECT_LT(vm_size_kb(s.program->pid()) - s_before, two_stacks_kb);
    EXPECT_LT(vm_size_kb(c.program->pid()) - c_before, two_stacks_kb);
    // The counts were not reset, so after two first rounds and twenty measured ones, with one
    // packet each way, both sides have 22 lines.
    EXPECT_TRUE(wait_until([&] { return counted(s.program->output(), kWriteCounted).size() >= runs; }));
    EXPECT_TRUE(wait_until([&] { return counted(c.program->output(), kNotifyCounted).size() >= runs; }));

    // Leak checks (sanitizer builds) run at exit: both end by "Quit".
    for (Host *h : {&s, &c}) {
        ASSERT_TRUE(at_test::send_line(at_test::console_queue(h->dir), "Quit\n"));
        // The output is read after the exit has been waited for, because a leak report is written
        // at the very end.
        EXPECT_EQ(h->program->wait_exit(), std::optional<int>(0)) << h->program->output();
        EXPECT_FALSE(has(h->program->output(), "LeakSanitizer")) << h->program->output();
    }
}

}  // namespace

// The handle a host printed with its n-th "[Connected]" to the peer, as typed
// (decimal).
std::string connected_handle(const std::string &out, const std::string &peer_masked, size_t n = 1) {
    // The marker spans two lines of the raw output and ends at the handle, so the text behind it
    // begins with the digits.
    const std::string marker = "[Connected]\r\n" + peer_masked + ", handle:";
    size_t at_marker = std::string::npos;
    // n counts from 1. Each search starts one character behind the last match, and if there are
    // fewer than n matches the function returns an empty string, which the callers test for.
    for (size_t i = 0, from = 0; i < n; i++, from = at_marker + 1) {
        at_marker = out.find(marker, from);
        if (at_marker == std::string::npos) {
            return "";
        }
    }
    const size_t at_digits = at_marker + marker.size();
    const std::string digits =
        out.substr(at_digits, out.find_first_not_of("0123456789abcdef", at_digits) - at_digits);
    // Printed in hexadecimal, typed in decimal: "1f" would become "31". Putting "0x" in front of
    // the digits, as TwoServersFindConnectAndRelease does, is the other way to type it.
    return digits.empty() ? "" : std::to_string(std::stoul(digits, nullptr, 16));
}

// The number behind prefix in the last line of out that holds it.
std::string number_after(const std::string &out, const std::string &prefix) {
    // Takes the last place where prefix occurs, so an older number under the same prefix is passed
    // over. The result is empty when prefix is missing or no digit follows it.
    const size_t at_prefix = out.rfind(prefix);
    if (at_prefix == std::string::npos) {
        return "";
    }
    const size_t at_digits = at_prefix + prefix.size();
    return out.substr(at_digits, out.find_first_not_of("0123456789", at_digits) - at_digits);
}

// An SSAP server built by commands on S (host 0), used by C (host 1) through
// the printing client set; both sides print what arrives.
TEST_F(SleAtServerTest, SsapServerBuiltByCommandsServesAPeer) {
    Host &s = start_host("server");
    enable(s);
    // Comes before the building commands, because the start of the service is confirmed by a line
    // that a callback prints.
    ASSERT_TRUE(ok(at(s, "AT+SSAPSREGCBK")));
    std::string block = at(s, "AT+SSAPSADDSRV=1234");
    ASSERT_TRUE(ok(block)) << block;
    EXPECT_TRUE(has(block, "ssaps register server handle (1).")) << block;
    // One server per process: the refused second registration keeps the id.
    EXPECT_TRUE(error(at(s, "AT+SSAPSADDSRV=5678")));
    block = at(s, "AT+SSAPSSYNCADDSERV=0609,2");
    ASSERT_TRUE(has(block, "ssaps add service sync handle (0x10), ret:0.")) << block;
    // Handles are given out in the order of the adds, directly behind the service's 16. Inserting
    // a property would move the later ones, and with them the handles used in the rest of the
    // test.
    const struct {
        const char *line;
        const char *handle;
    } properties[] = {
        {"AT+SSAPSSYNCADDPROPERTY=16,103F,3,1,9,736C655F6D6F753031", "(17)"},
        {"AT+SSAPSSYNCADDPROPERTY=16,1040,3,1,3,000502", "(18)"},
        {"AT+SSAPSSYNCADDPROPERTY=16,102E,3,1,20,4C554D454E2D313033462D354330372D30303031", "(19)"},
        {"AT+SSAPSSYNCADDPROPERTY=16,1111,3,527,2,0000", "(20)"},
    };
    for (const auto &p : properties) {
        block = at(s, p.line);
        EXPECT_TRUE(ok(block)) << block;
        EXPECT_TRUE(has(block, std::string("ssaps add property sync handle ") + p.handle + ", ret:0.")) << block;
    }
    block = at(s, "AT+SSAPSSYNCADDDESCR=16,20,2902,3,527,258,2,0000");
    EXPECT_TRUE(has(block, "ssaps add descriptor sync ret (0).")) << block;
    // Gets 21, so the descriptor before it took no handle of its own. The third argument is 19
    // where the others have 3; a read of this property is passed to the application, which the
    // last part of the test uses.
    block = at(s, "AT+SSAPSSYNCADDPROPERTY=16,2222,19,1,2,0000");
    EXPECT_TRUE(has(block, "ssaps add property sync handle (21), ret:0.")) << block;
    ASSERT_TRUE(ok(at(s, "AT+SSAPSSTARTSERV=16")));
    EXPECT_TRUE(wait_output(s, "[AT] ssaps start service cb server_id(1) handle(16) status(0).")) << s.program->output();
    // The exchange further down is expected to settle on 1500, which both sides ask for. Values
    // below 251 are refused here, as SsapArguments checks.
    EXPECT_TRUE(ok(at(s, "AT+SSAPSSETINFO=1500,0")));
    announce(s);

    Host &c = start_host("client");
    enable(c);
    ASSERT_TRUE(ok(at(c, "AT+SSAPCREGCBK")));
    connect(s, c, 1);
    const std::string hc = connected_handle(c.program->output(), kPeerMasked);
    const std::string hs = connected_handle(s.program->output(), kUserMasked);
    ASSERT_FALSE(hc.empty() || hs.empty());
    wait_device_types();

    // Exchange.
    EXPECT_TRUE(ok(at(c, "AT+SSAPCEXCHINFO=0," + hc + ",1500,0")));
    EXPECT_TRUE(wait_output(c, "[ssap client] exchange info cbk client 0, conn id:" + hc + " mtu_size:1500,"))
        << c.program->output();
    EXPECT_TRUE(wait_output(s, "[AT] ssaps mtu change cb data conn_id(" + hs + "),  mtu size:1500,"))
        << s.program->output();

    // Discovery.
    EXPECT_TRUE(ok(at(c, "AT+SSAPCFNDSTRU=0," + hc + ",1")));
    EXPECT_TRUE(wait_output(c, "[ssap client] find structure complete cbk client: 0 conn_id:" + hc + " status:0x0, type:1"))
        << c.program->output();
    std::string out = printed(c.program->output());
    EXPECT_EQ(count_of(out, "[ssap client] find structure structure start_hdl:"), 1u) << out;
    EXPECT_TRUE(has(out, "[ssap client] find structure structure start_hdl:[0x10], end_hdl:[0x15], uuid len:2\r\n"
                         "[ssap client] structure uuid:[0x06][0x09]\r\n"))
        << out;
    // Structure type 3 within handles 16 to 21 lists the properties, where type 1 above listed the
    // service. The wait below needs the count 2, since both discoveries end with the same kind of
    // line.
    EXPECT_TRUE(ok(at(c, "AT+SSAPCFNDSTRUBYHDL=0," + hc + ",3,16,21")));
    EXPECT_TRUE(wait_output(c, "[ssap client] find structure complete cbk client: 0 conn_id:" + hc, 2));
    out = printed(c.program->output());
    for (const char *hdl : {"[0x11]", "[0x12]", "[0x13]", "[0x14]", "[0x15]"}) {
        EXPECT_TRUE(has(out, std::string("[ssap client] find property hdl:") + hdl)) << hdl << "\n" << out;
    }
    // Three neighbouring lines, matched in the output without log lines. Together with the count
    // of 1 below they show that the descriptor belongs to handle 0x14 and that no other property
    // lists one.
    EXPECT_TRUE(has(out, "[ssap client] find property hdl:[0x14]\r\n[ssap client] uuid:[0x11][0x11]\r\n"
                         "[ssap client] descriptors[0]: type = 0x02\r\n"))
        << out;
    EXPECT_EQ(count_of(out, "[ssap client] descriptors["), 1u) << out;

    // Reads.
    EXPECT_TRUE(ok(at(c, "AT+SSAPCREADREQ=0," + hc + ",17,0")));
    EXPECT_TRUE(wait_output(c, "handle:0x11 data len: 9\n------------data-----------------\r\n"
                               "73 6c 65 5f 6d 6f 75 30 31 \r\n"))
        << c.program->output();
    EXPECT_TRUE(ok(at(c, "AT+SSAPCREADBYUUID=0," + hc + ",102E,0,1,65535")));
    EXPECT_TRUE(wait_output(c, "[ssap client] read by uuid complete cbk client: 0")) << c.program->output();
    out = printed(c.program->output());
    // The twenty bytes of property 102E, which was found by its UUID over handles 1 to 65535. The
    // value must stand before the completion line.
    const size_t at_value = out.find("4c 55 4d 45 4e 2d 31 30 33 46 2d 35 43 30 37 2d 30 30 30 31 \r\n");
    EXPECT_NE(at_value, std::string::npos) << out;
    EXPECT_LT(at_value, out.find("[ssap client] read by uuid complete cbk client: 0")) << out;

    // Writes: the CCC, then a write command of the value.
    EXPECT_TRUE(ok(at(c, "AT+SSAPCWRITEREQ=0," + hc + ",20,2,2,0100")));
    EXPECT_TRUE(wait_output(c, "[ssap client] write cfm cbk client: 0 conn_id:" + hc + " status: 0x0. handle:0x14"))
        << c.program->output();
    // A write command draws no confirmation for C to print, so its arrival is checked in S's
    // output.
    EXPECT_TRUE(ok(at(c, "AT+SSAPCWRITECMD=0," + hc + ",20,0,2,A1B2")));
    EXPECT_TRUE(wait_output(s, "[AT] ssaps write request cb server_id(1) conn id(" + hs + ") handle(20) status(0).\n"
                               "[AT] ssaps write request cb request_id("))
        << s.program->output();
    EXPECT_TRUE(wait_output(s, "[AT] ssaps write request cb data len(2).\n------------data-----------------\r\na1 b2 \r\n"))
        << s.program->output();

    // Notifications, by handle and by UUID.
    EXPECT_TRUE(ok(at(s, "AT+SSAPSSNDNTFY=" + hs + ",20,0,2,ABCD")));
    EXPECT_TRUE(wait_output(c, "[ssap client] notification info cbk client " + hc +
                                   ",handle:20, type:0, status:0\n------------data-----------------\r\nab cd \r\n"))
        << c.program->output();
    // The property is named by its UUID, 1111, and a handle range, here 1 to 65535, and S has to
    // find handle 20 by itself.
    EXPECT_TRUE(ok(at(s, "AT+SSAPSNTFYBYUUID=" + hs + ",1111,1,65535,0,2,BEEF")));
    EXPECT_TRUE(wait_output(c, "------------data-----------------\r\nbe ef \r\n")) << c.program->output();

    // A read the application answers.
    EXPECT_TRUE(ok(at(c, "AT+SSAPCREADREQ=0," + hc + ",21,0")));
    const std::string held = "[AT] ssaps read request cb server_id(1) conn id(" + hs + ") handle(21) status(0).";
    EXPECT_TRUE(wait_output(s, held)) << s.program->output();
    // The request id is on the line that follows this read's own line (an
    // earlier read's lines carry ids of their own).
    std::string after_held;
    EXPECT_TRUE(wait_until([&] {
        const std::string out = s.program->output();
        // The last matching line is this read's own. The request id and the need_authorize flag
        // stand on the line behind it, which may be printed a moment later, so the loop waits for
        // the flag and not just for the first line.
        const size_t at_held = out.rfind(held);
        after_held = at_held == std::string::npos ? "" : out.substr(at_held);
        return after_held.find("need_authorize(") != std::string::npos;
    })) << s.program->output();
    EXPECT_NE(after_held.find("need_authorize(1)."), std::string::npos) << after_held;
    const std::string r = number_after(after_held, "[AT] ssaps read request cb request_id(");
    ASSERT_FALSE(r.empty()) << s.program->output();
    // The answer must carry the id of the pending request; C's read stays without a value until it
    // arrives.
    EXPECT_TRUE(ok(at(s, "AT+SSAPSSNDRESP=" + hs + "," + r + ",0,2,CAFE")));
    EXPECT_TRUE(wait_output(c, "handle:0x15 data len: 2\n------------data-----------------\r\nca fe \r\n"))
        << c.program->output();

    // Unregistering removes the service from the peer's view.
    block = at(s, "AT+SSAPSDELALLSRV");
    EXPECT_TRUE(ok(block)) << block;
    EXPECT_TRUE(has(block, "ssaps unregister server handle (1).")) << block;
    EXPECT_TRUE(ok(at(c, "AT+SSAPCFNDSTRU=0," + hc + ",1")));
    EXPECT_TRUE(wait_output(c, "[ssap client] find structure complete cbk client: 0 conn_id:" + hc, 3))
        << c.program->output();
    // The count covers all three discoveries. It is still the 1 of the first, so the last one
    // completed without finding a service.
    EXPECT_EQ(count_of(c.program->output(), "[ssap client] find structure structure start_hdl:"), 1u)
        << c.program->output();
}

// The sample mouse and device-information servers (the demo program, host 0)
// and a server as their peer C (host 1).
constexpr const char *kSampleMasked = "addr:33:**:**:**:11:22";
// The same six bytes as in the seek line below, 33:22:22:66:11:22, typed without separators. The
// masked form hides the second to the fourth.
constexpr const char *kSampleTyped = "332222661122";
// The sample's announce as C's seek printer shows it: the address, the
// length and the first six bytes of the data.
constexpr const char *kSampleHeard = "addr: 33:22:22:66:11:22\r\n"
                                     "[adv_report] data length: 24, data:  0x01 0x01 0x01 0x03 0x13 0x09\r\n";

class SleUuidServerTest : public SleAtServerTest {
 protected:
    // The demo once it has printed its last start-up line.
    Host &start_sample(const char *path, const std::vector<std::string> &env = {}) {
        // The demo must be started before the AT server enables SLE, so that it becomes host 0;
        // ends() and the address in peer_connects() depend on it.
        Host &d = start_demo("sample", path, env);
        EXPECT_TRUE(wait_output(d, "[uuid server] init ok")) << d.program->output();
        return d;
    }

    // C with the printing client set, having heard the sample's announce and
    // connected to it; gives C's connection handle, as typed.
    std::string peer_connects(Host &c, Host &sample) {
        // The client enables second, so its address is kUserAddress, which the sample prints as
        // 0xaa ... 0xee:0xff. connect() cannot be used here: it is bound to kPeerTyped and sends
        // AT lines to both sides, and the demo is not driven by AT lines.
        enable(c);
        EXPECT_TRUE(ok(at(c, "AT+SSAPCREGCBK")));
        EXPECT_TRUE(ok(at(c, "AT+SLEATCOMMONREGCBK")));
        EXPECT_TRUE(ok(at(c, "AT+SLESETSCANPAR=1,100,100")));
        EXPECT_TRUE(ok(at(c, "AT+SLESTARTSCAN")));
        // The announce has to be heard before the seek stops and the connect begins, so a sample
        // that does not announce fails here with a clear cause.
        EXPECT_TRUE(wait_output(c, kSampleHeard)) << c.program->output();
        EXPECT_TRUE(ok(at(c, "AT+SLESTOPSCAN")));
        EXPECT_TRUE(ok(at(c, std::string("AT+SLECONN=0,") + kSampleTyped)));
        EXPECT_TRUE(wait_output(c, std::string("[Connected]\r\n") + kSampleMasked)) << c.program->output();
        wait_listed(c, kSampleTyped);
        EXPECT_TRUE(wait_output(sample, "[uuid server] connect state changed addr:0xaa:**:**:**:0xee:0xff\r\n"))
            << sample.program->output();
        wait_device_types();
        return connected_handle(c.program->output(), kSampleMasked);
    }

    // C's n-th whole discovery of the sample's services; gives C's printed
    // output.
    std::string discover(Host &c, const std::string &hc, size_t n) {
        // n counts completion lines since the client started, and discoveries by handle range add
        // to it. The text returned is the whole output so far, not just this discovery's part.
        EXPECT_TRUE(ok(at(c, "AT+SSAPCFNDSTRU=0," + hc + ",1")));
        EXPECT_TRUE(wait_output(c, "[ssap client] find structure complete cbk client: 0 conn_id:" + hc, n))
            << c.program->output();
        return printed(c.program->output());
    }

    // Closing the demo's input ends it, with SLE turned off.
    void ends(Host &sample) {
        // Taken before the input is closed, so the 0x0408 behind it belongs to the demo's
        // shutdown.
        size_t mark = ctrl(0).commands().size();
        sample.program->close_input();
        EXPECT_EQ(sample.program->wait_exit(), std::optional<int>(0)) << sample.program->output();
        EXPECT_TRUE(has(sample.program->output(), "sle uuid server demo end.\n"));
        EXPECT_TRUE(got_since(ctrl(0), mark, 0x0408));
    }
};

TEST_F(SleUuidServerTest, SampleServesTwoServicesToAPeer) {
    Host &d = start_sample(SLE_UUID_SERVER_DEMO_PATH);
    std::string out = d.program->output();
    // The server is registered once SLE counts as on.
    const size_t enabled = out.find("sle enable status:0x00\r\n");
    EXPECT_NE(enabled, std::string::npos) << out;
    // If the second line were missing, find would give npos and this comparison would still hold;
    // the ASSERT on report further down catches that case.
    EXPECT_LT(enabled, out.find("[uuid server] sle mouse add report, proterty hdl:")) << out;
    EXPECT_FALSE(has(out, "sle reg server fail")) << out;
    for (const char *line : {"[uuid server] sle uuid add service out\r", "[dis server] sle add dis service out\r",
                             "sle_uuid_server_adv_init out\r"}) {
        EXPECT_TRUE(has(out, line)) << line << "\n" << out;
    }
    EXPECT_FALSE(has(out, " fail, ret:")) << out;
    const std::string report = number_after(out, "[uuid server] sle mouse add report, proterty hdl:0x");
    ASSERT_FALSE(report.empty()) << out;
    // The demo prints the handle in hexadecimal. It is needed later, when the value of property
    // 0x12 is compared.
    const unsigned report_handle = static_cast<unsigned>(std::stoul(report, nullptr, 16));
    EXPECT_TRUE(wait_output(d, "sle announce enable id:0x01, state:0x00\r\n")) << d.program->output();

    Host &c = start_host("client");
    const std::string hc = peer_connects(c, d);
    ASSERT_FALSE(hc.empty()) << c.program->output();
    EXPECT_TRUE(wait_output(d, "[uuid server] connect state changed conn_id:0x")) << d.program->output();

    // Two primary services on one server, numbered from 16: the mouse with
    // four properties, then the device information with three.
    out = discover(c, hc, 1);
    EXPECT_EQ(count_of(out, "[ssap client] find structure structure start_hdl:"), 2u) << out;
    // A service's range covers itself and its properties: 16 and four more end at 20 (0x14), then
    // 21 and three more end at 24 (0x18).
    EXPECT_TRUE(has(out, "[ssap client] find structure structure start_hdl:[0x10], end_hdl:[0x14], uuid len:2\r\n"
                         "[ssap client] structure uuid:[0x06][0x0b]\r\n"))
        << out;
    EXPECT_TRUE(has(out, "[ssap client] find structure structure start_hdl:[0x15], end_hdl:[0x18], uuid len:2\r\n"
                         "[ssap client] structure uuid:[0x06][0x09]\r\n"))
        << out;

    // b14 and b15 are the two UUID bytes that the client prints for a property.
    struct Property {
        unsigned handle;
        uint8_t b14, b15;
        const char *descriptors;  // the lines after the UUID
    };
    const struct {
        const char *range;
        std::vector<Property> properties;  // in the sample's order
    } services[] = {
        {"16,20",
         {{0x11, 0x10, 0x3C, "[ssap client] descriptors[0]: type = 0x02\r\n"},
          {0x12, 0x10, 0x3B, ""},
          {0x13, 0x10, 0x39, ""},
          {0x14, 0x10, 0x3A, ""}}},
        {"21,24", {{0x16, 0x10, 0x3F, ""}, {0x17, 0x10, 0x40, ""}, {0x18, 0x10, 0x2E, ""}}},
    };
    // discover() has used up the first completion line, so the loop starts by waiting for the
    // second.
    size_t finds = 1;
    for (const auto &service : services) {
        SCOPED_TRACE(service.range);
        // The output is cut here, so that the counts below cover one service and not what earlier
        // discoveries printed.
        const size_t before = c.program->output().size();
        EXPECT_TRUE(ok(at(c, "AT+SSAPCFNDSTRUBYHDL=0," + hc + ",3," + service.range)));
        EXPECT_TRUE(wait_output(c, "[ssap client] find structure complete cbk client: 0 conn_id:" + hc, ++finds));
        out = printed(c.program->output().substr(before));
        EXPECT_EQ(count_of(out, "[ssap client] find property hdl:"), service.properties.size()) << out;
        size_t from = 0;
        for (const Property &p : service.properties) {
            char hdl[64];
            snprintf(hdl, sizeof(hdl), "[ssap client] find property hdl:[0x%02x]\r\n", p.handle);
            char uuid[64];
            snprintf(uuid, sizeof(uuid), "[ssap client] uuid:[0x%02x][0x%02x]\r\n", p.b14, p.b15);
            // A property without a descriptor must be followed at once by another "[ssap client]
            // find " line. This way a descriptor line in between breaks the match, where a bare
            // comparison of handle and UUID would let it pass.
            const std::string block = std::string(hdl) + uuid + p.descriptors +
                                      (p.descriptors[0] == '\0' ? "[ssap client] find " : "");
            const size_t at_block = out.find(block, from);
            EXPECT_NE(at_block, std::string::npos) << hdl << "\n" << out;
            from = at_block == std::string::npos ? from : at_block + block.size();
        }
        // The range "16,20" begins with a 1 and is the mouse service, which has the one
        // descriptor; "21,24" must show none.
        EXPECT_EQ(count_of(out, "[ssap client] descriptors["), service.range[0] == '1' ? 1u : 0u) << out;
    }

    // Reads of the stored values.
    char reference[64];
    // The third byte is the low byte of the report property's handle as the demo printed it: a
    // handle of 0x11 gives "01 01 11 00 00 00 00 00". The value refers to another property, so it
    // has to follow when handles move.
    snprintf(reference, sizeof(reference), "01 01 %02x 00 00 00 00 00 \r\n", report_handle & 0xFF);
    // Each text begins with its handle and length, so output from an earlier read cannot be taken
    // for this one. The longer values are compared by their first bytes, with the length checking
    // the rest.
    const struct {
        unsigned handle;
        std::string value;  // the start of the data block
    } reads[] = {
        {0x12, std::string("handle:0x12 data len: 8\n------------data-----------------\r\n") + reference},
        {0x16, "handle:0x16 data len: 9\n------------data-----------------\r\n73 6c 65 5f 6d 6f 75 30 31 \r\n"},
        {0x18, "handle:0x18 data len: 20\n------------data-----------------\r\n4c 55 4d 45 4e 2d "},
        {0x13, "handle:0x13 data len: 67\n------------data-----------------\r\n00 05 01 09 02 a1 01 85 01 "},
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(r.handle);
        EXPECT_TRUE(ok(at(c, "AT+SSAPCREADREQ=0," + hc + "," + std::to_string(r.handle) + ",0")));
        // Looked for in the output without log lines, as the text runs over three lines and a log
        // line may have fallen between them.
        EXPECT_TRUE(wait_until([&] { return has(printed(c.program->output()), r.value); })) << c.program->output();
    }
    ends(d);
}

// The report map's add fails (the third property add of the sample): the
// server goes, with the mouse service, and the announce still starts.
TEST_F(SleUuidServerTest, FailedReportMapLeavesNoServiceButAnnounces) {
    // A separate demo program that takes the number of the property add to fail from its
    // environment; 3 is the report map.
    Host &d = start_sample(SLE_UUID_SERVER_DEMO_FAIL_PATH, {"SLE_DEMO_FAIL_PROPERTY=3"});
    std::string out = d.program->output();
    EXPECT_TRUE(has(out, "[uuid server] sle mouse add report map ref fail, ret:0x80006015, indet:0x4\r\n")) << out;
    // Neither the line for a completed mouse service nor that of the device information may
    // appear: the failure ends the building of services.
    EXPECT_FALSE(has(out, "[uuid server] sle mouse add service, server_id:")) << out;
    EXPECT_FALSE(has(out, "[dis server] sle add dis service out")) << out;
    EXPECT_TRUE(got_since(ctrl(0), 0, 0x0C05));
    EXPECT_TRUE(wait_output(d, "sle announce enable id:0x01, state:0x00\r\n")) << d.program->output();

    Host &c = start_host("client");
    const std::string hc = peer_connects(c, d);
    ASSERT_FALSE(hc.empty()) << c.program->output();
    out = discover(c, hc, 1);
    // The discovery still completes, as discover() waits for its last line, but it lists no
    // service. So the link works and it is the services that are gone.
    EXPECT_EQ(count_of(out, "[ssap client] find structure structure start_hdl:"), 0u) << out;
    ends(d);
}
