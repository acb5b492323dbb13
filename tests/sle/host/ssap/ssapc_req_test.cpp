// The SSAP client in one process: requests posted as the entry points post
// them, PDUs captured from protocol 1's sender, answers injected as channel-10
// frames through the receive dispatch, and the module-7 table of the test
// recording every slot. Device links are made by the test with the device
// type a row asks for.
#include <cstring>
#include <semaphore>
#include <thread>

#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "nox_manager_api.h"
#include "sched/fsm.h"
#include "ssap/nox_ssapc.h"
#include "failing_alloc.h"
#include "ssap_one_process.h"

using namespace ssap_test;

namespace {

// One call of the application's table: the position it came in on and a copy of the record's
// bytes.
struct SlotCall {
    uint32_t slot;
    Bytes rec;
};

// Everything the callbacks hear, in order of arrival. The callbacks append while a test thread may
// be reading, so add, calls() and services() take the mutex.
struct Slots {
    std::mutex mu;
    std::vector<SlotCall> calls;
    // The object is made on first use and never freed, so a callback that comes late, while the
    // process is ending, still finds a live mutex and vector.
    static Slots &get() {
        static Slots *s = new Slots;
        return *s;
    }
    // Copies the n bytes at once, so a recording does not depend on how long the caller keeps the
    // record after the callback returns.
    void add(uint32_t slot, const uint8_t *p, size_t n) {
        std::lock_guard<std::mutex> l(mu);
        calls.push_back({slot, Bytes(p, p + n)});
    }
};

// Each slot records its record; the length comes from the record's layout.
template <uint32_t N>
void slot_fn(void *record) {
    // A callback gets a bare pointer with no length, so the length has to be worked out from the
    // slot number and, for slots 1 and 3, from a count inside the record. A wrong length here
    // reads past the record or loses its last bytes.
    const auto *p = static_cast<const uint8_t *>(record);
    size_t n = 0;
    switch (N) {
        case 0: n = SSAP_SERVICE_FOUND_LEN; break;
        // Byte 26 counts the descriptors, which start at offset 27. A property with two
        // descriptors gives 27 + 2 = 29 bytes.
        case 1: n = SSAP_PROPERTY_FOUND_HEADER_LEN + p[26]; break;
        case 2: n = SSAP_DISCOVERY_COMPLETE_LEN; break;
        // Bytes 13 and 14 hold the body length, low byte first, and the body starts at 15. A body
        // of AA BB has 02 00 there and makes a record of 17 bytes.
        case 3: n = SSAP_VALUE_PDU_HEADER_LEN + size_t(p[13] | p[14] << 8); break;
        case 4:
        // A completion is the request's header followed by one status byte. The written value is
        // not repeated in it, so the length field inside is not consulted. Slots 5 and 7 follow
        // the same pattern with their own request records.
        case 6: n = SSAP_PROPERTY_VALUE_HEADER_LEN + 1; break;
        case 5: n = SSAP_READ_BY_UUID_REQ_LEN + 1; break;
        case 7: n = SSAP_EXCHANGE_INFO_LEN + 1; break;
    }
    Slots::get().add(N, p, n);
}

// Position i holds slot_fn<i>, so the recorded number is the table position and can be compared
// with the NOX_SSAPC_SLOT_ constants. Changing the order here would make each record be measured
// by another slot's rule.
const nox_ssapc_cbks_t kTable = {
    {slot_fn<0>, slot_fn<1>, slot_fn<2>, slot_fn<3>, slot_fn<4>, slot_fn<5>, slot_fn<6>, slot_fn<7>}};

// A value record as its fields.
struct Value {
    uint8_t client_id;
    uint8_t opcode;
    uint8_t status;
    uint8_t control;
    uint16_t handle;
    uint8_t type;
    Bytes body;
    // Lets whole vectors of values be compared at once, so a missing, extra or reordered value
    // fails as surely as a wrong field.
    bool operator==(const Value &o) const {
        return client_id == o.client_id && opcode == o.opcode && status == o.status && control == o.control &&
               handle == o.handle && type == o.type && body == o.body;
    }
};

// googletest finds this by argument lookup when a comparison fails. The one-byte fields are turned
// into int, as a stream would otherwise print them as characters.
void PrintTo(const Value &v, std::ostream *os) {
    *os << "{id " << int(v.client_id) << " op " << int(v.opcode) << " st " << int(v.status) << " ctl " << int(v.control)
        << " hdl " << v.handle << " type " << int(v.type) << " body " << ::testing::PrintToString(v.body) << "}";
}

// Picks the fields by offset: client 0, opcode 7, status 8, control 9, handle 10 and 11 with the
// low byte first, type 12. The body runs from 15 to the end of the vector, which is right only
// because slot_fn has already cut the record to its length. The record must have at least 15
// bytes.
Value value_of(const Bytes &r) {
    return {r[0], r[7], r[8], r[9], uint16_t(r[10] | r[11] << 8), r[12], Bytes(r.begin() + 15, r.end())};
}

constexpr uint8_t kClient = 0x21;

// Joins the parts in order. A part written as {0} is one zero byte, which is how a status is put
// behind a request record.
Bytes cat_bytes(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Fixture for the handler tests. A test makes a link with peer(), builds a record with one of the
// builders, hands it to a handler with post() and plays the peer with receive(). It then checks
// what was sent with pdus() and what the application heard with slot(), values() or statuses().
class SsapClient : public SsapOneProcess {
 public:
    void SetUp() override {
        init_handle();
        init_schedule();
        // The scheduler instance belongs to the process: the first test makes it, TearDown leaves
        // it in place, and later tests find it and skip this block. The context is zeroed because
        // its memory comes straight from the allocator.
        if (g_nox_fsminst == nullptr) {
            auto *ctx = static_cast<nox_stack_ctx_t *>(btos_new(sizeof(nox_stack_ctx_t)));
            std::memset(ctx, 0, sizeof *ctx);
            g_nox_fsminst = fsm_inst_new_(ctx);
        }
        SsapOneProcess::SetUp();
        // The whole table is registered for each test, so the slots are filled whichever test runs
        // first or alone.
        ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_SSAPC, &kTable, sizeof kTable), NOX_OK);
    }
    void TearDown() override {
        SsapOneProcess::TearDown();
        // Device links, queued items and ranges are taken down on the scheduler thread, where the
        // tests also create and use them. Left behind, they would be found by the next test. Items
        // need cs_item_free one by one; the loop ends when the list gives null.
        on_stack([this] {
            nox_device_link_remove_all();
            while (auto *item = static_cast<cs_item_t *>(list_remove_head(&items_))) cs_item_free(item);
            list_remove_all(&ranges_);
        });
    }

    // A transport link with a device link of the device type behind it.
    cs_tl_t *peer(uint16_t lcid, uint16_t mtu = 251, uint8_t dev_type = 5) {
        // The transport link and the device link share one address, and the device link's
        // connection handle is the lcid, so a lookup by either leads to the same peer. dev_type
        // chooses the form of the discovery PDUs: the tests use 5 for a current peer and 3 for an
        // old one.
        cs_tl_t *l = link(lcid, mtu);
        on_stack([&] {
            nox_device_link_t *d = nox_device_link_add(l->addr);
            // An ASSERT macro returns from the function it stands in and so needs a void one,
            // which the lambda is and peer() is not. A failure here leaves the lambda only; the
            // caller still gets its transport link.
            ASSERT_NE(d, nullptr);
            d->conn_handle = lcid;
            d->dev_type = dev_type;
        });
        return l;
    }

