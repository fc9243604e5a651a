/*
 * Computes jittered, doubling retry delays, and sleeps by selecting on the context and a Timer.
 */
#include "base/backoff.h"

#include <algorithm>

#include "base/random.h"
#include "base/select.h"

namespace quillon {

Backoff::Backoff(Duration b, Duration m, RandomSource rnd)
    : base(b), max(m), cur(b), random(rnd ? std::move(rnd) : RandomSource(randInt63n)) {}

Duration Backoff::next() {
  Duration d = cur;
  cur = d > max / 2 ? max : d * 2;  // min(2d, max) without overflowing 2d
  // For d = 100ms: h = 50ms, r = 50ms, so the result lies in [50ms, 100ms).
  Duration h = d / 2;
  Duration r = d - h;
  if (r <= Duration::zero()) return h;
  return h + Duration(random(r.count()));
}

bool sleepCtx(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.isDone();
  Timer t(d);
  return select(ctx, t) == 1;
}

}  // namespace quillon
