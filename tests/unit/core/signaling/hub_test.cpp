/*
 * Tests mailboxHub, which polls one signaling mailbox and passes each signal to the router
 * registered for its sender. Signals from peers without a router are parked, for up to 30 s and at
 * most 64 of them, and handed over when a matching router is added. joinHub keeps one hub per
 * mailbox in app.hubs shared by all joining slots, and ends it when the last one leaves. The
 * fixture's hubWithClock swaps the hub's clock for the test's t, so parking age moves without
 * sleeping.
 */
#include "core/signaling/hub.h"

#include <deque>

#include "core/session/session.h"
#include "core/signaling/router.h"
#include "tests/unit/core/signaling/slot_fixture.h"

namespace quillon {
namespace {

using testing::SlotFixture;

class Hub : public SlotFixture {
 protected:
  // A hub whose clock the test moves.
  std::shared_ptr<mailboxHub> hubWithClock() {
    auto h = std::make_shared<mailboxHub>(app, hubKey{srv.url(), "host_t01"});
    h->now = [this] { return t; };
    return h;
  }
  std::shared_ptr<router> answerer(const std::string& peer) {
    cfgs.push_back(slot("host", "host_t01", peer));
    return std::make_shared<router>(*cfgs.back());
  }

  SteadyTime t = SteadyClock::now();
  std::vector<std::shared_ptr<Config>> cfgs;
};

TEST_F(Hub, ParksSignalsOfPeersWithoutARouterForThirtySeconds) {
  auto hub = hubWithClock();
  // The offer from a is parked at t, and b's at t + 21 s; the routers are added at t + 31 s, so
  // a's is 31 s old and dropped while b's is 10 s old and handed over.
  hub->dispatch(offer("a_t01", "old"));
  t += 21s;
  hub->dispatch(offer("b_t01", "young"));
  t += 10s;
  auto ra = answerer("a_t01");
  auto rb = answerer("b_t01");
  hub->add(ra);
  hub->add(rb);
  EXPECT_FALSE(ra->pendingNow());  // parked 31 s ago: dropped
  ASSERT_TRUE(rb->pendingNow());
  EXPECT_EQ(rb->pendingNow()->sig.Session, "young");
  EXPECT_TRUE(
      log.has("[DEBUG] mailbox host_t01: parking a offer signal from b_t01 (no pair for "
              "it yet)"));
  EXPECT_TRUE(log.has("[DEBUG] mailbox host_t01: handing over a parked offer signal from b_t01"));
  EXPECT_EQ(hub->parkedCount(), 0u);

  // Server revocations are never parked.
  auto empty = hubWithClock();
  Signal revoke;
  revoke.Type = "revoke";
  revoke.From = "_server";
  revoke.Peer = "a";
  // A revocation from "_server" is not parked even though no router exists for it.
  empty->dispatch(revoke);
  EXPECT_EQ(empty->parkedCount(), 0u);
}

TEST_F(Hub, KeepsTheNewestSixtyFourParkedSignals) {
  auto hub = hubWithClock();
  // There are 65 offers from p0 to p64; keeping the newest 64 drops only p0's.
  for (int i = 0; i <= 64; i++) hub->dispatch(offer(fmt::format("p{}_t01", i), "s"));
  EXPECT_EQ(hub->parkedCount(), 64u);
  auto first = answerer("p0_t01");
  auto second = answerer("p1_t01");
  hub->add(first);
  hub->add(second);
  EXPECT_FALSE(first->pendingNow());
  EXPECT_TRUE(second->pendingNow());
}

TEST_F(Hub, ASecondRouterForThePeerReplacesTheFirst) {
  auto hub = hubWithClock();
  auto r1 = answerer("a_t01");
  auto r2 = answerer("a_t01");
  hub->add(r1);
  hub->add(r2);
  EXPECT_TRUE(
      log.has("[WARN] mailbox host_t01: a second Config for peer a_t01 replaces the first"));
  // Removing the replaced r1 returns false and leaves r2 registered; removing r2 below returns
  // true.
  EXPECT_FALSE(hub->remove(*r1));  // r2 stays
  hub->dispatch(offer("a_t01", "s"));
  EXPECT_FALSE(r1->pendingNow());
  EXPECT_TRUE(r2->pendingNow());
  EXPECT_TRUE(hub->remove(*r2));
}

TEST_F(Hub, SlotsSharingAMailboxShareOnePollAndGetTheirPeersSignals) {
  std::mutex mu;
  std::deque<Signal> inbox = {offer("a_t01", "sa"), offer("b_t01", "sb")};
  // POSTs get 202, and each GET gets the next inbox signal, or 204 once the inbox is empty.
  srv.setHandler([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "POST") {
      res.status = 202;
      return;
    }
    std::lock_guard lk(mu);
    if (inbox.empty()) {
      res.status = 204;
      return;
    }
    std::string body;
    ASSERT_FALSE(encodeSignal(inbox.front(), &body));
    inbox.pop_front();
    res.set_content(body, "application/json");
  });
  auto ra = answerer("a_t01");
  auto rb = answerer("b_t01");
  auto ctx = Context::background();
  auto leaveA = joinHub(app, ctx, ra);
  auto leaveB = joinHub(app, ctx, rb);
  // Both slots use mailbox host_t01 on the same server, so they share one hub.
  EXPECT_EQ(app.hubs.size(), 1u);
  // Waits up to about 2 s for both routers to receive their signal.
  for (int i = 0; i < 200 && !(ra->pendingNow() && rb->pendingNow()); i++) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ra->pendingNow());
  ASSERT_TRUE(rb->pendingNow());
  EXPECT_EQ(ra->pendingNow()->sig.Session, "sa");
  EXPECT_EQ(rb->pendingNow()->sig.Session, "sb");

