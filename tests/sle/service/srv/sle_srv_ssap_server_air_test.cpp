// The SSAP server service between two hosts on one simulated air: A is the
// service-layer driver, whose application builds and starts its services
// through the ssaps_ functions; B is the SSAP driver of the host tests, a
// plain SSAP client that discovers and reads them. The stack answers B
// itself: what B finds shows where the service layer's pushes put the items.
#include <gtest/gtest.h>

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

}  // namespace
