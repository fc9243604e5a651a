/*
 * Tests App::SetConfig, which stores a pair as a run of numbered slots that point back at the App,
 * and the App log helpers, which filter by level and prefix the text sent to the core callback.
 */
#include "core/app/app.h"

#include <gtest/gtest.h>

#include "tests/unit/core/app/recording_callback.h"

namespace quillon {
namespace {

TEST(App, SetConfigMergesSlotsOfTheSamePair) {
  App app;
  // The same mode, client and peer replace the earlier slots, and a larger count extends the run
  // to three, all holding the newest values.
  app.SetConfig("client", "alice", "bob", "t", "l1", "s", 2, "client");
  app.SetConfig("client", "alice", "bob", "t", "l2", "s", 2, "client");
  EXPECT_EQ(app.configsSnapshot().size(), 2u);
  app.SetConfig("client", "alice", "bob", "t", "l3", "s", 3, "client");
  // A different mode or ID makes a separate pair, and a count of 0 adds no slot.
  app.SetConfig("host", "alice", "bob", "t", "l", "s", 1, "client");
  app.SetConfig("client", "carol", "bob", "t", "l", "s", 0, "client");
  auto slots = app.configsSnapshot();
  ASSERT_EQ(slots.size(), 4u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(slots[i]->ListenTCPAddr, "l3");
    EXPECT_EQ(slots[i]->app, &app);
  }
  EXPECT_EQ(slots[2]->ClientID, "alice_t03");
  EXPECT_EQ(slots[3]->Mode, "host");
  EXPECT_EQ(slots[3]->channelName, "bob_t01@alice_t01");
  EXPECT_TRUE(slots[0]->isOfferer());
  EXPECT_FALSE(slots[3]->isOfferer());
}

TEST(App, LogLevelsFilterAndPrefix) {
  // Unset behaves like Info: errors and warnings get a prefix, info text is plain, and debug text
  // is dropped.
  struct Case {
    LogLevel level;
    std::vector<std::string> want;
  } cases[] = {
      {LogLevel::Unset, {"[ERROR] e 1", "[WARN] w", "i"}},
      {LogLevel::Error, {"[ERROR] e 1"}},
      {LogLevel::Debug, {"[ERROR] e 1", "[WARN] w", "i", "[DEBUG] d"}},
  };
  for (const auto& c : cases) {
    App app;
    RecordingCallback cb;
    app.coreCallback = &cb;
    app.logLevel = c.level;
    app.logErr("e {}", 1);
    app.warn("w");
    app.log("i");
    app.debug("d");
    EXPECT_EQ(cb.texts(), c.want);
  }
}

}  // namespace
}  // namespace quillon
