// Writes the seed inputs and dictionaries of the fuzz targets into
// tests/fuzz_corpus/ (README.md there describes the formats):
//   make_fuzz_seeds <dir>           writes <dir>/<target>/<seed> and <dir>/<target>.dict
//   make_fuzz_seeds --check <dir>   exit 1 when a file differs from what this program writes
// The seeds are built from the packet and record layouts here, so that they
// stay readable and small; libFuzzer grows its own corpus from them in the
// build folder.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "../le/host/hci/fuzz_le_start_answers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes le16(unsigned v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes le24(unsigned v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}; }
Bytes str(const std::string &s) { return Bytes(s.begin(), s.end()); }
Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Everything to write: path below the output folder -> content.
std::map<std::string, Bytes> g_files;

void add(const std::string &target, const std::string &name, const Bytes &content) {
    g_files[target + "/" + name] = content;
}

// One dictionary: entries of raw bytes, written in libFuzzer's format.
void dict(const std::string &target, const std::vector<std::pair<std::string, Bytes>> &entries) {
    std::string text = "# Written by make_fuzz_seeds.\n";
    for (const auto &[name, bytes] : entries) {
        text += name + "=\"";
        for (uint8_t b : bytes) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            text += hex;
        }
        text += "\"\n";
    }
    g_files[target + ".dict"] = Bytes(text.begin(), text.end());
}

// ---- SLE controller packets ----

Bytes event(unsigned code, const Bytes &params) {
    return Bytes{0xA2} + le16(code) + le16(unsigned(params.size())) + params;
}
Bytes status(unsigned opcode, uint8_t st = 0, uint8_t credits = 1) {
    return event(0x0001, le16(opcode) + Bytes{credits, st});
}
Bytes complete(unsigned opcode, const Bytes &values = {}, uint8_t st = 0, uint8_t credits = 1) {
    return event(0x0002, le16(opcode) + Bytes{credits, st} + values);
}
const Bytes kPeerP = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
const Bytes kPeerQ = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
Bytes connection(unsigned handle, const Bytes &peer, uint8_t role = 0, uint8_t st = 0) {
    return event(0x1401, Bytes{st} + le16(handle) + Bytes{role, 0} + peer + Bytes(12, 0) + le16(0x20) + le16(0) +
                             le16(500) + Bytes{0});
}
Bytes disconnection(unsigned handle, uint8_t reason = 0x13) {
    return event(0x0005, Bytes{0} + le16(handle) + Bytes{reason});
}
Bytes acb(unsigned handle, unsigned flag, const Bytes &data, uint8_t indicator = 0xA3) {
    return Bytes{indicator} + le16(handle | (flag << 12)) + le16(unsigned(data.size())) + data;
}
// One input of the sequence target: a flags byte, then length-prefixed records.
class Sequence {
 public:
    explicit Sequence(uint8_t flags) : b_{flags} {}
    Sequence &operator<<(const Bytes &record) {
        b_ = b_ + le16(unsigned(record.size())) + record;
        return *this;
    }
    const Bytes &bytes() const { return b_; }

 private:
    Bytes b_;
};

// The application's requests (see fuzz_packet_sequence.cpp).
Bytes connect_req(const Bytes &peer) { return Bytes{0x01, 0} + peer; }
Bytes disconnect_req(const Bytes &peer) { return Bytes{0x02} + peer; }
Bytes link_req(uint8_t which, const Bytes &body = {}) { return Bytes{0x05, which} + body; }
Bytes general_cmd(unsigned module, unsigned type, const Bytes &payload = {}) {
    return Bytes{0x0C} + le16(module) + le16(type) + payload;
}

// A peer's link on handle, with the reads the host makes for it answered.
void up(Sequence &s, unsigned handle, const Bytes &peer) {
    s << connection(handle, peer) << status(0x1802)
      << event(0x1802, Bytes{0} + le16(handle) + Bytes{1} + le16(0x0009) + le16(0x0101)) << status(0x1801)
      << event(0x1801, Bytes{0} + le16(handle) + fill(10, 1)) << complete(0x1804, le16(handle));
}

