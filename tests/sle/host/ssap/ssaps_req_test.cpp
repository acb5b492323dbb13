// The SSAP server's answers to a peer, in one process against the simulated
// controller: a connection event and the peer's version (its company
// identifier chooses the device type), requests injected as channel-10
// frames, answers read from what the host writes, module-6 records from a
// registered table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "managers/nox_dm.h"
#include "nox_cm_api.h"
#include "nox_test_host.h"
#include "nox_types.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssaps.h"
#include "ssaps_test_util.h"

using namespace ssaps_test;
using nox_test::eventually;
using nox_test::HostOptions;
using nox_test::HostTest;
using nox_test::kWait;
using nox_test::on_stack;

namespace {

constexpr uint16_t kCompanyOld = 9;  // with no capability exchange: device type 3
constexpr uint16_t kCompanyNew = 2;  // device type 5

sle::sim::Address peer_of(uint16_t handle) { return {uint8_t(handle), 0x22, 0x33, 0x44, 0x55, 0x66}; }

Bytes frame(const Bytes &pdu) {
    Bytes f{0x0A, 0x00, uint8_t(pdu.size()), uint8_t(pdu.size() >> 8)};
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Handles of the tree every case registers (service 0x1850 at 16).
enum : uint16_t {
    kWriteOnly = 17,  // operate indication 0x02
    kAuth = 18,       // write request, authentication required
    kEnc = 19,        // read, encryption required
    kHeld = 20,       // read, write command and request, authorised by the application
    kNoCmd = 21,      // read and write request, no write command
    kPlain = 22,      // read, write command and request
    kNotify = 23,     // read, notify, CCC
    kIndicate = 24,   // read, notify and indicate, CCC
    kNoRead = 25,     // write request only
    kHeldAuth = 26,   // read, authorised by the application, authentication required
    kHeldCcc = 27,    // read and notify, its CCC authorised by the application
};

std::vector<Prop> tree_props() {
    std::vector<Prop> p;
    p.push_back({sle_uuid(0x3001), {0x11}, 0x02});
    p.push_back({sle_uuid(0x3002), {0x22}, 0x04, SSAP_PERM_AUTHENTICATION});
    p.push_back({sle_uuid(0x3003), {0x42}, 0x01, SSAP_PERM_ENCRYPTION});
    p.push_back({sle_uuid(0x3004), {0x01}, 0x07, SSAP_PERM_AUTHORISATION});
    p.push_back({sle_uuid(0x3005), {0x05}, 0x05});
    p.push_back({sle_uuid(0x3006), {0x00}, 0x07});
    p.push_back({sle_uuid(0x3007), {0x70}, 0x09, 0, true});
    p.push_back({sle_uuid(0x3008), {0x80}, 0x19, 0, true});
    p.push_back({sle_uuid(0x3009), {0x09}, 0x04});
    p.push_back({sle_uuid(0x300A), {0x0A}, 0x01, SSAP_PERM_AUTHORISATION | SSAP_PERM_AUTHENTICATION});
    p.push_back({sle_uuid(0x300B), {0x0B}, 0x09, 0, true, {0, 0}, SSAP_PERM_AUTHORISATION});
    return p;
}

Bytes read_req(uint16_t handle, uint8_t type = 0) { return {0x08, 0x03, uint8_t(handle), uint8_t(handle >> 8), type}; }
Bytes write_req(uint16_t handle, const Bytes &value, uint8_t control = 0x23, uint8_t type = 0) {
    return cat({0x0D, control, uint8_t(handle), uint8_t(handle >> 8), type}, value);
}
Bytes write_cmd(uint16_t handle, const Bytes &value, uint8_t type = 0) {
    return cat({0x0C, 0x03, uint8_t(handle), uint8_t(handle >> 8), type}, value);
}

class SsapsServerTest : public HostTest {
 public:
    void SetUp() override {
        HostTest::SetUp();
        Slots::get().clear();
        start(HostOptions().before_enable([] { ASSERT_EQ(Slots::reg(), 0u); }));
        ASSERT_EQ(nox_ssaps_reg_tree(make_tree(sle_uuid(0x1850), tree_props())), 0u);
        ASSERT_TRUE(eventually([] { return !Slots::get().of(NOX_SSAPS_SLOT_START_SERVICE).empty(); }));
    }

    // The controller reports the peer's connection on the handle.
    void inject_connection(uint16_t handle, const sle::sim::Address &peer, uint16_t company) {
        sle::sim::Link l;
        l.handle = handle;
        l.role = 1;
        l.peer = peer;
        l.info.company_id = company;
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
    }
    // A peer connects on the handle; its version gives the device type.
    void connect(uint16_t handle, uint16_t company) {
        inject_connection(handle, peer_of(handle), company);
        const uint8_t type = company == kCompanyOld ? 3 : 5;
        ASSERT_TRUE(eventually([&] {
            bool ready = false;
            on_stack([&] {
                const nox_device_link_t *d = nox_device_link_get_by_handle(handle);
                ready = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, handle) != nullptr && d != nullptr &&
                        d->company_id == company && nox_device_link_get_dev_type(handle) == type;
            });
            return ready;
        }));
    }

    // Channel-10 payloads the host wrote on the handle, in order.
    std::vector<Bytes> sent(uint16_t handle) {
        std::vector<Bytes> out;
        for (const Bytes &r : ctrl().written_records(handle))
            if (r.size() >= 4 && r[0] == 0x0A && r[1] == 0x00) out.emplace_back(r.begin() + 4, r.end());
        return out;
    }

    // Injects the PDUs, then a read as a marker; returns what the host sent
    // from the given count of sent PDUs on (by default: from now) up to the
    // marker's answer (requests are served in order).
    std::vector<Bytes> exchange(uint16_t handle, const std::vector<Bytes> &pdus, size_t from = SIZE_MAX) {
        const size_t before = from == SIZE_MAX ? sent(handle).size() : from;
        for (const Bytes &p : pdus) EXPECT_TRUE(ctrl().inject_record(handle, frame(p)));
        EXPECT_TRUE(ctrl().inject_record(handle, frame(read_req(kMarker))));
        const Bytes marker{0x09, 0x03, kMarkerValue};
        std::vector<Bytes> got;
        EXPECT_TRUE(eventually([&] {
            got = sent(handle);
            return std::find(got.begin() + long(before), got.end(), marker) != got.end();
        })) << "no answer to the marker";
        auto end = std::find(got.begin() + long(before), got.end(), marker);
        return std::vector<Bytes>(got.begin() + long(before), end);
    }

    // Module-6 value records of a slot for the handle, leaving out the marker.
    std::vector<ssap_property_value_t> values(unsigned slot) {
        std::vector<ssap_property_value_t> out;
        for (const auto &v : Slots::get().records<ssap_property_value_t>(slot))
            if (!(slot == NOX_SSAPS_SLOT_READ_REQUEST && v.handle == kMarker)) out.push_back(v);
        return out;
    }

    void set_security(uint16_t handle, uint8_t state) {
        on_stack([&] {
            nox_secu_link_t *rec = nox_dm_secu_link_find_by_handle(handle);
            ASSERT_NE(rec, nullptr);
            rec->status = state;
        });
    }

    // A value update as the service layer posts it.
    void update(uint16_t handle, const Bytes &value, const sle::sim::Address &peer) {
        Bytes rec = value_record(handle, value);
        std::memcpy(rec.data() + 4, peer.data(), 6);
        ASSERT_EQ(nox_ssaps_update_item_value_by_handle(as_value(rec)), 0u);
        settle();
    }
    // The application's answer to the held access of the id, run to its end.
    static void answer(uint16_t id, const Bytes &value = {}, uint16_t status = 0) {
        Bytes rec(6 + value.size());
        const ssap_user_response_t head{status, id, uint16_t(value.size())};
        std::memcpy(rec.data(), &head, 6);
        std::copy(value.begin(), value.end(), rec.begin() + 6);
        ASSERT_EQ(nox_ssaps_send_response(reinterpret_cast<const ssap_user_response_t *>(rec.data())), 0u);
        settle();
    }
    // Everything posted to the stack before has run.
    static void settle() {
        on_stack([] {});
    }

    static constexpr uint16_t kMarker = kNoCmd;
    static constexpr uint8_t kMarkerValue = 0x05;
};

struct Row {
    const char *name;
    uint16_t company;
    std::function<void(SsapsServerTest &)> before;
    std::vector<Bytes> requests;
    std::vector<Bytes> answers;
    int slot;  // the module-6 slot the request reaches, -1 none
    uint8_t status;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Requests refused or served at once, each on a fresh host.
class SsapsServerRows : public SsapsServerTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SsapsServerRows, AnswerAndReport) {
    const Row &r = GetParam();
    connect(1, r.company);
    if (r.before) r.before(*this);
    Slots::get().clear();
    EXPECT_EQ(exchange(1, r.requests), r.answers);
    if (r.slot < 0) {
        // Refused before it is reported: neither slot hears of it.
        EXPECT_TRUE(values(NOX_SSAPS_SLOT_WRITE_REQUEST).empty());
        EXPECT_TRUE(values(NOX_SSAPS_SLOT_READ_REQUEST).empty());
        return;
    }
    const auto seen = values(unsigned(r.slot));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, r.status);
    EXPECT_EQ(seen[0].addr[0], 1);  // the requesting peer
}

