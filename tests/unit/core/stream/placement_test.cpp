#include <gtest/gtest.h>

#include "tests/unit/core/stream/session_pool.h"

namespace quillon {
namespace {

using testing::SessionPool;

TEST(PlacementScore, ComparesCongestionThenLoadThenClearlyFasterRoundTrip) {
  struct Case {
    placementScore a, b;
    bool aBetter, bBetter;
  } cases[] = {
      // Congestion beats everything, even a much lower load.
      {{false, 9, 500ms}, {true, 0, 1ms}, true, false},
      // Lower load wins whatever the round trip.
      {{false, 2, 900ms}, {false, 3, 1ms}, true, false},
      // Round trips within a tenth of the smaller one: no preference.
      {{false, 1, 100ms}, {false, 1, 108ms}, false, false},
      {{false, 1, 100ms}, {false, 1, 110ms}, false, false},
      {{false, 1, 100ms}, {false, 1, 111ms}, true, false},
      // The margin is at least 2 ms.
      {{false, 1, 1ms}, {false, 1, 2900us}, false, false},
      {{false, 1, 1ms}, {false, 1, 3100us}, true, false},
      // A session without samples is never preferred on round trip.
      {{false, 1, 0ms}, {false, 1, 500ms}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.betterThan(c.b), c.aBetter)
        << c.a.load << " " << c.a.roundTrip.count() << " vs " << c.b.roundTrip.count();
    EXPECT_EQ(c.b.betterThan(c.a), c.bBetter);
  }
}

using Placement = SessionPool;

TEST_F(Placement, EqualSessionsTakeTurnsFromTheCursor) {
  auto s = live(3);
  EXPECT_EQ(place(), s[0]);
  EXPECT_EQ(place(), s[1]);
  EXPECT_EQ(place(), s[2]);
  EXPECT_EQ(place(), s[0]);
}

TEST_F(Placement, TheLeastLoadedWinsEvenWithAMuchLongerRoundTrip) {
  auto s = live(2);
  s[0]->addStream(3);
  s[0]->rtt.add(1ms);
  s[1]->addStream(2);
  s[1]->rtt.add(800ms);
  EXPECT_EQ(place(), s[1]);
  EXPECT_EQ(place(), s[1]);
}

TEST_F(Placement, AStreamBeingOpenedCountsAsLoad) {
  auto s = live(2);
  std::shared_ptr<session> first, second;
  {
    std::lock_guard lk(app.liveMu);
    first = app.nextLiveLocked(kListen);
    // Back at the same cursor position the reservation alone decides.
    app.live[kListen].next = 0;
    second = app.nextLiveLocked(kListen);
  }
  EXPECT_EQ(first, s[0]);
  EXPECT_EQ(second, s[1]);
  first->releaseOpening();
  second->releaseOpening();
  EXPECT_EQ(s[0]->opening.load(), 0);
}

TEST_F(Placement, AClearlyFasterSessionWinsAtEqualLoad) {
  auto s = live(2);
  s[0]->rtt.add(111ms);
  s[1]->rtt.add(100ms);
  EXPECT_EQ(place(), s[1]);
  EXPECT_EQ(place(), s[1]);
}

TEST_F(Placement, DegradedAndClosedSessionsAreSkipped) {
  auto s = live(3);
  s[0]->degraded = true;
  s[1]->cancel();
  EXPECT_EQ(place(), s[2]);
  EXPECT_EQ(place(), s[2]);
  s[2]->degraded = true;
  EXPECT_EQ(place(), nullptr);
}

}  // namespace
}  // namespace quillon
