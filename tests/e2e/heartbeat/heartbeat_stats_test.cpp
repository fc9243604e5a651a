// Host and client programs on loopback, watched through their statistics
// endpoints: every slot state, round-trip samples on both sides, and what
// happens to the client's sessions while the host is frozen.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/e2e/sessions/sessions_harness.h"

namespace quillon::testing {
namespace {

using json = nlohmann::ordered_json;

class HeartbeatStats : public ::testing::Test {
 protected:
  HeartbeatStats() { h.count = 2; }  // slots per program, as waitAllSlots counts them

  struct Peer {
    std::unique_ptr<ChildProcess> proc;
    int statsPort = 0;
  };

  // A program of `mode` with `count` slots between ids `self` and `peer`,
  // serving its statistics on a free loopback port.
  Peer start(const std::string& mode, const std::string& self, const std::string& peer, int count,
             const std::string& token = kToken) {
    Peer p;
    p.proc =
        h.startPeer(mode, token,
                    {"-i", self, "-p", peer, "-c", std::to_string(count), "-stats", "127.0.0.1:0"});
    EXPECT_TRUE(p.proc->waitForStderr("/stats\n", 10s)) << p.proc->err();
    std::smatch m;
    std::string err = p.proc->err();
    if (std::regex_search(err, m,
                          std::regex(R"(stats endpoint on http://127\.0\.0\.1:(\d+)/stats)"))) {
      p.statsPort = std::stoi(m[1]);
    }
    EXPECT_NE(p.statsPort, 0) << err;
    return p;
  }

  static json stats(const Peer& p) {
    httplib::Client c("127.0.0.1", p.statsPort);
    auto res = c.Get("/stats");
    if (!res || res->status != 200) return json();
    return json::parse(res->body);
  }

  // Waits until pred holds for p's snapshot; returns the last snapshot.
  json waitStats(const Peer& p, const std::function<bool(const json&)>& pred, Duration limit) {
    SteadyTime end = SteadyClock::now() + limit;
    json j;
    do {
      j = stats(p);
      if (!j.is_null() && pred(j)) return j;
      h.pumpAll(200ms);
    } while (SteadyClock::now() < end);
    ADD_FAILURE() << "no matching snapshot; last: " << j.dump();
    return j;
  }

  static bool allIn(const json& j, const std::string& state) {
    if (!j["connections"].is_array()) return false;
    for (const auto& c : j["connections"]) {
      if (c["state"] != state) return false;
    }
    return true;
  }

  static bool allMeasured(const json& j, int samples) {
    if (!allIn(j, "connected")) return false;
    for (const auto& c : j["connections"]) {
      if (c["session"]["rtt_samples"].get<int>() < samples) return false;
    }
    return true;
  }

  static std::vector<std::string> keys(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }

