// The fixture of the tests with several hosts, each a host process
// (host_child.h) on the simulator that runs in the test process.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host_child.h"
#include "nox_test_host.h"

namespace nox_test {

using test_support::field;

// A host process of the SLE driver programs: SLE_DEVICE_NODE names the
// simulator's socket, nox_host_driver runs unless start names another.
class HostProcess : public test_support::HostProcess {
 public:
    HostProcess() : test_support::HostProcess("SLE_DEVICE_NODE", NOX_HOST_DRIVER, NOX_HOST_EMULATOR) {}
};

// Enables the host (the driver's "enable"): its public address, or empty,
// with the failure recorded, when the enable did not succeed.
inline std::string enable_host(HostProcess &h) {
    h.send("enable");
    auto l = h.wait_line("ENABLED");
    EXPECT_TRUE(l.has_value()) << "no ENABLED line";
    if (!l) return {};
    EXPECT_EQ(field(*l, 1), "0");
    return field(*l, 1) == "0" ? field(*l, 2) : std::string();
}

// The fixture of the tests with several hosts: the simulator in this process
// and up to three host processes on its air (A, B, C, in that order, so
// controller i is host i's), each enabled. The hosts end before the
// simulator does (members are destroyed in reverse order).
class AirTest : public ::testing::Test {
 protected:
    void start_hosts(size_t n = 2, const std::string &driver = NOX_HOST_DRIVER) {
        start_hosts(std::vector<std::string>(n, driver));
    }
    // One driver program per host, in host order (A first).
    void start_hosts(const std::vector<std::string> &drivers) {
        ASSERT_TRUE(sim_.start());
        HostProcess *hosts[] = {&a_, &b_, &c_};
        std::string *addrs[] = {&a_addr_, &b_addr_, &c_addr_};
        const size_t n = drivers.size();
        ASSERT_LE(n, std::size(hosts));
        for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(hosts[i]->start(sim_.path(), drivers[i])) << "host " << i;
            *addrs[i] = enable_host(*hosts[i]);
            ASSERT_FALSE(addrs[i]->empty()) << "host " << i;
        }
    }
    std::string path() const { return sim_.path(); }
    // The next line of h that starts with prefix; empty, with the failure
    // recorded, when none came.
    std::string next(HostProcess &h, const std::string &prefix) {
        auto l = h.wait_line(prefix);
        EXPECT_TRUE(l.has_value()) << "no line " << prefix;
        return l ? *l : std::string();
    }
    // from connects to the host at to_addr: {from's handle, to's handle}.
    std::pair<unsigned, unsigned> connect(HostProcess &from, HostProcess &to, const std::string &to_addr) {
        from.send("connect 0 " + to_addr);
        const std::string f = next(from, "CONN ");
        const std::string t = next(to, "CONN ");
        EXPECT_EQ(field(f, 1), "0");
        EXPECT_EQ(field(t, 1), "0");
        return {unsigned(std::stoul("0" + field(f, 3))), unsigned(std::stoul("0" + field(t, 3)))};
    }
    // The controller of host i (0 is A).
    sle::sim::Controller &ctrl(size_t i) { return *sim_.server().wait_controller(i, kWait); }

    SimHost sim_;
    HostProcess a_, b_, c_;
    std::string a_addr_, b_addr_, c_addr_;
};

}  // namespace nox_test
