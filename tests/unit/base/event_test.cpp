#include "base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quillon {
namespace {

TEST(Event, FiresOnceAndCopiesShareIt) {
  Event e;
  Event copy = e;
  EXPECT_TRUE(copy == e);
  EXPECT_FALSE(Event() == e);
  EXPECT_FALSE(e.fired());
  EXPECT_TRUE(copy.fire());
  EXPECT_FALSE(e.fire());
  EXPECT_TRUE(e.fired());
  e.wait();  // returns at once
  EXPECT_TRUE(e.waitFor(0s));
}

TEST(Event, WaitForTimesOutAndWakesOnFire) {
  Event e;
  auto start = SteadyClock::now();
  EXPECT_FALSE(e.waitFor(20ms));
  EXPECT_GE(SteadyClock::now() - start, 20ms);

  std::thread firer([e]() mutable {
    std::this_thread::sleep_for(10ms);
    e.fire();
  });
  // A wait without a practical limit must wait, not overflow into "expired".
  EXPECT_TRUE(e.waitFor(Duration::max()));
  firer.join();
}

TEST(Event, EveryWaiterWakes) {
  Event e;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i] {
      if (i % 2) {
        e.wait();
      } else {
        ASSERT_TRUE(e.waitFor(10s));
      }
      woke++;
    });
  }
  std::this_thread::sleep_for(5ms);
  e.fire();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 8);
}

TEST(Event, OnFireRunsOnceInTheFiringTask) {
  Event e;
  int runs = 0;
  std::thread::id ranOn;
  auto cb = e.onFire([&] {
    runs++;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_EQ(runs, 0);
  std::thread firer([e]() mutable {
    e.fire();
    e.fire();
  });
  auto firerID = firer.get_id();
  firer.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ranOn, firerID);
  EXPECT_FALSE(cb.stop());

  // Already fired: at once, here.
  int late = 0;
  auto cb2 = e.onFire([&] { late++; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(cb2.stop());
  EXPECT_FALSE(Event::Callback().stop()) << "an empty handle stops nothing";
}

TEST(Event, StopBeforeFirePreventsTheCall) {
  Event e;
  int runs = 0;
  auto cb = e.onFire([&] { runs++; });
  EXPECT_TRUE(cb.stop());
  EXPECT_FALSE(cb.stop());
  e.fire();
  EXPECT_EQ(runs, 0);
}

TEST(Event, StopOutlivingTheEventIsSafe) {
  Event::Callback cb;
  {
    Event e;
    cb = e.onFire([] { FAIL() << "must not run"; });
  }
  EXPECT_TRUE(cb.stop());
}

// A handle kept after the call (or after stop) must not keep what fn captured.
TEST(Event, CapturesAreReleasedAfterRunOrStop) {
  auto ranPayload = std::make_shared<int>(1);
  auto stoppedPayload = std::make_shared<int>(2);
  std::weak_ptr<int> ranWeak = ranPayload, stoppedWeak = stoppedPayload;
  Event e;
  auto ran = e.onFire([p = std::move(ranPayload)] {});
  auto stopped = e.onFire([p = std::move(stoppedPayload)] {});
  EXPECT_FALSE(ranWeak.expired());
  EXPECT_TRUE(stopped.stop());
  EXPECT_TRUE(stoppedWeak.expired());
  e.fire();
  EXPECT_TRUE(ranWeak.expired());
}

// fire() racing stop(): the callback runs exactly when stop() reports that it
// did not prevent it.
TEST(Event, FireRacingStopRunsExactlyWhenStopFails) {
  int ranCount = 0, stoppedCount = 0;
  for (int i = 0; i < 2000; i++) {
    Event e;
    std::atomic<int> runs{0};
    auto cb = e.onFire([&] { runs++; });
    std::thread firer([e]() mutable { e.fire(); });
    bool stopped = cb.stop();
    firer.join();
    ASSERT_EQ(runs.load(), stopped ? 0 : 1) << "iteration " << i;
    (stopped ? stoppedCount : ranCount)++;
  }
  // Both outcomes are legal; the split only shows that the race was exercised.
  RecordProperty("ran", ranCount);
  RecordProperty("stopped", stoppedCount);
}

// Subscribing and firing from many tasks at once: every callback that was not
// stopped runs exactly once.
TEST(Event, ConcurrentOnFireAndFire) {
  for (int round = 0; round < 50; round++) {
    Event e;
    std::atomic<int> runs{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&] {
        for (int i = 0; i < 50; i++) {
          auto cb = e.onFire([&] { runs++; });
        }
      });
    }
    ts.emplace_back([e]() mutable { e.fire(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(runs, 200);
  }
}

}  // namespace
}  // namespace quillon
