/*
 * Computes the CRC32c that an SCTP packet carries. It uses the SSE4.2 CRC32 instruction when the
 * x86-64 processor has it, and usrsctp's software routine otherwise. The choice is made once, when
 * kHaveCrc32Instruction is initialized.
 */
#include "rtc/sctp/crc32c.h"

#include <usrsctp.h>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quillon::rtc {

namespace {

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardwareCrc32c(const uint8_t* p, size_t n) {
  // Starts from all ones, takes 8 bytes per instruction and then the tail byte by byte, and
  // inverts the result, as CRC32c requires; memcpy reads each word at any alignment.
  uint64_t crc = 0xffffffffu;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
  }
  auto c = static_cast<uint32_t>(crc);
  for (; n > 0; ++p, --n) c = _mm_crc32_u8(c, *p);
  return ~c;
}

const bool kHaveCrc32Instruction = __builtin_cpu_supports("sse4.2");
#else
constexpr bool kHaveCrc32Instruction = false;
uint32_t hardwareCrc32c(const uint8_t*, size_t) {
  return 0;
}
#endif

}  // namespace

uint32_t sctpChecksum(const void* packet, size_t length) {
  if (kHaveCrc32Instruction) return hardwareCrc32c(static_cast<const uint8_t*>(packet), length);
  return usrsctp_crc32c(const_cast<void*>(packet), length);
}

}  // namespace quillon::rtc
