// A host under test in its own process for the SSAP tests: the transmission
// manager keeps its receiver of ACB records, so channel-10 frames reach the
// SSAP dispatch; steps on the stack run on the scheduler thread (run_on_stack)
// and the waits of the flow control on this program's own threads
// (application threads). Started through HostProcess (nox_host_process.h).
//
// Commands:  enable | disable | connect TYPE ADDR | disconnect ADDR |
//            tl (the SSAP links) | task ID HEX (a task on the first link whose
//            PDU is HEX, flag 0x81) | raw HEX | rawlen OP LEN (a PDU sent
//            without a transaction) | tree HEX (a service with one property
//            of that value) | notify HEX (the property's value to the first
//            link as a notification) | maxbuf N | waitfor MS |
//            fill HANDLE (frames on a spare channel until the link is busy) |
//            wait HANDLE (ssap_waitfor_single_time on a thread of its own) |
//            echo (ping records go back from the HCI data handler) |
//            hops on | hops (the hop trace: start, stop and print) |
//            quiet (the application stays silent: the host's log lines,
//            received PDUs and module-6 records are no longer printed) |
//            quit; and the client's commands (nox_ssapc_driver.h)
// Lines out: READY, ENABLED rc addr, DISABLED, CONN state status handle addr,
//            TL count [protocol status tcid mtu lcid], QUEUED id, STARTED id, DONE id error,
//            RX len hex (a PDU the dispatch hands to a handler; at most 16
//            bytes shown), TREE handle, FILLED n, WAITING, WAITED rc ms,
//            LOG text (the SSAP and cs log lines), QUIET, ECHOING, HOPS ON,
//            HOPS id:ns ..., BYE
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/btos.h"
#include "data/buff.h"
#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "nox_driver_host.h"
#include "nox_driver_io.h"
#include "nox_hop_trace.h"
#include "nox_on_stack.h"
#include "nox_ssapc_driver.h"
#include "nox_ssaps_driver.h"
#include "ssap/cs_db.h"
#include "ssap/cs_pdu.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "ssap/ssap_pdu.h"
#include "tm/nox_tm.h"

