/*
 * Tests the TURN framing helpers: encoding and parsing ChannelData messages, and
 * streamFrameLength, which finds where the next STUN or ChannelData frame ends in a byte stream.
 * It returns 0 when more bytes are needed and nullopt for bytes that are neither kind.
 */
#include "rtc/turn/framing.h"

#include <gtest/gtest.h>

#include "rtc/stun/message.h"

namespace quillon::rtc::turn {
namespace {

TEST(ChannelData, RoundTripsWithPaddingOnlyOnStreams) {
  std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  auto dgram = encodeChannelData(0x4001, data, false);
  auto stream = encodeChannelData(0x4001, data, true);
  // Five data bytes plus the 4-byte header give 9; the stream form pads to a multiple of 4, so 12.
  EXPECT_EQ(dgram.size(), 9u);
  EXPECT_EQ(stream.size(), 12u);
  for (auto* wire : {&dgram, &stream}) {
    auto cd = parseChannelData(*wire);
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->channel, 0x4001);
    EXPECT_EQ(std::vector<uint8_t>(cd->data.begin(), cd->data.end()), data);
    // Both forms report 12, the padded length, even for the 9-byte datagram form.
    EXPECT_EQ(streamFrameLength(*wire), std::optional<size_t>(12));
  }
}

TEST(ChannelData, RefusesWhatIsNotOne) {
  std::vector<std::vector<uint8_t>> bad = {
      {0x40, 0x01, 0x00},                    // shorter than a header
      {0x40, 0x01, 0x00, 0x08, 1, 2, 3, 4},  // length past the end
      {0x3F, 0xFF, 0x00, 0x00},              // below the channel range
      {0x50, 0x00, 0x00, 0x00},              // above it
  };
  // The first byte is printed to tell which case was accepted.
  for (const auto& b : bad) EXPECT_FALSE(parseChannelData(b)) << int(b[0]);
}

TEST(StreamFraming, FindsFrameEndsAndRefusesForeignBytes) {
  auto stun = stun::Message::make(stun::Method::allocate, stun::Class::request).encode();
  // A whole encoded STUN message is one frame of exactly its own size.
  EXPECT_EQ(streamFrameLength(stun), std::optional<size_t>(stun.size()));
  // Three bytes are less than any header, so the answer is 0 (read more), not a refusal.
  EXPECT_EQ(streamFrameLength(Bytes(stun.data(), 3)), std::optional<size_t>(0));  // need more
  std::vector<uint8_t> tls = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00};    // a TLS record
  // A first byte of 0x16 starts neither a STUN message nor a channel number, so the stream is
  // refused outright.
  EXPECT_FALSE(streamFrameLength(tls));
  std::vector<uint8_t> oddStun = {0x00, 0x01, 0x00, 0x03};  // STUN lengths are multiples of 4
  EXPECT_FALSE(streamFrameLength(oddStun));
}

}  // namespace
}  // namespace quillon::rtc::turn
