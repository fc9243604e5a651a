/*
 * Drives sendSignalCtx and sendReset against an in-process stub server whose handler each test
 * replaces. Each call posts a JSON envelope of from, to and payload, and the tests inspect what
 * the stub recorded. They cover the version and session stamping, the Retry-After delay, a
 * rejected token that ends sending at once, cancellation both between attempts and during a post,
 * and the five-attempt backoff of sendReset. The fixture's Config is a client slot pointed at the
 * stub. Its log sink runs at debug level so that send lines can be matched.
 */
#include "core/signaling/send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/app/app.h"
#include "core/signaling/errors.h"
#include "tests/unit/core/signaling/log_sink.h"
#include "tests/unit/http/stub_server.h"

namespace quillon {
namespace {

using testing::LogSink;
using testing::StubServer;

class Sending : public ::testing::Test {
 protected:
  Sending() {
    // The App reports log lines through `log`, and the Debug level is needed for the "-->" send
    // lines the tests look for.
    app.coreCallback = &log;
    app.logLevel = LogLevel::Debug;
    slot.app = &app;
    slot.ClientID = "cli_t00";
    slot.PeerID = "host_t00";
    slot.SigBaseURL = srv.url();
    slot.Mode = "client";
    slot.OfferSender = "client";
    slot.channelName = "cli_t00@host_t00";
  }

  // Cancels the context after d, on a task of its own.
  WithCancel cancelAfter(Duration d) {
    auto wc = withCancel(Context::background());
    // The thread sleeps for `d` on its own and cannot be stopped early. The fixture's destructor
    // therefore waits out every pending delay before finishing.
    cancellers.emplace_back([c = wc.cancel, d] {
      std::this_thread::sleep_for(d);
      c();
    });
    return wc;
  }
  ~Sending() override {
    // Each canceller must be joined, because a std::thread destroyed while still joinable
    // terminates the program.
    for (auto& t : cancellers) t.join();
  }

