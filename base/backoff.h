// Retry delays and cancellable waits.
#pragma once

#include <functional>

#include "base/clock.h"
#include "base/context.h"

namespace quillon {

// A randomised, doubling delay generator: each delay is drawn from
// [cur/2, cur), then cur doubles up to max. Callers reset cur to base after a
// success, or set it to max to wait as long as possible.
struct Backoff {
  using RandomSource = std::function<int64_t(int64_t)>;  // uniform in [0, n)

  Backoff(Duration base, Duration max, RandomSource rnd = nullptr);

  Duration next();
  void reset() { cur = base; }
  void toMax() { cur = max; }

  Duration base;
  Duration max;
  Duration cur;
  RandomSource random;
};

// Sleeps for d unless ctx ends first: true when the whole duration passed,
// false when the context was (or already is) cancelled.
bool sleepCtx(const Context& ctx, Duration d);

}  // namespace quillon
