/* Records the SSAP server and client services share with applications. */
#ifndef SLE_SSAP_STRU_H
#define SLE_SSAP_STRU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An MTU and a protocol version, as the application sees them. */
typedef struct {
    uint32_t mtu_size;
    uint16_t version;
} ssap_mtu_info_t;

#ifdef __cplusplus
}
#endif

#endif
