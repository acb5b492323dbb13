// Controller transport adapter: the controller node, the receive thread, the
// queue "nlmsg_queue", the processing thread and the receive dispatcher.
//
// The node is SLE_DEVICE_NODE (default "/dev/veksle"). A path naming a Unix
// socket is connected to as SOCK_SEQPACKET instead of opened; everything
// after that (epoll, one packet per read and per write) is the same path.
#include "transport/nox_adapter.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/bth_conf.h"
#include "os/bth_hw.h"
#include "os/btos.h"
#include "os/hop_trace.h"
#include "sched/btsrv_task.h"
#include "sched/fsm.h"
#include "transport/nox_adapter_internal.h"
#include "nox_types.h"
#include "os/osal_lock.h"
#include "sched/os_queue.h"
#include "os/osal.h"
#include "os/osal_timer.h"
#include "sched/wait_handle.h"

// The service layer's seek-result task; absent from builds without it (the
// shared library), where the call is skipped.
extern "C" void btsrv_sle_scan_result_report_task_init(void) __attribute__((weak));

// Moves packets between the controller node and the HCI layer. The receive thread reads one packet
// at a time into a heap block and queues the pointer; the processing thread pops it, and the
// dispatcher uses the leading type byte to pick the registered handler, which is run through the
// scheduler instance held here. Sending bypasses the queue and writes to the node from the calling
// thread. A block has one owner at a time, and whoever drops it frees it. Init builds the node,
// the queue and then the threads; deinit stops the threads before it releases what they use.
fsm_inst_t *hci_fsminst;

