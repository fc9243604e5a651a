// A host and a client program with 8 connections each find each other
// through the real signaling server and hold their sessions through
// restarts of the peer and of the server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>

#include "tests/e2e/sessions/sessions_harness.h"

namespace quillon::testing {
namespace {

const std::string kConnected = " connection successfuly:";
const std::string kImmediately =
    " peer has no session with us (it restarted), reconnecting immediately";

class Sessions : public ::testing::Test {
 protected:
  // Kills the host without an orderly stop and starts a new one at once,
  // while the dead host's receives are still held open on the server.
  void restartHost() {
    host->signal(SIGKILL);
    host->wait(10s);
    h.forget(host.get());
    host = h.startPeer("host");
  }

  SessionsHarness h;
  std::unique_ptr<ChildProcess> host, client;
};

TEST_F(Sessions, EverySlotConnectsAndSurvivesRestartsOfPeerAndServer) {
  h.startSignal();
  host = h.startPeer("host");
  client = h.startPeer("client");
  ASSERT_TRUE(h.waitAllSlots(*client, kConnected, 0, 30s)) << client->err();
  ASSERT_TRUE(h.waitAllSlots(*host, kConnected, 0, 30s)) << host->err();

  // The restarted host announces itself with a reset: every client slot
  // drops its session and offers again at once, without a pause.
  size_t mark = client->err().size();
  restartHost();
  ASSERT_TRUE(h.waitAllSlots(*client, kImmediately, mark, 30s)) << client->err().substr(mark);
  ASSERT_TRUE(h.waitAllSlots(*client, kConnected, mark, 30s)) << client->err().substr(mark);
  ASSERT_TRUE(h.waitAllSlots(*host, kConnected, 0, 30s)) << host->err();
  EXPECT_EQ(h.slotsWith(*client, " session ended, reconnecting in", mark), 0)
      << client->err().substr(mark);

  // The server goes away for a while: the sessions stay up, and once it is
  // back every slot can signal again (another host restart is taken up by
  // all of them).
  mark = client->err().size();
  h.stopSignal();
  h.pumpAll(4s);
  h.restartSignal();
  h.pumpAll(4s);
  EXPECT_EQ(h.slotsWith(*client, " connection closed", mark), 0) << client->err().substr(mark);
  mark = client->err().size();
  restartHost();
  ASSERT_TRUE(h.waitAllSlots(*client, kImmediately, mark, 30s)) << client->err().substr(mark);
  ASSERT_TRUE(h.waitAllSlots(*client, kConnected, mark, 30s)) << client->err().substr(mark);
}

TEST_F(Sessions, AWrongTokenIsReportedOnceAndBacksOffFifteenToThirtySeconds) {
  h.startSignal();
  client = h.startPeer("client", "wrong-token");
  ASSERT_TRUE(h.waitAllSlots(*client, " session ended, reconnecting in", 0, 20s)) << client->err();
  h.pumpAll(5s);
  std::string err = client->err();

  std::regex retry(R"(\[WARN\] (\S+) session ended, reconnecting in ([0-9.]+)(m?s): )");
  int delays = 0;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), retry); it != std::sregex_iterator();
       ++it) {
    double secs = std::stod((*it)[2]) / ((*it)[3] == "ms" ? 1000 : 1);
    // The delay lies in [15 s, 30 s); the log rounds it to the millisecond.
    EXPECT_GE(secs, 15) << (*it)[0];
    EXPECT_LE(secs, 30) << (*it)[0];
    delays++;
  }
  EXPECT_EQ(delays, kSlots) << err;  // one attempt per slot in these first seconds
  for (int i = 1; i <= kSlots; i++) {
    std::string mailbox = fmt::format("[ERROR] mailbox cli_t{:02d}: ", i);
    size_t first = err.find(mailbox);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(mailbox, first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("retrying in ", first), std::string::npos);
  }
}

}  // namespace
}  // namespace quillon::testing
