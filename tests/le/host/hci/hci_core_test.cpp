// The command queue against the scripted controller: credits, order, Reset,
// time-outs, Command Status and Complete, flow-control commands, the
// supported-commands check, queues, and the rewriting before sending.
#include "hci/hci_core.h"

#include <algorithm>
#include <map>

#include "hci/hci_conf.h"
#include "le_test_host.h"
#include "os/bth_conf.h"

namespace le_test {
namespace {

using le_sim::ScriptedController;

// A command to send, with the parameters in the host's structure layout. The owner is only a
// number cast to a pointer, used to tell owners apart. A non-zero ev_index names the event that
// ends the command.
struct Post {
    uint16_t opcode;
    Bytes params = {};
    uintptr_t owner = 0;
    uint8_t ev_index = 0;  // 0: Command Complete
    bool vendor_as_given = false;
};

// One completion as the tables write it. Key 0x65 is an answered command, 0x5E one that failed,
// and 0x69 one that is done as soon as it is written because no event will follow.
struct Done {
    uint16_t opcode;
    uint16_t key;
    uint16_t status;
    bool operator==(const Done &) const = default;
};

// Lets GoogleTest print a mismatch in the notation of the tables: opcode and key in hex, status in
// decimal.
std::ostream &operator<<(std::ostream &os, const Done &d) {
    return os << "{0x" << std::hex << d.opcode << ", 0x" << d.key << ", " << std::dec << d.status << "}";
}

// The vendor branch is tested first because such a row may also have an ev_index, which is passed
// on as it is, 0xFF included. The length travels in one byte, so parameters must not exceed 255
// bytes.
void post(const Post &p) {
    void *owner = reinterpret_cast<void *>(p.owner);
    if (p.vendor_as_given) {
        le::hci_command_send_vendor(owner, structure(p.params), p.opcode, p.ev_index, uint8_t(p.params.size()), 0);
    } else if (p.ev_index != 0) {
        le::hci_cmd_send_func(owner, structure(p.params), word_ev(p.opcode, uint8_t(p.params.size()), p.ev_index));
    } else {
        le::hci_cmd_send_func(owner, structure(p.params), word(p.opcode, uint8_t(p.params.size())));
    }
}

// Keeps the order of the completions, so comparing with a row's list checks the order in which
// commands ended as well as how they ended.
std::vector<Done> done_list() {
    std::vector<Done> out;
    for (const Seen &s : Recorder::get().completions()) out.push_back({s.opcode(), s.low(), s.status()});
    return out;
}

// Puts a status byte in front of the values: 0 and eight feature bytes make the nine bytes of a
// successful features answer.
[[gnu::noinline]] Bytes prefixed(uint8_t first, const Bytes &rest) {
    Bytes b;
    b.reserve(rest.size() + 1);
    b.push_back(first);
    for (uint8_t x : rest) b.push_back(x);
    return b;
}

// A successful Read Local Supported Commands answer listing these bits.
[[gnu::noinline]] Bytes supported_answer(std::initializer_list<uint16_t> bits) {
    // One status byte and 64 octets of mask, hence the offset of 1. Bit 210 is octet 26, bit 2, so
    // byte 27 gets 0x04. The largest bit that fits is 511; 512 would make at() throw.
    Bytes m(65, 0);
    for (uint16_t b : bits) m.at(1 + b / 8) |= uint8_t(1u << (b % 8));
    return m;
}

constexpr uint16_t kReadVersion = 0x1001;
constexpr uint16_t kSetAdvParams = 0x2006;
constexpr uint16_t kSetScanParams = 0x200B;
constexpr uint16_t kSetRandomAddress = 0x2005;
constexpr uint16_t kReadRemoteFeatures = 0x2016;
// A status of 0 followed by the eight value bytes that a successful version answer needs. With
// fewer the command ends with 30, as a later row shows.
const Bytes kVersion = {0, 9, 0, 0, 9, 0x5F, 0, 0, 0};
const Bytes kAdvParams(15, 0);
const Bytes kScanParams = {0, 0x10, 0, 0x10, 0, 0, 0};
const Bytes kRandom = {1, 2, 3, 4, 5, 0xC6};
const Bytes kHandle = {0x40, 0x00};

// One script: rules, commands posted, what is written before the step,
// the step, and what is written and completed at the end.
struct QueueCase {
    // The name is for failure messages only; the test's suffix is the row's index, because these
    // names have spaces and punctuation that a test name cannot have.
    const char *name;
    // For one opcode the rules are used in the order they are added: one limited by times(1)
    // answers the first command, and the rule after it takes over.
    std::function<void(ScriptedController &)> rules;
    std::vector<Post> posts;
    // Compared in full, order included. The later list of written opcodes starts from the first
    // command again, so it repeats these.
    std::vector<uint16_t> written_before;
    // May be null, for rows where only the timers or the later posts move things on.
    std::function<void(ScriptedController &)> step;
    bool expire;
    std::vector<Post> posts_after;
    std::vector<uint16_t> written;
    std::vector<Done> completions;
};

// A new controller starts with one credit. Rows that need several commands outstanding therefore
// send Read Local Version first, whose answer grants two or three; rows without it show what
// happens when a single credit is all there is.
const QueueCase kQueueCases[] = {
    {"different opcodes go out together on two credits",
     [](ScriptedController &c) {
         // The second argument is the credit count in the answer. With two credits both held
         // commands are on the wire before either is answered.
         c.on(kReadVersion).complete(kVersion, 2);
         c.on(kSetAdvParams).hold().complete({0});
         c.on(kSetScanParams).hold().complete({0});
     },
     {{kReadVersion}, {kSetAdvParams, kAdvParams}, {kSetScanParams, kScanParams}},
     {kReadVersion, kSetAdvParams, kSetScanParams},
     [](ScriptedController &c) { c.release(); },
     false,
     {},
     {kReadVersion, kSetAdvParams, kSetScanParams},
     {{kReadVersion, 0x65, 0}, {kSetAdvParams, 0x65, 0}, {kSetScanParams, 0x65, 0}}},
    {"the same opcode waits for the first",
     [](ScriptedController &c) {
         // Two credits are granted so that credits cannot be what stops the second Set Advertising
         // Parameters: it waits only because the first one of that opcode is unanswered.
         c.on(kReadVersion).complete(kVersion, 2);
         // Only the first command is held. Once released, the second one is written and meets the
         // next rule, which answers at once.
         c.on(kSetAdvParams).hold().complete({0}).times(1);
         c.on(kSetAdvParams).complete({0});
     },
     {{kReadVersion}, {kSetAdvParams, kAdvParams}, {kSetAdvParams, kAdvParams}},
     {kReadVersion, kSetAdvParams},
     [](ScriptedController &c) { c.release(); },
     false,
     {},
     {kReadVersion, kSetAdvParams, kSetAdvParams},
     {{kReadVersion, 0x65, 0}, {kSetAdvParams, 0x65, 0}, {kSetAdvParams, 0x65, 0}}},
    {"the same event index for the same owner waits, and what follows it",
     [](ScriptedController &c) { c.on(kReadRemoteFeatures).status(0, 3); },
     {{kReadRemoteFeatures, kHandle, 7, 0x44}, {kReadRemoteFeatures, kHandle, 7, 0x44}, {kSetScanParams, kScanParams}},
     {kReadRemoteFeatures},
     [](ScriptedController &c) {
         c.on(kSetScanParams).complete({0});
         // LE subevent 0x04 with status 0, handle 0x0040 and eight feature bytes. It ends the
         // first command, which frees the second one and the scan parameters behind it. No event
         // comes for the second, so it has no entry among the completions.
         c.inject_le(0x04, {0, 0x40, 0, 1, 2, 3, 4, 5, 6, 7, 8});
     },
     false,
     {},
     {kReadRemoteFeatures, kReadRemoteFeatures, kSetScanParams},
     {{kReadRemoteFeatures, 0x44, 0}, {kSetScanParams, 0x65, 0}}},
    {"nothing passes a Reset; commands sent before it end with 260, unsent ones follow in order",
     [](ScriptedController &c) {
         // Three credits cover the advertising command, the Reset and one more, so the scan
         // parameters stay back because of the Reset and not for want of a credit.
         c.on(kReadVersion).complete(kVersion, 3);
         // Left unanswered so that it is still outstanding when Reset completes. The host then
         // ends it with 260, and that completion comes before Reset's own.
         c.on(kSetAdvParams).silent();
         c.on(le::kOpReset).hold().complete({0});
         c.on(kSetScanParams).complete({0});
         c.on(kSetRandomAddress).complete({0});
     },
     {{kReadVersion},
      {kSetAdvParams, kAdvParams},
      {le::kOpReset},
      {kSetScanParams, kScanParams},
      {kSetRandomAddress, kRandom}},
     {kReadVersion, kSetAdvParams, le::kOpReset},
     [](ScriptedController &c) { c.release(); },
     false,
     {},
     {kReadVersion, kSetAdvParams, le::kOpReset, kSetScanParams, kSetRandomAddress},
     {{kReadVersion, 0x65, 0},
      {kSetAdvParams, 0x5E, 260},
      {le::kOpReset, 0x65, 0},
      {kSetScanParams, 0x65, 0},
      {kSetRandomAddress, 0x65, 0}}},
    {"silence ends the command with 258, gives the credit back and sends the next",
     [](ScriptedController &c) {
         // This command holds the only credit and no answer will return it. Its time-out has to,
         // or the scan parameters would never be written.
         c.on(kSetAdvParams).silent();
         c.on(kSetScanParams).complete({0});
     },
     {{kSetAdvParams, kAdvParams}, {kSetScanParams, kScanParams}},
     {kSetAdvParams},
     nullptr,
     true,
     {},
     {kSetAdvParams, kSetScanParams},
     {{kSetAdvParams, 0x5E, 258}, {kSetScanParams, 0x65, 0}}},
    {"a non-zero Command Status ends the command; a second status meets the next command of that opcode",
     [](ScriptedController &c) {
         // The two commands have different owners, 1 and 2, so both may be outstanding. The first
         // is accepted and then waits for an event that does not come, so it ends only when the
         // timers expire, with 258. The refusal 0x0C must go to the second, which has not had its
         // status yet, and therefore completes first.
         c.on(kReadRemoteFeatures).status(0, 2).times(1);
         c.on(kReadRemoteFeatures).status(0x0C, 2);
     },
     {{kReadRemoteFeatures, kHandle, 1, 0x44}, {kReadRemoteFeatures, kHandle, 2, 0x44}},
     {kReadRemoteFeatures, kReadRemoteFeatures},
     nullptr,
     true,
     {},
     {kReadRemoteFeatures, kReadRemoteFeatures},
     {{kReadRemoteFeatures, 0x5E, 0x0C}, {kReadRemoteFeatures, 0x5E, 258}}},
    {"a Command Complete nothing waits for only sets the credits",
     [](ScriptedController &c) {
         c.on(kSetAdvParams).silent();
         c.on(kSetScanParams).complete({0});
     },
     {{kSetAdvParams, kAdvParams}, {kSetScanParams, kScanParams}},
     {kSetAdvParams},
     [](ScriptedController &c) {
         // An answer to Read BD_ADDR, which nobody sent, with two credits. It completes no
         // command, but the credits let the scan parameters go while the advertising command is
         // still waiting.
         c.inject(le_sim::command_complete(le::kOpReadBdAddr, {0, 1, 2, 3, 4, 5, 6}, 2));
     },
     false,
     {},
     {kSetAdvParams, kSetScanParams},
     {{kSetScanParams, 0x65, 0}}},
    {"a Command Complete without return parameters gives 30; status 11 with data counts as success",
     [](ScriptedController &c) {
         // An event with credits and opcode but not even a status byte. The host has no status to
         // pass on and reports 30 in its place.
         c.on(kSetAdvParams).raw(le_sim::command_complete(kSetAdvParams, {}));
         c.on(kSetScanParams).complete({11});
     },
     {{kSetAdvParams, kAdvParams}, {kSetScanParams, kScanParams}},
     {kSetAdvParams, kSetScanParams},
     nullptr,
     false,
     {},
     {kSetAdvParams, kSetScanParams},
     {{kSetAdvParams, 0x5E, 30}, {kSetScanParams, 0x65, 11}}},
    {"a success without the values of its layout ends with 30, as an answer without return parameters",
     [](ScriptedController &c) {
         // The version without the seven bytes that should follow it. The buffer-size answer below
         // stops after the first length, two bytes of seven. Both have status 0, and yet both end
         // as failures.
         c.on(kReadVersion).complete({0x00, 0x09});
         c.on(le::kOpReadBufferSize).complete({0x00, 0xFD, 0x03});
     },
     {{kReadVersion}, {le::kOpReadBufferSize}},
     {kReadVersion, le::kOpReadBufferSize},
     nullptr,
     false,
     {},
     {kReadVersion, le::kOpReadBufferSize},
     {{kReadVersion, 0x5E, 30}, {le::kOpReadBufferSize, 0x5E, 30}}},
    {"Host Number Of Completed Packets and a vendor command without event go out without a credit",
     [](ScriptedController &c) {
         // Takes the only credit and keeps it, so whatever is written after it went out without
         // one.
         c.on(kSetAdvParams).silent();
         c.on(le::kOpHostNumberOfCompletedPackets);
         c.on(0xFC10);
     },
     {{kSetAdvParams, kAdvParams},
      {le::kOpHostNumberOfCompletedPackets, {1, 0, 0x40, 0, 1, 0}},
      {0xFC10, {1, 2}, 0, 0xFF, true}},
     {kSetAdvParams, le::kOpHostNumberOfCompletedPackets, 0xFC10},
     nullptr,
     false,
     {},
     {kSetAdvParams, le::kOpHostNumberOfCompletedPackets, 0xFC10},
     {{le::kOpHostNumberOfCompletedPackets, 0x69, 0}, {0xFC10, 0x69, 0}}},
    {"a vendor command completed by its vendor event gives its one credit back",
     [](ScriptedController &c) {
         // The two credits go to the vendor command and the advertising parameters, which leaves
         // two commands waiting.
         c.on(kReadVersion).complete(kVersion, 2);
         // No Command Complete comes for it; the injected vendor event ends it. That returns one
         // credit, so the scan parameters go and the random address still waits. The row sees this
         // from the packets, as the vendor command has no entry among the completions.
         c.on(0xFC30).silent();
         c.on(kSetAdvParams).silent();
         c.on(kSetScanParams).silent();
         c.on(kSetRandomAddress).silent();
     },
     {{kReadVersion},
      {0xFC30, {1}, 0, le::kEvVendor, true},
      {kSetAdvParams, kAdvParams},
      {kSetScanParams, kScanParams},
      {kSetRandomAddress, kRandom}},
     {kReadVersion, 0xFC30, kSetAdvParams},
     [](ScriptedController &c) { c.inject_event(0xFF, {0x02, 0x30, 0x00}); },
     false,
     {},
     {kReadVersion, 0xFC30, kSetAdvParams, kSetScanParams},
     {{kReadVersion, 0x65, 0}}},
    // The first byte of a vendor command's return parameters is the
    // vendor's: the owner gets them whole as a success and reads them.
    {"a vendor Command Complete completes with its return parameters whatever their first byte",
     [](ScriptedController &c) { c.on(0xFC31).complete({0x01, 0xAA}); },
     {{0xFC31, {1}, 0, 0x0D, true}},
     {0xFC31},
     nullptr,
     false,
     {},
     {0xFC31},
     {{0xFC31, 0x65, 0x01}}},
    {"a command the codec refuses is not written; its timer ends it with 258 and the next goes",
     [](ScriptedController &c) { c.on(kSetScanParams).complete({0}); },
     {{0x2039, {1}}, {kSetScanParams, kScanParams}},  // Extended Advertising Enable: its head is 2 bytes
     {},
     nullptr,
     true,
     {},
     {kSetScanParams},
     {{0x2039, 0x5E, 258}, {kSetScanParams, 0x65, 0}}},
    {"after the supported commands, unlisted commands end with 1: queued ones before sending, new ones at once",
     [](ScriptedController &c) {
         // Only LE Set Scan Parameters (octet 26 bit 2) is listed.
         c.on(le::kOpReadLocalSupportedCommands).hold().complete(supported_answer({210})).times(1);
         // Answers the second request, made after the step. It is not held, because no release
         // follows at that point.
         c.on(le::kOpReadLocalSupportedCommands).complete(supported_answer({210}));
         c.on(kSetScanParams).complete({0});
         c.on(0xFC20).complete({0});
     },
     {{le::kOpReadLocalSupportedCommands}, {kSetAdvParams, kAdvParams}, {kSetScanParams, kScanParams}},
     {le::kOpReadLocalSupportedCommands},
     [](ScriptedController &c) { c.release(); },
     false,
     {{kSetAdvParams, kAdvParams}, {le::kOpReadLocalSupportedCommands}, {0xFC20, {1}, 0, 0x0D, true}},
     {le::kOpReadLocalSupportedCommands, kSetScanParams, le::kOpReadLocalSupportedCommands, 0xFC20},
     {{kSetAdvParams, 0x5E, 1},  // ended by the answer's row, before the answer reaches the recorder
      {le::kOpReadLocalSupportedCommands, 0x65, 0},
      {kSetScanParams, 0x65, 0},
      {kSetAdvParams, 0x5E, 1},
      {le::kOpReadLocalSupportedCommands, 0x65, 0},
      {0xFC20, 0x65, 0}}},
};

void PrintTo(const QueueCase &c, std::ostream *os) { *os << c.name; }

class QueueTest : public LeHostTest, public ::testing::WithParamInterface<QueueCase> {};

// Runs one row: rules, posts, a first look at the wire, the step, the expired timers, the later
// posts, then the final comparison. Each settle lets the host and the controller finish, so that
// the lists are complete when they are compared.
TEST_P(QueueTest, Script) {
    const QueueCase &c = GetParam();
    // The rules must be in place before the first post, since the controller may answer as soon as
    // a command is written.
    c.rules(ctrl);
    for (const Post &p : c.posts) post(p);
    settle();
    EXPECT_EQ(ctrl.written_opcodes(), c.written_before) << "before the step";
    if (c.step) c.step(ctrl);
    settle();
    // Comes after the step has settled, so only commands that are still waiting by then run out.
    if (c.expire) expire_timers();
    for (const Post &p : c.posts_after) post(p);
    settle();
    EXPECT_EQ(ctrl.written_opcodes(), c.written);
    EXPECT_EQ(done_list(), c.completions);
    // Read Local Supported Commands and vendor opcodes pass whatever the mask.
    on_stack([&] {
        EXPECT_TRUE(le::hci_command_supported(local(), le::kOpReadLocalSupportedCommands));
        EXPECT_TRUE(le::hci_command_supported(local(), 0xFC20));
    });
}

INSTANTIATE_TEST_SUITE_P(Queue, QueueTest, ::testing::ValuesIn(kQueueCases),
                         [](const ::testing::TestParamInfo<QueueCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// After a Command Status 0 the command's timer becomes "HCIERTX" with the
// opcode's period.
struct PeriodCase {
    // One command that is accepted with Command Status 0, and the period its timer must have
    // afterwards, in milliseconds. The plen field is the number of zero bytes posted as
    // parameters.
    uint16_t opcode;
    size_t plen;
    uint8_t ev_index;
    uint32_t period_ms;
};
// All parameters are zero, so these are the periods for commands whose own time-out fields are 0.
// They run from 500 ms for an encryption without a link to 60500 ms for a periodic sync.
const PeriodCase kPeriods[] = {
    {le::kOpLeCreateConnection, 26, 0x41, 10000},
    {le::kOpLePeriodicAdvertisingCreateSync, 16, 0x4E, 60500},
    {le::kOpLeEnableEncryption, 28, 0x07, 500},  // no link with that handle
    {kSetAdvParams, 16, 0, 10500},
};

TEST_F(LeHostTest, CommandStatusRestartsTheTimerWithTheOpcodesPeriod) {
    for (const PeriodCase &c : kPeriods) {
        ctrl.on(c.opcode).status(0);
        Post p{c.opcode, Bytes(c.plen, 0), 0, c.ev_index};
        post(p);
        settle();
        uint32_t period = 0;
        on_stack([&] {
            // The node belongs to the host, so it is looked up, read and removed within one
            // on_stack call. A failed assertion leaves only the lambda; the period then stays 0
            // and the comparison below fails as well.
            hci_command_node_t *node = le::hci_command_find_by_op_code(local(), c.opcode);
            ASSERT_NE(node, nullptr);
            ASSERT_NE(node->timer, nullptr);
            EXPECT_EQ(node->status_seen, 1);
            period = node->timer->timeout;
            // Ends it, so that the next row's command goes.
            le::hci_command_remove(local(), node, nullptr, 0, 0x0C, le::kKeyCommandError);
        });
        EXPECT_EQ(period, c.period_ms) << std::hex << c.opcode;
    }
}

// The same time-outs on real stack timers, scaled down.
class RealTimerTest : public LeHostTest {
 protected:
    RealTimerTest() {
        // Hands the time-outs back to the stack's own timers, so these tests must wait for
        // completions and cannot expire timers by hand.
        manual_timers_ = false;
        stack_timer_set_time_scale(10);
    }
    // The scale is a setting of the stack and not of this object, so it goes back to 1 for the
    // tests that follow.
    ~RealTimerTest() override { stack_timer_set_time_scale(1); }
};

TEST_F(RealTimerTest, SilenceAndStatusPeriodsEndOnTheirOwnTimers) {
    // Keeps the only credit until its timer ends it. That fixes the first completion; the two
    // other commands can be written only afterwards.
    ctrl.on(kSetAdvParams).silent();
    // Accepted, but the event that would end it is never sent, so its second timer, the one
    // started by the status, ends it with 258.
    ctrl.on(kReadRemoteFeatures).status(0);
    ctrl.on(kSetScanParams).complete({0});
    send(kSetAdvParams, kAdvParams);
    post({kReadRemoteFeatures, kHandle, 1, 0x44});
    send(kSetScanParams, kScanParams);
    ASSERT_TRUE(Recorder::get().wait_completions(3));
    settle();
    // The silent command ends first (nothing else can go before); the
    // other two in whatever order a loaded machine gives.
    std::vector<Done> done = done_list();
    // Stops here on a wrong count, because the lines below index the list and step past its first
    // element.
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[0], (Done{kSetAdvParams, 0x5E, 258}));
    auto rest = std::vector<Done>(done.begin() + 1, done.end());
    // Sorting by opcode removes the dependence on timing: 0x200B comes before 0x2016 whichever of
    // them ended first.
    std::sort(rest.begin(), rest.end(), [](const Done &a, const Done &b) { return a.opcode < b.opcode; });
    EXPECT_EQ(rest, (std::vector<Done>{{kSetScanParams, 0x65, 0}, {kReadRemoteFeatures, 0x5E, 258}}));
}

// ---- queues and owners ----

struct QueueDone {
    // The callback and the test body run on different threads, so the list is only touched with
    // this lock held.
    std::mutex mu;
    std::vector<std::pair<uintptr_t, uint16_t>> calls;  // owner, status
};
QueueDone &queue_done() {
    // Allocated once and never freed, so it still exists if a callback arrives while the process
    // is ending.
    static auto *q = new QueueDone;
    return *q;
}
void on_queue_done(void *, void *owner, void *record, uint32_t length) {
    // Stays 0xFFFF when the completion has no record or one shorter than four bytes, which keeps a
    // missing record apart from a status of 0. Otherwise the status is the first two bytes, copied
    // because the record need not be aligned.
    uint16_t status = 0xFFFF;
    if (record != nullptr && length >= 4) std::memcpy(&status, record, 2);
    std::lock_guard<std::mutex> l(queue_done().mu);
    queue_done().calls.push_back({reinterpret_cast<uintptr_t>(owner), status});
}
// Returns a copy made under the lock, so the comparison does not race with a later callback.
std::vector<std::pair<uintptr_t, uint16_t>> queue_calls() {
    std::lock_guard<std::mutex> l(queue_done().mu);
    return queue_done().calls;
}

TEST_F(LeHostTest, QueueCompletionMovesToTheOwnersLastCommand) {
    void *owner = reinterpret_cast<void *>(0x51);
    // Both answers wait for a release, so the owner's next command is with
    // the host before the queue's last one is answered, however the threads
    // run.
    ctrl.on(kSetAdvParams).hold().complete({0});
    ctrl.on(kSetScanParams).hold().complete({0});
    // A single command of the same owner queued behind the queue.
    le::hci_command_queue_t *q = le::hci_commandl2_new_queue(on_queue_done, owner, 0);
    // A node made for a queue belongs to it and is sent with it. Its parameters are attached
    // separately, on the next line, and must be there before the queue is sent.
    hci_command_node_t *n1 = le::hci_commandl2_new_node(q, word(kSetAdvParams, 16));
    n1->params = structure(Bytes(16, 0));
    le::hci_commandl2_send_queue(q);
    // Same owner, but not part of the queue. This is the command the queue's completion moves to:
    // the callback comes after its answer, once, with status 0.
    le::hci_cmd_send_func(owner, structure(Bytes(8, 0)), word(kSetScanParams, 8));
    settle();
    ASSERT_EQ(ctrl.written_opcodes().back(), kSetAdvParams);
    ctrl.release();
    ASSERT_TRUE(Recorder::get().wait_completions(1));
    settle();
    ASSERT_EQ(ctrl.written_opcodes().back(), kSetScanParams);
    // The queue's last command completed while the owner's next one waits:
    // the completion moved on.
    EXPECT_TRUE(queue_calls().empty());
    ctrl.release();
    ASSERT_TRUE(Recorder::get().wait_completions(2));
    settle();
    EXPECT_EQ(queue_calls(), (std::vector<std::pair<uintptr_t, uint16_t>>{{0x51, 0}}));
}

TEST_F(LeHostTest, EmptyQueueEndsTheOwnersCommandsWith259) {
    void *owner = reinterpret_cast<void *>(0x52);
    ctrl.on(kSetAdvParams).silent();
    le::hci_cmd_send_func(owner, structure(Bytes(16, 0)), word(kSetAdvParams, 16));
    le::hci_cmd_send_func(owner, structure(Bytes(8, 0)), word(kSetScanParams, 8));
    settle();
    // The queue has no node, so sending it writes nothing and ends both commands of this owner,
    // the one on the wire and the one still waiting for a credit.
    le::hci_commandl2_send_queue(le::hci_commandl2_new_queue(on_queue_done, owner, 0));
    settle();
    EXPECT_EQ(done_list(), (std::vector<Done>{{kSetAdvParams, 0x5E, 259}, {kSetScanParams, 0x5E, 259}}));
    // The second command was ended while it was still unsent, so the credit that came back did not
    // put it on the wire.
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{kSetAdvParams}));
}

TEST_F(LeHostTest, RemoveByContextEndsSentAndUnsentCommands) {
    void *owner = reinterpret_cast<void *>(0x53);
    ctrl.on(kSetAdvParams).silent();
    le::hci_cmd_send_func(owner, structure(Bytes(16, 0)), word(kSetAdvParams, 16));
    le::hci_cmd_send_func(owner, structure(Bytes(8, 0)), word(kSetScanParams, 8));
    settle();
    // The status is the caller's choice and reaches both completions unchanged, whether the
    // command had been written or not.
    on_stack([&] { le::hci_command_remove_by_context(local(), owner, 0x16); });
    settle();
    EXPECT_EQ(done_list(), (std::vector<Done>{{kSetAdvParams, 0x5E, 0x16}, {kSetScanParams, 0x5E, 0x16}}));
    on_stack([&] {
        // Both the list and the pointer to the next unsent command must be empty; a stale pointer
        // would lead the next send to a removed node.
        EXPECT_EQ(local()->commands.first, nullptr);
        EXPECT_EQ(local()->pending, nullptr);
    });
}

// Brings up the host without registering a transport, so there is no controller record until a
// test registers one itself.
class NoControllerTest : public LeHostTest {
 protected:
    NoControllerTest() { register_transport_ = false; }
};

TEST_F(NoControllerTest, QueueWithoutControllerGives259ToItsFunctionAnd260ToItsNodes) {
    void *owner = reinterpret_cast<void *>(0x54);
    le::hci_command_queue_t *q = le::hci_commandl2_new_queue(on_queue_done, owner, 0);
    le::hci_commandl2_new_node(q, word(le::kOpReset));
    le::hci_commandl2_new_node(q, word(kReadVersion));
    // Two different statuses come out of this one call: the queue's function hears that the queue
    // was refused, 259, and each node ends as removed locally, 260. A single command sent without
    // a controller also gets 260.
    le::hci_commandl2_send_queue(q);
    send(kSetScanParams, kScanParams, owner);
    // An empty task: once it has run, whatever was posted to the stack before it has been handled.
    ASSERT_TRUE(on_stack([] {}));
    EXPECT_EQ(queue_calls(), (std::vector<std::pair<uintptr_t, uint16_t>>{{0x54, 259}}));
    EXPECT_EQ(done_list(),
              (std::vector<Done>{{le::kOpReset, 0x5E, 260}, {kReadVersion, 0x5E, 260}, {kSetScanParams, 0x5E, 260}}));
    for (const Seen &s : Recorder::get().completions()) EXPECT_EQ(s.owner, owner);
}

// ---- the supported-commands runs ----

TEST(SupportedCommands, FirstRunsAndTheBitsOfTheCommandsTheHostSends) {
    EXPECT_EQ(le::hci_table_supportcmdgap_size, 77u);
    const le::hci_support_run_t first[] = {{0, 0x0401}, {15, 0x0411}, {16, 0x0413}, {17, 0x0415}};
    // A run pairs a first bit with a first opcode, and the following bits stand for the following
    // opcodes. 0x0406 falls in the run that starts at bit 0 with 0x0401, so its bit is 0x0406 -
    // 0x0401 = 5.
    for (size_t i = 0; i < std::size(first); ++i) {
        EXPECT_EQ(le::hci_table_supportcmdgap[i].first_bit, first[i].first_bit);
        EXPECT_EQ(le::hci_table_supportcmdgap[i].first_opcode, first[i].first_opcode);
    }
    // octet * 8 + bit of the Supported_Commands mask.
    const std::map<uint16_t, uint16_t> bits = {
        {0x0406, 5},   {0x041D, 23},  {0x0C01, 46},  {0x0C03, 47},  {0x0C31, 85},  {0x0C33, 86},  {0x0C35, 87},
        {0x0C63, 178}, {0x0C6D, 198}, {0x1001, 115}, {0x1003, 117}, {0x1005, 119}, {0x1009, 121}, {0x1405, 125},
        {0x2001, 200}, {0x2002, 201}, {0x2003, 202}, {0x2005, 204}, {0x2006, 205}, {0x2007, 206}, {0x2008, 207},
        {0x2009, 208}, {0x200A, 209}, {0x200B, 210}, {0x200C, 211}, {0x200D, 212}, {0x200E, 213}, {0x200F, 214},
        {0x2010, 215}, {0x2011, 216}, {0x2012, 217}, {0x2013, 218}, {0x2016, 221}, {0x2017, 222}, {0x2018, 223},
        {0x2019, 224}, {0x201A, 225}, {0x201B, 226}, {0x201C, 227}, {0x2020, 268}, {0x2021, 269}, {0x2022, 270},
        {0x2024, 272}, {0x2025, 273}, {0x2026, 274}, {0x2027, 275}, {0x2028, 276}, {0x2029, 277}, {0x202A, 278},
        {0x202D, 281}, {0x202E, 282}, {0x2031, 285}, {0x2032, 286}, {0x2035, 289}, {0x2036, 290}, {0x2037, 291},
        {0x2038, 292}, {0x2039, 293}, {0x203A, 294}, {0x203B, 295}, {0x203C, 296}, {0x2041, 301}, {0x2042, 302},
        {0x2043, 303}, {0x2044, 304}, {0x2045, 305}, {0x204A, 310}, {0x204E, 314}, {0x0428, 131}, {0x042B, 151},
        {0x0434, 163}, {0x100C, 331},
    };
    for (const auto &[opcode, bit] : bits) EXPECT_EQ(le::hci_support_bit(opcode), bit) << std::hex << opcode;
    EXPECT_EQ(le::hci_support_bit(0x0421), 26);  // a reserved bit of a run: never set by a controller
    // 0x3000 gets 511, bit 7 of octet 63 and so the last bit of the mask, which keeps the octet
    // index in range for any code that looks it up.
    EXPECT_EQ(le::hci_support_bit(0x3000), 511);
}

// ---- rewriting before sending ----

struct RewriteCase {
    // Describes a controller by its feature answers, a command as the host posts it, and the
    // parameter bytes that must reach the wire once the sending step has fitted them to that
    // controller.
    const char *name;
    Bytes lmp;  // page 0 as Read Local Supported Features answers it (empty: not asked)
    Bytes le;   // LE features as LE Read Local Supported Features answers it (empty: not asked)
    // Sets a page 2 feature bit directly in the record, as the feature answers of a row only
    // describe page 0.
    bool ping_page2;
    uint16_t opcode;
    // In the host's structure layout, which can be longer than the wire form: Disconnect is posted
    // with four bytes and written with three.
    Bytes params;
    bool as_given;
    Bytes wire;  // parameters as written
};

// Eight zero bytes are not the same as an empty list: here the controller is asked and says it
// supports nothing, while an empty list leaves the record with its start values.
const Bytes kNoFeatures(8, 0);
// Octet 4, bit 6 is feature bit 38, LE supported by the controller. The event-mask rows differ
// only in this bit: with it some events stay enabled, without it the whole mask becomes zero.
const Bytes kLeHost = {0, 0, 0, 0, 0x40, 0, 0, 0};
const Bytes kAdvData = [] {
    Bytes b(32, 0);
    // The number of bytes in use, followed by one advertising structure: length 2, type, one byte
    // of data. The rest of the 31 bytes is padding.
    b[0] = 3;
    b[1] = 2;
    b[2] = 0x01;  // Flags
    b[3] = 0x02;
    return b;
}();
Bytes with_flags(uint8_t flags) {
    Bytes b = kAdvData;
    b[3] = flags;
    return b;
}
// The layout and length are the same, but the first structure is not of type Flags, so the byte
// after it must reach the wire untouched.
Bytes adv_without_flags() {
    Bytes b = kAdvData;
    b[2] = 0x09;  // a name first
    b[3] = 0x41;
    return b;
}

// With the extension, 300 octets are cut to 251 and 10 raised to 27; without it the length is 27.
// The time of 20000 microseconds is cut to what the features allow: 0x4290 = 17040 with extension
// and Coded, 0x0848 = 2120 with the extension alone, 0x0A90 = 2704 with Coded alone, 0x0148 = 328
// with neither. The PHY mask 7 becomes 1 without 2M and Coded, 3 with 2M, and stays 7 with both.
const RewriteCase kRewrites[] = {
    {"event mask with LE", kLeHost, {}, false, 0x0C01, Bytes(8, 0xFF), false, {0x90, 0x88, 0, 0x02, 0, 0x80, 0, 0x20}},
    {"event mask without LE", kNoFeatures, {}, false, 0x0C01, Bytes(8, 0xFF), false, Bytes(8, 0)},
    {"page 2 with LE Ping",
     kNoFeatures,
     {0x10, 0, 0, 0, 0, 0, 0, 0},
     false,
     0x0C63,
     {0, 0, 0x80, 0, 0, 0, 0, 0},
     false,
     {0, 0, 0x80, 0, 0, 0, 0, 0}},
    {"page 2 with Ping",
     kNoFeatures,
     kNoFeatures,
     true,
     0x0C63,
     {0, 0, 0x80, 0, 0, 0, 0, 0},
     false,
     {0, 0, 0x80, 0, 0, 0, 0, 0}},
    {"page 2 without either", kNoFeatures, kNoFeatures, false, 0x0C63, {0, 0, 0x80, 0, 0, 0, 0, 0}, false, Bytes(8, 0)},
    {"LE event mask with 2M",
     {},
     {0, 0x01, 0, 0, 0, 0, 0, 0},
     false,
     0x2001,
     Bytes(8, 0),
     false,
     {0, 0x08, 0, 0, 0, 0, 0, 0}},
    {"LE event mask with Coded",
     {},
     {0, 0x08, 0, 0, 0, 0, 0, 0},
     false,
     0x2001,
     Bytes(8, 0),
     false,
     {0, 0x08, 0, 0, 0, 0, 0, 0}},
    {"LE event mask with neither", {}, kNoFeatures, false, 0x2001, Bytes(8, 0), false, Bytes(8, 0)},
    {"advertising flags follow the controller",
     {0, 0, 0, 0, 0x20, 0, 0x02, 0},
     {},
     false,
     0x2008,
     kAdvData,
     false,
     with_flags(0x1E)},
    {"advertising flags cleared", kNoFeatures, {}, false, 0x2008, with_flags(0x1E), false, with_flags(0x02)},
    {"advertising data without flags first",
     kNoFeatures,
     {},
     false,
     0x2008,
     adv_without_flags(),
     false,
     adv_without_flags()},
    {"data length with extension and Coded",
     {},
     {0x20, 0x08, 0, 0, 0, 0, 0, 0},
     false,
     0x2022,
     {0x40, 0, 0x2C, 0x01, 0x20, 0x4E},
     false,
     {0x40, 0, 0xFB, 0, 0x90, 0x42}},
    {"data length with extension",
     {},
     {0x20, 0, 0, 0, 0, 0, 0, 0},
     false,
     0x2022,
     {0x40, 0, 10, 0, 0x20, 0x4E},
     false,
     {0x40, 0, 27, 0, 0x48, 0x08}},
    {"data length without extension, Coded",
     {},
     {0, 0x08, 0, 0, 0, 0, 0, 0},
     false,
     0x2022,
     {0x40, 0, 0xFB, 0, 0x20, 0x4E},
     false,
     {0x40, 0, 27, 0, 0x90, 0x0A}},
    {"suggested data length without either",
     {},
     kNoFeatures,
     false,
     0x2024,
     {0xFB, 0, 0x20, 0x4E},
     false,
     {27, 0, 0x48, 0x01}},
    {"default PHY without 2M and Coded", {}, kNoFeatures, false, 0x2031, {0, 7, 7}, false, {0, 1, 1}},
    {"default PHY with 2M", {}, {0, 0x01, 0, 0, 0, 0, 0, 0}, false, 0x2031, {0, 7, 7}, false, {0, 3, 3}},
    {"set PHY with 2M: options cleared",
     {},
     {0, 0x01, 0, 0, 0, 0, 0, 0},
     false,
     0x2032,
     {0x40, 0, 0, 7, 7, 0, 2, 0},
     false,
     {0x40, 0, 0, 3, 3, 0, 0}},
    {"set PHY with 2M and Coded",
     {},
     {0, 0x09, 0, 0, 0, 0, 0, 0},
     false,
     0x2032,
     {0x40, 0, 0, 7, 7, 0, 2, 0},
     false,
     {0x40, 0, 0, 7, 7, 2, 0}},
    {"disconnect of 0xFFFF without a link", {}, {}, false, 0x0406, {0xFF, 0xFF, 0x13, 0}, false, {0xFF, 0xFF, 0x13}},
    {"sent as given", kLeHost, {}, false, 0x0C01, Bytes(8, 0xFF), true, Bytes(8, 0xFF)},
};

class RewriteTest : public LeHostTest, public ::testing::WithParamInterface<RewriteCase> {};
void PrintTo(const RewriteCase &c, std::ostream *os) { *os << c.name; }

// First lets the host learn the row's features through ordinary commands, then sends the command
// under test and compares the last packet. The last one is taken because the feature reads stand
// before it on the wire.
TEST_P(RewriteTest, BytesOnTheWire) {
    const RewriteCase &c = GetParam();
    if (!c.lmp.empty()) {
        ctrl.on(le::kOpReadLocalSupportedFeatures).complete(prefixed(0, c.lmp));
        send(le::kOpReadLocalSupportedFeatures);
    }
    if (!c.le.empty()) {
        ctrl.on(le::kOpLeReadLocalSupportedFeatures).complete(prefixed(0, c.le));
        send(le::kOpLeReadLocalSupportedFeatures);
    }
    settle();
    // Octet 17 is the second octet of page 2, as a page has eight. The bit is set after the
    // settle, when the feature answers have already been handled.
    if (c.ping_page2) on_stack([&] { local()->lmp_features[17] |= 0x02; });
    ctrl.on(c.opcode).complete({0});
    if (c.as_given) {
        // The same opcode and bytes by the vendor path, which skips the rewriting: the event mask
        // of eight 0xFF bytes arrives as it was given.
        le::hci_command_send_vendor(nullptr, structure(c.params), c.opcode, 0x0D, uint8_t(c.params.size()), 0);
    } else {
        send(c.opcode, c.params);
    }
    settle();
    const auto w = ctrl.written();
    ASSERT_FALSE(w.empty());
    const Bytes &last = w.back();
    ASSERT_GE(last.size(), 4u);
    EXPECT_EQ(uint16_t(last[1] | (last[2] << 8)), c.opcode);
    // Skips the four header bytes: packet type, two of opcode and the length. The comparison
    // therefore also checks how many parameter bytes were written.
    EXPECT_EQ(Bytes(last.begin() + 4, last.end()), c.wire);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, RewriteTest, ::testing::ValuesIn(kRewrites),
                         [](const ::testing::TestParamInfo<RewriteCase> &info) {
                             return "case" + std::to_string(info.index);
                         });

// ---- rows of the core tables ----

TEST_F(LeHostTest, TimedOutCreateConnectionWithoutLinkSendsCancel) {
    // Status 0 means accepted, so the command now waits for a connection event. Only in that state
    // does its time-out leave something in the controller to cancel.
    ctrl.on(le::kOpLeCreateConnection).status(0);
    ctrl.on(le::kOpLeCreateConnectionCancel).complete({0});
    post({le::kOpLeCreateConnection, Bytes(26, 0), 0, 0x41});
    settle();
    expire_timers();
    EXPECT_EQ(ctrl.written_opcodes(),
              (std::vector<uint16_t>{le::kOpLeCreateConnection, le::kOpLeCreateConnectionCancel}));
    // The connection attempt is reported as timed out first, and the cancel that the host sent by
    // itself then completes like any other command.
    EXPECT_EQ(done_list(),
              (std::vector<Done>{{le::kOpLeCreateConnection, 0x5E, 258}, {le::kOpLeCreateConnectionCancel, 0x65, 0}}));
}

TEST_F(LeHostTest, TimedOutPeriodicSyncSendsItsCancel) {
    ctrl.on(le::kOpLePeriodicAdvertisingCreateSync).status(0);
    ctrl.on(le::kOpLePeriodicAdvertisingCreateSyncCancel).complete({0});
    // Event index 0x4E stands for the event that would end this command. None is sent, so the
    // accepted command is still waiting when the timers expire.
    post({le::kOpLePeriodicAdvertisingCreateSync, Bytes(16, 0), 0, 0x4E});
    settle();
    expire_timers();
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{le::kOpLePeriodicAdvertisingCreateSync,
                                                             le::kOpLePeriodicAdvertisingCreateSyncCancel}));
}

