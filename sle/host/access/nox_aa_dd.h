/* Access adapter, announce and seek part: the discovery requests it builds
 * commands from (copies the service API hands down; packed, pointers are
 * machine words), the discovery commands and the discovery event table,
 * whose rows raise confirmations 32 (announce report) and 7 (announce
 * terminated). Scheduler thread only; the caller keeps every record, since
 * the command queue copies the parameter block. */
#ifndef NOX_AA_DD_H
#define NOX_AA_DD_H

#include <assert.h>
#include <stdint.h>

#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An announce-set request. The first 29 bytes are plain fields; pointers are
 * machine words. */
typedef struct __attribute__((packed)) {
    uint8_t version;   /* carried, not interpreted */
    uint8_t adv_level; /* carried, not interpreted */
    uint8_t adv_handle;
    uint8_t adv_mode;      /* below 2: no seek-response data is ever sent */
    uint8_t adv_gt_role;   /* 2: no connection-parameter block */
    uint32_t interval_min; /* low 24 bits are sent */
    uint32_t interval_max;
    uint8_t channel_map;
    int8_t tx_power;
    sle_addr_t own_addr;
    sle_addr_t peer_addr;
    uint8_t *ext_param;  /* 12 bytes, mandatory */
    uint8_t *conn_param; /* 12 bytes, optional */
    uint16_t adv_data_len;
    uint16_t scan_rsp_data_len;
    uint8_t *adv_data;
    uint8_t *scan_rsp_data;
} nox_adv_param_t;

#define NOX_ADV_EXT_PARAM_LEN 12u
#define NOX_ADV_CONN_PARAM_LEN 12u

typedef struct __attribute__((packed)) {
    uint8_t adv_enable; /* 1 enable, 0 disable */
    uint8_t adv_handle;
    uint16_t duration;  /* carried unchanged into the enable command */
    uint8_t max_events; /* carried unchanged into the enable command */
} nox_adv_enable_t;

typedef struct __attribute__((packed)) {
    uint8_t scan_phy;
    uint8_t scan_type; /* 0 passive, 1 active */
    uint16_t scan_interval;
    uint16_t scan_window;
} nox_scan_phy_param_t;

/* 3 + 6n bytes. */
typedef struct __attribute__((packed)) {
    uint8_t own_addr_type;
    uint8_t scan_filter_policy;
    uint8_t num;
    nox_scan_phy_param_t phys[];
} nox_scan_param_t;

typedef struct __attribute__((packed)) {
    uint8_t scan_enable; /* 1 start, 0 stop */
    uint8_t filter_duplicates;
} nox_scan_enable_t;

void nox_aa_cmd_set_adv_params(const nox_adv_param_t *record);
void nox_aa_cmd_set_adv_data(const nox_adv_param_t *record, uint16_t *offset, uint16_t fragment_length,
                             uint8_t operation, uint16_t opcode);
void nox_aa_cmd_enable_adv(uint8_t adv_handle, const nox_adv_enable_t *request);
void nox_aa_cmd_remove_adv_set(uint8_t adv_handle);
void nox_aa_cmd_clear_adv_sets(void);
void nox_aa_cmd_set_scan_params(const nox_scan_param_t *request);
void nox_aa_cmd_enable_scan(const nox_scan_enable_t *request);
void nox_aa_cmd_read_maximum_adv_data_len(void);
void nox_aa_cmd_read_adv_data_sets_num(void);
void nox_dd_reg_hci_cbks(void);
void nox_dd_unreg_hci_cbks(void);
void nox_aa_adv_report_cbk(void *arg);     /* const nox_hci_evt_arg_t * */
void nox_aa_adv_terminated_cbk(void *arg); /* const nox_hci_evt_arg_t * */

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_adv_param_t) == 33 + 4 * sizeof(void *), "announce request: 29 bytes, 4 pointers, 2 lengths");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(nox_adv_param_t) == 49, "nox_adv_param_t is 49 bytes on 32-bit builds");
#else
static_assert(sizeof(nox_adv_param_t) == 65, "nox_adv_param_t is 65 bytes on 64-bit builds");
#endif
static_assert(sizeof(nox_adv_enable_t) == 5, "nox_adv_enable_t is 5 bytes");
static_assert(sizeof(nox_scan_phy_param_t) == 6, "a seek PHY entry is 6 bytes");
static_assert(sizeof(nox_scan_param_t) == 3, "the seek request head is 3 bytes");
static_assert(sizeof(nox_scan_enable_t) == 2, "nox_scan_enable_t is 2 bytes");

#endif
