// The time prefix of log lines, formatted from a given wall-clock time.
#pragma once

#include <sys/time.h>

#include <cstddef>

namespace runtime {

// "[2024-03-05 14:07:09.042] " in local time.
void time_prefix(char *out, size_t size, const timeval &tv);

}  // namespace runtime