  StubServer srv;  // outlives the App, whose client holds connections to it
  LogSink log;
  App app;
  Config slot;
  std::vector<std::thread> cancellers;
};

TEST_F(Sending, StampsTheSignalAndHonoursRetryAfter) {
  std::atomic<int> n{0};
  srv.setHandler([&](const httplib::Request&, httplib::Response& res) {
    // The first request gets 500 with Retry-After 1 and every later one gets 202. Exactly two
    // posts are therefore expected, and the payload is checked on the second.
    if (n++ == 0) {
      res.status = 500;
      res.set_header("Retry-After", "1");
    } else {
      res.status = 202;
    }
  });
  Signal sig;
  sig.Type = "offer";
  sig.To = "host_t00";
  sig.From = "cli_t00";
  ASSERT_FALSE(sendSignalCtx(slot, "sess-1", Context::background(), &sig));
  // sendSignalCtx writes the protocol version and the session id into the caller's Signal as well
  // as into the body.
  EXPECT_EQ(sig.V, 2);
  EXPECT_EQ(sig.Session, "sess-1");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto body = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(body["from"], "cli_t00");
  EXPECT_EQ(body["to"], "host_t00");
  EXPECT_EQ(body["payload"]["v"], 2);
  EXPECT_EQ(body["payload"]["session"], "sess-1");
  EXPECT_EQ(body["payload"]["type"], "offer");
  EXPECT_TRUE(log.has("[WARN] server returned non-202 status: 500"));
  EXPECT_TRUE(log.has("[DEBUG] --> cli_t00@host_t00 send offer signal to host_t00"));
}

TEST_F(Sending, RetryAfterDelaysTheNextAttempt) {
  std::vector<SteadyTime> at;
  std::mutex mu;
  srv.setHandler([&](const httplib::Request&, httplib::Response& res) {
    // The handler runs on the stub's thread, so `at` is guarded.
    std::lock_guard lk(mu);
    at.push_back(SteadyClock::now());
    res.status = at.size() == 1 ? 503 : 202;
    res.set_header("Retry-After", "1");
  });
  Signal sig;
  sig.Type = "candidates";
  ASSERT_FALSE(sendSignalCtx(slot, "s", Context::background(), &sig));
  ASSERT_EQ(at.size(), 2u);
  // The second attempt starts no sooner than the one second that Retry-After asked for.
  EXPECT_GE(at[1] - at[0], 1s);
}

TEST_F(Sending, ARefusedTokenIsNotRetried) {
  srv.setHandler(StubServer::answer(401, "nope"));
  Signal sig;
  sig.Type = "answer";
  Error err = sendSignalCtx(slot, "s", Context::background(), &sig);
  EXPECT_TRUE(is(err, errTokenRejected));
  // A 401 is not retried. It yields errTokenRejected and logs the server's body text.
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_TRUE(
      log.has("[ERROR] cli_t00@host_t00: signaling server rejected the token (HTTP 401): nope"));
}

TEST_F(Sending, CancellationEndsTheRetries) {
  struct Case {
    const char* name;
    StubServer::Handler handler;
    std::string want;
  } cases[] = {
      {"while waiting", StubServer::answer(500),
       "cli_t00@host_t00 sending signal cancelled by context"},
      {"during a post",
       [](const httplib::Request&, httplib::Response& res) {
         // The post takes 2 s, longer than the 500 ms cancel, so cancellation must cut the request
         // short rather than wait for the reply.
         std::this_thread::sleep_for(2s);
         res.status = 500;
       },
       "cli_t00@host_t00 context cancelled http post req"},
  };
  for (auto& c : cases) {
    srv.setHandler(c.handler);
    auto wc = cancelAfter(500ms);
    Signal sig;
    sig.Type = "offer";
    auto start = SteadyClock::now();
    Error err = sendSignalCtx(slot, "s", wc.ctx, &sig);
    EXPECT_EQ(err.message(), c.want) << c.name;
    // Both cases must end well before another retry or the slow reply could finish.
    EXPECT_LT(SteadyClock::now() - start, 1500ms) << c.name;
  }
  Signal sig;
  auto done = withCancel(Context::background());
  // An already-cancelled context gives the same message as a cancellation during a wait.
  done.cancel();
  EXPECT_EQ(sendSignalCtx(slot, "s", done.ctx, &sig).message(),
            "cli_t00@host_t00 sending signal cancelled by context");
}

TEST_F(Sending, ResetMakesFiveAttemptsEachFollowedByABackoffStep) {
  srv.setHandler(StubServer::answer(500));
  auto start = SteadyClock::now();
  sendReset(slot, Context::background(), "old-session");
  auto took = SteadyClock::now() - start;
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Waits drawn from 150-300 ms, 300-600 ms, 600-1200 ms, 1.2-2.4 s and 1.5-3 s.
  EXPECT_GE(took, 3750ms);
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["payload"],
            nlohmann::json::parse(R"({"type":"reset","to":"host_t00","from":"cli_t00","v":2,)"
                                  R"("session":"old-session"})"));
  // Even with a 500 on every attempt, sendReset logs nothing when the reset is never delivered.
  EXPECT_TRUE(log.lines().empty()) << "an undelivered reset is not logged";
}

TEST_F(Sending, ResetStopsOnSuccessRefusalOrCancellation) {
  srv.setHandler(StubServer::answer(202));
  sendReset(slot, Context::background(), "");
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_TRUE(log.has("[DEBUG] --> cli_t00@host_t00 send reset signal to host_t00"));
  // An empty session id is left out of the payload instead of being sent as "".
  EXPECT_EQ(nlohmann::json::parse(srv.requests()[0].body)["payload"].count("session"), 0u);

  srv.setHandler(StubServer::answer(403));
  sendReset(slot, Context::background(), "");
  // A 403 also ends sendReset after one post.
  EXPECT_EQ(srv.requests().size(), 2u);

  srv.setHandler(StubServer::answer(500));
  auto wc = cancelAfter(400ms);
  auto start = SteadyClock::now();
  sendReset(slot, wc.ctx, "");
  EXPECT_LT(SteadyClock::now() - start, 1500ms);
  // Two posts were already recorded, so fewer than seven means the cancelled call made at most
  // four attempts.
  EXPECT_LT(srv.requests().size(), 7u);
}

}  // namespace
}  // namespace quillon
