// What the printing samples share: the data block of a value.
#ifndef SLE_SAMPLE_PRINT_H
#define SLE_SAMPLE_PRINT_H

#include <cstdint>

namespace sle_sample {

// The value's bytes between two rulers: every byte as "%02x " for at most
// 100 bytes, else the first two and last two around "** ** ** **". The
// byte line is put together first and the block printed in one call, so
// lines of other threads do not split it. data may be null only for len 0.
void print_data_block(const uint8_t *data, uint32_t len);

}  // namespace sle_sample

#endif
