// User API of the diagnostics.
#include "uapi_nox_dfx_config.h"

#include "sapi/sapi_nox_dfx.h"

extern "C" uint32_t uapi_nox_dfx_config(uint16_t mask) { return sapi_nox_dfx_config(mask); }
