/*
 * Turns a set of controller settings into scripted answers for a host's start-up commands. One
 * table ties opcodes to bits of the supported-commands mask, and the mask then decides everything
 * else: le5() fills it, clear_command() takes bits out and lists() reads it. install() walks the
 * opcodes and gives each listed one the bytes from answer(), and the others an error status.
 * Settings must be final before install(), because the rules keep copies of the answers.
 */
#include "le_ctrl_profile.h"

#include <algorithm>
#include <utility>

namespace le_sim {

namespace {

// Supported_Commands octet * 8 + bit of the commands the profile answers.
constexpr std::pair<uint16_t, unsigned> kBits[] = {
    {0x0C01, 5 * 8 + 6},  {0x0C03, 5 * 8 + 7},  {0x0C31, 10 * 8 + 5}, {0x0C33, 10 * 8 + 6}, {0x0C63, 22 * 8 + 2},
    {0x0C6D, 24 * 8 + 6}, {0x1001, 14 * 8 + 3}, {0x1003, 14 * 8 + 5}, {0x1004, 14 * 8 + 6}, {0x1005, 14 * 8 + 7},
    {0x1009, 15 * 8 + 1}, {0x2001, 25 * 8 + 0}, {0x2005, 25 * 8 + 4}, {0x2002, 25 * 8 + 1}, {0x2003, 25 * 8 + 2}, {0x200F, 26 * 8 + 6},
    {0x2018, 27 * 8 + 7}, {0x201C, 28 * 8 + 3}, {0x2024, 34 * 8 + 0}, {0x202A, 34 * 8 + 6}, {0x2031, 35 * 8 + 5},
    {0x203A, 36 * 8 + 6}, {0x203B, 36 * 8 + 7}, {0x204A, 38 * 8 + 6},
};

// Low byte first, as HCI sends multi-byte values: 0x05F1 becomes F1 05.
void put16(Bytes &b, uint16_t v) {
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8));
}

}  // namespace

ControllerProfile ControllerProfile::le5() {
    ControllerProfile p;
    p.sup_cmds.fill(0);
    // Splits each bit number into octet and bit: 0x2031 has 35 * 8 + 5 = 285, so octet 35 gets
    // 0x20.
    for (const auto &[op, bit] : kBits) p.sup_cmds[bit / 8] |= uint8_t(1u << (bit % 8));
    p.lmp_page0 = {0xBF, 0xFE, 0x0F, 0xFE, 0x5B, 0x87, 0x00, 0x00};  // byte 4: LE supported
    p.lmp_page1 = {0x0F, 0, 0, 0, 0, 0, 0, 0};
    p.le_features = {0xFF, 0x19, 0, 0, 0, 0, 0, 0};  // byte 1: 2M (bit 0), Coded (bit 3)
    p.le_states = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0};
    return p;
}

std::optional<unsigned> ControllerProfile::support_bit(uint16_t opcode) {
    for (const auto &[op, bit] : kBits)
        if (op == opcode) return bit;
    return std::nullopt;
}

// The array is built on the first call and shared afterwards. 0x2005 is absent because install()
// handles it separately.
const std::array<uint16_t, 24> &ControllerProfile::init_opcodes() {
    static const std::array<uint16_t, 24> ops = {0x0C03, 0x1002, 0x1009, 0x1001, 0x1003, 0x1004, 0x2003, 0x0C01,
                                                 0x0C63, 0x2001, 0x2002, 0x1005, 0x200F, 0x201C, 0x2018, 0x0C6D,
                                                 0x202A, 0x2024, 0x203A, 0x203B, 0x204A, 0x2031, 0x0C31, 0x0C33};
    return ops;
}

// Also changes what 0x1002 reports, since that answer is the mask itself. An opcode without a bit,
// 0x1002 included, is left alone.
void ControllerProfile::clear_command(uint16_t opcode) {
    if (auto bit = support_bit(opcode)) sup_cmds[*bit / 8] &= uint8_t(~(1u << (*bit % 8)));
}

bool ControllerProfile::lists(uint16_t opcode) const {
    if (opcode == 0x1002) return true;  // never in the mask
    auto bit = support_bit(opcode);
    return bit && ((sup_cmds[*bit / 8] >> (*bit % 8)) & 1u) != 0;
}

// Builds the bytes without checking lists(); that choice is left to install(). The leading 0x00 is
// the success status.
Bytes ControllerProfile::answer(uint16_t opcode) const {
    Bytes b{0x00};
    auto append = [&b](const auto &arr) { b.insert(b.end(), arr.begin(), arr.end()); };
    switch (opcode) {
        case 0x1002: append(sup_cmds); break;
        case 0x1009: append(bd_addr); break;
        case 0x1001:
            // With the default settings the full answer is 00 09 00 01 09 F1 05 01 00.
            b.push_back(hci_version);
            put16(b, hci_revision);
            b.push_back(lmp_version);
            put16(b, manufacturer);
            put16(b, lmp_subversion);
            break;
        case 0x1003: append(lmp_page0); break;
        case 0x1004:
            b.push_back(1);  // page
            b.push_back(1);  // maximum page
            append(lmp_page1);
            break;
        case 0x2003: append(le_features); break;
        case 0x2002:
            put16(b, le_len);
            b.push_back(le_num);
            break;
        case 0x1005:
            // The defaults give FD 03 00 08 00 00 00 after the status: 1021 is 0x03FD.
            put16(b, acl_len);
            b.push_back(sco_len);
            put16(b, acl_num);
            put16(b, sco_num);
            break;
        case 0x200F: b.push_back(accept_size); break;
        case 0x201C: append(le_states); break;
        case 0x2018: append(rand); break;
        case 0x202A: b.push_back(resolving_size); break;
        case 0x203A: put16(b, max_adv_data_len); break;
        case 0x203B: b.push_back(adv_sets); break;
        case 0x204A: b.push_back(periodic_list_size); break;
        default: break;  // status only
    }
    return b;
}

void ControllerProfile::install(ScriptedController &c) const {
    for (uint16_t op : init_opcodes()) {
        if (lists(op)) {
            c.on(op).complete(answer(op));
        } else {
            c.on(op).status(0x01);
        }
    }
    // The static random address the host sets after the queue.
    if (lists(0x2005)) c.on(0x2005).complete({0x00});
}

}  // namespace le_sim
