/*
 * Verifies the monitoring snapshots built from slot and session state. The slot's stats(running)
 * call derives a state name from the run flag and from its current session's connected, degraded
 * and closed status. It also copies the figures stored on the session and slot counters.
 * app.pairStats groups slots into host/client pairs by ID without suffix and counts them by state.
 * app.Stats is checked before Launch, while slots are trying to connect, and after Stop.
 */
#include "core/stats/snapshot.h"

#include <nlohmann/json.hpp>

#include "core/session/session.h"
#include "tests/unit/core/signaling/slot_fixture.h"

namespace quillon {
namespace {

using testing::SlotFixture;

// Sessions built here are shut down in the destructor, which runs before SlotFixture releases the
// slots they belong to.
class Snapshot : public SlotFixture {
 protected:
  ~Snapshot() override {
    for (auto& s : sessions) s->shutdown();
  }
  // Every session gets the same fixed id, so tests can compare SessionID against it.
  std::shared_ptr<session> sessionOf(Config& c) {
    std::shared_ptr<session> s;
    EXPECT_FALSE(session::newSession(Context::background(), c, "0123456789abcdef", &s));
    sessions.push_back(s);
    return s;
  }
  std::vector<std::shared_ptr<session>> sessions;
};

TEST_F(Snapshot, SlotStateFollowsTheRunAndTheCurrentSession) {
  auto offerer = slot("client", "cli_t01", "host_t01");
  auto answerer = slot("host", "host_t01", "cli_t01");
  EXPECT_EQ(offerer->stats(false).State, "stopped");
  // Without a current session, a running offerer reports "backoff" while a running answerer
  // reports "waiting" and has no Session entry.
  EXPECT_EQ(offerer->stats(true).State, "backoff");
  EXPECT_EQ(answerer->stats(true).State, "waiting");
  EXPECT_FALSE(answerer->stats(true).Session);

  auto s = sessionOf(*offerer);
  offerer->st.cur.store(s);
  EXPECT_EQ(offerer->stats(true).State, "connecting");
  s->connected.fire();
  EXPECT_EQ(offerer->stats(true).State, "connected");
  s->degraded = true;
  // A degraded, connected session is shown as "recovering".
  EXPECT_EQ(offerer->stats(true).State, "recovering");
  ConnectionStats stopped = offerer->stats(false);
  EXPECT_EQ(stopped.State, "stopped");
  ASSERT_TRUE(stopped.Session);  // a stopped slot still shows a lingering session
  s->close(errPeerRestarted);
  // A closed session is neither connected nor recovering.
  ConnectionStats closed = offerer->stats(true);
  // Once the session is closed, its flags read false and the running slot falls back to
  // "connecting".
  EXPECT_EQ(closed.State, "connecting");
  EXPECT_FALSE(closed.Session->Connected);
  EXPECT_FALSE(closed.Session->Recovering);
}

TEST_F(Snapshot, SessionFiguresComeFromTheSession) {
  auto c = slot("client", "cli_t01", "host_t01");
  auto s = sessionOf(*c);
  c->st.attempts = 3;
  c->st.connects = 2;
  // A session whose peer sent no version reports protocol version 1.
  EXPECT_EQ(s->stats().ProtocolVersion, 1);  // a peer that sent no version
  s->peerV = 2;
  s->rtt.add(40ms);
  s->rtt.add(80ms);
  s->noteRx(5);
  // connectedSince is stored in Unix nanoseconds, so this is one second after the epoch.
  s->connectedSince = 1'000'000'000;
  {
    std::lock_guard lk(s->pairMu);
    // The pair is written under pairMu. The first entry is the local candidate type and the last
    // is the remote address, and a "relay" local type makes Relayed true.
    s->pair = {"relay", "host", "udp", "tcp", "127.0.0.1:1", "[::1]:2"};
  }
  c->st.cur.store(s);
  ConnectionStats cs = c->stats(true);
  EXPECT_EQ(cs.Attempts, 3u);
  EXPECT_EQ(cs.Connects, 2u);
  EXPECT_TRUE(cs.LastError.empty());
  EXPECT_EQ(cs.LastErrorAt, WallTime{});
  const SessionStats& ss = *cs.Session;
  EXPECT_EQ(ss.SessionID, "0123456789abcdef");
  EXPECT_EQ(ss.ProtocolVersion, 2);
  EXPECT_TRUE(ss.Offerer);
  // RTT and RTTJitter are the smoothed values expected after samples of 40 and 80 ms. RTTMin and
  // RTTLast are the raw 40 and 80.
  EXPECT_EQ(ss.RTT, 45ms);
  EXPECT_EQ(ss.RTTJitter, 25ms);
  EXPECT_EQ(ss.RTTMin, 40ms);
  EXPECT_EQ(ss.RTTLast, 80ms);
  EXPECT_EQ(ss.RTTSamples, 2);
  EXPECT_EQ(ss.BytesIn, 5u);
  EXPECT_NE(ss.LastRx, WallTime{});
  EXPECT_EQ(ss.ConnectedSince, fromUnixNanos(1'000'000'000));
  EXPECT_EQ(ss.LocalCandidateType, "relay");
  EXPECT_EQ(ss.RemoteAddress, "[::1]:2");
  EXPECT_TRUE(ss.Relayed);

  c->st.noteError(errPeerRestarted);
  cs = c->stats(true);
  EXPECT_EQ(cs.LastError, errPeerRestarted.message());
  // noteError records both the error's message and a nonzero time.
  EXPECT_NE(cs.LastErrorAt, WallTime{});
}

TEST_F(Snapshot, PairsCountTheirSlotsByStateAndCopyTheCounters) {
  // Both sides of one pair in one process, and a second pair.
  Configs slots = {slot("host", "h_t01", "c_t01"), slot("client", "c_t01", "h_t01"),
                   slot("client", "c_t02", "h_t02"), slot("client", "x_t01", "h_t01"),
                   slot("host", "h_t02", "c_t02")};
  std::vector<ConnectionStats> entries(slots.size());
  // States are assigned by index: h_t01 is connected, c_t01 recovering, c_t02 connecting, x_t01
  // backoff and h_t02 stopped.
  const char* states[] = {"connected", "recovering", "connecting", "backoff", "stopped"};
  for (size_t i = 0; i < slots.size(); i++) entries[i].State = states[i];
  // Only pair (h, c) gets counters. One stream opened, 10 bytes in and one denial should be copied
  // into its entry unchanged.
  auto counters = app.pairStateFor("h", "c");
  streamOpened(counters.get());
  addIn(counters.get(), 10);
  noteDenied(counters.get());

  std::vector<PairStats> pairs = app.pairStats(slots, entries);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].Host, "h");
  EXPECT_EQ(pairs[0].Client, "c");
  // Four slots map to (h, c) once suffixes are stripped. The stopped h_t02 counts as a connection
  // but in no state column.
  EXPECT_EQ(pairs[0].Connections, 4);
  EXPECT_EQ(pairs[0].Connected, 1);
  EXPECT_EQ(pairs[0].Recovering, 1);
  EXPECT_EQ(pairs[0].Connecting, 1);
  EXPECT_EQ(pairs[0].ActiveStreams, 1);
  EXPECT_EQ(pairs[0].StreamsTotal, 1u);
  EXPECT_EQ(pairs[0].BytesIn, 10u);
  EXPECT_EQ(pairs[0].ProxyDenied, 1u);
  EXPECT_EQ(pairs[1].Client, "x");
  // x_t01 forms its own pair (h, x) in backoff, which shows in no state count.
  EXPECT_EQ(pairs[1].Connections, 1);
  EXPECT_EQ(pairs[1].Connected, 0);
  EXPECT_EQ(pairs[1].BytesIn, 0u);  // no counters yet: zeros
}

TEST_F(Snapshot, TheAppSnapshotBeforeDuringAndAfterARun) {
  EXPECT_TRUE(app.Stats().Connections.empty());
  app.ReportInterval = Duration::zero();
  // The count argument decides how many slots a config adds: two client slots and one host slot
  // give three connections in one pair.
  app.SetConfig("client", "cli", "host", "", "127.0.0.1:0", srv.url(), 2, "client");
  app.SetConfig("host", "host", "cli", "127.0.0.1:9", "", srv.url(), 1, "client");

  Stats before = app.Stats();
  EXPECT_FALSE(before.Running);
  EXPECT_EQ(before.StartedAt, WallTime{});
  ASSERT_EQ(before.Connections.size(), 3u);
  for (const auto& c : before.Connections) EXPECT_EQ(c.State, "stopped") << c.Name;
  ASSERT_EQ(before.Pairs.size(), 1u);
  EXPECT_EQ(before.Pairs[0].Connections, 3);

  ASSERT_FALSE(app.Launch());
  // The client slots offer and wait for an answer that never comes; the host
  // slot waits for an offer.
  auto states = [&] {
    std::vector<std::string> out;
    for (const auto& c : app.Stats().Connections) out.push_back(c.State);
    return out;
  };
  using S = std::vector<std::string>;
  // Polls for up to 3 s (300 × 10 ms) until the client slots are connecting and the host is
  // waiting.
  for (int i = 0; i < 300 && states() != S{"connecting", "connecting", "waiting"}; i++) {
    std::this_thread::sleep_for(10ms);
  }
  Stats during = app.Stats();
  EXPECT_TRUE(during.Running);
  EXPECT_NE(during.StartedAt, WallTime{});
  EXPECT_EQ(during.LiveSessions, 0);
  ASSERT_EQ(states(), (S{"connecting", "connecting", "waiting"}));
  EXPECT_EQ(during.Connections[0].Attempts, 1u);
  EXPECT_EQ(during.Pairs[0].Connecting, 2);
  auto j = nlohmann::json::parse(encodeStats(during));
  // Connecting client slots carry a session in the JSON, and the waiting host slot has none.
  EXPECT_TRUE(j["connections"][0].contains("session"));
  EXPECT_FALSE(j["connections"][2].contains("session"));

  app.Stop();
  Stats after = app.Stats();
  EXPECT_FALSE(after.Running);
  // Stop clears StartedAt back to the zero time and puts every slot back to "stopped".
  EXPECT_EQ(after.StartedAt, WallTime{});
  for (const auto& c : after.Connections) EXPECT_EQ(c.State, "stopped") << c.Name;
}

}  // namespace
}  // namespace quillon
