// Channel-sounding service: registers nothing yet; enable_sle brings it up in its place.
#include "srv/sle_srv_modules.h"

extern "C" void btsrv_sle_hadm_init(void) {}
