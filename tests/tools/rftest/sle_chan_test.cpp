// The netlink channels: what a driver receives, what the tool prints of each
// answer, and what it refuses.
#include "rf_nl_fixture.h"

namespace rftest_test {
namespace {

using ChanTest = RfNlTest;

struct SendCase {
    uint32_t chan;
    Bytes payload;
    Bytes wire;  // the whole datagram at the peer: header, payload, pad
};

TEST_F(ChanTest, SentMessagesCarryTheHeaderAndZeroPads) {
    ASSERT_EQ(rftest::sle_chan_init(), 0) << output();
    const SendCase cases[] = {
        // Fills the heap block the next send of the same size gets again.
        {rftest::kSleChanId,
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         {24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        // Length 21, type, flags and sequence 0, port 100, three zero pads.
        {rftest::kSleChanId,
         {0xA1, 0x08, 0x04, 0x00, 0x00},
         {21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0xA1, 0x08, 0x04, 0x00, 0x00, 0, 0, 0}},
        {rftest::kBleChanId,
         {0x01, 0x03, 0x0C, 0x00},
         {20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 101, 0, 0, 0, 0x01, 0x03, 0x0C, 0x00}},
        {rftest::kBleChanId, {}, {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 101, 0, 0, 0}},
    };
    // All sent before any is received: nothing else takes the heap block
    // the first send frees before the second send gets it.
    int results[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); i++) {
        results[i] = rftest::sle_chan_send(cases[i].chan, cases[i].payload.data(),
                                           static_cast<uint16_t>(cases[i].payload.size()));
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        const SendCase &c = cases[i];
        SCOPED_TRACE("payload " + hex_line(c.payload));
        ASSERT_EQ(results[i], 0);
        NlPeer &peer = c.chan == rftest::kSleChanId ? sle_peer() : ble_peer();
        uint32_t from = 0;
        std::optional<Bytes> got = peer.recv(&from);
        ASSERT_TRUE(got);
        EXPECT_EQ(hex_line(*got), hex_line(c.wire));
        EXPECT_EQ(from, c.chan == rftest::kSleChanId ? 100u : 101u) << "sent from the row's own port";
    }
    EXPECT_EQ(new_output(), "");
}

TEST_F(ChanTest, ClosedOrUnknownChannelsAreRefused) {
    const uint8_t payload[] = {0x01, 0x03, 0x0C, 0x00};
    uint8_t *data = nullptr;
    uint16_t len = 0;
    EXPECT_EQ(rftest::sle_chan_send(rftest::kBleChanId, payload, sizeof(payload)), -1);
    EXPECT_EQ(new_output(), "ERROR: [sle_chan_send] chan not init: 1\n");
    EXPECT_EQ(rftest::sle_chan_send(2, payload, sizeof(payload)), -3);
    EXPECT_EQ(new_output(), "ERROR: [sle_chan_send] not find chan, chan_id: 2\n");
    EXPECT_EQ(rftest::sle_chan_recv_data(rftest::kBleChanId, &data, &len), -1);
    EXPECT_EQ(new_output(), "ERROR: [sle_chan_recv_data] chan not init: 1\n");
    EXPECT_EQ(rftest::sle_chan_recv_data(rftest::kSleChanId, nullptr, &len), -3);
    EXPECT_EQ(new_output(), "ERROR: [sle_chan_recv_data] not find chan, chan_id: 0\n");

    // A receive thread of a channel that is not open reports once and ends.
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, rftest::ble_hci_recv_data_task, nullptr), 0);
    timespec limit = {};
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += kPatience.count();
    ASSERT_EQ(pthread_timedjoin_np(t, nullptr, &limit), 0) << "the thread keeps retrying a closed channel";
    EXPECT_EQ(new_output(),
              "ERROR: [sle_chan_recv_data] chan not init: 1\nble_hci_recv_data_task failed:0xffffffff\n");
    EXPECT_EQ(sle_peer().drain().size() + ble_peer().drain().size(), 0u);
}

TEST_F(ChanTest, InitStopsAtTheFirstChannelThatFails) {
    struct InitCase {
        const char *name;
        std::function<void()> spoil;  // what goes wrong with row 1
        const char *line;
    };
    const InitCase cases[] = {
        {"no such protocol", [] { rftest::g_sle_chan[1].protocol = 22; }, "ERROR: create socket error\n"},
        {"port taken", [] { rftest::g_sle_chan[1].src_addr = rftest::g_sle_chan[0].src_addr; },
         "ERROR: bind error\n"},
    };
    const rftest::sle_chan_t row1 = rftest::g_sle_chan[1];
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.name);
        rftest::g_sle_chan[1] = row1;
        c.spoil();
        EXPECT_EQ(rftest::sle_chan_init(), -1);
        EXPECT_EQ(new_output(), c.line);
        EXPECT_GE(rftest::g_sle_chan[0].sock_fd, 0);
        EXPECT_EQ(rftest::g_sle_chan[1].sock_fd, -1);
        rftest::sle_chan_deinit();
    }
    rftest::g_sle_chan[1] = row1;
}

