#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/stats/snapshot.h"

namespace quillon {
namespace {

// The zero WallTime formats as the first instant of year 1, which is the value an unset time
// produces.
const std::string kZero = "0001-01-01T00:00:00Z";

TEST(StatsJSON, KeysInOrderEmptiesLeftOutZeroTimesAndMarkupEscaped) {
  WallTime t = fromUnixNanos(1'765'000'000'123'456'700);
  std::string tt = formatRFC3339Nano(t);

  SessionStats ss;
  ss.SessionID = "0123456789abcdef";
  ss.ProtocolVersion = 2;
  ss.Offerer = true;
  ss.Connected = true;
  ss.ConnectedSince = t;
  // Durations are encoded in nanoseconds, so 1500 µs appears as "rtt":1500000.
  ss.RTT = 1500us;
  ss.RTTSamples = 3;
  ss.LocalCandidateType = "host";
  ss.LocalAddress = "[::1]:5000";

  Stats s;
  s.At = t;
  s.Running = true;
  s.LiveSessions = 1;
  s.BytesIn = 7;
  ConnectionStats withSession;
  withSession.Name = "cli_t01@<h&t>";
  withSession.ClientID = "cli_t01";
  withSession.PeerID = "<h&t>_t01";
  withSession.Mode = "client";
  withSession.ListenAddr = "127.0.0.1:1";
  withSession.State = "connected";
  withSession.Attempts = 2;
  withSession.Connects = 1;
  withSession.LastError = "peer restarted";
  withSession.LastErrorAt = t;
  withSession.Session = ss;
  ConnectionStats bare;
  bare.Name = "b";
  bare.ClientID = "c";
  bare.PeerID = "d";
  bare.Mode = "host";
  bare.State = "waiting";
  s.Connections = {withSession, bare};
  // Only nonzero pair counters appear. plain has connecting but no recovering or proxy_denied, and
  // proxied has proxy_denied but no connecting.
  PairStats plain{"h", "c", 2, 1};
  plain.Connecting = 1;
  PairStats proxied{"h2", "c2", 1, 0};
  proxied.ProxyDenied = 4;
  s.Pairs = {plain, proxied};
  s.Agent = AgentStats{9, 2, {}};

  std::string want =
      R"({"at":")" + tt + R"(","started_at":")" + kZero +
      R"(","running":true,"live_sessions":1,"active_streams":0,"streams_total":0,"bytes_in":7,"bytes_out":0,)"
      R"("connections":[{"name":"cli_t01@\u003ch\u0026t\u003e","client_id":"cli_t01","peer_id":"\u003ch\u0026t\u003e_t01",)"
      R"("mode":"client","listen_addr":"127.0.0.1:1","state":"connected","attempts":2,"connects":1,)"
      R"("last_error":"peer restarted","last_error_at":")" +
      tt +
      R"(","session":{"session_id":"0123456789abcdef","protocol_version":2,"offerer":true,"connected":true,)"
      R"("recovering":false,"connected_since":")" +
      tt + R"(","last_rx":")" + kZero +
      R"(","ice_restarts":0,"rtt":1500000,"rtt_jitter":0,"rtt_min":0,"rtt_last":0,"rtt_samples":3,)"
      R"("active_streams":0,"streams_total":0,"bytes_in":0,"bytes_out":0,"buffered_amount":0,)"
      R"("local_candidate_type":"host","local_address":"[::1]:5000","relayed":false}},)"
      R"({"name":"b","client_id":"c","peer_id":"d","mode":"host","listen_addr":"","state":"waiting",)"
      R"("attempts":0,"connects":0,"last_error_at":")" +
      kZero +
      R"("}],"pairs":[{"host":"h","client":"c","connections":2,"connected":1,"connecting":1,)"
      R"("active_streams":0,"streams_total":0,"bytes_in":0,"bytes_out":0},)"
      R"({"host":"h2","client":"c2","connections":1,"connected":0,"active_streams":0,"streams_total":0,)"
      R"("bytes_in":0,"bytes_out":0,"proxy_denied":4}],)"
      R"("agent":{"state_version":9,"pairs":2,"last_poll_ok":")" +
      kZero + R"("}})";
  EXPECT_EQ(encodeStats(s), want);
}

TEST(StatsJSON, NoSlotsGiveNullConnectionsAndBadUTF8IsReplaced) {
  Stats s;
  auto j = nlohmann::json::parse(encodeStats(s));
  // Connections with no elements encode as null, not as an empty array.
  EXPECT_TRUE(j["connections"].is_null());
  EXPECT_FALSE(j.contains("pairs"));
  EXPECT_FALSE(j.contains("agent"));
  EXPECT_EQ(j["started_at"], kZero);

  ConnectionStats c;
  c.Name = "bad\xff\xfe";
  s.Connections = {c};
  j = nlohmann::json::parse(encodeStats(s));
  // Each invalid byte becomes its own U+FFFD replacement character.
  EXPECT_EQ(j["connections"][0]["name"], "bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quillon
