/* Exported entry of the btos_ layer. */
#ifndef RUNTIME_BTOS_API_H
#define RUNTIME_BTOS_API_H

#include <stdint.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

BT_EXPORT int add_function(int a, int b, int c);

#ifdef __cplusplus
}
#endif

#endif