namespace {

// With a gap between tries but none after the last, a missing node costs 9 x 300 = 2700 ms of
// sleep before init fails.
constexpr int kOpenTries = 10;
constexpr uint32_t kOpenGapMs = 300;
constexpr int kErrorBackoffMs = 10;

// -1 means closed. The value also tells nox_adapter_init whether the adapter is already open.
std::atomic<int> g_sle_nl_fd{-1};
int g_sle_epoll_fd = -1;
int g_wake_fd = -1;  // eventfd: the stop wake-up of the receive thread
// Decides how a read of 0 bytes is understood (a socket peer has closed) and whether packets go
// out with send or write.
bool g_node_is_socket = false;
uint8_t *g_recv_buf;
os_queue_t *g_nlmsg_queue;
osal_task *g_sle_hci_task;
osal_task *g_sle_process_task;
// Marks the one-time scheduler setup. Deinit leaves it set, so closing and reopening the node does
// not start that setup again.
uint8_t g_sle_stack_init;
std::atomic<bool> g_hung_up{false};
// Only the pointer is kept, so the handler table must stay valid for as long as packets can be
// dispatched.
std::atomic<const nox_adapter_recv_t *> g_recv{nullptr};

// One flag per thread, set by an event that runs on the scheduler; other threads keep reading
// false.
thread_local bool t_on_scheduler = false;

// Never destroyed: the processing thread may outlive static destruction.
std::mutex &g_hold_mu = *new std::mutex;
std::condition_variable &g_hold_cv = *new std::condition_variable;
// g_hold is the request and g_parked the processing thread's reply. Both are read and written
// under g_hold_mu and signalled through g_hold_cv.
bool g_hold = false;
bool g_parked = false;

// kError also covers harmless cases such as an interrupted wait or a read that finds nothing; the
// receive loop answers them with a short pause and another try.
enum class Recv { kPacket, kError, kHangUp, kStop };

const char *node_path() {
    // secure_getenv gives null in a process running with raised privileges, so the default node is
    // used there, as it is for an empty value.
    const char *p = secure_getenv("SLE_DEVICE_NODE");
    return (p != nullptr && p[0] != '\0') ? p : SLE_DEFAULT_DEVICE_NODE;
}

int open_node(const char *path) {
    struct stat st {};
    // When stat fails the path still goes to open below, whose errno then tells the caller why.
    if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The path and its terminator must fit sun_path; a longer one is refused instead of
        // connecting to a shortened name.
        if (strcpy_s(sa.sun_path, sizeof sa.sun_path, path) != 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            // close may change errno, and the caller reports the reason the connect failed.
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        g_node_is_socket = true;
        return fd;
    }
    g_node_is_socket = false;
    // Non-blocking mode is what allows recv_one to try a read before it waits; O_NOCTTY keeps a
    // terminal device from becoming the controlling terminal.
    return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
}

// Resetting the caller's variable makes a second call do nothing, so a descriptor number that has
// since been reused is not closed by mistake.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

uint32_t adapter_send(const uint8_t *packet, uint16_t length) { return sle_adapter_hci_send_data(packet, length); }

const bth_sle_adapter_ops_t g_adapter_ops = {sle_adapter_get_file_handle, sle_adapter_ioctl, adapter_send};

// One packet from the node into a new received-packet block. After a packet
// the node often holds the next one already (maybe_more): it is read without
// waiting first, and epoll is asked only when the node has nothing.
Recv recv_one(nox_hci_rx_buf_t **out, bool &maybe_more) {
    const int fd = g_sle_nl_fd.load(std::memory_order_acquire);
    if (fd < 0) {
        BT_LOGE("ERROR: [sle_hci_recv_data] veksle not init\n");
        return Recv::kError;
    }
    if (g_sle_epoll_fd < 0) {
        BT_LOGE("sle hci recv data ble qpoll is not open \n");
        return Recv::kError;
    }
    // Without the hint the result is set to -1, which leads straight to the wait below.
    ssize_t got = maybe_more ? read(fd, g_recv_buf, SLE_MAX_PACKET) : -1;
    // Cleared first, so after any return without a packet read the next call waits in epoll
    // instead of trying the node again.
    maybe_more = false;
    if (got == 0 && g_node_is_socket) return Recv::kHangUp;
    if (got <= 0) {
        epoll_event evs[2]{};
        // Waits without a time limit, so a quiet node is left only through the wake eventfd.
        const int n = epoll_wait(g_sle_epoll_fd, evs, 2, -1);
        if (n < 1) {
            if (n < 0 && errno == EINTR) return Recv::kError;
            BT_LOGE("ERROR: sle hci recv data recvfrom error: %d\n", n);
            return Recv::kError;
        }
        bool readable = false;
        bool hup = false;
        for (int i = 0; i < n; ++i) {
            // A stop wins over a packet that is ready in the same wake-up, because the node is
            // read only after this loop. The eventfd is not drained, so it stays readable and
            // later waits end at once too.
            if (evs[i].data.fd == g_wake_fd) return Recv::kStop;
            if (evs[i].data.fd != fd) {
                BT_LOGE("ERROR: sle hci recv data fd error: %d\n", evs[i].data.fd);
                continue;
            }
            if ((evs[i].events & EPOLLIN) != 0) readable = true;
            if ((evs[i].events & (EPOLLHUP | EPOLLRDHUP)) != 0) hup = true;
        }
        // A hang-up counts only when nothing is readable, so packets sent just before the peer
        // closed are still delivered. The read that then returns 0 reports the end.
        if (!readable) return (hup && g_node_is_socket) ? Recv::kHangUp : Recv::kError;
        got = read(fd, g_recv_buf, SLE_MAX_PACKET);
        if (got <= 0) {
            if (got == 0 && g_node_is_socket) return Recv::kHangUp;
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) return Recv::kError;
            BT_LOGE("ERROR: sle_hci_recv_data recvfrom error, msg is null\n");
            return Recv::kError;
        }
    }
    // Set once a packet has been read, even if storing it fails below, since the node may still
    // hold more.
    maybe_more = true;
    // The block is a header plus exactly the bytes read. The smart pointer frees it on the error
    // returns until release passes it to the caller.
    runtime::BtosPtr<nox_hci_rx_buf_t> blk(
        static_cast<nox_hci_rx_buf_t *>(btos_new(uint32_t(sizeof(nox_hci_rx_buf_t) + size_t(got)))));
    if (!blk) {
        BT_LOGE("ERROR: [sle_hci_recv_data] memory malloc failed!\n");
        return Recv::kError;
    }
    if (memcpy_s(blk->data, size_t(got), g_recv_buf, size_t(got)) != 0) {
        BT_LOGE("ERROR: [sle_hci_recv_data] memory memcpy failed!\n");
        return Recv::kError;
    }
    // Both positions count from the start of data; the dispatcher later moves offset past the type
    // byte.
    blk->end = uint16_t(got);
    blk->offset = 0;
    *out = blk.release();
    return Recv::kPacket;
}