const Row kRows[] = {
    {"read without read bit", kCompanyNew, nullptr, {read_req(kWriteOnly)}, {{0x09, 0x0B, 0x06, 0x00}}, 6, 6},
    {"read of no item", kCompanyNew, nullptr, {read_req(0x0040)}, {{0x09, 0x0B, 0x04, 0x00}}, 6, 4},
    {"read of a missing descriptor", kCompanyNew, nullptr, {read_req(kPlain, 2)}, {{0x09, 0x0B, 0x06, 0x00}}, 6, 6},
    {"read too short", kCompanyNew, nullptr, {{0x08, 0x03, 0x16, 0x00}}, {{0x01, 0x00, 0x08, 0x00, 0x00, 0x01}}, -1, 0},
    {"read of several handles",
     kCompanyNew,
     nullptr,
     {cat(read_req(kPlain), {0x17, 0x00})},
     {{0x01, 0x00, 0x08, 0x00, 0x00, 0x11}},
     -1,
     0},
    {"read with a control code of another kind",
     kCompanyNew,
     nullptr,
     {{0x08, 0x01, 0x16, 0x00, 0x00}},
     {{0x01, 0x00, 0x08, 0x00, 0x00, 0x02}},
     -1,
     0},
    {"write request needing authentication",
     kCompanyNew,
     nullptr,
     {write_req(kAuth, {0x01})},
     {{0x0E, 0x0B, 0x01, kAuth, 0x00, 0x08}},
     5,
     8},
    {"read needing encryption on a paired link",
     kCompanyNew,
     [](SsapsServerTest &t) { t.set_security(1, 5); },
     {read_req(kEnc)},
     {{0x09, 0x0B, 0x0A, 0x00}},
     6,
     10},
    {"read needing encryption on an encrypted link",
     kCompanyNew,
     [](SsapsServerTest &t) { t.set_security(1, 6); },
     {read_req(kEnc)},
     {{0x09, 0x03, 0x42}},
     6,
     0},
    {"write command without its bit", kCompanyNew, nullptr, {write_cmd(kNoCmd, {0x77})}, {}, 5, 7},
    {"write command to no item", kCompanyNew, nullptr, {write_cmd(0x0040, {0x77})}, {}, -1, 0},
    {"write request with control 3 from a current peer",
     kCompanyNew,
     nullptr,
     {write_req(kPlain, {0x5A}, 0x03)},
     {{0x0E, 0x03}},
     5,
     0},
    {"write request with control 3 from an old peer",
     kCompanyOld,
     nullptr,
     {write_req(kPlain, {0x5A}, 0x03)},
     {{0x0E, 0x03, kPlain, 0x00, 0x00, 0x5A}},
     5,
     0},
    {"write request asking for the value",
     kCompanyNew,
     nullptr,
     {write_req(kPlain, {0x5A, 0x5B})},
     {{0x0E, 0x03, kPlain, 0x00, 0x00, 0x5A, 0x5B}},
     5,
     0},
    {"write request with a reserved control bit",
     kCompanyNew,
     nullptr,
     {write_req(kPlain, {0x5A}, 0x07)},
     {{0x01, 0x00, 0x0D, 0x00, 0x00, 0x02}},
     -1,
     0},
    {"write request too short", kCompanyNew, nullptr, {{0x0D, 0x23, 0x16, 0x00}}, {}, -1, 0},
    {"write request to a descriptor without its bit",
     kCompanyNew,
     nullptr,
     {write_req(kPlain, {0x01, 0x00}, 0x23, 2)},
     {{0x0E, 0x0B, 0x01, kPlain, 0x00, 0x07}},
     5,
     7},
    {"read by UUID, length 23 with control 0",
     kCompanyNew,
     nullptr,
     {cat({0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00}, Bytes(16, 0x37))},
     {{0x01, 0x00, 0x0A, 0x00, 0x00, 0x01}},
     -1,
     0},
    {"read by UUID, start above end",
     kCompanyNew,
     nullptr,
     {{0x0A, 0x00, 0x09, 0x00, 0x08, 0x00, 0x00, 0x06, 0x30}},
     {{0x01, 0x00, 0x0A, 0x00, 0x00, 0x04}},
     -1,
     0},
    {"read by UUID, too short",
     kCompanyNew,
     nullptr,
     {{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF}},
     {{0x01, 0x00, 0x0A, 0x00, 0x00, 0x01}},
     -1,
     0},
    {"read by UUID, nothing matches",
     kCompanyNew,
     nullptr,
     {{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x99, 0x39}},
     {{0x0B, 0x0B, 0x00, 0x00, 0x0B, 0x00}},
     6,
     11},
    {"read by UUID, one item",
     kCompanyNew,
     nullptr,
     {{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x06, 0x30}},
     {{0x0B, 0x03, kPlain, 0x00, 0x00}},
     6,
     0},
    {"read by UUID, one item without read bit",
     kCompanyNew,
     nullptr,
     {{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x09, 0x30}},
     {{0x0B, 0x07, kNoRead, 0x00, 0x06, 0x00}},
     6,
     0},
    // The application is asked only for what the link may read at all.
    {"read by UUID, authorised item on an unauthenticated link",
     kCompanyNew,
     nullptr,
     {{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x0A, 0x30}},
     {{0x0B, 0x07, kHeldAuth, 0x00, 0x08, 0x00}},
     6,
     0},
    {"read by UUID, authorised item on an authenticated link",
     kCompanyNew,
     [](SsapsServerTest &t) { t.set_security(1, 6); },
     {{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x0A, 0x30}},
     {},
     6,
     0},
    {"read of an authorised item on an unauthenticated link",
     kCompanyNew,
     nullptr,
     {read_req(kHeldAuth)},
     {{0x09, 0x0B, 0x08, 0x00}},
     6,
     8},
};

