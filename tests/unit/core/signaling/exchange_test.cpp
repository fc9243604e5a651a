/*
 * Tests the signaling HTTP calls against a local StubServer. pollMailbox sends a GET to /receive
 * with the form-escaped mailbox ID and the bearer token, decodes a 200 body, clears the signal on
 * 204, and maps refusals and other statuses through statusError. postSend POSTs JSON to /send and
 * accepts only 202. Also covers cancelling a pending long poll, wrapping transport failures, and
 * creating the App's HTTP client once and sharing it.
 */
#include "core/signaling/exchange.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/app/app.h"
#include "core/signaling/errors.h"
#include "tests/unit/core/signaling/log_sink.h"
#include "tests/unit/http/stub_server.h"

namespace quillon {
namespace {

using testing::LogSink;
using testing::StubServer;

class Exchange : public ::testing::Test {
 protected:
  Exchange() {
    // Core logs at debug level go to the sink, so tests can match the exact log lines.
    app.coreCallback = &log;
    app.logLevel = LogLevel::Debug;
  }
  StubServer srv;  // outlives the App, whose client holds connections to it
  LogSink log;
  App app;
};

TEST_F(Exchange, ReceiveDecodesASignalAndEscapesTheMailboxID) {
  app.Token = "tok-123456";
  srv.setHandler(StubServer::answer(200, R"({"type":"offer","from":"peer a","to":"x","v":2})"));
  Signal sig;
  ASSERT_FALSE(pollMailbox(app, Context::background(), srv.url(), "me & you=+1", &sig));
  EXPECT_EQ(sig.Type, "offer");
  EXPECT_EQ(sig.V, 2);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The space becomes "+", while "&", "=" and "+" are percent-escaped.
  EXPECT_EQ(reqs[0].target, "/receive?id=me+%26+you%3D%2B1");
  EXPECT_EQ(reqs[0].headers.find("Authorization")->second, "Bearer tok-123456");
  EXPECT_TRUE(log.has("[DEBUG] <-- me & you=+1 receive offer signal from peer a"));
}

TEST_F(Exchange, ReceiveAnswers) {
  Signal sig;
  sig.Type = "stale";
  srv.setHandler(StubServer::answer(204));
  ASSERT_FALSE(pollMailbox(app, Context::background(), srv.url(), "me", &sig));
  // A 204 resets a signal that already held a type.
  EXPECT_EQ(sig.Type, "") << "204 must give an empty signal";
  EXPECT_FALSE(srv.requests()[0].headers.count("Authorization")) << "no token, no header";

  srv.setHandler(StubServer::answer(200, R"({"type":7})"));
  Error err = pollMailbox(app, Context::background(), srv.url(), "me", &sig);
  // A numeric "type" fails decoding and is reported with this prefix.
  EXPECT_EQ(err.message().rfind("signal JSON unmarshal error: ", 0), 0u) << err.message();

  srv.setHandler(StubServer::answer(403, "token revoked"));
  err = pollMailbox(app, Context::background(), srv.url(), "me", &sig);
  EXPECT_TRUE(is(err, errTokenRejected));
  EXPECT_EQ(err.message(), "signaling server rejected the token (HTTP 403): token revoked");

  srv.setHandler(StubServer::answer(502, "", {{"Retry-After", "9"}}));
  err = pollMailbox(app, Context::background(), srv.url(), "me", &sig);
  ASSERT_NE(as<signalingStatusError>(err), nullptr);
  EXPECT_EQ(as<signalingStatusError>(err)->RetryAfter, 9s);

  // The URL fails to parse before any request is sent.
  err = pollMailbox(app, Context::background(), "http://bad url", "me", &sig);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message().find("receive request failed"), std::string::npos)
      << "a builder error is returned as is";
}

TEST_F(Exchange, CancellingAPendingLongPollEndsItAtOnceUnwrapped) {
  Event release;
  srv.setHandler([&](const httplib::Request&, httplib::Response& res) {
    // The handler holds the request for up to 20 s; release is fired after the poll returns so the
    // server thread ends.
    release.waitFor(20s);
    res.status = 204;
  });
  auto wc = withCancel(Context::background());
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    wc.cancel();
  });
  Signal sig;
  auto start = SteadyClock::now();
  Error err = pollMailbox(app, wc.ctx, srv.url(), "me", &sig);
  auto took = SteadyClock::now() - start;
  stopper.join();
  release.fire();
  EXPECT_TRUE(is(err, errCanceled));
  EXPECT_EQ(err.message().find("receive request failed"), std::string::npos) << err.message();
  // 3 s is far below the handler's 20 s hold, so cancellation, not the response, ended the poll.
  EXPECT_LT(took, 3s);
}

TEST_F(Exchange, ReceiveTransportFailuresAreWrapped) {
  auto dl = withTimeout(Context::background(), 10s);
  Signal sig;
  std::string url;
  {
    // The server is destroyed at the end of this block, so the URL points at a closed port; the 10
    // s deadline bounds the attempt.
    StubServer gone;
    url = gone.url();
  }
  Error err = pollMailbox(app, dl.ctx, url, "me", &sig);
  EXPECT_EQ(err.message().rfind("receive request failed: ", 0), 0u) << err.message();
}

TEST_F(Exchange, SendPostsJSONAndWants202) {
  app.Token = "tok-123456";
  srv.setHandler(StubServer::answer(202));
  ASSERT_FALSE(postSend(app, Context::background(), srv.url(), R"({"from":"a"})"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/send");
  EXPECT_EQ(reqs[0].body, R"({"from":"a"})");
  EXPECT_EQ(reqs[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(reqs[0].headers.find("Authorization")->second, "Bearer tok-123456");

  // 200 is not the 202 that postSend requires, so even a success status becomes a status error.
  srv.setHandler(StubServer::answer(200));
  Error err = postSend(app, Context::background(), srv.url(), "{}");
  ASSERT_NE(as<signalingStatusError>(err), nullptr);
  EXPECT_EQ(as<signalingStatusError>(err)->Code, 200);

  srv.setHandler(StubServer::answer(401, "bad token tok-123456"));
  err = postSend(app, Context::background(), srv.url(), "{}");
  EXPECT_EQ(err.message(), "signaling server rejected the token (HTTP 401): bad token [redacted]");
}

TEST_F(Exchange, TheClientIsSharedAndMadeOnce) {
  auto c = signalingClient(app);
  EXPECT_EQ(c, signalingClient(app));
  EXPECT_EQ(c, app.httpClient);
}

}  // namespace
}  // namespace quillon