void sequence_seeds() {
    const std::string t = "sle_host_fuzz_packet_sequence";
    add(t, "enable-only", Sequence(0).bytes());
    {
        Sequence s(0);
        up(s, 1, kPeerP);
        s << event(0x0003, le16(1) + le16(251) + le16(251)) << disconnection(1);
        add(t, "peer-link-up-and-down", s.bytes());
    }
    {
        // A link's transmission-manager frames both ways and a security PDU
        // as controller data, completed with its handle and data index.
        Sequence s(0);
        up(s, 1, kPeerP);
        s << Bytes{0x14} + le16(1) + le16(10) + fill(3, 1) << acb(1, 0, le16(10) + le16(3) + fill(3, 2))
          << acb(1, 0, le16(7) + le16(9) + fill(2, 3)) << Bytes{0x13} + le16(1) + le16(0x0201) + fill(7, 4)
          << complete(0x1812, le16(1) + le16(0)) << disconnection(1);
        add(t, "tm-frames-and-controller-data", s.bytes());
    }
    {
        Sequence s(0);
        s << connect_req(kPeerP) << status(0x1401) << connection(0xFFF, kPeerP, 0, 0x3E);
        add(t, "connect-fails", s.bytes());
    }
    {
        Sequence s(0);
        s << connect_req(kPeerP) << status(0x1401, 0x0C);
        add(t, "connect-refused", s.bytes());
    }
    {
        Sequence s(0);
        s << connect_req(kPeerP) << status(0x1401) << Bytes{0x03} << complete(0x1402) << connection(0, kPeerP, 0, 0x02);
        add(t, "connect-cancelled", s.bytes());
    }
    {
        // No answer: the create connection times out, the host cancels it,
        // the controller ends the attempt.
        Sequence s(0);
        s << connect_req(kPeerP) << Bytes{0x0E} << complete(0x1402) << connection(0, kPeerP, 0, 0x02);
        add(t, "connect-times-out", s.bytes());
    }
    {
        // Commands that time out before and after their Command Status.
        Sequence s(0);
        up(s, 9, kPeerP);
        s << link_req(0, le16(9)) << Bytes{0x0E};
        s << link_req(4, Bytes{1} + le16(0) + Bytes{0, 0, 0} + kPeerP) << status(0x18FF) << Bytes{0x0E};
        s << disconnect_req(kPeerP) << status(0x1403) << Bytes{0x0E} << link_req(6, le16(9)) << Bytes{0x0E};
        add(t, "commands-time-out", s.bytes());
    }
    {
        Sequence s(0);
        s << connect_req(kPeerQ) << status(0x1401) << connection(2, kPeerQ);
        s << status(0x1802) << event(0x1802, Bytes{0} + le16(2) + Bytes{1, 0, 0, 0, 0});
        s << disconnect_req(kPeerQ) << status(0x1801) << event(0x1801, Bytes{0} + le16(2) + Bytes(10, 0));
        s << status(0x1403) << disconnection(2, 0x16);
        add(t, "connect-then-disconnect", s.bytes());
    }
    {
        Sequence s(0);
        up(s, 3, kPeerP);
        s << disconnect_req(kPeerP) << status(0x1403, 0x0C);
        add(t, "disconnect-refused", s.bytes());
    }
    {
        // Every per-link request, each with its completion.
        Sequence s(0);
        up(s, 4, kPeerP);
        s << link_req(0, le16(4)) << complete(0x180C, le16(4) + Bytes{0xD8});
        s << link_req(1, le16(4) + Bytes{1, 1, 2, 2, 0, 0, 0, 0}) << status(0x1806)
          << event(0x1806, Bytes{0} + le16(4) + Bytes{1, 1, 2, 2, 0, 0, 0, 0});
        s << link_req(2, le16(4) + Bytes{7}) << complete(0x180A);
        s << link_req(3, Bytes{0x10} + le16(1) + Bytes{0} + kPeerP + le16(6) + le16(6) + Bytes{0} + le16(0) + le16(0) +
                             le16(500) + Bytes{0, 0})
          << status(0x1807) << event(0x1807, Bytes{0} + le16(4) + le16(6) + Bytes{0, 0, 0} + le16(0) + le16(500));
        s << link_req(4, Bytes{1} + le16(1) + Bytes{0, 0, 0} + kPeerP) << status(0x18FF)
          << event(0x0013, le16(4) + Bytes{0, 1, 0});
        s << link_req(5, le16(4)) << status(0x1801) << event(0x1801, Bytes{0} + le16(4) + fill(10, 9))
          << complete(0x1804, le16(4));
        s << link_req(6, le16(4)) << status(0x1802)
          << event(0x1802, Bytes{0} + le16(4) + Bytes{2} + le16(108) + le16(3));
        s << link_req(7, le16(4) + le16(64)) << complete(0x1804, le16(4));
        s << link_req(8, le16(4) + le16(10) + Bytes{2}) << status(0x1811)
          << event(0x1811, Bytes{0} + le16(4) + le16(10) + Bytes{2});
        s << link_req(9) << complete(0x0412, le16(1) + le16(4) + Bytes{0, 0, 0, 0, 0, 0, 0, 0});
        s << link_req(10) << complete(0x040B);
        s << link_req(11, Bytes{0} + kPeerQ) << complete(0x040C);
        s << link_req(12, Bytes{0} + kPeerQ) << complete(0x040D);
        s << link_req(13, Bytes{0, 1, 1} + le16(0x20) + le16(0x20) + le16(0x64) + le16(0x64) + le16(0x1FC));
        s << event(0x0007, le16(4) + le16(6) + le16(6) + Bytes{0} + le16(0) + le16(0) + le16(500) + Bytes{0, 0})
          << complete(0x1808);
        add(t, "link-requests-completed", s.bytes());
    }
    {
        // Refusals and error completions of the commands that await events.
        Sequence s(0);
        up(s, 5, kPeerP);
        s << link_req(1, le16(5) + Bytes(8, 0)) << status(0x1806, 0x12);
        s << link_req(4, Bytes{1} + le16(0) + Bytes{0, 0, 0} + kPeerP) << status(0x18FF, 0x0C);
        s << link_req(0, le16(5)) << complete(0x180C, {}, 0x02);
        add(t, "link-requests-refused", s.bytes());
    }
    {
        Sequence s(0);
        up(s, 6, kPeerP);
        s << event(0x000E, le16(6)) << complete(0x1C06, le16(6));
        s << event(0x0011, le16(6) + Bytes{0, 1}) << event(0x0011, le16(6) + Bytes{0x06, 0});
        s << event(0x0014, le16(6) + le16(0x0102) + Bytes{4} + fill(4, 3));
        add(t, "encryption-events", s.bytes());
    }
    {
        // A failed encryption drops the link and leaves a record that was not
        // paired unpaired: when the peer comes back as the initiator its
        // parameter request is refused. Commands answered as a controller
        // would.
        Sequence s(1);
        s << connection(0x20, kPeerQ, 1) << event(0x0011, le16(0x20) + Bytes{0x06, 0}) << disconnection(0x20, 0x06)
          << connection(0x21, kPeerQ, 1) << event(0x000E, le16(0x21));
        add(t, "encryption-reply-after-reconnect", s.bytes());
    }
    {
        // Security records: a recovered key bound at connection, pairing
        // start (encryption at the G node), the encryption change in the
        // states a record can be in, then parameters and a second recovery
        // over the bound record.
        const Bytes key = Bytes{0} + kPeerP + fill(16, 0x40) + Bytes{2, 2, 0};
        Sequence s(1);
        s << (Bytes{0x10} + key) << connection(0x40, kPeerP) << (Bytes{0x11, 0} + kPeerP)
          << event(0x0011, le16(0x40) + Bytes{0, 1});
        for (uint8_t st = 0; st < 7; ++st) {
            // A failed change drops its link: one peer per state.
            const Bytes peer = Bytes{0x70, 0x71, 0x72, 0x73, 0x74, st};
            s << connection(0x50u + st, peer, 1) << (Bytes{0x0F} + le16(0x50u + st) + Bytes{st, 1})
              << event(0x000E, le16(0x50u + st)) << event(0x0011, le16(0x50u + st) + Bytes{0x3D, 0});
        }
        s << connection(0x41, kPeerQ, 1) << (Bytes{0x0F} + le16(0x41) + Bytes{5, 0}) << event(0x000E, le16(0x41))
          << (Bytes{0x12} + fill(12, 1)) << (Bytes{0x10} + key + Bytes{0} + kPeerQ + fill(16, 3) + Bytes{1, 1, 1})
          << (Bytes{0x11, 0} + kPeerQ) << Bytes{0x0E};
        add(t, "secu-records-in-states", s.bytes());
    }
    {
        // Records queued past the busy and full marks of a link, then the
        // controller's buffers given back.
        Sequence s(0);
        up(s, 0x30, kPeerP);
        for (int i = 0; i < 105; ++i) s << (Bytes{0x04} + le16(0x30) + Bytes{uint8_t(i % 3), uint8_t(i)});
        for (int i = 0; i < 30; ++i) s << event(0x0009, le16(0x30) + Bytes{4});
        add(t, "data-queue-full", s.bytes());
    }
    {
        // A peer connects again on another handle while records wait for its
        // link: they go with the old connection.
        Sequence s(0);
        s << connection(0x30, kPeerP);
        for (uint8_t i = 0; i < 6; ++i) s << (Bytes{0x04} + le16(0x30) + Bytes{0, i});
        s << connection(0x04, kPeerP);
        add(t, "peer-reconnects-with-data-queued", s.bytes());
    }
    {
        // The same while the host's disconnect of the earlier connection
        // waits for its completion.
        Sequence s(0);
        s << connection(0x30, kPeerP);
        for (uint8_t i = 0; i < 6; ++i) s << (Bytes{0x04} + le16(0x30) + Bytes{0, i});
        s << (Bytes{0x02} + kPeerP);
        s << connection(0x04, kPeerP);
        add(t, "peer-reconnects-during-disconnect-with-data-queued", s.bytes());
    }
    {
        // The application connects to the peer again while that disconnect
        // is pending: the link starts over without a handle.
        Sequence s(0);
        s << connection(0x30, kPeerP);
        for (uint8_t i = 0; i < 6; ++i) s << (Bytes{0x04} + le16(0x30) + Bytes{0, i});
        s << (Bytes{0x02} + kPeerP);
        s << (Bytes{0x01, 0x00} + kPeerP);
        add(t, "host-reconnects-during-disconnect-with-data-queued", s.bytes());
    }
    {
        // Two peers connected on the same handle, then the first one again:
        // the security record of one must not outlive the link it names.
        Sequence s(0);
        s << connection(5, kPeerP) << connection(5, kPeerQ) << connection(5, kPeerP) << disconnection(5)
          << event(0x000E, le16(5));
        add(t, "secu-record-after-handle-reuse", s.bytes());
    }
    {
        // A record longer than the controller's buffers goes out in
        // fragments, the rest after completed packets; received fragments
        // are joined.
        Sequence s(0);
        up(s, 7, kPeerP);
        s << (Bytes{0x04} + le16(7) + Bytes{0} + fill(300, 1)) << event(0x0009, le16(7) + Bytes{4})
          << event(0x0009, le16(7) + Bytes{4});
        s << acb(7, 1, fill(100, 2)) << acb(7, 2, fill(100, 3)) << acb(7, 3, fill(50, 4)) << acb(7, 0, fill(20, 5));
        s << acb(7, 0, fill(8, 6), 0xA4) << acb(7, 2, fill(8, 7)) << Bytes{0xA3, 0x07, 0x00, 0x05};
        add(t, "data-both-ways", s.bytes());
    }
    {
        // A received record over the 8192-byte join limit is dropped whole.
        Sequence s(0);
        up(s, 8, kPeerP);
        s << acb(8, 1, fill(2095, 1)) << acb(8, 2, fill(2095, 2)) << acb(8, 2, fill(2095, 3))
          << acb(8, 2, fill(2095, 4)) << acb(8, 3, fill(100, 5)) << acb(8, 0, fill(10, 6));
        add(t, "acb-record-over-join-limit", s.bytes());
    }
    {
        // Announce with data longer than one command takes, answered as a
        // controller would (flag 1), then its events.
        Sequence s(1);
        const Bytes head =
            Bytes{1, 2, 0} + le24(0x20) + le24(0x40) + Bytes{7, 0} + Bytes{0} + kPeerP + Bytes{0} + Bytes(6, 0);
        s << (Bytes{0x06} + head + fill(12, 1) + fill(12, 2) + le16(300) + le16(20) + fill(320, 3));
        s << (Bytes{0x07, 1, 1} + le16(0) + Bytes{0});
        s << event(0x0004, Bytes{0, 1} + le16(9)) << connection(9, kPeerQ, 1);
        s << Bytes{0x08, 1} << Bytes{0x09};
        add(t, "announce-set-enable-remove", s.bytes());
    }
    {
        Sequence s(0);
        s << (Bytes{0x0A, 0, 0, 1} + Bytes{1, 1} + le16(0x60) + le16(0x30)) << complete(0x1001);
        s << Bytes{0x0B, 1, 1} << complete(0x1002);
        s << event(0x180B,
                   Bytes{0} + kPeerP + Bytes{0xC4, 3, 0, 0} + Bytes(6, 0) + Bytes(5, 0) + Bytes{4} + fill(4, 1));
        s << Bytes{0x0B, 0, 0} << complete(0x1002);
        add(t, "seek-and-report", s.bytes());
    }
    {
        // General commands of channel sounding and the factory test, answered,
        // and the reports the controller raises on its own.
        Sequence s(0);
        s << general_cmd(8, 0) << complete(0x040E, fill(21, 1));
        s << general_cmd(8, 1, le16(1)) << complete(0x040F, le16(1) + fill(21, 2));
        s << general_cmd(8, 2, fill(49, 3)) << complete(0x0410);
        s << general_cmd(8, 3, fill(3, 4)) << complete(0x0411);
        s << event(0x004A, fill(135, 5)) << event(0x004B, fill(7, 6));
        s << general_cmd(9, 0, fill(12, 7)) << complete(0x0482);
        s << general_cmd(9, 1, fill(6, 8)) << complete(0x0481);
        s << general_cmd(9, 2) << complete(0x0483, fill(3, 9));
        s << general_cmd(9, 3) << complete(0x0408);
        s << general_cmd(10, 0) << general_cmd(13, 0);
        s << event(0xFCAA, Bytes{7});
        add(t, "general-commands", s.bytes());
    }
    {
        Sequence s(0);
        s << (Bytes{0x0D} + kPeerQ) << complete(0x0405) << complete(0x0406, kPeerQ);
        add(t, "set-public-address", s.bytes());
    }
    {
        // Malformed events: short, lengths that disagree, zero length, the
        // host's own error code, a completion with no credits.
        Sequence s(0);
        s << Bytes{0xA2, 0x01} << Bytes{0xA2, 0x02, 0x00, 0x09, 0x00, 0x01} << Bytes{0xA2, 0x05, 0x00, 0x00, 0x00}
          << event(0x00EE, Bytes{0, 0, 1, 0x14}) << event(0x1401, Bytes(10, 0)) << event(0x0005, Bytes{0})
          << complete(0x0C07, {}, 0, 0) << (Bytes{0x0A, 0, 0, 0}) << status(0x1001) << complete(0x1001);
        add(t, "malformed-events", s.bytes());
    }
    {
        // Every command answered as a controller would (flag 1): a link and
        // its reads, requests, a disconnection.
        Sequence s(1);
        s << connect_req(kPeerP) << connection(0x10, kPeerP) << event(0x1802, Bytes{0} + le16(0x10) + Bytes(5, 1))
          << event(0x1801, Bytes{0} + le16(0x10) + Bytes(10, 1)) << link_req(0, le16(0x10)) << link_req(6, le16(0x10))
          << disconnect_req(kPeerP) << disconnection(0x10);
        add(t, "answered-link", s.bytes());
    }

    // Whole record heads (record length, indicator, code, parameter length)
    // of the events whose parameters have one size, and event codes alone.
    std::vector<std::pair<std::string, Bytes>> d;
    const std::pair<unsigned, unsigned> sized[] = {{0x0003, 6},  {0x0004, 4},  {0x0005, 4}, {0x0007, 15},  {0x0009, 3},
                                                   {0x000E, 2},  {0x0011, 4},  {0x0013, 5}, {0x004A, 135}, {0x004B, 7},
                                                   {0x1401, 30}, {0x1801, 13}, {0x1802, 8}, {0x1806, 11},  {0x1807, 12},
                                                   {0x1811, 6},  {0xFCAA, 1}};
    for (const auto &[code, len] : sized) {
        char name[24];
        std::snprintf(name, sizeof name, "rec_%04x", code);
        d.push_back({name, le16(5 + len) + Bytes{0xA2} + le16(code) + le16(len)});
    }
    const unsigned events[] = {0x0001, 0x0002, 0x0014, 0x180B, 0x180C, 0x040E, 0x040F,
                               0x0410, 0x0411, 0x0481, 0x0482, 0x0483, 0x0408};
    for (unsigned e : events) {
        char name[16];
        std::snprintf(name, sizeof name, "ev_%04x", e);
        d.push_back({name, Bytes{0xA2} + le16(e)});
    }
    const unsigned opcodes[] = {0x0402, 0x0405, 0x0406, 0x0408, 0x040A, 0x040B, 0x040C, 0x040D, 0x040E,
                                0x040F, 0x0410, 0x0411, 0x0412, 0x0481, 0x0482, 0x0483, 0x0C02, 0x0C03,
                                0x0C04, 0x0C05, 0x0C06, 0x0C07, 0x0C08, 0x0C09, 0x1001, 0x1002, 0x1401,
                                0x1402, 0x1403, 0x1801, 0x1802, 0x1804, 0x1806, 0x1807, 0x1808, 0x180A,
                                0x180C, 0x1811, 0x1812, 0x18FF, 0x1C01, 0x1C03, 0x1C05, 0x1C06, 0x1C07};
    for (unsigned op : opcodes) {
        char name[24];
        std::snprintf(name, sizeof name, "cc_%04x", op);
        d.push_back({name, Bytes{0xA2, 0x02, 0x00, 0x04, 0x00} + le16(op) + Bytes{1, 0}});
        std::snprintf(name, sizeof name, "cs_%04x", op);
        d.push_back({name, le16(9) + Bytes{0xA2, 0x01, 0x00, 0x04, 0x00} + le16(op) + Bytes{1, 0}});
    }
    for (unsigned flag = 0; flag < 4; ++flag) {
        char name[16];
        std::snprintf(name, sizeof name, "acb_pb%u", flag);
        d.push_back({name, Bytes{0xA3} + le16(1 | (flag << 12))});
    }
    d.push_back({"len_2100", le16(2100)});
    d.push_back({"len_2095", le16(2095)});
    d.push_back({"peer_p", kPeerP});
    d.push_back({"time_passes", Bytes{0x01, 0x00, 0x0E}});
    dict(t, d);
}

