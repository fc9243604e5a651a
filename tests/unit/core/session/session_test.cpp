/*
 * Tests session basics: ID format, closing once, and the shutdown gate on spawn. It also tests
 * trickling local ICE candidates in signals that each repeat every candidate gathered so far.
 * Remote candidates are taken once and held until the remote description is set. The fixture keeps
 * each Config in cfgs alive next to its session and shuts all sessions down in its destructor;
 * outgoing signals are read through SlotFixture's sent().
 */
#include "core/session/session.h"

#include <regex>

#include "tests/unit/core/signaling/slot_fixture.h"

namespace quillon {
namespace {

using testing::SlotFixture;

rtc::IceCandidateInit local(int port) {
  // The port also serves as the foundation, so each port gives a distinct candidate line.
  return {fmt::format("candidate:{} 1 udp 2130706431 127.0.0.1 {} typ host", port, port), "0", 0,
          std::nullopt};
}

ICECandidateInit remote(const std::string& foundation,
                        std::optional<std::string> ufrag = std::nullopt) {
  // Candidates with the same foundation but a different ufrag count as different, as the dedup
  // test below relies on.
  return {"candidate:" + foundation + " 1 udp 2130706431 127.0.0.1 9 typ host", "0", 0, ufrag};
}

class Session : public SlotFixture {
 protected:
  std::shared_ptr<session> make(const std::string& mode = "client") {
    cfgs.push_back(mode == "client" ? slot("client", "cli_t01", "host_t01")
                                    : slot("host", "host_t01", "cli_t01"));
    std::shared_ptr<session> s;
    EXPECT_FALSE(session::newSession(Context::background(), *cfgs.back(), "s1", &s));
    sessions.push_back(s);
    return s;
  }
  ~Session() override {
    for (auto& s : sessions) s->shutdown();
  }
  std::vector<std::shared_ptr<Config>> cfgs;
  std::vector<std::shared_ptr<session>> sessions;
};

TEST_F(Session, IdsAreSixteenFreshHexDigits) {
  std::string a = newSessionID(), b = newSessionID();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
}

TEST_F(Session, ClosesOnceAndStartsNoTaskAfterShutdown) {
  auto s = make();
  // The first close returns true and sets errConnectionClosed as cause; the second returns false
  // and keeps the first cause.
  EXPECT_TRUE(s->close());
  EXPECT_FALSE(s->close(errPeerRestarted));
  EXPECT_EQ(s->cause(), errConnectionClosed);
  EXPECT_TRUE(log.has("cli_t01@host_t01 connection closed: connection closed"));

  std::atomic<bool> ran{false};
  // Close does not stop spawn; only shutdown does, and shutdown also waits for running tasks.
  EXPECT_TRUE(s->spawn([&] {
    std::this_thread::sleep_for(100ms);
    ran = true;
  }));
  s->shutdown();
  EXPECT_TRUE(ran);  // shutdown waited for it
  EXPECT_FALSE(s->spawn([] {}));

  auto answerer = make("host");
  // A host session answers, so a handshake before any offer was received fails at once with this
  // message.
  EXPECT_EQ(answerer->handshake(1s, nullptr).message(), "answerer without an offer");
}

TEST_F(Session, TricklesLocalCandidatesInCumulativeBatches) {
  auto s = make();
  // Candidates gathered before the task starts go out together in its first signal.
  for (int port : {1001, 1002, 1003}) s->handleICECandidate(local(port));
  s->spawn([s] { s->trickleLocalCandidates(); });
  auto waitSent = [&](size_t n) {
    for (int i = 0; i < 300 && sent().size() < n; i++) std::this_thread::sleep_for(10ms);
    return sent();
  };
  auto first = waitSent(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Type, "candidates");
  EXPECT_EQ(first[0].Session, "s1");
  EXPECT_EQ(first[0].V, 2);
  EXPECT_EQ(first[0].Candidates.size(), 3u);

  s->handleICECandidate(local(1004));
  auto second = waitSent(2);
  ASSERT_EQ(second.size(), 2u);
  // The second signal repeats the three earlier candidates and adds the new one.
  ASSERT_EQ(second[1].Candidates.size(), 4u);
  EXPECT_EQ(second[1].Candidates[3].candidate, local(1004).candidate);

  s->handleICECandidate(std::nullopt);  // the end of gathering ends the task
  s->shutdown();
  // After the end of gathering no further signal is sent, because nothing new was gathered.
  EXPECT_EQ(sent().size(), 2u);

  auto quiet = make();
  quiet->handleICECandidate(std::nullopt);
  quiet->spawn([quiet] { quiet->trickleLocalCandidates(); });
  quiet->shutdown();
  EXPECT_EQ(sent().size(), 2u);  // gathering found nothing: no signal
}

TEST_F(Session, TakesEachRemoteCandidateOnceAndHoldsItForTheDescription) {
  auto s = make();
  // Duplicates within one call and across calls are taken once, and the ufrag makes remote("a",
  // "uf") a new candidate.
  s->applyRemoteCandidates({remote("a"), remote("b"), remote("a")});
  s->applyRemoteCandidates({remote("b"), remote("a", "uf")});
  std::vector<ICECandidateInit> held = {remote("a"), remote("b"), remote("a", "uf")};
  EXPECT_EQ(s->pendingRemoteCandidates, held);

  s->markRemoteDescriptionSet();
  EXPECT_TRUE(s->pendingRemoteCandidates.empty());

  // After a restart the description is awaited again; only new candidates
  // wait for it, the ones taken before are never taken again.
  s->holdRemoteCandidates();
  s->applyRemoteCandidates({remote("a"), remote("c")});
  EXPECT_EQ(s->pendingRemoteCandidates, std::vector<ICECandidateInit>{remote("c")});
  // remoteSeen holds a, b, a with ufrag and c, which is four entries.
  EXPECT_EQ(s->remoteSeen.size(), 4u);
}

}  // namespace
}  // namespace quillon
