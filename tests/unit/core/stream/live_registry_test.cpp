/*
 * Covers the App's registry of live sessions per listen address. The first session to go live
 * emits a Connected notice and the last one to close emits a Disconnected notice. A round-robin
 * cursor keeps its index across removals unless the index falls past the end. waitLive blocks
 * until a non-degraded session can be placed or its limit or context ends. Sessions come from
 * SessionPool's make, live and place helpers, and the registry is read directly under app.liveMu.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/task.h"
#include "tests/unit/core/stream/session_pool.h"

namespace quillon {
namespace {

// Keeps the status notices the core emits.
class StatusSink final : public CoreCallback {
 public:
  int Log(const std::string&) override { return 0; }
  // Each notice is stored as "code text" under the mutex, so tests compare plain strings.
  int OnEmitStatus(int code, const std::string& text) override {
    std::lock_guard lk(mu);
    notices.push_back(std::to_string(code) + " " + text);
    return 0;
  }
  int Shutdown() override { return 0; }
  int Startup() override { return 0; }
  std::mutex mu;
  std::vector<std::string> notices;
};

class LiveRegistry : public testing::SessionPool {
 protected:
  // Reports the cursor for kListen as a string, or "none" once the address has no entry at all.
  std::string cursorOf() {
    std::lock_guard lk(app.liveMu);
    auto it = app.live.find(kListen);
    return it == app.live.end() ? "none" : std::to_string(it->second.next);
  }
};

TEST_F(LiveRegistry, FirstLiveSessionConnectsLastOneDisconnectsAndNoneIsCountedTwice) {
  StatusSink status;
  app.coreCallback = &status;
  auto a = make(), b = make();
  app.addLive(a);
  // Adding the same session again is not counted twice, so liveTotal stays 2.
  app.addLive(a);  // ICE reconnected
  app.addLive(b);
  EXPECT_EQ(app.liveTotal, 2);
  EXPECT_EQ(app.liveSnapshot(kListen).size(), 2u);
  a->close();
  b->close();
  EXPECT_EQ(app.liveTotal, 0);
  // Exactly one notice each: code 1 when the first session goes live and code 2 when the last one
  // closes.
  EXPECT_EQ(status.notices, (std::vector<std::string>{"1 Connected", "2 Disconnected"}));
  EXPECT_TRUE(app.liveSnapshot(kListen).empty());
  EXPECT_EQ(cursorOf(), "none");
  app.coreCallback = &log;
}

TEST_F(LiveRegistry, ARemovalResetsACursorPastTheEndAndOtherwiseKeepsItsIndex) {
  auto s = live(4);
  place();
  place();  // the cursor points at s[2]
  s[0]->close();
  // With s[0] gone the list is s1, s2, s3, and index 2 now names s[3].
  EXPECT_EQ(cursorOf(), "2");  // same index, now s[3]
  EXPECT_EQ(place(), s[3]);
  EXPECT_EQ(place(), s[1]);
  EXPECT_EQ(place(), s[2]);  // the cursor is at 2 again, the end of the list
  s[3]->close();
  // After s[3] closes, the list is s1, s2. Index 2 is past the end, so the cursor resets to 0.
  EXPECT_EQ(cursorOf(), "0");
  EXPECT_EQ(place(), s[1]);
}

TEST_F(LiveRegistry, AWaitingConnectionIsPlacedWhenADegradedSessionRecovers) {
  auto s = live(1);
  s[0]->degraded = true;
  std::shared_ptr<session> got;
  Error err;
  SteadyTime began = SteadyClock::now();
  std::thread waiter([&] { err = app.waitLive(Context::background(), kListen, 5s, &got); });
  // A degraded session is not handed out. The waiter only gets it after the flag clears and
  // notifyLive wakes it.
  std::this_thread::sleep_for(100ms);
  s[0]->degraded = false;
  app.notifyLive();
  waiter.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(got, s[0]);
  EXPECT_LT(SteadyClock::now() - began, 2s);
  got->releaseOpening();
}

TEST_F(LiveRegistry, AWaitWithoutALiveSessionEndsAfterItsLimit) {
  std::shared_ptr<session> got;
  SteadyTime began = SteadyClock::now();
  Error err = app.waitLive(Context::background(), kListen, 200ms, &got);
  // With nothing live, waitLive returns "no live session" only after the full 200 ms.
  EXPECT_EQ(err.message(), "no live session");
  EXPECT_GE(SteadyClock::now() - began, 200ms);
  auto wc = withCancel(Context::background());
  wc.cancel();
  // A context that is already cancelled gives errCanceled rather than waiting out the 5 s limit.
  EXPECT_TRUE(is(app.waitLive(wc.ctx, kListen, 5s, &got), errCanceled));
}

}  // namespace
}  // namespace quillon
