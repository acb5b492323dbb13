// Sequences of console records through the AT server's own main loop
// (cmd_main_add_functions) and its console queue, as the consoles send them:
// "AT+" lines into the engine with the test tables, word lines, "start"
// handshakes, "Quit", records without an end, longer than the text field or
// empty.
//
// The loop runs on its own thread in a private IPC namespace (the fuzzer
// enters one at start: as root, or in a user namespace), so the fixed queue
// key meets no real server. After an input's records the harness sends one
// AT line of its own, a command registered under a name made at random for
// this process, and waits until the loop has run it: every record before it
// has then been served. A "Quit" ends the loop, which removes its queue; the
// next input starts a new loop. Handshake answers are taken out of the queue
// as they come, so a full queue never stops the loop.
//
// Input: records, each a u16 length (little-endian) and that many bytes (at
// most 8192, the size the kernel lets one record have), sent as type-1
// records of exactly that size.
//
// AT_FUZZ_OUTPUT=1 keeps the loop's standard output; otherwise it goes to
// /dev/null.
#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "at_engine.h"
#include "at_test_tables.h"
#include "test_suite_queue.h"

namespace {

constexpr size_t kRecordMax = 8192;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_server_loop: %s (errno %d)\n", what, errno);
    abort();
}

std::mutex g_mu;
std::condition_variable g_cv;
uint64_t g_synced = 0;  // sync commands the loop has run
bool g_ready = false;   // the loop has made its queue
bool g_ended = false;   // the loop has returned
bool g_tables = false;  // tables registered (they stay for the process)

char g_sync_name[24];

uint32_t on_sync() {
    std::lock_guard<std::mutex> l(g_mu);
    ++g_synced;
    g_cv.notify_all();
    return 0;
}

const at_cmd_entry_t kSyncTable[] = {
    {g_sync_name, 1, nullptr, on_sync, nullptr, nullptr, nullptr},
};

void no_sink(const std::string &) {}

uint32_t register_tables() {
    if (!g_tables) {
        g_tables = true;
        at_test::set_sink(no_sink);
        uapi_at_bt_register_cmd(at_test::kFirstTable, at_test::kFirstTableCount);
        uapi_at_bt_register_cmd(at_test::kSecondTable, at_test::kSecondTableCount);
        uapi_at_bt_register_cmd(kSyncTable, 1);
    }
    // The loop calls this only once its queue exists.
    std::lock_guard<std::mutex> l(g_mu);
    g_ready = true;
    g_cv.notify_all();
    return 0;
}

uint32_t nothing() { return 0; }

// Never destroyed while the loop runs: the process ends with it blocked in
// its receive.
std::thread *g_loop = nullptr;
bool g_running = false;
int g_queue = -1;

void start_loop() {
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_ready = false;
        g_ended = false;
    }
    g_loop = new std::thread([] {
        cmd_main_add_functions(register_tables, nothing);
        std::lock_guard<std::mutex> l(g_mu);
        g_ended = true;
        g_cv.notify_all();
    });
    std::unique_lock<std::mutex> l(g_mu);
    g_cv.wait(l, [] { return g_ready || g_ended; });
    if (g_ended) fail("the server loop did not start");
    l.unlock();
    g_queue = test_suite_get_queue();
    if (g_queue < 0) fail("no console queue");
    g_running = true;
}

void join_loop() {
    g_loop->join();
    delete g_loop;
    g_loop = nullptr;
    g_running = false;
    g_queue = -1;
}

// Takes out the handshake answers the loop has sent.
void drain_answers() {
    test_suite_msg_t msg;
    while (msgrcv(g_queue, &msg, sizeof msg.text, TEST_SUITE_MSG_TO_CONSOLE, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

bool ended() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_ended;
}

// False when the loop has gone (its queue with it).
bool send_record(const uint8_t *p, size_t n) {
    static struct {
        long type;
        char text[kRecordMax];
    } rec;
    rec.type = TEST_SUITE_MSG_TO_SERVER;
    if (n != 0) std::memcpy(rec.text, p, n);
    for (;;) {
        if (msgsnd(g_queue, &rec, n, IPC_NOWAIT) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;  // removed by a "Quit"
        drain_answers();
        if (ended()) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Waits until the loop has served everything sent so far, or has ended.
void sync_loop() {
    const uint64_t want = [] {
        std::lock_guard<std::mutex> l(g_mu);
        return g_synced + 1;
    }();
    const std::string line = std::string("AT+") + g_sync_name + "\n";
    if (!send_record(reinterpret_cast<const uint8_t *>(line.c_str()), line.size() + 1)) return;
    std::unique_lock<std::mutex> l(g_mu);
    while (g_synced < want && !g_ended) {
        l.unlock();
        drain_answers();
        l.lock();
        g_cv.wait_for(l, std::chrono::milliseconds(1), [&] { return g_synced >= want || g_ended; });
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (unshare(CLONE_NEWIPC) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) {
        fail("no private IPC namespace: run as root or under unshare -r -i");
    }
    if (getenv("AT_FUZZ_OUTPUT") == nullptr) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0) fail("no /dev/null");
        close(null);
    }
    std::random_device rd;
    std::string name = "FZSYNC";
    for (int i = 0; i < 10; ++i) name += char('A' + rd() % 26);
    std::snprintf(g_sync_name, sizeof g_sync_name, "%s", name.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_running) start_loop();
    size_t pos = 0;
    bool alive = true;
    while (alive && pos + 2 <= size) {
        size_t n = size_t(data[pos] | (data[pos + 1] << 8));
        pos += 2;
        if (n > size - pos) n = size - pos;
        if (n > kRecordMax) n = kRecordMax;
        alive = send_record(data + pos, n);
        pos += n;
    }
    if (alive) sync_loop();
    if (ended()) join_loop();
    return 0;
}
