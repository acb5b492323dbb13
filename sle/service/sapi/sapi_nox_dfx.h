/* Service API of the diagnostics: the table of diagnostic functions, one per
 * mask bit. Caller's thread. */
#ifndef SAPI_NOX_DFX_H
#define SAPI_NOX_DFX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*nox_dfx_proc_func_t)(uint16_t value);

/* The function of index, or null past the table. */
nox_dfx_proc_func_t nox_get_dfx_proc_func_table(uint8_t index);
/* Calls function i with bit i of mask, for i = 0 to 15, skipping indices
 * without a function; 0. */
uint32_t sapi_nox_dfx_config(uint16_t mask);

#ifdef __cplusplus
}
#endif

#endif
