/*
 * Tests WaitGroup and the spawn helper. Spawning through a group raises its count, each finished
 * task lowers it, and wait or waitFor return once the count is back at zero. The cases also check
 * that a group can be reused round after round with several threads waiting at once, that a task's
 * captures are destroyed before the count drops, and that counting below zero aborts with a
 * message.
 */
#include "base/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/task.h"

namespace quillon {
namespace {

TEST(WaitGroup, WaitsForEverySpawnedTask) {
  WaitGroup wg;
  wg.wait();  // zero: returns at once
  // A zero limit still succeeds because the count is already zero.
  EXPECT_TRUE(wg.waitFor(0s));
  std::atomic<int> finished{0};
  Event release;
  for (int i = 0; i < 5; i++) {
    // All five tasks block on release, so the count stays at five until the event fires.
    spawn(wg, [&] {
      release.wait();
      finished++;
    });
  }
  EXPECT_EQ(wg.count(), 5);
  // False here means the 10 ms limit ran out while tasks were still counted.
  EXPECT_FALSE(wg.waitFor(10ms));
  release.fire();
  wg.wait();
  EXPECT_EQ(finished, 5);
  EXPECT_EQ(wg.count(), 0);
}

TEST(WaitGroup, WaitForWithoutPracticalLimit) {
  WaitGroup wg;
  spawn(wg, [] { std::this_thread::sleep_for(10ms); });
  // The largest duration is passed as the limit, and the test expects it to act as no limit and
  // return true once the 10 ms task ends.
  EXPECT_TRUE(wg.waitFor(Duration::max()));
}

TEST(WaitGroup, ReusableAcrossRoundsWithConcurrentWaiters) {
  WaitGroup wg;
  for (int round = 0; round < 20; round++) {
    std::atomic<int> done{0};
    for (int i = 0; i < 8; i++) spawn(wg, [&] { done++; });
    std::vector<std::thread> waiters;
    // Three threads wait on the same group at once, and each must return when this round's eight
    // tasks finish before the next round reuses the group.
    for (int w = 0; w < 3; w++) waiters.emplace_back([&] { wg.wait(); });
    for (auto& t : waiters) t.join();
    EXPECT_EQ(done, 8);
  }
}

// What a task captured is gone by the time wait() returns, so the owner may
// free anything those captures point at.
TEST(WaitGroup, SpawnDestroysTheTaskBeforeCountingDown) {
  struct Slow {
    std::atomic<bool>* gone = nullptr;
    // The destructor sleeps before setting the flag, so if wait() returned before destruction
    // finished, gone would still be false.
    ~Slow() {
      std::this_thread::sleep_for(20ms);
      *gone = true;
    }
  };
  std::atomic<bool> gone{false};
  WaitGroup wg;
  {
    auto payload = std::make_shared<Slow>();
    payload->gone = &gone;
    // After the move the lambda holds the only reference, so the Slow object is destroyed together
    // with the task.
    spawn(wg, [p = std::move(payload)] {});
  }
  wg.wait();
  EXPECT_TRUE(gone);
}

TEST(WaitGroupDeathTest, NegativeCounterIsADefect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Calling done without a matching spawn would take the count below zero, which must abort with
  // the message matched below.
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.done();
      },
      "negative counter");
}

TEST(Spawn, RunsOnAnotherTask) {
  Event ran;
  std::thread::id on;
  // ran is captured by value and the lambda is mutable so that fire can be called on the copy; the
  // waitFor below relies on that copy signalling the outer Event.
  spawn([&on, ran]() mutable {
    on = std::this_thread::get_id();
    ran.fire();
  });
  ASSERT_TRUE(ran.waitFor(10s));
  EXPECT_NE(on, std::this_thread::get_id());
}

}  // namespace
}  // namespace quillon
