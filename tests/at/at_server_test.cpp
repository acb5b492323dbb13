// The console queue and the server loop, end to end: the test server in one
// process, this test as the console side in another, in a private IPC
// namespace (the CTest command runs under unshare) and a temporary directory
// of its own.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <cstdio>
#include <string>
#include <vector>

#include "at_console_queue.h"
#include "at_process.h"
#include "test_suite_queue.h"

namespace {

using at_test::Program;
using at_test::RawRecord;
using at_test::wait_until;

// Runs the test server and the consoles as separate processes and checks the message queue between
// them from outside, through output files, exit codes and the queue's state. Each test works in
// its own temporary directory, from which the queue key is derived, so the test and its programs
// meet on one queue. Server tests send records themselves and wait for the printed blocks. Some
// console tests own the queue and play the server, while others run both programs. The server must
// be up before a test sends to it, since sending looks the queue up by key.
class QueueDirTest : public ::testing::Test {
 protected:
    void SetUp() override {
        char tmpl[] = "/tmp/at_queue_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // ftok builds the key from the file behind ".", so this must follow the chdir. Started
        // programs inherit the directory and reach the same queue.
        key_ = ftok(".", TEST_SUITE_QUEUE_PROJ_ID);
        ASSERT_NE(key_, -1);
    }
    void TearDown() override {
        // Destroying a Program kills and reaps it if it still runs, so no process uses the queue
        // any more when it is removed below.
        programs_.clear();
        // Without IPC_CREAT this only finds an existing queue; when a test has already had it
        // removed, the id is negative and the removal is skipped.
        int id = msgget(key_, 0);
        if (id >= 0) {
            msgctl(id, IPC_RMID, nullptr);
        }
        (void)chdir("/");
        std::string rm = "rm -rf '" + dir_ + "'";
        (void)std::system(rm.c_str());
    }

    Program &start(const std::vector<std::string> &argv, const std::string &name, bool with_input = false) {
        // Held by pointer, so the reference returned here stays valid when a later start makes the
        // vector grow.
        programs_.push_back(std::make_unique<Program>(argv, dir_ + "/" + name + ".out", with_input));
        return *programs_.back();
    }

    // The test server, once its tables are registered (its queue exists).
    Program &start_server(const std::vector<std::string> &extra = {}, const std::string &name = "server") {
        std::vector<std::string> argv = {AT_TEST_SERVER_PATH};
        argv.insert(argv.end(), extra.begin(), extra.end());
        Program &p = start(argv, name);
        // A fatal ASSERT needs a void function and this one returns a reference, so a server that
        // never gets ready is recorded as a failure and the test goes on.
        EXPECT_TRUE(p.wait_output("at_test_server: second table")) << p.output();
        return p;
    }

    // Looks the queue up by key on each call, because a restarted server puts a new queue with
    // another id under the same key. Flags of 0 create nothing and ask for no permission, so tests
    // also use a negative result as the sign that the queue is gone.
    int queue() const { return msgget(key_, 0); }

    void send_raw(long type, const void *data, size_t n) {
        // A failed ASSERT leaves only this helper; the calling test carries on with its next
        // statement.
        ASSERT_TRUE(at_test::send_raw(queue(), type, data, n)) << std::strerror(errno);
    }
    void send_line(const std::string &line) { ASSERT_TRUE(at_test::send_line(queue(), line)) << std::strerror(errno); }
    std::optional<std::string> recv_type(long type) { return at_test::recv_type(queue(), type); }
    msqid_ds stat_queue(int id) {
        msqid_ds ds = {};
        EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0) << std::strerror(errno);
        return ds;
    }
    bool handshake() { return at_test::handshake(queue()); }

    std::string dir_;
    key_t key_ = -1;
    std::vector<std::unique_ptr<Program>> programs_;
};

using ServerTest = QueueDirTest;

// Waits for each expected block in turn, each behind the one before.
void expect_blocks_in_order(Program &server, const std::vector<std::string> &blocks) {
    // from moves behind each match, so a block cannot be satisfied by text printed before its
    // predecessor, while other output may stand between two blocks. It starts at 0 in each call,
    // so a second call searches the earlier output again.
    size_t from = 0;
    for (const std::string &block : blocks) {
        size_t at = std::string::npos;
        bool found = wait_until([&] {
            at = server.output().find(block, from);
            return at != std::string::npos;
        });
        // Stops at the first missing block, since from could not be advanced for the ones after
        // it.
        ASSERT_TRUE(found) << "missing, in order: [" << block << "]\n--- output ---\n" << server.output();
        from = at + block.size();
    }
}