// Waits a little after an error, so a failing node does not spin the CPU;
// returns early when a stop is asked.
void back_off() {
    // Polling the eventfd gives a sleep that a stop can cut short.
    pollfd p{g_wake_fd, POLLIN, 0};
    poll(&p, 1, kErrorBackoffMs);
}

int nox_hci_recv_data_task(void *) {
    osal_kthread_set_name("hci_recv_task");
    bool maybe_more = false;
    while (osal_kthread_should_stop() == 0) {
        nox_hci_rx_buf_t *blk = nullptr;
        const Recv r = recv_one(&blk, maybe_more);
        // Goes back to the loop condition, which is where the stop flag ends the thread.
        if (r == Recv::kStop) continue;
        if (r == Recv::kHangUp) {
            // The thread finishes here; the flag stays set until the next init that opens the node
            // again.
            g_hung_up.store(true, std::memory_order_release);
            BT_LOGE("ERROR: sle hci recv data node hung up, receive stopped\n");
            break;
        }
        if (r == Recv::kError) {
            back_off();
            continue;
        }
        hop_trace_mark(HOP_NODE_READ);
        // The queue entry is the pointer, so a successful push passes ownership of the block to
        // the consumer.
        const int ret = os_queue_push(&g_nlmsg_queue, &blk, sizeof blk);
        if (ret != 0) {
            BT_LOGE("buff push queue fail. ret %d\n", ret);
            // A refused block is still owned here; this temporary owner frees it at the end of the
            // scope.
            const runtime::BtosPtr<nox_hci_rx_buf_t> dropped(blk);
        }
    }
    return 0;
}

// Writing to the eventfd ends an epoll_wait or a back_off that is under way in the receive thread.
void wake_recv(void *) {
    const uint64_t one = 1;
    if (g_wake_fd >= 0) (void)!write(g_wake_fd, &one, sizeof one);
}

int nox_hci_data_process_task(void *) {
    osal_kthread_set_name("hci_proc_task");
    while (osal_kthread_should_stop() == 0) {
        {
            // The thread parks only here, between packets, so once g_parked is seen no packet is
            // halfway through the dispatcher. Without a hold the wait returns at once and g_parked
            // stays false.
            std::unique_lock<std::mutex> lock(g_hold_mu);
            g_parked = g_hold;
            g_hold_cv.notify_all();
            g_hold_cv.wait(lock, [] { return !g_hold || osal_kthread_should_stop() != 0; });
            g_parked = false;
        }
        // The wait also ends on a stop, which must not lead into the endless pop below.
        if (osal_kthread_should_stop() != 0) break;
        nox_hci_rx_buf_t *blk = nullptr;
        const int ret = os_queue_pop_wait(&g_nlmsg_queue, &blk, sizeof blk, OS_QUEUE_WAIT_FOREVER);
        if (ret != 0) {
            BT_LOGE("buff pop fail. ret %d\n", ret);
            back_off();
            continue;
        }
        // A null entry carries no packet. It only brings the thread back to the top, where it sees
        // a hold or a stop.
        if (blk == nullptr) continue;
        hop_trace_mark(HOP_PROC_TAKE);
        hci_tl_recv_data_buff(0, blk);
    }
    return 0;
}

// The empty locked block makes a thread that has just tested the wait condition finish going to
// sleep before the notify is sent; otherwise the notify could fall between the two and be lost.
void wake_process(void *) {
    { std::lock_guard<std::mutex> lock(g_hold_mu); }
    g_hold_cv.notify_all();
    // A null entry wakes the pop; when the queue is full the thread is not
    // waiting in it and sees the stop flag after its next packet.
    nox_hci_rx_buf_t *none = nullptr;
    if (g_nlmsg_queue != nullptr) os_queue_push(&g_nlmsg_queue, &none, sizeof none);
}

void mark_scheduler_thread(fsm_inst_t *, uint8_t event, void *) {
    // Calls carrying either of these two events leave the calling thread unmarked.
    if (event != FSM_EVENT_NO_SCHEDULER && event != FSM_EVENT_TEARDOWN) t_on_scheduler = true;
}

