// Clock types shared by the code base.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillon {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

using namespace std::chrono_literals;

// Nanoseconds since the Unix epoch, the form in which times shared between
// tasks are stored in atomics (0 means never).
inline int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline int64_t nowUnixNanos() { return unixNanos(WallClock::now()); }
inline WallTime fromUnixNanos(int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace quillon
