// GAP's legacy advertising, scanning, accept-list and parameter-update
// requests, on the scheduler thread. Each handler frees its context.
#pragma once

#include <cstdint>

#include "sched/fsm.h"

namespace le {

// The scan parameter request: 3 bytes and the scan callback.
typedef struct {
    uint8_t p[3];
    void *scan_cbk;
} gap_scan_params_req_t;

// The advertising-data filter of the extended scan reports, made and
// filled by the layer above: five entries, then the count in use. GAP owns
// an installed record.
typedef struct {
    uint8_t data[128];
    uint8_t length;    // 0: entry unused
    uint8_t position;  // 255: anywhere in the data
} gap_adv_filter_entry_t;

typedef struct {
    gap_adv_filter_entry_t entries[5];
    uint8_t count;
} gap_adv_data_filter_t;
static_assert(sizeof(gap_adv_data_filter_t) == 651, "filter record");

// The installed filter, or null. Reports are not filtered yet: the scan
// manager reads it once it lands.
extern gap_adv_data_filter_t *g_gap_adv_data_filter_key;

// Installs filter (null: none), freeing the one installed before.
void gaph_le_set_adv_data_filter(gap_adv_data_filter_t *filter);
// Frees and removes the installed filter.
void gaph_le_clean_adv_data_filter(void);

// Handlers of gap_fsminst (data: the context).
void gaph_le_set_adv_params(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_set_scan_params(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_white_list_add_device(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_white_list_remove_device(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_white_list_clear(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_connection_parameter_update(fsm_inst_t *inst, uint8_t event, void *data);

}  // namespace le
