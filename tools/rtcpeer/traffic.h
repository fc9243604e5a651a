// What rtcpeer does on its open channel: echo, or send a known byte pattern
// and check that it comes back, or send it one way to a peer that checks it.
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
  uint64_t bytes = 0;  // sent and received back intact, or received intact
  Duration elapsed{};
};

// Sends `bytes` bytes of the pattern in messages of `messageSize` bytes while
// reading the echo, and checks every byte of it.
Error sendAndCheck(rtc::MessageStream& s, uint64_t bytes, size_t messageSize, SteadyTime deadline,
                   SendResult* out);

// Sends `bytes` bytes of the pattern in messages of `messageSize` bytes, for
// a peer that checks them with receiveAndCheck.
Error sendOneWay(rtc::MessageStream& s, uint64_t bytes, size_t messageSize, SteadyTime deadline,
                 SendResult* out);

// Reads until the peer closes the channel and checks every byte against the
// pattern; the time counts from the first byte.
Error receiveAndCheck(rtc::MessageStream& s, SteadyTime deadline, SendResult* out);

}  // namespace quillon::rtcpeer