// The columns of `ipcs -q` for one queue: key, msqid, owner, perms,
// used-bytes, messages; empty when it is not listed.
std::vector<std::string> ipcs_row(int id) {
    FILE *ipcs = popen("ipcs -q", "r");
    if (ipcs == nullptr) {
        return {};
    }
    std::vector<std::string> found;
    char line[512];
    while (std::fgets(line, sizeof(line), ipcs) != nullptr) {
        std::vector<std::string> cols = at_test::split_words(line);
        // The id is compared with the whole second column, so headings drop out and queue 3 is not
        // mistaken for queue 30. Reading goes on after a match, which lets ipcs finish writing
        // before pclose waits for it.
        if (cols.size() >= 6 && cols[1] == std::to_string(id)) {
            found = cols;
        }
    }
    pclose(ipcs);
    return found;
}

TEST_F(ServerTest, HandshakeAnswersAndStrayType2StaysQueued) {
    Program &server = start_server();
    ASSERT_TRUE(handshake());
    ASSERT_TRUE(handshake()) << "a console may attach again";
    // The array's size includes the closing NUL, so 7 bytes go out.
    const char stray[] = "stray\n";
    send_raw(TEST_SUITE_MSG_TO_CONSOLE, stray, sizeof(stray));
    send_line("AT+TEXEC\n");
    // The End line proves that the server has taken a record queued behind the stray one, so it
    // passed over the stray by type. Counting before this point would show nothing.
    expect_blocks_in_order(server, {"=====End AT+TEXEC =====\n"});
    EXPECT_EQ(stat_queue(queue()).msg_qnum, 1u);
    std::vector<std::string> row = ipcs_row(queue());
    ASSERT_GE(row.size(), 6u);
    EXPECT_EQ(row[5], "1") << "ipcs -q counts the stray record";
    EXPECT_EQ(recv_type(TEST_SUITE_MSG_TO_CONSOLE).value_or(""), "stray\n");
}

TEST_F(ServerTest, LinesAreServedInOrder) {
    Program &server = start_server();
    struct Step {
        std::string line;
        std::string expect;
    };
    // The mask has one bit per parameter given: TINT=-5,9 has two and gives 0x3, THEX=2,0aFF,01
    // has three and gives 0x7. Lines without a capital AT+ in front are not run but echoed with a
    // space before the newline, as "at+texec" shows. One line may hold several commands, each with
    // its own return message, and an empty record yields "buf is null".
    const Step steps[] = {
        {"AT+TINT=-5,9\n",
         "=====Starting AT+TINT=-5,9 =====\nTINT set mask=0x3 a=-5 b=9\n==AT return msg:OK\r\n"
         "=====End AT+TINT=-5,9 =====\n"},
        {"AT+THEX=2,0aFF,01\n",
         "=====Starting AT+THEX=2,0aFF,01 =====\nTHEX set mask=0x7 len=2 fixed=0aff var_len=1 var=01\n"
         "==AT return msg:OK\r\n=====End AT+THEX=2,0aFF,01 =====\n"},
        {"AT+TEXEC;+TFAIL\n",
         "=====Starting AT+TEXEC;+TFAIL =====\nTEXEC exec\n==AT return msg:OK\r\nTFAIL exec\n"
         "==AT return msg:ERROR\r\n=====End AT+TEXEC;+TFAIL =====\n"},
        {"AT+TEXEC?\n", "=====Starting AT+TEXEC? =====\n==AT return msg:ERROR\r\n=====End AT+TEXEC? =====\n"},
        {"at+texec\n", "at+texec \n"},
        {"foo  bar\n", "foo  bar \n"},
        {"piece without line end", "piece without line end \n"},
        {"", "buf is null\n"},
        {"AT+TDUP\n", "=====Starting AT+TDUP =====\nTDUP first\n==AT return msg:OK\r\n"},
    };
    for (const Step &s : steps) {
        send_line(s.line);
        expect_blocks_in_order(server, {s.expect});
    }
    // Each block exactly once and in the order sent.
    std::vector<std::string> all;
    for (const Step &s : steps) {
        all.push_back(s.expect);
    }
    // The loop above begins each search at the top of the output, so it cannot tell the order;
    // this single pass over the whole list does.
    expect_blocks_in_order(server, all);
}