    // Requests as the entry points post them, run on the scheduler thread.
    static Bytes property_value(const cs_tl_t *l, uint16_t handle, uint8_t type, const Bytes &value = {}) {
        // Builds the record by offset: client 0, address from 4, handle 31 and 32, type 54, value
        // length 57 and 58, value after the header. Two-byte fields have the low byte first, so
        // handle 0x10 is 10 00. The rest stays zero, and without a value the record is the header
        // alone, as a read needs.
        Bytes r(SSAP_PROPERTY_VALUE_HEADER_LEN + value.size(), 0);
        r[0] = kClient;
        std::memcpy(&r[4], l->addr, 6);
        r[31] = uint8_t(handle);
        r[32] = uint8_t(handle >> 8);
        r[54] = type;
        r[57] = uint8_t(value.size());
        r[58] = uint8_t(value.size() >> 8);
        std::copy(value.begin(), value.end(), r.begin() + SSAP_PROPERTY_VALUE_HEADER_LEN);
        return r;
    }
    // The default range 1 to 0xFFFF covers all handles. On the air the UUID takes 2 or 16 bytes,
    // depending on its len.
    static Bytes read_by_uuid(const cs_tl_t *l, const bt_uuid_t &uuid, uint16_t start = 1, uint16_t end = 0xFFFF) {
        ssap_read_by_uuid_req_t r{};
        r.client_id = kClient;
        std::memcpy(r.addr.addr, l->addr, 6);
        r.uuid = uuid;
        r.data_type = 0;
        r.start_handle = start;
        r.end_handle = end;
        const auto *p = reinterpret_cast<const uint8_t *>(&r);
        return Bytes(p, p + sizeof r);
    }
    // Version 0x0101 goes out behind the MTU, so a request for 512 ends in 00 02 01 01. The tests
    // also use this builder for the expected completion, passing the MTU the link settled on.
    static Bytes exchange(const cs_tl_t *l, uint16_t mtu) {
        ssap_exchange_info_t r{};
        r.client_id = kClient;
        std::memcpy(r.addr.addr, l->addr, 6);
        r.mtu = mtu;
        r.version = 0x0101;
        const auto *p = reinterpret_cast<const uint8_t *>(&r);
        return Bytes(p, p + sizeof r);
    }
    // An empty UUID makes a request of opcode 4, a given one makes opcode 6. A range left at 0 and
    // 0 does not go out as such: the PDU then carries 0x0001 to 0xFFFF.
    static Bytes discovery(const cs_tl_t *l, uint8_t type, const bt_uuid_t &uuid = {}, uint16_t start = 0,
                           uint16_t end = 0) {
        ssap_discovery_req_t r{};
        r.client_id = kClient;
        std::memcpy(r.addr.addr, l->addr, 6);
        r.type = type;
        r.start_handle = start;
        r.end_handle = end;
        r.uuid = uuid;
        const auto *p = reinterpret_cast<const uint8_t *>(&r);
        return Bytes(p, p + sizeof r);
    }
    // Posts a copy of the record to the handler, as its entry point does.
    static void post(fsm_handler_t handler, const Bytes &rec) {
        // The handler gets a block from btos_new, not the vector's own memory, and the block is
        // not freed here afterwards. A test that wants two requests handled in one scheduler run
        // has to repeat these steps inside its own on_stack.
        on_stack([&] {
            void *copy = btos_new(uint32_t(rec.size()));
            std::memcpy(copy, rec.data(), rec.size());
            handler(g_nox_fsminst, 1, copy);
        });
    }
    // Returns a copy made under the lock, so a test can walk through it while callbacks go on
    // recording.
    static std::vector<SlotCall> calls() {
        std::lock_guard<std::mutex> l(Slots::get().mu);
        return Slots::get().calls;
    }
    static std::vector<Bytes> slot(uint32_t n) {
        std::vector<Bytes> out;
        for (const auto &c : calls())
            if (c.slot == n) out.push_back(c.rec);
        return out;
    }
    static std::vector<Value> values() {
        std::vector<Value> out;
        for (const Bytes &r : slot(NOX_SSAPC_SLOT_VALUE)) out.push_back(value_of(r));
        return out;
    }
    // These are the PDUs of the whole test. Clearing the slot recordings does not touch them, so
    // indexes and counts go on across the rows of a table.
    static std::vector<Bytes> pdus() {
        std::vector<Bytes> out;
        for (const Sent &s : sent()) out.push_back(s.pdu);
        return out;
    }
    // The status byte of each completion of the slot.
    static std::vector<uint8_t> statuses(uint32_t n) {
        // Fits the completions that end in their status, such as slots 4 to 7.
        std::vector<uint8_t> out;
        for (const Bytes &r : slot(n)) out.push_back(r.back());
        return out;
    }
};

// The two bytes go out low byte first: 0x2A01 is 01 2A in a PDU.
bt_uuid_t sle_uuid(uint16_t v) {
    bt_uuid_t u{};
    uuid_setu2(&u, v);
    return u;
}

// Bytes A0 to AF all differ, so a reversed or shifted copy in a PDU shows up.
bt_uuid_t custom_uuid() {
    bt_uuid_t u{};
    u.len = 16;
    for (uint8_t i = 0; i < 16; ++i) u.uuid[i] = uint8_t(0xA0 + i);
    return u;
}

// The 16 bytes are expected on the air in the order they are stored, with no reversal.
Bytes custom_wire() {
    const bt_uuid_t u = custom_uuid();
    return Bytes(u.uuid, u.uuid + 16);
}

// ---- read by UUID --------------------------------------------------------------------

struct ByUuidCase {
    const char *what;
    Bytes rsp;
    std::vector<Value> values;
};

// The response is split into one value record per entry, then the request completes. An entry that
// cannot be read ends the splitting without failing the request: all four rows complete with 0.
TEST_F(SsapClient, ReadByUuidEntries) {
    // With bit 2 of the control byte set, each entry is a handle and a two-byte word. 0x8002 has
    // the top bit set and means 2 value bytes follow; 0x0006 has it clear and is a status of 6
    // with no body. In the third row 0x8005 claims 5 bytes where one is left, so only the first
    // entry is reported. Without bit 2 there is one entry, and its value runs to the end.
    const ByUuidCase cases[] = {
        {"two entries, the second a status",
         {0x0B, 0x07, 0x10, 0x00, 0x02, 0x80, 0xAA, 0xBB, 0x11, 0x00, 0x06, 0x00},
         {{kClient, 11, 0, 7, 0x10, 0, {0xAA, 0xBB}}, {kClient, 11, 6, 7, 0x11, 0, {}}}},
        {"one entry without bit 2",
         {0x0B, 0x03, 0x10, 0x00, 0xAA, 0xBB, 0xCC},
         {{kClient, 11, 0, 3, 0x10, 0, {0xAA, 0xBB, 0xCC}}}},
        {"a value running past the body",
         {0x0B, 0x07, 0x10, 0x00, 0x01, 0x80, 0xAA, 0x11, 0x00, 0x05, 0x80, 0xBB},
         {{kClient, 11, 0, 7, 0x10, 0, {0xAA}}}},
        {"a lone handle byte", {0x0B, 0x07, 0x10}, {}},
    };
    cs_tl_t *l = peer(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Only the recordings start afresh for each row; the link is reused, which works because
        // each answer closes the transaction of its request.
        Slots::get().calls.clear();
        post(ssapc_read_by_uuid_req, read_by_uuid(l, sle_uuid(0x2A01)));
        receive(1, c.rsp);
        EXPECT_EQ(values(), c.values);
        EXPECT_EQ(statuses(NOX_SSAPC_SLOT_READ_BY_UUID_COMPLETE), (std::vector<uint8_t>{0}));
    }
    // The requests: a standard UUID in 2 bytes, a custom one in 16.
    post(ssapc_read_by_uuid_req, read_by_uuid(l, custom_uuid(), 0x10, 0x20));
    const auto p = pdus();
    // Four requests came from the table and one from the custom UUID, which is therefore p[4].
    ASSERT_EQ(p.size(), 5u);
    // The order is opcode, control, start, end, data type, UUID. The control byte is 0 for a UUID
    // of 2 bytes and 1 for one of 16.
    EXPECT_EQ(p[0], (Bytes{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x2A}));
    EXPECT_EQ(p[4], cat_bytes({{0x0A, 0x01, 0x10, 0x00, 0x20, 0x00, 0x00}, custom_wire()}));
}

// ---- lengths, error forms and error responses -------------------------------------------

