// The general-command services in one process (channel sounding, RF test,
// glp): requests byte-exact on the controller, answers and reports in the
// application's slots on the service task, refused and unanswered commands,
// requests without a stack, and the converters' guards.
#include <string>
#include <vector>

#include "sle_service_fixture.h"

#include "nox_air_addresses.h"
#include "nox_host_process.h"

#include "os/btos.h"
#include "sle_errcode.h"
#include "sle_factory.h"
#include "sle_glp.h"
#include "sle_hadm.h"
#include "srv/sle_srv_modules.h"

namespace sle_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Two lowercase digits per byte, so {0x0A, 0xFF} gives "0aff". The buffer holds two digits and the
// terminator. Empty input gives "-", which keeps a field in its place within a recorded line.
std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s.empty() ? "-" : s;
}

// Every slot of the three tables: one line "slot thread args".
struct SlotRecorder {
    // Guards lines: the slots append on the service task while the test thread reads. Nothing
    // empties the list, so totals and line indexes count from the start of the process.
    std::mutex mu;
    std::vector<std::string> lines;
    static SlotRecorder &get() {
        // Allocated once and not freed, so a callback that arrives while the process is ending
        // still finds a live object.
        static SlotRecorder *r = new SlotRecorder;
        return *r;
    }
    static void add(const std::string &slot, const std::string &args) {
        auto &r = get();
        std::lock_guard<std::mutex> l(r.mu);
        // The thread name is taken inside the callback, which makes the thread a slot runs on part
        // of the compared text, as in "tx_start btsrv_task 0".
        r.lines.push_back(slot + " " + current_thread() + " " + args);
    }
    std::vector<std::string> of(const std::string &slot) {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> out;
        for (const auto &s : lines) {
            // A match at position 0 is a prefix test. The added space keeps a slot from also
            // matching a longer name that starts the same way.
            if (s.rfind(slot + " ", 0) == 0) out.push_back(s);
        }
        return out;
    }
    size_t total() {
        std::lock_guard<std::mutex> l(mu);
        return lines.size();
    }
    // The n-th line of a slot (0-based), once it is there; "" when it does not come.
    std::string wait(const std::string &slot, size_t n = 0) {
        std::string out;
        eventually([&] {
            // of() locks and copies anew on each poll, so the service task can append between two
            // polls. The last copy that was long enough supplies the line.
            auto v = of(slot);
            if (v.size() <= n) return false;
            out = v[n];
            return true;
        });
        return out;
    }

    // The lambdas capture nothing and convert to the plain function pointers of the table; they
    // reach the recorder through get(). Byte arrays become text inside the callback, so no pointer
    // is kept after it returns.
    static sle_hadm_callbacks_t hadm() {
        sle_hadm_callbacks_t t{};
        t.read_local_cs_caps_cb = [](const uint8_t *caps, uint8_t st) {
            add("local_caps", hex(caps, SLE_CS_CAPS_LEN) + " " + std::to_string(st));
        };
        t.read_remote_cs_caps_cb = [](uint16_t conn, const uint8_t *caps, uint8_t st) {
            add("remote_caps", std::to_string(conn) + " " + hex(caps, SLE_CS_CAPS_LEN) + " " + std::to_string(st));
        };
        t.set_cs_enable_cb = [](uint8_t st) { add("cs_enable", std::to_string(st)); };
        t.cs_iq_report_cb = [](uint16_t conn, const uint8_t *r) {
            add("iq_report", std::to_string(conn) + " " + hex(r, SLE_CS_IQ_REPORT_LEN));
        };
        return t;
    }
    // The connection appears twice in the line: once as the callback's own argument and once from
    // the event, so a mismatch between the two would be visible.
    static sle_glp_callbacks_t glp() {
        return {[](uint16_t conn, const sle_glp_evt_t *e) {
            add("glp", std::to_string(conn) + " " + std::to_string(e->status) + " " + std::to_string(e->conn_id) + " " +
                           std::to_string(e->value));
        }};
    }
    static sle_factory_callbacks_t factory() {
        sle_factory_callbacks_t t{};
        t.tx_start_cb = [](uint8_t st) { add("tx_start", std::to_string(st)); };
        t.rx_start_cb = [](uint8_t st) { add("rx_start", std::to_string(st)); };
        // Recorded as status, packet count and signal value in decimal, so a successful end with
        // the settings of up() reads "0 258 196".
        t.trx_end_cb = [](const sle_rf_trx_end_result_t *r) {
            add("trx_end",
                std::to_string(r->status) + " " + std::to_string(r->num_packet) + " " + std::to_string(r->rssi));
        };
        t.reset_cb = [](uint8_t st) { add("reset", std::to_string(st)); };
        return t;
    }
};

