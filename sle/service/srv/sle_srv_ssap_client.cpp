// SSAP client service: registers nothing yet; enable_sle and disable_sle
// bring it up and down in their place.
#include "srv/sle_srv_modules.h"

extern "C" {

void btsrv_sle_ssapc_init(void) {}
void btsrv_sle_ssapc_deinit(void) {}

}  // extern "C"
