// GAP's handlers of link events, Encryption Change and Security Manager
// reports. Stand-ins until GAP's links and security requests land: each
// logs one line with a value and frees the record it is given.
#pragma once

#include <cstdint>

namespace le {

// Link event (index 0x56) of the given transport (1: LE); record from mem_news.
void gaph_acl_link_ev_cbk(void *record, uint32_t length, uint8_t transport);
// Encryption Change (index 7); record from mem_news.
void gaph_encryption_change_ev_cbk(void *record, uint32_t length);
// Security Manager report of a type; record from mem_news, or null.
void gaph_smp_cbk(uint8_t type, void *record);

}  // namespace le