INSTANTIATE_TEST_SUITE_P(Rows, SsapsServerRows, ::testing::ValuesIn(kRows), [](const auto &info) {
    std::string n;
    for (const char *c = info.param.name; *c != 0; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
});

TEST_F(SsapsServerTest, ReadByUuidOverTwoItemsCarriesDataIndications) {
    connect(1, kCompanyNew);
    // Two items of one UUID at 0x0010 and 0x0011, as a database may hold them.
    on_stack([] {
        nox_ssaps_delete_all_service_node();
        list_t *items = cs_protocol_service_item_get(CS_PROTOCOL_SSAP);
        cs_item_t *a = cs_item_reg(items, 2, 0x0010, CS_ITEM_PROPERTY, 0, SSAP_OP_IND_READ);
        cs_item_t *b = cs_item_reg(items, 1, 0x0011, CS_ITEM_PROPERTY, 0, SSAP_OP_IND_READ);
        a->uuid = b->uuid = sle_uuid(0x4000);
        a->value->value[0] = 0xAA;
        a->value->value[1] = 0xBB;
        b->value->value[0] = 0xCC;
        // The marker item of the exchange.
        cs_item_t *m = cs_item_reg(items, 1, kNoCmd, CS_ITEM_PROPERTY, 0, SSAP_OP_IND_READ);
        m->value->value[0] = kMarkerValue;
    });
    EXPECT_EQ(exchange(1, {{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x40}}),
              (std::vector<Bytes>{{0x0B, 0x07, 0x10, 0x00, 0x02, 0x80, 0xAA, 0xBB, 0x11, 0x00, 0x01, 0x80, 0xCC}}));
}

TEST_F(SsapsServerTest, HeldAccessesWaitForTheApplication) {
    connect(1, kCompanyNew);
    // A held write: no answer, slot 5 with the access's id.
    EXPECT_TRUE(exchange(1, {write_req(kHeld, {0x07})}).empty());
    auto w = values(NOX_SSAPS_SLOT_WRITE_REQUEST);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].pending, 1);
    EXPECT_EQ(w[0].need_rsp, 1);
    EXPECT_EQ(w[0].request_id, 0);
    EXPECT_EQ(w[0].status, 0);

    size_t from = sent(1).size();
    answer(0);
    EXPECT_EQ(exchange(1, {}, from), (std::vector<Bytes>{{0x0E, 0x03, kHeld, 0x00, 0x00, 0x07}}));

    // A held read answered with the application's bytes.
    EXPECT_TRUE(exchange(1, {read_req(kHeld)}).empty());
    from = sent(1).size();
    answer(1, {0x99, 0x98});
    EXPECT_EQ(exchange(1, {}, from), (std::vector<Bytes>{{0x09, 0x03, 0x99, 0x98}}));

    // Refused: nothing is sent and the access is gone.
    EXPECT_TRUE(exchange(1, {write_req(kHeld, {0x08})}).empty());
    from = sent(1).size();
    answer(2, {}, 1);
    EXPECT_TRUE(exchange(1, {}, from).empty());
    on_stack([] { EXPECT_EQ(g_ssap_pending_list.first, nullptr); });
}