namespace {

using nox_driver::hex;
using nox_driver::out;
using nox_driver::parse_hex;
using nox_test::run_on_stack;

void on_conn_state(void *r) {
    nox_conn_state_t s;
    memcpy(&s, r, sizeof s);
    out("CONN %u %u %u %s", s.state, s.status, s.conn_handle, hex(s.peer.addr, 6).c_str());
}

int log_hook(uint32_t, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = 0;
    const std::string line = nox_driver::log_line(fmt, ap, n);
    va_end(ap);
    static const char *const kKeep[] = {"ssap", "task", "tl_timeout", "tl done", "can not support", "collision"};
    for (const char *k : kKeep) {
        if (line.find(k) != std::string::npos) {
            out("LOG %s", line.c_str());
            break;
        }
    }
    return n;
}

int no_log(uint32_t, const char *, ...) { return 0; }

void observer(cs_tl_t *, const uint8_t *pdu, uint16_t length) {
    out("RX %u %s", unsigned(length), hex(pdu, length < 16 ? length : 16).c_str());
}

// ---- tasks ----

struct DriverTask {
    cs_task_t task;
    uint16_t length;
    uint8_t pdu[];
};

void task_event(void *, uint8_t event, void *data) {
    auto *rec = static_cast<cs_task_event_t *>(data);
    if (event == CS_TASK_EVENT_COMPLETE) out("DONE %u %u", rec->task_id, rec->error);
    btos_free(rec);
}

void task_send(cs_tl_t *link, cs_task_t *task) {
    auto *t = reinterpret_cast<DriverTask *>(task);
    out("STARTED %u", task->task_id);
    uint8_t *pdu = cs_pdu_new(t->length);
    if (pdu == nullptr) return;
    memcpy(pdu, t->pdu, t->length);
    cs_tl_trans_init(link, pdu, CS_TRANS_CLIENT_REQ);
}

cs_tl_t *first_link() { return static_cast<cs_tl_t *>(g_ssap_tl_list.first); }

void queue_task(uint8_t id, const std::vector<uint8_t> &bytes) {
    run_on_stack([&] {
        cs_tl_t *l = first_link();
        if (l == nullptr || bytes.empty()) {
            out("DONE %u 255", id);
            return;
        }
        cs_task_head_t head{};
        cs_tl_connect_init(&head, l->addr, nullptr, task_event, CS_PROTOCOL_SSAP);
        auto *t = reinterpret_cast<DriverTask *>(
            cs_task_target(uint16_t(sizeof(DriverTask) + bytes.size()), &head, id, task_send));
        if (t == nullptr) return;
        t->length = uint16_t(bytes.size());
        memcpy(t->pdu, bytes.data(), bytes.size());
        list_add_tail(&l->tasks, t);
        cs_task_create_tl_connection(l);
    });
    out("QUEUED %u", id);
}

void send_raw(const std::vector<uint8_t> &bytes) {
    run_on_stack([&] {
        cs_tl_t *l = first_link();
        if (l == nullptr || bytes.empty()) return;
        uint8_t *pdu = cs_pdu_new(uint16_t(bytes.size()));
        if (pdu == nullptr) return;
        memcpy(pdu, bytes.data(), bytes.size());
        cs_tl_trans_init(l, pdu, CS_TRANS_RESPONSE);
    });
}

// ---- a served item ----

uint16_t g_item_handle = 0;

void register_tree(const std::vector<uint8_t> &value) {
    run_on_stack([&] {
        auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
        if (s == nullptr) return;
        memset(s, 0, sizeof *s);
        s->protocol = CS_PROTOCOL_SSAP;
        s->uuid.len = 2;
        s->uuid.uuid[14] = 0x01;
        s->uuid.uuid[15] = 0x06;
        bt_uuid_t pu{};
        pu.len = 2;
        pu.uuid[14] = 0x02;
        pu.uuid[15] = 0x06;
        const cs_value_data_t v{uint16_t(value.size()), value.data()};
        cs_add_property(s, &v, &pu, 0, 0x1F);
        cs_server_reg_tree(s);
        const auto *p = static_cast<const cs_property_node_t *>(s->properties.first);
        g_item_handle = p != nullptr ? p->handle : 0;
        out("TREE %u", unsigned(g_item_handle));
        cs_free_service(s);
    });
}

void notify(const std::vector<uint8_t> &value) {
    run_on_stack([&] {
        cs_item_t *item = cs_find_item_by_handle(static_cast<cs_item_t *>(g_ssap_item_list.first), g_item_handle);
        if (item == nullptr || first_link() == nullptr) return;
        cs_update_item_value(&item->value, value.data(), uint16_t(value.size()));
        cs_item_value_send_by_tl(first_link(), item, SSAP_OP_NOTIFICATION, CS_TRANS_NOTIFICATION);
    });
}

// ---- flow control ----

uint32_t send_frame(uint16_t handle, uint16_t tcid, size_t len) {
    buff_t *b = _buff_new_s(uint16_t(len + 13), 13);
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (b == nullptr || r == nullptr) {
        btos_free(b);
        btos_free(r);
        return 99;
    }
    memset(buff_data(b), 0x5A, len);
    *r = nox_acb_data_t{handle, tcid, 0, 0, b};
    return nox_tm_data_send(r);
}

void fill(uint16_t handle) {
    unsigned n = 0;
    while (nox_ssap_qos_is_busy(handle) == 0 && n < 500) {
        send_frame(handle, 7, 200);
        ++n;
    }
    out("FILLED %u", n);
}

void wait_room(uint16_t handle) {
    out("WAITING");
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t rc = ssap_waitfor_single_time(handle);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    out("WAITED %u %lld", rc, static_cast<long long>(ms));
}

}  // namespace

