// The driver's stress load (driver/srv_driver_cm.cpp): application threads
// that each repeat one round of calls until the "stressstop" command, which
// joins them and prints how many results stress_check counted and how many
// of them were not among the function's listed results.
#pragma once

#include <functional>

namespace srv_driver {

// Starts a thread that runs round until the load stops.
void stress_add(std::function<void()> round);
// Counts one result; ok: it is one its function lists.
void stress_check(bool ok);

}  // namespace srv_driver