TEST_F(ServerTest, TwentyLinesBackToBackAreAllServed) {
    Program &server = start_server();
    // Four times what the queue holds (five records of 3040 bytes): the sends
    // block until the server drains the queue.
    std::vector<std::string> expect;
    for (int i = 1; i <= 20; i++) {
        // The number makes each expected block different, so a lost or swapped line is noticed.
        // The second parameter is left out, which clears its mask bit and prints b=0.
        send_line("AT+TINT=" + std::to_string(i) + "\n");
        expect.push_back("TINT set mask=0x1 a=" + std::to_string(i) + " b=0\n==AT return msg:OK\r\n");
    }
    expect_blocks_in_order(server, expect);
}

TEST_F(ServerTest, QuitInAnyCaseEndsServerAndRemovesQueue) {
    // "QUITTER" and "Quit now" show that only the beginning of the line counts. Each word needs a
    // new server because the one before has ended, and the word lengths 4, 7 and 8 keep the output
    // files apart.
    for (const std::string word : {"quit", "QUITTER", "Quit now"}) {
        Program &server = start_server({}, "server_" + std::to_string(word.size()));
        ASSERT_TRUE(handshake());
        send_line(word + "\n");
        // Waiting for the exit first means that the output is complete and the queue check below
        // does not race with the server's clean-up.
        EXPECT_EQ(server.wait_exit(), 0) << word << "\n" << server.output();
        EXPECT_TRUE(server.output_has("client Quit!\n")) << word;
        EXPECT_LT(queue(), 0) << word << ": queue still there";
    }
}

TEST_F(ServerTest, KilledServerLeavesQueueAndNextStartReplacesIt) {
    Program &first = start_server({}, "first");
    int old_id = queue();
    ASSERT_GE(old_id, 0);
    // SIGKILL cannot be caught, so the server gets no chance to remove its queue. The call also
    // waits for the process to end.
    first.kill_hard();
    EXPECT_EQ(queue(), old_id) << "the queue outlives its server";

    Program &second = start_server({}, "second");
    int new_id = queue();
    // The key is the same as before, so another id means a new queue; the failing IPC_STAT below
    // shows that the old one was removed and not merely left unused.
    EXPECT_NE(new_id, old_id);
    msqid_ds ds;
    EXPECT_NE(msgctl(old_id, IPC_STAT, &ds), 0);
    ASSERT_TRUE(handshake());
    send_line("AT+TEXEC\n");
    expect_blocks_in_order(second, {"TEXEC exec\n==AT return msg:OK\r\n"});
}

TEST_F(ServerTest, QueueIsForTheServersUserOnly) {
    start_server();
    int id = queue();
    ASSERT_GE(id, 0);
    EXPECT_EQ(stat_queue(id).msg_perm.mode & 0777, 0600u);

    std::vector<std::string> row = ipcs_row(id);
    ASSERT_GE(row.size(), 6u) << "ipcs -q does not list queue " << id;
    EXPECT_EQ(row[3], "600");

    if (getuid() != 0) {
        GTEST_SKIP() << "needs real root to act as another user";
    }
    // The child reports through its exit code and leaves with _exit, so it never returns into the
    // test framework or reaches TearDown, which would remove the queue under the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, since a process that has given up uid 0 may no longer change
        // it. Uid 0 in a user namespace may have no mapping for 65534; the calls then fail and 77
        // becomes a skip in the parent.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(77);
        }
        int qid = msgget(key_, 0);
        if (qid < 0) {
            _exit(10);  // opening without permission bits must still work
        }
        RawRecord rec = {};
        rec.type = 1;
        // Only EACCES counts as a refusal. IPC_NOWAIT keeps the child from blocking, and another
        // error, such as EAGAIN for a full queue, would say nothing about permissions.
        if (msgsnd(qid, &rec, 16, IPC_NOWAIT) == 0 || errno != EACCES) {
            _exit(11);
        }
        // Type 0 accepts a record of whatever type. The queue is empty, so a permitted receive
        // would fail with ENOMSG, which the errno check tells apart from a refusal.
        if (msgrcv(qid, &rec, sizeof(rec.text), 0, IPC_NOWAIT) >= 0 || errno != EACCES) {
            _exit(12);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot become uid 65534 here (not real root)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: open refused, 11: send allowed, 12: receive allowed";
}