// 21 bytes running from 0xC0 to 0xD4. All differ, so a copy that is shifted, cut short or
// reordered does not compare equal.
const Bytes kCaps = [] {
    Bytes b(21);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(0xC0 + i);
    return b;
}();

// Runs the three services against one simulated controller. SetUp registers the recording tables,
// up() starts the simulator with known values and enables SLE, and a test then issues requests or
// injects reports and reads the recorded lines. Registration comes before up() so that the tables
// have to survive the enable.
class GeneralServiceTest : public SleServiceTest {
 protected:
    // The three tables registered before enable_sle.
    void SetUp() override {
        SleServiceTest::SetUp();
        // The three tables are locals that end with SetUp. The slots work later only because
        // registering copies the table.
        const auto h = SlotRecorder::hadm();
        const auto g = SlotRecorder::glp();
        const auto f = SlotRecorder::factory();
        ASSERT_EQ(sle_hadm_register_callbacks(&h), 0u);
        ASSERT_EQ(sle_glp_register_callbacks(&g), 0u);
        ASSERT_EQ(sle_factory_register_callbacks(&f), 0u);
    }
    void up(std::function<void(sle::sim::Controller &)> rules = {}) {
        sle::sim::Settings s;
        // Values the tests can recognise: the capabilities are compared as a whole, 0x0102 packets
        // come back as 258 and 0xC4 as 196.
        std::copy(kCaps.begin(), kCaps.end(), s.cs_capabilities.begin());
        s.rf_packets = 0x0102;
        s.rf_rssi = 0xC4;
        start_sim(std::move(rules), s);
        enable();
        // The enable's own reads answered: the next command is the case's.
        ASSERT_TRUE(eventually([] {
            // Stays false when the stack does not run the check, so the poll goes on instead of
            // taking that for an empty list. The list itself is looked at on the stack's thread.
            bool empty = false;
            on_stack([&] { empty = nox_hci_get_command_list_head() == nullptr; });
            return empty;
        }));
    }
    // A simulated peer connects: link handle h.
    void peer_connects(uint16_t h) {
        sle::sim::Link l;
        l.handle = h;
        l.role = 1;
        l.peer = {0x11, 0x22, 0x33, 0x44, 0x55, uint8_t(h)};
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        const uint8_t addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, uint8_t(h)};
        ASSERT_TRUE(eventually([&] { return get_conn_id_by_addr_only(addr) == h; }));
    }
    // The parameters of the last command with this opcode.
    Bytes last_params(uint16_t opcode) {
        // Goes through everything written so far and keeps the latest match, skipping packets
        // marked as not valid. An empty result means either a command without parameters or no
        // such command at all, so callers check the opcode separately.
        Bytes out;
        for (const auto &w : ctrl().written()) {
            if (w.valid && w.packet.code == opcode) out = w.packet.params;
        }
        return out;
    }
};