TEST_F(LeHostTest, HardwareErrorEndsEveryQueuedCommandAndKeepsTheController) {
    ctrl.on(kSetAdvParams).silent();
    send(kSetAdvParams, kAdvParams);
    send(kSetScanParams, kScanParams);
    settle();
    ctrl.inject_event(0x10, {0x01});
    settle();
    // The written command and the one still waiting for a credit both end with 3, and the second
    // is never written.
    EXPECT_EQ(done_list(), (std::vector<Done>{{kSetAdvParams, 0x5E, 3}, {kSetScanParams, 0x5E, 3}}));
    ctrl.on(kSetRandomAddress).complete({0});
    // The record outlives the error with a usable credit, so a command posted afterwards goes out
    // and can be answered.
    send(kSetRandomAddress, kRandom);
    settle();
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{kSetAdvParams, kSetRandomAddress}));
    on_stack([&] { EXPECT_NE(local(), nullptr); });
}

// A vendor event that completes no command grants no credit: with one
// credit granted and one command outstanding, nothing more is written until
// the controller answers.
TEST_F(LeHostTest, UnsolicitedVendorEventsGiveNoCredit) {
    ctrl.on(kSetAdvParams).silent();
    ctrl.on(kSetScanParams).silent();
    send(kSetAdvParams, kAdvParams);
    send(kSetScanParams, kScanParams);
    settle();
    ctrl.inject_event(0xFF, {0x01, 0xC7});
    settle();
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{kSetAdvParams}));
    // One event could go unnoticed where a count creeps up, so many are sent: neither the free
    // credits nor the granted ones may have moved.
    for (int i = 0; i < 300; ++i) ctrl.inject_event(0xFF, {0x01, 0xC7});
    settle();
    on_stack([&] {
        EXPECT_EQ(local()->credits, 0);
        EXPECT_EQ(local()->credits_granted, 1);
    });
    // The queue moves on the controller's own answers.
    ctrl.on(kSetRandomAddress).complete({0});
    send(kSetRandomAddress, kRandom);
    // Answers the first command with one credit. That credit goes to the scan parameters, which
    // have waited longest; the random address needs the next answer.
    ctrl.inject(le_sim::command_complete(kSetAdvParams, {0}));
    settle();
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{kSetAdvParams, kSetScanParams}));
    ctrl.inject(le_sim::command_complete(kSetScanParams, {0}));
    settle();
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{kSetAdvParams, kSetScanParams, kSetRandomAddress}));
}

