// The signaling client against the real quillon-signal binary.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/app/app.h"
#include "core/signaling/errors.h"
#include "core/signaling/exchange.h"
#include "core/signaling/send.h"
#include "tests/support/child_process.h"
#include "tools/signal/spawn.h"

namespace quillon {
namespace {

using sigserver::SignalProcess;

// Starts the signaling binary with the given flags and extra environment entries. A failed start
// is only a non-fatal expectation here, so every caller checks the returned pointer with
// ASSERT_TRUE before using it.
std::unique_ptr<SignalProcess> startServer(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env = {}) {
  std::unique_ptr<SignalProcess> p;
  Error err = SignalProcess::start(QUILLON_SIGNAL_BIN, args, env, &p);
  EXPECT_FALSE(err) << err.message();
  return p;
}

// One plain exchange through the App's shared client.
http::Response exchange(App& app, const std::string& method, const std::string& url,
                        std::string body = "") {
  http::Request req;
  http::Response resp;
  // The request is built by newSignalingRequest, so it carries whatever the App adds, such as its
  // Token. Failures are non-fatal, so a default response can come back.
  EXPECT_FALSE(newSignalingRequest(app, Context::background(), method, url, std::move(body), &req));
  Error err = signalingClient(app)->send(req, &resp);
  EXPECT_FALSE(err) << err.message();
  return resp;
}

std::unique_ptr<Config> slotFor(App& app, const std::string& url, const std::string& own,
                                const std::string& peer) {
  // Sets only the fields these tests need; the rest of Config keeps its defaults. channelName
  // joins the two ids, for example "cli_t00@host_t00".
  auto c = std::make_unique<Config>();
  c->app = &app;
  c->ClientID = own;
  c->PeerID = peer;
  c->SigBaseURL = url;
  c->channelName = own + "@" + peer;
  return c;
}

// Checks three behaviours in order: a sent offer is received with its session and candidates, a
// receive on an empty mailbox is held for about the -hold time, and a held receive returns as soon
// as a signal arrives.
TEST(SignalServer, RoundTripAndEmptyMailbox) {
  auto srv = startServer({"-hold", "1s"});
  ASSERT_TRUE(srv);
  App app;
  auto cli = slotFor(app, srv->url(), "cli_t00", "host_t00");
  Signal sent;
  sent.Type = "offer";
  sent.From = "cli_t00";
  sent.To = "host_t00";
  sent.SDP = SessionDescription{"offer", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"};
  sent.Candidates = {{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, std::nullopt}};
  // The "sess-9" passed here is what comes back as got.Session below.
  ASSERT_FALSE(sendSignalCtx(*cli, "sess-9", Context::background(), &sent));

  Signal got;
  ASSERT_FALSE(pollMailbox(app, Context::background(), srv->url(), "host_t00", &got));
  EXPECT_EQ(got.Type, "offer");
  EXPECT_EQ(got.From, "cli_t00");
  EXPECT_EQ(got.Session, "sess-9");
  // The received signal is expected to carry V == 2, although the test never set V on sent.
  EXPECT_EQ(got.V, 2);
  ASSERT_TRUE(got.SDP);
  EXPECT_EQ(got.SDP->sdp, sent.SDP->sdp);
  EXPECT_EQ(got.Candidates, sent.Candidates);

  auto start = SteadyClock::now();
  // Pre-setting Type to "stale" means the empty Type checked next proves pollMailbox overwrote the
  // result after the held-open empty receive.
  got.Type = "stale";
  ASSERT_FALSE(pollMailbox(app, Context::background(), srv->url(), "host_t00", &got));
  EXPECT_EQ(got.Type, "");
  // With -hold 1s, an empty receive must take at least 900 ms, leaving 100 ms of timing slack.
  EXPECT_GE(SteadyClock::now() - start, 900ms) << "an empty receive is held open";

  // A waiting receive gets a signal as soon as it is sent.
  std::thread later([&] {
    // The 200 ms delay lets pollMailbox below reach the server and wait before the signal is sent.
    std::this_thread::sleep_for(200ms);
    Signal s;
    s.Type = "candidates";
    s.From = "cli_t00";
    s.To = "host_t00";
    EXPECT_FALSE(sendSignalCtx(*cli, "sess-9", Context::background(), &s));
  });
  ASSERT_FALSE(pollMailbox(app, Context::background(), srv->url(), "host_t00", &got));
  later.join();
  EXPECT_EQ(got.Type, "candidates");
  // stop is expected to report exit status 0.
  EXPECT_EQ(srv->stop(), 0);
}

// A receive held open by a client that is then killed: the server is left
// with a waiting request whose connection has gone.
std::unique_ptr<testing::ChildProcess> deadReceiver(const std::string& url, const std::string& id) {
  // curl -sv prints the request line "> GET /receive" to stderr. Waiting for it shows the request
  // was sent before the 300 ms pause and the SIGKILL.
  auto curl = std::make_unique<testing::ChildProcess>(
      std::vector<std::string>{"/usr/bin/curl", "-sv", url + "/receive?id=" + id});
  EXPECT_TRUE(curl->waitForStderr("> GET /receive", 10s)) << curl->err();
  std::this_thread::sleep_for(300ms);  // the server reaches the mailbox
  curl->signal(SIGKILL);
  curl->wait(10s);
  return curl;
}

TEST(SignalServer, ASignalForAReceiverThatDiedStaysQueued) {
  // With a 20 s hold, the 5 s bounds below show that delivery was prompt and did not wait out the
  // hold.
  auto srv = startServer({"-hold", "20s"});
  ASSERT_TRUE(srv);
  App app;
  auto cli = slotFor(app, srv->url(), "cli_t00", "host_t00");
  auto send = [&](const char* type) {
    Signal s;
    s.Type = type;
    s.From = "cli_t00";
    s.To = "host_t00";
    EXPECT_FALSE(sendSignalCtx(*cli, "sess", Context::background(), &s));
  };

  // A dead and a live receiver wait on the same mailbox: the live one gets it.
  auto first = deadReceiver(srv->url(), "host_t00");
  Signal got;
  auto start = SteadyClock::now();
  std::thread later([&] {
    // By the time this sends, both the killed receiver and the live pollMailbox are waiting on
    // host_t00.
    std::this_thread::sleep_for(300ms);
    send("offer");
  });
  ASSERT_FALSE(pollMailbox(app, Context::background(), srv->url(), "host_t00", &got));
  later.join();
  EXPECT_EQ(got.Type, "offer");
  EXPECT_LT(SteadyClock::now() - start, 5s);

  // Only a dead receiver waits when the signal comes: the next receive gets it.
  auto second = deadReceiver(srv->url(), "host_t00");
  // Sent while only the dead receiver is waiting. The next receive must still find the signal
  // queued rather than lost to the gone connection.
  send("answer");
  start = SteadyClock::now();
  ASSERT_FALSE(pollMailbox(app, Context::background(), srv->url(), "host_t00", &got));
  EXPECT_EQ(got.Type, "answer");
  EXPECT_LT(SteadyClock::now() - start, 5s);
}

TEST(SignalServer, RefusesBadTokensAndForgedServerSignals) {
  // Two accepted tokens in one comma-separated value that includes a space. -queue 2 is the
  // per-mailbox limit exercised below: two sends succeed, the third is refused.
  auto srv = startServer({"-token", "good-token-1, good-token-2", "-queue", "2"});
  ASSERT_TRUE(srv);
  App app;
  Signal got;
  struct Case {
    std::string token;
    int status;
    std::string reason;
  } cases[] = {{"", 401, "missing bearer token"}, {"wrong-token", 403, "token not accepted"}};
  for (const auto& c : cases) {
    app.Token = c.token;
    Error err = pollMailbox(app, Context::background(), srv->url(), "me", &got);
    EXPECT_TRUE(is(err, errTokenRejected)) << err.message();
    auto* a = as<authError>(err);
    ASSERT_NE(a, nullptr) << err.message();
    EXPECT_EQ(a->Status, c.status);
    EXPECT_EQ(a->Reason, c.reason);
  }

  app.Token = "good-token-2";
  // The envelope itself claims to come from "_server", and the server refuses it with 400.
  std::string forged =
      R"({"from":"_server","to":"me","payload":{"type":"revoke","from":"_server","to":"me","peer":"x"}})";
  Error err = postSend(app, Context::background(), srv->url(), forged);
  ASSERT_NE(as<signalingStatusError>(err), nullptr) << err.message();
  EXPECT_EQ(as<signalingStatusError>(err)->Code, 400);
  // The envelope sender is "a" while the payload claims "_server"; postSend is expected to return
  // an error.
  std::string spoofed =
      R"({"from":"a","to":"me","payload":{"type":"revoke","from":"_server","to":"me"}})";
  EXPECT_TRUE(postSend(app, Context::background(), srv->url(), spoofed));

  // The per-mailbox limit refuses with a hint instead of dropping.
  std::string ok = R"({"from":"a","to":"full","payload":{"type":"offer","from":"a","to":"full"}})";
  EXPECT_FALSE(postSend(app, Context::background(), srv->url(), ok));
  EXPECT_FALSE(postSend(app, Context::background(), srv->url(), ok));
  err = postSend(app, Context::background(), srv->url(), ok);
  ASSERT_NE(as<signalingStatusError>(err), nullptr) << err.message();
  EXPECT_EQ(as<signalingStatusError>(err)->Code, 503);
  EXPECT_EQ(as<signalingStatusError>(err)->RetryAfter, 1s);

  // Non-JSON, a JSON array, a missing payload, and a payload whose from ("c") disagrees with the
  // envelope ("a") are each expected to be refused with 400.
  for (const char* bad : {"not json", "[]", R"({"from":"a","to":"b"})",
                          R"({"from":"a","to":"b","payload":{"type":"x","from":"c","to":"b"}})"}) {
    err = postSend(app, Context::background(), srv->url(), bad);
    ASSERT_NE(as<signalingStatusError>(err), nullptr) << bad;
    EXPECT_EQ(as<signalingStatusError>(err)->Code, 400) << bad;
  }
}

TEST(SignalServer, RevokeReachesTheMailboxesThePeerTalksTo) {
  // The admin token is passed only through the environment, not as a flag.
  auto srv = startServer({"-hold", "1s"}, {"QUILLON_SIGNAL_ADMIN_TOKEN=admin-secret"});
  ASSERT_TRUE(srv);
  App app;
  for (const char* own : {"node_t00", "node_t01"}) {
    // own + 4 skips the four characters "node", so "node_t00" sends to "host_t00" and "node_t01"
    // to "host_t01".
    std::string peer = std::string("host") + (own + 4);
    auto c = slotFor(app, srv->url(), own, peer);
    Signal s;
    s.Type = "offer";
    s.From = own;
    s.To = peer;
    ASSERT_FALSE(sendSignalCtx(*c, "s", Context::background(), &s));
  }
  // Without the admin token the revoke is refused with 401.
  auto refused = exchange(app, "POST", srv->url() + "/admin/revoke?peer=node");
  EXPECT_EQ(refused.status, 401);
  app.Token = "admin-secret";
  auto resp = exchange(app, "POST", srv->url() + "/admin/revoke", R"({"peer":"node"})");
  ASSERT_EQ(resp.status, 200) << resp.body;
  // A revoke for peer "node" reaches the mailboxes that node_t00 and node_t01 sent to, and the
  // response lists them.
  EXPECT_EQ(nlohmann::json::parse(resp.body)["delivered_to"],
            nlohmann::json::parse(R"(["host_t00","host_t01"])"));
  // The token is cleared because this server has no -token flag, so receives work without one.
  app.Token = "";
  for (const char* box : {"host_t00", "host_t01"}) {
    Signal got;
    ASSERT_FALSE(pollMailbox(app, Context::background(), srv->url(), box, &got));
    EXPECT_EQ(got.Type, "offer");
    // The earlier offer comes first and the revoke is queued behind it, addressed from "_server"
    // to each mailbox.
    ASSERT_FALSE(pollMailbox(app, Context::background(), srv->url(), box, &got));
    EXPECT_EQ(got.Type, "revoke");
    EXPECT_EQ(got.From, "_server");
    EXPECT_EQ(got.Peer, "node");
    EXPECT_EQ(got.To, box);
  }
}

// HMAC-SHA1 gives 20 bytes, which base64-encode to 28 characters, well inside out. EVP_EncodeBlock
// returns the length without its terminating NUL.
std::string hmacSHA1Base64(const std::string& key, const std::string& msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &n);
  unsigned char out[64];
  int len = EVP_EncodeBlock(out, mac, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

TEST(SignalServer, MintsTurnCredentialsForTheSharedSecret) {
  App app;
  {
    auto plain = startServer({});
    ASSERT_TRUE(plain);
    // A server without a TURN secret answers this endpoint with 404.
    EXPECT_EQ(exchange(app, "GET", plain->url() + "/turn-credentials?id=node").status, 404);
  }
  // -turn-ttl 10m is expected to appear as a ttl of 600 seconds.
  auto srv = startServer({"-turn-urls", "turn:127.0.0.1:3478?transport=udp", "-turn-ttl", "10m"},
                         {"QUILLON_SIGNAL_TURN_SECRET=shared-turn-secret"});
  ASSERT_TRUE(srv);
  // The query value a+b%26c decodes to "a b&c": '+' becomes a space and %26 becomes '&'.
  auto resp = exchange(app, "GET", srv->url() + "/turn-credentials?id=a+b%26c");
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto j = nlohmann::json::parse(resp.body);
  std::string user = j["username"];
  EXPECT_EQ(j["ttl"], 600);
  EXPECT_EQ(j["urls"], nlohmann::json::parse(R"(["turn:127.0.0.1:3478?transport=udp"])"));
  // The username is "<unix expiry>:<id>". The expiry must lie within 5 s of now + 600.
  auto colon = user.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(user.substr(colon + 1), "a b&c");
  int64_t expiry = std::stoll(user.substr(0, colon));
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(WallClock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(now + 600), 5);
  // The credential must equal the base64 HMAC-SHA1 of the whole username keyed by the shared
  // secret.
  EXPECT_EQ(j["credential"], hmacSHA1Base64("shared-turn-secret", user));
}

TEST(SignalServer, ServesTheControlPlaneDocumentWithALongPoll) {
  App app;
  {
    auto plain = startServer({});
    ASSERT_TRUE(plain);
    EXPECT_EQ(exchange(app, "GET", plain->url() + "/agent/state").status, 404);
  }
  std::string path = ::testing::TempDir() + "agent-state-test.json";
  auto write = [&](int version) {
    std::string tmp = path + ".tmp";
    // Writing to a temporary file and renaming it over path replaces the file in one step. The
    // server never sees a half-written document.
    std::ofstream(tmp) << R"({"version":)" << version << R"(,"hosts":[]})";
    std::rename(tmp.c_str(), path.c_str());
  };
  write(3);
  auto srv = startServer({"-state", path});
  ASSERT_TRUE(srv);
  auto full = exchange(app, "GET", srv->url() + "/agent/state");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(nlohmann::json::parse(full.body)["version"], 3);
  EXPECT_EQ(full.headers.get("X-Agent-State-Version"), "3");

  auto start = SteadyClock::now();
  // since=3 matches the current version, so after the one-second timeout the answer is 304 with
  // the version header unchanged.
  auto same = exchange(app, "GET", srv->url() + "/agent/state?since=3&timeout=1");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.headers.get("X-Agent-State-Version"), "3");
  EXPECT_GE(SteadyClock::now() - start, 900ms);

  std::thread bump([&] {
    std::this_thread::sleep_for(300ms);
    // The file changes while the 20 s long poll below is already waiting. The under-5 s check
    // shows the change ended the wait.
    write(4);
  });
  start = SteadyClock::now();
  auto next = exchange(app, "GET", srv->url() + "/agent/state?since=3&timeout=20");
  bump.join();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(nlohmann::json::parse(next.body)["version"], 4);
  EXPECT_LT(SteadyClock::now() - start, 5s);
  // A non-numeric since is refused with 400.
  EXPECT_EQ(exchange(app, "GET", srv->url() + "/agent/state?since=x").status, 400);
  std::remove(path.c_str());
}

TEST(SignalServer, KeepsTheLatestReportPerID) {
  auto srv = startServer({});
  ASSERT_TRUE(srv);
  App app;
  // Valid reports get 204. The malformed third one gets 400 and does not replace n = 2, so the
  // stored latest report is still n = 2.
  EXPECT_EQ(exchange(app, "POST", srv->url() + "/report?id=alice", R"({"v":1,"n":1})").status, 204);
  EXPECT_EQ(exchange(app, "POST", srv->url() + "/report?id=alice", R"({"v":1,"n":2})").status, 204);
  EXPECT_EQ(exchange(app, "POST", srv->url() + "/report?id=alice", "{oops").status, 400);
  auto one = exchange(app, "GET", srv->url() + "/reports?id=alice");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(nlohmann::json::parse(one.body)["report"]["n"], 2);
  // Without an id the server returns an object keyed by report id. An unknown id gets 404.
  auto all = nlohmann::json::parse(exchange(app, "GET", srv->url() + "/reports").body);
  EXPECT_TRUE(all.contains("alice"));
  EXPECT_EQ(exchange(app, "GET", srv->url() + "/reports?id=bob").status, 404);
}

TEST(SignalServer, AnswersCrossOriginCallsOnlyFromTheConfiguredOrigins) {
  const std::string page = "http://127.0.0.1:8000";
  // Uses its own http::Client, not the App's signaling client, so only the headers set here are
  // sent. OPTIONS calls add the preflight request headers.
  auto call = [](const std::string& method, const std::string& url, const std::string& origin) {
    http::Client client;
    http::Request req;
    req.method = method;
    req.url = url;
    req.headers.set("Origin", origin);
    if (method == "OPTIONS") {
      req.headers.set("Access-Control-Request-Method", "POST");
      req.headers.set("Access-Control-Request-Headers", "authorization, content-type");
    }
    http::Response resp;
    EXPECT_FALSE(client.send(req, &resp));
    return resp;
  };
  {
    // Without -cors-origins, a receive on an empty mailbox still returns 204 but with no
    // Access-Control-Allow-Origin.
    auto closed = startServer({"-hold", "1s"});
    ASSERT_TRUE(closed);
    auto resp = call("GET", closed->url() + "/receive?id=x", page);
    EXPECT_EQ(resp.status, 204);
    EXPECT_EQ(resp.headers.get("Access-Control-Allow-Origin"), "");
  }
  auto srv = startServer({"-hold", "1s", "-cors-origins", page + ",https://app.example"});
  ASSERT_TRUE(srv);
  auto pre = call("OPTIONS", srv->url() + "/send", page);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Origin"), page);
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  auto got = call("GET", srv->url() + "/receive?id=x", page);
  EXPECT_EQ(got.status, 204);
  EXPECT_EQ(got.headers.get("Access-Control-Allow-Origin"), page);
  // The allowed origin is echoed back rather than a wildcard, so the answer varies by Origin.
  EXPECT_EQ(got.headers.get("Vary"), "Origin");

  // Near misses are all refused: another port on the same host, the literal "null", and an allowed
  // host with a suffix appended. The preflight gets 403 and GET gets no allow header.
  for (const char* other : {"http://127.0.0.1:8001", "null", "https://app.example.evil"}) {
    auto refused = call("OPTIONS", srv->url() + "/send", other);
    EXPECT_EQ(refused.status, 403) << other;
    EXPECT_EQ(refused.headers.get("Access-Control-Allow-Origin"), "") << other;
    EXPECT_EQ(
        call("GET", srv->url() + "/receive?id=x", other).headers.get("Access-Control-Allow-Origin"),
        "")
        << other;
  }
}

TEST(SignalServer, StopsPromptlyWithReceivesWaiting) {
  // Twenty receives on separate mailboxes, each able to be held up to 20 s.
  auto srv = startServer({"-hold", "20s"});
  ASSERT_TRUE(srv);
  App app;
  std::vector<std::thread> polls;
  for (int i = 0; i < 20; ++i) {
    polls.emplace_back([&, i] {
      Signal got;
      // The result is ignored; the thread only needs to return once the server stops.
      pollMailbox(app, Context::background(), srv->url(), "box" + std::to_string(i), &got);
    });
  }
  // Gives the receives time to reach the server before stop.
  std::this_thread::sleep_for(500ms);
  auto start = SteadyClock::now();
  EXPECT_EQ(srv->stop(), 0);
  for (auto& t : polls) t.join();
  // Stopping and unblocking all twenty receives must take well under the 20 s hold.
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

}  // namespace
}  // namespace quillon