// Hands a data packet (head included) to the HCI layer: a copy when the
// heap-statistics switch is on, else the received block itself.
void recv_data_proc(runtime::BtosPtr<nox_hci_rx_buf_t> buffer, fsm_handler_t handler) {
    if (g_bth_global_heap_statistic_enable == 1) {
        // Header and data are copied from the start of the block, so offset, which already points
        // past the type byte, means the same in the copy.
        const size_t total = sizeof(nox_hci_rx_buf_t) + buffer->end;
        runtime::BtosPtr<nox_hci_rx_buf_t> copy(static_cast<nox_hci_rx_buf_t *>(btos_new(uint32_t(total))));
        if (!copy || memcpy_s(copy.get(), total, buffer.get(), total) != 0) {
            BT_LOGE("[MEMCPY_FAILED]RecvDataBuff Memcpy fail\n");
            return;
        }
        // The assignment frees the received block, so one block remains to hand on.
        buffer = std::move(copy);
    }
    // The handler, or the fallback, frees it now.
    fsm_event_func_external(hci_fsminst, handler, fsm_free, buffer.release(), 0);
}

}  // namespace

namespace sle::adapter {

// Pauses or resumes the processing thread. A pause waits for the thread to park, while the receive
// thread keeps queueing packets. It must not be called from the processing thread, which could not
// park while waiting here.
void hold_processing(bool hold) {
    {
        std::lock_guard<std::mutex> lock(g_hold_mu);
        g_hold = hold;
    }
    // For a release this is the whole job: the parked thread finds g_hold false and carries on.
    g_hold_cv.notify_all();
    if (!hold || g_nlmsg_queue == nullptr) return;
    // Wake a pop already under way, then wait until the thread is parked.
    nox_hci_rx_buf_t *none = nullptr;
    os_queue_push(&g_nlmsg_queue, &none, sizeof none);
    {
        std::unique_lock<std::mutex> lock(g_hold_mu);
        // The wait is limited to 20 seconds, so a handler that takes long cannot block the caller
        // forever; the function returns then even if the thread has not parked.
        g_hold_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_parked; });
    }
    // The thread may have parked before it took the wake-up entry: drop it,
    // so the queue holds packets only.
    std::vector<nox_hci_rx_buf_t *> keep;
    nox_hci_rx_buf_t *blk = nullptr;
    // Takes out what is queued, leaves the null entries behind and puts the packets back in the
    // order they came out.
    while (os_queue_pop(&g_nlmsg_queue, &blk, sizeof blk) == 0) {
        if (blk != nullptr) keep.push_back(blk);
    }
    for (nox_hci_rx_buf_t *b : keep) os_queue_push(&g_nlmsg_queue, &b, sizeof b);
}

// Reads the count under the queue's own mutex, since both threads change it. A null wake-up entry
// still in the queue is counted as well.
uint32_t queued_packets() {
    os_queue_t *q = g_nlmsg_queue;
    if (q == nullptr) return 0;
    pthread_mutex_lock(&q->mutex);
    const uint32_t n = q->count;
    pthread_mutex_unlock(&q->mutex);
    return n;
}

bool node_hung_up() { return g_hung_up.load(std::memory_order_acquire); }

}  // namespace sle::adapter