TEST_F(LeHostTest, LocalInformationEmergencySendsAndExtensionAccessors) {
    on_stack([&] {
        local()->public_addr = bt_addr_t{{1, 2, 3, 4, 5, 6}, 0, 1};
        local()->hci_version = 9;
        le::hci_data_mp_add_core(100);
    });
    // The result is a separate block with a copy of the record's values, and the caller has to
    // free it.
    le::hci_local_info_t *info = le::hci_info_read_local(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->public_addr.addr[5], 6);
    EXPECT_EQ(info->byte_counters[0], 100u);
    EXPECT_EQ(info->hci_version, 9);
    btos_free(info);
    // Sent at once, past a silent command that holds the only credit.
    ctrl.on(kSetAdvParams).silent();
    ctrl.on(le::kOpDisconnect);
    send(kSetAdvParams, kAdvParams);
    settle();
    on_stack([&] {
        // Writes the packet directly, without a credit and without a place in the queue: the
        // silent command is still the head of the list afterwards, and nothing is pending.
        le::hci_command_send_emergency(local(), structure({0x40, 0, 0x13, 0}), word(le::kOpDisconnect, 4));
        EXPECT_EQ(*le::hci_get_command_number_core(), 0);
        EXPECT_EQ(le::hci_get_command_list_head_core()->opcode, kSetAdvParams);
        EXPECT_EQ(le::hci_get_pend_command_core(), nullptr);
    });
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{kSetAdvParams, le::kOpDisconnect}));
    // Type 01, opcode 0x0406 low byte first, length 3, handle 0x0040 and reason 0x13. The fourth
    // byte of the structure is not written.
    EXPECT_EQ(ctrl.written().back(), (Bytes{0x01, 0x06, 0x04, 0x03, 0x40, 0x00, 0x13}));
    void *par = le::pack_hci_par(7, 8);
    EXPECT_EQ(static_cast<uint32_t *>(par)[1], 8u);
    btos_free(par);
    // The low half of the word is opcode 0x200C and the byte above it is 0x02, the length of its
    // parameters. No controller record is needed for this.
    EXPECT_EQ(le::hci_command_get_len(nullptr, 0x1C02200C), 2);
}