struct ShortCase {
    const char *what;
    fsm_handler_t handler;
    int kind;  // 0 read, 1 read by UUID, 2 write, 3 exchange
    Bytes rsp;
    // The completion slot by number: 4 read, 5 read by UUID, 6 write, 7 exchange.
    uint32_t slot;
    uint8_t status;
    std::vector<Value> values;
};

// Whatever the answer looks like, the request must complete exactly once and close its
// transaction. The rows differ in the status and in whether a value is reported before it.
TEST_F(SsapClient, ShortResponsesErrorFormsAndErrorResponses) {
    // A response too short for its kind completes with 1 and reports nothing. Control bit 3 (0x0B)
    // marks the error form: the bytes behind the control byte go up as the body, yet the
    // completion is 0. An error response completes with its last byte, even when the opcode it
    // names is not the request's. A read response has no handle, so 0x10 is taken from the
    // request; a full write response keeps its own handle within the body.
    const ShortCase cases[] = {
        {"read of 2 bytes", ssapc_read_value_req, 0, {0x09, 0x03}, 4, 1, {}},
        {"read by UUID of 2 bytes", ssapc_read_by_uuid_req, 1, {0x0B, 0x03}, 5, 1, {}},
        {"write of 4 bytes", ssapc_write_value_req, 2, {0x0E, 0x03, 0x10, 0x00}, 6, 1, {}},
        {"exchange of 5 bytes", ssapc_exchange_info_req_handle, 3, {0x03, 0x03, 0x00, 0x01, 0x01}, 7, 1, {}},
        {"write response in error form",
         ssapc_write_value_req,
         2,
         {0x0E, 0x0B, 0x01, 0x10, 0x00, 0x08},
         6,
         0,
         {{kClient, 14, 0, 0x0B, 0, 0, {0x01, 0x10, 0x00, 0x08}}}},
        {"full write response",
         ssapc_write_value_req,
         2,
         {0x0E, 0x03, 0x10, 0x00, 0x00, 0x61},
         6,
         0,
         {{kClient, 14, 0, 0x03, 0x10, 0, {0x10, 0x00, 0x00, 0x61}}}},
        {"read by UUID refused with 4", ssapc_read_by_uuid_req, 1, {0x01, 0x00, 0x0A, 0x00, 0x00, 0x04}, 5, 4, {}},
        {"read refused, any request opcode", ssapc_read_value_req, 0, {0x01, 0x00, 0x0D, 0x00, 0x00, 0x07}, 4, 7, {}},
        {"read response in error form",
         ssapc_read_value_req,
         0,
         {0x09, 0x0B, 0x06, 0x00},
         4,
         0,
         {{kClient, 9, 0, 0x0B, 0x10, 0, {0x06, 0x00}}}},
        {"read value",
         ssapc_read_value_req,
         0,
         {0x09, 0x03, 0x68, 0x69},
         4,
         0,
         {{kClient, 9, 0, 3, 0x10, 0, {0x68, 0x69}}}},
    };
    cs_tl_t *l = peer(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Slots::get().calls.clear();
        Bytes req;
        switch (c.kind) {
            case 0: req = property_value(l, 0x10, 0); break;
            case 1: req = read_by_uuid(l, sle_uuid(0x2A01)); break;
            case 2: req = property_value(l, 0x10, 0, {0x61}); break;
            default: req = exchange(l, 300); break;
        }
        post(c.handler, req);
        receive(1, c.rsp);
        EXPECT_EQ(values(), c.values);
        EXPECT_EQ(statuses(c.slot), (std::vector<uint8_t>{c.status}));
        // The completion must be the only call besides the values, so a status reported through a
        // second slot would be caught here.
        EXPECT_EQ(calls().size(), c.values.size() + 1) << "one completion, nothing else";
        EXPECT_FALSE(trans_open(l));
    }
    // The completion records: the request's header, value length 0, status.
    Slots::get().calls.clear();
    post(ssapc_write_value_req, property_value(l, 0x10, 2, {1, 2, 3}));
    receive(1, {0x01, 0x00, 0x0D, 0x00, 0x00, 0x05});
    const auto w = slot(NOX_SSAPC_SLOT_WRITE_COMPLETE);
    ASSERT_EQ(w.size(), 1u);
    // Built without the three written bytes: the expected record has a value length of 0 and the
    // status directly behind the header.
    Bytes head = property_value(l, 0x10, 2);
    head.push_back(5);
    EXPECT_EQ(w[0], head);
}

// ---- exchange --------------------------------------------------------------------------

TEST_F(SsapClient, ExchangeSettlesTheLinkMtuAndReportsIt) {
    // The link starts at 251, the default of peer().
    cs_tl_t *l = peer(1);
    post(ssapc_exchange_info_req_handle, exchange(l, 512));
    ASSERT_EQ(pdus().back(), (Bytes{0x02, 0x03, 0x00, 0x02, 0x01, 0x01}));
    receive(1, {0x03, 0x03, 0xE8, 0x03, 0x01, 0x01});
    uint16_t mtu = 0;
    on_stack([&] { mtu = l->mtu; });
    // The peer answered 0x03E8, which is 1000, but 512 was asked for, so the link takes the
    // smaller one.
    EXPECT_EQ(mtu, 512);
    Bytes want = exchange(l, 512);
    want.push_back(0);
    EXPECT_EQ(slot(NOX_SSAPC_SLOT_EXCHANGE_INFO_COMPLETE).back(), want);

    // An answer of 100 leaves the link at 512, and the record says so.
    post(ssapc_exchange_info_req_handle, exchange(l, 1000));
    receive(1, {0x03, 0x03, 0x64, 0x00, 0x01, 0x01});
    on_stack([&] { mtu = l->mtu; });
    // The completion carries the MTU the link really has: neither the 1000 asked for nor the 100
    // answered.
    EXPECT_EQ(mtu, 512);
    EXPECT_EQ(slot(NOX_SSAPC_SLOT_EXCHANGE_INFO_COMPLETE).back(), cat_bytes({exchange(l, 512), {0}}));
    // Control code 0 carries no MTU.
    post(ssapc_exchange_info_req_handle, exchange(l, 300));
    // The bytes 2C 01 would read as 300, but with control code 0 they are not taken as an MTU.
    receive(1, {0x03, 0x00, 0x2C, 0x01, 0x01, 0x01});
    on_stack([&] { mtu = l->mtu; });
    EXPECT_EQ(mtu, 512);
}

// ---- sending -----------------------------------------------------------------------------

