#include "rtc/sctp/crc32c.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <random>
#include <vector>

namespace quillon::rtc {
namespace {

// The checksum must equal usrsctp's own for every length and alignment, or
// peers that check it drop every packet.
TEST(SctpChecksumTest, MatchesUsrsctpForEveryLengthAndOffset) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(1300);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t offset : {0, 1, 3, 7}) {
    for (size_t len : {0, 1, 7, 8, 9, 12, 63, 1200, 1280}) {
      uint8_t* p = buf.data() + offset;
      EXPECT_EQ(sctpChecksum(p, len), usrsctp_crc32c(p, len)) << offset << " " << len;
    }
  }
  // RFC 3720's test vector: 32 bytes of zeros give 0x8a9136aa.
  std::vector<uint8_t> zeros(32, 0);
  uint32_t c = sctpChecksum(zeros.data(), zeros.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(&c);
  EXPECT_EQ(bytes[0], 0xaa);
  EXPECT_EQ(bytes[3], 0x8a);
}

}  // namespace
}  // namespace quillon::rtc
