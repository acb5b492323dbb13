// The SSAP server service between two hosts on one simulated air: A is the
// service-layer driver, whose application builds and starts its services
// through the ssaps_ functions; B is the SSAP driver of the host tests, a
// plain SSAP client that discovers and reads them. The stack answers B
// itself: what B finds shows where the service layer's pushes put the items.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "nox_ssap_air.h"
#include "nox_ssap_api.h"

using namespace nox_test;

namespace {

unsigned u16(const Bytes &b, size_t at) { return at + 1 < b.size() ? unsigned(b[at] | b[at + 1] << 8) : 0u; }

class SsapsServiceAirTest : public SsapAirFixture {
 protected:
    void SetUp() override {
        start_hosts({NOX_HOST_DRIVER, NOX_SSAP_DRIVER});
        ASSERT_FALSE(HasFatalFailure());
        b_.send("ssapc");
        ASSERT_EQ(next(b_, "RC "), "RC 0");
        a_.send("ssapscb");
        ASSERT_EQ(next(a_, "SSAPSCB "), "SSAPSCB 0");
        a_.send("sreg 1234");
        ASSERT_EQ(next(a_, "SREG "), "SREG 0 1");
        connect();
        // Both links know their peer's device type before B asks anything.
        ASSERT_TRUE(eventually([&] { return devtype(b_, "cdevtype ", "CDEVTYPE ", a_addr_) >= 4; }));
        ASSERT_TRUE(eventually([&] { return devtype(a_, "sdevtype ", "SDEVTYPE ", b_addr_) >= 4; }));
    }
    unsigned devtype(HostProcess &h, const std::string &cmd, const std::string &line, const std::string &peer) {
        h.send(cmd + peer);
        return unsigned(std::stoul("0" + field(next(h, line), 1)));
    }
    std::vector<Bytes> slot(unsigned n) {
        std::vector<Bytes> out;
        const std::string prefix = "SLOTC " + std::to_string(n) + " ";
        for (const std::string &l : b_.lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(unhex(l.substr(prefix.size())));
        return out;
    }
    // One discovery on B: the records of its slot found since.
    std::vector<Bytes> discover(const std::string &args, unsigned found_slot) {
        const size_t before = slot(found_slot).size();
        const size_t done = slot(2).size();
        b_.send("disc " + a_addr_ + " " + args);
        EXPECT_EQ(next(b_, "RC "), "RC 0");
        EXPECT_TRUE(eventually([&] { return slot(2).size() > done; }));
        const auto all = slot(found_slot);
        return {all.begin() + long(before), all.end()};
    }
    // B reads a handle: the value.
    Bytes read(unsigned handle) {
        const size_t before = slot(3).size();
        b_.send("cread " + a_addr_ + " " + std::to_string(handle));
        EXPECT_EQ(next(b_, "RC "), "RC 0");
        EXPECT_TRUE(eventually([&] { return slot(3).size() > before; }));
        const auto values = slot(3);
        if (values.size() <= before) return {};
        return Bytes(values.back().begin() + SSAP_VALUE_PDU_HEADER_LEN, values.back().end());
    }
};

const Bytes kHello{'h', 'e', 'l', 'l', 'o'};
const Bytes kWorld{'w', 'o', 'r', 'l', 'd'};

TEST_F(SsapsServiceAirTest, PeerDiscoversAndReadsTheStartedServices) {
    a_.send("strees 1");
    EXPECT_EQ(next(a_, "STREES "), "STREES 16 21 0 0");
    EXPECT_EQ(next(a_, "start_service_cb "), "start_service_cb btsrv_task 1 16 0");
    EXPECT_EQ(next(a_, "start_service_cb "), "start_service_cb btsrv_task 1 21 0");
    // The async adds of T, reported on the service task.
    EXPECT_EQ(field(next(a_, "add_service_cb "), 4), "21");
    EXPECT_EQ(field(next(a_, "add_property_cb "), 5), "22");
    EXPECT_EQ(field(next(a_, "add_property_cb "), 5), "23");
    EXPECT_EQ(field(next(a_, "add_descriptor_cb "), 5), "23");

    const auto services = discover("1 0 0", 0);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(u16(services[0], 3), 16u);
    EXPECT_EQ(u16(services[0], 5), 20u);
    EXPECT_EQ(u16(services[0], 24), 0x5A00u);
    EXPECT_EQ(u16(services[1], 3), 21u);
    EXPECT_EQ(u16(services[1], 5), 23u);
    EXPECT_EQ(services[1][9], 16) << "T's 16-byte UUID";
    EXPECT_EQ(services[1][10], 0xC0);

    const auto props = discover("3 16 20", 1);
    ASSERT_EQ(props.size(), 4u);
    const unsigned ops[4] = {0x01, 0x1F, 0x07, 0x04};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(u16(props[i], 3), 17 + i);
        EXPECT_EQ(u16(props[i], 5), ops[i]);
    }
    ASSERT_EQ(props[1].size(), 28u);
    EXPECT_EQ(props[1][26], 1) << "descriptor count";
    EXPECT_EQ(props[1][27], 2) << "a CCC";
    EXPECT_EQ(read(17), kHello);
    EXPECT_EQ(read(22), kWorld);

