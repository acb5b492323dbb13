// The error line of the OS wrappers: "[function:line]:" and a text, printed
// with osal_printk on every build.
#pragma once

#include "os/osal.h"

#define OSAL_REPORT(fmt, ...) osal_printk("[%s:%d]:" fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