TEST_F(SsapClient, SendingCutsToTheLinkAndSkipsWhatCannotGo) {
    cs_tl_t *small = peer(1, 4);
    // A read on MTU 4 ends at once with 5 and the write behind it goes out.
    on_stack([&] {
        // Both reads are handed over in one scheduler run. A read PDU is 5 bytes and cannot fit in
        // 4, and each read ends with its own status of 5, so a failing head does not block the one
        // behind it.
        for (const Bytes &r : {property_value(small, 0x10, 0), property_value(small, 0x11, 0)}) {
            void *copy = btos_new(uint32_t(r.size()));
            std::memcpy(copy, r.data(), r.size());
            ssapc_read_value_req(g_nox_fsminst, 1, copy);
        }
    });
    EXPECT_EQ(statuses(NOX_SSAPC_SLOT_READ_COMPLETE), (std::vector<uint8_t>{5, 5}));
    // So does a write request: its head alone is 5 bytes.
    post(ssapc_write_value_req, property_value(small, 0x12, 0, {1}));
    EXPECT_EQ(statuses(NOX_SSAPC_SLOT_WRITE_COMPLETE), (std::vector<uint8_t>{5}));
    EXPECT_EQ(LogCapture::get().count("ssapc write req tl not found or error"), 1u);
    EXPECT_TRUE(pdus().empty());

    cs_tl_t *l = peer(2);
    post(ssapc_write_value_req, property_value(l, 0x20, 0, Bytes(300, 0x5A)));
    ASSERT_EQ(pdus().size(), 1u);
    const Bytes write = pdus()[0];
    // The head takes 5 bytes of the 251, so 246 of the 300 value bytes go out and the rest is
    // dropped. The control byte 0x23 is the same for a short value, so it does not signal the cut.
    EXPECT_EQ(write.size(), 251u);
    EXPECT_EQ(Bytes(write.begin(), write.begin() + 5), (Bytes{0x0D, 0x23, 0x20, 0x00, 0x00}));
    // Ends the write's transaction, so that the trans_open check further down speaks of the write
    // command alone.
    receive(2, {0x0E, 0x03});

    // A write command goes at once and is reported as sent.
    Slots::get().calls.clear();
    post(ssapc_write_value_cmd, property_value(l, 0x21, 2, {0x01, 0x00}));
    EXPECT_EQ(pdus().back(), (Bytes{0x0C, 0x03, 0x21, 0x00, 0x02, 0x01, 0x00}));
    // The report for a command is a value record with client id 0, control 0 and no body, although
    // the request carried a client id and two bytes. Handle and type are kept.
    EXPECT_EQ(values(), (std::vector<Value>{{0, 12, 0, 0, 0x21, 2, {}}}));
    EXPECT_FALSE(trans_open(l));

    // The indication confirm carries the caller's byte, except at MTU 2.
    ssap_indication_ack_t ack{};
    std::memcpy(ack.addr.addr, l->addr, 6);
    ack.value = 0x5C;
    const auto *ap = reinterpret_cast<const uint8_t *>(&ack);
    post(ssapc_indication_ack, Bytes(ap, ap + sizeof ack));
    EXPECT_EQ(pdus().back(), (Bytes{0x11, 0x03, 0x5C}));
    cs_tl_t *tiny = peer(3, 2);
    // ap still points at ack, so changing the address in place is enough to send the next confirm
    // to the other link. With an MTU of 2 there is room for the opcode and control byte only.
    std::memcpy(ack.addr.addr, tiny->addr, 6);
    post(ssapc_indication_ack, Bytes(ap, ap + sizeof ack));
    EXPECT_EQ(pdus().back(), (Bytes{0x11, 0x03}));

    // No link: the request ends with 5 through its completion.
    Slots::get().calls.clear();
    Bytes stray = property_value(l, 0x10, 0);
    // Byte 4 is the first byte of the address; changing it gives an address no link has.
    stray[4] = 0x77;
    post(ssapc_read_value_req, stray);
    EXPECT_EQ(statuses(NOX_SSAPC_SLOT_READ_COMPLETE), (std::vector<uint8_t>{5}));
    EXPECT_EQ(LogCapture::get().count("find tl by addr failed"), 1u);
}

// A request never vanishes: one whose link is already gone, and one whose
// PDU the sender refuses, each end at once through the completion slot the
// request would have reached (no link: 5; refused: the refusal), with no
// transaction left open to time out, and the link's queue goes on.
TEST_F(SsapClient, RequestsThatCannotGoEndAtOnce) {
    struct Row {
        const char *what;
        fsm_handler_t handler;
        // A plain function pointer, as the rows' lambdas capture nothing. Each row can so build
        // its record for any link: first the one that goes away, then the live one.
        Bytes (*record)(const cs_tl_t *l);
        uint32_t slot;
    };
    const Row rows[] = {
        {"read", ssapc_read_value_req, [](const cs_tl_t *l) { return property_value(l, 0x10, 0); },
         NOX_SSAPC_SLOT_READ_COMPLETE},
        {"read by UUID", ssapc_read_by_uuid_req, [](const cs_tl_t *l) { return read_by_uuid(l, sle_uuid(0x2A01)); },
         NOX_SSAPC_SLOT_READ_BY_UUID_COMPLETE},
        {"write request", ssapc_write_value_req, [](const cs_tl_t *l) { return property_value(l, 0x11, 0, {7}); },
         NOX_SSAPC_SLOT_WRITE_COMPLETE},
        {"exchange", ssapc_exchange_info_req_handle, [](const cs_tl_t *l) { return exchange(l, 512); },
         NOX_SSAPC_SLOT_EXCHANGE_INFO_COMPLETE},
        {"discovery", ssapc_services_discovery, [](const cs_tl_t *l) { return discovery(l, 1); },
         NOX_SSAPC_SLOT_DISCOVERY_COMPLETE},
    };
    // Returns the status if the slot was called exactly once. Otherwise it returns a negative
    // number, -1 for no call and -3 for two, which cannot be mistaken for a status.
    auto status_of = [](const Row &r) {
        const std::vector<Bytes> got = slot(r.slot);
        if (got.size() != 1) return -int(got.size()) - 1;  // none or several
        return int(r.slot == NOX_SSAPC_SLOT_DISCOVERY_COMPLETE ? got[0][29] : got[0].back());
    };

    cs_tl_t *gone = peer(7);
    std::vector<Bytes> records;
    // The builders read the address out of the link, so all records must be made before the link
    // is removed.
    for (const Row &r : rows) records.push_back(r.record(gone));
    remove(gone, 2);
    cs_tl_t *l = peer(1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        Slots::get().calls.clear();
        post(rows[i].handler, records[i]);
        EXPECT_EQ(status_of(rows[i]), 5) << "no link";

        Slots::get().calls.clear();
        // The sender now refuses each PDU with this code, and the request has to complete with
        // that same code. It is set back before the checks, so that a later request is not refused
        // by mistake.
        Seen::get().refuse = NOX_ERR_ALLOC;
        post(rows[i].handler, rows[i].record(l));
        Seen::get().refuse = 0;
        EXPECT_EQ(status_of(rows[i]), int(NOX_ERR_ALLOC)) << "refused";
        EXPECT_FALSE(trans_open(l));
    }
    // Neither a request without a link nor a refused one may show up as sent.
    EXPECT_TRUE(pdus().empty());
    // Nothing is left to time out, and the next request goes out.
    Slots::get().calls.clear();
    expire();
    EXPECT_TRUE(calls().empty());
    post(ssapc_read_value_req, property_value(l, 0x12, 0));
    EXPECT_EQ(pdus(), (std::vector<Bytes>{{0x08, 0x03, 0x12, 0x00, 0x00}}));
}

// A read or write request's answer whose value record cannot be made: the
// application hears no value, so the request completes with 5 (not 0).
TEST_F(SsapClient, AnswerWhoseValueCannotBeDeliveredFails) {
    struct Row {
        const char *what;
        fsm_handler_t request;
        Bytes (*record)(const cs_tl_t *l);
        // The response handler is called directly instead of through receive(), so the allocation
        // failure can be set up right before it on the same thread.
        void (*answer)(cs_tl_t *, const uint8_t *, uint16_t);
        Bytes pdu;
        uint32_t slot;
    };
    const Row rows[] = {
        {"read", ssapc_read_value_req, [](const cs_tl_t *l) { return property_value(l, 0x10, 0); },
         ssapc_read_rsp_handle, {0x09, 0x03, 0xA1, 0xA2, 0xA3}, NOX_SSAPC_SLOT_READ_COMPLETE},
        {"write request", ssapc_write_value_req, [](const cs_tl_t *l) { return property_value(l, 0x11, 0, {7}); },
         ssapc_write_rsp_handle, {0x0E, 0x03, 0x11, 0x00, 0x00, 0x07}, NOX_SSAPC_SLOT_WRITE_COMPLETE},
    };
    cs_tl_t *l = peer(1);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Slots::get().calls.clear();
        post(r.request, r.record(l));
        on_stack([&] {
            // Makes the one allocation of exactly this size fail. The body is the PDU without
            // opcode and control: 3 bytes for the read, giving 15 + 3 = 18, and 4 for the write,
            // giving 19. Reading the variable back as 0 proves the failure was used up; swapping
            // in 0 disarms it either way. Arming, call and check share one scheduler run, so no
            // other scheduler work can take the failure.
            g_failing_size = SSAP_VALUE_PDU_HEADER_LEN + uint32_t(r.pdu.size() - 2);
            r.answer(l, r.pdu.data(), uint16_t(r.pdu.size()));
            EXPECT_EQ(g_failing_size.exchange(0), 0u) << "the value record was asked for";
        });
        EXPECT_TRUE(values().empty());
        EXPECT_EQ(statuses(r.slot), (std::vector<uint8_t>{5}));
    }
    EXPECT_EQ(LogCapture::get().count("value_pdu mem new failed"), 2u);
}

