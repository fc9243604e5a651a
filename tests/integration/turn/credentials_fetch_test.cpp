// Fetching TURN credentials from a signaling server of the test's own on
// loopback: what each answer becomes, and when no request is made at all.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/app/app.h"
#include "core/session/turn_credentials.h"
#include "core/signaling/errors.h"
#include "http/server.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Answers /turn-credentials with the status and body set by the test.
class FakeSignal {
 public:
  // Registers a handler that, under mu, counts requests, records the target and Authorization
  // header, and answers with the current status and body. The server binds port 0 and serves on
  // its own thread, so tests change status and body under mu.
  FakeSignal() {
    srv_.routes().Get("/turn-credentials",
                      [this](const httplib::Request& req, httplib::Response& resp) {
                        std::lock_guard lk(mu);
                        requests++;
                        lastTarget = req.target;
                        lastAuth = req.get_header_value("Authorization");
                        resp.status = status;
                        resp.set_content(body, "application/json");
                      });
    EXPECT_FALSE(srv_.bind("127.0.0.1", 0));
    thread_ = std::thread([this] { srv_.serve(); });
  }
  ~FakeSignal() {
    // close comes before join so that serve returns and the thread can finish.
    srv_.close();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv_.port()); }

  std::mutex mu;
  int status = 200;
  std::string body;
  int requests = 0;
  std::string lastTarget, lastAuth;

 private:
  http::Server srv_;
  std::thread thread_;
};

TEST(TurnCredentialsFetch, EachAnswerBecomesCredentialsOrTheRightError) {
  FakeSignal sig;
  App app;
  app.Token = "tok";
  // One manager is shared by every case, so each fetch runs against the same object with a new
  // answer.
  auto m = std::make_shared<turnManager>(app, Context::background());
  // A non-zero lifetime marks a success case. Otherwise errOk checks the error's kind or, when
  // errOk is null, text must equal the message. The rows show mixed-case keys and an extra field
  // accepted, a ttl of 0 or -5 becoming 300 s, and missing urls or an empty username reported as
  // incomplete.
  struct Case {
    int status;
    std::string body;
    Duration lifetime;  // of a success
    std::function<bool(const Error&)> errOk;
    std::string text;  // the error's text, when a fixed one
  } cases[] = {
      {200, R"({"UserName":"u","CREDENTIAL":"p","Ttl":3600,"urls":["turn:h:3478"],"x":1})", 3600s},
      {200, R"({"username":"u","credential":"p","ttl":0,"urls":["turn:h"]})", 300s},
      {200, R"({"username":"u","credential":"p","ttl":-5,"urls":["turn:h"]})", 300s},
      {200,
       R"({"username":"u","credential":"p","ttl":60})",
       {},
       nullptr,
       "incomplete /turn-credentials response (username, credential and urls are required)"},
      {200,
       R"({"username":"","credential":"p","urls":["turn:h"]})",
       {},
       nullptr,
       "incomplete /turn-credentials response (username, credential and urls are required)"},
      {200, "not json", {}, nullptr, "bad /turn-credentials response: invalid JSON"},
      {200,
       R"({"username":7,"credential":"p","urls":["turn:h"]})",
       {},
       nullptr,
       "bad /turn-credentials response: \"username\" has the wrong type"},
      {404, "", {}, [](const Error& e) { return is(e, errNoTurnEndpoint); }},
      {401, "no", {}, [](const Error& e) { return is(e, errTokenRejected); }},
      {503, "", {}, [](const Error& e) { return as<signalingStatusError>(e) != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + std::to_string(c.status));
    {
      std::lock_guard lk(sig.mu);
      sig.status = c.status;
      sig.body = c.body;
    }
    turnCreds creds;
    Duration l{};
    auto before = WallClock::now();
    // The id "node a&b" must reach the server encoded as node+a%26b, checked after the loop.
    Error err = m->fetch(Context::background(), sig.url(), "node a&b", &creds, &l);
    if (c.lifetime > Duration::zero()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(l, c.lifetime);
      EXPECT_EQ(creds.username, "u");
      EXPECT_EQ(creds.credential, "p");
      EXPECT_EQ(creds.urls.size(), 1u);
      // expires is bracketed between before + lifetime and now + lifetime, so it was computed from
      // the fetch time.
      EXPECT_GE(creds.expires, before + c.lifetime);
      EXPECT_LE(creds.expires, WallClock::now() + c.lifetime);
    } else if (c.errOk) {
      EXPECT_TRUE(c.errOk(err)) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.text);
    }
  }
  std::lock_guard lk(sig.mu);
  // Only the last request's target and header are recorded, and every case used the same id and
  // token.
  EXPECT_EQ(sig.lastTarget, "/turn-credentials?id=node+a%26b");
  EXPECT_EQ(sig.lastAuth, "Bearer tok");
}

// Covers the four cases: a token with no static servers fetches; no token, static TurnURLs, or
// DisableTurnAuto each make no request.
TEST(TurnCredentialsFetch, NoRequestWithStaticServersOrWithoutAToken) {
  FakeSignal sig;
  sig.body = R"({"username":"u","credential":"p","ttl":600,"urls":["turn:h"]})";
  struct Case {
    std::string token;
    std::vector<std::string> turnURLs;
    bool disabled;
    bool fetches;
  } cases[] = {
      {"tok", {}, false, true},
      {"", {}, false, false},
      {"tok", {"turn:static.test"}, false, false},
      {"tok", {}, true, false},
  };
  for (const auto& c : cases) {
    App app;
    app.Token = c.token;
    app.TurnURLs = c.turnURLs;
    app.DisableTurnAuto = c.disabled;
    auto slot = std::make_shared<Config>();
    slot->app = &app;
    slot->ClientID = "node_t03";
    slot->SigBaseURL = sig.url();
    {
      std::lock_guard lk(sig.mu);
      sig.requests = 0;
    }
    // The cancel handle lets each case end the refresher's context before stopping it.
    auto run = withCancel(Context::background());
    startTurnAuto(app, run.ctx, {slot});
    std::optional<turnCreds> creds;
    // Polls up to 40 times 25 ms, about one second, for credentials to appear.
    for (int i = 0; i < 40 && !creds; i++) {
      std::this_thread::sleep_for(25ms);
      creds = turnCredsFor(app, *slot);
    }
    // Cancel, stop and wait for the App's workers before reading the counters, so no fetch is
    // still in flight.
    run.cancel();
    stopTurnAuto(app);
    app.wg.wait();
    std::lock_guard lk(sig.mu);
    EXPECT_EQ(creds.has_value(), c.fetches) << c.token << " " << c.turnURLs.size();
    // Exactly one request when fetching: credentials with a 600 s ttl are not refetched within the
    // poll window.
    EXPECT_EQ(sig.requests, c.fetches ? 1 : 0);
    if (c.fetches) {
      // The slot's ClientID "node_t03" is sent as id "node".
      EXPECT_EQ(sig.lastTarget, "/turn-credentials?id=node");
    }
  }
}

}  // namespace
}  // namespace quillon