TEST_F(LeHostTest, ShortAnswersLeaveTheControllerRecordAsItWas) {
    ctrl.on(le::kOpReadLocalSupportedCommands).complete({0, 1, 2, 3});
    ctrl.on(le::kOpReadLocalSupportedFeatures).complete({0, 1});
    ctrl.on(le::kOpLeReadLocalSupportedFeatures).complete({0});
    // The settle is inside the capture, because the messages are printed when the answers are
    // handled and not when the commands are sent.
    const std::string out = stdout_of([&] {
        send(le::kOpReadLocalSupportedCommands);
        send(le::kOpReadLocalSupportedFeatures);
        send(le::kOpLeReadLocalSupportedFeatures);
        settle();
    });
    EXPECT_EQ(count_of(out, "answer too short, len"), 3u) << out;
    on_stack([&] {
        // The values below are those of a fresh record: all commands count as supported and no LE
        // feature is set. A partial copy of the short answers would have changed the first bytes.
        EXPECT_EQ(local()->sup_cmds[0], 0xFF);
        EXPECT_EQ(local()->sup_cmds[63], 0xFF);
        EXPECT_EQ(local()->lmp_features[0], 0xFF);
        EXPECT_EQ(local()->le_features[0], 0);
        EXPECT_EQ(local()->tl_caps, 6);
    });
    // Becomes 1 in a full start, once the LE features are known. A short answer must not raise it.
    EXPECT_EQ(le::g_config_gap_le_features_init_ready, 0u);
    EXPECT_EQ(done_list().size(), 3u);
}