// ---- time-outs, late answers and link loss ---------------------------------------------------

TEST_F(SsapClient, TimeOutsAndLinkLossCompleteEveryTaskOnce) {
    cs_tl_t *l = peer(1);
    // A read nobody answers ends with 0xEE; the write behind it then goes out.
    post(ssapc_read_value_req, property_value(l, 0x10, 0));
    // Queued behind the read: one transaction is open per link, so only the read's PDU is out
    // until it times out.
    post(ssapc_write_value_req, property_value(l, 0x11, 0, {7}));
    ASSERT_EQ(pdus().size(), 1u);
    expire();
    EXPECT_EQ(statuses(NOX_SSAPC_SLOT_READ_COMPLETE), (std::vector<uint8_t>{0xEE}));
    ASSERT_EQ(pdus().size(), 2u);
    EXPECT_EQ(pdus()[1], (Bytes{0x0D, 0x23, 0x11, 0x00, 0x00, 0x07}));
    receive(1, {0x0E, 0x03, 0x11, 0x00, 0x00, 0x07});
    EXPECT_EQ(statuses(NOX_SSAPC_SLOT_WRITE_COMPLETE), (std::vector<uint8_t>{0}));
    EXPECT_FALSE(trans_open(l));

    // The late answers find no task: their values go up as the peer's
    // (client id 255, a read with handle 0) and nothing completes.
    Slots::get().calls.clear();
    receive(1, {0x09, 0x03, 0xAB});
    receive(1, {0x0E, 0x03, 0x11, 0x00, 0x00});
    receive(1, {0x03, 0x03, 0x00, 0x02, 0x01, 0x01});
    receive(1, {0x05, 0x03, 0x10, 0x00, 0x11, 0x00, 0x01, 0x18, 0x02});
    // A read response names no handle and there is no request to take one from, so it reports 0.
    // The write response brings its own 0x11. The exchange and discovery answers report nothing.
    EXPECT_EQ(values(), (std::vector<Value>{{0xFF, 9, 0, 3, 0, 0, {0xAB}}, {0xFF, 14, 0, 3, 0x11, 0, {0x11, 0, 0}}}));
    EXPECT_EQ(calls().size(), 2u) << "values only";
    uint16_t mtu = 0;
    on_stack([&] { mtu = l->mtu; });
    // The late exchange answer offered 512; without a waiting request it must not change the link.
    EXPECT_EQ(mtu, 251);

    // Link loss: every queued task hears the reason once, in queue order.
    Slots::get().calls.clear();
    post(ssapc_read_value_req, property_value(l, 0x10, 0));
    post(ssapc_services_discovery, discovery(l, 1));
    post(ssapc_read_by_uuid_req, read_by_uuid(l, sle_uuid(0x2A01)));
    post(ssapc_exchange_info_req_handle, exchange(l, 512));
    // Only the read is on the air at this point; the other three have not been sent. The reason 2
    // becomes the status of all four.
    remove(l, 2);
    std::vector<uint32_t> order;
    std::vector<uint8_t> status;
    for (const auto &c : calls()) {
        order.push_back(c.slot);
        status.push_back(c.slot == NOX_SSAPC_SLOT_DISCOVERY_COMPLETE ? c.rec[29] : c.rec.back());
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 2, 5, 7}));
    EXPECT_EQ(status, (std::vector<uint8_t>{2, 2, 2, 2}));
}

// ---- responses that do not answer the head task ----------------------------------------------

struct HeadCase {
    const char *what;
    fsm_handler_t handler;
    int kind;  // 0 read, 1 read by UUID, 2 write, 3 exchange, 4 discovery
    Bytes answer;
};

// Each kind of request is left waiting while the responses of other opcodes arrive. None may
// complete it, change the MTU or close the transaction; its own answer must then still work.
TEST_F(SsapClient, ResponsesOfAnotherKindCompleteNothing) {
    // One well-formed response for each response opcode used in these tests, so that a rejection
    // can only come from the opcode and not from the length.
    const std::vector<Bytes> responses = {
        {0x03, 0x03, 0xE8, 0x03, 0x01, 0x01},
        {0x05, 0x03, 0x10, 0x00, 0x11, 0x00, 0x01, 0x18, 0x02},
        {0x07, 0x03, 0x10, 0x00, 0x11, 0x00, 0x01, 0x18, 0x02},
        {0x09, 0x03, 0xAB},
        {0x0B, 0x07, 0x30, 0x00, 0x01, 0x80, 0xCD},
        {0x0E, 0x03, 0x40, 0x00, 0x00, 0xEF},
    };
    const HeadCase cases[] = {
        {"read", ssapc_read_value_req, 0, {0x09, 0x03, 0x01}},
        {"read by UUID", ssapc_read_by_uuid_req, 1, {0x0B, 0x03, 0x10, 0x00, 0x01}},
        {"write", ssapc_write_value_req, 2, {0x0E, 0x03}},
        {"exchange", ssapc_exchange_info_req_handle, 3, {0x03, 0x03, 0x2C, 0x01, 0x01, 0x01}},
        {"discovery", ssapc_services_discovery, 4, {0x05, 0x03, 0x10, 0x00, 0x11, 0x00, 0x01, 0x18, 0x02}},
    };
    cs_tl_t *l = peer(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes req;
        switch (c.kind) {
            case 0: req = property_value(l, 0x10, 0); break;
            case 1: req = read_by_uuid(l, sle_uuid(0x2A01)); break;
            case 2: req = property_value(l, 0x10, 0, {1}); break;
            case 3: req = exchange(l, 300); break;
            default: req = discovery(l, 1); break;
        }
        uint16_t mtu_before = 0;
        on_stack([&] { mtu_before = l->mtu; });
        post(c.handler, req);
        Slots::get().calls.clear();
        for (const Bytes &rsp : responses) {
            // Compares the opcode alone. The waiting discovery has no UUID and expects 5, so the
            // response of opcode 7 counts as foreign to it as well.
            if (rsp[0] == c.answer[0]) continue;
            receive(1, rsp);
        }
        // Values went up as the peer's without a task; nothing completed.
        for (const auto &call : calls()) {
            ASSERT_EQ(call.slot, NOX_SSAPC_SLOT_VALUE);
            const Value v = value_of(call.rec);
            EXPECT_EQ(v.client_id, 0xFF);
            if (v.opcode == 9) {
                EXPECT_EQ(v.handle, 0);
            }
        }
        uint16_t mtu = 0;
        on_stack([&] { mtu = l->mtu; });
        EXPECT_EQ(mtu, mtu_before) << "no exchange answer took effect";
        EXPECT_TRUE(trans_open(l)) << "the head task still waits";
        Slots::get().calls.clear();
        receive(1, c.answer);
        size_t completions = 0;
        // Values and found services are reports that may come before the completion, so slots 3
        // and 0 are left out. A call in any other slot counts and would break the total of one.
        for (const auto &call : calls()) completions += call.slot != NOX_SSAPC_SLOT_VALUE && call.slot != 0;
        EXPECT_EQ(completions, 1u);
        EXPECT_FALSE(trans_open(l));
    }
}

// ---- discovery ---------------------------------------------------------------------------------

