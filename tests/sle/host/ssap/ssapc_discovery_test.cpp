// Discovery in one process, both sides: the server's answers to discovery
// requests over trees registered in the attribute database (current and old
// form, refusals, responses fitted to the MTU, groups of more than 127
// entries), and the client's decoding of responses into services and
// properties, including responses that announce more than they carry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cs_db_fixture.h"
#include "nox_test_host.h"
#include "nox_types.h"
#include "os/btos.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssapc.h"
#include "ssap/ssap_pdu.h"

using Bytes = std::vector<uint8_t>;
using nox_test::LogCapture;

namespace {

constexpr uint8_t kDevNew = 5;
constexpr uint8_t kDevOld = 3;

bt_uuid_t sle_uuid(uint16_t value) {
    bt_uuid_t u{};
    uuid_setu2(&u, value);
    return u;
}

// A custom UUID: 16 bytes off the standard base, ending in the tag.
bt_uuid_t custom_uuid(uint8_t tag) {
    bt_uuid_t u{};
    u.len = 16;
    for (uint8_t i = 0; i < 16; ++i) u.uuid[i] = uint8_t(0xC0 + i);
    u.uuid[15] = tag;
    return u;
}

Bytes uuid_wire(const bt_uuid_t &u) {
    if (uuid_check_std_base(&u)) return {u.uuid[14], u.uuid[15]};
    return Bytes(u.uuid, u.uuid + 16);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

// What the client reported.
struct Found {
    uint16_t start = 0;
    uint16_t end = 0;
    bt_uuid_t uuid{};
    uint8_t type_indication = 0;
    uint32_t operate_ind = 0;
    Bytes descriptors;
    bool operator==(const Found &o) const {
        return start == o.start && end == o.end && std::memcmp(&uuid, &o.uuid, sizeof uuid) == 0 &&
               type_indication == o.type_indication && operate_ind == o.operate_ind && descriptors == o.descriptors;
    }
};

void PrintTo(const Found &f, std::ostream *os) {
    *os << "{" << f.start << "," << f.end << ",len " << int(f.uuid.len) << " u16 " << uuid_getu2(&f.uuid) << ",ti "
        << int(f.type_indication) << ",op " << f.operate_ind << ",desc " << f.descriptors.size() << "}";
}

struct Sink {
    std::vector<uint8_t> events;
    std::vector<Found> found;
};

void on_found(void *user, uint8_t event, void *data) {
    auto *sink = static_cast<Sink *>(user);
    sink->events.push_back(event);
    Found f;
    if (event == SSAPC_EVENT_SERVICE_FOUND) {
        const auto *s = static_cast<const cs_service_node_t *>(data);
        f.start = s->start_handle;
        f.end = s->end_handle;
        f.uuid = s->uuid;
        f.type_indication = s->type_indication;
    } else if (event == SSAPC_EVENT_PROPERTY_FOUND) {
        const auto *p = static_cast<const cs_property_node_t *>(data);
        f.start = p->handle;
        f.uuid = p->uuid;
        f.operate_ind = p->operate_ind;
        for (void *d = p->descriptors.first; d != nullptr; d = list_next(d))
            f.descriptors.push_back(static_cast<cs_descriptor_node_t *>(d)->type);
    }
    sink->found.push_back(f);
}

Found service(uint16_t start, uint16_t end, const bt_uuid_t &uuid, uint8_t ti) {
    Found f;
    f.start = start;
    f.end = end;
    f.uuid = uuid;
    f.type_indication = ti;
    return f;
}

Found property(uint16_t handle, const bt_uuid_t &uuid, uint32_t op, Bytes descriptors) {
    Found f;
    f.start = handle;
    f.uuid = uuid;
    f.operate_ind = op;
    f.descriptors = std::move(descriptors);
    return f;
}

// Decodes a response as the client of a task of the type and UUID does.
Sink decode(const Bytes &pdu, uint8_t type, bool old_form, const bt_uuid_t &task_uuid = {}) {
    Sink sink;
    ssapc_discovery_view_t view{};
    view.type = type;
    view.uuid = task_uuid;
    view.cbk = on_found;
    view.user = &sink;
    ssapc_discovery_rsp_decode(pdu.data(), uint16_t(pdu.size()), old_form, &view);
    return sink;
}

// Walks a group-mode body as a strict reader would: every info byte's
// entries follow it whole, the standard groups come before the custom ones,
// and the body ends exactly after the last group. The number of groups, or
// -1 when an info byte announces more than follows or a standard group
// follows a custom one.
int strict_groups(const Bytes &pdu, uint8_t kind, uint8_t std_uuid, uint8_t cust_uuid, std::vector<int> *counts) {
    size_t i = 2;
    int groups = 0;
    bool custom_seen = false;
    while (i < pdu.size()) {
        const uint8_t info = pdu[i++];
        if ((info & 0x80) == 0 && custom_seen) return -1;
        custom_seen = custom_seen || (info & 0x80) != 0;
        const size_t uuid_len = (info & 0x80) ? cust_uuid : std_uuid;
        for (int e = 0; e < (info & 0x7F); ++e) {
            size_t size = (kind == 1 ? 5 : 7) + uuid_len;
            if (kind == 3) {
                if (i + size > pdu.size()) return -1;
                size += pdu[i + size - 1];
            }
            if (i + size > pdu.size()) return -1;
            i += size;
        }
        if (counts != nullptr) counts->push_back((info & 0x80) ? -(info & 0x7F) : (info & 0x7F));
        ++groups;
    }
    return groups;
}

class SsapDiscoveryTest : public ssap_test::CsDbFixture {
 protected:
    // Registers a service with properties (each with a CCC descriptor when
    // ccc is set); the tree is freed once registered, as the server does.
    uint16_t add_service(const bt_uuid_t &uuid, const std::vector<bt_uuid_t> &props = {}, bool ccc = false,
                         uint32_t op = 0x1B) {
        auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
        std::memset(s, 0, sizeof *s);
        s->protocol = CS_PROTOCOL_SSAP;
        s->uuid = uuid;
        s->item_type = CS_ITEM_PRIMARY_SERVICE;
        for (const auto &pu : props) {
            const uint8_t v[2] = {1, 2};
            const cs_value_data_t value{2, v};
            cs_property_node_t *p = cs_add_property(s, &value, &pu, 0x01, op);
            p->item_type = CS_ITEM_PROPERTY;
            if (ccc) {
                const uint8_t block[8] = {CS_DESCRIPTOR_CCC, 0, 0, 0, 2, 0, 0, 0};
                cs_add_descriptor_ccc(p, 0x03, 0x200, reinterpret_cast<const cs_descriptor_data_t *>(block));
            }
        }
        EXPECT_EQ(cs_server_reg_tree(s), NOX_OK);
        const uint16_t start = s->start_handle;
        cs_free_service(s);
        return start;
    }
    void add_std_services(uint16_t first_uuid, int n) {
        for (int i = 0; i < n; ++i) add_service(sle_uuid(uint16_t(first_uuid + i)));
    }

    // The server's answer: the response bytes, or the error response.
    Bytes answer(const Bytes &req, uint16_t mtu = 251, uint8_t dev = kDevNew) {
        sle::ssapc::DiscoveryAnswer a;
        sle::ssapc::discovery_answer(req[0], req, mtu, dev, a);
        if (a.error != 0) return cat({{1, 0, req[0]}, le16(a.error_handle), {a.error}});
        Bytes out(a.layout.length);
        out.resize(sle::ssapc::discovery_rsp_encode(a.layout, out));
        return out;
    }
};

const Bytes kAllServices = {4, 0x11, 0x01, 0x00, 0xFF, 0xFF};
const Bytes kAllProperties = {4, 0x13, 0x01, 0x00, 0xFF, 0xFF};

// ---- the server's answers -----------------------------------------------------------

TEST_F(SsapDiscoveryTest, StandardServicesGoOutWithoutGroupsAndACustomOneAddsTwoGroups) {
    // Three standard services of two handles each (a property apiece).
    for (uint16_t u : {0x1801, 0x1802, 0x1803}) add_service(sle_uuid(u), {sle_uuid(0x2A00)});
    const Bytes three = {0x10, 0x00, 0x11, 0x00, 0x01, 0x18, 0x02, 0x12, 0x00, 0x13, 0x00,
                         0x02, 0x18, 0x02, 0x14, 0x00, 0x15, 0x00, 0x03, 0x18, 0x02};
    EXPECT_EQ(answer(kAllServices), cat({{5, 3}, three}));

    // One more service, custom and alone in its range.
    const bt_uuid_t custom = custom_uuid(0x99);
    add_service(custom);
    const Bytes expect = cat({{5, 0x0B, 0x03}, three, {0x81, 0x16, 0x00, 0x16, 0x00}, uuid_wire(custom), {0x00}});
    EXPECT_EQ(answer(kAllServices), expect);
    // The old form of opcode 4 carries UUIDs as well.
    EXPECT_EQ(answer({4, 0x01, 0x01, 0x00, 0xFF, 0xFF}, 251, kDevOld), expect);
    // Standard entries only, or custom only (the standard group then empty).
    EXPECT_EQ(answer({4, 0x01, 0x01, 0x00, 0xFF, 0xFF}), cat({{5, 3}, three}));
    EXPECT_EQ(answer({4, 0x09, 0x01, 0x00, 0xFF, 0xFF}),
              cat({{5, 0x0B, 0x00, 0x81, 0x16, 0x00, 0x16, 0x00}, uuid_wire(custom), {0x00}}));

    // The client reads all four back.
    const Sink s = decode(answer(kAllServices), SSAP_DISC_KIND_SERVICE, false);
    EXPECT_EQ(s.found,
              (std::vector<Found>{service(0x10, 0x11, sle_uuid(0x1801), 2), service(0x12, 0x13, sle_uuid(0x1802), 2),
                                  service(0x14, 0x15, sle_uuid(0x1803), 2), service(0x16, 0x16, custom, 0)}));
}

struct RefusalCase {
    const char *what;
    Bytes req;
    uint8_t dev;
    Bytes rsp;  // error response, or empty when the request is served
};

TEST_F(SsapDiscoveryTest, RefusedRequestsGetTheErrorResponseWithTheirCode) {
    add_service(sle_uuid(0x1801), {sle_uuid(0x2A00)});
    const RefusalCase cases[] = {
        {"opcode 4 of 7 bytes", {4, 0x11, 0x01, 0x00, 0xFF, 0xFF, 0x00}, kDevNew, {1, 0, 4, 0, 0, 1}},
        {"opcode 6 of 6 bytes", {6, 0x11, 0x01, 0x00, 0xFF, 0xFF}, kDevNew, {1, 0, 6, 0, 0, 1}},
        {"opcode 6 of 9 bytes", {6, 0x11, 0x01, 0x00, 0xFF, 0xFF, 1, 2, 3}, kDevNew, {1, 0, 6, 0, 0, 1}},
        {"type 2", {4, 0x12, 0x01, 0x00, 0xFF, 0xFF}, kDevNew, {1, 0, 4, 0, 0, 2}},
        {"type 0", {4, 0x10, 0x01, 0x00, 0xFF, 0xFF}, kDevOld, {1, 0, 4, 0, 0, 2}},
        {"start above end", {4, 0x11, 0x05, 0x00, 0x04, 0x00}, kDevNew, {1, 0, 4, 5, 0, 4}},
        {"start 0", {4, 0x11, 0x00, 0x00, 0x04, 0x00}, kDevNew, {1, 0, 4, 0, 0, 4}},
        {"end 0", {4, 0x11, 0x07, 0x00, 0x00, 0x00}, kDevNew, {1, 0, 4, 7, 0, 4}},
        {"custom only over standard services", {4, 0x09, 0x01, 0x00, 0xFF, 0xFF}, kDevNew, {1, 0, 4, 1, 0, 11}},
        {"nothing in range", {4, 0x11, 0x20, 0x00, 0xFF, 0xFF}, kDevNew, {1, 0, 4, 0x20, 0, 11}},
        {"no such UUID", {6, 0x11, 0x01, 0x00, 0xFF, 0xFF, 0x05, 0x18}, kDevNew, {1, 0, 6, 1, 0, 11}},
        {"reserved bit 5", {4, 0x31, 0x01, 0x00, 0xFF, 0xFF}, kDevNew, {1, 0, 4, 0, 0, 2}},
        {"reserved bit 5, old peer", {4, 0x31, 0x01, 0x00, 0xFF, 0xFF}, kDevOld, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes rsp = answer(c.req, 251, c.dev);
        if (c.rsp.empty())
            EXPECT_EQ(rsp[0], c.req[0] + 1);
        else
            EXPECT_EQ(rsp, c.rsp);
    }
}

TEST_F(SsapDiscoveryTest, ByUuidAndPropertiesInBothForms) {
    const bt_uuid_t p5 = custom_uuid(0x55);
    add_service(sle_uuid(0x1801), {sle_uuid(0x2A01), p5}, true, 0x1F);  // 16..18
    add_service(sle_uuid(0x1802), {sle_uuid(0x2A02)});                  // 19..20

    // By a 2-byte UUID: current form with the UUID, old form without.
    const Bytes by_uuid = {6, 0x11, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x18};
    EXPECT_EQ(answer(by_uuid), (Bytes{7, 3, 0x13, 0x00, 0x14, 0x00, 0x02, 0x18, 0x02}));
    EXPECT_EQ(answer({6, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x18}, 251, kDevOld),
              (Bytes{7, 3, 0x13, 0x00, 0x14, 0x00, 0x02}));
    // The old client reports the UUID it asked for.
    const Sink old = decode({7, 3, 0x13, 0x00, 0x14, 0x00, 0x02}, SSAP_DISC_KIND_SERVICE, true, sle_uuid(0x1802));
    EXPECT_EQ(old.found, (std::vector<Found>{service(0x13, 0x14, sle_uuid(0x1802), 2)}));

    // By a 16-byte UUID, properties: one custom entry in a group.
    const Bytes by_custom = cat({{6, 0x13, 0x01, 0x00, 0xFF, 0xFF}, uuid_wire(p5)});
    const Bytes p5_entry = cat({{0x12, 0x00}, uuid_wire(p5), {0x1F, 0, 0, 0, 1, 2}});
    EXPECT_EQ(answer(by_custom), cat({{7, 0x0B, 0x00, 0x81}, p5_entry}));

    // All properties: standard group then custom group, descriptor types.
    const Bytes all = answer(kAllProperties);
    EXPECT_EQ(all, cat({{5, 0x0B, 0x02, 0x11, 0x00, 0x01, 0x2A, 0x1F, 0, 0, 0, 1, 2},
                        {0x14, 0x00, 0x02, 0x2A, 0x1B, 0, 0, 0, 0},
                        {0x81},
                        p5_entry}));
    const Sink s = decode(all, SSAP_DISC_KIND_PROPERTY, false);
    EXPECT_EQ(s.found, (std::vector<Found>{property(0x11, sle_uuid(0x2A01), 0x1F, {2}),
                                           property(0x14, sle_uuid(0x2A02), 0x1B, {}), property(0x12, p5, 0x1F, {2})}));
    // The old form by UUID: entries without UUIDs, the task's UUID reported.
    const Bytes old_props = answer({6, 0x03, 0x01, 0x00, 0xFF, 0xFF, 0x01, 0x2A}, 251, kDevOld);
    EXPECT_EQ(old_props, (Bytes{7, 3, 0x11, 0x00, 0x1F, 0, 0, 0, 1, 2}));
    EXPECT_EQ(decode(old_props, SSAP_DISC_KIND_PROPERTY, true, sle_uuid(0x2A01)).found,
              (std::vector<Found>{property(0x11, sle_uuid(0x2A01), 0x1F, {2})}));
}

TEST_F(SsapDiscoveryTest, ResponsesAreFittedToTheMtu) {
    // 40 standard services at MTU 251: (251 - 2) / 7 = 35 entries.
    add_std_services(0x1000, 40);
    const Bytes rsp = answer(kAllServices);
    ASSERT_EQ(rsp.size(), 247u);
    const Sink s = decode(rsp, SSAP_DISC_KIND_SERVICE, false);
    ASSERT_EQ(s.found.size(), 35u);
    EXPECT_EQ(s.found.back().start, 16 + 34);
    // Asking again from the last handle + 1 gives the other 5.
    EXPECT_EQ(decode(answer({4, 0x11, 16 + 35, 0x00, 0xFF, 0xFF}), SSAP_DISC_KIND_SERVICE, false).found.size(), 5u);
    // The old form cuts the same way.
    EXPECT_EQ(answer({4, 0x01, 0x01, 0x00, 0xFF, 0xFF}, 251, kDevOld), rsp);
}

TEST_F(SsapDiscoveryTest, AStandardGroupThatFillsTheMtuLeavesRoomForTheCustomInfoByte) {
    // 36 standard entries are 252 = 255 - 3 bytes: alone they would fit, but
    // the custom group's info byte then has no room.
    add_std_services(0x1000, 36);
    add_service(custom_uuid(0x01));
    for (uint8_t dev : {kDevNew, kDevOld}) {
        const Bytes rsp = answer(kAllServices, 255, dev);
        EXPECT_LE(rsp.size(), 255u);
        std::vector<int> counts;
        EXPECT_EQ(strict_groups(rsp, 1, 2, 16, &counts), 2);
        EXPECT_EQ(counts, (std::vector<int>{35, 0}));
    }
}

TEST_F(SsapDiscoveryTest, GroupsOfMoreThan127EntriesAreSplit) {
    add_std_services(0x1000, 200);
    const bt_uuid_t custom = custom_uuid(0x42);
    add_service(custom);
    for (uint8_t dev : {kDevNew, kDevOld}) {
        SCOPED_TRACE(int(dev));
        const Bytes rsp = answer({4, uint8_t(dev == kDevOld ? 0x01 : 0x11), 0x01, 0x00, 0xFF, 0xFF}, 1500, dev);
        EXPECT_EQ(rsp.size(), 2u + 3u + 200u * 7u + 21u);
        std::vector<int> counts;
        EXPECT_EQ(strict_groups(rsp, 1, 2, 16, &counts), 3);
        EXPECT_EQ(counts, (std::vector<int>{127, 73, -1}));
        const Sink s = decode(rsp, SSAP_DISC_KIND_SERVICE, dev == kDevOld);
        ASSERT_EQ(s.found.size(), 201u);
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(s.found[size_t(i)],
                      service(uint16_t(16 + i), uint16_t(16 + i), sle_uuid(uint16_t(0x1000 + i)), 0));
        EXPECT_EQ(s.found[200], service(216, 216, custom, 0));
    }
}

TEST_F(SsapDiscoveryTest, TheOldFormByUuidWritesNoMoreEntriesThanItsInfoByteCounts) {
    // 60 services of one custom UUID: the old form by UUID fits them with
    // 21 bytes apiece but writes 5, so the room left would hold more than
    // the info byte announces.
    const bt_uuid_t custom = custom_uuid(0x33);
    for (int i = 0; i < 60; ++i) add_service(custom);
    const Bytes rsp = answer(cat({{6, 0x01, 0x01, 0x00, 0xFF, 0xFF}, uuid_wire(custom)}), 251, kDevOld);
    std::vector<int> counts;
    ASSERT_EQ(strict_groups(rsp, 1, 0, 0, &counts), 2);
    EXPECT_EQ(counts, (std::vector<int>{0, -11}));
    EXPECT_EQ(rsp.size(), 2u + 1u + 1u + 11u * 5u);
    const Sink s = decode(rsp, SSAP_DISC_KIND_SERVICE, true, custom);
    ASSERT_EQ(s.found.size(), 11u);
    EXPECT_EQ(s.found[10], service(26, 26, custom, 0));
}

TEST_F(SsapDiscoveryTest, NoInfoByteAnnouncesMoreThanFollowsAtAnyMtu) {
    // Services and properties of both kinds, properties with descriptors, so
    // that entries differ in size; every MTU from 251 to 700 and the largest.
    for (int i = 0; i < 60; ++i) {
        const bool custom = i % 5 == 4;
        add_service(custom ? custom_uuid(uint8_t(i)) : sle_uuid(uint16_t(0x1000 + i)),
                    {sle_uuid(uint16_t(0x2000 + i)), custom_uuid(uint8_t(0x80 + i))}, i % 2 == 0);
    }
    std::vector<uint16_t> mtus;
    for (uint16_t m = 251; m <= 330; ++m) mtus.push_back(m);
    for (uint16_t m : {400, 511, 700, 1000, 1499, 1500}) mtus.push_back(m);
    for (uint16_t mtu : mtus) {
        for (const Bytes &req : {kAllServices, kAllProperties}) {
            for (uint8_t dev : {kDevNew, kDevOld}) {
                SCOPED_TRACE(testing::Message() << "mtu " << mtu << " kind " << int(req[1] & 7) << " dev " << int(dev));
                const Bytes rsp = answer(req, mtu, dev);
                ASSERT_LE(rsp.size(), mtu);
                ASSERT_GE(rsp.size(), 7u);
                ASSERT_EQ(rsp[1], 0x0B);
                std::vector<int> counts;
                ASSERT_GE(strict_groups(rsp, req[1] & 7, 2, 16, &counts), 2);
                // The client finds exactly the announced entries, each kind in
                // handle order (the order of the database).
                size_t announced = 0;
                for (int c : counts) announced += size_t(c < 0 ? -c : c);
                const Sink s = decode(rsp, req[1] & 7, false);
                ASSERT_EQ(s.found.size(), announced);
                for (size_t k = 1; k < s.found.size(); ++k) {
                    if (uuid_check_std_base(&s.found[k].uuid) == uuid_check_std_base(&s.found[k - 1].uuid)) {
                        ASSERT_LT(s.found[k - 1].start, s.found[k].start);
                    }
                }
            }
        }
    }
}

// ---- the client's decoding ----------------------------------------------------------

struct DecodeCase {
    const char *what;
    Bytes pdu;
    uint8_t type;
    bool old_form;
    bt_uuid_t task_uuid;
    std::vector<Found> expect;
};

TEST(SsapDiscoveryDecodeTest, ResponsesInEveryBodyModeAndBothForms) {
    LogCapture::get().install();
    const bt_uuid_t c1 = custom_uuid(0x01);
    const Bytes c1w = uuid_wire(c1);
    const DecodeCase cases[] = {
        {"mode 0, two services",
         {5, 3, 0x10, 0, 0x12, 0, 0x01, 0x18, 2, 0x13, 0, 0x13, 0, 0x02, 0x18, 0},
         1,
         false,
         {},
         {service(0x10, 0x12, sle_uuid(0x1801), 2), service(0x13, 0x13, sle_uuid(0x1802), 0)}},
        {"mode 1, one custom service",
         cat({{5, 0x07, 0x20, 0, 0x21, 0}, c1w, {2}}),
         1,
         false,
         {},
         {service(0x20, 0x21, c1, 2)}},
        {"mode 2, empty standard group",
         cat({{5, 0x0B, 0x00, 0x81, 0x20, 0, 0x21, 0}, c1w, {2}}),
         1,
         false,
         {},
         {service(0x20, 0x21, c1, 2)}},
        {"mode 2, properties with descriptors",
         cat({{5, 0x0B, 0x02, 0x11, 0, 0x01, 0x2A, 0x1F, 0, 0, 0, 2, 2, 3, 0x14, 0, 0x02, 0x2A, 0x01, 0, 0, 0, 0},
              {0x81, 0x16, 0},
              c1w,
              {0x08, 0, 0, 0, 1, 2}}),
         3,
         false,
         {},
         {property(0x11, sle_uuid(0x2A01), 0x1F, {2, 3}), property(0x14, sle_uuid(0x2A02), 1, {}),
          property(0x16, c1, 8, {2})}},
        {"mode 3", {5, 0x0F, 0x10, 0, 0x12, 0, 0x01, 0x18, 2}, 1, false, {}, {}},
        {"fragment bits clear", {5, 0x00, 0x10, 0, 0x12, 0, 0x01, 0x18, 2}, 1, false, {}, {}},
        {"old form opcode 5 with UUIDs, fragment bits not tested",
         {5, 0x00, 0x10, 0, 0x12, 0, 0x01, 0x18, 2},
         1,
         true,
         {},
         {service(0x10, 0x12, sle_uuid(0x1801), 2)}},
        {"old form opcode 7 groups without UUIDs",
         {7, 0x0B, 0x01, 0x10, 0, 0x12, 0, 2, 0x81, 0x13, 0, 0x13, 0, 0},
         1,
         true,
         c1,
         {service(0x10, 0x12, c1, 2), service(0x13, 0x13, c1, 0)}},
        {"by UUID, current form: the task's UUID",
         {7, 3, 0x10, 0, 0x12, 0, 0x01, 0x18, 2},
         1,
         false,
         sle_uuid(0x1801),
         {service(0x10, 0x12, sle_uuid(0x1801), 2)}},
        {"trailing bytes shorter than an entry",
         {5, 3, 0x10, 0, 0x12, 0, 0x01, 0x18, 2, 0x13, 0, 0x13},
         1,
         false,
         {},
         {service(0x10, 0x12, sle_uuid(0x1801), 2)}},
        {"group count larger than the bytes left",
         {5, 0x0B, 0x05, 0x10, 0, 0x12, 0, 0x01, 0x18, 2, 0x13, 0},
         1,
         false,
         {},
         {service(0x10, 0x12, sle_uuid(0x1801), 2)}},
        {"property announcing more descriptors than the PDU holds",
         {5, 3, 0x11, 0, 0x01, 0x2A, 0x1F, 0, 0, 0, 1, 2, 0x14, 0, 0x02, 0x2A, 0x01, 0, 0, 0, 9, 2, 3},
         3,
         false,
         {},
         {property(0x11, sle_uuid(0x2A01), 0x1F, {2})}},
        {"property group whose descriptors run past the end",
         {5, 0x0B, 0x03, 0x11, 0, 0x01, 0x2A, 0x1F, 0, 0, 0, 1, 2, 0x14, 0, 0x02, 0x2A, 0x01, 0, 0, 0, 200, 2},
         3,
         false,
         {},
         {property(0x11, sle_uuid(0x2A01), 0x1F, {2})}},
        {"unknown task type", {5, 3, 0x10, 0, 0x12, 0, 0x01, 0x18, 2}, 2, false, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decode(c.pdu, c.type, c.old_form, c.task_uuid).found, c.expect);
    }
    EXPECT_GE(LogCapture::get().count("discovery service cfm unknown rsp type:3"), 1u);
    EXPECT_GE(LogCapture::get().count("ssapc discovery rsp packet invalid"), 1u);
}

TEST(SsapDiscoveryDecodeTest, DescriptorTotalsStayWithinTheBytesLeft) {
    // Entries of step 9 (2-byte UUID): counts 2, 0, then one running past.
    const Bytes g = {0x11, 0, 0x01, 0x2A, 0, 0,    0, 0,    2,    2, 3, 0x12, 0, 0x01, 0x2A,
                     0,    0, 0,    0,    0, 0x13, 0, 0x01, 0x2A, 0, 0, 0,    0, 50};
    EXPECT_EQ(ssapc_get_descriptor_len(g.data(), 3, 9, uint32_t(g.size())), 52u);
    EXPECT_EQ(ssapc_get_descriptor_len(g.data(), 2, 9, uint32_t(g.size())), 2u);
    // A count beyond the entries there: the last one's descriptors run past
    // the end, and nothing after it is read.
    EXPECT_EQ(ssapc_get_descriptor_len(g.data(), 9, 9, uint32_t(g.size())), 52u);
    EXPECT_EQ(ssapc_get_descriptor_len(g.data(), 9, 9, 5), 0u);
    EXPECT_EQ(ssapc_get_descriptor_len(g.data(), 9, 0, uint32_t(g.size())), 0u);
}

}  // namespace
