// A detached data channel: whole messages read and written by blocking calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "rtc/transport.h"

namespace quillon::rtc {

// The stream ended: the peer closed the channel or the association ended cleanly.
extern const Error errEOF;
// A read or write on a stream this side has closed, or a write after the peer closed.
extern const Error errClosedPipe;
// A read or write deadline passed ("i/o timeout"); is() finds it through any wrapping.
extern const Error errTimeout;
// An ordered channel's sender gave up on a message (a retransmit or lifetime
// limit): the messages before it were read, nothing after it is delivered.
extern const Error errMessageLost;
// A read whose buffer is smaller than the next message; the message stays queued.
extern const Error errShortBuffer;

struct ReadResult {
  size_t n = 0;
  Error err;
};

class MessageStream {
 public:
  virtual ~MessageStream() = default;
  // Blocks for the next message and copies it into buf.
  virtual ReadResult read(std::span<uint8_t> buf) = 0;
  // Sends data as one message; blocks while the channel's send buffer is full.
  virtual Error write(Bytes data) = 0;
  // A deadline in the past wakes a blocked call at once; nullopt: no deadline.
  virtual void setReadDeadline(std::optional<SteadyTime> at) = 0;
  virtual void setWriteDeadline(std::optional<SteadyTime> at) = 0;
  virtual void close() = 0;
};

}  // namespace quillon::rtc
