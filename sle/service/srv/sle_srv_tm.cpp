// Transmission service: registers nothing yet; enable_sle brings it up in its place.
#include "srv/sle_srv_modules.h"

extern "C" void btsrv_sle_transmission_init(void) {}
