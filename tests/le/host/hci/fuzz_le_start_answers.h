// The LE 5 controller behind the LE packet-sequence fuzz target: its answers
// to the host's start, in the order the host writes the commands. The target
// answers with them, and the seed generator (tests/fuzz_corpus) writes
// starts from them, so that a seed's answers are those of the target.
#pragma once

#include <cstdint>
#include <vector>

namespace le_fuzz {

using Bytes = std::vector<uint8_t>;

struct StartCommand {
    uint16_t opcode;
    Bytes values;  // the return parameters after the status
};

// A controller that lists every command (so that the application's commands
// go out): Read BD_ADDR, Read Local Version, LMP features (LE supported), LE
// features (encryption, data length extension, 2M), buffers (LE 251 x 10,
// ACL 1021 x 8), list and set sizes. Read Local Supported Commands is
// answered by supported_commands().
inline const std::vector<StartCommand> &start_commands() {
    static const std::vector<StartCommand> table = {
        {0x0C03, {}},
        {0x1002, {}},
        {0x1009, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {0x1001, {0x09, 0x00, 0x01, 0x09, 0xF1, 0x05, 0x01, 0x00}},
        {0x1003, {0xBF, 0xFE, 0x0F, 0xFE, 0x5B, 0x87, 0x00, 0x00}},
        {0x1004, {0x01, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0}},
        {0x2003, {0x21, 0x01, 0, 0, 0, 0, 0, 0}},
        {0x0C01, {}},
        {0x0C63, {}},
        {0x2001, {}},
        {0x2002, {0xFB, 0x00, 0x0A}},
        {0x1005, {0xFD, 0x03, 0x00, 0x08, 0x00, 0x00, 0x00}},
        {0x200F, {16}},
        {0x201C, {0xFF, 0xFF, 0xFF, 0x1F, 0, 0, 0, 0}},
        {0x2018, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0x0C6D, {}},
        {0x202A, {8}},
        {0x2024, {}},
        {0x203A, {0x72, 0x06}},
        {0x203B, {4}},
        {0x204A, {8}},
        {0x2031, {}},
    };
    return table;
}

inline Bytes supported_commands() { return Bytes(64, 0xFF); }

// The return parameters of a start command's Command Complete, status
// first; empty for a command that is not one of the start's.
inline Bytes start_answer(uint16_t opcode) {
    for (const StartCommand &c : start_commands()) {
        if (c.opcode != opcode) continue;
        Bytes v{0x00};
        const Bytes &rest = opcode == 0x1002 ? supported_commands() : c.values;
        v.insert(v.end(), rest.begin(), rest.end());
        return v;
    }
    return {};
}

}  // namespace le_fuzz