  std::shared_ptr<mailboxHub> first = app.hubs.begin()->second;
  leaveA();
  // After A leaves, the hub keeps polling for B; after B leaves, its done event has fired and it
  // is removed from app.hubs.
  EXPECT_FALSE(first->isClosing());
  leaveB();
  EXPECT_TRUE(first->done.fired());
  EXPECT_TRUE(app.hubs.empty());

  // Joining again creates a new hub rather than reusing the ended one.
  auto leaveAgain = joinHub(app, ctx, ra);
  ASSERT_EQ(app.hubs.size(), 1u);
  EXPECT_NE(app.hubs.begin()->second, first);
  leaveAgain();
  // Waits for the app's background tasks so none outlives the test.
  app.wg.wait();
}

TEST_F(Hub, ARefusedTokenIsLoggedOncePerRunOfFailures) {
  std::atomic<int> polls{0};
  srv.setHandler([&](const httplib::Request&, httplib::Response& res) {
    polls++;
    res.status = 401;
    res.set_content("bad token", "text/plain");
  });
  auto hub = std::make_shared<mailboxHub>(app, hubKey{srv.url(), "host_t01"});
  auto wc = withCancel(Context::background());
  // run polls on its own thread until the context is cancelled.
  std::thread poller([&] { hub->run(wc.ctx); });
  for (int i = 0; i < 200 && polls < 1; i++) std::this_thread::sleep_for(10ms);
  // The extra 200 ms after the first poll gives any quick retry time to show up in the poll count.
  std::this_thread::sleep_for(200ms);
  wc.cancel();
  poller.join();
  EXPECT_EQ(polls, 1);  // the next poll waits 15 s to 30 s
  int logged = 0;
  for (const auto& l : log.lines()) {
    if (l.starts_with("[ERROR] mailbox host_t01: ")) {
      logged++;
      // The single error line must announce the delay before the next try.
      EXPECT_NE(l.find("; retrying in "), std::string::npos) << l;
    }
  }
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace quillon