    // Deleted and built again: the same handles, on the stack as well.
    a_.send("sdelete 1");
    EXPECT_EQ(next(a_, "SDELETE "), "SDELETE 0");
    EXPECT_EQ(next(a_, "delete_all_service_cb "), "delete_all_service_cb btsrv_task 1 0");
    a_.send("stree_s 1");
    EXPECT_EQ(next(a_, "STREE_S "), "STREE_S 16");
    a_.send("sstart 1 16");
    EXPECT_EQ(next(a_, "SSTART "), "SSTART 0");
    EXPECT_EQ(next(a_, "start_service_cb "), "start_service_cb btsrv_task 1 16 0");
    const auto again = discover("1 0 0", 0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(u16(again[0], 3), 16u);
    EXPECT_EQ(u16(again[0], 5), 20u);
    EXPECT_EQ(read(17), kHello);

    a_.send("scounts");
    EXPECT_FALSE(next(a_, "SCOUNTS ").empty());
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// ---- requests, notifications, the MTU and the OTA service ---------------

constexpr const char *kBusy = "2147508240";     // 0x80006010
constexpr const char *kInvalid = "2147508227";  // 0x80006003
constexpr unsigned kP1 = 17, kP2 = 18, kP3 = 19, kP4 = 20, kP6 = 23, kOta = 25;

// A serves S, T and the OTA service at MTU 1500 (set before B connects);
// conn_ is B's connection id on A.
class SsapsRequestAirTest : public SsapsServiceAirTest {
 protected:
    void SetUp() override {
        std::vector<std::string> drivers{NOX_HOST_DRIVER};
        drivers.resize(size_t(1 + peers_), NOX_SSAP_DRIVER);
        start_hosts(drivers);
        ASSERT_FALSE(HasFatalFailure());
        a_.send("ssapscb");
        ASSERT_EQ(next(a_, "SSAPSCB "), "SSAPSCB 0");
        a_.send("sreg 1234");
        ASSERT_EQ(next(a_, "SREG "), "SREG 0 1");
        a_.send("sinfo 1 1500 257");
        ASSERT_EQ(next(a_, "SINFO "), "SINFO 0");
        HostProcess *peers[] = {&b_, &c_};
        for (int i = 0; i < peers_; ++i) {
            peers[i]->send("ssapc");
            ASSERT_EQ(next(*peers[i], "RC "), "RC 0");
            conns_.push_back(connect(*peers[i], a_, a_addr_).second);
            ASSERT_TRUE(eventually([&] { return devtype(*peers[i], "cdevtype ", "CDEVTYPE ", a_addr_) >= 4; }));
        }
        conn_ = std::to_string(conns_[0]);
        a_.send("strees 1");
        ASSERT_EQ(next(a_, "STREES "), "STREES 16 21 0 0");
        a_.send("sota 1");
        ASSERT_EQ(next(a_, "SOTA "), "SOTA 0");
        for (unsigned h : {16u, 21u, 24u}) {
            ASSERT_EQ(next(a_, "start_service_cb "), "start_service_cb btsrv_task 1 " + std::to_string(h) + " 0");
        }
    }
    // A's lines of a callback, from its arguments on (the thread checked).
    std::string cb(const std::string &name, const std::string &thread = "btsrv_task") {
        const std::string l = next(a_, name + " ");
        EXPECT_EQ(field(l, 1), thread) << l;
        const size_t at = l.find(' ', l.find(' ') + 1);
        return at == std::string::npos ? std::string() : l.substr(at + 1);
    }
    // B's request through its entry point ("cread ADDR ...").
    void b(const std::string &cmd, const std::string &args, HostProcess *h = nullptr) {
        HostProcess &p = h == nullptr ? b_ : *h;
        p.send(cmd + " " + a_addr_ + " " + args);
        EXPECT_EQ(next(p, "RC "), "RC 0");
    }
    // The notifications and indications h received (slot-3 records of
    // opcode 15 or 16; the records of its own writes and reads are left
    // out), from the before-th on.
    std::vector<Bytes> values(size_t before, HostProcess &h) {
        std::vector<Bytes> out;
        for (const std::string &l : h.lines()) {
            if (l.rfind("SLOTC 3 ", 0) != 0) continue;
            Bytes r = unhex(l.substr(8));
            if (r.size() > 7 && (r[7] == 15 || r[7] == 16)) out.push_back(std::move(r));
        }
        return {out.begin() + long(std::min(before, out.size())), out.end()};
    }
    size_t count3(HostProcess &h) { return values(0, h).size(); }
    // h reads a handle of A: the value of its read response (opcode 9;
    // records of h's earlier writes may still come in between).
    Bytes read_on(HostProcess &h, unsigned handle) {
        auto responses = [&] {
            std::vector<Bytes> out;
            for (const std::string &l : h.lines()) {
                if (l.rfind("SLOTC 3 ", 0) != 0) continue;
                Bytes r = unhex(l.substr(8));
                if (r.size() >= SSAP_VALUE_PDU_HEADER_LEN && r[7] == 9) out.push_back(std::move(r));
            }
            return out;
        };
        const size_t before = responses().size();
        b("cread", std::to_string(handle), &h);
        EXPECT_TRUE(eventually([&] { return responses().size() > before; }));
        const auto all = responses();
        if (all.size() <= before) return {};
        return Bytes(all.back().begin() + SSAP_VALUE_PDU_HEADER_LEN, all.back().end());
    }
    // A notification or indication: {opcode, handle, value}.
    static std::tuple<unsigned, unsigned, Bytes> update_of(const Bytes &r) {
        if (r.size() < SSAP_VALUE_PDU_HEADER_LEN + 4) return {0, 0, {}};
        return {r[7], u16(r, 15), Bytes(r.begin() + SSAP_VALUE_PDU_HEADER_LEN + 4, r.end())};
    }
    // B writes a CCC and waits for the write's completion.
    void ccc(unsigned handle, const std::string &value, HostProcess *h = nullptr) {
        HostProcess &p = h == nullptr ? b_ : *h;
        const size_t done = count_slot(p, 6);
        b("cwrite", std::to_string(handle) + " " + value + " 2", &p);
        EXPECT_TRUE(eventually([&] { return count_slot(p, 6) > done; }));
    }
    size_t count_slot(HostProcess &h, unsigned n) {
        size_t k = 0;
        const std::string prefix = "SLOTC " + std::to_string(n) + " ";
        for (const std::string &l : h.lines()) k += l.rfind(prefix, 0) == 0;
        return k;
    }
    std::string a_cmd(const std::string &cmd, const std::string &reply) {
        a_.send(cmd);
        return next(a_, reply + " ");
    }
    int peers_ = 1;
    std::vector<unsigned> conns_;
    std::string conn_;
};

TEST_F(SsapsRequestAirTest, ReadsWritesAndHeldAccesses) {
    EXPECT_EQ(read_on(b_, kP1), kHello);
    EXPECT_EQ(cb("read_request_cb"), "1 " + conn_ + " 0 17 0 0 0 0");
    // P3's accesses are held for A.
    b("cread", "19");
    std::string l = cb("read_request_cb");
    EXPECT_EQ(field(l, 3), "19");
    EXPECT_EQ(field(l, 5) + field(l, 6) + field(l, 7), "110");
    const size_t before = slot(3).size();
    EXPECT_EQ(a_cmd("srsp 1 " + conn_ + " " + field(l, 2) + " 0 ab", "SRSP"), "SRSP 0");
    ASSERT_TRUE(eventually([&] { return slot(3).size() > before; }));
    EXPECT_EQ(slot(3).back().back(), 0xAB);
    const size_t writes = count_slot(b_, 6);
    b("cwrite", "19 77");
    l = cb("write_request_cb");
    EXPECT_EQ(field(l, 3) + " " + field(l, 5) + field(l, 6) + " " + field(l, 7) + " " + field(l, 8), "19 11 77 0");
    EXPECT_EQ(a_cmd("srsp 1 " + conn_ + " " + field(l, 2) + " 0 77", "SRSP"), "SRSP 0");
    ASSERT_TRUE(eventually([&] { return count_slot(b_, 6) > writes; }));
    b("cwritecmd", "19 78");
    l = cb("write_request_cb");
    EXPECT_EQ(field(l, 5) + field(l, 6) + " " + field(l, 7), "01 78");
    // A write request to P4 without authentication: refused with 8, on the
    // air and in A's callback.
    b("cwrite", "20 01");
    EXPECT_EQ(cb("write_request_cb"), "1 " + conn_ + " 0 20 0 0 0 01 8");
    const Bytes refused{0x0E, 0x0B, 0x01, kP4, 0x00, 0x08};
    EXPECT_TRUE(eventually([&] {
        const auto pdus = ssap_pdus(ctrl(0), conns_[0]);
        return std::find(pdus.begin(), pdus.end(), refused) != pdus.end();
    }));
    // A held read A never answers ends on B when its transaction times out.
    b_.send("timescale 100");
    const size_t reads = count_slot(b_, 4);
    b("cread", "19");
    EXPECT_EQ(field(cb("read_request_cb"), 3), "19");
    ASSERT_TRUE(eventually([&] { return count_slot(b_, 4) > reads; }));
    std::vector<Bytes> done;
    for (const std::string &x : b_.lines())
        if (x.rfind("SLOTC 4 ", 0) == 0) done.push_back(unhex(x.substr(8)));
    EXPECT_EQ(done.back().back(), 0xEE);
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

TEST_F(SsapsRequestAirTest, NotificationsIndicationsAndTheMtu) {
    ccc(kP2, "0100");
    size_t before = count3(b_);
    EXPECT_EQ(a_cmd("snotify 1 " + conn_ + " 18 0 ab", "SNOTIFY"), "SNOTIFY 0");
    ASSERT_TRUE(eventually([&] { return count3(b_) > before; }));
    EXPECT_EQ(update_of(values(before, b_).back()), std::make_tuple(15u, kP2, Bytes{0xAB}));
    ccc(kP2, "0200");
    for (unsigned ack : {1u, 0u}) {
        before = count3(b_);
        EXPECT_EQ(a_cmd("snotify 1 " + conn_ + " 18 0 cd", "SNOTIFY"), "SNOTIFY 0");
        ASSERT_TRUE(eventually([&] { return count3(b_) > before; }));
        EXPECT_EQ(std::get<0>(update_of(values(before, b_).back())), 16u);
        b_.send("cack " + a_addr_ + " " + std::to_string(ack));
        EXPECT_EQ(cb("indicate_cfm_cb"), "1 " + conn_ + " " + std::to_string(ack) + " 0");
    }
    // By UUID: P2 and P6 share it.
    ccc(kP2, "0100");
    ccc(kP6, "0100");
    before = count3(b_);
    EXPECT_EQ(a_cmd("snotifyuuid 1 65535 2a01 1 65535 0 ef", "SNOTIFYUUID"), "SNOTIFYUUID 0");
    ASSERT_TRUE(eventually([&] { return count3(b_) >= before + 2; }));
    const auto got = values(before, b_);
    EXPECT_EQ(update_of(got[0]), std::make_tuple(15u, kP2, Bytes{0xEF}));
    EXPECT_EQ(update_of(got[1]), std::make_tuple(15u, kP6, Bytes{0xEF}));
    // B's exchange of 1500.
    b("cmtu", "1500");
    EXPECT_EQ(cb("mtu_changed_cb"), "0 " + conn_ + " 1500 257 0");
    const size_t sent = ssap_pdus(ctrl(0), conns_[0]).size();
    EXPECT_EQ(a_cmd("snotifyn 1 " + conn_ + " 18 1500", "SNOTIFY"), "SNOTIFY 0");
    ASSERT_TRUE(eventually([&] {
        const auto pdus = ssap_pdus(ctrl(0), conns_[0]);
        return pdus.size() > sent && pdus.back()[0] == 0x0F;
    }));
    const Bytes big = ssap_pdus(ctrl(0), conns_[0]).back();
    EXPECT_EQ(big.size(), 1500u);
    EXPECT_EQ(u16(big, 4), 1494u);
    // B goes: its connection id is no longer known.
    b_.send("disconnect " + a_addr_);
    EXPECT_TRUE(eventually([&] { return a_cmd("snotify 1 " + conn_ + " 18 0 ab", "SNOTIFY") == std::string("SNOTIFY ") + kInvalid; }));
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// A's controller holds its completed packets: the link fills until busy;
// waiting switched on, a blocked notification goes out after the release.
TEST_F(SsapsRequestAirTest, FullLinkAndTheWaitForRoom) {
    ccc(kP2, "0100");
    ctrl(0).hold_completed(true);
    const std::string fill = a_cmd("sfill 1 " + conn_ + " 18 3000", "SFILL");
    EXPECT_EQ(field(fill, 2), kBusy) << fill;
    EXPECT_EQ(a_cmd("snotifyuuid 1 " + conn_ + " 2a01 1 65535 0 ef", "SNOTIFYUUID"), std::string("SNOTIFYUUID ") + kBusy);
    EXPECT_EQ(a_cmd("srsp 1 " + conn_ + " 1 0 -", "SRSP"), std::string("SRSP ") + kBusy);
    EXPECT_EQ(a_cmd("sbuff 10", "SBUFF"), "SBUFF 0");
    EXPECT_EQ(a_cmd("swait 2000", "SWAIT"), "SWAIT 0");
    a_.send("snotifybg 1 " + conn_ + " 18 ab");
    ctrl(0).hold_completed(false);
    EXPECT_EQ(next(a_, "SNOTIFYBG "), "SNOTIFYBG 0");
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

// B's writes to the OTA property reach the data-report callback on A's
// scheduler thread; the answers reach B without any CCC write of B's until
// B switches them off; a write request is refused with 7 and heard by no
// callback.
TEST_F(SsapsRequestAirTest, OtaWritesAndAnswers) {
    EXPECT_EQ(a_cmd("sotacb 1", "SOTACB"), "SOTACB 0");
    b("cwritecmd", "25 010203");
    EXPECT_EQ(cb("ota_data", "schedule_loop"), "3 010203");
    size_t before = count3(b_);
    EXPECT_EQ(a_cmd("sotaack 0a0b", "SOTAACK"), "SOTAACK 0");
    ASSERT_TRUE(eventually([&] { return count3(b_) > before; }));
    EXPECT_EQ(update_of(values(before, b_).back()), std::make_tuple(15u, kOta, Bytes{0x0A, 0x0B}));
    EXPECT_EQ(a_cmd("sotacb 2 acac", "SOTACB"), "SOTACB 0");
    before = count3(b_);
    b("cwritecmd", "25 04");
    EXPECT_EQ(cb("ota_data", "schedule_loop"), "1 04");
    EXPECT_EQ(next(a_, "ota_ack "), "ota_ack 0");
    ASSERT_TRUE(eventually([&] { return count3(b_) > before; }));
    EXPECT_EQ(update_of(values(before, b_).back()), std::make_tuple(15u, kOta, Bytes{0xAC, 0xAC}));
    // A write request: refused on the air with 7. B's write result is
    // waited for too, so that the CCC write below waits for its own.
    const size_t results = count_slot(b_, 6);
    b("cwrite", "25 05");
    const Bytes refused{0x0E, 0x0B, 0x01, kOta, 0x00, 0x07};
    EXPECT_TRUE(eventually([&] {
        const auto pdus = ssap_pdus(ctrl(0), conns_[0]);
        return std::find(pdus.begin(), pdus.end(), refused) != pdus.end();
    }));
    EXPECT_TRUE(eventually([&] { return count_slot(b_, 6) > results; }));
    // B switches the answers off.
    ccc(kOta, "0000");
    before = count3(b_);
    EXPECT_EQ(a_cmd("sotaack 0c", "SOTAACK"), "SOTAACK 0");
    EXPECT_EQ(read_on(b_, kP1), kHello);  // after the answer, in order
    EXPECT_EQ(count3(b_), before) << "no answer after B switched them off";
    size_t ota_lines = 0;
    for (const std::string &x : a_.lines()) {
        EXPECT_EQ(x.rfind("write_request_cb ", 0), std::string::npos) << x;
        ota_lines += x.rfind("ota_data ", 0) == 0;
    }
    EXPECT_EQ(ota_lines, 2u);
    expect_clean_exit(a_);
    expect_clean_exit(b_);
}

class SsapsThreePeersAirTest : public SsapsRequestAirTest {
 protected:
    void SetUp() override {
        peers_ = 2;
        SsapsRequestAirTest::SetUp();
    }
};

TEST_F(SsapsThreePeersAirTest, ByConnectionIdOrToEveryPeer) {
    ccc(kP2, "0100", &b_);
    ccc(kP2, "0100", &c_);
    size_t nb = count3(b_), nc = count3(c_);
    EXPECT_EQ(a_cmd("snotify 1 " + std::to_string(conns_[1]) + " 18 0 01", "SNOTIFY"), "SNOTIFY 0");
    ASSERT_TRUE(eventually([&] { return count3(c_) > nc; }));
    EXPECT_EQ(read_on(b_, kP1), kHello);  // B: in order after anything A sent it
    EXPECT_EQ(count3(b_), nb) << "nothing for B";
    nb = count3(b_);
    nc = count3(c_);
    EXPECT_EQ(a_cmd("snotify 1 65535 18 0 02", "SNOTIFY"), "SNOTIFY 0");
    ASSERT_TRUE(eventually([&] { return count3(b_) > nb && count3(c_) > nc; }));
    EXPECT_EQ(update_of(values(nb, b_).back()), std::make_tuple(15u, kP2, Bytes{0x02}));
    EXPECT_EQ(update_of(values(nc, c_).back()), std::make_tuple(15u, kP2, Bytes{0x02}));
    ccc(kP2, "0200", &b_);
    ccc(kP2, "0200", &c_);
    nb = count3(b_);
    nc = count3(c_);
    EXPECT_EQ(a_cmd("snotify 1 65535 18 0 03", "SNOTIFY"), "SNOTIFY 0");
    ASSERT_TRUE(eventually([&] { return count3(b_) > nb && count3(c_) > nc; }));
    b_.send("cack " + a_addr_ + " 1");
    c_.send("cack " + a_addr_ + " 1");
    std::vector<std::string> cfms{cb("indicate_cfm_cb"), cb("indicate_cfm_cb")};
    std::sort(cfms.begin(), cfms.end());
    std::vector<std::string> want{"1 " + std::to_string(conns_[0]) + " 1 0", "1 " + std::to_string(conns_[1]) + " 1 0"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(cfms, want);
    expect_clean_exit(a_);
    expect_clean_exit(b_);
    expect_clean_exit(c_);
}

}  // namespace
