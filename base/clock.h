// Clock types shared by the code base.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace quillon {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

using namespace std::chrono_literals;

// t + d, held at the clock's limits instead of overflowing, so that a very
// long duration (Duration::max() for "no limit") means "far away", never
// "already past".
inline SteadyTime addSaturating(SteadyTime t, Duration d) {
  using Rep = SteadyClock::duration::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep step = std::chrono::duration_cast<SteadyClock::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(base, step, &sum)) {
    sum = step > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return SteadyTime(SteadyClock::duration(sum));
}
// The time d from now (see addSaturating).
inline SteadyTime deadlineAfter(Duration d) {
  return addSaturating(SteadyClock::now(), d);
}

// Nanoseconds since the Unix epoch, the form in which times shared between
// tasks are stored in atomics (0 means never).
inline int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline int64_t nowUnixNanos() {
  return unixNanos(WallClock::now());
}
inline WallTime fromUnixNanos(int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace quillon