// A peer's connection that ends on the host's side only, with frames of every
// layer in flight: the peer comes back on a new handle (its earlier link
// encrypted, or a pairing under way), or the host connects to it again while
// its disconnect is pending; afterwards the controller still reports the
// earlier handle, and another peer gets it.
void reconnect_seeds() {
    const std::string t = "sle_host_fuzz_packet_sequence";
    const Bytes key = Bytes{0x10, 0} + kPeerP + fill(16, 0x40) + Bytes{2, 2, 0};
    const Bytes ssap_read = le16(10) + le16(5) + Bytes{0x08, 0x03, 0x01, 0x00, 0x00};
    // On the handle: a whole SSAP request, a record half received, host
    // data and a channel-10 frame waiting for buffers, a security PDU.
    auto in_flight = [&](Sequence &s, unsigned handle) {
        s << acb(handle, 0, ssap_read) << acb(handle, 1, le16(10) + le16(40) + fill(20, 1));
        for (uint8_t i = 0; i < 6; ++i) s << (Bytes{0x04} + le16(handle) + Bytes{0, i} + fill(8, i));
        s << (Bytes{0x14} + le16(handle) + le16(10) + Bytes{0x08, 0x03, 0x01, 0x00, 0x00})
          << event(0x0014, le16(handle) + le16(0x0134) + Bytes{10} + fill(10, 2));
    };
    {
        // Encrypted with a recovered key; the peer (or one with its address)
        // comes back on 0x21 and reads; the old handle's frames, encryption
        // change and completions come late; the end of both.
        Sequence s(1);
        s << key << connection(0x20, kPeerP) << (Bytes{0x11, 0} + kPeerP) << event(0x0011, le16(0x20) + Bytes{0, 1});
        in_flight(s, 0x20);
        s << connection(0x21, kPeerP) << acb(0x20, 2, fill(20, 3)) << acb(0x21, 0, ssap_read)
          << event(0x0011, le16(0x20) + Bytes{0, 1}) << event(0x0009, le16(0x20) + Bytes{2})
          << event(0x0014, le16(0x20) + le16(0x0135) + Bytes{10} + fill(10, 4)) << event(0x000E, le16(0x21))
          << (Bytes{0x11, 0} + kPeerP) << disconnection(0x20) << disconnection(0x21);
        add(t, "peer-back-on-new-handle-encrypted-with-frames-in-flight", s.bytes());
    }
    {
        // A pairing under way (the record's state 2) when the peer comes back;
        // the next pairing PDUs arrive on both handles and time passes.
        Sequence s(1);
        s << connection(0x30, kPeerQ, 1) << (Bytes{0x0F} + le16(0x30) + Bytes{2, 1});
        in_flight(s, 0x30);
        s << connection(0x31, kPeerQ, 1) << event(0x0014, le16(0x30) + le16(0x0136) + Bytes{10} + fill(10, 5))
          << event(0x0014, le16(0x31) + le16(0x0133) + Bytes{10} + fill(10, 6)) << Bytes{0x0E}
          << disconnection(0x31);
        add(t, "peer-back-on-new-handle-during-pairing", s.bytes());
    }
    {
        // The host's disconnect is pending when the peer comes back; its
        // completion follows, then another peer gets the earlier handle.
        Sequence s(1);
        s << key << connection(0x40, kPeerP) << (Bytes{0x11, 0} + kPeerP) << event(0x0011, le16(0x40) + Bytes{0, 1});
        in_flight(s, 0x40);
        s << disconnect_req(kPeerP) << connection(0x41, kPeerP) << disconnection(0x40, 0x16)
          << connection(0x40, kPeerQ) << acb(0x40, 0, ssap_read) << disconnection(0x40) << disconnection(0x41);
        add(t, "peer-back-during-disconnect-then-handle-to-another", s.bytes());
    }
    {
        // The host connects again while its disconnect is pending; the attempt
        // fails, then the earlier handle's completion and frames come late.
        Sequence s(1);
        s << key << connection(0x50, kPeerP) << (Bytes{0x11, 0} + kPeerP) << event(0x0011, le16(0x50) + Bytes{0, 1});
        in_flight(s, 0x50);
        s << disconnect_req(kPeerP) << connect_req(kPeerP) << connection(0, kPeerP, 0, 0x3E) << acb(0x50, 0, ssap_read)
          << event(0x0011, le16(0x50) + Bytes{0, 1}) << disconnection(0x50, 0x16) << connect_req(kPeerP)
          << connection(0x51, kPeerP) << disconnection(0x51);
        add(t, "host-connects-again-during-disconnect", s.bytes());
    }
}

// ---- other SLE host targets ----

// Frames in flight around a connection's end: a peer's frames and the
// application's, then the end, and the handle taken by the next connection
// (another peer's, or the same peer's again on a new handle).
Bytes ssap_frame(unsigned handle, const Bytes &pdu) { return acb(handle, 0, le16(10) + le16(unsigned(pdu.size())) + pdu); }
Bytes tm_send(unsigned handle, unsigned tcid, const Bytes &payload) {
    return Bytes{0x14} + le16(handle) + le16(tcid) + payload;
}

void connection_end_seeds() {
    const std::string t = "sle_host_fuzz_packet_sequence";
    const Bytes read_req{0x08, 0x03, 0x10, 0x00, 0x00};
    const Bytes write_req{0x0D, 0x23, 0x10, 0x00, 0x00, 0x07};
    const Bytes read_by_uuid{0x0A, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x2A};
    {
        // A frame of P's, P's end and Q's connection on the same handle.
        Sequence s(1);
        up(s, 1, kPeerP);
        s << ssap_frame(1, {0x09, 0x03, 0xAB}) << acb(1, 0, le16(7) + le16(2) + fill(2, 5))
          << tm_send(1, 10, read_req) << disconnection(1);
        up(s, 1, kPeerQ);
        s << ssap_frame(1, {0x09, 0x03, 0xCD}) << tm_send(1, 10, read_req) << disconnection(1);
        add(t, "frames-around-an-end-on-a-reused-handle", s.bytes());
    }
    {
        // Requests of the application for a link that has gone, and on the
        // handle once another peer has it.
        Sequence s(1);
        up(s, 2, kPeerP);
        s << tm_send(2, 10, read_req) << disconnection(2) << tm_send(2, 10, read_req) << tm_send(2, 2, fill(4, 6))
          << Bytes{0x0E};
        up(s, 2, kPeerQ);
        s << tm_send(2, 10, write_req) << Bytes{0x0E} << disconnection(2);
        add(t, "requests-for-a-gone-link", s.bytes());
    }
    {
        // A peer's accesses, its end, and the same peer back on a new handle
        // with the same accesses.
        Sequence s(1);
        up(s, 3, kPeerP);
        s << ssap_frame(3, read_req) << ssap_frame(3, write_req) << ssap_frame(3, read_by_uuid) << disconnection(3);
        up(s, 4, kPeerP);
        s << ssap_frame(4, read_req) << ssap_frame(4, write_req) << Bytes{0x0E} << disconnection(4);
        add(t, "accesses-around-a-reconnect", s.bytes());
    }
}