TEST_F(ServerTest, OverlongAndUnterminatedRecordsDoNotJamTheQueue) {
    Program &server = start_server();
    // 4000 bytes are more than a record's text area. A plain msgrcv would fail with E2BIG and
    // leave such a record at the head of the queue, so the AT+TEXEC sent behind it shows that the
    // server got past it.
    std::string longer(4000, '\0');
    std::memcpy(longer.data(), "hello\n", 6);
    send_raw(TEST_SUITE_MSG_TO_SERVER, longer.data(), longer.size());
    send_line("AT+TEXEC\n");
    expect_blocks_in_order(server, {"hello \n", "TEXEC exec\n==AT return msg:OK\r\n"});

    // Fills the whole text area with neither newline nor NUL. The server reports and drops this
    // record, unlike the short "piece without line end" elsewhere, which is echoed.
    std::string full(TEST_SUITE_MSG_TEXT_SIZE, 'y');
    send_raw(TEST_SUITE_MSG_TO_SERVER, full.data(), full.size());
    send_line("AT+TSECOND\n");
    expect_blocks_in_order(server, {"console record without line end dropped", "TSECOND exec\n"});

    // A short record without NUL ends where its bytes end.
    send_raw(TEST_SUITE_MSG_TO_SERVER, "hi x\n", 5);
    expect_blocks_in_order(server, {"hi x \n"});
    EXPECT_TRUE(server.running());
}

TEST_F(ServerTest, RemovedQueueEndsTheServer) {
    Program &server = start_server();
    int id = queue();
    ASSERT_GE(id, 0);
    std::string cmd = "ipcrm -q " + std::to_string(id);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The server sits in its receive when the queue disappears. It must treat that as the end of
    // its loop and exit with 1, not retry on an id that no longer exists.
    EXPECT_EQ(server.wait_exit(), 1) << server.output();
    std::string out = server.output();
    EXPECT_NE(out.find("console queue removed, server stops\n"), std::string::npos) << out;
    EXPECT_NE(out.find("at_test_server: loop returned -1\n"), std::string::npos) << out;
    // This text belongs to an empty record, so its absence shows that the failed receive was not
    // handled as one.
    EXPECT_EQ(out.find("buf is null"), std::string::npos) << out;
}

TEST_F(ServerTest, NullCallbackIsRefused) {
    // Uses start and not start_server, which would wait for the ready line; this program is
    // expected to end by itself.
    Program &server = start({AT_TEST_SERVER_PATH, "--null-callback"}, "server");
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_TRUE(server.output_has("cmd_main_add_functions para error.\n")) << server.output();
    EXPECT_LT(queue(), 0) << "no queue without a loop";
}

TEST_F(ServerTest, FailedTableRegistrationIsReportedAndOtherTableServes) {
    // The ready line is printed even when the registration fails, so start_server still returns,
    // and the error is already in the output by then.
    Program &server = start_server({"--fail-table"});
    EXPECT_TRUE(server.output_has("==AT return msg:uapi_at_register_cmd \r\n")) << server.output();
    send_line("AT+TEXEC\n");
    send_line("AT+TSECOND\n");
    // TEXEC comes from the table that was registered and runs; TSECOND belongs to the failed one
    // and is answered with ERROR like an unknown command.
    expect_blocks_in_order(
        server, {"TEXEC exec\n==AT return msg:OK\r\n", "=====Starting AT+TSECOND =====\n==AT return msg:ERROR\r\n"});
}

// ---- consoles ----

using ConsoleTest = QueueDirTest;

