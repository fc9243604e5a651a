/*
 * Tests a session's heartbeat: how it answers status lines, how pongs are timed against remembered
 * pings into round-trip statistics, how the liveness timeout is derived, how stream messages are
 * split into lines, and how a silent session is closed. The Heartbeat fixture builds sessions from
 * SlotFixture slots with a 20 ms heartbeat interval. It gives them an ICE state read from its own
 * atomic and shuts every session down in its destructor. Live tests link sessions through a
 * MessagePipe and call run to install the status stream and start the heartbeat. They then poll
 * with eventually until samples arrive or the session's context is done.
 */
#include <regex>

#include "base/text.h"
#include "core/session/session.h"
#include "core/session/status_lines.h"
#include "tests/unit/core/session/message_pipe.h"
#include "tests/unit/core/signaling/slot_fixture.h"

namespace quillon {
namespace {

using rtc::ice::ConnectionState;
using testing::MessagePipe;
using testing::SlotFixture;

// Waits up to `limit` for pred.
template <class P>
bool eventually(P pred, Duration limit = 3s) {
  // The predicate is checked again after every 5 ms sleep, and false is returned only once it has
  // failed after the deadline has passed.
  SteadyTime end = SteadyClock::now() + limit;
  while (!pred()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Heartbeat : public SlotFixture {
 protected:
  // A 20 ms interval keeps the live tests short and makes the five-interval liveness floor 100 ms
  // when StatusDatachannelTimeout is 0.
  Heartbeat() { app.heartbeatInterval = 20ms; }
  ~Heartbeat() override {
    // The iceState lambdas capture this and read ice, so each session is shut down here, before
    // the members they read are destroyed.
    for (auto& s : sessions) s->shutdown();
  }

  // A session of `mode` whose peer speaks protocol `peerV` and whose ICE
  // state is the fixture's `ice`.
  std::shared_ptr<session> make(const std::string& mode, int peerV = 2) {
    // The client and host slots name each other as peer, so a client and a host made in one test
    // form a pair.
    auto c = mode == "client" ? slot("client", "cli_t01", "host_t01")
                              : slot("host", "host_t01", "cli_t01");
    std::shared_ptr<session> s;
    // newSession returns an Error that is falsy on success and fills s through the out pointer.
    EXPECT_FALSE(session::newSession(Context::background(), *c, "s1", &s));
    s->peerV = peerV;
    // The atomic is read on every call, so a test can change ice while the heartbeat is already
    // running.
    s->iceState = [this] { return ice.load(); };
    sessions.push_back(s);
    return s;
  }

  // Gives s the status stream st and starts its heartbeat.
  static void run(const std::shared_ptr<session>& s, std::shared_ptr<rtc::MessageStream> st) {
    {
      // The stream is set under statusStreamLock before startHeartbeat, so the heartbeat sees it
      // from its first tick.
      std::lock_guard lk(s->statusStreamLock);
      s->statusStream = std::move(st);
    }
    s->startHeartbeat();
  }

  std::atomic<ConnectionState> ice{ConnectionState::Connected};
  std::vector<std::shared_ptr<session>> sessions;
};

// Each line gets the reply from the table, and every line, even one that gets no reply, counts as
// received.
TEST_F(Heartbeat, AnswersEachLineAndCountsEveryLineAsReceived) {
  auto client = make("client");
  auto host = make("host");
  struct Case {
    std::shared_ptr<session> s;
    std::string line, reply;
  } cases[] = {
      {host, "ping", "pong\n"},        // legacy ping: only a host answers
      {client, "ping", ""},            //
      {client, "ping 7", "pong 7\n"},  // numbered: either side answers
      {host, "ping 7 extra", "pong 7\n"},
      {client, "ping abc", "pong abc\n"},  // the number is echoed, not parsed
      {host, "  ping\t9 ", "pong 9\n"},
      {host, "PING 1", ""},
      {host, "pinged 1", ""},
      {host, "", ""},
      {host, "pong", ""},
      {host, "status 1", ""},
  };
  for (const auto& c : cases) {
    // lastRx is zeroed first, so the EXPECT_NE below proves that this line alone refreshed it.
    c.s->lastRx = 0;
    EXPECT_EQ(c.s->handleStatusLine(c.line), c.reply) << c.s->cfg->Mode << " " << quote(c.line);
    EXPECT_NE(c.s->lastRx.load(), 0) << quote(c.line);
  }
  EXPECT_EQ(host->bytesIn.load(), 0u);  // lines are signs of life, not stream bytes
}

TEST_F(Heartbeat, PongsGiveOneSampleEachAndOnlyForRememberedPings) {
  auto s = make("client");
  // Numbered pings count up from 1 per session, and each one is remembered in hb.sent until a pong
  // with its number arrives.
  EXPECT_EQ(s->nextPing(), "ping 1\n");
  EXPECT_EQ(s->nextPing(), "ping 2\n");
  s->handleStatusLine("pong 2");
  s->handleStatusLine("pong 2");   // a duplicate
  s->handleStatusLine("pong x");   // does not parse
  s->handleStatusLine("pong 99");  // never sent
  // Only the first "pong 2" finds its ping; its entry is then gone, so the duplicate, the
  // unparsable and the unknown pong add nothing.
  EXPECT_EQ(s->rtt.snapshot().samples, 1);

  // 65 more pings without answers: the oldest outstanding ones are dropped.
  for (int i = 0; i < 65; i++) s->nextPing();
  {
    // Without the cap, pings 1 and 3 to 67 would be outstanding, which is 66 entries; dropping the
    // two oldest leaves 4 to 67, and that count must equal kMaxOutstanding.
    std::lock_guard lk(s->hb.mu);
    EXPECT_EQ(s->hb.sent.size(), heartbeatState::kMaxOutstanding);
    EXPECT_EQ(s->hb.sent.begin()->first, 4u);
    EXPECT_EQ(s->hb.sent.rbegin()->first, 67u);
  }
  // Pongs for the dropped pings 1 and 3 find no entry, so the sample count stays 1.
  s->handleStatusLine("pong 1");
  s->handleStatusLine("pong 3");
  EXPECT_EQ(s->rtt.snapshot().samples, 1);
  s->handleStatusLine("pong 67");
  EXPECT_EQ(s->rtt.snapshot().samples, 2);

  // A legacy pong is timed from the last legacy ping, once.
  auto legacy = make("client", 1);
  // A version-1 peer's pong that arrives before any legacy ping has nothing to be timed from, so
  // it yields no sample.
  legacy->handleStatusLine("pong");
  EXPECT_EQ(legacy->rtt.snapshot().samples, 0);
  {
    std::lock_guard lk(legacy->hb.mu);
    // Backdating lastPing makes a legacy ping look as if it was sent 30 ms ago, so the next pong
    // measures at least 30 ms and uses that ping up.
    legacy->hb.lastPing = SteadyClock::now() - 30ms;
  }
  legacy->handleStatusLine("pong");
  legacy->handleStatusLine("pong");
  rttSnapshot r = legacy->rtt.snapshot();
  EXPECT_EQ(r.samples, 1);
  EXPECT_GE(r.last, 30ms);
}

TEST(RoundTrip, SmoothsWithTruncatingIntegerArithmetic) {
  // The first sample sets smoothed to itself and variance to half of it: 40 ms gives 20 ms.
  rttStats r;
  r.add(40ms);
  rttSnapshot s = r.snapshot();
  EXPECT_EQ(s.smoothed, 40ms);
  EXPECT_EQ(s.variance, 20ms);
  EXPECT_EQ(s.min, 40ms);
  r.add(80ms);
  s = r.snapshot();
  EXPECT_EQ(s.last, 80ms);
  EXPECT_EQ(s.variance, 25ms);  // (3 * 20 + |40 - 80|) / 4, from the old smoothed value
  EXPECT_EQ(s.smoothed, 45ms);  // (7 * 40 + 80) / 8
  EXPECT_EQ(s.min, 40ms);
  EXPECT_EQ(s.samples, 2);
  r.add(5ms);
  s = r.snapshot();
  EXPECT_EQ(s.min, 5ms);
  // (7 × 45 ms + 5 ms) / 8 = 320 ms / 8, which comes out to exactly 40 ms in nanoseconds.
  EXPECT_EQ(s.smoothed, Duration((7 * 45'000'000 + 5'000'000) / 8));

  rttStats odd;
  // A first sample of 3 ns gives a variance of 3 / 2, truncated to 1 ns, which feeds the next
  // line's (3 × 1 + 3) / 4.
  odd.add(3ns);
  odd.add(0ns);
  s = odd.snapshot();
  EXPECT_EQ(s.variance, 1ns);  // (3 * 1 + 3) / 4 truncated
  EXPECT_EQ(s.smoothed, 2ns);  // 21 / 8 truncated
  EXPECT_EQ(s.min, 0ns);
}

TEST_F(Heartbeat, LivenessTimeoutIsTheLargestOfItsThreeFloors) {
  struct Case {
    std::optional<uint16_t> sdt;
    Duration interval;
    std::optional<Duration> sample;
    Duration want;
  } cases[] = {
      {std::nullopt, 0s, std::nullopt, 12s},  // defaults
      {12, 0s, 200ms, 12s},                   // 8 * (200ms + 4 * 100ms) = 4.8s
      {12, 0s, 800ms, 19200ms},               // 8 * (800ms + 4 * 400ms)
      {12, 3s, std::nullopt, 15s},            // 5 heartbeat intervals
      {0, 20ms, std::nullopt, 100ms},
  };
  // A fresh session is made for each case, so at most that case's one sample feeds the round-trip
  // floor. A zero interval removes the heartbeat floor, and no StatusDatachannelTimeout behaves
  // like 12 s.
  for (const auto& c : cases) {
    app.StatusDatachannelTimeout = c.sdt;
    app.heartbeatInterval = c.interval;
    auto s = make("client");
    if (c.sample) s->rtt.add(*c.sample);
    EXPECT_EQ(s->livenessTimeout(), c.want);
  }
}

TEST(StatusLines, SplitsMessagesIntoLinesUpToTheLengthLimit) {
  // All messages are written and the writer end is closed before reading, so the reader ends at
  // end of stream. The callback's false return, once stopAfter lines are collected, stops it
  // early.
  auto read = [](const std::vector<std::string>& msgs, size_t stopAfter = SIZE_MAX) {
    auto [a, b] = MessagePipe::make();
    for (const auto& m : msgs) b->write({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
    b->close();
    std::vector<std::string> lines;
    readStatusLines(*a, [&](std::string_view l) {
      lines.emplace_back(l);
      return lines.size() < stopAfter;
    });
    return lines;
  };
  using L = std::vector<std::string>;
  // A line split across messages is joined, a CR before LF or at end of stream is dropped, an
  // empty line is kept, and an unterminated last line is still delivered.
  EXPECT_EQ(read({"ping 1\npi", "ng 2\r\n\npong", " 3\r"}), (L{"ping 1", "ping 2", "", "pong 3"}));
  EXPECT_EQ(read({"a\nb\nc\n"}, 2), (L{"a", "b"}));

  // kMaxStatusLine - 1 bytes is the longest line accepted, and here it arrives split across two
  // messages.
  std::string longest(kMaxStatusLine - 1, 'x');
  EXPECT_EQ(read({longest.substr(0, 100), longest.substr(100) + "\nok\n"}), (L{longest, "ok"}));
  // One byte more, whether its end of line arrives or not, ends the reader.
  EXPECT_EQ(read({"first\n" + longest + "x\nnever\n"}), L{"first"});
  // The reader stops as soon as the buffered line passes the limit, even though its newline only
  // comes in the next message.
  EXPECT_EQ(read({longest + "x", "\nnever\n"}), L{});
  EXPECT_EQ(read({longest + "xy", "never\n"}), L{});
}

TEST_F(Heartbeat, CurrentPeersPingEachOtherWithNumberedPingsAndMeasure) {
  auto client = make("client");
  auto host = make("host");
  auto [c, h] = MessagePipe::make();
  run(client, c);
  run(host, h);
  // Either side answers numbered pings, so both sessions collect samples from their own pings.
  ASSERT_TRUE(eventually(
      [&] { return client->rtt.snapshot().samples >= 3 && host->rtt.snapshot().samples >= 3; }));
  // written() holds what the client end sent: its pings plus its pongs to the host's pings.
  auto sent = c->written();
  ASSERT_GE(sent.size(), 3u);
  // Every message is one whole line; the client's own pings count up from 1.
  std::vector<std::string> pings;
  for (const auto& m : sent) {
    EXPECT_TRUE(std::regex_match(m, std::regex("(ping|pong) [0-9]+\n"))) << quote(m);
    if (m.rfind("ping", 0) == 0) pings.push_back(m);
  }
  ASSERT_GE(pings.size(), 3u);
  EXPECT_EQ(pings[0], "ping 1\n");
  EXPECT_EQ(pings[1], "ping 2\n");
  EXPECT_EQ(pings[2], "ping 3\n");
  // Pongs keep arriving, so liveness never expires and the client stays open.
  EXPECT_FALSE(client->ctx.isDone());
}

TEST_F(Heartbeat, WithALegacyPeerOnlyTheClientPingsAndTheHostAnswers) {
  auto client = make("client", 1);
  auto host = make("host", 1);
  auto [c, h] = MessagePipe::make();
  run(client, c);
  run(host, h);
  // With protocol 1, only the client's plain "ping" is answered, by the host's plain "pong".
  ASSERT_TRUE(eventually([&] { return client->rtt.snapshot().samples >= 2; }));
  for (const auto& m : c->written()) EXPECT_EQ(m, "ping\n");
  for (const auto& m : h->written()) EXPECT_EQ(m, "pong\n");
  // The host never pings a legacy peer, so it never times anything.
  EXPECT_EQ(host->rtt.snapshot().samples, 0);
}

// The peer end is never read or written, so nothing arrives and the 100 ms floor runs out.
TEST_F(Heartbeat, ASilentPeerIsClosedAfterTheLivenessTimeout) {
  app.StatusDatachannelTimeout = 0;  // the floor is then 5 intervals: 100 ms
  auto s = make("client");
  auto [mine, peer] = MessagePipe::make();
  run(s, mine);
  ASSERT_TRUE(eventually([&] { return s->ctx.isDone(); }));
  Error cause = s->cause();
  EXPECT_TRUE(is(cause, errHeartbeatTimeout)) << cause.message();
  // The reported silence must fall between 100 and 199 ms, with no active streams.
  EXPECT_TRUE(std::regex_match(
      cause.message(),
      std::regex(R"(heartbeat timeout: nothing received for 1[0-9]{2}ms \(streams active: 0\))")))
      << cause.message();
  // Closing the session closed its status stream and ended the reader.
  EXPECT_TRUE(peer->closed());
  EXPECT_EQ(s->getStatusStream(), nullptr);
}

TEST_F(Heartbeat, SilenceDoesNotCountWhileICEIsDownOrRecoveringOrStreamDataArrives) {
  app.StatusDatachannelTimeout = 0;
  auto s = make("client");
  auto [mine, peer] = MessagePipe::make();
  // ICE starts disconnected, so the heartbeat neither pings nor counts silence.
  ice = ConnectionState::Disconnected;
  run(s, mine);
  // 400 ms is four times the 100 ms floor, so a running silence clock would already have closed
  // the session.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(s->ctx.isDone());
  EXPECT_TRUE(mine->written().empty());  // no pings either while ICE is down

  ice = ConnectionState::Connected;
  // The degraded flag also holds the silence clock while ICE is back up.
  s->degraded = true;
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(s->ctx.isDone());
  s->degraded = false;

  // Stream data alone keeps the session alive and is counted.
  for (int i = 0; i < 20; i++) {
    std::this_thread::sleep_for(20ms);
    // Twenty calls of 10 bytes give the 200-byte totals checked below on the session, the app and
    // the pair record.
    s->noteRx(10);
  }
  SteadyTime quiet = SteadyClock::now();  // silence counts from the last bytes
  EXPECT_FALSE(s->ctx.isDone());
  EXPECT_EQ(s->bytesIn.load(), 200u);
  EXPECT_EQ(app.bytesIn.load(), 200u);
  EXPECT_EQ(s->pairSt->bytesIn.load(), 200u);

  ASSERT_TRUE(eventually([&] { return s->ctx.isDone(); }));
  // The close comes at least one floor after the last stream bytes, not after the last status
  // line.
  EXPECT_GE(SteadyClock::now() - quiet, 100ms);
  EXPECT_TRUE(is(s->cause(), errHeartbeatTimeout));
}

}  // namespace
}  // namespace quillon