void acb_recv_seeds() {
    const std::string t = "sle_host_fuzz_acb_recv";
    auto pkt = [](unsigned handle, unsigned flag, const Bytes &data) {
        const Bytes p = le16(handle | (flag << 12)) + le16(unsigned(data.size())) + data;
        return le16(unsigned(p.size())) + p;
    };
    add(t, "whole-and-joined",
        Bytes{0} + pkt(1, 0, fill(20, 1)) + pkt(1, 1, fill(100, 2)) + pkt(1, 2, fill(100, 3)) + pkt(1, 3, fill(10, 4)));
    add(t, "over-join-limit",
        Bytes{0} + pkt(1, 1, fill(4000, 1)) + pkt(1, 2, fill(4000, 2)) + pkt(1, 3, fill(400, 3)) +
            pkt(1, 0, fill(5, 4)));
    add(t, "second-link-connecting",
        Bytes{1} + pkt(2, 1, fill(30, 1)) + pkt(2, 3, fill(30, 2)) + pkt(1, 2, fill(5, 3)) + pkt(9, 0, fill(5, 4)));
    dict(t, {{"pb0", le16(0x0001)}, {"pb1", le16(0x1001)}, {"pb2", le16(0x2001)}, {"pb3", le16(0x3001)}});
}

// Byte 0: bit 0 set for the record of the link with a logical link, bit 1
// set when the link's own capability request is outstanding; then the frame
// {u16 TCID; u16 length; payload}.
void tm_recv_seeds() {
    const std::string t = "sle_host_fuzz_tm_recv";
    auto frame = [](unsigned tcid, unsigned len, const Bytes &payload) { return le16(tcid) + le16(len) + payload; };
    add(t, "fixed-reader", Bytes{1} + frame(7, 20, fill(20, 1)));
    add(t, "ssap", Bytes{1} + frame(10, 3, fill(3, 2)));
    add(t, "signalling-empty", Bytes{1} + frame(2, 0, {}));
    // Capability signalling: {code, identifier, u16 length, u32 mask, fields}.
    const Bytes request{0x01, 0x07, 0x04, 0x00, 0xFF, 0x00, 0x00, 0x00};
    const Bytes answer{0x02, 0x07, 0x08, 0x00, 0xA0, 0x00, 0x00, 0x00, 0xA0, 0x02, 0x01, 0x01};
    const Bytes old_answer{0x02, 0x00, 0x06, 0x00, 0x20, 0x00, 0x00, 0x00, 0xA0, 0x02};
    add(t, "capability-request", Bytes{1} + frame(2, 8, request));
    add(t, "capability-request-while-asking", Bytes{3} + frame(2, 8, request));
    add(t, "capability-answer", Bytes{3} + frame(2, 12, answer));
    add(t, "capability-answer-unasked", Bytes{1} + frame(2, 12, answer));
    add(t, "capability-answer-no-version", Bytes{3} + frame(2, 10, old_answer));
    add(t, "capability-answer-short", Bytes{3} + frame(2, 6, {0x02, 0x00, 0x02, 0x00, 0xA0, 0x00}));
    add(t, "dynamic-ready", Bytes{1} + frame(0x0300, 5, fill(5, 3)));
    add(t, "length-too-long", Bytes{1} + frame(7, 10, fill(9, 4)));
    add(t, "short-head", Bytes{1, 7, 0, 0});
    add(t, "no-such-channel", Bytes{1} + frame(0x0305, 1, fill(1, 5)));
    add(t, "no-link", Bytes{0} + frame(7, 2, fill(2, 6)));
    dict(t, {{"tcid_fixed", le16(7)},
             {"tcid_ssap", le16(10)},
             {"tcid_signal", le16(2)},
             {"tcid_dynamic", le16(0x0300)},
             {"mask_all", Bytes{0xFF, 0x00, 0x00, 0x00}},
             {"mask_mtu_version", Bytes{0xA0, 0x00, 0x00, 0x00}}});
}

// Security PDU target. Byte 0: bit 0 role, bits 1-3 state, bits 4-7 wait
// row; state 7 sets up the authentication with the method in bits 4-7.
// Records: u8 length, then {u16 opcode, u8 length byte, payload}.
Bytes sm_pdu(unsigned op, const Bytes &payload) {
    const Bytes p = le16(op) + Bytes{uint8_t(payload.size())} + payload;
    return Bytes{uint8_t(p.size())} + p;
}
Bytes sm_link(unsigned role, unsigned state, unsigned wait) {
    return Bytes{uint8_t(role | (state << 1) | (wait << 4))};
}

void sm_data_recv_seeds() {
    const std::string t = "sle_host_fuzz_sm_data_recv";
    const auto &pdu = sm_pdu;
    const auto &link = sm_link;
    const Bytes params{3, 0, 0x05, 16, 0, 3, 3, 7, 3, 0};
    // The curve's base point, x then y, least significant byte first.
    const Bytes point{0x96, 0xC2, 0x98, 0xD8, 0x45, 0x39, 0xA1, 0xF4, 0xA0, 0x33, 0xEB, 0x2D, 0x81, 0x7D, 0x03, 0x77,
                      0xF2, 0x40, 0xA4, 0x63, 0xE5, 0xE6, 0xBC, 0xF8, 0x47, 0x42, 0x2C, 0xE1, 0xF2, 0xD1, 0x17, 0x6B,
                      0xF5, 0x51, 0xBF, 0x37, 0x68, 0x40, 0xB6, 0xCB, 0xCE, 0x5E, 0x31, 0x6B, 0x57, 0x33, 0xCE, 0x2B,
                      0x16, 0x9E, 0x0F, 0x7C, 0x4A, 0xEB, 0xE7, 0x8E, 0x9B, 0x7F, 0x1A, 0xFE, 0xE2, 0x42, 0xE3, 0x4F};
    add(t, "t-request-and-confirm",
        link(1, 0, 1) + pdu(0x0134, params) + pdu(0x0136, Bytes{16, 1, 2, 2, 2, 2} + point));
    add(t, "g-start-response-and-init-info",
        link(0, 0, 0) + pdu(0x0133, {0x05}) + pdu(0x0135, params) + pdu(0x0137, point));
    add(t, "paired-g-asked-to-encrypt", link(0, 5, 0) + pdu(0x0133, {0x05}));
    add(t, "fail-and-unknown", link(1, 1, 3) + pdu(0x01FF, {0x0A}) + pdu(0x0150, {1}) + pdu(0x0134, fill(9, 1)));
    add(t, "authentication-row", link(1, 2, 5) + pdu(0x0138, fill(16, 2)));
    // Method 1 from the entry on: the T node gets the G random and a check
    // value; the G node a commitment, the T random and a check value.
    add(t, "auth-t-node", link(1, 7, 1) + pdu(0x0139, fill(16, 3)) + pdu(0x0141, fill(16, 4)));
    add(t, "auth-g-node",
        link(0, 7, 1) + pdu(0x0138, fill(16, 5)) + pdu(0x013A, fill(16, 6)) + pdu(0x0142, fill(16, 7)));
    add(t, "auth-method-0", link(0, 7, 0) + pdu(0x0138, fill(16, 8)));
    dict(t, {{"start", le16(0x0133)},
             {"req", le16(0x0134)},
             {"rsp", le16(0x0135)},
             {"cfm", le16(0x0136)},
             {"info", le16(0x0137)},
             {"commit", le16(0x0138)},
             {"g_random", le16(0x0139)},
             {"t_random", le16(0x013A)},
             {"g_check", le16(0x0141)},
             {"t_check", le16(0x0142)},
             {"fail", le16(0x01FF)}});
}

// Records in the authentication states 2 to 4: the authentication rows
// each state takes, pairing-phase PDUs that the wait row expects but the
// state refuses, and a fail PDU; then bonded records (state 5 and 6) that
// get a fail PDU or a PDU that draws one, and a paired G node asked to
// encrypt again and again.
void sm_data_recv_state_seeds() {
    const std::string t = "sle_host_fuzz_sm_data_recv";
    const Bytes params{3, 0, 0x05, 16, 0, 3, 3, 7, 3, 0};
    for (unsigned state : {2u, 3u, 4u}) {
        const std::string s = "state-" + std::to_string(state);
        add(t, s + "-t-g-random-and-check", sm_link(1, state, 6) + sm_pdu(0x0139, fill(16, 9)) +
                                                sm_pdu(0x0141, fill(16, 10)));
        add(t, s + "-g-commitment-and-random", sm_link(0, state, 5) + sm_pdu(0x0138, fill(16, 11)) +
                                                   sm_pdu(0x013A, fill(16, 12)));
        add(t, s + "-g-t-check", sm_link(0, state, 15) + sm_pdu(0x0142, fill(16, 13)));
        add(t, s + "-t-request", sm_link(1, state, 1) + sm_pdu(0x0134, params));
        add(t, s + "-g-start-and-fail", sm_link(0, state, 0) + sm_pdu(0x0133, {0x05}) + sm_pdu(0x01FF, {0x0B}));
    }
    for (unsigned state : {5u, 6u}) {
        const std::string s = "bonded-" + std::to_string(state);
        add(t, s + "-fail", sm_link(1, state, 1) + sm_pdu(0x01FF, {0x03}));
        add(t, s + "-malformed", sm_link(0, state, 0) + sm_pdu(0x0134, fill(9, 14)) + sm_pdu(0x0150, {1}));
    }
    add(t, "paired-g-asked-three-times",
        sm_link(0, 5, 0) + sm_pdu(0x0133, {0x05}) + sm_pdu(0x0133, {0x05}) + sm_pdu(0x0133, {0x05}));
}

void adv_report_seeds() {
    const std::string t = "sle_host_fuzz_adv_report";
    const Bytes fixed = Bytes{0} + kPeerP + Bytes{0xC4, 0x13, 0x00, 0x00} + Bytes(6, 0) + Bytes(5, 0);
    add(t, "report", Bytes{0} + fixed + Bytes{5} + fill(5, 1));
    add(t, "report-empty", Bytes{2} + fixed + Bytes{0});
    add(t, "report-data-too-long", Bytes{4} + fixed + Bytes{200} + fill(4, 1));
    add(t, "terminated", Bytes{1, 0, 1} + le16(3));
}

