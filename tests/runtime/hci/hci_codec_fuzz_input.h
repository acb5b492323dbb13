// The input of fuzz_hci_codec, shared with the program that writes its seeds.
//
//   [0x00][index][event bytes ...]               an event by index (index % 65)
//   [0x01][opcode lo][opcode hi][S][S bytes]     a node with a structure of S
//                                                bytes (S cut to what follows)
//   [0x03][opcode lo][opcode hi][S]              a node without a structure
//                                                that claims S
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hci_fuzz {

constexpr uint8_t kEncode = 0x01;       // bit 0 of the first byte: the encoder, else the decoder
constexpr uint8_t kNoStructure = 0x02;  // with kEncode: the node has no structure
constexpr uint8_t kIndices = 65;        // the decoder's indices: 0 to 64

inline std::vector<uint8_t> event_input(uint8_t index, const std::vector<uint8_t> &event) {
    std::vector<uint8_t> in = {0x00, index};
    in.insert(in.end(), event.begin(), event.end());
    return in;
}

inline std::vector<uint8_t> command_input(uint16_t opcode, const std::vector<uint8_t> &structure) {
    std::vector<uint8_t> in = {kEncode, uint8_t(opcode), uint8_t(opcode >> 8), uint8_t(structure.size())};
    in.insert(in.end(), structure.begin(), structure.end());
    return in;
}

inline std::vector<uint8_t> bare_command_input(uint16_t opcode, uint8_t plen) {
    return {uint8_t(kEncode | kNoStructure), uint8_t(opcode), uint8_t(opcode >> 8), plen};
}

}  // namespace hci_fuzz