int main() {
    h_logger_register(log_hook);
    ssap_set_recv_observer_for_test(observer);
    out("READY");
    std::vector<std::thread> threads;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (nox_ssapc_driver::command(cmd, in)) continue;
        if (cmd == "enable") {
            nox_driver::enable(on_conn_state);
        } else if (cmd == "disable") {
            nox_driver::disable();
            out("DISABLED");
        } else if (nox_driver::link_command(cmd, in)) {
        } else if (cmd == "tl") {
            std::string s;
            unsigned n = 0;
            run_on_stack([&] {
                for (void *p = g_ssap_tl_list.first; p != nullptr; p = list_next(p), ++n) {
                    const auto *l = static_cast<const cs_tl_t *>(p);
                    s += " " + std::to_string(l->protocol) + " " + std::to_string(l->status) + " " +
                         std::to_string(l->tcid) + " " + std::to_string(l->mtu) + " " + std::to_string(l->lcid);
                }
            });
            out("TL %u%s", n, s.c_str());
        } else if (cmd == "task") {
            unsigned id = 0;
            std::string h;
            std::vector<uint8_t> bytes;
            in >> id >> h;
            if (!parse_hex(h, bytes)) continue;
            queue_task(uint8_t(id), bytes);
        } else if (cmd == "raw") {
            std::string h;
            std::vector<uint8_t> bytes;
            in >> h;
            if (!parse_hex(h, bytes)) continue;
            send_raw(bytes);
        } else if (cmd == "rawlen") {
            unsigned op = 0, len = 0;
            in >> op >> len;
            std::vector<uint8_t> bytes(len, 0x33);
            if (!bytes.empty()) bytes[0] = uint8_t(op);
            send_raw(bytes);
        } else if (cmd == "tree") {
            std::string h;
            std::vector<uint8_t> bytes;
            in >> h;
            if (!parse_hex(h, bytes)) continue;
            register_tree(bytes);
        } else if (cmd == "notify") {
            std::string h;
            std::vector<uint8_t> bytes;
            in >> h;
            if (!parse_hex(h, bytes)) continue;
            notify(bytes);
        } else if (cmd == "maxbuf") {
            unsigned n = 0;
            in >> n;
            sle_set_ssap_max_buff_size(uint8_t(n));
        } else if (cmd == "waitfor") {
            unsigned ms = 0;
            in >> ms;
            sle_set_ssap_waitfor_time(uint16_t(ms));
        } else if (cmd == "fill") {
            unsigned handle = 0;
            in >> handle;
            threads.emplace_back(fill, uint16_t(handle));
        } else if (cmd == "wait") {
            unsigned handle = 0;
            in >> handle;
            threads.emplace_back(wait_room, uint16_t(handle));
        } else if (cmd == "quiet") {
            h_logger_register(no_log);
            ssap_set_recv_observer_for_test(nullptr);
            const nox_ssaps_cbks_t none{};
            nox_manager_reg_exter_cbks(NOX_MODULE_SSAPS, &none, sizeof none);
            out("QUIET");
        } else if (cmd == "echo") {
            run_on_stack([] { nox_hci_reg_acb_data_handler(nox_hops::echo_or_tm); });
            out("ECHOING");
        } else if (cmd == "hops") {
            std::string on;
            in >> on;
            if (on == "on") {
                nox_hops::start();
                out("HOPS ON");
            } else {
                out("HOPS %s", nox_hops::format(nox_hops::stop()).c_str());
            }
        } else if (nox_ssaps_driver::command(cmd, in)) {
        } else if (cmd == "quit") {
            for (auto &t : threads) t.join();
            nox_driver::disable();
            out("BYE");
            return 0;
        }
    }
    for (auto &t : threads) t.join();
    return 0;
}