void secu_general_seeds() {
    const std::string t = "sle_host_fuzz_secu_general_evt";
    add(t, "encrypt-param-req", Bytes{0, 0, 0} + le16(1));
    add(t, "encrypt-change", Bytes{1, 0, 0} + le16(1) + Bytes{0, 1});
    add(t, "encrypt-change-error", Bytes{1, 1, 5} + Bytes{0x0C, 0, 0x03, 0x1C});
    add(t, "controller-data", Bytes{2, 0, 0} + le16(1) + le16(2) + Bytes{3, 1, 2, 3});
    add(t, "local-cs-caps", Bytes{3, 0, 0} + le16(0x040E) + Bytes{1, 0} + fill(21, 1));
    add(t, "iq-report", Bytes{7, 0, 0} + fill(135, 2));
    add(t, "rf-trx-end", Bytes{10, 0, 0} + le16(0x0483) + Bytes{1, 0, 1, 2, 3});
    add(t, "glp-report", Bytes{12, 0, 0} + fill(7, 3));
}

void store_seeds() {
    const std::string t = "sle_host_fuzz_store_load";
    const Bytes local = {0xEE, 0xEF, 0x33, 0x9B, 0x8D, 0x5C};
    Bytes record = local + str("KeyboardNOX") + Bytes(68 - 11, 0);
    auto slot = [&](uint8_t flags, const Bytes &peer) {
        return Bytes{flags} + local + Bytes{0, 0} + Bytes{0} + peer + Bytes{0} + fill(16, peer[0]) + Bytes{1, 1, 1} +
               Bytes(43, 0);
    };
    const Bytes le_slot = Bytes{0x80} + local + Bytes{0, 0} + kPeerQ + Bytes{0, 0} + fill(62, 9);
    Bytes keys = Bytes{1} + slot(1, kPeerP) + slot(1, kPeerQ) + le_slot + Bytes(79, 0);
    add(t, "empty-file", Bytes{0x00});
    add(t, "record-only", Bytes{0x10} + record);
    add(t, "record-and-keys", Bytes{0x00} + record + keys);
    add(t, "save-into-full-store",
        Bytes{0x01} + record + Bytes{3} + slot(1, kPeerP) + slot(1, kPeerQ) + le_slot +
            slot(1, Bytes{7, 7, 7, 7, 7, 7}));
    add(t, "remove-and-delete", Bytes{0x06} + record + keys);
    add(t, "new-address-then-save", Bytes{0x19} + record + keys);
    add(t, "short-key-store", Bytes{0x03} + record + Bytes(200, 0x01));
    add(t, "longer-than-items", Bytes{0x13} + record + keys + fill(3625, 4));
}

// ---- LE host: received blocks ----

void le_hci_recv_seeds() {
    const std::string t = "fuzz_le_hci_recv";
    // One received block: read offset, length, H4 bytes.
    auto blk = [](const Bytes &h4, uint8_t offset = 0) { return Bytes{offset} + le16(unsigned(h4.size())) + h4; };
    auto ev = [](uint8_t code, const Bytes &p) { return Bytes{0x04, code, uint8_t(p.size())} + p; };
    auto le_ev = [&](uint8_t sub, const Bytes &p) { return ev(0x3E, Bytes{sub} + p); };
    const Bytes cc_scan = ev(0x0E, Bytes{1} + le16(0x200B) + Bytes{0});
    const Bytes cs_features = ev(0x0F, Bytes{0, 1} + le16(0x2016));
    const Bytes features = le_ev(0x04, Bytes{0} + le16(0x40) + fill(8, 1));
    add(t, "completions", blk(cc_scan) + blk(cs_features) + blk(features));
    add(t, "le-sub-events",
        blk(le_ev(0x02, Bytes{1, 0, 1} + fill(6, 2) + Bytes{3, 2, 1, 6, 0xC4})) +
            blk(le_ev(0x0A,
                      Bytes{0} + le16(0x40) + Bytes{1, 1} + fill(18, 3) + le16(24) + le16(0) + le16(72) + Bytes{5})) +
            blk(le_ev(0x0B, Bytes{2} + fill(32, 4))) + blk(le_ev(0x70, Bytes{0, 1, 2})) + blk(le_ev(0x15, Bytes{1})));
    add(t, "rows",
        blk(ev(0x0E, Bytes{1} + le16(0x1002) + Bytes{0} + Bytes(64, 0))) + blk(ev(0x10, Bytes{1})) +
            blk(Bytes{0x04, 0xFF, 0x02, 0x01, 0xC7}) + blk(ev(0x0E, Bytes{1} + le16(0x0C03) + Bytes{0})));
    add(t, "acl-and-odd-blocks",
        blk(Bytes{0x02} + le16(0x2040) + le16(21) + le16(17) + le16(6) + Bytes{0x06} + fill(16, 5)) +
            blk(Bytes{0x02} + le16(0x1040) + le16(3) + Bytes{1, 2, 3}) + blk(Bytes{0x07, 1, 2}) +
            blk(cc_scan, uint8_t(cc_scan.size())) + blk(Bytes{0x04, 0x0E, 0x09, 1}));
    dict(t, {{"event", Bytes{0x04}},
             {"acl", Bytes{0x02}},
             {"command-complete", Bytes{0x04, 0x0E}},
             {"command-status", Bytes{0x04, 0x0F, 0x04}},
             {"le-meta", Bytes{0x04, 0x3E}},
             {"vendor", Bytes{0x04, 0xFF, 0x02, 0x01, 0xC7}},
             {"scan-parameters", le16(0x200B)},
             {"remote-features", le16(0x2016)},
             {"smp-cid", le16(6)}});
}

// ---- LE host: GAP ----

// Inputs of fuzz_le_gap: records {u8 kind; u16 length; bytes}; kind 0 a
// received block, 1-7 GAP requests (execute, vendor, transport register and
// unregister, indication register and unregister, reset).
void le_gap_seeds() {
    const std::string t = "fuzz_le_gap";
    auto rec = [](uint8_t kind, const Bytes &b) { return Bytes{kind} + le16(unsigned(b.size())) + b; };
    auto ev = [&](uint8_t code, const Bytes &p) { return rec(0, Bytes{0x04, code, uint8_t(p.size())} + p); };
    auto complete = [&](unsigned op, const Bytes &ret) { return ev(0x0E, Bytes{1} + le16(op) + ret); };
    auto status = [&](unsigned op, uint8_t st) { return ev(0x0F, Bytes{st, 1} + le16(op)); };
    const Bytes addr = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    add(t, "completions",
        complete(0x200B, {0}) + status(0xFC32, 0) + ev(0xFF, Bytes{0x03, 1, 2, 3}) + complete(0xFC33, {0xAA, 0xBB}) +
            complete(0x1009, Bytes{0} + addr));
    add(t, "vendor-events",
        ev(0xFF, Bytes{0x01, 0xC7}) + rec(0, Bytes{0x04, 0xFF, 0x01, 0xC7}) + ev(0xFF, Bytes{0x09, 0x01}) +
            ev(0xFF, {}) + status(0xFC32, 0) + ev(0xFF, Bytes{0x20, 5}));
    add(t, "requests",
        rec(1, le16(0x1009) + Bytes{0, 0x38}) + rec(2, Bytes{0x0D, 0x34, 0xFC, 9, 8}) + rec(5, Bytes{64}) +
            rec(6, Bytes{0xFF}) + rec(7, {}) + complete(0x0C03, {0}) + rec(4, {}) + rec(3, {}) +
            complete(0x1009, Bytes{0, 1}) + rec(1, le16(0x2001) + Bytes{8, 0, 1, 2, 3, 4}));
    add(t, "errors",
        status(0x200B, 0x0C) + ev(0x10, Bytes{0x01}) + complete(0xFC33, {}) + status(0xFC32, 0x01) +
            ev(0x0E, Bytes{1}));
    // Links: a peer's connection, encryption, disconnection, for known and
    // unknown handles, with the link requests between them.
    const Bytes peer9 = addr + Bytes{0x00, 0x01, 0x01};
    auto conn = [&](uint8_t st, uint16_t h) {
        return ev(0x3E, Bytes{0x01, st} + le16(h) + Bytes{0x01, 0x00} + addr + Bytes{0x28, 0, 0, 0, 0xF4, 1, 0});
    };
    add(t, "links",
        conn(0, 0x40) + ev(0x08, Bytes{0, 0x40, 0, 1}) + ev(0x08, Bytes{0x06, 0x41, 0, 1}) + rec(9, peer9) +
            rec(8, peer9) + rec(8, addr + Bytes{0x00, 0x02, 0x01}) + rec(15, le16(0x03C1)) +
            rec(14, Bytes{'a', 'b', 0}) + rec(10, le16(0x40)) + rec(11, le16(0x41)) +
            ev(0x05, Bytes{0, 0x40, 0, 0x13}) + ev(0x05, Bytes{0, 0x77, 0, 0x13}) + conn(0x3E, 0x42));
    add(t, "appearance",
        rec(12, addr + Bytes{0, 1}) + rec(13, Bytes{6} + Bytes(14, 0) + le16(0x0240)) +
            rec(13, Bytes{8} + Bytes(10, 0) + Bytes{0xED, 0}) + rec(12, addr + Bytes{0, 1}) + rec(13, Bytes{6, 1}) +
            rec(13, Bytes{8}) + rec(12, addr + Bytes{0, 0}));
    dict(t, {{"event", Bytes{0x00, 0x03, 0x00, 0x04}},
             {"le-conn-complete", Bytes{0x04, 0x3E, 0x13, 0x01}},
             {"encryption-change", Bytes{0x04, 0x08, 0x04}},
             {"disconnection", Bytes{0x04, 0x05, 0x04}},
             {"command-complete", Bytes{0x04, 0x0E}},
             {"command-status", Bytes{0x04, 0x0F, 0x04}},
             {"vendor", Bytes{0x04, 0xFF}},
             {"dfr", Bytes{0x04, 0xFF, 0x02, 0x01, 0xC7}},
             {"vendor-opcode", le16(0xFC32)},
             {"read-bd-addr", Bytes{0x09, 0x10, 0x00, 0x38}}});
}

// ---- LE host: packet sequences ----

