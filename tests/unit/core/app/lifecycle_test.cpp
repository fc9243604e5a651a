/*
 * Tests the App run lifecycle through Launch, Stop and Wait, with a RecordingCallback collecting
 * the log lines. The cases check that a second Launch is refused while a run is up, that Launch
 * fills stream defaults only where they are unset, and that a failed Launch leaves the App idle
 * and able to launch again. They also check that slots start 400 ms apart and that Stop cancels
 * the ones still waiting, and that racing Launch and Stop calls end idle. The debug HTTP server is
 * checked to serve on loopback until Stop and to only warn when its port is taken.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/task.h"
#include "core/app/app.h"
#include "http/server.h"
#include "tests/unit/core/app/recording_callback.h"

namespace quillon {
namespace {

// A TCP port on 127.0.0.1 that nobody listens on right now.
int freeLoopbackPort() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; the socket
  // is then closed, so the port is free again but not reserved.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // Stays -1 when bind or getsockname fails.
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

class Lifecycle : public ::testing::Test {
 protected:
  // The callback is attached before each test so every log line from the App is recorded.
  void SetUp() override { app.coreCallback = &cb; }
  // cb is declared before app, so it is destroyed after the App that points at it.
  RecordingCallback cb;
  App app;
};

TEST_F(Lifecycle, IdleAppWaitsAndStopsAtOnce) {
  // Without a Launch, Wait and Stop return at once and log nothing.
  app.Wait();
  app.Stop();
  EXPECT_TRUE(cb.texts().empty());
}

TEST_F(Lifecycle, RunWithoutSlotsLogsBannerAndStop) {
  ASSERT_FALSE(app.Launch());
  EXPECT_EQ(app.Launch().message(), "app is already running");
  app.Stop();
  app.Wait();
  auto texts = cb.texts();
  ASSERT_GE(texts.size(), 2u);
  // The first line is the banner with the build version, and the last is the stop message with a
  // slot count of 0.
  EXPECT_EQ(texts.front(), std::string("Quillon\nversion ") + buildVersion());
  EXPECT_EQ(texts.back(), "Stopping... 0");
  // running and closing are read under app.mu; after Stop the run is down and marked as closing.
  std::lock_guard lk(app.mu);
  EXPECT_FALSE(app.running);
  EXPECT_TRUE(app.closing);
}

TEST_F(Lifecycle, LaunchFillsStreamDefaultsOnlyWhenUnset) {
  app.DatachannelMaxPacketLifeTime = 3000;
  app.DatachannelIdleTimeout = 30;
  ASSERT_FALSE(app.Launch());
  app.Stop();
  // Ordered was unset and is filled with true, while the values set before Launch are kept.
  EXPECT_EQ(app.DatachannelOrdered, std::optional<bool>(true));
  // No retransmit limit is made up: stream channels stay fully reliable
  // unless the user asked for a limit.
  EXPECT_EQ(app.DatachannelMaxRetransmits, std::nullopt);
  EXPECT_EQ(app.DatachannelMaxPacketLifeTime, std::optional<uint16_t>(3000));
  EXPECT_EQ(app.DatachannelIdleTimeout, std::optional<uint16_t>(30));
  EXPECT_EQ(app.StatusDatachannelTimeout, std::optional<uint16_t>(12));
}

TEST_F(Lifecycle, FailedLaunchLeavesTheAppIdleAndRelaunchable) {
  app.ICEExcludeIPs = {"10.0.0.0/8", "intranet"};
  Error err = app.Launch();
  ASSERT_TRUE(err);
  // One bad entry fails the whole list, and Launch returns that error.
  EXPECT_EQ(err.message(), "ice exclude list: \"intranet\" is neither a CIDR nor an IP address");
  // Wait returns at once after a failed Launch because no run was started.
  app.Wait();
  {
    std::lock_guard lk(app.mu);
    EXPECT_FALSE(app.running);
  }
  app.ICEExcludeIPs = {"10.0.0.0/8"};
  // With the list corrected the same App launches, so the failure left no running state behind.
  ASSERT_FALSE(app.Launch());
  app.Stop();
}

TEST_F(Lifecycle, SlotsStartStaggeredAndStopEndsTheDelays) {
  app.SetConfig("host", "bob", "alice", "t", "l", "s", 3, "client");
  ASSERT_FALSE(app.Launch());
  // Slot 1 starts at once, slot 2 after 400 ms; stop before slot 3 (800 ms).
  std::this_thread::sleep_for(300ms);
  auto slots = app.configsSnapshot();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_TRUE(slots[0]->rt);  // its run loop made its router
  EXPECT_FALSE(slots[1]->rt);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(slots[1]->rt);
  app.Stop();
  // Stop cancels the third slot's pending start, so its router is never made.
  EXPECT_FALSE(slots[2]->rt);
  // After Stop no tasks are counted and the router and hub tables are empty.
  EXPECT_EQ(app.wg.count(), 0);
  EXPECT_TRUE(app.routers.empty());
  EXPECT_TRUE(app.hubs.empty());
  for (auto& slot : slots) {
    // Every slot gets a fired done event, including the one that never started.
    ASSERT_TRUE(slot->done);
    EXPECT_TRUE(slot->done->fired());
  }
  // The stop message carries the slot count 3 and is logged exactly once.
  EXPECT_EQ(cb.withPrefix("Stopping... 3").size(), 1u);
}

TEST_F(Lifecycle, LaunchDuringStopWaitsForTeardown) {
  for (int round = 0; round < 20; round++) {
    ASSERT_FALSE(app.Launch());
    std::thread stopper([&] { app.Stop(); });
    // Either this launch sees the old run still up and not stopping (and is
    // refused), or it waits for the stop and starts a fresh run.
    Error err = app.Launch();
    stopper.join();
    if (err) {
      EXPECT_EQ(err.message(), "app is already running");
    }
    // This Stop ends whichever run is left, so each round starts idle.
    app.Stop();
    std::lock_guard lk(app.mu);
    EXPECT_FALSE(app.running);
  }
}

TEST_F(Lifecycle, ConcurrentLaunchAndStopSettleIdle) {
  app.SetConfig("client", "alice", "bob", "t", "l", "s", 2, "client");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        // The threads alternate launches and stops in shifted phases so that calls overlap; the
        // return values are ignored and only the final state is checked.
        if ((i + t) % 2) {
          app.Launch();
        } else {
          app.Stop();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  // A last Stop ends any run the threads left up.
  app.Stop();
  std::lock_guard lk(app.mu);
  EXPECT_FALSE(app.running);
  EXPECT_EQ(app.wg.count(), 0);
}

TEST_F(Lifecycle, DebugServerListensOnLoopbackUntilStop) {
  int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  app.PprofWebDebugPort = static_cast<uint16_t>(port);
  ASSERT_FALSE(app.Launch());
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The page reports the build version and the number of running tasks.
  EXPECT_NE(res->body.find(std::string("version: ") + buildVersion()), std::string::npos);
  EXPECT_NE(res->body.find("running tasks: 1"), std::string::npos);
  // Paths other than /debug/pprof/ answer 404.
  EXPECT_EQ(client.Get("/elsewhere")->status, 404);
  app.Stop();
  // After Stop nothing answers on the port, so the request fails.
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/debug/pprof/"));
  EXPECT_EQ(cb.withPrefix("pprof debug port: " + std::to_string(port)).size(), 1u);
}

TEST_F(Lifecycle, BusyDebugPortOnlyWarns) {
  http::Server busy;
  // Binding port 0 takes a free port and keeps it busy for the rest of the test.
  ASSERT_FALSE(busy.bind("127.0.0.1", 0));
  int port = busy.port();
  app.PprofWebDebugPort = static_cast<uint16_t>(port);
  // Launch still succeeds when the debug port is taken, and the failure is logged once as a
  // warning.
  ASSERT_FALSE(app.Launch());
  app.Stop();
  auto warns = cb.withPrefix(
      "[WARN] failed to start pprof debug server on 127.0.0.1:" + std::to_string(port) + ": ");
  EXPECT_EQ(warns.size(), 1u);
}

}  // namespace
}  // namespace quillon
