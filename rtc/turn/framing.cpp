/*
 * Builds and parses ChannelData, and measures the frame at the start of a TCP or TLS byte stream
 * by the top two bits of its first byte: 00 for STUN and 01 for ChannelData.
 */
#include "rtc/turn/framing.h"

#include "rtc/stun/message.h"

namespace quillon::rtc::turn {

std::vector<uint8_t> encodeChannelData(uint16_t channel, Bytes data, bool stream) {
  // Only streams pad: 5 data bytes become (5 + 3) & ~3 = 8, zero-filled, while the length field
  // still says 5.
  size_t padded = stream ? (data.size() + 3) & ~size_t(3) : data.size();
  std::vector<uint8_t> out(4 + padded, 0);
  out[0] = uint8_t(channel >> 8);
  out[1] = uint8_t(channel);
  out[2] = uint8_t(data.size() >> 8);
  out[3] = uint8_t(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

std::optional<ChannelData> parseChannelData(Bytes data) {
  if (data.size() < 4) return std::nullopt;
  uint16_t channel = uint16_t(data[0] << 8 | data[1]);
  size_t len = size_t(data[2]) << 8 | data[3];
  // Only 4 + len <= size is checked, so trailing padding is accepted. The channel must lie in
  // 0x4000–0x4FFF.
  if (channel < kMinChannel || channel > kMaxChannel || 4 + len > data.size()) return std::nullopt;
  return ChannelData{channel, data.subspan(4, len)};
}

std::optional<size_t> streamFrameLength(Bytes buf) {
  // Fewer than four bytes cannot show the length yet.
  if (buf.size() < 4) return 0;
  size_t len = size_t(buf[2]) << 8 | buf[3];
  switch (buf[0] >> 6) {
    case 0:  // STUN: a header with the magic cookie, and whole attributes
      // A STUN length is always a multiple of four, so any other value rules out STUN even before
      // the cookie arrives.
      if (len % 4) return std::nullopt;
      if (buf.size() < 8) return 0;
      if ((uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7]) !=
          stun::kMagicCookie)
        return std::nullopt;
      return stun::kHeaderSize + len;
    case 1:  // ChannelData
      // The padded length: a length field of 5 gives 4 + 8 = 12 bytes.
      return 4 + ((len + 3) & ~size_t(3));
    default:
      // Top bits 10 and 11 belong to neither format.
      return std::nullopt;
  }
}

}  // namespace quillon::rtc::turn
