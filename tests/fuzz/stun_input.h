// The body shared by the STUN libFuzzer target and the mutation unit test:
// parses arbitrary bytes and uses every accessor of what was accepted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillon::fuzz {

void stunInput(const uint8_t* data, size_t size);

}  // namespace quillon::fuzz
