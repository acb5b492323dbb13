// A controller profile for the scripted LE controller: the answers to the
// host's initialisation commands, from settings. install() adds one rule per
// command to the controller; rules made before it take precedence, so a test
// overrides single answers by making its rules first. A command the mask
// does not list is answered with Command Status 0x01 (Unknown HCI Command),
// as a controller does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "le_scripted_ctrl.h"

namespace le_sim {

struct ControllerProfile {
    std::array<uint8_t, 6> bd_addr{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    uint8_t hci_version = 9;  // 5.0
    uint16_t hci_revision = 0x0100;
    uint8_t lmp_version = 9;
    uint16_t manufacturer = 0x05F1;
    uint16_t lmp_subversion = 0x0001;
    std::array<uint8_t, 64> sup_cmds{};
    std::array<uint8_t, 8> lmp_page0{};
    std::array<uint8_t, 8> lmp_page1{};
    std::array<uint8_t, 8> le_features{};
    std::array<uint8_t, 8> le_states{};
    uint16_t acl_len = 1021;
    uint8_t sco_len = 0;
    uint16_t acl_num = 8;
    uint16_t sco_num = 0;
    uint16_t le_len = 251;
    uint8_t le_num = 10;
    uint8_t accept_size = 16;
    uint8_t resolving_size = 8;
    std::array<uint8_t, 8> rand{1, 2, 3, 4, 5, 6, 7, 8};
    uint16_t max_adv_data_len = 1650;
    uint8_t adv_sets = 4;
    uint8_t periodic_list_size = 8;

    // An LE 5.0 controller with LE 2M and Coded PHY listing every command
    // the host's initialisation sends.
    static ControllerProfile le5();
    // The bit of an opcode in the Supported_Commands mask (nullopt for the
    // commands the profile does not know).
    static std::optional<unsigned> support_bit(uint16_t opcode);
    // The opcodes the profile answers, in the host's queue order.
    static const std::array<uint16_t, 24> &init_opcodes();

    void clear_command(uint16_t opcode);
    bool lists(uint16_t opcode) const;
    // The Command Complete return parameters of an opcode.
    Bytes answer(uint16_t opcode) const;
    void install(ScriptedController &c) const;
};

}  // namespace le_sim
