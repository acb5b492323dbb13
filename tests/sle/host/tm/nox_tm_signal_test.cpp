// Capability signalling on channel 2 in one process against the simulated
// controller: the code fold and the capability fields, the request a new link
// sends, the answers to injected requests, and malformed PDUs, which are
// logged and dropped without an answer.
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "hci/nox_hci_link.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"
#include "nox_tm_fixture.h"
#include "sle_sim_controller.h"
#include "tm/nox_tm.h"

using namespace nox_test;

namespace {

using Bytes = std::vector<uint8_t>;

class TmSignalTest : public TmLinkTest {
 protected:
    // The channel-2 payloads the host wrote on the handle.
    std::vector<Bytes> signals(uint16_t handle) {
        std::vector<Bytes> v;
        for (const Bytes &r : ctrl().written_records(handle))
            if (r.size() >= 4 && r[0] == 0x02 && r[1] == 0x00) v.emplace_back(r.begin() + 4, r.end());
        return v;
    }
    bool inject_signal(uint16_t handle, const Bytes &pdu) {
        Bytes f{0x02, 0x00, uint8_t(pdu.size()), uint8_t(pdu.size() >> 8)};
        f.insert(f.end(), pdu.begin(), pdu.end());
        return ctrl().inject_record(handle, f);
    }
    uint16_t status(uint16_t handle) {
        uint16_t s = 0xFFFF;
        on_stack([&] { s = nox_device_link_req_status_get(handle); });
        return s;
    }
};

TEST(TmSignalTables, FoldLengthsAndFields) {
    for (unsigned code = 0; code < 256; ++code) {
        const nox_tm_signal_table_t *row = nox_tm_get_signal_table(uint8_t(code));
        EXPECT_EQ(row != nullptr, code <= 2) << code;
    }
    EXPECT_EQ(nox_tm_get_signal_table(0)->handler, nox_tm_signal_error_cfm);
    EXPECT_EQ(nox_tm_get_signal_table(1)->handler, nox_tm_signal_capability_ind);
    EXPECT_EQ(nox_tm_get_signal_table(2)->handler, nox_tm_signal_capability_cfm);
    EXPECT_EQ(get_index_in_table(16), 3);
    EXPECT_EQ(get_index_in_table(32), 9);
    EXPECT_EQ(get_index_in_table(48), 13);
    EXPECT_EQ(get_index_in_table(200), 153);
    EXPECT_EQ(get_capability_data_len(0xA0), 4);
    EXPECT_EQ(get_capability_data_len(0xEA), 14);
    EXPECT_EQ(get_capability_data_len(0xFF), 14);
    EXPECT_EQ(get_capability_data_len(0x100), 0);
    const struct {
        uint8_t bit;
        Bytes field;
    } fields[] = {{0, {}}, {1, {0, 0}}, {2, {}}, {4, {}}, {5, {0xA0, 0x02}}, {6, {0xA0, 0x02}}, {7, {0x01, 0x01}}};
    for (const auto &f : fields) {
        uint8_t out[8];
        memset(out, 0xCC, sizeof out);
        get_capability_info(f.bit, out);
        Bytes want = f.field;
        want.resize(8, 0xCC);
        EXPECT_EQ(Bytes(out, out + 8), want) << unsigned(f.bit);
    }
}

// A new link asks for MTU and version; a request is answered with the
// identifier it carried and the fields of the asked bits that this side
// supports; a response clears the outstanding bit and stores the version.
TEST_F(TmSignalTest, RequestsAreAnsweredAndResponsesStored) {
    start();
    uint8_t id = 0;
    on_stack([&] { id = uint8_t(g_tm_signal_capability_count % 255); });
    connect(1);
    ASSERT_TRUE(eventually([&] { return !signals(1).empty(); }));
    EXPECT_EQ(signals(1)[0], (Bytes{0x01, id, 0x04, 0x00, 0xA0, 0x00, 0x00, 0x00}));
    EXPECT_EQ(status(1), NOX_TM_REQ_STATUS_CAP);

    Bytes addr(6);
    on_stack([&] { memcpy(addr.data(), nox_stack_ctx()->local_public_addr, 6); });
    const struct {
        Bytes req;
        Bytes rsp;
    } answers[] = {
        {{0x01, 0x07, 0x04, 0x00, 0xA0, 0x00, 0x00, 0x00},
         {0x02, 0x07, 0x08, 0x00, 0xA0, 0x00, 0x00, 0x00, 0xA0, 0x02, 0x01, 0x01}},
        {{0x01, 0x09, 0x04, 0x00, 0xFF, 0x00, 0x00, 0x00},
         {0x02,    0x09,    0x12,    0x00,    0xEA,    0x00, 0x00, 0x00, 0x00, 0x00, addr[0],
          addr[1], addr[2], addr[3], addr[4], addr[5], 0xA0, 0x02, 0xA0, 0x02, 0x01, 0x01}},
        {{0x01, 0x0A, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00}, {0x02, 0x0A, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    // The answer carries the request's identifier (a repeat of our own
    // request may come between).
    auto answer_to = [&](uint8_t id) {
        for (const Bytes &r : signals(1))
            if (r.size() >= 2 && r[0] == 0x02 && r[1] == id) return r;
        return Bytes();
    };
    for (const auto &a : answers) {
        ASSERT_TRUE(inject_signal(1, a.req));
        ASSERT_TRUE(eventually([&] { return !answer_to(a.req[1]).empty(); }));
        EXPECT_EQ(answer_to(a.req[1]), a.rsp);
    }
    // A request that asks for the version fixed the link's device type
    // (stored, not only computed on a read).
    uint8_t stored_type = 0;
    on_stack([&] {
        const nox_device_link_t *l = nox_device_link_get_by_handle(1);
        stored_type = l != nullptr ? l->dev_type : 0;
    });
    EXPECT_GE(stored_type, 4);
    // Our request was still open: the first of those requests repeated it.
    EXPECT_TRUE(LogCapture::get().wait(
        "[nox_tm_signal_capability_ind] remote device loss rsp for capability req, retry on lcid:[1].\r\n"));

    // The answer to ours.
    ASSERT_TRUE(inject_signal(1, {0x02, 0x00, 0x08, 0x00, 0xA0, 0x00, 0x00, 0x00, 0xA0, 0x02, 0x01, 0x01}));
    EXPECT_TRUE(LogCapture::get().wait("[tm nox_tm_signal_capability_cfm] reset signal_capability req by local\r\n"));
    EXPECT_TRUE(eventually([&] { return status(1) == 0; }));
    uint16_t version = 0;
    uint8_t type = 0;
    on_stack([&] {
        const nox_device_link_t *l = nox_device_link_get_by_handle(1);
        version = l != nullptr ? l->tm_version : 0;
        type = nox_device_link_get_dev_type(1);
    });
    EXPECT_EQ(version, 0x0101);
    EXPECT_GE(type, 4);
}

// Identifiers count the requests of the process modulo 255: the counter is
// a byte, so after 254 come two zeros.
TEST_F(TmSignalTest, RequestIdentifiersWrapAfter254) {
    start();
    connect(1);
    ASSERT_TRUE(eventually([&] { return signals(1).size() == 1; }));
    on_stack([] { g_tm_signal_capability_count = 0; });
    std::vector<uint8_t> ids;
    for (size_t n = 1; n <= 258; ++n) {
        const nox_tm_capability_req_t r{1, 0xA0};
        nox_tm_signal_capability_req(&r);
        ASSERT_TRUE(eventually([&] { return signals(1).size() == n + 1; })) << n;
        const Bytes pdu = signals(1).back();
        ASSERT_EQ(pdu.size(), 8u);
        ids.push_back(pdu[1]);
    }
    const struct {
        size_t nth;
        uint8_t id;
    } rows[] = {{1, 0}, {255, 254}, {256, 0}, {257, 0}, {258, 1}};
    for (const auto &r : rows) EXPECT_EQ(ids[r.nth - 1], r.id) << r.nth;
}

// Malformed PDUs: each is logged and dropped, and none is answered.
TEST_F(TmSignalTest, MalformedPdusAreLoggedAndDropped) {
    start();
    connect(1);
    ASSERT_TRUE(eventually([&] { return !signals(1).empty(); }));
    const struct {
        const char *what;
        Bytes pdu;
        bool outstanding;  // set the bit first
        const char *log;   // null: no log line is looked for
        bool cleared;
    } rows[] = {
        {"empty", {}, false, "[NOX TM][signal] pdu too short, len: 0", false},
        {"two bytes", {0x01, 0x00}, false, "[NOX TM][signal] pdu too short, len: 2", false},
        {"6-byte response",
         {0x02, 0x00, 0x02, 0x00, 0xA0, 0x00},
         true,
         "[tm nox_tm_signal_capability_cfm]len[6] data_len[2] cfm_data_len[0] error\r\n",
         true},
        {"9-byte request",
         {0x01, 0x00, 0x05, 0x00, 0xA0, 0, 0, 0, 0},
         false,
         "[tm nox_tm_signal_capability_ind]len[9] error\r\n",
         false},
        {"request length field 5",
         {0x01, 0x00, 0x05, 0x00, 0xA0, 0, 0, 0},
         false,
         "[tm nox_tm_signal_capability_ind]data len[5] error\r\n",
         false},
        {"response field disagrees",
         {0x02, 0x00, 0x06, 0x00, 0xA0, 0, 0, 0, 0xA0, 0x02},
         true,
         "[tm nox_tm_signal_capability_cfm]len[10] data_len[6] cfm_data_len[4] error\r\n",
         true},
        {"response longer than its length field",
         {0x02, 0x00, 0x08, 0x00, 0xA0, 0, 0, 0, 0xA0, 0x02, 0x01, 0x01, 0xFF},
         true,
         "[tm nox_tm_signal_capability_cfm]len[13] data_len[8] cfm_data_len[4] error\r\n",
         true},
        {"response shorter than its length field",
         {0x02, 0x00, 0x08, 0x00, 0xA0, 0, 0, 0, 0xA0, 0x02, 0x01},
         true,
         "[tm nox_tm_signal_capability_cfm]len[11] data_len[8] cfm_data_len[4] error\r\n",
         true},
        {"code 3", {0x03, 0x00, 0x00, 0x00}, false, "nox get func by op failed\n", false},
        {"code 16", {0x10, 0x00, 0x00, 0x00}, false, "nox get func by op failed\n", false},
        {"code 200", {0xC8, 0x00, 0x00, 0x00}, false, "nox get func by op failed\n", false},
        {"code 0", {0x00, 0x00, 0x00, 0x00}, false, nullptr, false},
        {"1100 bytes", Bytes(1100, 0x01), false, "tm recv data cbk buf len error.\n", false},
    };
    for (const auto &r : rows) {
        on_stack([&] {
            if (r.outstanding) nox_device_link_req_set_status(1, NOX_TM_REQ_STATUS_CAP);
        });
        const size_t before_logs = r.log != nullptr ? LogCapture::get().count(r.log) : 0;
        const size_t before = signals(1).size();
        ASSERT_TRUE(inject_signal(1, r.pdu)) << r.what;
        if (r.log != nullptr) {
            EXPECT_TRUE(LogCapture::get().wait(r.log, before_logs + 1)) << r.what;
        }
        on_stack([] {});
        on_stack([] {});
        EXPECT_EQ(signals(1).size(), before) << r.what;
        if (r.outstanding) {
            EXPECT_EQ(status(1) & NOX_TM_REQ_STATUS_CAP, r.cleared ? 0 : 1) << r.what;
        }
    }
    // No dropped response stored a version.
    uint16_t version = 0;
    on_stack([&] {
        const nox_device_link_t *l = nox_device_link_get_by_handle(1);
        version = l != nullptr ? l->tm_version : 0;
    });
    EXPECT_EQ(version, 0xFFFF);
}

}  // namespace

namespace {

// An application thread asks while the link goes away and after the stack
// has stopped: nothing crashes and every copy is freed (LSan in asan).
TEST_F(TmSignalTest, RequestsFromAnApplicationThreadSurviveTheLinkGoing) {
    start();
    connect(1);
    std::atomic<bool> stop{false};
    std::thread app([&] {
        while (!stop) {
            const nox_tm_capability_req_t r{1, 0xA0};
            nox_tm_signal_capability_req(&r);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    on_stack([] { nox_tm_default_tcid_release(1, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    HostTest::stop();  // the requests go on while the stack comes down, and after
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    app.join();
    const size_t nulls = LogCapture::get().count("[nox tm_signal_capability]param null\r\n");
    nox_tm_signal_capability_req(nullptr);
    EXPECT_EQ(LogCapture::get().count("[nox tm_signal_capability]param null\r\n"), nulls + 1);
}

}  // namespace
