/*
 * Reads kernel randomness through getrandom, hex-encodes it, and seeds a per-thread Mersenne
 * Twister for cheap uniform draws.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace quillon {

void cryptoRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances and retries; EINTR
    // retries, and any other failure aborts.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string cryptoRandomHex(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string raw(n, '\0');
  cryptoRandomBytes(raw.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

int64_t randInt63n(int64_t n) {
  if (n <= 0) return 0;
  // Seeded once per thread on first use, so threads never share or lock a generator.
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed;
    cryptoRandomBytes(&seed, sizeof seed);
    return std::mt19937_64(seed);
  }();
  return std::uniform_int_distribution<int64_t>(0, n - 1)(gen);
}

}  // namespace quillon