TEST_F(SsapClient, DiscoveryRequestsReportsAndCompletion) {
    cs_tl_t *cur = peer(1, 251, 5);
    cs_tl_t *old = peer(2, 251, 3);
    post(ssapc_services_discovery, discovery(cur, 1));
    post(ssapc_services_discovery, discovery(old, 3));
    // This third request waits behind the second on the same link; its PDU is checked only after
    // that one has been answered.
    post(ssapc_services_discovery, discovery(old, 1, sle_uuid(0x1801), 0x10, 0x20));
    const auto p = pdus();
    ASSERT_EQ(p.size(), 2u) << "one request at a time per link";
    // In both forms the control byte carries the type, and the current form adds 0x10: type 1
    // gives 0x11 here, while type 3 gives a plain 0x03 for the old peer.
    EXPECT_EQ(p[0], (Bytes{0x04, 0x11, 0x01, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(p[1], (Bytes{0x04, 0x03, 0x01, 0x00, 0xFF, 0xFF}));

    // Current form: two services found, then the end of the discovery.
    receive(1, {0x05, 0x03, 0x10, 0x00, 0x12, 0x00, 0x01, 0x18, 0x02, 0x13, 0x00, 0x13, 0x00, 0x02, 0x18, 0x00});
    // A current-form entry is 7 bytes: start, end, UUID, type indication. The 14 bytes behind the
    // control byte hold two, 0x10 to 0x12 with UUID 0x1801 and 0x13 to 0x13 with 0x1802.
    const auto found = slot(NOX_SSAPC_SLOT_SERVICE_FOUND);
    ASSERT_EQ(found.size(), 2u);
    ssap_service_found_t s{};
    std::memcpy(&s, found[0].data(), sizeof s);
    EXPECT_EQ(s.client_id, kClient);
    EXPECT_EQ(s.conn_handle, 1);
    EXPECT_EQ(s.start_handle, 0x10);
    EXPECT_EQ(s.end_handle, 0x12);
    EXPECT_EQ(s.type_indication, 2);
    EXPECT_EQ(uuid_getu2(&s.uuid), 0x1801);
    ssap_discovery_complete_t d{};
    ASSERT_EQ(slot(NOX_SSAPC_SLOT_DISCOVERY_COMPLETE).size(), 1u);
    std::memcpy(&d, slot(NOX_SSAPC_SLOT_DISCOVERY_COMPLETE)[0].data(), sizeof d);
    // The completion names the opcode of the request, 4, not that of the response, 5.
    EXPECT_EQ(d.opcode, 4);
    EXPECT_EQ(d.conn_handle, 1);
    EXPECT_EQ(d.type, 1);
    EXPECT_EQ(d.status, 0);

    // Old peer: properties in the old form, then a request by UUID.
    receive(2, {0x05, 0x03, 0x11, 0x00, 0x01, 0x2A, 0x1F, 0x00, 0x00, 0x00, 0x02, 0x02, 0x03});
    // The entry is handle 0x11, UUID 0x2A01, four more bytes, a descriptor count of 2 and the
    // descriptors 2 and 3. The record is thus 27 + 2 bytes, and its last three are the count and
    // the two descriptors.
    const auto props = slot(NOX_SSAPC_SLOT_PROPERTY_FOUND);
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0].size(), 29u);
    EXPECT_EQ(Bytes(props[0].end() - 3, props[0].end()), (Bytes{2, 2, 3}));
    // The answer freed the link, so the waiting request by UUID has now gone out, in the old form
    // with control 0x01 and its own range.
    EXPECT_EQ(pdus().back(), (Bytes{0x06, 0x01, 0x10, 0x00, 0x20, 0x00, 0x01, 0x18}));
    // Entries of opcode 7 from an old peer carry no UUID: the asked one is reported.
    receive(2, {0x07, 0x03, 0x10, 0x00, 0x12, 0x00, 0x02});
    // Two services came from the current peer, so this one is at index 2.
    ASSERT_EQ(slot(NOX_SSAPC_SLOT_SERVICE_FOUND).size(), 3u);
    std::memcpy(&s, slot(NOX_SSAPC_SLOT_SERVICE_FOUND)[2].data(), sizeof s);
    EXPECT_EQ(uuid_getu2(&s.uuid), 0x1801);
    EXPECT_EQ(s.conn_handle, 2);

    // A response shorter than 7 bytes completes with 1; an error response
    // with its code; a 16-byte UUID goes out whole.
    post(ssapc_services_discovery, discovery(cur, 1, custom_uuid()));
    EXPECT_EQ(pdus().back(), cat_bytes({{0x06, 0x11, 0x01, 0x00, 0xFF, 0xFF}, custom_wire()}));
    receive(1, {0x07, 0x03, 0x10, 0x00, 0x12, 0x00});
    post(ssapc_services_discovery, discovery(cur, 3));
    receive(1, {0x01, 0x00, 0x04, 0x01, 0x00, 0x0B});
    // In order of completion: the current peer's services, the old peer's properties, its request
    // by UUID, the response of 6 bytes and the error response with 0x0B.
    std::vector<uint8_t> st;
    for (const Bytes &r : slot(NOX_SSAPC_SLOT_DISCOVERY_COMPLETE)) st.push_back(r[29]);
    EXPECT_EQ(st, (std::vector<uint8_t>{0, 0, 0, 1, 11}));
}

// ---- the server's answers through the dispatch --------------------------------------------------

// A discovery by a UUID of a length no request can carry (only 2 or 16
// bytes go on the air) sends nothing and completes at once with 5; the next
// discovery on the link goes out.
TEST_F(SsapClient, DiscoveryByAUuidOfAnotherLengthCompletesWithFive) {
    cs_tl_t *l = peer(1);
    for (const uint8_t len : {1, 3, 15, 17, 255}) {
        SCOPED_TRACE(int(len));
        Slots::get().calls.clear();
        // Only the length is changed and 16 bytes stay filled. For 17 and 255 the length claims
        // more than that, so the request has to be turned down before the UUID is copied into a
        // PDU.
        bt_uuid_t odd = custom_uuid();
        odd.len = len;
        post(ssapc_services_discovery, discovery(l, 1, odd, 1, 0xFFFF));
        const auto done = slot(NOX_SSAPC_SLOT_DISCOVERY_COMPLETE);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0][29], 5);
        EXPECT_TRUE(pdus().empty());
        EXPECT_FALSE(trans_open(l));
    }
    // Every length is logged with its own number, so this one text appears once although five
    // requests failed.
    EXPECT_EQ(LogCapture::get().count("ssapc discovery uuid len 3 invalid"), 1u);
    post(ssapc_services_discovery, discovery(l, 1));
    EXPECT_EQ(pdus(), (std::vector<Bytes>{{0x04, 0x11, 0x01, 0x00, 0xFF, 0xFF}}));
}

// Here the peers ask and the host answers from its service database. The same requests come from a
// current and an old peer, to show that the answer's form follows the device type.
TEST_F(SsapClient, DiscoveryRequestsAreAnsweredFromTheDatabase) {
    on_stack([this] {
        for (uint16_t u : {0x1801, 0x1802, 0x1803}) {
            auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
            std::memset(s, 0, sizeof *s);
            s->protocol = CS_PROTOCOL_SSAP;
            uuid_setu2(&s->uuid, u);
            cs_server_reg_tree(s);
            // The node is freed right after registering, and the services are still found below:
            // the database does not depend on the caller's tree.
            cs_free_service(s);
        }
    });
    peer(1, 251, 5);
    peer(2, 251, 3);
    receive(1, {0x04, 0x11, 0x01, 0x00, 0xFF, 0xFF});
    receive(2, {0x06, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x18});
    receive(1, {0x06, 0x31, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x18});
    receive(2, {0x06, 0x31, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x18});
    receive(1, {0x04, 0x11, 0x05, 0x00, 0x04, 0x00});
    const auto p = pdus();
    ASSERT_EQ(p.size(), 5u);
    // The three services have no properties and take one handle each, 0x10, 0x11 and 0x12, so
    // start and end are equal in each entry.
    EXPECT_EQ(p[0], (Bytes{0x05, 0x03, 0x10, 0x00, 0x10, 0x00, 0x01, 0x18, 0x00, 0x11, 0x00, 0x11,
                           0x00, 0x02, 0x18, 0x00, 0x12, 0x00, 0x12, 0x00, 0x03, 0x18, 0x00}));
    // An old peer gets entries without the UUID, 5 bytes each, as it asked for that UUID itself.
    EXPECT_EQ(p[1], (Bytes{0x07, 0x03, 0x11, 0x00, 0x11, 0x00, 0x00}));
    // The same PDU with control 0x31 is refused with 2 for the current peer, but the next answer
    // shows the old peer being served as for 0x01.
    EXPECT_EQ(p[2], (Bytes{0x01, 0x00, 0x06, 0x00, 0x00, 0x02}));
    EXPECT_EQ(p[3], (Bytes{0x07, 0x03, 0x11, 0x00, 0x11, 0x00, 0x00}));
    // The range starts at 5 and ends at 4, which is refused with 4. This error response carries
    // the start handle of the request, where the one for control 0x31 carries 0.
    EXPECT_EQ(p[4], (Bytes{0x01, 0x00, 0x04, 0x05, 0x00, 0x04}));
    EXPECT_EQ(sent()[1].lcid, 2);
}