TEST_F(ConsoleTest, LinesAreForwardedUnchanged) {
    // This test plays the server: it owns the queue and reads the records.
    int id = test_suite_new_queue();
    ASSERT_GE(id, 0);
    Program &console = start({AT_ARVEKT_PATH}, "arvekt", true);
    // A console announces itself with "start" and forwards nothing until a "start" of the other
    // type comes back, so the test has to answer before it can expect the typed lines.
    EXPECT_EQ(recv_type(TEST_SUITE_MSG_TO_SERVER).value_or("?"), "start\n");
    ASSERT_EQ(test_suite_send_msg(id, TEST_SUITE_MSG_TO_CONSOLE, "start\n"), 0);
    console.write("AT+TEXEC\n\nsome words here\nQuit now\nnot sent\n");
    console.close_input();
    EXPECT_EQ(console.wait_exit(), 0);
    // The console has ended, so all it sent is already queued. The empty line counts as a line of
    // its own, and "Quit now" is forwarded whole before the console stops reading.
    for (const char *line : {"AT+TEXEC\n", "\n", "some words here\n", "Quit now\n"}) {
        EXPECT_EQ(recv_type(TEST_SUITE_MSG_TO_SERVER).value_or("?"), line);
    }
    EXPECT_EQ(stat_queue(id).msg_qnum, 0u) << "nothing behind Quit";
    std::string out = console.output();
    // rfind with position 0 matches only at the very start, so nothing may be printed before the
    // waiting message.
    EXPECT_EQ(out.rfind("waiting server start...\nserver started\narvekt>", 0), 0u) << out;
    EXPECT_NE(out.find("Quit\n"), std::string::npos) << out;
}

// "<length> chars: <first 16>...", so that a mismatch of long texts reads.
std::string brief(const std::string &text) {
    return std::to_string(text.size()) + " chars: " + text.substr(0, 16) + (text.size() > 16 ? "..." : "");
}

TEST_F(ConsoleTest, LongLinesArriveInPiecesInOrder) {
    int id = test_suite_new_queue();
    ASSERT_GE(id, 0);
    Program &console = start({AT_OSTREL_PATH}, "ostrel", true);
    EXPECT_EQ(recv_type(TEST_SUITE_MSG_TO_SERVER).value_or("?"), "start\n");
    ASSERT_EQ(test_suite_send_msg(id, TEST_SUITE_MSG_TO_CONSOLE, "start\n"), 0);
    // A record takes at most 3038 typed characters, the newline included.
    const std::string at = "AT+TFORMS=" + std::string(7000, 'x');
    // With its newline, a makes 3038 characters and fits one record; b makes 3039, so the newline
    // travels alone in a second one. The AT+TFORMS line has 10 + 7000 characters and splits into
    // 3038, 3038 and 934 plus the newline.
    const std::string a(3037, 'a'), b(3038, 'b'), c(3038, 'c'), d(3038, 'd');
    const struct {
        std::string typed;
        std::vector<std::string> records;
    } cases[] = {
        {a + "\n", {a + "\n"}},
        {b + "\n", {b, "\n"}},
        {at + "\n", {at.substr(0, 3038), at.substr(3038, 3038), at.substr(6076) + "\n"}},
        // The rest of a long line is not a console word, whatever it begins with.
        {c + "exit and more\n", {c, "exit and more\n"}},
        {d + "Quit\n", {d, "Quit\n"}},
    };
    // Everything is typed before the first record is read. The 19183 characters fit a Linux pipe's
    // usual 64 KiB, so the test does not block here even while the console waits for room in the
    // queue.
    for (const auto &k : cases) console.write(k.typed);
    // This Quit begins a line of its own and so ends the console, unlike the "Quit" that was only
    // the tail of the d line.
    console.write("Quit\n");
    for (const auto &k : cases) {
        for (const std::string &want : k.records) {
            const std::string got = recv_type(TEST_SUITE_MSG_TO_SERVER).value_or("?");
            EXPECT_TRUE(got == want) << "typed " << brief(k.typed) << "\n got " << brief(got) << "\nwant "
                                     << brief(want);
        }
    }
    EXPECT_EQ(recv_type(TEST_SUITE_MSG_TO_SERVER).value_or("?"), "Quit\n");
    EXPECT_EQ(console.wait_exit(), 0);
    EXPECT_EQ(stat_queue(id).msg_qnum, 0u);
}