struct AnswerCase {
    const char *name;
    uint32_t chan;
    Bytes message;
    bool from_stranger;
    std::string printed;
};

std::string answer(const Bytes &payload) { return "CMD Send OK\n" + hex_line(payload) + "\n"; }

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(i);
    }
    return b;
}

// Each answer in turn, each printed whole before the next is sent; a bad one
// never stops the ones behind it.
TEST_F(ChanTest, AnswersArePrintedAsFarAsTheyArrived) {
    const Bytes complete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    const Bytes sle_answer = {0xA2, 0x0E, 0x00, 0x03, 0x00, 0x08, 0x04, 0x00};
    const std::string le_failed = "ble_hci_recv_data_task failed:0xffffffff\n";
    const AnswerCase cases[] = {
        {"command complete", rftest::kBleChanId, nl_message(complete), false, answer(complete)},
        {"header only", rftest::kBleChanId, nl_message({}), false, "CMD Send OK\n\n"},
        {"three bytes", rftest::kBleChanId, {0x14, 0x00, 0x00}, false, le_failed},
        {"header below 16", rftest::kBleChanId, nl_message({1, 2, 3, 4}, 15), false, le_failed},
        {"header of 400 in 20 bytes", rftest::kBleChanId, nl_message({1, 2, 3, 4}, 400), false,
         "ERROR: [sle_chan_recv_data] msg len 400 > received 20, cut\n" + answer({1, 2, 3, 4})},
        {"300 payload bytes", rftest::kBleChanId, nl_message(counting(300)), false,
         "ERROR: [sle_chan_recv_data] msg len 316 > received 272, cut\n" + answer(counting(256))},
        {"another sender", rftest::kBleChanId, nl_message(complete), true,
         "ERROR: [sle_chan_recv_data] msg from port 7999 dropped\n" + le_failed},
        {"SLE answer", rftest::kSleChanId, nl_message(sle_answer), false, answer(sle_answer)},
        {"after all of them", rftest::kBleChanId, nl_message(complete), false, answer(complete)},
    };
    ASSERT_EQ(rftest::sle_chan_init(), 0) << output();
    NlPeer stranger(7999);
    ASSERT_TRUE(stranger.bound());
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        const bool sle = c.chan == rftest::kSleChanId;
        NlPeer &sender = c.from_stranger ? stranger : (sle ? sle_peer() : ble_peer());
        ASSERT_TRUE(sender.send_to(sle ? 100 : 101, c.message)) << std::strerror(errno);
        (void)rftest::sle_chan_recv_print(c.chan, sle ? "sle_hci_recv_data_task" : "ble_hci_recv_data_task");
        // The first difference ends the test: the failure report lands in
        // the same output.
        ASSERT_EQ(new_output(), c.printed);
    }
}

// The receive threads themselves, on open channels: each prints its
// channel's answers as they come, while the other waits. They run until the
// process ends (each test case runs in a process of its own), on ports of
// their own so that they never stand in another case's way.
TEST_F(ChanTest, ReceiveThreadsPrintEachChannelsAnswers) {
    static sockaddr_nl own[2] = {{AF_NETLINK, 0, 200, 0}, {AF_NETLINK, 0, 201, 0}};
    static sockaddr_nl peers[2] = {{AF_NETLINK, 0, 7200, 0}, {AF_NETLINK, 0, 7201, 0}};
    static NlPeer *sle_driver = new NlPeer(7200);
    static NlPeer *ble_driver = new NlPeer(7201);
    ASSERT_TRUE(sle_driver->bound() && ble_driver->bound());
    for (size_t i = 0; i < 2; i++) {
        rftest::g_sle_chan[i].src_addr = &own[i];
        rftest::g_sle_chan[i].dest_addr = &peers[i];
    }
    ASSERT_EQ(rftest::sle_chan_init(), 0) << output();
    pthread_t threads[2];
    ASSERT_EQ(pthread_create(&threads[0], nullptr, rftest::sle_hci_recv_data_task, nullptr), 0);
    ASSERT_EQ(pthread_create(&threads[1], nullptr, rftest::ble_hci_recv_data_task, nullptr), 0);
    keep_rows();
    pthread_detach(threads[0]);
    pthread_detach(threads[1]);
    const Bytes le = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    const Bytes sle = {0xA2, 0x0E, 0x00, 0x03, 0x00, 0x08, 0x04, 0x00};
    ASSERT_TRUE(ble_driver->send_to(201, nl_message(le)));
    EXPECT_EQ(next_output(answer(le)), answer(le));
    ASSERT_TRUE(sle_driver->send_to(200, nl_message(sle)));
    EXPECT_EQ(next_output(answer(sle)), answer(sle));
    ASSERT_TRUE(ble_driver->send_to(201, {0x14, 0x00, 0x00}));
    EXPECT_EQ(next_output("ble_hci_recv_data_task failed:0xffffffff\n"), "ble_hci_recv_data_task failed:0xffffffff\n");
    ASSERT_TRUE(ble_driver->send_to(201, nl_message(le)));
    EXPECT_EQ(next_output(answer(le)), answer(le)) << "answers after a failed receive are still printed";
}

}  // namespace
}  // namespace rftest_test