// ---- entry points -------------------------------------------------------------------------------

std::binary_semaphore g_hold{0};
// Blocks the scheduler thread until g_hold is released, so that posted events stay in the queue
// and can be counted.
void hold_scheduler(fsm_inst_t *, uint8_t, void *) { g_hold.acquire(); }

TEST_F(SsapClient, EntryPointsCheckCopyAndPost) {
    cs_tl_t *l = peer(1);
    const Bytes info = exchange(l, 512);
    auto *xi = reinterpret_cast<const ssap_exchange_info_t *>(info.data());
    struct Row {
        const char *what;
        // A plain function pointer, so the lambdas cannot capture; this is why s_info and s_mtu
        // below are static.
        uint32_t (*call)();
        uint32_t result;
    };
    static const ssap_exchange_info_t *s_info;
    s_info = xi;
    static ssap_exchange_info_t s_mtu;
    const Row rows[] = {
        {"discovery null", [] { return nox_ssapc_discovery_services(nullptr); }, 9},
        {"indication confirm null", [] { return nox_ssapc_indication_ack(nullptr); }, 4},
        {"write command null", [] { return nox_ssapc_write_cmd(nullptr); }, 9},
        {"read null fails the copy", [] { return nox_ssapc_read_req(nullptr); }, 21},
        {"read by UUID null fails the copy", [] { return nox_ssapc_read_by_uuid_req(nullptr); }, 21},
        {"write request null", [] { return nox_ssapc_write_req(nullptr); }, 9},
        {"exchange null", [] { return nox_ssapc_exchange_info_req(nullptr); }, 9},
        {"exchange 250",
         [] {
             s_mtu = *s_info;
             s_mtu.mtu = 250;
             return nox_ssapc_exchange_info_req(&s_mtu);
         },
         4},
        {"exchange 1501",
         [] {
             s_mtu = *s_info;
             s_mtu.mtu = 1501;
             return nox_ssapc_exchange_info_req(&s_mtu);
         },
         4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(), r.result);
    }
    // An empty job used as a barrier: on_stack returns after it has run, so an event posted before
    // it would have been handled by now. The same call is used below after each entry point.
    on_stack([] {});
    EXPECT_TRUE(pdus().empty()) << "nothing was posted";

    // 251 and 1500 go out; a discovery of a peer without a device link does not.
    ssap_exchange_info_t mtu = *xi;
    for (uint16_t m : {251, 1500}) {
        mtu.mtu = m;
        EXPECT_EQ(nox_ssapc_exchange_info_req(&mtu), 0u);
        on_stack([] {});
        // The first exchange must be answered, or the second would wait behind it and never be
        // sent. The answer's DC 05 is 1500.
        receive(1, {0x03, 0x03, 0xDC, 0x05, 0x01, 0x01});
    }
    const auto p = pdus();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1], (Bytes{0x02, 0x03, 0xDC, 0x05, 0x01, 0x01}));
    Bytes stray = discovery(l, 1);
    // Changes a byte of the address. The entry point itself returns 5 in this case, unlike the
    // handlers, which report a missing link through the completion.
    stray[2] = 0x77;
    EXPECT_EQ(nox_ssapc_discovery_services(reinterpret_cast<const ssap_discovery_req_t *>(stray.data())), 5u);
    const Bytes disc = discovery(l, 1);
    EXPECT_EQ(nox_ssapc_discovery_services(reinterpret_cast<const ssap_discovery_req_t *>(disc.data())), 0u);
    on_stack([] {});
    EXPECT_EQ(pdus().back(), (Bytes{0x04, 0x11, 0x01, 0x00, 0xFF, 0xFF}));

    // The write command is a data event; the write request is not.
    fsm_event_func_external(g_nox_fsminst, hold_scheduler, hold_scheduler, nullptr, 1);
    const Bytes w = property_value(l, 0x10, 0, {1, 2});
    const auto *wv = reinterpret_cast<const ssap_property_value_t *>(w.data());
    // The scheduler is held, so the count cannot drop between the two calls. The write request
    // leaves it unchanged and the command raises it by one.
    const uint16_t before = fsm_event_func_external_data_num();
    EXPECT_EQ(nox_ssapc_write_req(wv), 0u);
    EXPECT_EQ(fsm_event_func_external_data_num(), before);
    EXPECT_EQ(nox_ssapc_write_cmd(wv), 0u);
    EXPECT_EQ(fsm_event_func_external_data_num(), before + 1);
    g_hold.release();
    on_stack([] {});
    // The discovery above is still unanswered, so the write request posted first waits behind it.
    // The command needs no transaction and goes out at once, which makes it the last PDU.
    EXPECT_EQ(pdus().back(), (Bytes{0x0C, 0x03, 0x10, 0x00, 0x00, 0x01, 0x02}));
}

// An application thread asks for discoveries while the peer's device link
// goes and comes back on the scheduler thread: the entry point finds the
// link there (the scheduler owns the links), so it only ever sees a link
// that is there or none, and the sanitizer build sees no race.
TEST_F(SsapClient, DiscoveryFromAnApplicationThreadWhileTheLinkComesAndGoes) {
    cs_tl_t *l = peer(1);
    const Bytes disc = discovery(l, 1);
    const auto *req = reinterpret_cast<const ssap_discovery_req_t *>(disc.data());
    // fetch_sub returns the value before the subtraction, so the application thread makes exactly
    // 300 calls. The test thread toggles the link until the counter has reached 0.
    std::atomic<int> left{300}, found{0}, missing{0}, other{0};
    std::thread app([&] {
        while (left.fetch_sub(1) > 0) {
            const uint32_t r = nox_ssapc_discovery_services(req);
            (r == 0 ? found : r == 5 ? missing : other)++;
        }
    });
    uint8_t addr[6];
    std::memcpy(addr, l->addr, sizeof addr);
    while (left.load() > 0) {
        on_stack([&] {
            // Each run flips the state: a link that is there is unlinked and then freed, a missing
            // one is added again. Doing it in one scheduler job means no other job sees a link
            // without its handle and type.
            if (nox_device_link_t *d = nox_device_link_get_by_rmt_addr(addr)) {
                nox_device_link_remove(d);
                nox_device_link_free(d);
            } else if (nox_device_link_t *n = nox_device_link_add(addr)) {
                n->conn_handle = 1;
                n->dev_type = 5;
            }
        });
    }
    app.join();
    // Lets the discoveries still in the queue run before the test and its data go away.
    on_stack([] {});
    EXPECT_EQ(other.load(), 0);
    // Each call must end in one of the two results. How many fall on each side depends on timing,
    // so only the sum is checked.
    EXPECT_EQ(found.load() + missing.load(), 300);
}

}  // namespace

// ---- a first discovery and the peer's device type ----------------------------------------------