// A text that does not fit a record (3040 characters or more) is reported
// and an empty record goes out in its place.
TEST_F(ConsoleTest, SendCopiesUpTo3039CharactersAndSendsAnEmptyRecordBeyond) {
    int id = test_suite_new_queue();
    ASSERT_GE(id, 0);
    const struct {
        size_t chars;
        bool fits;
    } cases[] = {{0, true}, {3039, true}, {3040, false}, {5000, false}};
    // 3039 characters and the closing NUL fill the 3040 bytes exactly; one more no longer fits.
    // Each record is read back before the next is sent, so a result cannot come from an earlier
    // case.
    for (const auto &k : cases) {
        const std::string text(k.chars, 'q');
        testing::internal::CaptureStderr();
        // The call runs in this process, which is why its stderr can be captured. It returns 0 for
        // texts that do not fit as well, so only the message and the empty record reveal them.
        EXPECT_EQ(test_suite_send_msg(id, TEST_SUITE_MSG_TO_SERVER, text.c_str()), 0) << k.chars;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("strncpy_s error", 0) == 0, !k.fits) << k.chars << ": " << err;
        const std::string got = recv_type(TEST_SUITE_MSG_TO_SERVER).value_or("?");
        EXPECT_TRUE(got == (k.fits ? text : "")) << k.chars << ": got " << brief(got);
    }
    EXPECT_EQ(stat_queue(id).msg_qnum, 0u);
}

TEST_F(ConsoleTest, ExitLeavesServerRunningAndAnotherConsoleAttaches) {
    Program &server = start_server();
    Program &arvekt = start({AT_ARVEKT_PATH}, "arvekt", true);
    arvekt.write("AT+TEXEC\n");
    // Waiting for the command's output makes sure that the console was attached and its line
    // served before "exit" is typed.
    expect_blocks_in_order(server, {"=====Starting AT+TEXEC =====\nTEXEC exec\n==AT return msg:OK\r\n"});
    arvekt.write("exit\n");
    EXPECT_EQ(arvekt.wait_exit(), 0);
    EXPECT_NE(arvekt.output().find("arvekt>Exit\n"), std::string::npos) << arvekt.output();
    EXPECT_EQ(stat_queue(queue()).msg_qnum, 0u) << "exit sends nothing";
    EXPECT_TRUE(server.running());

    // The end of input ends a console as "Exit" does.
    Program &ostrel = start({AT_OSTREL_PATH}, "ostrel", true);
    ostrel.write("AT+TSECOND\n");
    // The line is already in the pipe, so the console still reads and forwards it before it meets
    // the end of input.
    ostrel.close_input();
    EXPECT_EQ(ostrel.wait_exit(), 0);
    expect_blocks_in_order(server, {"=====Starting AT+TSECOND =====\nTSECOND exec\n"});
    std::string out = ostrel.output();
    EXPECT_EQ(out.rfind("waiting server start...\nserver started\nostrel>", 0), 0u) << out;
    EXPECT_NE(out.find("ostrel>Exit\n"), std::string::npos) << out;
    EXPECT_TRUE(server.running());
}

TEST_F(ConsoleTest, QuitEndsConsoleAndServer) {
    Program &server = start_server();
    Program &arvekt = start({AT_ARVEKT_PATH}, "arvekt", true);
    arvekt.write("Quit now\n");
    EXPECT_EQ(arvekt.wait_exit(), 0);
    EXPECT_NE(arvekt.output().find("arvekt>Quit\n"), std::string::npos) << arvekt.output();
    // The forwarded line ends the server too, and the queue goes away with it, so the exit is
    // awaited before the queue is checked.
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_TRUE(server.output_has("client Quit!\n"));
    EXPECT_LT(queue(), 0);
}

TEST_F(ConsoleTest, ConsoleStartedBeforeServerEndsWhenServerReplacesQueue) {
    Program &arvekt = start({AT_ARVEKT_PATH}, "arvekt", true);
    // The console creates the queue (mode 0) and leaves its "start" in it.
    ASSERT_TRUE(wait_until([&] {
        int id = queue();
        msqid_ds ds = {};
        // One queued record means that the console has sent its "start" and nobody has answered.
        // Starting the server earlier could let the console attach normally and miss the case
        // under test.
        return id >= 0 && msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_qnum == 1;
    }));
    int stale = queue();
    Program &server = start_server();
    // The starting server replaces the queue, so the console's wait for an answer fails: it prints
    // a msgrcv message and still exits with 0.
    EXPECT_EQ(arvekt.wait_exit(), 0);
    EXPECT_TRUE(arvekt.output_has("waiting server start...\n"));
    EXPECT_TRUE(arvekt.output_has("msgrcv")) << arvekt.output();
    EXPECT_NE(queue(), stale);
    // The old "start" was lost with the old queue, so a new handshake shows that the replacement
    // works from a clean state.
    ASSERT_TRUE(handshake());
    send_line("AT+TEXEC\n");
    expect_blocks_in_order(server, {"TEXEC exec\n"});
}

}  // namespace