// ---- lifecycle ----

std::vector<uint8_t> change_kinds() {
    std::vector<uint8_t> kinds;
    for (const Seen &s : Recorder::get().with_low(le::kKeyLocalChanged)) {
        le::hci_local_changed_t rec{};
        if (s.data.size() >= sizeof rec) std::memcpy(&rec, s.data.data(), sizeof rec);
        kinds.push_back(rec.kind);
    }
    return kinds;
}

TEST_F(LeHostTest, StartupReportsTheNewController) {
    EXPECT_EQ(change_kinds(), (std::vector<uint8_t>{0}));
    EXPECT_EQ(ctrl.startups(), 1u);
    on_stack([&] {
        ASSERT_NE(local(), nullptr);
        // One credit before the controller has said anything, which is enough for the first
        // command; from then on the answers set the count.
        EXPECT_EQ(local()->credits, 1);
        EXPECT_EQ(local()->tl_caps, 6);  // get_type gave 0
        EXPECT_EQ(local()->max_adv_data_len, 31);
        // Until the controller's own mask is read, every command counts as supported. Otherwise
        // nothing could be sent before Read Local Supported Commands.
        EXPECT_EQ(local()->sup_cmds[63], 0xFF);
    });
}

TEST_F(NoControllerTest, RefusedStartupReportsKind1WithoutARecord) {
    ctrl.set_startup_result(5);
    // Registered here and not by the fixture, so that the refusing start-up result is already set
    // when the host starts the transport.
    le::hci_tl_reg(ctrl.tl_id(), ctrl.ops());
    ASSERT_TRUE(Recorder::get().wait_low(le::kKeyLocalChanged));
    EXPECT_EQ(change_kinds(), (std::vector<uint8_t>{1}));
    on_stack([&] { EXPECT_EQ(local(), nullptr); });
    // Commands without a controller are dropped as removed locally.
    send(0x2006, Bytes(16, 0));
    settle();
    EXPECT_EQ(done_list(), (std::vector<Done>{{0x2006, 0x5E, 260}}));
    EXPECT_TRUE(ctrl.written().empty());
}

