// The behaviour of the simulated LE controller: the answer an LE-only
// controller gives to every command of the legacy LE command set, and what
// the air does between controllers (advertising reports, connections, ACL
// relay, encryption). Everything here runs under the air's lock; packets go
// to the controllers' outgoing queues.
#include <algorithm>
#include <cstdio>

#include "data/byte_io.h"
#include "le_sim_ctrl.h"
#include "sle_sim_aes.h"
#include "sle_sim_packet.h"

namespace le::sim_ctrl {
namespace {

using sle::sim::Params;

// Turns host commands into state changes, one answer and the events that follow, for both ends
// where a link is concerned. command() wraps answer(), which finds the opcode in kCommands, checks
// the length and switches on it; answers leave through complete() or status(), events through
// emit_event(), which applies the host's masks. Scan and initiate commands just set state that
// advertising_event() reads later to send reports or call connect_locked(). A link is a pair of
// Link records naming each other, so changes to one end have to reach the other. acl_in() takes a
// buffer and delivered(), which takes the lock itself, gives it back.
enum class Form : uint8_t { kComplete, kStatus };

// A known command: its parameter length, how it is first answered, and its
// bit in the Supported_Commands bitmap (octet, bit; kNoBit: not listed).
struct CommandInfo {
    uint16_t opcode;
    // Matched exactly by answer(), neither shorter nor longer. Host Number Of Completed Packets is
    // handled before that check, so its 0 is not used.
    uint8_t len;
    // Also decides how a refusal travels: the fail lambda in answer() sends errors in this same
    // form.
    Form form;
    // Compared with kNoBit before it is used as an index into the 64-octet bitmap.
    uint8_t octet;
    uint8_t bit;
};
// Lies outside the octets 0 to 63 of the bitmap, so no listed command can have it as its octet.
constexpr uint8_t kNoBit = 0xFF;

// A row makes a command known and sets its bit for the host; the work is a case in answer(). A row
// without a case would be advertised and then answered with Unknown Command by the default branch.
// The order of rows does not matter, but an opcode listed twice would be found at its first row.
constexpr CommandInfo kCommands[] = {
    {op::kDisconnect, 3, Form::kStatus, 0, 5},
    {op::kReadRemoteVersion, 2, Form::kStatus, 2, 7},
    {op::kReadTxPowerLevel, 3, Form::kComplete, 10, 2},
    {op::kSetControllerToHostFlowControl, 1, Form::kComplete, 10, 5},
    {op::kHostBufferSize, 7, Form::kComplete, 10, 6},
    {op::kHostNumberOfCompletedPackets, 0, Form::kComplete, 10, 7},  // variable length, no answer
    {op::kReadRssi, 2, Form::kComplete, 15, 5},
    {op::kSetEventMask, 8, Form::kComplete, 5, 6},
    {op::kReset, 0, Form::kComplete, 5, 7},
    {op::kReadLocalVersion, 0, Form::kComplete, 14, 3},
    {op::kReadLocalCommands, 0, Form::kComplete, kNoBit, 0},
    {op::kReadLocalFeatures, 0, Form::kComplete, 14, 5},
    {op::kReadBdAddr, 0, Form::kComplete, 15, 1},
    {op::kLeSetEventMask, 8, Form::kComplete, 25, 0},
    {op::kLeReadBufferSize, 0, Form::kComplete, 25, 1},
    {op::kLeReadLocalFeatures, 0, Form::kComplete, 25, 2},
    {op::kLeSetRandomAddress, 6, Form::kComplete, 25, 4},
    {op::kLeSetAdvParams, 15, Form::kComplete, 25, 5},
    {op::kLeReadAdvTxPower, 0, Form::kComplete, 25, 6},
    {op::kLeSetAdvData, 32, Form::kComplete, 25, 7},
    {op::kLeSetScanRspData, 32, Form::kComplete, 26, 0},
    {op::kLeSetAdvEnable, 1, Form::kComplete, 26, 1},
    {op::kLeSetScanParams, 7, Form::kComplete, 26, 2},
    {op::kLeSetScanEnable, 2, Form::kComplete, 26, 3},
    {op::kLeCreateConnection, 25, Form::kStatus, 26, 4},
    {op::kLeCreateConnectionCancel, 0, Form::kComplete, 26, 5},
    {op::kLeReadAcceptListSize, 0, Form::kComplete, 26, 6},
    {op::kLeClearAcceptList, 0, Form::kComplete, 26, 7},
    {op::kLeAddToAcceptList, 7, Form::kComplete, 27, 0},
    {op::kLeRemoveFromAcceptList, 7, Form::kComplete, 27, 1},
    {op::kLeConnectionUpdate, 14, Form::kStatus, 27, 2},
    {op::kLeReadRemoteFeatures, 2, Form::kStatus, 27, 5},
    {op::kLeEncrypt, 32, Form::kComplete, 27, 6},
    {op::kLeRand, 0, Form::kComplete, 27, 7},
    {op::kLeEnableEncryption, 28, Form::kStatus, 28, 0},
    {op::kLeLtkReply, 18, Form::kComplete, 28, 1},
    {op::kLeLtkNegativeReply, 2, Form::kComplete, 28, 2},
    {op::kLeReadSupportedStates, 0, Form::kComplete, 28, 3},
    {op::kSetEventMaskPage2, 8, Form::kComplete, 22, 2},
    {op::kLeReadSuggestedDataLength, 0, Form::kComplete, 33, 7},
    {op::kLeWriteSuggestedDataLength, 4, Form::kComplete, 34, 0},
    {op::kLeAddToResolvingList, 39, Form::kComplete, 34, 3},
    {op::kLeRemoveFromResolvingList, 7, Form::kComplete, 34, 4},
    {op::kLeClearResolvingList, 0, Form::kComplete, 34, 5},
    {op::kLeReadResolvingListSize, 0, Form::kComplete, 34, 6},
    {op::kLeSetAddressResolution, 1, Form::kComplete, 35, 1},
    {op::kLeSetRpaTimeout, 2, Form::kComplete, 35, 2},
    {op::kLeSetPrivacyMode, 8, Form::kComplete, 39, 2},
    {op::kLeReadMaxDataLength, 0, Form::kComplete, 35, 3},
    {op::kLeReadPhy, 2, Form::kComplete, 35, 4},
    {op::kLeSetDefaultPhy, 3, Form::kComplete, 35, 5},
    {op::kLeReadMaxAdvDataLength, 0, Form::kComplete, 36, 6},
    {op::kLeReadNumAdvSets, 0, Form::kComplete, 36, 7},
    {op::kLeReadPeriodicListSize, 0, Form::kComplete, 38, 6},
};

// A linear search; the pointer is into the constant table and stays valid for the whole run. Null
// means the command is unknown.
const CommandInfo *find_command(uint16_t opcode) {
    for (const auto &c : kCommands)
        if (c.opcode == opcode) return &c;
    return nullptr;
}

// LMP features of an LE-only controller: BR/EDR Not Supported (bit 37) and
// LE Supported (Controller) (bit 38).
constexpr std::array<uint8_t, 8> kLmpFeatures{0, 0, 0, 0, 0x60, 0, 0, 0};
// The PHY bits the controller takes: LE 1M and LE 2M.
constexpr uint8_t kPhys = 0x03;
// The largest data length: 251 octets, 2120 us (251 octets on LE 1M).
constexpr uint16_t kMaxOctets = 251, kMaxTime = 2120;
// Every state and role combination of a single-link controller.

bool read_address(runtime::ByteReader &r, Address &a) { return r.bytes(a); }

// Connection parameters as LE Create Connection and LE Connection Update
// carry them: interval range, latency and supervision time-out, in range and
// the time-out long enough for the latency.
bool valid_connection(uint16_t min, uint16_t max, uint16_t latency, uint16_t timeout) {
    // Intervals count 1.25 ms, so 0x0006 to 0x0C80 is 7.5 ms to 4 s; latency is at most 499
    // skipped events.
    if (min < 0x0006 || max > 0x0C80 || min > max || latency > 0x01F3) return false;
    // The time-out counts 10 ms: 0x000A to 0x0C80 is 100 ms to 32 s.
    if (timeout < 0x000A || timeout > 0x0C80) return false;
    // The time-out must exceed twice the longest silence, (1 + latency) * max * 1.25 ms. Dividing
    // both sides by 2.5 ms leaves whole numbers. With max 40 (50 ms) and latency 4 the right side
    // is 200: a time-out of 50 gives 200 and is refused, 51 gives 204 and passes. The largest
    // product, 500 * 3200, fits easily in 32 bits.
    return uint32_t(timeout) * 4 > (1u + latency) * max;
}

// Checked before a Disconnect is accepted, because the reason goes unchanged into the peer's
// Disconnection Complete.
bool valid_disconnect_reason(uint8_t r) {
    return r == 0x05 || r == 0x13 || r == 0x14 || r == 0x15 || r == 0x1A || r == 0x29 || r == 0x3B;
}

}  // namespace

// Addresses, IRKs and prand are kept least significant byte first while AES works most significant
// first, hence the reversals on the way in and out. The two top bits of prand are the caller's
// duty: air_address() sets them to 01, nothing here does.
Address resolvable_address(const std::array<uint8_t, 16> &irk, const std::array<uint8_t, 3> &prand) {
    // e(IRK, padding || prand) in the standard byte order of AES.
    sle::sim::Block key{}, plain{};
    std::reverse_copy(irk.begin(), irk.end(), key.begin());
    // The first 13 bytes stay zero as padding; prand fills the last three, its most significant
    // byte first.
    plain[13] = prand[2];
    plain[14] = prand[1];
    plain[15] = prand[0];
    const sle::sim::Block hash = sle::sim::aes128_encrypt(key, plain);
    // The hash is the low 24 bits of the ciphertext, its last three bytes, turned round so that
    // hash[15] becomes the first byte of the address.
    return {hash[15], hash[14], hash[13], prand[0], prand[1], prand[2]};
}

// Rebuilds the address from the prand that addr itself carries, so the comparison is decided by
// the three hash bytes. It does not look at the top bits that mark a resolvable address; resolve()
// tests those first.
bool resolves(const std::array<uint8_t, 16> &irk, const Address &addr) {
    return resolvable_address(irk, {addr[3], addr[4], addr[5]}) == addr;
}

// Derived from kCommands, so what the host is told and what answer() looks up come from one table.
std::array<uint8_t, 64> supported_commands() {
    std::array<uint8_t, 64> bits{};
    // Reset, at octet 5 and bit 7, adds 0x80 to bits[5]. Read Local Commands has no bit, and its
    // octet of 255 would index far past the array without the test.
    for (const auto &c : kCommands)
        if (c.octet != kNoBit) bits[c.octet] |= uint8_t(1u << c.bit);
    return bits;
}

// Broader than the bitmap: Read Local Commands is known although supported_commands() has no bit
// for it.
bool known_command(uint16_t opcode) { return find_command(opcode) != nullptr; }

// ---- sending ------------------------------------------------------------------

bool Air::emit_event(Controller &c, uint8_t code, std::span<const uint8_t> params) {
    // Answers and completed-packet counts pass whatever the mask says, since the host's flow
    // control depends on them. A code above 64 has no bit in the mask and passes too.
    const bool maskable = code != evt::kCommandComplete && code != evt::kCommandStatus &&
                          code != evt::kNumberOfCompletedPackets && code >= 1 && code <= 64;
    // Event code n is bit n - 1. LE Meta, 0x3E, is bit 61; the default mask sets bits 0 to 44, so
    // LE events stay back until the host widens the mask.
    if (maskable && !(c.state_.event_mask >> (code - 1) & 1)) return false;
    Bytes raw = event(code, params);
    // False therefore means either that the mask held the event back or that event() built no
    // packet; in both cases nothing was queued.
    if (raw.empty()) return false;
    // Sender 0 marks a packet that completes nobody's ACL buffer when it is written.
    c.enqueue({std::move(raw), 0, 0});
    return true;
}

bool Air::emit_le(Controller &c, uint8_t subevent, std::span<const uint8_t> params) {
    // An LE event has two gates: this one, with subevent n at bit n - 1, and then the LE Meta bit
    // in emit_event(). The default LE mask 0x1F lets subevents 1 to 5 through.
    if (subevent == 0 || subevent > 64 || !(c.state_.le_event_mask >> (subevent - 1) & 1)) return false;
    Bytes all{subevent};
    all.insert(all.end(), params.begin(), params.end());
    return emit_event(c, evt::kLeMeta, all);
}

// The credits an answer grants; false when the answer is lost (faults).
bool Air::answer_credits(Controller &c, uint16_t opcode, uint8_t &credits) {
    // Both faults here fire once: the stored opcode goes back to 0 when used. The test against 0
    // keeps "no fault" from matching an opcode of 0x0000. If both name the same command, its first
    // answer is lost and its next one grants no credits.
    Settings::Faults &f = c.faults_;
    credits = c.settings_.credits;
    if (f.drop_answer != 0 && f.drop_answer == opcode) {
        f.drop_answer = 0;
        c.log("answer lost (fault)");
        // rec_mu_ guards the credit count and is taken inside the air's lock, in keeping with the
        // lock order.
        std::lock_guard lock(c.rec_mu_);
        c.credits_.lost();
        return false;
    }
    if (f.zero_credits != 0 && f.zero_credits == opcode) {
        f.zero_credits = 0;
        credits = 0;
    }
    return true;
}

// The values follow the status byte, so a command that returns a handle passes it here even with
// an error status.
void Air::complete(Controller &c, uint16_t opcode, uint8_t st, std::span<const uint8_t> values) {
    uint8_t credits = 0;
    if (answer_credits(c, opcode, credits)) c.enqueue({command_complete(credits, opcode, st, values), 0, 0});
}

void Air::status(Controller &c, uint16_t opcode, uint8_t st) {
    uint8_t credits = 0;
    if (answer_credits(c, opcode, credits)) c.enqueue({command_status(credits, opcode, st), 0, 0});
}

// ---- commands -----------------------------------------------------------------

void Air::command(Controller &c, const HostPacket &cmd) {
    // After a hardware error each command but Reset is swallowed: no answer, just a note in the
    // credit count that none will come. reset_locked() ends this by replacing the whole state.
    if (c.state_.failed && cmd.code != op::kReset) {
        std::lock_guard lock(c.rec_mu_);
        c.credits_.lost();
        return;
    }
    // The command is acted on and answered first, so its answer is queued ahead of the Hardware
    // Error event.
    answer(c, cmd);
    Settings::Faults &f = c.faults_;
    if (f.hardware_error != 0 && f.hardware_error == cmd.code) {
        f.hardware_error = 0;
        const uint8_t code[] = {f.hardware_error_code};
        emit_event(c, evt::kHardwareError, code);
        // Set even when the host's mask held the event back. It also comes after the answer, so
        // when the fault is placed on Reset itself the controller is left failed and needs a
        // second Reset.
        c.state_.failed = true;
    }
}

void Air::answer(Controller &c, const HostPacket &cmd) {
    const uint16_t opc = cmd.code;
    const CommandInfo *info = find_command(opc);
    char line[96];
    // An unknown opcode has no table row to name its form, so the settings choose between Command
    // Status and Command Complete.
    if (!info) {
        std::snprintf(line, sizeof line, "unknown command 0x%04x", opc);
        c.log(line);
        if (c.settings_.unknown_as_complete)
            complete(c, opc, status::kUnknownCommand);
        else
            status(c, opc, status::kUnknownCommand);
        return;
    }
    // Refuses in the form the table gives, so a refused Disconnect gets a Command Status and a
    // refused Set Advertising Parameters a Command Complete. Commands whose error answer also
    // carries the handle call complete() themselves.
    auto fail = [&](uint8_t st) {
        if (info->form == Form::kStatus)
            status(c, opc, st);
        else
            complete(c, opc, st);
    };
    // Whether the LE states allow advertising of a type (-1: none) beside
    // scanning of a type (-1: none) and the links this controller has.
    auto states_allow = [&c](const Controller::State &st, int adv, int scan) {
        // Bit n of the states is octet n / 8, bit n % 8: bit 35 is bit 3 of octet 4. The default
        // value sets bits 0 to 28.
        auto bit = [&c](int n) { return ((c.settings_.le_states[size_t(n) / 8] >> (n % 8)) & 1) != 0; };
        // Columns are connectable, scannable and non-connectable undirected advertising. The
        // directed types 1 and 4 have none (-1), which refuses them beside a scan or a link.
        auto column = [](int type) { return type == 0 ? 0 : type == 2 ? 1 : type == 3 ? 2 : -1; };
        // Advertising and scanning together need one combined bit and no link at all. Either of
        // them alone, without links, passes all the tests below unchecked.
        if (adv >= 0 && scan >= 0) {
            static constexpr int kActive[3] = {14, 13, 12}, kPassive[3] = {10, 9, 8};
            const int col = column(adv);
            if (!st.links.empty() || col < 0 || !bit(scan != 0 ? kActive[col] : kPassive[col])) return false;
        }
        // Every link has to allow the newcomer, so one central and one peripheral link need both
        // of their bits.
        for (const auto &[handle, link] : st.links) {
            const bool central = link.role == 0;
            if (adv >= 0 && scan < 0) {
                // With the default states, bits 35 and 38 are clear: connectable advertising
                // beside a link in either role is refused, while the scannable and non-connectable
                // kinds pass.
                static constexpr int kCentral[3] = {35, 19, 18}, kPeripheral[3] = {38, 21, 20};
                const int col = column(adv);
                if (col < 0 || !bit(central ? kCentral[col] : kPeripheral[col])) return false;
            }
            // Picks the bit by role and scan type: active scanning beside a central link is 25,
            // passive 24; beside a peripheral link they are 27 and 26.
            if (scan >= 0 && adv < 0 && !bit(central ? (scan != 0 ? 25 : 24) : (scan != 0 ? 27 : 26))) return false;
        }
        return true;
    };
    auto refuse_by_states = [&](auto &fail_fn, const char *what) {
        char refused[96];
        std::snprintf(refused, sizeof refused, "%s refused: not allowed by the LE states beside what runs", what);
        c.log(refused);
        {
            // Counted before the answer is queued, so a host that has seen the refusal finds it in
            // state_refusals().
            std::lock_guard lock(c.rec_mu_);
            ++c.state_refusals_;
        }
        fail_fn(status::kDisallowed);
    };
    // Filter policies 2 and 3 with Extended Scanner Filter Policies.
    auto max_scan_filter = [&c] { return (c.settings_.le_features[0] & 0x80) != 0 ? 3 : 1; };
    // Comes before the length check because its length varies with the number of handles.
    if (opc == op::kHostNumberOfCompletedPackets) {
        // {u8 n; n x {u16 handle; u16 count}}: no event unless invalid.
        runtime::ByteReader r(cmd.params);
        uint8_t n = 0;
        std::vector<std::pair<uint16_t, uint16_t>> elements;
        // Two elements need exactly 8 bytes after the count. A count of 0 is refused as well.
        bool valid = r.u8(n) && n > 0 && r.left() == size_t(n) * 4;
        for (uint8_t i = 0; valid && i < n; ++i) {
            uint16_t handle = 0, count = 0;
            // The handle takes the low 12 bits of its field; the mask drops the other four.
            r.u16le(handle);
            r.u16le(count);
            elements.emplace_back(uint16_t(handle & 0x0FFF), count);
        }
        // The whole list is judged before any of it is applied, so a bad packet changes no
        // counter.
        if (!valid) {
            c.log("host number of completed packets with invalid parameters");
            complete(c, opc, status::kInvalidParams);
            return;
        }
        c.host_completed(elements);
        // A valid report gets no answer, and so gives the host no command credits.
        return;
    }
    // From here on each read has its bytes, which is why the cases ignore the readers' results.
    if (cmd.params.size() != info->len) {
        std::snprintf(line, sizeof line, "command 0x%04x with %zu parameter bytes, wants %u", opc, cmd.params.size(),
                      info->len);
        c.log(line);
        fail(status::kInvalidParams);
        return;
    }
    // Stays valid through a Reset, which assigns a new value to the same object.
    auto &st = c.state_;
    runtime::ByteReader r(cmd.params);  // the length is checked: every read below succeeds
    Params out;
    // Sends success with whatever the case has put into out. Cases call it after their state
    // changes and before the events that follow, so the host sees the answer first.
    auto done = [&] { complete(c, opc, status::kSuccess, out.done()); };
    // The accept list may not change while a policy that reads it is in use.
    auto accept_list_in_use = [&] {
        return (st.advertising && st.adv.filter != 0) || (st.scanning && st.scan.filter != 0) ||
               (st.initiating && st.initiating->filter != 0);
    };
    // The resolving list may not change while resolution is on and the
    // controller advertises, scans or initiates.
    const bool busy = st.advertising || st.scanning || st.initiating.has_value();
    // Type and address together make an identity: the same six bytes as public and as random are
    // two entries.
    auto find_entry = [&](uint8_t type, const Address &a) {
        return std::find_if(st.resolving_list.begin(), st.resolving_list.end(),
                            [&](const ResolvingEntry &e) { return e.type == type && e.identity == a; });
    };

    switch (opc) {
        case op::kReset:
            // Links go before the answer is queued. The peers see a connection time-out; the
            // resetting host gets no Disconnection Complete for its links and has to forget them
            // by itself.
            reset_locked(c, status::kConnectionTimeout);
            done();
            return;
        case op::kReadLocalVersion:
            // hci_version is sent twice, for the HCI and for the link layer version field.
            out.u8(c.settings_.hci_version).u16(c.settings_.hci_revision).u8(c.settings_.hci_version);
            out.u16(c.settings_.manufacturer).u16(c.settings_.subversion);
            done();
            return;
        case op::kReadLocalCommands:
            out.bytes(supported_commands());
            done();
            return;
        case op::kReadLocalFeatures:
            out.bytes(kLmpFeatures);
            done();
            return;
        case op::kReadBdAddr:
            out.bytes(c.address_);
            done();
            return;
        case op::kSetEventMask:
            // Read by emit_event() as each event is produced, so packets already in the queue are
            // not affected.
            r.u64le(st.event_mask);
            done();
            return;
        case op::kLeSetEventMask:
            r.u64le(st.le_event_mask);
            done();
            return;
        case op::kLeReadBufferSize:
            out.u16(c.settings_.acl_len).u8(c.settings_.acl_num);
            done();
            return;
        case op::kLeReadLocalFeatures:
            out.bytes(c.settings_.le_features);
            done();
            return;
        case op::kSetControllerToHostFlowControl: {
            uint8_t enable = 0;
            r.u8(enable);
            // Bit 0 is for ACL data and bit 1 for synchronous data, which is accepted without
            // effect. A value of 2 therefore switches ACL flow control off.
            if (enable > 3) return fail(status::kInvalidParams);
            c.set_host_flow((enable & 1) != 0);
            done();
            return;
        }
        case op::kHostBufferSize: {
            uint16_t acl_len = 0, acl_num = 0;
            // The seven bytes are ACL length (2), synchronous length (1), ACL count (2) and
            // synchronous count (2). The ACL count is the one value kept; 0 sets no limit.
            r.u16le(acl_len);
            r.skip(1);
            r.u16le(acl_num);
            c.set_host_buffers(acl_num);
            done();
            return;
        }
        case op::kLeReadSupportedStates:
            out.bytes(c.settings_.le_states);
            done();
            return;
        case op::kLeReadAcceptListSize:
            out.u8(c.settings_.accept_list_size);
            done();
            return;
        case op::kLeReadAdvTxPower:
            out.u8(uint8_t(c.settings_.adv_tx_power));
            done();
            return;
        case op::kSetEventMaskPage2:
            // Accepted without being stored; emit_event() and emit_le() consult the first page and
            // the LE mask.
            done();
            return;
        case op::kLeReadSuggestedDataLength:
            out.u16(st.suggested_octets).u16(st.suggested_time);
            done();
            return;
        case op::kLeWriteSuggestedDataLength: {
            uint16_t octets = 0, time = 0;
            r.u16le(octets);
            r.u16le(time);
            // The time may go up to 17040 us, beyond the 2120 us that LE Read Maximum Data Length
            // reports. The pair is kept to be read back; no link is changed by it.
            if (octets < 27 || octets > kMaxOctets || time < 328 || time > 17040) return fail(status::kInvalidParams);
            st.suggested_octets = octets;
            st.suggested_time = time;
            done();
            return;
        }
        case op::kLeReadMaxDataLength:
            // Order is TX octets, TX time, RX octets, RX time. 251 octets of data plus 14 of
            // preamble, access address, header, MIC and CRC make 265, which at 8 us an octet on LE
            // 1M is 2120 us.
            out.u16(kMaxOctets).u16(kMaxTime).u16(kMaxOctets).u16(kMaxTime);
            done();
            return;
        case op::kLeReadResolvingListSize:
            out.u8(c.settings_.resolving_list_size);
            done();
            return;
        case op::kLeReadMaxAdvDataLength:
            out.u16(c.settings_.max_adv_data_len);
            done();
            return;
        case op::kLeReadNumAdvSets:
            out.u8(c.settings_.adv_sets);
            done();
            return;
        case op::kLeReadPeriodicListSize:
            out.u8(c.settings_.periodic_list_size);
            done();
            return;
        case op::kLeReadPhy: {
            uint16_t handle = 0;
            r.u16le(handle);
            Params hv;
            hv.u16(handle);
            // The error answer keeps the full layout, the handle and two zero bytes, so a host can
            // parse it like a success.
            if (!st.links.count(handle)) return complete(c, opc, status::kUnknownConnection, hv.u8(0).u8(0).done());
            complete(c, opc, status::kSuccess, hv.u8(1).u8(1).done());  // links stay on LE 1M
            return;
        }
        case op::kLeSetDefaultPhy: {
            uint8_t all = 0, tx = 0, rx = 0;
            r.u8(all);
            r.u8(tx);
            r.u8(rx);
            // A preference is needed for a direction the host does not leave open.
            if (all > 3 || (!(all & 1) && tx == 0) || (!(all & 2) && rx == 0) || ((tx | rx) & ~0x07))
                return fail(status::kInvalidParams);
            // A direction the host leaves open is not tested: all 1 with tx 4 is accepted, while
            // all 0 with tx 4 is a well-formed preference this controller cannot meet.
            if ((!(all & 1) && (tx & ~kPhys)) || (!(all & 2) && (rx & ~kPhys)))
                return fail(status::kUnsupportedParameter);  // LE Coded
            // Kept as a preference; links already up and later ones still report LE 1M.
            st.default_phys[0] = all;
            st.default_phys[1] = tx;
            st.default_phys[2] = rx;
            done();
            return;
        }
        case op::kLeRand: {
            // One 64-bit draw, sent low word first. The generator is shared with air_address() and
            // needs the air's lock.
            uint64_t v = rng_();
            out.u32(uint32_t(v)).u32(uint32_t(v >> 32));
            done();
            return;
        }
        case op::kLeEncrypt: {
            // Key and plaintext come least significant octet first; AES
            // takes them most significant first.
            sle::sim::Block key{}, plain{};
            r.bytes(key);
            r.bytes(plain);
            std::reverse(key.begin(), key.end());
            std::reverse(plain.begin(), plain.end());
            auto enc = sle::sim::aes128_encrypt(key, plain);
            std::reverse(enc.begin(), enc.end());
            out.bytes(enc);
            done();
            return;
        }
        case op::kLeSetRandomAddress: {
            // A role that is running may be using the address, so it has to stay as it is until
            // they have all stopped.
            if (st.advertising || st.scanning || st.initiating) return fail(status::kDisallowed);
            Address a{};
            read_address(r, a);
            st.random = a;
            done();
            return;
        }
        case op::kLeSetAdvParams: {
            if (st.advertising) return fail(status::kDisallowed);
            Controller::AdvParams p;
            r.u16le(p.interval_min);
            r.u16le(p.interval_max);
            r.u8(p.type);
            r.u8(p.own_type);
            r.u8(p.peer_type);
            read_address(r, p.peer);
            r.u8(p.channels);
            r.u8(p.filter);
            const bool high_duty = p.type == 1;  // its intervals are not used
            // Undirected and low duty cycle advertising need 0x0020 to 0x4000 units of 0.625 ms,
            // 20 ms to 10.24 s. The interval fields of high duty cycle advertising are not
            // checked, as they are replaced below.
            if (p.type > 4 || p.own_type > 3 || p.peer_type > 1 || p.channels == 0 || p.channels > 7 || p.filter > 3 ||
                (!high_duty && (p.interval_min < 0x0020 || p.interval_max > 0x4000 || p.interval_min > p.interval_max)))
                return fail(status::kInvalidParams);
            if (high_duty) p.interval_min = p.interval_max = 0x0006;  // 3.75 ms at most between packets
            // Parsed into a local and stored last, so a refused command leaves the earlier
            // parameters in force.
            st.adv = p;
            done();
            return;
        }
        case op::kLeSetAdvData:
        case op::kLeSetScanRspData: {
            uint8_t len = 0;
            r.u8(len);
            if (len > 31) return fail(status::kInvalidParams);
            std::span<const uint8_t> data;
            // The command is 32 bytes whatever the data's size; just the first len bytes are
            // taken, and the padding is dropped. The view points into the command, so the data is
            // copied out. Allowed while advertising: the next advertising event carries the new
            // data.
            r.view(len, data);
            (opc == op::kLeSetAdvData ? st.adv_data : st.scan_rsp).assign(data.begin(), data.end());
            done();
            return;
        }
        case op::kLeSetAdvEnable: {
            uint8_t on = 0;
            r.u8(on);
            if (on > 1) return fail(status::kInvalidParams);
            // An enable while advertising is already on succeeds without restarting the schedule
            // or repeating the checks.
            if (on && !st.advertising) {
                // Types 1 and 3 may put the random address on the air, so one has to be set first.
                if ((st.adv.own_type == 1 || st.adv.own_type == 3) && !st.random) return fail(status::kInvalidParams);
                if (!states_allow(st, st.adv.type, st.scanning ? int(st.scan.type) : -1)) {
                    return refuse_by_states(fail, "advertising");
                }
                st.advertising = true;
                st.adv_started = st.next_adv = Clock::now();  // the first advertising event comes at once
            } else if (!on) {
                st.advertising = false;
            }
            // Queued while the air's lock is held, so the answer is ahead of any event the
            // advertising leads to.
            done();
            // Wakes the waiter on tick_, so that a new next_adv is looked at now and not after an
            // earlier wait has run out.
            tick_.notify_all();
            return;
        }
        case op::kLeSetScanParams: {
            if (st.scanning) return fail(status::kDisallowed);
            Controller::ScanParams p;
            r.u8(p.type);
            r.u16le(p.interval);
            r.u16le(p.window);
            r.u8(p.own_type);
            r.u8(p.filter);
            // The window may not be longer than the interval. Units are 0.625 ms, so the range
            // 0x0004 to 0x4000 is 2.5 ms to 10.24 s.
            if (p.type > 1 || p.interval < 0x0004 || p.interval > 0x4000 || p.window < 0x0004 ||
                p.window > p.interval || p.own_type > 3 || p.filter > max_scan_filter())
                return fail(status::kInvalidParams);
            st.scan = p;
            done();
            return;
        }
        case op::kLeSetScanEnable: {
            uint8_t on = 0, dup = 0;
            r.u8(on);
            r.u8(dup);
            if (on > 1 || dup > 1) return fail(status::kInvalidParams);
            // The checks and the clearing of the duplicates belong to the change from off to on.
            // An enable during a scan just updates the duplicate filter and keeps what has been
            // reported so far.
            if (on && !st.scanning) {
                if ((st.scan.own_type == 1 || st.scan.own_type == 3) && !st.random) return fail(status::kInvalidParams);
                if (!states_allow(st, st.advertising ? int(st.adv.type) : -1, st.scan.type)) {
                    return refuse_by_states(fail, "scanning");
                }
                st.reported.clear();
            }
            st.scanning = on;
            st.filter_duplicates = dup;
            done();
            return;
        }
        case op::kLeCreateConnection: {
            uint16_t scan_interval = 0, scan_window = 0, min_ce = 0, max_ce = 0;
            Controller::Initiating i;
            r.u16le(scan_interval);
            r.u16le(scan_window);
            r.u8(i.filter);
            r.u8(i.peer_type);
            read_address(r, i.peer);
            r.u8(i.own_type);
            r.u16le(i.interval_min);
            r.u16le(i.interval_max);
            r.u16le(i.latency);
            r.u16le(i.timeout);
            r.u16le(min_ce);
            r.u16le(max_ce);
            // A second attempt is refused before its parameters are looked at, since the state
            // holds one at a time.
            if (st.initiating) return fail(status::kDisallowed);
            // Peer types 2 and 3 name an identity from the resolving list. The scan timing and
            // connection event lengths are checked here and not kept: the attempt is tested
            // against each advertising event.
            if (scan_interval < 0x0004 || scan_interval > 0x4000 || scan_window < 0x0004 ||
                scan_window > scan_interval || i.filter > 1 || i.peer_type > 3 || i.own_type > 3 || min_ce > max_ce ||
                !valid_connection(i.interval_min, i.interval_max, i.latency, i.timeout))
                return fail(status::kInvalidParams);
            if ((i.own_type == 1 || i.own_type == 3) && !st.random) return fail(status::kInvalidParams);
            // With policy 0 the command names its peer, so a second link to it can be refused
            // here. With the accept list the peer fields are not used. The mask folds identity
            // types 2 and 3 onto 0 and 1, the form Link stores.
            if (i.filter == 0)
                for (const auto &[h, l] : st.links)
                    if (l.peer == i.peer && l.peer_type == (i.peer_type & 1)) return fail(0x0B);  // already linked
            st.initiating = i;
            status(c, opc, status::kSuccess);
            return;  // the link comes with the peer's next advertising event
        }
        case op::kLeCreateConnectionCancel: {
            if (!st.initiating) return fail(status::kDisallowed);
            // Copied before the reset, because the event below still names the peer.
            Controller::Initiating i = *st.initiating;
            st.initiating.reset();
            done();
            Params ev;
            // The attempt ends with a Connection Complete that reports failure. The 7 zero bytes
            // stand for interval, latency and time-out (2 each) and clock accuracy (1).
            ev.u8(status::kUnknownConnection).u16(0).u8(0).u8(i.peer_type & 1).bytes(i.peer).zeros(7);
            emit_le(c, sub::kConnectionComplete, ev.done());
            return;
        }
        case op::kLeClearAcceptList:
            if (accept_list_in_use()) return fail(status::kDisallowed);
            st.accept_list.clear();
            done();
            return;
        case op::kLeAddToAcceptList:
        case op::kLeRemoveFromAcceptList: {
            uint8_t type = 0;
            Address a{};
            r.u8(type);
            read_address(r, a);
            if (type > 1) return fail(status::kInvalidParams);
            // Policy 0 does not read the list, so it can be changed during a scan or advertising
            // that runs without it.
            if (accept_list_in_use()) return fail(status::kDisallowed);
            auto entry = std::make_pair(type, a);
            auto it = std::find(st.accept_list.begin(), st.accept_list.end(), entry);
            if (opc == op::kLeRemoveFromAcceptList) {
                // Removing an address that is not listed succeeds and changes nothing, unlike in
                // the resolving list.
                if (it != st.accept_list.end()) st.accept_list.erase(it);
            } else if (it == st.accept_list.end()) {
                // Reached for a new address only: adding one that is listed already succeeds even
                // when the list is full.
                if (st.accept_list.size() >= c.settings_.accept_list_size) return fail(0x07);  // memory full
                st.accept_list.push_back(entry);
            }
            done();
            return;
        }
        case op::kLeAddToResolvingList: {
            ResolvingEntry e;
            r.u8(e.type);
            read_address(r, e.identity);
            r.bytes(e.peer_irk);
            r.bytes(e.local_irk);
            if (e.type > 1) return fail(status::kInvalidParams);
            if (st.resolution && busy) return fail(status::kDisallowed);
            // An identity can be listed once. A host that wants to change keys removes the entry
            // and adds it again.
            if (find_entry(e.type, e.identity) != st.resolving_list.end()) return fail(status::kInvalidParams);
            if (st.resolving_list.size() >= c.settings_.resolving_list_size) return fail(0x07);  // memory full
            // A new entry starts in network privacy mode with no local address made yet;
            // air_address() makes that at first use.
            st.resolving_list.push_back(e);
            done();
            return;
        }
        case op::kLeRemoveFromResolvingList: {
            uint8_t type = 0;
            Address a{};
            r.u8(type);
            read_address(r, a);
            if (type > 1) return fail(status::kInvalidParams);
            if (st.resolution && busy) return fail(status::kDisallowed);
            auto it = find_entry(type, a);
            if (it == st.resolving_list.end()) return fail(status::kUnknownConnection);
            // The entry's privacy mode and current local address go with it.
            st.resolving_list.erase(it);
            done();
            return;
        }
        case op::kLeClearResolvingList:
            if (st.resolution && busy) return fail(status::kDisallowed);
            st.resolving_list.clear();
            done();
            return;
        case op::kLeSetAddressResolution: {
            uint8_t on = 0;
            r.u8(on);
            if (on > 1) return fail(status::kInvalidParams);
            // Stricter than for changes to the list: refused while any role runs, whether
            // resolution is on or off.
            if (busy) return fail(status::kDisallowed);
            st.resolution = on != 0;
            done();
            return;
        }
        case op::kLeSetRpaTimeout: {
            uint16_t t = 0;
            r.u16le(t);
            // The limit 0xA1B8 is 41400 s, or 11.5 hours. A new value also applies to addresses
            // already made, whose age air_address() compares with it at the next use.
            if (t == 0 || t > 0xA1B8) return fail(status::kInvalidParams);
            st.rpa_timeout_s = t;
            done();
            return;
        }
        case op::kLeSetPrivacyMode: {
            uint8_t type = 0, mode = 0;
            Address a{};
            r.u8(type);
            read_address(r, a);
            r.u8(mode);
            if (type > 1 || mode > 1) return fail(status::kInvalidParams);
            if (st.resolution && busy) return fail(status::kDisallowed);
            auto it = find_entry(type, a);
            if (it == st.resolving_list.end()) return fail(status::kUnknownConnection);
            // Read by resolve() for each address received, so it takes effect from the next
            // advertising event.
            it->privacy_mode = mode;
            done();
            return;
        }
        case op::kDisconnect: {
            uint16_t handle = 0;
            uint8_t reason = 0;
            r.u16le(handle);
            r.u8(reason);
            if (!st.links.count(handle)) return fail(status::kUnknownConnection);
            if (!valid_disconnect_reason(reason)) return fail(status::kInvalidParams);
            // Command Status first, then the Disconnection Complete: the host expects the command
            // to be accepted before the link is reported gone.
            status(c, opc, status::kSuccess);
            // The two ends get different reasons: this host learns that it ended the link itself,
            // the peer gets the reason the command gave.
            disconnect_locked(c, handle, status::kLocalHostTerminated, reason);
            return;
        }
        case op::kReadRemoteVersion: {
            uint16_t handle = 0;
            r.u16le(handle);
            auto it = st.links.find(handle);
            if (it == st.links.end()) return fail(status::kUnknownConnection);
            Controller *peer = nullptr;
            // The far end is checked before the Command Status, so a success is followed by a
            // completion event.
            if (!remote_link_locked(it->second, &peer)) return fail(status::kUnknownConnection);
            status(c, opc, status::kSuccess);
            // Settings stay constant once the controller runs, so the peer's version can be read
            // directly; no exchange with the peer's host takes place.
            const Settings &ps = peer->settings_;
            Params ev;
            ev.u8(status::kSuccess).u16(handle).u8(ps.hci_version).u16(ps.manufacturer).u16(ps.subversion);
            emit_event(c, evt::kReadRemoteVersionComplete, ev.done());
            return;
        }
        case op::kReadTxPowerLevel:
        case op::kReadRssi: {
            uint16_t handle = 0;
            uint8_t type = 0;
            r.u16le(handle);
            r.u8(type);  // nothing for Read RSSI
            Params hv;
            hv.u16(handle);
            // The handle is sent back with errors too, followed by a zero value to keep the
            // layout.
            if (!st.links.count(handle)) return complete(c, opc, status::kUnknownConnection, hv.u8(0).done());
            if (type > 1) return complete(c, opc, status::kInvalidParams, hv.u8(0).done());
            // The signed dBm value travels as its two's complement byte: an RSSI of -50 is sent as
            // 0xCE.
            const int8_t v = opc == op::kReadRssi ? c.settings_.rssi
                             : type == 0          ? c.settings_.tx_power
                                                  : c.settings_.max_tx_power;
            complete(c, opc, status::kSuccess, hv.u8(uint8_t(v)).done());
            return;
        }
        case op::kLeConnectionUpdate: {
            uint16_t handle = 0, min = 0, max = 0, latency = 0, timeout = 0, min_ce = 0, max_ce = 0;
            r.u16le(handle);
            r.u16le(min);
            r.u16le(max);
            r.u16le(latency);
            r.u16le(timeout);
            r.u16le(min_ce);
            r.u16le(max_ce);
            auto it = st.links.find(handle);
            if (it == st.links.end()) return fail(status::kUnknownConnection);
            // The same limits as for a new connection, so an update cannot bring in values that
            // Create Connection refuses.
            if (!valid_connection(min, max, latency, timeout) || min_ce > max_ce) return fail(status::kInvalidParams);
            // Without the connection parameters request procedure only the
            // central may change the parameters.
            if (it->second.role != 0) return fail(status::kDisallowed);
            status(c, opc, status::kSuccess);
            Link &l = it->second;
            // The lower end of the requested range is taken, as in connect_locked().
            l.interval = min;
            l.latency = latency;
            l.timeout = timeout;
            Params ev;
            ev.u8(status::kSuccess).u16(handle).u16(min).u16(latency).u16(timeout);
            emit_le(c, sub::kConnectionUpdateComplete, ev.done());
            Controller *peer = nullptr;
            // Both records have to agree, so the peer's copy changes in the same step and its host
            // is told under its own handle.
            if (Link *pl = remote_link_locked(l, &peer)) {
                pl->interval = min;
                pl->latency = latency;
                pl->timeout = timeout;
                Params pev;
                pev.u8(status::kSuccess).u16(l.remote_handle).u16(min).u16(latency).u16(timeout);
                emit_le(*peer, sub::kConnectionUpdateComplete, pev.done());
            }
            return;
        }
        case op::kLeReadRemoteFeatures: {
            uint16_t handle = 0;
            r.u16le(handle);
            auto link = st.links.find(handle);
            if (link == st.links.end()) return fail(status::kUnknownConnection);
            Controller *peer = find_locked(link->second.remote_id);
            if (peer == nullptr) return fail(status::kUnknownConnection);
            status(c, opc, status::kSuccess);
            Params ev;
            ev.u8(status::kSuccess).u16(handle).bytes(peer->settings_.le_features);
            emit_le(c, sub::kReadRemoteFeaturesComplete, ev.done());
            return;
        }
        case op::kLeEnableEncryption: {
            uint16_t handle = 0, ediv = 0;
            std::array<uint8_t, 8> rand{};
            std::array<uint8_t, 16> ltk{};
            r.u16le(handle);
            r.bytes(rand);
            r.u16le(ediv);
            r.bytes(ltk);
            auto it = st.links.find(handle);
            if (it == st.links.end()) return fail(status::kUnknownConnection);
            Link &l = it->second;
            // Encryption is started by the central, one start at a time. An encrypted link may
            // start again: that is a key refresh.
            if (l.role != 0 || l.starting_key) return fail(status::kDisallowed);
            Controller *peer = nullptr;
            Link *pl = remote_link_locked(l, &peer);
            if (!pl) return fail(status::kUnknownConnection);
            status(c, opc, status::kSuccess);
            // Held until the peripheral's host answers the key request; the two keys are compared
            // there. Setting key_requested is what makes that host's reply acceptable.
            l.starting_key = ltk;
            pl->key_requested = true;
            Params ev;
            ev.u16(l.remote_handle).bytes(rand).u16(ediv);
            emit_le(*peer, sub::kLongTermKeyRequest, ev.done());
            return;
        }
        case op::kLeLtkReply:
        case op::kLeLtkNegativeReply: {
            uint16_t handle = 0;
            std::array<uint8_t, 16> ltk{};
            r.u16le(handle);
            r.bytes(ltk);  // nothing for the negative reply
            Params hv;
            hv.u16(handle);
            auto it = st.links.find(handle);
            if (it == st.links.end()) return complete(c, opc, status::kUnknownConnection, hv.done());
            Link &l = it->second;
            // Each request allows one reply: the flag is cleared below, so a second reply is
            // refused.
            if (!l.key_requested) return complete(c, opc, status::kDisallowed, hv.done());
            l.key_requested = false;
            complete(c, opc, status::kSuccess, hv.done());
            Controller *central = nullptr;
            Link *cl = remote_link_locked(l, &central);
            // The reply has been accepted, but with the central's end gone or no start pending
            // there is nothing to finish.
            if (!cl || !cl->starting_key) return;
            Link &cen = *cl;
            // A copy, because the reset on the next line destroys the stored key. Clearing it lets
            // the central start again after any outcome.
            const auto key = *cen.starting_key;
            cen.starting_key.reset();
            if (opc == op::kLeLtkNegativeReply) {
                Params ev;
                // A refusal leaves the link up and its encryption as it was; the central's host is
                // the one told.
                ev.u8(status::kKeyMissing).u16(cen.handle).u8(cen.encrypted ? 1 : 0);
                emit_event(*central, evt::kEncryptionChange, ev.done());
                return;
            }
            if (key != ltk) {  // the first encrypted packet fails its check: the link is lost
                // Erases both Link records, so l and cen must not be used afterwards. The return
                // sees to that.
                disconnect_locked(c, handle, status::kMicFailure, status::kMicFailure);
                return;
            }
            // Read before the flags are set: a link encrypted already gets Key Refresh Complete, a
            // first start gets Encryption Change.
            const bool refresh = l.encrypted;
            l.encrypted = cen.encrypted = true;
            // Each host is told under its own handle, the peripheral first, as it is the one whose
            // command is running.
            for (auto [ctrl, h] : {std::pair{&c, handle}, std::pair{central, cen.handle}}) {
                Params ev;
                if (refresh) {
                    ev.u8(status::kSuccess).u16(h);
                    emit_event(*ctrl, evt::kEncryptionKeyRefreshComplete, ev.done());
                } else {
                    ev.u8(status::kSuccess).u16(h).u8(1);
                    emit_event(*ctrl, evt::kEncryptionChange, ev.done());
                }
            }
            return;
        }
        // Reached by a kCommands row that has no case above.
        default: fail(status::kUnknownCommand); return;
    }
}

// ---- links --------------------------------------------------------------------

uint16_t Air::next_handle_locked() {
    // Handles are unique on the whole air, so the two ends of a link (and the
    // links of different hosts) never share one.
    for (;;) {
        uint16_t h = next_handle_;
        // Handles run round from 0x0001 to 0x0EFF, so one just freed is not given out again until
        // the others have had their turn. The loop tries on until a handle is free.
        next_handle_ = h >= 0x0EFF ? 0x0001 : uint16_t(h + 1);
        bool used = false;
        for (const Controller *m : members_) used = used || m->state_.links.count(h) != 0;
        // The handle is not reserved here: the caller has to store its link before asking for
        // another.
        if (!used) return h;
    }
}

// Looks the far end up by id and handle at each use, so a link or controller that has gone gives
// null and not a stale pointer. *peer is written on success only. The result points into the
// peer's map and holds until that link is erased.
Link *Air::remote_link_locked(const Link &l, Controller **peer) {
    Controller *p = find_locked(l.remote_id);
    if (!p) return nullptr;
    auto it = p->state_.links.find(l.remote_handle);
    if (it == p->state_.links.end()) return nullptr;
    *peer = p;
    return &it->second;
}

void Air::reset_locked(Controller &c, uint8_t peer_reason) {
    // Erases from the peers' maps while walking this one. That works because the two ends belong
    // to different controllers: advertising_event() skips the advertiser itself.
    for (const auto &[h, l] : c.state_.links) {
        c.forget_handle(h);
        Controller *peer = find_locked(l.remote_id);
        // Erasing nothing means the far end is gone already, and then its host gets no event.
        if (!peer || !peer->state_.links.erase(l.remote_handle)) continue;
        peer->forget_handle(l.remote_handle);
        Params ev;
        ev.u8(status::kSuccess).u16(l.remote_handle).u8(peer_reason);
        emit_event(*peer, evt::kDisconnectionComplete, ev.done());
    }
    // Comes after the loop, which needs the links. It restores the masks, empties the lists and
    // ends a hardware failure; settings and faults still to come are held outside the state and
    // stay.
    c.state_ = c.power_on_state();
    // Flow control is kept with the outgoing queue and not in the state, so it has to be put back
    // separately.
    c.set_host_flow(false);
    c.set_host_buffers(0);
}

void Air::disconnect_locked(Controller &c, uint16_t handle, uint8_t local_reason, uint8_t peer_reason) {
    auto it = c.state_.links.find(handle);
    if (it == c.state_.links.end()) return;
    // A copy, since the erase below destroys the record that names the far end.
    const Link l = it->second;
    c.state_.links.erase(it);
    // Drops what the flow control towards this host still counts for the handle, which the host
    // will not report any more.
    c.forget_handle(handle);
    Params ev;
    ev.u8(status::kSuccess).u16(handle).u8(local_reason);
    emit_event(c, evt::kDisconnectionComplete, ev.done());
    Controller *peer = find_locked(l.remote_id);
    // Links are taken down from either end; if the peer's record has gone already, its host has
    // nothing more to hear.
    if (!peer || !peer->state_.links.erase(l.remote_handle)) return;
    peer->forget_handle(l.remote_handle);
    Params pev;
    pev.u8(status::kSuccess).u16(l.remote_handle).u8(peer_reason);
    emit_event(*peer, evt::kDisconnectionComplete, pev.done());
}

// Odd types ask for the random address and even ones for the public one. Without a random address
// an odd type also yields the public one.
std::pair<uint8_t, Address> Air::own_address(const Controller &c, uint8_t own_type) const {
    // Without a resolving list, types 2 and 3 fall back to 0 and 1.
    if ((own_type & 1) && c.state_.random) return {1, *c.state_.random};
    return {0, c.address_};
}

std::pair<uint8_t, Address> Air::air_address(Controller &c, uint8_t own_type, uint8_t peer_type,
                                             const Address &peer) {
    // The fallback for each case where no resolvable address applies: types 0 and 1, resolution
    // off, peer not listed or no local IRK.
    auto shown = own_address(c, own_type);
    auto &st = c.state_;
    if (own_type >= 2 && st.resolution) {
        for (ResolvingEntry &e : st.resolving_list) {
            if (e.type != (peer_type & 1) || e.identity != peer) continue;
            if (std::all_of(e.local_irk.begin(), e.local_irk.end(), [](uint8_t b) { return b == 0; })) break;
            const auto now = Clock::now();
            // The time-out is turned from seconds into 0.625 ms units, 1600 to the second: 900 s
            // is 1,440,000 units, which scaled() shortens by the time scale. Until then the same
            // address is shown again.
            if (!e.local_rpa || now - e.made >= scaled(uint32_t(st.rpa_timeout_s) * 1600)) {
                const uint64_t bits = rng_();
                // The top two bits of the last byte become 01, the mark of a resolvable address:
                // 0xFF turns into 0x3F and then 0x7F. resolve() looks for this mark.
                const std::array<uint8_t, 3> prand = {uint8_t(bits), uint8_t(bits >> 8),
                                                      uint8_t((uint8_t(bits >> 16) & 0x3F) | 0x40)};
                e.local_rpa = resolvable_address(e.local_irk, prand);
                e.made = now;
            }
            shown = {1, *e.local_rpa};
            break;
        }
    }
    // Recorded on each call, so a controller that just listens for an advertiser updates it too.
    st.last_air = shown;
    return shown;
}

std::optional<std::pair<uint8_t, Address>> Air::resolve(const Controller &c, uint8_t type,
                                                        const Address &addr) const {
    const auto &st = c.state_;
    if (!st.resolution) return std::make_pair(type, addr);
    auto has_irk = [](const ResolvingEntry &e) {
        return !std::all_of(e.peer_irk.begin(), e.peer_irk.end(), [](uint8_t b) { return b == 0; });
    };
    // A resolvable address is random with 01 in its top two bits: 0x4B >> 6 is 1 and qualifies,
    // 0xC0 >> 6 is 3 and does not.
    const bool rpa = type == 1 && (addr[5] >> 6) == 1;
    for (const ResolvingEntry &e : st.resolving_list) {
        if (!has_irk(e)) continue;
        // The added 2 tells callers that the identity came from resolution: public 0 becomes 2,
        // random 1 becomes 3. They test for >= 2 and get the plain type back with & 1.
        if (rpa && resolves(e.peer_irk, addr)) return std::make_pair(uint8_t(e.type + 2), e.identity);
        // Network privacy: a listed peer with an IRK must not show its identity.
        if (!rpa && e.type == type && e.identity == addr && e.privacy_mode == 0) return std::nullopt;
    }
    // An address that no entry resolves is passed on as it came, not rejected.
    return std::make_pair(type, addr);
}

void Air::connect_locked(Controller &central, Controller &peripheral, std::pair<uint8_t, Address> central_air,
                         std::pair<uint8_t, Address> peripheral_air) {
    // The caller has made sure an attempt is pending. It is copied because the next line clears
    // it, and the link's parameters come from it.
    const Controller::Initiating i = *central.state_.initiating;
    central.state_.initiating.reset();
    peripheral.state_.advertising = false;
    // Each end names the other by its identity when its resolution finds it.
    const auto cpeer = resolve(central, peripheral_air.first, peripheral_air.second).value_or(peripheral_air);
    // Nullopt here means this end's network privacy rejects the central's address; the link then
    // names it by the address it showed. For the other end advertising_event() has already had a
    // result from the same lookup.
    const auto ppeer = resolve(peripheral, central_air.first, central_air.second).value_or(central_air);
    // Link and the plain event hold type 0 or 1; the unfolded 2 or 3 is kept for the enhanced
    // event.
    const uint8_t ptype = uint8_t(cpeer.first & 1);
    const Address paddr = cpeer.second;
    const uint8_t ctype = uint8_t(ppeer.first & 1);
    const Address caddr = ppeer.second;
    Link cl, pl;
    cl.handle = next_handle_locked();
    cl.role = 0;
    cl.peer_type = ptype;
    cl.peer = paddr;
    // The link takes the lower end of the range the central's host asked for.
    cl.interval = i.interval_min;
    cl.latency = i.latency;
    cl.timeout = i.timeout;
    central.state_.links[cl.handle] = cl;  // the handle is taken before the next is chosen
    // Copies the parameters, so both ends start with the same interval, latency and time-out.
    pl = cl;
    pl.handle = next_handle_locked();
    pl.role = 1;
    pl.peer_type = ctype;
    pl.peer = caddr;
    pl.remote_id = central.id_;
    pl.remote_handle = cl.handle;
    cl.remote_id = peripheral.id_;
    cl.remote_handle = pl.handle;
    // Stored a second time, because the first copy was made before the peripheral's id and handle
    // were known.
    central.state_.links[cl.handle] = cl;
    peripheral.state_.links[pl.handle] = pl;
    struct End {
        Controller *ctrl;
        Link *link;
        uint8_t peer_type;  // 2 or 3 when resolved
        std::pair<uint8_t, Address> own_air, peer_air;
    };
    const End ends[2] = {{&central, &cl, cpeer.first, central_air, peripheral_air},
                         {&peripheral, &pl, ppeer.first, peripheral_air, central_air}};
    for (const End &e : ends) {
        const Link *l = e.link;
        // Decides whether the own address is reported in the field for resolvable addresses or
        // that field is left zero.
        const bool own_rpa = e.own_air.first == 1 && (e.own_air.second[5] >> 6) == 1;
        // A host gets one form of the event, chosen by its own mask, so the two ends may differ.
        // With the default LE mask 0x1F it is the plain one.
        const bool enhanced = (e.ctrl->state_.le_event_mask >> (sub::kEnhancedConnectionComplete - 1) & 1) != 0;
        Params ev;
        ev.u8(status::kSuccess).u16(l->handle).u8(l->role);
        if (enhanced) {
            ev.u8(e.peer_type).bytes(l->peer);
            ev.bytes(own_rpa ? e.own_air.second : Address{});
            // The address the peer showed is given when it was resolved, as the identity alone
            // would hide it; otherwise the field is zero.
            ev.bytes(e.peer_type >= 2 ? e.peer_air.second : Address{});
        } else {
            ev.u8(l->peer_type).bytes(l->peer);
        }
        ev.u16(l->interval).u16(l->latency).u16(l->timeout).u8(0);  // central clock accuracy 500 ppm
        emit_le(*e.ctrl, enhanced ? sub::kEnhancedConnectionComplete : sub::kConnectionComplete, ev.done());
    }
}

// ---- advertising --------------------------------------------------------------

void Air::advertising_event(Controller &adv) {
    const auto &a = adv.state_.adv;
    // Worked out once, so all receivers of this event see the same address even if it is due for
    // renewal.
    const auto shown = air_address(adv, a.own_type, a.peer_type, a.peer);
    const auto [atype, aaddr] = shown;
    const bool directed = a.type == 1 || a.type == 4;
    const bool connectable = a.type == 0 || directed;
    const bool scannable = a.type == 0 || a.type == 2;
    // Both directed types, 1 and 4, are reported as 1; the others keep their number.
    const uint8_t report_type = a.type == 0 ? 0 : directed ? 1 : a.type == 2 ? 2 : 3;
    auto listed = [](const Controller &c, uint8_t type, const Address &addr) {
        const auto &l = c.state_.accept_list;
        return std::find(l.begin(), l.end(), std::make_pair(type, addr)) != l.end();
    };
    auto addressed = [&](const std::pair<uint8_t, Address> &who) {
        // Undirected advertising is for everyone. Directed advertising counts for a receiver whose
        // own address on the air is the target.
        return !directed || (who.first == a.peer_type && who.second == a.peer);
    };
    // Walked in the order of members_: the first initiator that fits takes the link and ends the
    // event. Scanners before it have had their report, those after it get none.
    for (Controller *s : members_) {
        if (s == &adv || !s->powered_) continue;
        auto &ss = s->state_;
        // What the receiver's resolution makes of the advertiser's address.
        const auto seen = resolve(*s, atype, aaddr);
        // Network privacy rejected the advertiser, so this receiver acts as if it had heard
        // nothing.
        if (!seen) continue;
        const auto [rtype, raddr] = *seen;
        // The accept list may hold the address as shown or, once resolved, the identity behind it.
        const bool seen_listed = listed(*s, atype, aaddr) || (rtype >= 2 && listed(*s, uint8_t(rtype & 1), raddr));
        if (connectable && ss.initiating) {
            const auto &i = *ss.initiating;
            const auto me = air_address(*s, i.own_type, i.peer_type, i.peer);
            const bool named = ((i.peer_type & 1) == atype && i.peer == aaddr) ||
                               (rtype >= 2 && (i.peer_type & 1) == (rtype & 1) && i.peer == raddr);
            const bool wanted = i.filter == 0 ? named : seen_listed;
            // Advertising policies 2 and 3 admit connections from the accept list alone; 0 and 1
            // admit anyone.
            const bool admitted = a.filter < 2 || listed(adv, me.first, me.second);
            if (wanted && admitted && addressed(me)) {
                connect_locked(*s, adv, me, shown);
                // The link has cleared the attempt that i refers to and switched advertising off,
                // so nothing below may run.
                return;  // advertising ends with the link
            }
        }
        // An initiator that did not connect comes here as well, since it may be scanning at the
        // same time.
        if (!ss.scanning) continue;
        const auto me = air_address(*s, ss.scan.own_type, 0, Address{});
        if (!addressed(me) || (ss.scan.filter == 1 && !seen_listed)) continue;
        auto report = [&](uint8_t type, const Bytes &data) {
            // Keyed by the resolved address, so an advertiser that renews its resolvable address
            // still counts as a duplicate. The report type is part of the key, which lets a scan
            // response follow the advertisement. Nothing is remembered while the filter is off.
            if (ss.filter_duplicates && !ss.reported.insert({rtype, raddr, type}).second) return;
            Params ev;
            ev.u8(1)
                .u8(type)
                .u8(rtype)
                .bytes(raddr)
                .u8(uint8_t(data.size()))
                .bytes(data)
                .u8(uint8_t(s->settings_.rssi));
            emit_le(*s, sub::kAdvertisingReport, ev.done());
        };
        // Directed advertising has no room for data, so its reports are empty.
        report(report_type, directed ? Bytes{} : adv.state_.adv_data);
        // Policies 1 and 3 answer scan requests from listed devices alone. With the connection
        // test above that gives 0: all, 1: scans limited, 2: connections limited, 3: both limited.
        const bool answers = a.filter == 0 || a.filter == 2 || listed(adv, me.first, me.second);
        // A passive scanner sends no requests and so gets no scan response. An empty response is
        // still reported to an active one.
        if (ss.scan.type == 1 && scannable && answers) report(4, adv.state_.scan_rsp);
    }
}

// ---- ACL data -----------------------------------------------------------------

void Air::acl_in(Controller &c, const HostPacket &p) {
    char line[112];
    // A dropped packet takes no buffer and gets no completion; the log line is all the host's side
    // leaves behind.
    auto drop = [&](const char *why) {
        std::snprintf(line, sizeof line, "ACL data on handle 0x%03x (%zu bytes) dropped: %s", p.handle(),
                      p.params.size(), why);
        c.log(line);
    };
    if (p.broadcast() != 0) return drop("broadcast flag set");
    // From a host, 00 starts a message and 01 continues one.
    if (p.boundary() > 1) return drop("packet boundary flag not 00 or 01");
    if (p.params.size() > c.settings_.acl_len) return drop("longer than the controller's buffers");
    auto it = c.state_.links.find(p.handle());
    if (it == c.state_.links.end()) return drop("no link with this handle");
    unsigned in_flight = 0;
    // The buffers are shared by all links: with acl_num 8, five packets under way on one link and
    // three on another leave no room for a ninth on either.
    for (const auto &[h, l] : c.state_.links) in_flight += l.in_flight;
    if (in_flight >= c.settings_.acl_num) {
        {
            // Counted apart from the other drops, as it shows a host that sent more than its
            // buffers allow.
            std::lock_guard lock(c.rec_mu_);
            ++c.overflows_;
        }
        return drop("every buffer of the controller is taken");
    }
    Link &l = it->second;
    Controller *peer = find_locked(l.remote_id);
    if (!peer || !peer->state_.links.count(l.remote_handle)) return drop("the link's other end is gone");
    // Taken here and given back by delivered() once the peer's host has the packet, or lost
    // together with the link. The sender's id and handle travel with the packet so that
    // delivered() can find this record.
    ++l.in_flight;
    // A start fragment reaches the peer's host as a first automatically
    // flushable packet, a continuation as it came.
    peer->enqueue({acl(l.remote_handle, p.boundary() == 0 ? 2 : 1, p.params), c.id_, l.handle});
}

// Takes the air's lock itself, so it must be called without it. A peer that reads slowly delays
// this call, which holds back the sender through its buffer count.
void Air::delivered(uint64_t sender, uint16_t sender_handle) {
    std::lock_guard lock(mu_);
    Controller *c = find_locked(sender);
    if (!c) return;
    auto it = c->state_.links.find(sender_handle);
    // The link may have ended while the packet was waiting; its count went with it, and there is
    // nothing to report. The test for 0 also keeps the unsigned count from wrapping.
    if (it == c->state_.links.end() || it->second.in_flight == 0) return;  // freed with its link
    --it->second.in_flight;
    Params ev;
    // One handle with one completed packet: completions are reported singly, not gathered.
    ev.u8(1).u16(sender_handle).u16(1);
    emit_event(*c, evt::kNumberOfCompletedPackets, ev.done());
}

}  // namespace le::sim_ctrl
