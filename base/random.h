// Random sources: a cryptographic one for identifiers and secrets, and a fast
// uniform one for jitter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon {

// Fills buf with bytes from the operating system's cryptographic source.
void cryptoRandomBytes(void* buf, size_t n);
// n cryptographically random bytes as lower-case hex (2n characters).
std::string cryptoRandomHex(size_t n);

// A uniformly random integer in [0, n) for n > 0 (0 for n <= 0), from a
// per-task generator seeded once from the cryptographic source. Not for secrets.
int64_t randInt63n(int64_t n);

}  // namespace quillon
