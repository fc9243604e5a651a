// Checks of what crosses a message stream: a deterministic byte pattern the
// reader verifies byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rtc/datachannel/message_stream.h"

namespace quillon::rtc {

inline uint8_t patternAt(uint64_t i) {
  return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

// Reads until `total` bytes of the pattern have arrived; false on a read
// error (reported) or a byte that differs.
inline bool readPattern(MessageStream& in, uint64_t total) {
  std::vector<uint8_t> buf(65536);
  uint64_t got = 0, bad = 0;
  while (got < total) {
    ReadResult r = in.read(buf);
    if (r.err) {
      ADD_FAILURE() << r.err.message() << " after " << got << " bytes";
      return false;
    }
    for (size_t i = 0; i < r.n; ++i) bad += buf[i] != patternAt(got + i);
    got += r.n;
  }
  EXPECT_EQ(bad, 0u);
  return bad == 0;
}

// Writes `total` bytes of the pattern in 16 KiB messages while the reader
// checks them.
inline void sendAndCheckPattern(MessageStream& out, MessageStream& in, uint64_t total) {
  // Both sides give up after the same time, so a stall fails rather than hangs.
  auto deadline = SteadyClock::now() + std::chrono::seconds(300);
  out.setWriteDeadline(deadline);
  std::thread writer([&] {
    std::vector<uint8_t> chunk(16384);
    for (uint64_t off = 0; off < total; off += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternAt(off + i);
      ASSERT_FALSE(out.write(chunk));
    }
  });
  in.setReadDeadline(deadline);
  EXPECT_TRUE(readPattern(in, total));
  writer.join();
}

}  // namespace quillon::rtc
