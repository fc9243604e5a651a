#include "base/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace quillon {
namespace {

TEST(Timer, FiresAfterTheDuration) {
  auto start = SteadyClock::now();
  Timer t(20ms);
  ASSERT_TRUE(t.event().waitFor(10s));
  EXPECT_GE(SteadyClock::now() - start, 20ms);
  EXPECT_TRUE(t.fired());
  EXPECT_FALSE(t.stop()) << "stopping a fired timer prevents nothing";
}

TEST(Timer, NonPositiveDurationFiresAtOnce) {
  Timer zero(0s), negative(-5s);
  EXPECT_TRUE(zero.fired());
  EXPECT_TRUE(negative.fired());
}

TEST(Timer, StopPreventsFiring) {
  Timer t(1h);
  EXPECT_TRUE(t.stop());
  EXPECT_FALSE(t.stop());
  EXPECT_FALSE(t.fired());

  auto start = SteadyClock::now();
  Timer shortOne(30ms);
  bool stopped = shortOne.stop();
  if (SteadyClock::now() - start >= 30ms) GTEST_SKIP() << "the machine stalled past the timer";
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(shortOne.event().waitFor(60ms));
}

TEST(Timer, DestructionStopsIt) {
  auto start = SteadyClock::now();
  Event ev;
  {
    Timer t(30ms);
    ev = t.event();
  }
  if (SteadyClock::now() - start >= 30ms) GTEST_SKIP() << "the machine stalled past the timer";
  EXPECT_FALSE(ev.waitFor(60ms));
}

TEST(Timer, HugeDurationNeverFires) {
  Timer t(Duration::max());
  EXPECT_FALSE(t.event().waitFor(20ms));
  EXPECT_TRUE(t.stop());
}

TEST(Timer, ResetArmsAFreshEvent) {
  Timer t(1h);
  Event first = t.event();
  t.reset(10ms);
  EXPECT_FALSE(t.event() == first);
  ASSERT_TRUE(t.event().waitFor(10s));
  EXPECT_FALSE(first.fired()) << "the replaced timer must not fire later";

  // After firing, reset re-arms.
  t.reset(1h);
  EXPECT_FALSE(t.fired());
  t.reset(0s);
  EXPECT_TRUE(t.fired());
  t.reset(5ms);
  EXPECT_TRUE(t.event().waitFor(10s));
}

// Calls scheduled in any order run in deadline order.
TEST(TimerThread, RunsCallsInDeadlineOrder) {
  constexpr int kCalls = 50;
  auto base = SteadyClock::now() + 300ms;  // all scheduled before the first is due
  std::vector<int> order(kCalls);
  for (int i = 0; i < kCalls; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::mutex mu;
  std::vector<int> ran;
  Event all;
  for (int i : order) {
    detail::scheduleTimer(base + i * 10us, [&, i] {
      std::lock_guard lk(mu);
      ran.push_back(i);
      if (ran.size() == kCalls) all.fire();
    });
  }
  ASSERT_TRUE(all.waitFor(10s));
  std::lock_guard lk(mu);
  for (int i = 0; i < kCalls; i++) EXPECT_EQ(ran[i], i);
}

TEST(TimerThread, CancelOnlyBeforeTheCall) {
  std::atomic<int> runs{0};
  auto id = detail::scheduleTimer(SteadyClock::now() + 1h, [&] { runs++; });
  EXPECT_TRUE(detail::cancelTimer(id));
  EXPECT_FALSE(detail::cancelTimer(id));
  Event ran;
  auto id2 = detail::scheduleTimer(SteadyClock::now(), [ran]() mutable { ran.fire(); });
  ASSERT_TRUE(ran.waitFor(10s));
  EXPECT_FALSE(detail::cancelTimer(id2));
  EXPECT_EQ(runs, 0);
}

// The captures of a call are destroyed without the timer thread's lock held:
// a destructor that touches timers must not deadlock the thread.
TEST(TimerThread, CapturesMayTouchTimersWhenDestroyed) {
  struct Guard {
    Event destroyed;
    ~Guard() {
      auto id = detail::scheduleTimer(SteadyClock::now() + 1h, [] {});
      detail::cancelTimer(id);
      destroyed.fire();
    }
  };
  auto g = std::make_shared<Guard>();
  Event destroyed = g->destroyed;
  detail::scheduleTimer(SteadyClock::now(), [g = std::move(g)] {});
  ASSERT_TRUE(destroyed.waitFor(10s));
  // The thread still serves timers.
  Timer t(1ms);
  EXPECT_TRUE(t.event().waitFor(10s));
}

TEST(Ticker, TicksAtThePeriod) {
  auto start = SteadyClock::now();
  Ticker tk(10ms);
  SteadyTime prev = start;
  for (int i = 0; i < 3; i++) {
    auto tick = tk.chan().recv();
    ASSERT_TRUE(tick.has_value());
    EXPECT_GT(*tick, prev);
    prev = *tick;
  }
  EXPECT_GE(SteadyClock::now() - start, 30ms);
}

// A slow reader finds one pending tick, never a backlog, and the ticker goes
// on ticking after the drops.
TEST(Ticker, DropsTicksThatFindTheChannelFull) {
  Ticker tk(5ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(tk.chan().size(), 1u);
  auto stale = tk.chan().tryRecv();
  ASSERT_TRUE(stale.has_value());
  auto next = tk.chan().recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(*next, *stale);
}

TEST(Ticker, StopEndsTheTicks) {
  Ticker tk(2ms);
  ASSERT_TRUE(tk.chan().recv().has_value());
  tk.stop();
  tk.stop();
  tk.chan().tryRecv();  // a tick may have landed before stop
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tk.chan().size(), 0u);
}

// A tick so short that the first one can run while the constructor is still
// arming it; stop must still hold (TSan checks the id hand-over).
TEST(Ticker, ShortPeriodsStartAndStopCleanly) {
  for (int i = 0; i < 200; i++) {
    Ticker tk(1ns);
    if (i % 2) std::this_thread::yield();
    tk.stop();
    tk.chan().tryRecv();
    std::this_thread::sleep_for(50us);
    EXPECT_EQ(tk.chan().size(), 0u);
  }
}

TEST(TickerDeathTest, NonPositivePeriodIsADefect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Ticker(0s), "non-positive period");
  EXPECT_DEATH(Ticker(-1ms), "non-positive period");
}

}  // namespace
}  // namespace quillon