namespace {

// A host on the in-process controller; peers connect as the controller
// reports them and the host reads their version right after, as it does.
class SsapcDeviceTypeTest : public nox_test::HostTest {
 public:
    void SetUp() override {
        HostTest::SetUp();
        {
            // The recordings belong to the process and may still hold calls from earlier tests,
            // which services() would count.
            std::lock_guard<std::mutex> l(Slots::get().mu);
            Slots::get().calls.clear();
        }
        start(nox_test::HostOptions().before_enable(
            [] { ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_SSAPC, &kTable, sizeof kTable), NOX_OK); }));
    }

    // The address follows from the handle, so each new handle in a test is also a new peer.
    static sle::sim::Address peer_addr(uint16_t handle) { return {uint8_t(handle), 0x22, 0x33, 0x44, 0x55, 0x66}; }

    // The peer connects; returns once its transport link is there.
    void connect(uint16_t handle, uint16_t company) {
        // The controller must know the link before the event reaches the host, because the host
        // reads the peer's version as soon as it hears of the connection. The transport link
        // appears some time later and is looked up on the scheduler thread until it is there.
        sle::sim::Link l;
        l.handle = handle;
        l.role = 1;
        l.peer = peer_addr(handle);
        l.info.company_id = company;
        ctrl().add_link(l);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
        ASSERT_TRUE(nox_test::eventually([&] {
            bool up = false;
            on_stack([&] { up = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, handle) != nullptr; });
            return up;
        }));
    }
    static ssap_discovery_req_t discovery(uint16_t handle, const bt_uuid_t &uuid) {
        ssap_discovery_req_t r{};
        r.client_id = kClient;
        const auto a = peer_addr(handle);
        std::memcpy(r.addr.addr, a.data(), 6);
        r.type = 1;
        r.uuid = uuid;
        return r;
    }
    // Channel-10 payloads the host wrote on the handle, in order.
    std::vector<Bytes> sent_on(uint16_t handle) {
        // A record starts with the channel, 0A 00, and a two-byte length; these four bytes are cut
        // off. Records of other channels are skipped, so what is left compares directly with a
        // PDU.
        std::vector<Bytes> out;
        for (const Bytes &r : ctrl().written_records(handle))
            if (r.size() >= 4 && r[0] == 0x0A && r[1] == 0x00) out.emplace_back(r.begin() + 4, r.end());
        return out;
    }
    void answer(uint16_t handle, const Bytes &pdu) {
        // Puts the same four bytes in front: a PDU of 9 bytes gets 0A 00 09 00.
        Bytes f{0x0A, 0x00, uint8_t(pdu.size()), uint8_t(pdu.size() >> 8)};
        f.insert(f.end(), pdu.begin(), pdu.end());
        ASSERT_TRUE(ctrl().inject_record(handle, f));
    }
    // The recordings are not cleared between rows, so the services are picked by connection
    // handle.
    static std::vector<ssap_service_found_t> services(uint16_t handle) {
        std::vector<ssap_service_found_t> out;
        std::lock_guard<std::mutex> l(Slots::get().mu);
        for (const auto &c : Slots::get().calls) {
            if (c.slot != NOX_SSAPC_SLOT_SERVICE_FOUND) continue;
            ssap_service_found_t s{};
            std::memcpy(&s, c.rec.data(), sizeof s);
            if (s.conn_handle == handle) out.push_back(s);
        }
        return out;
    }
    static uint16_t company_of(uint16_t handle) {
        uint16_t c = 0;
        on_stack([&] {
            const nox_device_link_t *d = nox_device_link_get_by_handle(handle);
            c = d != nullptr ? d->company_id : 0;
        });
        return c;
    }
};

struct TypeWaitCase {
    const char *what;
    uint16_t company;
    bool version_late;       // the controller answers the version read late
    bool type_before_answer;  // the capability answer stores type 4 after the request left
    uint8_t control;         // of the request that goes out
    Bytes rsp;               // answered with
    size_t found;            // services decoded from it
};

}  // namespace

// A discovery posted as soon as the link is up waits for the peer's device
// type (at most 1000 ms), goes in the form that type asks for, and its
// response is decoded in that form even when the type is stored meanwhile.
// A read is never held.
TEST_F(SsapcDeviceTypeTest, FirstDiscoveryWaitsForTheDeviceTypeAndKeepsItsForm) {
    const bt_uuid_t uuid = sle_uuid(0x1801);
    // Expected form and response go together. Control 0x11 is answered with a 7-byte entry that
    // holds UUID 01 18; control 0x01 is answered with a 5-byte entry without one. Decoding an
    // answer in the other form would give a wrong UUID or no service.
    const std::vector<TypeWaitCase> rows = {
        {"current peer, version late: current form", 0, true, false, 0x11,
         {0x07, 0x03, 0x10, 0x00, 0x12, 0x00, 0x01, 0x18, 0x02}, 1},
        {"known company, no capability answer: old form at the deadline", 9, false, false, 0x01,
         {0x07, 0x03, 0x10, 0x00, 0x12, 0x00, 0x02}, 1},
        {"type 4 stored between the old-form request and its response", 9, false, true, 0x01,
         {0x07, 0x03, 0x10, 0x00, 0x12, 0x00, 0x02}, 1},
    };
    uint16_t handle = 0x20;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ++handle;
        // Must be set before connecting, as the version read follows the connection directly. It
        // holds for one command only, so later rows are not delayed.
        if (row.version_late) ctrl().on(0x1802).delay(std::chrono::milliseconds(300)).once();
        connect(handle, row.company);
        const ssap_discovery_req_t req = discovery(handle, uuid);
        ASSERT_EQ(nox_ssapc_discovery_services(&req), 0u);
        if (row.version_late) {
            // Nothing leaves while the version is still unread.
            on_stack([] {});
            // The check is made only while the stored company differs from the row's. Once they
            // agree the version may have been read, and the request may rightly have left.
            if (company_of(handle) != row.company) {
                EXPECT_TRUE(sent_on(handle).empty());
            }
        }
        ASSERT_TRUE(nox_test::eventually([&] { return !sent_on(handle).empty(); }));
        const Bytes first = sent_on(handle)[0];
        ASSERT_GE(first.size(), 2u);
        EXPECT_EQ(first[0], 0x06);
        EXPECT_EQ(first[1], row.control);
        if (row.type_before_answer) {
            // Storing for this peer gives type 4, as the next line confirms, after the request has
            // left in the old form. The response must still be read by the form of its request and
            // not by the type now stored.
            on_stack([&] { nox_device_link_set_dev_type(handle, 2); });
            on_stack([&] { EXPECT_EQ(nox_device_link_get_dev_type(handle), 4); });
        }
        answer(handle, row.rsp);
        ASSERT_TRUE(nox_test::eventually([&] { return services(handle).size() == row.found; }));
        EXPECT_EQ(services(handle)[0].start_handle, 0x10);
        EXPECT_EQ(services(handle)[0].end_handle, 0x12);
        // In the old-form rows the response holds no UUID, so the one reported here is the one
        // that was asked for.
        EXPECT_EQ(uuid_getu2(&services(handle)[0].uuid), 0x1801);
    }

    // A read on a link whose type is not stored goes out at once.
    ++handle;
    // The version takes 2000 ms while the read below is given 800 ms, which is also less than the
    // 1000 ms a discovery may wait. A read held back for either reason would fail the test.
    ctrl().on(0x1802).delay(std::chrono::milliseconds(2000)).once();
    connect(handle, 9);
    // A read record with the header alone: client, address from byte 4 and handle 0x11, at the
    // offsets property_value uses.
    Bytes read(SSAP_PROPERTY_VALUE_HEADER_LEN, 0);
    read[0] = kClient;
    const auto a = peer_addr(handle);
    std::memcpy(&read[4], a.data(), 6);
    read[31] = 0x11;
    ASSERT_EQ(nox_ssapc_read_req(reinterpret_cast<const ssap_property_value_t *>(read.data())), 0u);
    ASSERT_TRUE(nox_test::eventually([&] { return !sent_on(handle).empty(); }, std::chrono::milliseconds(800)));
    EXPECT_EQ(sent_on(handle)[0][0], SSAP_OP_READ_REQ);
    // Shows that the type was still unknown after the read had gone out, so the read did not
    // simply profit from an early answer.
    on_stack([&] { EXPECT_FALSE(nox_device_link_dev_type_stored(handle)); });
}
