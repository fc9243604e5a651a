// The JSON form of the statistics snapshot.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/stats/snapshot.h"

namespace quillon {
namespace {

using json = nlohmann::ordered_json;

// Every time field is written as a key even when it was never set, because the value comes from
// the Unix nanosecond count rather than being skipped like empty strings.
std::string timeText(WallTime t) {
  return formatRFC3339NanoOrZero(unixNanos(t));
}

// Empty strings are left out of the object entirely, so a reader sees a missing key rather than
// "".
void putIfSet(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Works for both the signed and unsigned counters of a pair; a zero count leaves the key out.
template <class N>
void putIfNonZero(json& j, const char* key, N v) {
  if (v != 0) j[key] = v;
}

// Keys come out in insertion order because the JSON type is ordered. Durations are written as
// their raw tick count, not as text. Only the candidate and address strings can be absent;
// "relayed" is always present.
json sessionJSON(const SessionStats& s) {
  json j;
  j["session_id"] = s.SessionID;
  j["protocol_version"] = s.ProtocolVersion;
  j["offerer"] = s.Offerer;
  j["connected"] = s.Connected;
  j["recovering"] = s.Recovering;
  j["connected_since"] = timeText(s.ConnectedSince);
  j["last_rx"] = timeText(s.LastRx);
  j["ice_restarts"] = s.ICERestarts;
  j["rtt"] = s.RTT.count();
  j["rtt_jitter"] = s.RTTJitter.count();
  j["rtt_min"] = s.RTTMin.count();
  j["rtt_last"] = s.RTTLast.count();
  j["rtt_samples"] = s.RTTSamples;
  j["active_streams"] = s.ActiveStreams;
  j["streams_total"] = s.StreamsTotal;
  j["bytes_in"] = s.BytesIn;
  j["bytes_out"] = s.BytesOut;
  j["buffered_amount"] = s.BufferedAmount;
  putIfSet(j, "local_candidate_type", s.LocalCandidateType);
  putIfSet(j, "remote_candidate_type", s.RemoteCandidateType);
  putIfSet(j, "local_candidate_protocol", s.LocalCandidateProtocol);
  putIfSet(j, "remote_candidate_protocol", s.RemoteCandidateProtocol);
  putIfSet(j, "local_address", s.LocalAddress);
  putIfSet(j, "remote_address", s.RemoteAddress);
  j["relayed"] = s.Relayed;
  return j;
}

// A connection with no error still gets "last_error_at" (the zero time) but no "last_error". The
// "session" key appears only when the optional holds a value.
json connectionJSON(const ConnectionStats& c) {
  json j;
  j["name"] = c.Name;
  j["client_id"] = c.ClientID;
  j["peer_id"] = c.PeerID;
  j["mode"] = c.Mode;
  j["listen_addr"] = c.ListenAddr;
  j["state"] = c.State;
  j["attempts"] = c.Attempts;
  j["connects"] = c.Connects;
  putIfSet(j, "last_error", c.LastError);
  j["last_error_at"] = timeText(c.LastErrorAt);
  if (c.Session) j["session"] = sessionJSON(*c.Session);
  return j;
}

// Connection counts, streams and bytes are always present, while the recovering, connecting and
// proxy counters appear only when non-zero.
json pairJSON(const PairStats& p) {
  json j;
  j["host"] = p.Host;
  j["client"] = p.Client;
  j["connections"] = p.Connections;
  j["connected"] = p.Connected;
  putIfNonZero(j, "recovering", p.Recovering);
  putIfNonZero(j, "connecting", p.Connecting);
  j["active_streams"] = p.ActiveStreams;
  j["streams_total"] = p.StreamsTotal;
  j["bytes_in"] = p.BytesIn;
  j["bytes_out"] = p.BytesOut;
  putIfNonZero(j, "proxy_active", p.ProxyActive);
  putIfNonZero(j, "proxy_denied", p.ProxyDenied);
  putIfNonZero(j, "proxy_dial_errors", p.ProxyDialErrors);
  putIfNonZero(j, "proxy_rejected", p.ProxyRejected);
  return j;
}

// "<", ">" and "&" can occur only inside strings of the encoded text, so
// escaping them there is escaping them in the strings.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// Builds the object top-down from the per-connection and per-pair helpers, then dumps it in one
// piece and escapes the dumped text.
std::string encodeStats(const Stats& s) {
  json j;
  j["at"] = timeText(s.At);
  j["started_at"] = timeText(s.StartedAt);
  j["running"] = s.Running;
  j["live_sessions"] = s.LiveSessions;
  j["active_streams"] = s.ActiveStreams;
  j["streams_total"] = s.StreamsTotal;
  j["bytes_in"] = s.BytesIn;
  j["bytes_out"] = s.BytesOut;
  // Presetting null means an empty Connections vector encodes as "connections":null. With at least
  // one entry, push_back turns the null into an array.
  j["connections"] = nullptr;
  for (const auto& c : s.Connections) j["connections"].push_back(connectionJSON(c));
  // "pairs" has no preset, so with no pairs the key is absent rather than null.
  for (const auto& p : s.Pairs) j["pairs"].push_back(pairJSON(p));
  if (s.Agent) {
    json a;
    a["state_version"] = s.Agent->StateVersion;
    a["pairs"] = s.Agent->Pairs;
    a["last_poll_ok"] = timeText(s.Agent->LastPollOK);
    j["agent"] = std::move(a);
  }
  // Text that is not valid UTF-8 (ids come from the command line) is written
  // with replacement characters rather than failing the whole snapshot.
  return escapeMarkup(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace quillon
