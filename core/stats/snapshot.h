// The statistics snapshot of a process: lifecycle, byte counters, one entry
// per slot (with its session's figures) and per (host, client) pair, and the
// agent's figures in agent mode. Times never set are the zero WallTime{}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"

namespace quillon {

struct SessionStats {
  std::string SessionID;
  int ProtocolVersion = 0;
  bool Offerer = false;
  bool Connected = false;
  bool Recovering = false;
  WallTime ConnectedSince{};
  WallTime LastRx{};
  int ICERestarts = 0;
  Duration RTT{};
  Duration RTTJitter{};
  Duration RTTMin{};
  Duration RTTLast{};
  int64_t RTTSamples = 0;
  int64_t ActiveStreams = 0;
  uint64_t StreamsTotal = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  uint64_t BufferedAmount = 0;
  std::string LocalCandidateType;
  std::string RemoteCandidateType;
  std::string LocalCandidateProtocol;
  std::string RemoteCandidateProtocol;
  std::string LocalAddress;
  std::string RemoteAddress;
  bool Relayed = false;
};

struct ConnectionStats {
  std::string Name;
  std::string ClientID;
  std::string PeerID;
  std::string Mode;
  std::string ListenAddr;
  // "stopped", "backoff", "waiting", "connecting", "connected" or "recovering".
  std::string State;
  uint64_t Attempts = 0;
  uint64_t Connects = 0;
  std::string LastError;
  WallTime LastErrorAt{};
  std::optional<SessionStats> Session;
};

struct PairStats {
  std::string Host;
  std::string Client;
  int64_t Connections = 0;
  int64_t Connected = 0;
  int64_t Recovering = 0;
  int64_t Connecting = 0;
  int64_t ActiveStreams = 0;
  uint64_t StreamsTotal = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  int64_t ProxyActive = 0;
  uint64_t ProxyDenied = 0;
  uint64_t ProxyDialErrors = 0;
  uint64_t ProxyRejected = 0;
};

struct AgentStats {
  int64_t StateVersion = 0;
  int64_t Pairs = 0;
  WallTime LastPollOK{};
};

struct Stats {
  WallTime At{};
  WallTime StartedAt{};
  bool Running = false;
  int64_t LiveSessions = 0;
  int64_t ActiveStreams = 0;
  uint64_t StreamsTotal = 0;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  std::vector<ConnectionStats> Connections;
  std::vector<PairStats> Pairs;
  std::optional<AgentStats> Agent;
};

// The snapshot as one compact JSON object (keys in declared order, empty
// optional fields left out, "<", ">" and "&" escaped inside strings), without
// a trailing newline.
std::string encodeStats(const Stats& s);

}  // namespace quillon