// A held write command and a held read by UUID. The accepted write command
// is answered with nothing and its value is left to the application to
// store (the item keeps its own); the read by UUID is answered with the
// application's bytes as the whole body.
TEST_F(SsapsServerTest, HeldWriteCommandAndReadByUuidWaitForTheApplication) {
    connect(1, kCompanyNew);
    EXPECT_TRUE(exchange(1, {write_cmd(kHeld, {0x09})}).empty());
    auto w = values(NOX_SSAPS_SLOT_WRITE_REQUEST);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].pending, 1);
    EXPECT_EQ(w[0].request_id, 0);
    size_t from = sent(1).size();
    answer(0);
    EXPECT_TRUE(exchange(1, {}, from).empty()) << "a write command is never answered";
    on_stack([] {
        const cs_item_t *item = cs_find_item_by_handle(
            static_cast<cs_item_t *>(cs_protocol_service_item_get(CS_PROTOCOL_SSAP)->first), kHeld);
        ASSERT_NE(item, nullptr);
        ASSERT_NE(item->value, nullptr);
        EXPECT_EQ(Bytes(item->value->value, item->value->value + item->value->length), Bytes{0x01});
    });

    EXPECT_TRUE(exchange(1, {{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x04, 0x30}}).empty());
    const auto r = values(NOX_SSAPS_SLOT_READ_REQUEST);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].request_id, 1);
    EXPECT_EQ(r[0].pending, 1);
    from = sent(1).size();
    answer(1, {0x99, 0x98});
    EXPECT_EQ(exchange(1, {}, from), (std::vector<Bytes>{{0x0B, 0x03, 0x99, 0x98}}));
    on_stack([] { EXPECT_EQ(g_ssap_pending_list.first, nullptr); });
}

