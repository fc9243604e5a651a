// The Data Channel Establishment Protocol (RFC 8832): the OPEN message that
// announces a channel with its label, protocol and reliability, and its ACK.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/transport.h"

namespace quillon::rtc {

// How a channel delivers its messages.
struct DataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint16_t> maxPacketLifeTime;  // milliseconds; ignored when maxRetransmits is set
  std::string protocol;
};

struct DcepOpen {
  std::string label;
  DataChannelInit init;
  uint16_t priority = 256;
};

constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open);
std::vector<uint8_t> encodeDcepAck();
// Parses an OPEN message; an error for anything else or a truncated one.
Error parseDcepOpen(Bytes msg, DcepOpen* out);

}  // namespace quillon::rtc