  SessionsHarness h;
};

using Keys = std::vector<std::string>;
const Keys kSlotKeys = {"name",  "client_id", "peer_id",  "mode",         "listen_addr",
                        "state", "attempts",  "connects", "last_error_at"};

TEST_F(HeartbeatStats, EverySlotStateAndRoundTripSamplesOnBothSides) {
  h.startSignal();
  Peer host = start("host", "host", "cli", 2);
  json waiting = waitStats(
      host, [](const json& j) { return allIn(j, "waiting"); }, 20s);
  EXPECT_EQ(keys(waiting),
            (Keys{"at", "started_at", "running", "live_sessions", "active_streams", "streams_total",
                  "bytes_in", "bytes_out", "connections", "pairs"}));
  EXPECT_TRUE(waiting["running"]);
  EXPECT_NE(waiting["started_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(keys(waiting["connections"][0]), kSlotKeys);
  EXPECT_EQ(waiting["connections"][0]["last_error_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(waiting["pairs"], json::parse(R"([{"host":"host","client":"cli","connections":2,
      "connected":0,"active_streams":0,"streams_total":0,"bytes_in":0,"bytes_out":0}])"));

  // An offer nobody answers keeps its slot connecting; a refused token puts
  // the slot into its back-off.
  Peer alone = start("client", "alone", "nobody", 1);
  json connecting = waitStats(
      alone, [](const json& j) { return allIn(j, "connecting"); }, 20s);
  const json& pending = connecting["connections"][0]["session"];
  EXPECT_EQ(pending["connected"], false);
  EXPECT_EQ(pending["protocol_version"], 1);
  EXPECT_EQ(pending["offerer"], true);
  EXPECT_EQ(connecting["pairs"][0]["connecting"], 1);
  Peer refused = start("client", "refused", "host", 1, "wrong-token");
  // (A slot that has not begun its first session shows "backoff" too, so wait
  // for the refusal to be recorded.)
  json backoff = waitStats(
      refused,
      [](const json& j) {
        return allIn(j, "backoff") && j["connections"][0].contains("last_error");
      },
      20s);
  const json& slot = backoff["connections"][0];
  EXPECT_FALSE(slot.contains("session"));
  EXPECT_TRUE(slot.contains("last_error"));
  EXPECT_NE(slot["last_error_at"], "0001-01-01T00:00:00Z");

  // A real client: both sides connect and measure each other.
  Peer client = start("client", "cli", "host", 2);
  json c = waitStats(
      client, [](const json& j) { return allMeasured(j, 3); }, 40s);
  json hs = waitStats(
      host, [](const json& j) { return allMeasured(j, 3); }, 20s);
  EXPECT_EQ(c["live_sessions"], 2);
  EXPECT_EQ(hs["pairs"][0]["connected"], 2);
  for (const auto& [snap, offerer] : {std::pair{c, true}, std::pair{hs, false}}) {
    for (const auto& conn : snap["connections"]) {
      const json& s = conn["session"];
      EXPECT_EQ(s["protocol_version"], 2);
      EXPECT_EQ(s["offerer"], offerer);
      EXPECT_EQ(s["recovering"], false);
      EXPECT_EQ(s["local_candidate_type"], "host");
      EXPECT_EQ(s["relayed"], false);
      EXPECT_TRUE(std::regex_match(s["local_address"].get<std::string>(),
                                   std::regex(R"((127\.0\.0\.1|\[::1\]):\d+)")))
          << s;
      EXPECT_GT(s["rtt"].get<int64_t>(), 0);
      EXPECT_GT(s["rtt_last"].get<int64_t>(), 0);
      EXPECT_LE(s["rtt_min"].get<int64_t>(), s["rtt_last"].get<int64_t>());
      EXPECT_LT(s["rtt"].get<int64_t>(), 1'000'000'000);  // loopback: well under a second
      EXPECT_NE(s["last_rx"], "0001-01-01T00:00:00Z");
    }
  }
}

TEST_F(HeartbeatStats, TheEndpointAnswersEveryMethodOnStatsOnly) {
  h.startSignal();
  Peer host = start("host", "host", "cli", 1);
  httplib::Client c("127.0.0.1", host.statsPort);
  for (const auto& res :
       {c.Get("/stats"), c.Post("/stats", "x", "text/plain"), c.Put("/stats", "", "text/plain"),
        c.Delete("/stats"), c.Options("/stats")}) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    ASSERT_FALSE(res->body.empty());
    EXPECT_EQ(res->body.back(), '\n');
    EXPECT_EQ(res->body.find('\n'), res->body.size() - 1);  // one compact line
    EXPECT_NO_THROW(json::parse(res->body));
  }
  for (const auto& res : {c.Get("/stats/"), c.Get("/"), c.Post("/statsx", "", "text/plain")}) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
}

// Frozen, the host answers nothing at all, not even ICE checks: the client's
// ICE turns disconnected within seconds, which spares the sessions from the
// heartbeat; ICE recovery gives up on them instead. Once the host runs again,
// every slot connects afresh.
TEST_F(HeartbeatStats, AFrozenHostLosesItsSessionsAndTheyComeBackWhenItRuns) {
  h.startSignal();
  Peer host = start("host", "host", "cli", 2);
  Peer client = start("client", "cli", "host", 2);
  json before = waitStats(
      client, [](const json& j) { return allMeasured(j, 2); }, 40s);

  size_t mark = client.proc->err().size();
  SteadyTime frozen = SteadyClock::now();
  host.proc->signal(SIGSTOP);
  ASSERT_TRUE(h.waitAllSlots(*client.proc, " connection closed: ", mark, 40s))
      << client.proc->err().substr(mark);
  Duration took = SteadyClock::now() - frozen;
  EXPECT_GT(took, 10s);
  std::string log = client.proc->err().substr(mark);
  EXPECT_EQ(h.slotsWith(*client.proc, " ICE disconnected, waiting for it to recover", mark), 2)
      << log;
  EXPECT_EQ(h.slotsWith(*client.proc, " connection closed: ICE did not recover in time", mark), 2)
      << log;

  host.proc->signal(SIGCONT);
  json after = waitStats(
      client, [](const json& j) { return allMeasured(j, 1); }, 60s);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_NE(after["connections"][i]["session"]["session_id"],
              before["connections"][i]["session"]["session_id"]);
    EXPECT_TRUE(after["connections"][i].contains("last_error"));
  }
}

}  // namespace
}  // namespace quillon::testing
