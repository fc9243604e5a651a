// What rtcpeer does on its open channel: echo, or send a known byte pattern
// and check that it comes back.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/error.h"
#include "rtc/datachannel/message_stream.h"

namespace quillon::rtcpeer {

// The byte at offset i of the pattern that -bytes sends.
uint8_t patternByte(uint64_t i);

// Writes every message read back to the peer until the peer closes the
// channel; *echoed counts the bytes.
Error echoMessages(rtc::MessageStream& s, SteadyTime deadline, uint64_t* echoed);

struct SendResult {
  uint64_t bytes = 0;  // sent and received back intact
  Duration elapsed{};
};

// Sends `bytes` bytes of the pattern in messages of `messageSize` bytes while
// reading the echo, and checks every byte of it.
Error sendAndCheck(rtc::MessageStream& s, uint64_t bytes, size_t messageSize, SteadyTime deadline,
                   SendResult* out);

}  // namespace quillon::rtcpeer