extern "C" {

// The release store pairs with the acquire load in the dispatcher, so a table filled in before
// this call is seen complete.
void nox_adapter_reg_recv(const nox_adapter_recv_t *handlers) { g_recv.store(handlers, std::memory_order_release); }

int nox_on_schedule_thread(void) { return t_on_scheduler ? 1 : 0; }

uint32_t sle_file_node_init(void) {
    const char *path = node_path();
    int fd = -1;
    int err = 0;
    int tries = 0;
    for (; tries < kOpenTries; ++tries) {
        fd = open_node(path);
        if (fd >= 0) break;
        // Kept at once, because the sleep and the log calls may overwrite errno.
        err = errno;
        if (tries + 1 < kOpenTries) osal_msleep(kOpenGapMs);
    }
    if (fd < 0) {
        BT_LOGE("ERROR: sle adapter init open fail\n");
        BT_LOGE("sle file node init failed ret %d\n", err);
        // Returns the errno of the last try as a positive value, so 0 is left to mean success.
        return err != 0 ? uint32_t(err) : NOX_SRV_ERR_FAIL;
    }
    BT_LOGI("sle adapter init open success, retry times:%d, fd: %d\n", tries, fd);
    g_sle_epoll_fd = epoll_create(1);
    g_wake_fd = eventfd(0, EFD_NONBLOCK);
    if (g_sle_epoll_fd < 0 || g_wake_fd < 0) {
        BT_LOGE("sle file node init epoll create g_sle_epoll_fd 0x%x\n", unsigned(g_sle_epoll_fd));
        close_fd(g_sle_epoll_fd);
        close_fd(g_wake_fd);
        // The descriptor has not been published yet, so deinit could not find it; it has to be
        // closed here.
        close(fd);
        BT_LOGE("sle file node init failed ret %d\n", int(NOX_SRV_ERR_FAIL));
        return NOX_SRV_ERR_FAIL;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    int ret = epoll_ctl(g_sle_epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = g_wake_fd;
    if (ret == 0) ret = epoll_ctl(g_sle_epoll_fd, EPOLL_CTL_ADD, g_wake_fd, &wake);
    if (ret != 0) {
        BT_LOGE("sle file node init epoll ctl ret 0x%x\n", unsigned(ret));
        close_fd(g_sle_epoll_fd);
        close_fd(g_wake_fd);
        close(fd);
        BT_LOGE("sle file node init failed ret %d\n", int(NOX_SRV_ERR_FAIL));
        return NOX_SRV_ERR_FAIL;
    }
    // Stored last: a thread that loads a valid descriptor also sees the epoll set, the eventfd and
    // the socket flag that belong to it.
    g_sle_nl_fd.store(fd, std::memory_order_release);
    return 0;
}

void nox_hci_fsm_inst(void) {
    if (hci_fsminst == nullptr) hci_fsminst = fsm_inst_new_(nullptr);
}

uint32_t nox_adapter_init(void) {
    if (g_sle_nl_fd.load(std::memory_order_acquire) >= 0) {
        // Init again before the cleanup of a disable: the open node, queue
        // and threads are kept.
        BT_LOGI("nox adapter already open\n");
        return 0;
    }
    // Cleared before the receive thread exists, so a hang-up from an earlier session is not taken
    // for a new one.
    g_hung_up.store(false, std::memory_order_release);
    g_recv_buf = static_cast<uint8_t *>(btos_new(SLE_MAX_PACKET));
    if (g_recv_buf == nullptr) {
        BT_LOGE("ERROR: [sle adapter init ] recv buf malloc failed!\n");
        // Deinit tests what it releases, so it can undo an init that stopped at any of the steps
        // here.
        nox_adapter_deinit();
        return NOX_SRV_ERR_FAIL;
    }
    if (sle_file_node_init() != 0) {
        nox_adapter_deinit();
        return NOX_SRV_ERR_FAIL;
    }
    // The queue has to exist before either thread starts, because both use it without checking for
    // null.
    if (os_queue_init("nlmsg_queue", &g_nlmsg_queue, SLE_NLMSG_QUEUE_DEPTH, sizeof(nox_hci_rx_buf_t *)) != 0) {
        nox_adapter_deinit();
        return NOX_SRV_ERR_FAIL;
    }
    // Packets read before the processing thread exists simply wait in the queue.
    g_sle_hci_task = osal_kthread_create(nox_hci_recv_data_task, nullptr, "sparklink_recv_task", 1024);
    if (g_sle_hci_task == nullptr) {
        BT_LOGE("create sparklink recv fail.\n");
        nox_adapter_deinit();
        return NOX_SRV_ERR_FAIL;
    }
    osal_kthread_set_wakeup(g_sle_hci_task, wake_recv, nullptr);
    g_sle_process_task = osal_kthread_create(nox_hci_data_process_task, nullptr, "sparklink_process_task", 1024);
    if (g_sle_process_task == nullptr) {
        BT_LOGE("create sparklink process fail.\n");
        nox_adapter_deinit();
        return NOX_SRV_ERR_FAIL;
    }
    osal_kthread_set_wakeup(g_sle_process_task, wake_process, nullptr);
    bth_register_sle_adapter(&g_adapter_ops);
    if (g_sle_stack_init == 0) {
        btsrv_task_init();
        // A weak function that is not linked in has a null address, so it is tested before the
        // call.
        if (btsrv_sle_scan_result_report_task_init != nullptr) btsrv_sle_scan_result_report_task_init();
        init_handle();
        init_schedule();
        nox_hci_fsm_inst();
        // The first event on the scheduler tells its thread apart from the
        // application's, so cleanup knows where it runs.
        fsm_event_func_internal(hci_fsminst, mark_scheduler_thread, nullptr, nullptr, 1);
        g_sle_stack_init = 1;
    }
    return 0;
}

uint32_t nox_adapter_deinit(void) {
    BT_LOGI("nox adapter deinit.\n");
    if (g_sle_hci_task != nullptr) {
        // The producer goes first: with the receive thread ended, nothing more is read from the
        // node or queued while the rest is taken down.
        osal_kthread_destroy(g_sle_hci_task, 1);
        g_sle_hci_task = nullptr;
        BT_LOGI("g_sle_hci_task destory \n");
    }
    if (g_sle_process_task != nullptr) {
        // The consumer must be gone before the queue it pops from is drained and released.
        osal_kthread_destroy(g_sle_process_task, 1);
        g_sle_process_task = nullptr;
        BT_LOGI("g_sle_process_task destory \n");
    }
    if (g_nlmsg_queue != nullptr) {
        // Blocks still queued belong to the queue's owner, so they are freed here; cleaning the
        // queue would drop only the pointers.
        nox_hci_rx_buf_t *blk = nullptr;
        while (os_queue_pop(&g_nlmsg_queue, &blk, sizeof blk) == 0) btos_free(blk);
        os_queue_clean(&g_nlmsg_queue);
        os_queue_deinit(&g_nlmsg_queue);
        g_nlmsg_queue = nullptr;
    }
    osal_msleep(1);
    close_fd(g_sle_epoll_fd);
    close_fd(g_wake_fd);
    // Swapping in -1 makes later sends fail and lets the next init open the node again.
    int fd = g_sle_nl_fd.exchange(-1, std::memory_order_acq_rel);
    close_fd(fd);
    btos_free(g_recv_buf);
    g_recv_buf = nullptr;
    BT_LOGI("nox_adapter_deinit out\n");
    return 0;
}

// Sends one packet on the calling thread and returns 0, or NOX_SRV_ERR_FAIL when the node is
// closed, reports an error or stays full too long. The packet is only read, so it remains the
// caller's.
uint32_t sle_adapter_hci_send_data(const uint8_t *packet, uint16_t length) {
    const int fd = g_sle_nl_fd.load(std::memory_order_acquire);
    // The node is non-blocking. A full controller queue (EAGAIN) is waited
    // out, up to kSendWaitMs, instead of losing the packet: a lost command
    // or data fragment would leave its sender waiting for an answer that
    // never comes.
    constexpr int kSendWaitMs = 2000;
    hop_trace_mark(HOP_NODE_WRITE);
    ssize_t n = -1;
    for (int waited = 0;;) {
        if (fd >= 0 && g_node_is_socket) {
            n = send(fd, packet, length, MSG_NOSIGNAL);  // a gone peer must not raise SIGPIPE
        } else {
            n = write(fd, packet, length);
        }
        // With the node closed, the write on -1 has failed and there is nothing to wait for, so
        // the loop ends after one try.
        if (n >= 0 || fd < 0) break;
        // An interrupted call is repeated at once and does not count towards the time limit.
        if (errno == EINTR) continue;
        if (errno != EAGAIN || waited >= kSendWaitMs) break;
        pollfd p{fd, POLLOUT, 0};
        (void)poll(&p, 1, 10);
        // Counts a full 10 ms for each round even if poll returned sooner, so there are at most
        // 200 waits before the last try.
        waited += 10;
    }
    if (n < 0) {
        BT_LOGE("ERROR: sle send to  error: %d\n", int(n));
        return NOX_SRV_ERR_FAIL;
    }
    return 0;
}

uint32_t sle_adapter_ioctl(uint32_t request, void *arg) {
    const int fd = g_sle_nl_fd.load(std::memory_order_acquire);
    if (ioctl(fd, request, arg) < 0) {
        // Saved before logging can change it, then returned as a positive code; on a closed node
        // that is EBADF.
        const int e = errno;
        BT_LOGE("ioctl failed, err:%d cmd:%d\n", e, int(request));
        return uint32_t(e);
    }
    return 0;
}

int sle_adapter_get_file_handle(void) { return g_sle_nl_fd.load(std::memory_order_acquire); }

// A poll with a timeout of 0 only looks and does not wait; 0 means a packet can be read now.
uint32_t sle_check_hci_data_ready(void) {
    const int fd = g_sle_nl_fd.load(std::memory_order_acquire);
    if (fd < 0) return NOX_SRV_ERR_FAIL;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0 ? 0 : NOX_SRV_ERR_FAIL;
}

// Takes ownership of the block and frees it on the paths that do not hand it on. The result is 1
// in all cases, so it says nothing about whether the packet was delivered.
uint32_t hci_tl_recv_data_buff(uintptr_t transport, nox_hci_rx_buf_t *buffer) {
    runtime::BtosPtr<nox_hci_rx_buf_t> owned(buffer);
    if (!owned) return 1;
    // At least the type byte must be there. A packet of 5 bytes has end 5 and offset 0; after the
    // type is taken, offset is 1 and 4 bytes of payload remain.
    if (owned->end <= owned->offset) {
        BT_LOGE("[HCI_RECV]Recv data pkt type 0x%x error\n", 0u);
        return 1;
    }
    const uint8_t type = owned->data[owned->offset];
    owned->offset = uint16_t(owned->offset + 1);
    // Loaded once, so one packet is handled with a single table even if another is registered
    // meanwhile.
    const nox_adapter_recv_t *to = g_recv.load(std::memory_order_acquire);
    if (to == nullptr) {
        BT_LOGE("[HCI_RECV]Recv data pkt type 0x%x dropped, no receiver\n", type);
        return 1;
    }
    switch (type) {
        case SLE_PKT_EVENT: {
            const size_t len = size_t(owned->end - owned->offset);
            runtime::BtosPtr<nox_hci_evt_block_t> block(
                static_cast<nox_hci_evt_block_t *>(btos_new(sizeof(nox_hci_evt_block_t))));
            // An event with only a type byte still gets a one-byte allocation, so null can only
            // mean that memory ran out.
            runtime::BtosPtr<uint8_t> bytes(static_cast<uint8_t *>(btos_new(uint32_t(len == 0 ? 1 : len))));
            if (!block || !bytes || (len != 0 && memcpy_s(bytes.get(), len, owned->data + owned->offset, len) != 0)) {
                BT_LOGE("[MEMCPY_FAILED]RecvDataBuff Memcpy fail\n");
                break;
            }
            *block = nox_hci_evt_block_t{transport, bytes.get(), bytes.get() + len};
            // Called while the bytes still belong to this function; once the event is posted, the
            // handler may already have freed them.
            if (to->mark != nullptr) to->mark(type, bytes.get(), len);
            bytes.release();  // the block's, freed with it by the handler
            // The event handler is passed as the fallback too, where data packets pass fsm_free:
            // the block points to a second allocation, which freeing the block alone would leave
            // behind.
            fsm_event_func_internal(hci_fsminst, to->event, to->event, block.release(), 0);
            break;
        }
        case SLE_PKT_ACB:
            if (to->mark != nullptr) {
                uint8_t *at = owned->data + owned->offset;
                // The type byte has done its work, so its place, just before the payload, carries
                // the mark to the handler. It exists because offset was moved forward by one
                // above.
                at[-1] = to->mark(type, at, size_t(owned->end - owned->offset));
            }
            recv_data_proc(std::move(owned), to->acb_data);
            break;
        case SLE_PKT_ICB: recv_data_proc(std::move(owned), to->icb_data); break;
        // The block is still owned here, so a packet of unknown type is freed on return.
        default: BT_LOGE("[HCI_RECV]Recv data pkt type 0x%x error\n", type); break;
    }
    return 1;
}

}  // extern "C"