// A configuration descriptor the application authorises: each access is
// held for its answer like any other, and an accepted answer is stored as the
// descriptor's value and as the peer's own copy (a write's value, a read's
// answer bytes) before the response carries it; a refused answer stores and
// sends nothing. The stored copy then chooses what an update sends.
TEST_F(SsapsServerTest, HeldConfigurationAccessesStoreTheAnswer) {
    // The peer's copy (empty: none) and the descriptor's own value.
    const auto stored = [] {
        std::pair<Bytes, Bytes> out;
        on_stack([&] {
            const cs_item_t *item = cs_find_item_by_handle(
                static_cast<cs_item_t *>(cs_protocol_service_item_get(CS_PROTOCOL_SSAP)->first), kHeldCcc);
            ASSERT_NE(item, nullptr);
            const auto peer = peer_of(1);
            if (const cs_ccc_copy_t *c = cs_get_item_ccc_copy_list(item, CS_DESCRIPTOR_CCC, peer.data()))
                out.first.assign(c->value, c->value + c->length);
            cs_value_t **own = cs_get_item_value_by_type(const_cast<cs_item_t *>(item), CS_DESCRIPTOR_CCC);
            ASSERT_TRUE(own != nullptr && *own != nullptr);
            out.second.assign((*own)->value, (*own)->value + (*own)->length);
        });
        return out;
    };
    const struct {
        const char *what;
        Bytes request;
        unsigned slot;
        Bytes answer_value;
        uint16_t status;
        std::vector<Bytes> on_air;
        Bytes stored;  // afterwards, in the copy and the descriptor
    } cases[] = {
        {"write request", write_req(kHeldCcc, {0x01, 0x00}, 0x03, 2), NOX_SSAPS_SLOT_WRITE_REQUEST, {}, 0,
         {{0x0E, 0x03}}, {0x01, 0x00}},
        {"refused write request", write_req(kHeldCcc, {0x02, 0x00}, 0x03, 2), NOX_SSAPS_SLOT_WRITE_REQUEST, {}, 1,
         {}, {0x01, 0x00}},
        {"write command", write_cmd(kHeldCcc, {0x00, 0x00}, 2), NOX_SSAPS_SLOT_WRITE_REQUEST, {}, 0, {}, {0x00, 0x00}},
        {"read", read_req(kHeldCcc, 2), NOX_SSAPS_SLOT_READ_REQUEST, {0x01, 0x00}, 0, {{0x09, 0x03, 0x01, 0x00}},
         {0x01, 0x00}},
    };
    connect(1, kCompanyNew);
    EXPECT_EQ(stored(), (std::pair<Bytes, Bytes>{{}, {0x00, 0x00}}));
    uint16_t id = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Slots::get().clear();
        const auto before = stored();
        EXPECT_TRUE(exchange(1, {c.request}).empty());
        const auto held = values(c.slot);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].pending, 1);
        EXPECT_EQ(held[0].request_id, id);
        EXPECT_EQ(held[0].data_type, CS_DESCRIPTOR_CCC);
        EXPECT_EQ(stored(), before) << "stored before the application's answer";
        const size_t from = sent(1).size();
        answer(id++, c.answer_value, c.status);
        EXPECT_EQ(exchange(1, {}, from), c.on_air);
        EXPECT_EQ(stored(), (std::pair<Bytes, Bytes>{c.stored, c.stored}));
        on_stack([] { EXPECT_EQ(g_ssap_pending_list.first, nullptr); });
    }
    // The copy asks for notifications.
    update(kHeldCcc, {0x5A}, peer_of(1));
    const Bytes notify{0x0F, 0x03, kHeldCcc, 0x00, 0x01, 0x00, 0x5A};
    EXPECT_TRUE(eventually([&] {
        const auto s = sent(1);
        return std::find(s.begin(), s.end(), notify) != s.end();
    }));
}

// The server keeps a held access in a list node; this program can make one
// list-node allocation fail (the link wraps the allocator): with n set, the
// n-th from then on; 0 fails none.
std::atomic<int> g_list_node_failing_at{0};

}  // namespace

extern "C" void *__real__list_node_new(uint32_t size);
extern "C" void *__wrap__list_node_new(uint32_t size) {
    for (int n = g_list_node_failing_at.load(); n > 0;) {
        if (!g_list_node_failing_at.compare_exchange_weak(n, n - 1)) continue;
        if (n == 1) return nullptr;
        break;
    }
    return __real__list_node_new(size);
}

