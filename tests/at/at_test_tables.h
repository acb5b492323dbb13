// Two small command tables that stand in for the AT servers' command sets in
// the tests. Every handler reports what it received as one line through the
// sink (standard output unless a test captures it).
#ifndef AT_TEST_TABLES_H
#define AT_TEST_TABLES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "at_engine.h"

namespace at_test {

extern const at_cmd_entry_t kFirstTable[];
extern const uint32_t kFirstTableCount;
extern const at_cmd_entry_t kSecondTable[];
extern const uint32_t kSecondTableCount;

using Sink = void (*)(const std::string &line);
void set_sink(Sink sink);

}  // namespace at_test

#endif
