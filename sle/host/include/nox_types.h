/* Types shared by every layer of the SLE host core: addresses, module ids,
 * result codes. */
#ifndef NOX_TYPES_H
#define NOX_TYPES_H

#include <assert.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the host-core functions. */
#define NOX_OK 0u
#define NOX_ERR_NV_NOT_OPEN 4u
#define NOX_ERR_FAIL 5u
#define NOX_ERR_NULL 9u
#define NOX_ERR_NO_MEMORY 12u
#define NOX_ERR_COPY 21u
#define NOX_ERR_ALLOC 22u
/* Service-layer failure (also the transport adapter's failure code). */
#define NOX_SRV_ERR_FAIL 0x80006004u
#define NOX_SRV_ERR_COPY 0x80006014u
#define NOX_SRV_ERR_ALLOC 0x80006015u

/* Statuses of controller commands in confirmations. */
#define NOX_CMD_STATUS_TIMEOUT 13u
#define NOX_CMD_STATUS_CLEARED 18u

typedef struct __attribute__((packed)) {
    uint8_t type; /* 0 public */
    uint8_t addr[6];
} sle_addr_t;

typedef enum {
    NOX_MODULE_MANAGER = 0,
    NOX_MODULE_ADV = 1,
    NOX_MODULE_SCAN = 2,
    NOX_MODULE_BASIC = 3,
    NOX_MODULE_CM = 4,
    NOX_MODULE_SM = 5,
    NOX_MODULE_SSAPS = 6,
    NOX_MODULE_SSAPC = 7,
    NOX_MODULE_HADM = 8,
    NOX_MODULE_FACTORY = 9,
    NOX_MODULE_GLP = 10,
    NOX_MODULE_TM = 11,
    NOX_MODULE_MAX = 13
} nox_module_id_t;

#ifdef __cplusplus
}
#endif

static_assert(sizeof(sle_addr_t) == 7, "sle_addr_t is 7 packed bytes");

#endif