namespace {

// An access the application must answer, but that cannot be kept for its
// answer: refused on the air with no memory (5), reported with that status
// and not as pending, and nothing left on the pending list.
TEST_F(SsapsServerTest, AccessesThatCannotBeHeldAreRefusedWithNoMemory) {
    struct Case {
        const char *what;
        Bytes request;
        void (*handler)(cs_tl_t *, const uint8_t *, uint16_t);
        int failing_at;  // a read by UUID first lists the one matching item
        unsigned slot;
        Bytes answer;
    };
    const Case cases[] = {
        {"read", read_req(kHeld), ssaps_read_req_handle, 1, NOX_SSAPS_SLOT_READ_REQUEST, {0x09, 0x0B, 0x05, 0x00}},
        {"write request",
         write_req(kHeld, {0x07}),
         ssaps_write_req_handle,
         1,
         NOX_SSAPS_SLOT_WRITE_REQUEST,
         {0x0E, 0x0B, 0x01, kHeld, 0x00, 0x05}},
        {"read by UUID",
         {0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x04, 0x30},
         ssaps_read_by_uuid_req_handle,
         2,
         NOX_SSAPS_SLOT_READ_REQUEST,
         {0x0B, 0x0B, 0x00, 0x00, 0x05, 0x00}},
    };
    connect(1, kCompanyNew);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Slots::get().clear();
        const size_t from = sent(1).size();
        on_stack([&] {
            cs_tl_t *tl = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, 1);
            ASSERT_NE(tl, nullptr);
            g_list_node_failing_at = c.failing_at;
            c.handler(tl, c.request.data(), uint16_t(c.request.size()));
            EXPECT_EQ(g_list_node_failing_at.exchange(0), 0) << "no allocation failed";
            EXPECT_EQ(g_ssap_pending_list.first, nullptr);
        });
        EXPECT_EQ(exchange(1, {}, from), (std::vector<Bytes>{c.answer}));
        const auto reported = values(c.slot);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].status, 5);
        EXPECT_EQ(reported[0].pending, 0);
        EXPECT_EQ(reported[0].need_rsp, 0);
    }
}

TEST_F(SsapsServerTest, ExchangeKeepsTheSmallerMtuAndReportsIt) {
    connect(1, kCompanyNew);
    EXPECT_EQ(exchange(1, {{0x02, 0x03, 100, 0x00, 0x01, 0x01}}),
              (std::vector<Bytes>{{0x03, 0x03, 0xFB, 0x00, 0x01, 0x01}}));
    // A larger default for links made later; a peer asking 200 (out of
    // range, taken as 251) still gets 251.
    const ssaps_mtu_req_t info{512, 0x0101};
    ASSERT_EQ(nox_ssaps_mtu_set(&info), 0u);
    settle();
    connect(2, kCompanyNew);
    on_stack([] { EXPECT_EQ(cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, 2)->mtu, 512); });
    EXPECT_EQ(exchange(2, {{0x02, 0x03, 200, 0x00, 0x01, 0x01}}),
              (std::vector<Bytes>{{0x03, 0x03, 0xFB, 0x00, 0x01, 0x01}}));
    // And one asking 400 on that link gets 400.
    connect(3, kCompanyNew);
    EXPECT_EQ(exchange(3, {{0x02, 0x03, 0x90, 0x01, 0x02, 0x01}}),
              (std::vector<Bytes>{{0x03, 0x03, 0x90, 0x01, 0x01, 0x01}}));
    const auto mtu = Slots::get().records<ssap_mtu_changed_t>(NOX_SSAPS_SLOT_MTU_CHANGED);
    ASSERT_EQ(mtu.size(), 3u);
    const uint16_t handles[] = {1, 2, 3}, mtus[] = {251, 251, 400};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mtu[i].conn_handle, handles[i]);
        EXPECT_EQ(mtu[i].version, 0x0101);
        EXPECT_EQ(mtu[i].mtu, mtus[i]);
        EXPECT_EQ(mtu[i].reserved, 0u);
        EXPECT_EQ(mtu[i].status, 0u);
    }
    on_stack([] { EXPECT_EQ(nox_device_link_get_by_handle(3)->exchange_version, 0x0102); });
}