// Each request: its command and parameter bytes, written field by field.
TEST_F(GeneralServiceTest, RequestsGoOutByteExact) {
    up();
    struct Case {
        const char *name;
        std::function<uint32_t()> call;
        uint16_t opcode;
        Bytes params;
    };
    // Each field has its own value, so two swapped fields change the bytes. The record is shared
    // by the three parameter cases and altered by the later two.
    sle_channel_sounding_param_t p{1, 2, 3, 4, 0x0506, 0x0708, 2, 9};
    // 29 bytes: the connection id 5, low byte first, then values that stay the same in all three
    // cases and are not part of the caller's record.
    const Bytes head = {0x05, 0x00, 0, 0,    0, 0,    0x0A, 0,    0x02, 0, 0,    0, 0x78, 0,   0x64,
                        0,    0x64, 0, 0x78, 0, 0x78, 0,    0x0A, 0x64, 0, 0x02, 0, 0x02, 0x01};
    // The caller's fields in the order they are sent: 9 widened to two bytes, then 1 to 4, then
    // 0x0506 and 0x0708 with the low byte first. With the 10 map bytes in between, the command has
    // 29 + 10 + 10 = 49 bytes.
    const Bytes tail = {9, 0, 1, 2, 3, 4, 6, 5, 8, 7};
    auto param_bytes = [&](Bytes map) {
        Bytes b = head;
        b.insert(b.end(), map.begin(), map.end());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // Ten map bytes covering bits 0 to 78. Selection 2 sets the odd bits: nine times 0xAA, then
    // 0x2A for bits 73, 75 and 77. Selections 0 and 1 both set all 79, which makes the last byte
    // 0x7F.
    Bytes odd(9, 0xAA), all(9, 0xFF);
    odd.push_back(0x2A);
    all.push_back(0x7F);
    // The 16-bit fields go out low byte first: 0x1234 as 34 12 and 0x0A0B as 0B 0A.
    const sle_rf_tx_param_t tx{1, 2, 0x1234, 3, 4, 5, 6, 7, 8, 0x0A0B};
    const sle_rf_rx_param_t rx{1, 2, 3, 4, 0x0506};
    // The order matters. The map 2 case needs p as it was first filled in, and the receive test
    // can only start once the transmit test has been ended. The reset stands last because it
    // clears the controller's state.
    const std::vector<Case> cases = {
        {"local caps", [] { return sle_read_local_channel_sounding_caps(); }, 0x040E, {}},
        {"remote caps", [] { return sle_read_remote_channel_sounding_caps(0x0102); }, 0x040F, {0x02, 0x01}},
        {"params map 2", [&] { return sle_set_channel_sounding_param_ex(5, &p); }, 0x0410, param_bytes(odd)},
        {"params map 0",
         [&] {
             p.map_select = 0;
             return sle_set_channel_sounding_param_ex(5, &p);
         },
         0x0410, param_bytes(all)},
        {"params map 1",
         [&] {
             p.map_select = 1;
             return sle_set_channel_sounding_param_ex(5, &p);
         },
         0x0410, param_bytes(all)},
        {"enable", [] { return sle_set_channel_sounding_enable(5); }, 0x0411, {0x05, 0x00, 0x01}},
        {"disable", [] { return sle_set_channel_sounding_disable(5); }, 0x0411, {0x05, 0x00, 0x00}},
        {"tx start",
         [&] { return sle_rf_tx_start(&tx); },
         0x0482,
         {0x01, 0x02, 0x34, 0x12, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0B, 0x0A}},
        {"trx end", [] { return sle_rf_trx_end(); }, 0x0483, {}},
        {"rx start", [&] { return sle_rf_rx_start(&rx); }, 0x0481, {0x01, 0x02, 0x03, 0x04, 0x06, 0x05}},
        {"trx end", [] { return sle_rf_trx_end(); }, 0x0483, {}},
        {"reset", [] { return sle_rf_reset(); }, 0x0408, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // up() left no command pending and each case waits for its own, so the command at index
        // before is the one this case caused.
        const size_t before = ctrl().commands().size();
        ASSERT_EQ(c.call(), 0u);
        ASSERT_TRUE(eventually([&] { return ctrl().commands().size() > before; }));
        const auto cmds = ctrl().commands();
        EXPECT_EQ(cmds[before], c.opcode);
        EXPECT_EQ(last_params(c.opcode), c.params);
    }
    // Null parameter records: refused, nothing sent.
    const size_t before = ctrl().commands().size();
    EXPECT_EQ(sle_set_channel_sounding_param_ex(5, nullptr), SLE_ERR_NULL_POINTER);
    EXPECT_EQ(sle_rf_tx_start(nullptr), SLE_ERR_NULL_POINTER);
    EXPECT_EQ(sle_rf_rx_start(nullptr), SLE_ERR_NULL_POINTER);
    // Drains the stack, so a command that had been queued in spite of the error would be counted
    // below.
    run_on_stack([] {});
    EXPECT_EQ(ctrl().commands().size(), before);
}

// The controller's answers and reports reach their slots on the service task.
TEST_F(GeneralServiceTest, AnswersAndReportsReachTheirSlots) {
    up();
    peer_connects(5);
    auto &rec = SlotRecorder::get();
    const std::string caps = hex(kCaps.data(), kCaps.size());

    ASSERT_EQ(sle_read_local_channel_sounding_caps(), 0u);
    EXPECT_EQ(rec.wait("local_caps"), "local_caps btsrv_task " + caps + " 0");
    ASSERT_EQ(sle_read_remote_channel_sounding_caps(5), 0u);
    EXPECT_EQ(rec.wait("remote_caps"), "remote_caps btsrv_task 5 " + caps + " 0");
    ASSERT_EQ(sle_read_remote_channel_sounding_caps(9), 0u);  // no link
    // Only the ending is compared: status 2 for a handle without a link. What the capability bytes
    // hold in that case is left open.
    EXPECT_EQ(rec.wait("remote_caps", 1).substr(rec.wait("remote_caps", 1).size() - 2), " 2");
    ASSERT_EQ(sle_set_channel_sounding_enable(5), 0u);
    EXPECT_EQ(rec.wait("cs_enable"), "cs_enable btsrv_task 0");
    ASSERT_EQ(sle_set_channel_sounding_disable(5), 0u);
    // Enable and disable answer with identical text, so the index is what tells the second answer
    // from the first.
    EXPECT_EQ(rec.wait("cs_enable", 1), "cs_enable btsrv_task 0");
    ASSERT_EQ(sle_set_channel_sounding_enable(9), 0u);
    EXPECT_EQ(rec.wait("cs_enable", 2), "cs_enable btsrv_task 2");
    // The answer to a parameter set reaches no slot.
    const sle_channel_sounding_param_t p{};
    ASSERT_EQ(sle_set_channel_sounding_param_ex(5, &p), 0u);
    // With no slot to wait for, the log line marks the moment the answer has arrived: the
    // converter does not handle type 6 and drops it.
    ASSERT_TRUE(LogCapture::get().wait("[nox hadm evt proc] type invalid. cmd/evt(6)"));

    Bytes iq(140);
    // A pattern that changes from byte to byte. Bytes 1 and 2 are then overwritten with handle 5,
    // low byte first.
    for (size_t i = 0; i < iq.size(); ++i) iq[i] = uint8_t(i * 3);
    iq[0] = 0;
    iq[1] = 5;
    iq[2] = 0;
    ASSERT_TRUE(ctrl().inject_iq_report(iq));
    // The slot gets the 132 bytes from index 3 to 134. The last five of the 140 injected bytes do
    // not reach it.
    EXPECT_EQ(rec.wait("iq_report"), "iq_report btsrv_task 5 " + hex(iq.data() + 3, 132));
    // Status 0, connection 3 in two bytes and the value in four, low byte first: E8 03 00 00 is
    // 0x3E8, which is 1000.
    ASSERT_TRUE(ctrl().inject_glp_report({0x00, 0x03, 0x00, 0xE8, 0x03, 0x00, 0x00}));
    EXPECT_EQ(rec.wait("glp"), "glp btsrv_task 3 0 3 1000");

    const sle_rf_tx_param_t tx{};
    const sle_rf_rx_param_t rx{};
    ASSERT_EQ(sle_rf_tx_start(&tx), 0u);
    EXPECT_EQ(rec.wait("tx_start"), "tx_start btsrv_task 0");
    ASSERT_EQ(sle_rf_rx_start(&rx), 0u);  // a transmit test runs
    // 12 is the controller's refusal 0x0C. The request itself was accepted; the failure arrives
    // only through the slot.
    EXPECT_EQ(rec.wait("rx_start"), "rx_start btsrv_task 12");
    ASSERT_EQ(sle_rf_trx_end(), 0u);
    EXPECT_EQ(rec.wait("trx_end"), "trx_end btsrv_task 0 258 196");
    // Two capability answers and three enable answers. A sixth line would be a duplicate, or the
    // parameter set's answer in the wrong slot.
    EXPECT_EQ(rec.of("remote_caps").size() + rec.of("cs_enable").size(), 5u);
}

// The reset answers last: the controller drops its links.
TEST_F(GeneralServiceTest, ResetReachesItsSlot) {
    up();
    ASSERT_EQ(sle_rf_reset(), 0u);
    EXPECT_EQ(SlotRecorder::get().wait("reset"), "reset btsrv_task 0");
}

// Refused (Command Status 0x0C) and unanswered commands reach their slots
// with the failure status; a refused parameter set reaches none.
TEST_F(GeneralServiceTest, RefusedAndUnansweredCommands) {
    // Set before the stack starts. Two of the rules below drop a command, and its failure can then
    // only come from a timer in the stack.
    stack_timer_set_time_scale(20);
    up([](sle::sim::Controller &c) {
        c.on(0x0482).refuse_status(0x0C).once();
        c.on(0x0483).drop().once();
        c.on(0x040F).drop().once();
        c.on(0x0411).refuse_status(0x0C).once();
        c.on(0x0410).refuse_status(0x0C).once();
    });
    auto &rec = SlotRecorder::get();
    const sle_rf_tx_param_t tx{};
    ASSERT_EQ(sle_rf_tx_start(&tx), 0u);
    EXPECT_EQ(rec.wait("tx_start"), "tx_start btsrv_task 12");
    ASSERT_EQ(sle_rf_trx_end(), 0u);
    // 13 is the status of a command that got no answer. The packet count and the signal value are
    // zero, not leftovers of an earlier result.
    EXPECT_EQ(rec.wait("trx_end"), "trx_end btsrv_task 13 0 0");
    ASSERT_EQ(sle_read_remote_channel_sounding_caps(7), 0u);
    // The connection id 7 is reported although the controller sent nothing, so it comes from the
    // request. The capabilities are 21 zero bytes.
    EXPECT_EQ(rec.wait("remote_caps"), "remote_caps btsrv_task 7 " + hex(Bytes(21).data(), 21) + " 13");
    ASSERT_EQ(sle_set_channel_sounding_enable(7), 0u);
    EXPECT_EQ(rec.wait("cs_enable"), "cs_enable btsrv_task 12");
    const sle_channel_sounding_param_t p{};
    ASSERT_EQ(sle_set_channel_sounding_param_ex(7, &p), 0u);
    ASSERT_TRUE(LogCapture::get().wait("[nox hadm evt proc] type invalid. cmd/evt(6)"));
    ASSERT_TRUE(on_service_task([] {}));
    // One line each for tx_start, trx_end, remote_caps and cs_enable. The parameter set adds none,
    // refused or not.
    EXPECT_EQ(rec.total(), 4u);
}

// No stack before the first enable_sle and after disable_sle: each request
// gives SLE_ERR_BASE + 5 with its line, and nothing reaches the controller.
TEST_F(GeneralServiceTest, RequestsWithoutAStack) {
    const sle_channel_sounding_param_t p{};
    const sle_rf_tx_param_t tx{};
    const sle_rf_rx_param_t rx{};
    // The records are valid, so the missing stack is the only reason left for a call to fail.
    const std::vector<std::function<uint32_t()>> calls = {
        [] { return sle_read_local_channel_sounding_caps(); },
        [] { return sle_read_remote_channel_sounding_caps(1); },
        [&] { return sle_set_channel_sounding_param_ex(1, &p); },
        [] { return sle_set_channel_sounding_enable(1); },
        [] { return sle_set_channel_sounding_disable(1); },
        [&] { return sle_rf_tx_start(&tx); },
        [&] { return sle_rf_rx_start(&rx); },
        [] { return sle_rf_trx_end(); },
        [] { return sle_rf_reset(); },
    };
    for (const auto &call : calls) EXPECT_EQ(call(), SLE_ERR_BASE + 5);
    EXPECT_EQ(LogCapture::get().count("read local channel sounding failed, failed, ret = 0x5"), 1u);
    EXPECT_EQ(LogCapture::get().count("radio frequency reset failed, failed, ret = 0x5"), 1u);
    up();
    disable();
    const size_t before = ctrl().commands().size();
    for (const auto &call : calls) EXPECT_EQ(call(), SLE_ERR_BASE + 5);
    // Once before the first enable and once after the disable. The second round shows that a stack
    // which has been shut down is treated like one that was never started.
    EXPECT_EQ(LogCapture::get().count("radio frequency tx start failed, failed, ret = 0x5"), 2u);
    EXPECT_EQ(ctrl().commands().size(), before);
    EXPECT_EQ(SlotRecorder::get().total(), 0u);
}

// Disable and enable again: the tables survive, every answer reaches its
// slot exactly once, and the general-event registrations log the overlap.
TEST_F(GeneralServiceTest, AnswersOnceAfterDisableAndEnable) {
    up();
    disable();
    enable();
    EXPECT_GE(LogCapture::get().count("nox manager exter_cbks will be overlaped"), 3u);
    auto &rec = SlotRecorder::get();
    ASSERT_EQ(sle_read_local_channel_sounding_caps(), 0u);
    ASSERT_TRUE(ctrl().inject_glp_report({0x00, 0x03, 0x00, 0xE8, 0x03, 0x00, 0x00}));
    const sle_rf_tx_param_t tx{};
    ASSERT_EQ(sle_rf_tx_start(&tx), 0u);
    // The three answers may come in any order, so each slot is waited for by itself. The total
    // after the drained service task then rules out a second call.
    ASSERT_FALSE(rec.wait("tx_start").empty());
    ASSERT_FALSE(rec.wait("glp").empty());
    ASSERT_FALSE(rec.wait("local_caps").empty());
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(rec.total(), 3u);
}

// Null registrations clear every slot: answers are consumed without a call
// and their copies freed (LSan).
TEST_F(GeneralServiceTest, NullRegistrationsClearTheTables) {
    // Null is an error by its return value and still takes effect: it removes the tables that
    // SetUp registered.
    EXPECT_EQ(sle_hadm_register_callbacks(nullptr), SLE_ERR_COPY);
    EXPECT_EQ(sle_glp_register_callbacks(nullptr), SLE_ERR_COPY);
    EXPECT_EQ(sle_factory_register_callbacks(nullptr), SLE_ERR_COPY);
    EXPECT_EQ(LogCapture::get().count("memcpy hadm callback fail"), 1u);
    EXPECT_EQ(LogCapture::get().count("memcpy glp callback fail"), 1u);
    up();
    ASSERT_EQ(sle_read_local_channel_sounding_caps(), 0u);
    ASSERT_TRUE(ctrl().inject_glp_report({0x00, 0x03, 0x00, 0xE8, 0x03, 0x00, 0x00}));
    const sle_rf_tx_param_t tx{};
    ASSERT_EQ(sle_rf_tx_start(&tx), 0u);
    ASSERT_TRUE(ctrl().wait_command(0x0482, kWait).has_value());
    // With the slots empty there is nothing to wait for in the recorder, so the log line shows
    // that the answer came in. Draining the stack and then the service task lets the rest arrive
    // before the total is read.
    ASSERT_TRUE(LogCapture::get().wait("nox factory rf tx start status(0)"));
    run_on_stack([] {});
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(SlotRecorder::get().total(), 0u);
}

// The converters' guards, fed records directly.
Bytes record(uint16_t module, uint16_t type, uint16_t length_word, size_t size) {
    Bytes r(size, 0);
    r[0] = uint8_t(module);
    r[2] = uint8_t(type);
    r[4] = uint8_t(length_word);
    r[5] = uint8_t(length_word >> 8);
    return r;
}

TEST_F(GeneralServiceTest, ConvertersDropShortAndUnknownRecords) {
    up();
    struct Case {
        void (*proc)(const nox_general_evt_t *);
        Bytes rec;
        const char *line;
    };
    // The first three have a known type but a length word one below their size, such as 12 for a
    // glp report of 6 + 7 = 13 bytes. The last two have a type that the converter does not handle.
    // Both kinds end in the same log line.
    const std::vector<Case> cases = {
        {sle_hadm_evt_proc, record(8, 8, 140, 141), "[nox hadm evt proc] type invalid. cmd/evt(8)"},
        {sle_hadm_evt_proc, record(8, 4, 27, 28), "[nox hadm evt proc] type invalid. cmd/evt(4)"},
        {sle_glp_evt_proc, record(10, 0, 12, 13), "[nox glp evt proc] type invalid. cmd/evt(0)"},
        {sle_glp_evt_proc, record(10, 1, 13, 13), "[nox glp evt proc] type invalid. cmd/evt(1)"},
        {sle_factory_evt_proc, record(9, 8, 7, 7), "[nox factory evt proc] type invalid. cmd/evt(8)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        c.proc(reinterpret_cast<const nox_general_evt_t *>(c.rec.data()));
        EXPECT_EQ(LogCapture::get().count(c.line), 1u);
    }
    sle_hadm_evt_proc(nullptr);
    sle_glp_evt_proc(nullptr);
    sle_factory_evt_proc(nullptr);
    EXPECT_EQ(LogCapture::get().count("[nox hadm evt proc] param NULL."), 1u);
    EXPECT_EQ(LogCapture::get().count("[nox glp evt proc] param NULL."), 1u);
    EXPECT_EQ(LogCapture::get().count("[nox factory evt proc] param NULL."), 1u);
    // The test-end record: 13 bytes under a length word of 7.
    Bytes end = record(9, 6, 7, 13);
    end[6 + 3] = 0;
    end[6 + 4] = 0x02;
    end[6 + 5] = 0x01;
    end[6 + 6] = 0xC4;
    sle_factory_evt_proc(reinterpret_cast<const nox_general_evt_t *>(end.data()));
    // The converter was called on the test thread, yet the slot ran on the service task, so the
    // converter posts its result instead of calling the slot directly.
    EXPECT_EQ(SlotRecorder::get().wait("trx_end"), "trx_end btsrv_task 0 258 196");
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(SlotRecorder::get().total(), 1u);
}

// Other message types of the three modules are only logged.
TEST_F(GeneralServiceTest, UnhandledMessageTypes) {
    up();
    // The message ids of the three modules, each sent a type that none of them handles.
    for (uint32_t id : {15u, 16u, 18u}) {
        ASSERT_EQ(btsrv_send_simple_msg(id, 9, 0, 0, 0), 0u);
    }
    ASSERT_TRUE(on_service_task([] {}));
    EXPECT_EQ(LogCapture::get().count("unhandled msg id 9"), 3u);
    EXPECT_EQ(SlotRecorder::get().total(), 0u);
}

// Between hosts: A is the service-layer driver with its three printing
// tables registered before enable_sle, on a controller with distinctive
// channel-sounding capabilities and RF-test results; B connects to A where a
// command needs a link.
class GeneralAirTest : public AirTest {
 protected:
    void TearDown() override {
        for (HostProcess *h : {&a_, &b_}) {
            h->stop();
            // A host that was killed by a signal or that exited with an error fails the test here,
            // even when its printed answers were all correct.
            EXPECT_TRUE(WIFEXITED(h->exit_status()) && WEXITSTATUS(h->exit_status()) == 0) << h->exit_status();
        }
    }
    // Sends one command and returns the next line of the host that starts with the given word. The
    // space after the word keeps it from matching a longer word with the same beginning.
    std::string call(HostProcess &h, const std::string &cmd, const std::string &answer) {
        h.send(cmd);
        return next(h, answer + " ");
    }
};

TEST_F(GeneralAirTest, AnswersReachTheDriversTables) {
    using namespace nox_test::air_addr;
    sle::sim::Settings sa = settings(kAddrA);
    std::copy(kCaps.begin(), kCaps.end(), sa.cs_capabilities.begin());
    sa.rf_packets = 0x0102;
    sa.rf_rssi = 0xC4;
    // Settings are handed over before the simulator starts. Host 0 gets the distinctive values,
    // since the requests under test are made there.
    sim_.server().set_host_settings(0, sa);
    sim_.server().set_host_settings(1, settings(kAddrB));
    ASSERT_TRUE(sim_.start());
    ASSERT_TRUE(a_.start(path()));
    ASSERT_TRUE(b_.start(path()));
    for (const char *reg : {"HADMREG", "GLPREG", "RFREG"}) {
        std::string cmd = reg;
        // The command is the answer's word in lower case, so one list serves for both sending and
        // matching.
        std::transform(cmd.begin(), cmd.end(), cmd.begin(), ::tolower);
        EXPECT_EQ(call(a_, cmd, reg), std::string(reg) + " 0");
    }
    ASSERT_EQ(enable_host(a_), kA);
    ASSERT_EQ(enable_host(b_), kB);
    b_.send("connect 0 " + kA);
    const std::string t = next(a_, "CONN ");
    ASSERT_EQ(field(t, 1), "0");
    // The link is known to each side by its own handle, so the commands on A use the one from A's
    // own CONN line.
    const std::string ha = field(t, 3);
    const std::string caps = hex(kCaps.data(), kCaps.size());

    EXPECT_EQ(call(a_, "csremote " + ha, "CSREMOTE"), "CSREMOTE 0");
    EXPECT_EQ(next(a_, "read_remote_cs_caps_cb "), "read_remote_cs_caps_cb btsrv_task " + ha + " " + caps + " 0");
    EXPECT_EQ(call(a_, "csenable " + ha, "CSENABLE"), "CSENABLE 0");
    EXPECT_EQ(next(a_, "set_cs_enable_cb "), "set_cs_enable_cb btsrv_task 0");
    EXPECT_EQ(call(a_, "csdisable " + ha, "CSDISABLE"), "CSDISABLE 0");
    EXPECT_EQ(next(a_, "set_cs_enable_cb "), "set_cs_enable_cb btsrv_task 0");
    // 1286 and 1800 are 0x0506 and 0x0708. Only the return code is checked, as the answer to a
    // parameter set has no slot.
    EXPECT_EQ(call(a_, "csparam " + ha + " 1 2 3 4 1286 1800 2 9", "CSPARAM"), "CSPARAM 0");
    EXPECT_EQ(call(a_, "cslocal", "CSLOCAL"), "CSLOCAL 0");
    EXPECT_EQ(next(a_, "read_local_cs_caps_cb "), "read_local_cs_caps_cb btsrv_task " + caps + " 0");
    ctrl(0).inject_glp_report({0x00, 0x03, 0x00, 0xE8, 0x03, 0x00, 0x00});
    EXPECT_EQ(next(a_, "glp_report_cb "), "glp_report_cb btsrv_task 3 0 3 1000");

    // The RF test on a host without links: its reset drops them unannounced.
    EXPECT_EQ(call(b_, "disconnect " + kA, "POSTED"), "POSTED 0");
    // Waits until A itself has seen the link go, since the disconnect was issued on B and reaches
    // A later.
    EXPECT_EQ(field(next(a_, "CONN "), 1), "2");
    // 4660 is 0x1234 and 2571 is 0x0A0B. The transmit test keeps running, which is why the receive
    // start that follows is refused with 12.
    EXPECT_EQ(call(a_, "rftx 1 2 4660 3 4 5 6 7 8 2571", "RFTX"), "RFTX 0");
    EXPECT_EQ(next(a_, "tx_start_cb "), "tx_start_cb btsrv_task 0");
    EXPECT_EQ(call(a_, "rfrx 1 2 3 4 1286", "RFRX"), "RFRX 0");
    EXPECT_EQ(next(a_, "rx_start_cb "), "rx_start_cb btsrv_task 12");
    EXPECT_EQ(call(a_, "rfend", "RFEND"), "RFEND 0");
    EXPECT_EQ(next(a_, "trx_end_cb "), "trx_end_cb btsrv_task 0 258 196");
    EXPECT_EQ(call(a_, "rfreset", "RFRESET"), "RFRESET 0");
    EXPECT_EQ(next(a_, "reset_cb "), "reset_cb btsrv_task 0");
    // Comes last because it clears the three tables: after it, no further answer would be printed.
    // The line holds one code for each of them.
    EXPECT_EQ(call(a_, "generalnull", "GENERALNULL"), "GENERALNULL " + std::to_string(SLE_ERR_COPY) + " " +
                                                          std::to_string(SLE_ERR_COPY) + " " +
                                                          std::to_string(SLE_ERR_COPY));
}

}  // namespace
}  // namespace sle_test
