/*
 * Checks the data channel open message codec. Each reliability setting encodes to its channel type
 * byte and a 32-bit parameter, then parses back to the same settings. Malformed input is refused,
 * and an oversized retransmit limit is clamped.
 */
#include "rtc/datachannel/dcep.h"

#include <gtest/gtest.h>

namespace quillon::rtc {
namespace {

TEST(DcepTest, OpenMessagesRoundTripWithTheirChannelType) {
  struct Case {
    DataChannelInit init;
    uint8_t type;
    uint32_t param;
  };
  const Case cases[] = {
      {{.ordered = true}, 0x00, 0},
      {{.ordered = false}, 0x80, 0},
      {{.ordered = true, .maxRetransmits = 10}, 0x01, 10},
      {{.ordered = false, .maxRetransmits = 0}, 0x81, 0},
      {{.ordered = true, .maxPacketLifeTime = 3000}, 0x02, 3000},
      {{.ordered = false, .maxPacketLifeTime = 5, .protocol = "chat"}, 0x82, 5},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = encodeDcepOpen({"stream-[::1]:50312", c.init});
    ASSERT_GE(b.size(), 12u);
    EXPECT_EQ(b[0], kDcepOpen);
    EXPECT_EQ(b[1], c.type);
    // Bytes 4 to 7 hold the parameter big-endian: 3000 is 0x00000BB8, so b[6] is 0x0B and b[7] is
    // 0xB8.
    EXPECT_EQ(uint32_t(b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]), c.param);
    DcepOpen back;
    // parseDcepOpen returns an error, so false here means the parse succeeded.
    ASSERT_FALSE(parseDcepOpen(b, &back));
    EXPECT_EQ(back.label, "stream-[::1]:50312");
    EXPECT_EQ(back.init.ordered, c.init.ordered);
    EXPECT_EQ(back.init.maxRetransmits, c.init.maxRetransmits);
    EXPECT_EQ(back.init.maxPacketLifeTime, c.init.maxPacketLifeTime);
    EXPECT_EQ(back.init.protocol, c.init.protocol);
  }
}

TEST(DcepTest, RejectsMalformedOpenMessages) {
  std::vector<uint8_t> good = encodeDcepOpen({"status", {}});
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> badType = good;
  badType[1] = 0x05;
  std::vector<uint8_t> hugeLabel = good;
  hugeLabel[8] = 0xff;
  DcepOpen out;
  for (const auto& b : {truncated, badType, hugeLabel, encodeDcepAck(), std::vector<uint8_t>{}}) {
    // An ack and an empty buffer must be refused too, along with the copy one byte short, the
    // unknown type 0x05 and the copy with 0xff in byte 8.
    EXPECT_TRUE(parseDcepOpen(b, &out));
  }
  // A retransmit limit beyond 16 bits is kept as the largest one.
  std::vector<uint8_t> big = encodeDcepOpen({"x", {.maxRetransmits = 1}});
  // Byte 4 is the parameter's top byte, so 1 becomes 0x01000001 (16777217), which parses back as
  // 65535.
  big[4] = 0x01;
  ASSERT_FALSE(parseDcepOpen(big, &out));
  EXPECT_EQ(out.init.maxRetransmits, 0xffff);
}

}  // namespace
}  // namespace quillon::rtc
