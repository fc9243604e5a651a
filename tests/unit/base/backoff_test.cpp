/*
 * Tests Backoff with a random source that always draws its lowest or highest value, so each delay
 * lands exactly on one end of its interval, and reads the public cur field to check how the step
 * doubles, resets, jumps to the maximum and saturates. The sleepCtx tests check that a sleep runs
 * its full length on a live context and ends early with false once the context is cancelled or
 * times out.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include "base/text.h"

#include <thread>
#include <vector>

namespace quillon {
namespace {

// A random source that always answers its lowest or highest value and keeps
// the bounds it was asked for.
struct Extreme {
  bool high;
  std::vector<int64_t>* asked;
  int64_t operator()(int64_t n) const {
    asked->push_back(n);
    // For a bound n the extremes of [0, n) are 0 and n - 1.
    return high ? n - 1 : 0;
  }
};

struct StepsCase {
  Duration base, max;
  // The interval [lo, hi) of each successive delay.
  std::vector<std::pair<Duration, Duration>> steps;
};

// Each interval is checked at both ends by sources that always draw their
// lowest or highest value.
TEST(Backoff, DelaysDoubleUpToTheMaximum) {
  // Each delay lies in [cur/2, cur) before cur doubles, and cur is clamped to the maximum: for
  // 500ms, 16s would double to 32s, is clamped to 30s, and every later interval is [15s, 30s).
  const StepsCase cases[] = {
      {500ms,
       30s,
       {{250ms, 500ms},
        {500ms, 1s},
        {1s, 2s},
        {2s, 4s},
        {4s, 8s},
        {8s, 16s},
        {15s, 30s},
        {15s, 30s},
        {15s, 30s}}},
      {200ms,
       10s,
       {{100ms, 200ms},
        {200ms, 400ms},
        {400ms, 800ms},
        {800ms, 1600ms},
        {1600ms, 3200ms},
        {3200ms, 6400ms},
        {5s, 10s},
        {5s, 10s}}},
      {10s, 300s, {{5s, 10s}, {10s, 20s}, {20s, 40s}, {40s, 80s}, {80s, 160s}, {150s, 300s}}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> asked;
    Backoff low(c.base, c.max, Extreme{false, &asked});
    Backoff high(c.base, c.max, Extreme{true, &asked});
    for (size_t i = 0; i < c.steps.size(); i++) {
      EXPECT_EQ(low.next(), c.steps[i].first) << formatDuration(c.base) << " step " << i;
      // The high source answers r - 1, so the delay is one tick below the interval's upper end.
      EXPECT_EQ(high.next(), c.steps[i].second - 1ns) << formatDuration(c.base) << " step " << i;
    }
  }
}

TEST(Backoff, ResetAndToMax) {
  std::vector<int64_t> asked;
  Backoff b(200ms, 10s, Extreme{false, &asked});
  EXPECT_EQ(b.cur, 200ms);
  for (int i = 0; i < 4; i++) b.next();
  // Four calls double 200ms to 400, 800, 1600 and 3200ms; cur is the step the next call draws
  // from.
  EXPECT_EQ(b.cur, 3200ms);
  b.reset();
  EXPECT_EQ(b.cur, 200ms);
  EXPECT_EQ(b.next(), 100ms);
  b.toMax();
  // toMax sets cur to 10s, so the draw comes from [5s, 10s) and doubling leaves cur clamped at
  // 10s.
  EXPECT_EQ(b.next(), 5s);
  EXPECT_EQ(b.cur, 10s);
  b.reset();
  EXPECT_EQ(b.next(), 100ms);
}

TEST(Backoff, RandomSourceIsAskedForTheUpperHalf) {
  std::vector<int64_t> asked;
  // For an odd step the lower half rounds down and the source is asked for the rest: 3 splits into
  // 1 plus a draw below 2.
  Backoff odd(Duration(3), Duration(100), Extreme{true, &asked});
  EXPECT_EQ(odd.next(), Duration(2));  // h = 1, r = 2: 1 + (2 - 1)
  EXPECT_EQ(odd.next(), Duration(5));  // d = 6: h = 3, r = 3
  EXPECT_EQ(asked, (std::vector<int64_t>{2, 3}));

  asked.clear();
  Backoff one(Duration(1), Duration(1), Extreme{true, &asked});
  EXPECT_EQ(one.next(), Duration(0));  // h = 0, r = 1: the source answers 0
  EXPECT_EQ(asked, (std::vector<int64_t>{1}));

  asked.clear();
  Backoff zero(0s, 1s, Extreme{true, &asked});
  EXPECT_EQ(zero.next(), 0s);
  EXPECT_TRUE(asked.empty()) << "no random draw when nothing is left to draw from";
}

TEST(Backoff, HugeStepsDoNotOverflow) {
  std::vector<int64_t> asked;
  // Just over half of max, so doubling cannot be represented; cur must saturate at max and stay
  // there on the next call.
  Backoff b(Duration::max() / 2 + 1ns, Duration::max(), Extreme{false, &asked});
  b.next();
  EXPECT_EQ(b.cur, Duration::max());
  b.next();
  EXPECT_EQ(b.cur, Duration::max());
}

TEST(Backoff, DefaultSourceStaysInRange) {
  // The built-in source, reset each round, so 200 rounds check the first three intervals against
  // real draws.
  Backoff b(500ms, 30s);
  const std::pair<Duration, Duration> want[] = {{250ms, 500ms}, {500ms, 1s}, {1s, 2s}};
  for (int round = 0; round < 200; round++) {
    b.reset();
    for (const auto& [lo, hi] : want) {
      Duration d = b.next();
      ASSERT_GE(d, lo);
      ASSERT_LT(d, hi);
    }
  }
}

// sleepCtx returns true when the full time passed and false when the context ended; with nothing
// to wait for it only reports the context's state.
TEST(SleepCtx, NonPositiveDurationDoesNotWait) {
  auto live = withCancel(Context::background());
  auto dead = withCancel(Context::background());
  dead.cancel();
  EXPECT_TRUE(sleepCtx(live.ctx, 0s));
  EXPECT_TRUE(sleepCtx(live.ctx, -1s));
  EXPECT_FALSE(sleepCtx(dead.ctx, 0s));
  EXPECT_FALSE(sleepCtx(dead.ctx, -1s));
}

TEST(SleepCtx, SleepsTheWholeDuration) {
  auto start = SteadyClock::now();
  EXPECT_TRUE(sleepCtx(Context::background(), 20ms));
  EXPECT_GE(SteadyClock::now() - start, 20ms);
}

TEST(SleepCtx, EndsAsSoonAsTheContextIsCancelled) {
  auto dead = withCancel(Context::background());
  dead.cancel();
  auto start = SteadyClock::now();
  EXPECT_FALSE(sleepCtx(dead.ctx, 1h));
  // The 10s bound just tells an early return from the hour-long sleep, leaving room for a slow
  // machine.
  EXPECT_LT(SteadyClock::now() - start, 10s);

  auto c = withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    c.cancel();
  });
  start = SteadyClock::now();
  EXPECT_FALSE(sleepCtx(c.ctx, 1h));
  EXPECT_LT(SteadyClock::now() - start, 10s);
  canceller.join();

  // A timeout ends the sleep the same way as an explicit cancel.
  auto d = withTimeout(Context::background(), 10ms);
  EXPECT_FALSE(sleepCtx(d.ctx, 1h));
}

}  // namespace
}  // namespace quillon