TEST_F(SsapsServerTest, UpdatesFollowThePeersConfiguration) {
    connect(1, kCompanyNew);
    const auto peer = peer_of(1);
    const auto wait_sent = [&](const Bytes &pdu) {
        return eventually([&] {
            const auto s = sent(1);
            return std::find(s.begin(), s.end(), pdu) != s.end();
        });
    };
    // The peer asks for notifications with a one-byte value.
    EXPECT_EQ(exchange(1, {write_req(kNotify, {0x01}, 0x03, 2)}), (std::vector<Bytes>{{0x0E, 0x03}}));
    update(kNotify, {0xAB, 0xCD}, peer);
    EXPECT_TRUE(wait_sent({0x0F, 0x03, kNotify, 0x00, 0x02, 0x00, 0xAB, 0xCD}));

    // Indications open a transaction on the link.
    EXPECT_EQ(exchange(1, {write_req(kIndicate, {0x02, 0x00}, 0x03, 2)}), (std::vector<Bytes>{{0x0E, 0x03}}));
    update(kIndicate, {0x10}, peer);
    EXPECT_TRUE(wait_sent({0x10, 0x03, kIndicate, 0x00, 0x01, 0x00, 0x10}));
    on_stack([] { EXPECT_NE(cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, 1)->trans, nullptr); });
    // Its confirm reaches slot 9 with the body after opcode and control.
    EXPECT_TRUE(exchange(1, {{0x11, 0x03, 0x01}}).empty());
    const auto cfm = Slots::get().of(NOX_SSAPS_SLOT_INDICATION_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0],
              cat({0x00, 1, 0x22, 0x33, 0x44, 0x55, 0x66, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00}, {0x01}));

    // Configuration 3 stores the value and sends nothing: the notification
    // after it is the next thing on the link.
    EXPECT_EQ(exchange(1, {write_req(kNotify, {0x03, 0x00}, 0x03, 2)}), (std::vector<Bytes>{{0x0E, 0x03}}));
    const size_t before = sent(1).size();
    update(kNotify, {0x33}, peer);
    EXPECT_EQ(exchange(1, {write_req(kNotify, {0x01, 0x00}, 0x03, 2)}), (std::vector<Bytes>{{0x0E, 0x03}}));
    update(kNotify, {0x34}, peer);
    ASSERT_TRUE(wait_sent({0x0F, 0x03, kNotify, 0x00, 0x01, 0x00, 0x34}));
    const auto all = sent(1);
    for (size_t i = before; i < all.size(); ++i)
        EXPECT_NE(all[i], (Bytes{0x0F, 0x03, kNotify, 0x00, 0x01, 0x00, 0x33}));
    EXPECT_EQ(Slots::get().records<ssap_property_value_t>(NOX_SSAPS_SLOT_VALUE_UPDATED).size(), 4u);
}

// A confirm too short to carry a body is logged and reaches no slot.
TEST_F(SsapsServerTest, ShortIndicationConfirmsAreDropped) {
    connect(1, kCompanyNew);
    EXPECT_TRUE(exchange(1, {{0x11}, {0x11, 0x03}}).empty());
    EXPECT_TRUE(nox_test::LogCapture::get().wait("ssaps indicate cfm handle data len[1] error"));
    EXPECT_TRUE(nox_test::LogCapture::get().wait("ssaps indicate cfm handle data len[2] error"));
    EXPECT_TRUE(Slots::get().of(NOX_SSAPS_SLOT_INDICATION_CFM).empty());
}

// Two peers configure one item differently: an update for a peer follows
// that peer's copy; one for every peer follows the descriptor's own value,
// which the last write set.
TEST_F(SsapsServerTest, EachPeerItsCopyEveryPeerTheOwnValue) {
    connect(1, kCompanyNew);
    connect(2, kCompanyNew);
    EXPECT_EQ(exchange(1, {write_req(kIndicate, {0x01, 0x00}, 0x03, 2)}), (std::vector<Bytes>{{0x0E, 0x03}}));
    EXPECT_EQ(exchange(2, {write_req(kIndicate, {0x02, 0x00}, 0x03, 2)}), (std::vector<Bytes>{{0x0E, 0x03}}));
    // A read of the descriptor gives each peer its own copy.
    EXPECT_EQ(exchange(1, {read_req(kIndicate, 2)}), (std::vector<Bytes>{{0x09, 0x03, 0x01, 0x00}}));
    EXPECT_EQ(exchange(2, {read_req(kIndicate, 2)}), (std::vector<Bytes>{{0x09, 0x03, 0x02, 0x00}}));

    const auto has = [&](uint16_t h, const Bytes &pdu) {
        const auto s = sent(h);
        return std::count(s.begin(), s.end(), pdu);
    };
    const Bytes notify_b{0x0F, 0x03, kIndicate, 0x00, 0x01, 0x00, 0xB1};
    update(kIndicate, {0xB1}, peer_of(1));
    EXPECT_TRUE(eventually([&] { return has(1, notify_b) == 1; }));
    const Bytes indicate_c{0x10, 0x03, kIndicate, 0x00, 0x01, 0x00, 0xC1};
    update(kIndicate, {0xC1}, peer_of(2));
    EXPECT_TRUE(eventually([&] { return has(2, indicate_c) == 1; }));
    // The confirm closes the indication's transaction on link 2.
    EXPECT_TRUE(exchange(2, {{0x11, 0x03, 0x01}}).empty());

    const Bytes indicate_all{0x10, 0x03, kIndicate, 0x00, 0x01, 0x00, 0xA1};
    update(kIndicate, {0xA1}, sle::sim::Address{});
    EXPECT_TRUE(eventually([&] { return has(1, indicate_all) == 1 && has(2, indicate_all) == 1; }));
    // Nothing crossed over: no indication to 1 for its peer's update, no
    // notification to 2.
    EXPECT_EQ(has(1, {0x10, 0x03, kIndicate, 0x00, 0x01, 0x00, 0xC1}), 0);
    EXPECT_EQ(has(2, {0x0F, 0x03, kIndicate, 0x00, 0x01, 0x00, 0xB1}), 0);
}

