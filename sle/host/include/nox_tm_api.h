/* The transmission manager's records that the service layer above the host
 * core uses: the module-11 table with its busy report, and the capability
 * request order. */
#ifndef NOX_TM_API_H
#define NOX_TM_API_H

#include <assert.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The busy report of slot 0 of module 11, valid during the call. */
typedef struct __attribute__((packed)) {
    uint16_t conn_handle; /* the LCID */
    uint8_t state;        /* 0 normal, 1 busy, 2 full */
} nox_tm_busy_t;

/* Module 11: slot 0 data_send_busy(const nox_tm_busy_t *), slot 1
 * data_send_idle(void). */
typedef struct {
    void (*data_send_busy)(const nox_tm_busy_t *busy);
    void (*data_send_idle)(void);
} nox_tm_cbks_t;

/* A capability request order: the link and the capability bits asked for. */
typedef struct __attribute__((packed)) {
    uint16_t lcid;
    uint32_t mask;
} nox_tm_capability_req_t;

#ifdef __cplusplus
}
#endif

static_assert(sizeof(nox_tm_busy_t) == 3, "busy record is 3 bytes");
static_assert(sizeof(nox_tm_capability_req_t) == 6, "capability request order is 6 bytes");

#endif