// Inputs of fuzz_le_packet_sequence: the flags byte, then records
// {u16 length; bytes}. Controller packets carry their H4 type; the other
// kinds are the application's commands (0x10, vendor 0x16), time passing
// (0x11), the transport going and coming back (0x12, 0x13), a second start
// (0x14) and a block read from an offset (0x15).
class LeSequence {
 public:
    explicit LeSequence(uint8_t flags) : bytes_{flags} {}
    LeSequence &rec(const Bytes &r) {
        bytes_ = bytes_ + le16(unsigned(r.size())) + r;
        return *this;
    }
    LeSequence &event(uint8_t code, const Bytes &p) { return rec(Bytes{0x04, code, uint8_t(p.size())} + p); }
    LeSequence &le_event(uint8_t sub, const Bytes &p) { return event(0x3E, Bytes{sub} + p); }
    LeSequence &complete(unsigned opcode, const Bytes &ret, uint8_t credits = 1) {
        return event(0x0E, Bytes{credits} + le16(opcode) + ret);
    }
    LeSequence &status(unsigned opcode, uint8_t st = 0, uint8_t credits = 1) {
        return event(0x0F, Bytes{st, credits} + le16(opcode));
    }
    // A command of owner 1-3 (0: none); index 0 completes by Command Complete.
    LeSequence &command(uint8_t owner, unsigned opcode, const Bytes &params = {}, uint8_t index = 0) {
        return rec(Bytes{0x10, owner, index} + le16(opcode) + params);
    }
    LeSequence &vendor(uint8_t owner, unsigned opcode, const Bytes &params, uint8_t index) {
        return rec(Bytes{0x16, owner, index} + le16(opcode) + params);
    }
    LeSequence &time_passes() { return rec({0x11}); }
    // The start answered by the records: the fixed controller's answers,
    // with some of them replaced (an empty replacement: no answer, and the
    // rest of the start is not answered either).
    LeSequence &start(const std::map<unsigned, Bytes> &replaced = {}, uint8_t credits = 1) {
        for (const le_fuzz::StartCommand &c : le_fuzz::start_commands()) {
            auto it = replaced.find(c.opcode);
            if (it != replaced.end() && it->second.empty()) return *this;
            complete(c.opcode, it != replaced.end() ? it->second : le_fuzz::start_answer(c.opcode), credits);
        }
        return *this;
    }
    const Bytes &bytes() const { return bytes_; }

 private:
    Bytes bytes_;
};

void le_packet_sequence_seeds() {
    const std::string t = "fuzz_le_packet_sequence";
    constexpr uint8_t kStarted = 0x01, kAnswerAll = 0x02, kCredits2 = 0x04;
    const Bytes disconnect40 = Bytes{0x40, 0x00, 0x13}, disconnect41 = Bytes{0x41, 0x00, 0x13};
    add(t, "start-only", LeSequence(kStarted).bytes());
    add(t, "start-answered-by-records", LeSequence(0).start().bytes());
    add(t, "everything-answered",
        LeSequence(kStarted | kAnswerAll | kCredits2)
            .command(1, 0x200B, fill(7, 1))
            .command(2, 0x2016, {0x40, 0x00}, 0x44)
            .le_event(0x04, Bytes{0} + le16(0x40) + fill(8, 2))
            .command(0, 0x0406, disconnect40, 0x04)
            .event(0x05, Bytes{0} + le16(0x40) + Bytes{0x16})
            .bytes());
    // Two owners' Disconnects, the first answered: the second silent and
    // timed out (the first completes after the time-out), or a second
    // Command Status for the opcode that fails the second.
    auto two_disconnects = [&](LeSequence s) {
        return s.command(1, 0x0406, disconnect40, 0x04).command(2, 0x0406, disconnect41, 0x04).status(0x0406, 0, 2);
    };
    add(t, "two-disconnects-second-times-out",
        two_disconnects(LeSequence(kStarted | kCredits2))
            .time_passes()
            .event(0x05, Bytes{0} + le16(0x40) + Bytes{0x16})
            .time_passes()
            .bytes());
    add(t, "two-disconnects-second-status-fails",
        two_disconnects(LeSequence(kStarted | kCredits2))
            .status(0x0406, 0x0C, 2)
            .event(0x05, Bytes{0} + le16(0x40) + Bytes{0x16})
            .bytes());
    // Many time-outs in a row: every timer that expires is given back.
    LeSequence timeouts(kStarted);
    for (unsigned i = 0; i < 20; ++i) timeouts.command(1, 0x2005, fill(6, uint8_t(i))).time_passes();
    add(t, "twenty-timeouts", timeouts.bytes());
    // A start whose required commands answer success without their values.
    add(t, "start-short-answers", LeSequence(0).start({{0x1002, {0x00, 0xFF, 0xFF}}, {0x1009, {0x00, 0x01}}}).bytes());
    add(t, "start-short-features", LeSequence(0).start({{0x1003, {0x00, 0xFF}}, {0x2003, {0x00}}}).bytes());
    add(t, "start-short-buffers", LeSequence(0).start({{0x2002, {0x00, 0xFB}}}).bytes());
    // A Hardware Error, and the controller record's removal, during the start.
    add(t, "start-hardware-error",
        LeSequence(0).start({{0x201C, {}}}).event(0x10, {0x01}).complete(0x201C, {0x00}).bytes());
    add(t, "start-transport-gone", LeSequence(0).start({{0x2018, {}}}).rec({0x12}).rec({0x13}).rec({0x14}).bytes());
    add(t, "start-silent", LeSequence(0).time_passes().time_passes().bytes());
    // Credits 2; 0x2006 silent; 0x200B answered with 0 credits; 0x2006
    // times out; a posted 0x2005 must still go.
    add(t, "zero-credits-then-timeout",
        LeSequence(kStarted | kCredits2)
            .command(1, 0x2006, fill(15, 3))
            .command(1, 0x200B, fill(7, 4))
            .complete(0x200B, {0x00}, 0)
            .time_passes()
            .command(1, 0x2005, fill(6, 5))
            .complete(0x2005, {0x00})
            .bytes());
    // Credits given back by a Command Complete that answers no command.
    add(t, "zero-credits-then-nop",
        LeSequence(kStarted)
            .command(1, 0x200B, fill(7, 4))
            .complete(0x200B, {0x00}, 0)
            .command(1, 0x2005, fill(6, 5))
            .event(0x0E, Bytes{1, 0x00, 0x00})
            .complete(0x2005, {0x00})
            .bytes());
    // A vendor command that fails, and its vendor event.
    add(t, "vendor-command-fails",
        LeSequence(kStarted)
            .vendor(1, 0xFC01, {0x01, 0x02}, 0x0D)
            .complete(0xFC01, {0x0C})
            .vendor(2, 0xFDB1, {0x03}, 0xB0)
            .event(0xFF, {0x01, 0x02})
            .bytes());
    // Vendor events that answer no command while three commands wait for
    // the credit in use: they give no credit back.
    add(t, "unsolicited-vendor-events",
        LeSequence(kStarted)
            .command(1, 0x2006, Bytes{0x03, 0x0A, 0x11, 0x18, 0x1F, 0x26, 0x2D, 0x34, 0x3B, 0x42, 0x49, 0x50, 0x57,
                                      0x5E, 0x65})
            .command(1, 0x200B, Bytes{0x04, 0x0B, 0x12, 0x19, 0x20, 0x27, 0x2E})
            .command(1, 0x2005, Bytes{0x05, 0x0C, 0x13, 0x1A, 0x21, 0x28})
            .event(0xFF, {0x01, 0xC7})
            .event(0xFF, {0x01, 0xC7})
            .complete(0x2006, {0x00})
            .bytes());
    // The LE Scan Timeout event as the Core sends it: no parameters.
    add(t, "scan-timeout",
        LeSequence(kStarted).le_event(0x11, {}).le_event(0x11, {0x00}).bytes());
    // LE Read Remote Features on two handles for two owners: the answer for
    // 0x41 comes first.
    add(t, "remote-features-two-owners",
        LeSequence(kStarted | kCredits2)
            .command(1, 0x2016, {0x40, 0x00}, 0x44)
            .command(2, 0x2016, {0x41, 0x00}, 0x44)
            .status(0x2016, 0, 2)
            .status(0x2016, 0, 2)
            .le_event(0x04, Bytes{0} + le16(0x41) + fill(8, 6))
            .le_event(0x04, Bytes{0} + le16(0x40) + fill(8, 7))
            .bytes());
    // An empty block, one read past its data, and the Channel Selection
    // Algorithm sub-event.
    add(t, "odd-blocks",
        LeSequence(kStarted)
            .rec({0x15, 0x00})
            .rec({0x15, 0x05, 0x04, 0x0E})
            .le_event(0x14, Bytes{} + le16(0x40) + Bytes{0x01})
            .rec(Bytes{0x02} + le16(0x2040) + le16(4) + Bytes{1, 2, 3, 4})
            .bytes());
    dict(t, {{"event", Bytes{0x04}},
             {"command-complete", Bytes{0x04, 0x0E}},
             {"command-status", Bytes{0x04, 0x0F, 0x04}},
             {"le-meta", Bytes{0x04, 0x3E}},
             {"hardware-error", Bytes{0x04, 0x10, 0x01}},
             {"vendor-event", Bytes{0x04, 0xFF, 0x02, 0x01, 0xC7}},
             {"time-passes", Bytes{0x01, 0x00, 0x11}},
             {"command", Bytes{0x10, 0x01, 0x00}},
             {"disconnect", le16(0x0406)},
             {"remote-features", le16(0x2016)},
             {"zero-credits", Bytes{0x04, 0x0E, 0x04, 0x00}}});
}

// ---- LE host: links and ACL data ----

