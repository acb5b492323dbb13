// Reading a general command record: the head by copy (the record is packed),
// the payload where it stands.
#pragma once

#include <cstdint>

#include "bounds_checked.h"
#include "managers/nox_manager.h"

namespace nox::general {

struct Command {
    uint16_t module = 0;
    uint16_t type = 0;
    uint16_t length = 0;  // payload bytes, as the record states them
    const uint8_t *payload = nullptr;
};

// The record was copied whole (6 + its payload length) by the service API,
// so its stated length is the length of the payload behind the head.
inline bool read_command(const void *record, Command &out) {
    if (record == nullptr) return false;
    nox_general_cmd_t head{};
    if (memcpy_s(&head, sizeof head, record, sizeof head) != 0) return false;
    out.module = head.module_id;
    out.type = head.cmd_type;
    out.length = head.length;
    out.payload = static_cast<const uint8_t *>(record) + sizeof head;
    return true;
}

}  // namespace nox::general
