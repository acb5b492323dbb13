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

// The advertising-data filter of the scan reports (kept for the scan
// manager; the reports are filtered once it lands).
void gaph_le_set_adv_data_filter(const void *filter);
void gaph_le_clean_scan_adv_data_filter(void);

// Handlers of gap_fsminst (data: the context).
void gaph_le_set_adv_params(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_set_scan_params(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_white_list_add_device(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_white_list_remove_device(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_white_list_clear(fsm_inst_t *inst, uint8_t event, void *data);
void gaph_le_connection_parameter_update(fsm_inst_t *inst, uint8_t event, void *data);

}  // namespace le
