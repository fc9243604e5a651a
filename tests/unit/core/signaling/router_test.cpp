/*
 * Exercises how a router sorts incoming signals for one slot. On the answering side it buffers
 * offers and their candidates until acceptOffer takes them, and it routes ICE-restart offers to
 * their session. On the offering side it routes answers, resets and candidates to the attached
 * session. A server revocation is broadcast to every router registered with the App, and malformed
 * signals are refused. Each test gets its slots, stub server and log from SlotFixture. Every
 * session a test takes is kept in `owned`, and the fixture's destructor shuts these down before
 * the base class releases the slots they refer to.
 */
#include "core/signaling/router.h"

#include "core/session/session.h"
#include "tests/unit/core/signaling/slot_fixture.h"

namespace quillon {
namespace {

using testing::SlotFixture;

// Candidates made from the same `text` and ufrag compare equal, so repeats can be checked for
// deduplication. The optional ufrag alone is enough to make two otherwise identical candidates
// distinct, as with cand("c") and cand("c", "uf").
ICECandidateInit cand(const std::string& text, std::optional<std::string> ufrag = std::nullopt) {
  return {"candidate:" + text + " 1 udp 2130706431 127.0.0.1 5000 typ host", "0", 0, ufrag};
}

Signal candidates(const std::string& from, const std::string& session,
                  std::vector<ICECandidateInit> cs) {
  Signal s;
  s.Type = "candidates";
  s.From = from;
  s.Session = session;
  s.Candidates = std::move(cs);
  return s;
}

class Router : public SlotFixture {
 protected:
  // Takes the pending offer with a 5 s limit and expects no error. The session is recorded in
  // `owned` so that the destructor shuts it down even if the test fails part way.
  std::shared_ptr<session> accept(router& r, std::shared_ptr<pendingOffer>* po = nullptr) {
    std::shared_ptr<session> s;
    std::shared_ptr<pendingOffer> offer;
    EXPECT_FALSE(r.acceptOffer(withTimeout(Context::background(), 5s).ctx, &s, &offer));
    if (po) *po = offer;
    owned.push_back(s);
    return s;
  }
  ~Router() override {
    for (auto& s : owned) s->shutdown();
  }
  std::vector<std::shared_ptr<session>> owned;
};

TEST_F(Router, AnswererTakesTheNewestOfferWithItsCandidatesOnce) {
  auto c = slot("host", "host_t01", "node_t01");
  router r(*c);
  // Candidates that arrive before any offer for their session are dropped. This is why "early" is
  // missing from `want` below.
  r.dispatch(candidates("node_t01", "s1", {cand("early")}));  // no offer yet: dropped
  r.dispatch(offer("node_t01", "s1"));
  r.dispatch(offer("node_t01", "s1"));  // a repeat
  r.dispatch(candidates("node_t01", "s1", {cand("a"), cand("a"), cand("b")}));
  r.dispatch(candidates("node_t01", "s1", {cand("b"), cand("c"), cand("c", "uf")}));
  r.dispatch(candidates("node_t01", "other", {cand("x")}));

  std::shared_ptr<pendingOffer> po;
  auto s1 = accept(r, &po);
  EXPECT_EQ(s1->id, "s1");
  // peerV is 2 because the fixture's offer() stamps V = 2.
  EXPECT_EQ(s1->peerV, 2);
  EXPECT_EQ(r.current(), s1);
  // The two batches a,a,b and b,c,c/uf collapse to one copy of each distinct candidate, kept in
  // arrival order. The "other" session's candidate is left out.
  std::vector<ICECandidateInit> want = {cand("a"), cand("b"), cand("c"), cand("c", "uf")};
  EXPECT_EQ(po->cands, want);

  // The current session's offer again changes nothing; a new session's
  // offer closes it and is taken next.
  r.dispatch(offer("node_t01", "s1"));
  // A repeated offer for the current session leaves nothing pending and keeps the session open.
  EXPECT_FALSE(r.pendingNow());
  EXPECT_FALSE(s1->ctx.isDone());
  r.dispatch(offer("node_t01", "s2"));
  // An offer for a different session ends the current one with errPeerRestarted before it is
  // queued for acceptance.
  EXPECT_EQ(s1->cause(), errPeerRestarted);
  EXPECT_EQ(accept(r)->id, "s2");
}

TEST_F(Router, RestartOffersGoToTheSessionOrAreAnsweredWithAReset) {
  auto c = slot("host", "host_t01", "node_t01");
  router r(*c);
  r.dispatch(offer("node_t01", "s1"));
  auto s = accept(r);
  Signal restart = offer("node_t01", "s1");
  restart.ICERestart = true;
  r.dispatch(restart);
  r.dispatch(restart);  // the queue holds one; the second is dropped
  // renegCh holds one restart, so the second identical restart does not queue and does not close
  // the session.
  EXPECT_EQ(s->renegCh.size(), 1u);
  EXPECT_FALSE(s->ctx.isDone());

  restart.Session = "gone";
  r.dispatch(restart);
  EXPECT_TRUE(
      log.has("node_t01@host_t01 dropping ICE-restart offer for unknown session \"gone\", "
              "telling the peer"));
  // The reset is sent off the dispatching thread. The test waits on app.wg before reading what the
  // stub received.
  app.wg.wait();
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, "reset");
  EXPECT_EQ(out[0].Session, "gone");
  EXPECT_EQ(out[0].To, "node_t01");
}

TEST_F(Router, OffererTakesAnswersAndResetsOnlyForItsConnectedSession) {
  auto c = slot("client", "node_t01", "host_t01");
  router r(*c);
  std::shared_ptr<session> s;
  ASSERT_FALSE(session::newSession(Context::background(), *c, "s1", &s));
  owned.push_back(s);
  r.attach(s);

  // A client-mode router logs offers at debug level and ignores them.
  r.dispatch(offer("host_t01", "x"));  // the offerer takes no offers
  EXPECT_TRUE(log.has("[DEBUG] node_t01@host_t01 ignoring unexpected offer from host_t01"));

  Signal answer;
  answer.Type = "answer";
  answer.Session = "old";
  r.dispatch(answer);
  // An answer naming another session is not queued. Only one answer for the attached session fits
  // in answerCh.
  EXPECT_EQ(s->answerCh.size(), 0u);
  answer.Session = "s1";
  r.dispatch(answer);
  r.dispatch(answer);
  EXPECT_EQ(s->answerCh.size(), 1u);

  Signal reset;
  reset.Type = "reset";
  // A reset has no effect until `connected` has fired. After that, only an empty or matching
  // session id closes the session, here with errPeerNoSession.
  r.dispatch(reset);  // still in its handshake
  EXPECT_FALSE(s->ctx.isDone());
  s->connected.fire();
  reset.Session = "old";
  r.dispatch(reset);
  EXPECT_FALSE(s->ctx.isDone());
  reset.Session = "";
  r.dispatch(reset);
  EXPECT_EQ(s->cause(), errPeerNoSession);

  // Candidates without a session id belong to the offerer's current session.
  r.dispatch(candidates("host_t01", "", {cand("a")}));
  // The candidate lands in the session's remoteSeen set, keyed by candidateKey.
  EXPECT_EQ(s->remoteSeen.count(candidateKey(cand("a"))), 1u);
}

// Revocation names the peer without its suffix: "node" matches both node_t01 and node_t02. It only
// takes effect when the signal comes from "_server", whichever router receives it. Host slots of
// that peer lose their session or pending offer. h3, whose peer is other_t01, keeps its pending
// offer. The client slot cl keeps its session even though its peer is node_t01.
TEST_F(Router, ServerRevocationReachesEveryHostSlotOfThePeer) {
  auto h1 = slot("host", "host_t01", "node_t01");
  auto h2 = slot("host", "host_t02", "node_t02");
  auto h3 = slot("host", "host_t01", "other_t01");
  auto cl = slot("client", "me_t01", "node_t01");
  std::vector<std::shared_ptr<router>> rs;
  for (auto* c : {h1.get(), h2.get(), h3.get(), cl.get()}) {
    rs.push_back(std::make_shared<router>(*c));
    addRouter(app, rs.back());
  }
  rs[0]->dispatch(offer("node_t01", "s1"));
  auto s1 = accept(*rs[0]);
  // Gives each remaining router a pending offer from its own peer, so that the effect of the
  // revocation on each one can be seen.
  for (size_t i = 1; i < rs.size(); i++) rs[i]->dispatch(offer(rs[i]->c.PeerID, "p"));
  std::shared_ptr<session> mine;
  ASSERT_FALSE(session::newSession(Context::background(), *cl, "c1", &mine));
  owned.push_back(mine);
  rs[3]->attach(mine);

  Signal revoke;
  revoke.Type = "revoke";
  revoke.From = "mallory";
  revoke.Peer = "node";
  rs[2]->dispatch(revoke);
  EXPECT_FALSE(s1->ctx.isDone());
  EXPECT_TRUE(rs[1]->pendingNow());

  revoke.From = "_server";
  rs[2]->dispatch(revoke);
  EXPECT_EQ(s1->cause(), errPeerRevoked);
  EXPECT_FALSE(rs[1]->pendingNow());
  EXPECT_TRUE(rs[2]->pendingNow());
  EXPECT_FALSE(mine->ctx.isDone());
  EXPECT_TRUE(log.has(
      "node_t01@host_t01 peer node_t01 revoked by the signaling server, closing its session"));
  // Every router added must be removed, or the App's registry keeps it.
  for (auto& r : rs) removeRouter(app, r);
  EXPECT_TRUE(app.routers.empty());
}

TEST_F(Router, RefusesOffersWithoutSDPAndUnknownTypes) {
  auto c = slot("host", "host_t01", "node_t01");
  router r(*c);
  Signal bare = offer("node_t01", "s1");
  bare.SDP.reset();
  r.dispatch(bare);
  EXPECT_FALSE(r.pendingNow());
  // An offer without SDP is logged as a warning and leaves nothing pending.
  EXPECT_TRUE(log.has("[WARN] node_t01@host_t01 ignoring offer without SDP"));
  Signal odd;
  odd.Type = "hello\n";
  odd.From = "node_t01";
  r.dispatch(odd);
  EXPECT_TRUE(
      log.has("[WARN] node_t01@host_t01 received unknown signal type \"hello\\n\" from node_t01"));
}

}  // namespace
}  // namespace quillon
