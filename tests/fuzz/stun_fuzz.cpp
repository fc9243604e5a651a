// libFuzzer entry for the STUN codec (built with clang only).
#include "tests/fuzz/stun_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quillon::fuzz::stunInput(data, size);
  return 0;
}
