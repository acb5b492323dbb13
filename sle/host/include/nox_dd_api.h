/* Discovery records an application hands to the announce and seek requests,
 * and the module tables through which discovery events climb (modules 1 to
 * 3). */
#ifndef NOX_DD_API_H
#define NOX_DD_API_H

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

typedef struct __attribute__((packed)) {
    uint8_t adv_handle;
    uint8_t status;
} nox_adv_result_t;

/* A seek report (event 11): 24 bytes, then data_len bytes. Lives for the call. */
typedef struct __attribute__((packed)) {
    uint8_t addr_type;
    uint8_t addr[6];
    int8_t rssi;
    uint8_t event_type;  /* 5 bits */
    uint8_t data_status; /* 2 bits */
    uint8_t direct_addr_type;
    uint8_t direct_addr[6];
    uint8_t reserved[6];
    uint8_t data_len;
    uint8_t data[];
} nox_adv_report_info_t;

/* Module tables, registered with nox_manager_reg_exter_cbks. */
typedef struct {
    void (*adv_event)(uint8_t event, void *result); /* nox_adv_result_t * */
} nox_adv_cbks_t;
typedef struct {
    void (*scan_event)(uint8_t event, uint8_t status);
    void (*scan_report)(void *report); /* nox_adv_report_info_t * */
} nox_scan_cbks_t;
typedef struct {
    void (*basic_event)(void *arg);
} nox_basic_cbks_t;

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
static_assert(sizeof(nox_adv_result_t) == 2, "nox_adv_result_t is 2 bytes");
static_assert(sizeof(nox_adv_report_info_t) == 24, "the seek report head is 24 bytes");

#endif