// Inputs of fuzz_le_acl: the flags byte (bit 0 flow control, bits 1-2 the
// LE buffer length, bits 3-5 the count minus 1), then records {u16 length;
// bytes}: controller packets with their H4 type, references (0x20-0x22),
// frames to send (0x23), time passing (0x24) and hci_disconnect (0x25).
class LeAclSequence {
 public:
    explicit LeAclSequence(uint8_t flags) : bytes_{flags} {}
    LeAclSequence &rec(const Bytes &b) {
        bytes_ = bytes_ + le16(unsigned(b.size())) + b;
        return *this;
    }
    LeAclSequence &r(const Bytes &b) { return rec(b); }
    LeAclSequence &event(uint8_t code, const Bytes &p) { return rec(Bytes{0x04, code, uint8_t(p.size())} + p); }
    LeAclSequence &le_event(uint8_t sub, const Bytes &p) { return event(0x3E, Bytes{sub} + p); }
    LeAclSequence &complete(unsigned opcode, const Bytes &ret) { return event(0x0E, Bytes{1} + le16(opcode) + ret); }
    LeAclSequence &status(unsigned opcode) { return event(0x0F, Bytes{0, 1} + le16(opcode)); }
    const Bytes &bytes() const { return bytes_; }
    LeAclSequence &connected(uint16_t handle, uint8_t role, uint8_t peer) {
        le_event(0x01, Bytes{0} + le16(handle) + Bytes{role, 0, 0x10, 0x20, 0x30, 0x40, 0x50, uint8_t(0x60 + peer)} +
                           le16(0x28) + le16(0) + le16(0x1F4) + Bytes{0});
        return *this;
    }
    LeAclSequence &acl(uint16_t handle, uint8_t boundary, const Bytes &data) {
        rec(Bytes{0x02} + le16(unsigned(handle | (boundary << 12))) + le16(unsigned(data.size())) + data);
        return *this;
    }
    LeAclSequence &send(uint8_t handle_index, uint8_t cls, uint8_t tag, bool report, unsigned n) {
        rec(Bytes{0x23, handle_index, cls, tag, uint8_t(report ? 1 : 0)} + le16(n));
        return *this;
    }
    LeAclSequence &completed(uint16_t handle, uint16_t n) {
        event(0x13, Bytes{1} + le16(handle) + le16(n));
        return *this;
    }

 private:
    Bytes bytes_;
};

void le_acl_seeds() {
    const std::string t = "fuzz_le_acl";
    constexpr uint8_t kFc = 0x01, kLen27 = 0x00, kLen251 = 0x04, kCount3 = 0x10, kCount8 = 0x38;
    for (uint8_t fc : {uint8_t(0), kFc}) {
        const std::string suffix = fc ? "-flow-control" : "";
        add(t, "two-links-data-both-ways" + suffix,
            LeAclSequence(uint8_t(fc | kLen27 | kCount3))
                .r({0x20, 0})
                .status(0x200D)
                .connected(0x40, 0, 0)
                .connected(0x41, 1, 1)
                .send(0, 0, 1, true, 100)
                .send(1, 2, 2, false, 60)
                .completed(0x40, 2)
                .completed(0x41, 3)
                .acl(0x40, 2, Bytes{10, 0, 4, 0, 1, 2, 3})
                .acl(0x40, 1, Bytes{4, 5, 6, 7, 8, 9, 10})
                .acl(0x41, 2, Bytes{2, 0, 4, 0, 7, 7})
                .bytes());
        add(t, "held-before-connection-then-released" + suffix,
            LeAclSequence(uint8_t(fc | kLen251 | kCount8))
                .acl(0x40, 2, Bytes{3, 0, 4, 0, 1, 2, 3})
                .acl(0x40, 2, Bytes{1, 0, 4, 0})
                .connected(0x40, 1, 2)
                .r({0x20, 2})
                .r({0x21, 2})
                .r({0x24})
                .status(0x0406)
                .event(0x05, Bytes{0} + le16(0x40) + Bytes{0x13})
                .bytes());
    }
    add(t, "cancel-and-drops",
        LeAclSequence(kCount3)
            .r({0x20, 3})
            .r({0x21, 3})
            .complete(0x200E, {0})
            .le_event(0x01, Bytes{0x02} + Bytes(17, 0))
            .connected(0x000, 1, 1)
            .acl(0x000, 1, Bytes{1, 2})
            .acl(0x000, 2, Bytes{9, 0, 0x40, 0, 1})
            .completed(0x000, 9)
            .r({0x25, 2})
            .bytes());
    dict(t, {{"acl", Bytes{0x02}},
             {"event", Bytes{0x04}},
             {"le-connection-complete", Bytes{0x04, 0x3E, 0x13, 0x01, 0x00}},
             {"completed-packets", Bytes{0x04, 0x13, 0x05, 0x01}},
             {"disconnection-complete", Bytes{0x04, 0x05, 0x04, 0x00}},
             {"send", Bytes{0x23}},
             {"time-passes", Bytes{0x01, 0x00, 0x24}}});
}

// ---- runtime and bounds-checked library ----

void runtime_seeds() {
    {
        const std::string t = "runtime_fuzz_p256_peer_key";
        // The generator point, least significant byte first.
        const Bytes gx = {0x96, 0xC2, 0x98, 0xD8, 0x45, 0x39, 0xA1, 0xF4, 0xA0, 0x33, 0xEB,
                          0x2D, 0x81, 0x7D, 0x03, 0x77, 0xF2, 0x40, 0xA4, 0x63, 0xE5, 0xE6,
                          0xBC, 0xF8, 0x47, 0x42, 0x2C, 0xE1, 0xF2, 0xD1, 0x17, 0x6B};
        const Bytes gy = {0xF5, 0x51, 0xBF, 0x37, 0x68, 0x40, 0xB6, 0xCB, 0xCE, 0x5E, 0x31,
                          0x6B, 0x57, 0x33, 0xCE, 0x2B, 0x16, 0x9E, 0x0F, 0x7C, 0x4A, 0xEB,
                          0xE7, 0x8E, 0x9B, 0x7F, 0x1A, 0xFE, 0xE2, 0x42, 0xE3, 0x4F};
        add(t, "generator-point", Bytes{0} + gx + gy);
        add(t, "scalar-two", Bytes{1, 2});
        add(t, "scalar-flipped-bit", Bytes{0x2B} + fill(32, 5));
        add(t, "zero-coordinate", Bytes{0} + Bytes(32, 0) + gy);
    }
    {
        const std::string t = "runtime_fuzz_text_utils";
        add(t, "ascii", Bytes{16} + str("hello, world"));
        add(t, "utf8-cut", Bytes{6} + str("h\xC3\xA9llo \xE2\x82\xAC\xF0\x9F\x98\x80"));
        add(t, "u64-max", Bytes{39} + str("18446744073709551615"));
        add(t, "u64-overflow", Bytes{3} + str("18446744073709551616x"));
    }
    {
        const std::string t = "boundscheck_fuzz_sscanf";
        add(t, "hex-pairs", Bytes{0} + str("-0a1B-2c3d-4e5F"));
        add(t, "integers", Bytes{1} + str("-12 34 ff 0x1f 017"));
        add(t, "wide-integers", Bytes{2} + str("-9223372036854775808 18446744073709551615 ff -1 255 7"));
        add(t, "strings-and-set", Bytes{0x73} + str("word x abc123"));
        add(t, "floats", Bytes{4} + str("1.5 -2.5e3 1e400 nan inf"));
        add(t, "widths", Bytes{5} + str("abcdefgh 42 wide"));
        add(t, "scan-set-negated", Bytes{6} + str("abcdefghijk,12%"));
        add(t, "sizes", Bytes{7} + str("12 ff 0x1234 99 -3"));
        add(t, "wide-chars", Bytes{8} + str("abc-de-f"));
        add(t, "skips", Bytes{9} + str("  \t12x3.5 %"));
    }
    {
        // FuzzedDataProvider takes integers from the end: the last byte picks
        // the format.
        const std::string t = "boundscheck_fuzz_sprintf";
        for (uint8_t which = 0; which < 8; ++which) {
            add(t, "format-" + std::to_string(which),
                str("a string\\with, some text") + fill(40, which) + Bytes{which});
        }
    }
}

// ---- AT engine and console server ----

void at_seeds() {
    {
        const std::string t = "at_fuzz_engine";
        auto chunk = [](const std::string &s) { return Bytes{uint8_t(s.size())} + str(s); };
        add(t, "exec-and-forms",
            chunk("AT+TEXEC\r\n") + chunk("AT+TFORMS=1\r\n") + chunk("AT+TFORMS?\r\n") + chunk("AT+TFORMS=?\r\n"));
        add(t, "typed-arguments",
            chunk("AT+TINT=-5,9\r\n") + chunk("AT+TSTR=\"abc\",Keep,ON\r\n") + chunk("AT+TBITS=101,11,100\r\n") +
                chunk("AT+THEX=2,0a0b,0102\r\n"));
        add(t, "combined-and-split", chunk("AT+TEXEC;+TSECOND") + chunk("\r\n") + chunk("at+tdup\r\n"));
        add(t, "noise-and-overflow", chunk("xxA") + chunk("T+TFAIL\r\n") + Bytes{0} + fill(200, 0x41));
    }
    {
        const std::string t = "at_fuzz_queue";
        add(t, "at-line", str("AT+TEXEC\n"));
        add(t, "hex-text", str("0x0A0b"));
        add(t, "words", str("start  two three\n"));
        add(t, "unterminated", fill(3040, 0x41));
    }
    {
        const std::string t = "at_fuzz_server_loop";
        auto rec = [](const Bytes &b) { return le16(unsigned(b.size())) + b; };
        auto line = [&](const std::string &s) { return rec(str(s) + Bytes{0}); };
        add(t, "at-lines", line("AT+TEXEC\n") + line("AT+TINT=3\n") + line("AT+TFORMS=?\n") + line("AT+NOPE\n"));
        add(t, "words-and-handshake",
            line("hello  world \n") + line("start\n") + line("START again\n") + line("\n") + line(""));
        add(t, "quit-then-more", line("AT+TEXEC\n") + line("quitting\n") + line("AT+TSECOND\n"));
        add(t, "odd-records",
            rec({}) + rec(fill(3040, 0x41)) + rec(fill(5000, 0x42)) + rec(str("AT+TEXEC")) +
                rec(str("AT+") + Bytes{0} + str("hidden\n")));
        dict(t, {{"at", str("AT+")},
                 {"quit", str("Quit")},
                 {"start", str("start")},
                 {"texec", str("TEXEC")},
                 {"tforms", str("TFORMS")},
                 {"tint", str("TINT")},
                 {"tstr", str("TSTR")},
                 {"thex", str("THEX")},
                 {"taddr", str("TADDR")},
                 {"crlf", str("\r\n")}});
    }
    const std::vector<std::pair<std::string, Bytes>> at_words = {
        {"at", str("AT+")},      {"set", str("=")},         {"query", str("?")},     {"test", str("=?")},
        {"texec", str("TEXEC")}, {"tforms", str("TFORMS")}, {"tint", str("TINT")},   {"tstr", str("TSTR")},
        {"tbits", str("TBITS")}, {"thex", str("THEX")},     {"taddr", str("TADDR")}, {"todd", str("TODD")},
        {"tout", str("TOUT")},   {"tdup", str("TDUP")},     {"crlf", str("\r\n")},   {"quote", str("\"")},
        {"hex", str("0x")},      {"semicolon", str(";")},
    };
    dict("at_fuzz_engine", at_words);
}