TEST_F(SsapsServerTest, DisconnectedPeerIsNoLongerServed) {
    connect(1, kCompanyNew);
    EXPECT_EQ(exchange(1, {write_req(kNotify, {0x01, 0x00}, 0x03, 2)}), (std::vector<Bytes>{{0x0E, 0x03}}));
    ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, 0x01, 0x00, 0x13}));
    ASSERT_TRUE(eventually([] {
        bool gone = false;
        on_stack([&] { gone = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, 1) == nullptr; });
        return gone;
    }));
    const size_t before = sent(1).size();
    update(kNotify, {0x44}, peer_of(1));
    EXPECT_TRUE(nox_test::LogCapture::get().wait("ssaps update item find tl by addr failed"));
    EXPECT_EQ(sent(1).size(), before);
    // The update itself is still stored and reported.
    EXPECT_EQ(Slots::get().records<ssap_property_value_t>(NOX_SSAPS_SLOT_VALUE_UPDATED).size(), 1u);
}

// Accesses held for the application end with their link: dropped (and
// logged) at the disconnection, so the application's late answer finds no
// access and sends nothing, also when the peer has connected again with the
// same address on another handle.
TEST_F(SsapsServerTest, HeldAccessesEndWithTheirLink) {
    connect(1, kCompanyNew);
    EXPECT_TRUE(exchange(1, {read_req(kHeld), write_req(kHeld, {0x07})}).empty());
    ASSERT_EQ(values(NOX_SSAPS_SLOT_WRITE_REQUEST).size(), 1u);
    ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, 0x01, 0x00, 0x13}));
    ASSERT_TRUE(eventually([] {
        bool gone = false;
        on_stack([&] { gone = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, 1) == nullptr; });
        return gone;
    }));
    on_stack([] { EXPECT_EQ(g_ssap_pending_list.first, nullptr); });
    EXPECT_EQ(nox_test::LogCapture::get().count("pendding request 0 dropped, its link is gone"), 1u);
    EXPECT_EQ(nox_test::LogCapture::get().count("pendding request 1 dropped, its link is gone"), 1u);

    inject_connection(2, peer_of(1), kCompanyNew);
    ASSERT_TRUE(eventually([] {
        bool up = false;
        on_stack([&] { up = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, 2) != nullptr; });
        return up;
    }));
    const size_t from = sent(2).size();
    answer(0, {0x99});
    answer(1);
    EXPECT_EQ(nox_test::LogCapture::get().count("find pendding list by 0 fail"), 1u);
    EXPECT_EQ(nox_test::LogCapture::get().count("find pendding list by 1 fail"), 1u);
    EXPECT_TRUE(exchange(2, {}, from).empty()) << "the new connection got an answer it never asked for";
}

// The peer connects again while the host's disconnect of its earlier
// connection waits for the controller: the new connection has the peer's
// one link, and each request gets one answer.
TEST_F(SsapsServerTest, PeerConnectingAgainBeforeItsDisconnectEndsHasOneLink) {
    connect(5, kCompanyNew);
    ctrl().on(0x1403).reply_status().once();  // accepted; the completion never comes
    auto *req = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
    ASSERT_NE(req, nullptr);
    *req = nox_conn_req_t{};
    std::memcpy(req->peer.addr, peer_of(5).data(), 6);
    ASSERT_EQ(nox_connection_release_request(req), 0u);
    ASSERT_TRUE(ctrl().wait_command(0x1403, std::chrono::seconds(5)));
    inject_connection(6, peer_of(5), kCompanyNew);
    std::vector<uint16_t> lcids;
    ASSERT_TRUE(eventually([&] {
        on_stack([&] {
            lcids.clear();
            for (auto *t = cs::first_of<cs_tl_t>(cs_protocol_tl_get(CS_PROTOCOL_SSAP)); t != nullptr;
                 t = cs::next_of(t))
                lcids.push_back(t->lcid);
        });
        return std::find(lcids.begin(), lcids.end(), 6) != lcids.end();
    }));
    EXPECT_EQ(lcids, std::vector<uint16_t>{6});
    EXPECT_EQ(exchange(6, {read_req(kPlain)}), (std::vector<Bytes>{{0x09, 0x03, 0x00}}));
}

}  // namespace
