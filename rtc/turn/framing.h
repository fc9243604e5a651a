// What travels between a TURN client and its server besides STUN messages:
// ChannelData (RFC 8656 12.4), and the framing of both on a TCP or TLS
// connection, where ChannelData is padded to a multiple of four bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillon::rtc::turn {

using Bytes = std::span<const uint8_t>;

constexpr uint16_t kMinChannel = 0x4000;
constexpr uint16_t kMaxChannel = 0x4FFF;

// A ChannelData message; padded to four bytes when `stream` is set.
std::vector<uint8_t> encodeChannelData(uint16_t channel, Bytes data, bool stream);

struct ChannelData {
  uint16_t channel = 0;
  Bytes data;
};
// Parses a ChannelData message (trailing padding allowed); nullopt when data
// is not one or its length field runs past the buffer.
std::optional<ChannelData> parseChannelData(Bytes data);

// On a stream: the length of the frame at the start of buf, once its header
// is there (padding included for ChannelData); 0 when more bytes are needed;
// nullopt when the bytes are neither STUN nor ChannelData.
std::optional<size_t> streamFrameLength(Bytes buf);

}  // namespace quillon::rtc::turn