bool write_all(const std::string &root) {
    for (const auto &[path, content] : g_files) {
        const std::string full = root + "/" + path;
        const size_t slash = full.rfind('/');
        mkdir(full.substr(0, slash).c_str(), 0755);
        std::ofstream out(full, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(content.data()), std::streamsize(content.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", full.c_str());
            return false;
        }
    }
    return true;
}

bool check_all(const std::string &root) {
    bool same = true;
    for (const auto &[path, content] : g_files) {
        std::ifstream in(root + "/" + path, std::ios::binary);
        const Bytes have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "missing: %s\n", path.c_str());
            same = false;
        } else if (have != content) {
            std::fprintf(stderr, "differs from make_fuzz_seeds: %s\n", path.c_str());
            same = false;
        }
    }
    return same;
}

}  // namespace

namespace {

// The kernel module's receive hook: u16 handle, u8 link state (bit 0 up),
// then packets, each a u16 length and its bytes.
void quorlan_rx_seeds() {
    const std::string t = "zelk_kmod_fuzz_quorlan_rx";
    auto pkt = [](const Bytes &p) { return le16(unsigned(p.size())) + p; };
    auto acb = [](unsigned handle, unsigned flag, const Bytes &payload) {
        return Bytes{0xA3, uint8_t(handle), uint8_t(((handle >> 8) & 0x0F) | (flag << 4))} +
               le16(unsigned(payload.size())) + payload;
    };
    auto rec = [](unsigned type, const Bytes &body) { return le16(type) + le16(unsigned(body.size())) + body; };
    const Bytes link = le16(0x012) + Bytes{1};
    add(t, "frame-and-control", link + pkt(acb(0x012, 0, rec(1, fill(60, 1)) + rec(2, Bytes{0xE2, 0x00, 0x05}))));
    add(t, "fragments",
        link + pkt(acb(0x012, 1, rec(1, fill(100, 2)))) + pkt(acb(0x012, 2, fill(40, 3))) +
            pkt(acb(0x012, 3, fill(20, 4))));
    add(t, "completion", link + pkt(Bytes{0xA2, 0x09, 0x00, 0x03, 0x00, 0x12, 0x00, 0x02}));
    add(t, "short-records", link + pkt(acb(0x012, 0, rec(1, fill(10, 5)) + rec(2, Bytes{0xE1}) + le16(1) + le16(90))));
    add(t, "link-down", le16(0x012) + Bytes{0} + pkt(acb(0x012, 0, rec(1, fill(20, 6)))));
    dict(t, {{"acb", Bytes{0xA3, 0x12}}, {"completion", Bytes{0xA2, 0x09, 0x00}}, {"rec_data", le16(1)},
             {"rec_ctrl", le16(2)}, {"switch_req", Bytes{0xE1, 0x00}}, {"switch_rsp", Bytes{0xE2, 0x00}}});
}

}  // namespace

// ---- LE host: addresses and device lists ----

// Inputs of fuzz_le_addr: the flags byte (bits 0-2 accept-list size, bits
// 3-5 resolving-list size), then records {u16 length; kind; bytes}: bonded
// records (0x01), addresses (0x02), RPAs of a record (0x03), list operations
// (0x10-0x15), link features (0x16), own addresses (0x20), time (0x24) and
// controller packets (0x30 + H4 packet).
class LeAddrSequence {
 public:
    explicit LeAddrSequence(uint8_t flags) : bytes_{flags} {}
    LeAddrSequence &r(const Bytes &b) {
        bytes_ = bytes_ + le16(unsigned(b.size())) + b;
        return *this;
    }
    static Bytes addr(uint8_t first, uint8_t last, uint8_t type) { return Bytes{first, 0x22, 0x33, 0x44, 0x55, last, type}; }
    LeAddrSequence &complete(unsigned opcode, uint8_t status) {
        return r(Bytes{0x30, 0x04, 0x0E, 4, 1} + le16(opcode) + Bytes{status});
    }
    const Bytes &bytes() const { return bytes_; }

 private:
    Bytes bytes_;
};

void le_addr_seeds() {
    const std::string t = "fuzz_le_addr";
    using S = LeAddrSequence;
    const Bytes irk = fill(16, 0x31);
    add(t, "bonded-and-resolved",
        S(0x12)
            .r(Bytes{0x01} + S::addr(0xA1, 0x66, 0) + irk)
            .r(Bytes{0x01} + S::addr(0xB1, 0xD6, 1) + fill(16, 0x07))
            .r(Bytes{0x03, 0, 0x94, 0x81, 0x70})
            .r(Bytes{0x03, 1, 0x11, 0x22, 0x33})
            .r(Bytes{0x02} + S::addr(0xA1, 0x66, 2))
            .r(Bytes{0x02} + S::addr(0x01, 0x45, 1))
            .bytes());
    add(t, "accept-list-full-and-refused",
        S(0x02)
            .r(Bytes{0x10} + S::addr(1, 0x66, 0))
            .r(Bytes{0x10} + S::addr(2, 0xC6, 3))
            .r(Bytes{0x10} + S::addr(3, 0x66, 0))
            .complete(0x2011, 0x0C)
            .complete(0x2012, 0x00)
            .complete(0x2011, 0x07)
            .r(Bytes{0x11} + S::addr(2, 0xC6, 1))
            .r(Bytes{0x12, 0})
            .bytes());
    add(t, "resolving-list-with-a-link",
        S(0x11)
            .r(Bytes{0x30, 0x04, 0x3E, 19, 0x01, 0, 0x40, 0x00, 1, 0, 0x71, 0x22, 0x33, 0x44, 0x55, 0x66, 0x28, 0, 0, 0,
                     0xF4, 0x01, 0})
            .r(Bytes{0x16, 0x40})
            .r(Bytes{0x13, 0x71, 0x22, 0x33, 0x44, 0x55, 0x66, 0} + irk)
            .complete(0x202D, 0)
            .complete(0x2027, 0x07)
            .r(Bytes{0x14, 0x71, 0x22, 0x33, 0x44, 0x55, 0x66, 0})
            .r(Bytes{0x15, 1})
            .bytes());
    add(t, "own-addresses-and-timers",
        S(0x09)
            .r(Bytes{0x20, 1, 0, 0})
            .r(Bytes{0x20, 3, 0, 1})
            .r(Bytes{0x20, 2, 1, 0})
            .r(Bytes{0x20, 2, 2, 0})
            .r(Bytes{0x24})
            .complete(0x2005, 0)
            .bytes());
    dict(t, {{"add-accept", Bytes{0x11, 0x20}},
             {"add-resolving", Bytes{0x27, 0x20}},
             {"resolution", Bytes{0x2D, 0x20}},
             {"random-address", Bytes{0x05, 0x20}},
             {"complete", Bytes{0x30, 0x04, 0x0E, 0x04, 0x01}}});
}

// ---- LE host: the arbiter and LE events ----

// Inputs of fuzz_le_sequence: the flags byte (bit 0 LE Extended Advertising,
// bit 1 sparse LE states), then records as fuzz_le_acl's: controller
// packets, requests (0x10 advertise, 0x11 scan, 0x12 and 0x13 the extended
// forms), references (0x20, 0x21), time (0x24), hci_disconnect (0x25) and
// "answer every sent command" (0x30 status).
void le_sequence_seeds() {
    const std::string t = "fuzz_le_sequence";
    const Bytes report_a = Bytes{0, 0, 1, 2, 3, 4, 5, 6, 3, 2, 1, 6, 0xC4};
    const Bytes report_b = Bytes{4, 1, 7, 8, 9, 10, 11, 0xC0, 0, 0xB0};
    for (uint8_t flags : {uint8_t(0), uint8_t(1)}) {
        const std::string suffix = flags != 0 ? "-extended" : "";
        add(t, "advertise-then-connect" + suffix,
            LeAclSequence(flags)
                .r({0x10, 1, 0, 0, 0, 0})
                .r({0x30, 0})
                .r({0x11, 1, 1, 0, 0})
                .r({0x30, 0})
                .r({0x20, 0})
                .r({0x30, 0})
                .r({0x30, 0})
                .connected(0x40, 0, 0)
                .r({0x30, 0})
                .bytes());
    }
    add(t, "two-report-event",
        LeAclSequence(0).r({0x11, 1, 1, 0, 0}).r({0x30, 0}).le_event(0x02, Bytes{2} + report_a + report_b).bytes());
    add(t, "truncated-report",
        LeAclSequence(0)
            .le_event(0x02, Bytes{2} + report_a + Bytes(report_b.begin(), report_b.begin() + 5))
            .le_event(0x02, Bytes{1, 1, 0, 1, 2, 3, 4, 5, 6, 0, 0xC4})
            .bytes());
    add(t, "refused-enable",
        LeAclSequence(2)
            .r({0x10, 1, 0, 0, 0, 0})
            .complete(0x2006, {0})
            .complete(0x200A, {0x0C})
            .r({0x11, 1, 1, 0, 0})
            .r({0x30, 0x0C})
            .r({0x24})
            .bytes());
}

int main(int argc, char **argv) {
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::fprintf(stderr, "usage: %s [--check] <tests/fuzz_corpus>\n", argv[0]);
        return 2;
    }
    sequence_seeds();
    reconnect_seeds();
    connection_end_seeds();
    acb_recv_seeds();
    tm_recv_seeds();
    sm_data_recv_seeds();
    sm_data_recv_state_seeds();
    adv_report_seeds();
    secu_general_seeds();
    store_seeds();
    le_hci_recv_seeds();
    le_packet_sequence_seeds();
    le_gap_seeds();
    le_acl_seeds();
    le_addr_seeds();
    le_sequence_seeds();
    runtime_seeds();
    at_seeds();
    quorlan_rx_seeds();
    const std::string root = argv[argc - 1];
    return (check ? check_all(root) : write_all(root)) ? 0 : 1;
}