TEST_F(LeHostTest, UnregistrationRemovesBothRecordsWithoutShuttingDown) {
    // The fixture has registered this transport already. A second registration does not replace
    // the record; it adds another one and reports it.
    le::hci_tl_reg(ctrl.tl_id(), ctrl.ops());
    ASSERT_TRUE(Recorder::get().wait_low(le::kKeyLocalChanged, 2));
    on_stack([&] { EXPECT_EQ(list_count(&le::hci_context()->locals), 2u); });
    le::hci_tl_un_reg(ctrl.tl_id());
    ASSERT_TRUE(Recorder::get().wait_low(le::kKeyLocalChanged, 4));
    // Both records belong to the same transport, so one unregistration removes both and reports
    // each.
    EXPECT_EQ(change_kinds(), (std::vector<uint8_t>{0, 0, 1, 1}));
    EXPECT_EQ(ctrl.shutdowns(), 0u);
    on_stack([&] { EXPECT_EQ(le::hci_context()->locals.first, nullptr); });
    le::hci_tl_un_reg(ctrl.tl_id());  // nothing left: still reported
    ASSERT_TRUE(Recorder::get().wait_low(le::kKeyLocalChanged, 5));
}

TEST_F(LeHostTest, CleanupAndDoneTearTheCoreDown) {
    // Leaves one command written and one waiting for its credit, because the two steps of the
    // tear-down treat them differently.
    ctrl.on(0x2006).silent();
    send(0x2006, Bytes(16, 0));
    send(0x200B, Bytes(8, 0));
    settle();
    // The scheduler no longer serves the core's work from here on.
    le::hci_cleanup();
    // Cleanup ends only the command that was written. The unsent one stays in the list and gets
    // its 260 from hci_done.
    EXPECT_EQ(done_list(), (std::vector<Done>{{0x2006, 0x5E, 260}}));
    on_stack([&] {
        le::hci_context_t *ctx = le::hci_context();
        EXPECT_EQ(ctx->links.first, nullptr);
        EXPECT_EQ(ctx->remotes.first, nullptr);
        ASSERT_NE(local(), nullptr);
        EXPECT_EQ(local()->commands.first, local()->pending);  // only the unsent command stays
    });
    le::hci_done();
    // The context and the state machine instance are gone only after the scheduler has finished
    // its work, so the checks wait for it.
    ASSERT_TRUE(scheduler_barrier());
    EXPECT_EQ(le::hci_fsminst, nullptr);
    EXPECT_EQ(le::hci_context(), nullptr);
    EXPECT_EQ(done_list(), (std::vector<Done>{{0x2006, 0x5E, 260}, {0x200B, 0x5E, 260}}));
    EXPECT_EQ(ctrl.shutdowns(), 1u);
    // Afterwards a command is dropped (as removed locally, to nobody).
    send(0x200C, {1, 0});
    ASSERT_TRUE(scheduler_barrier());
    // Neither the command left unsent nor the one posted after the tear-down was ever written.
    EXPECT_EQ(ctrl.written_opcodes(), (std::vector<uint16_t>{0x2006}));
    // The transport was shut down: what the controller sends afterwards never
    // reaches the receive block the tear-down freed (the address sanitizer
    // watches).
    ctrl.inject_event(0xFF, {0x01, 0xC7});
    // Waits for the event to be delivered before the test ends; without this a late access to
    // freed memory could fall outside the test.
    ASSERT_TRUE(ctrl.wait_delivered());
}

}  // namespace
}  // namespace le_test
