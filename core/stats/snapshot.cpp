// Taking the snapshot: the App's lifecycle and counters, each slot's state
// and session, and the pair entries. Counters are read atomically one by one;
// locks are held only to copy what they guard.
#include "core/stats/snapshot.h"

#include <map>

#include "core/app/app.h"
#include "core/session/session.h"

namespace quillon {

Stats App::Stats() {
  bool run;
  Configs slots;
  WallTime since;
  {
    // Only the lifecycle fields and the slot list are copied under mu; the slots' own stats are
    // taken after it is released.
    std::lock_guard lk(mu);
    run = running && !ctx.isDone();
    slots = configs;
    since = startedAt;
  }
  quillon::Stats s;
  s.At = WallClock::now();
  s.Running = run;
  s.BytesIn = bytesIn;
  s.BytesOut = bytesOut;
  // StartedAt is the zero time whenever the App is not running.
  s.StartedAt = run ? since : WallTime{};
  for (const auto& slot : slots) {
    ConnectionStats c = slot->stats(run);
    // Only slots with a session add to the session totals, and LiveSessions counts only those in
    // the connected state.
    if (c.Session) {
      if (c.State == "connected") s.LiveSessions++;
      s.ActiveStreams += c.Session->ActiveStreams;
      s.StreamsTotal += c.Session->StreamsTotal;
    }
    s.Connections.push_back(std::move(c));
  }
  // Connections were built in slot order, so entry i belongs to slots[i].
  s.Pairs = pairStats(slots, s.Connections);
  if (AgentMode) s.Agent = AgentStats{agentVersion, agentPairs, fromUnixNanos(agentPollOK)};
  return s;
}

ConnectionStats Config::stats(bool running) {
  ConnectionStats c;
  c.Name = channelName;
  c.ClientID = ClientID;
  c.PeerID = PeerID;
  c.Mode = Mode;
  c.ListenAddr = ListenTCPAddr;
  c.Attempts = st.attempts;
  c.Connects = st.connects;
  {
    std::lock_guard lk(st.mu);
    c.LastError = st.lastErr;
    c.LastErrorAt = st.lastErrAt;
  }
  // A single load of the current session, so state and session stats come from the same session.
  std::shared_ptr<session> s = st.cur.load();
  if (s) c.Session = s->stats();
  // A stopped App reports stopped; with no session, an offerer is in backoff and an answerer
  // waiting; recovering wins over connected.
  if (!running) {
    c.State = "stopped";
  } else if (!s) {
    c.State = isOfferer() ? "backoff" : "waiting";
  } else {
    c.State = c.Session->Recovering  ? "recovering"
              : c.Session->Connected ? "connected"
                                     : "connecting";
  }
  return c;
}

SessionStats session::stats() {
  rttSnapshot r = rtt.snapshot();
  bool live = !ctx.isDone();
  SessionStats s;
  s.SessionID = id;
  // A peer that sent no version (0) is reported as version 1.
  s.ProtocolVersion = peerV == 0 ? 1 : peerV.load();
  s.Offerer = isOfferer();
  // Connected and Recovering are reported only while the session's context is live.
  s.Connected = connected.fired() && live;
  s.Recovering = degraded && live;
  s.ConnectedSince = fromUnixNanos(connectedSince);
  s.LastRx = fromUnixNanos(lastRx);
  s.ICERestarts = iceRestarts;
  s.RTT = r.smoothed;
  s.RTTJitter = r.variance;
  s.RTTMin = r.min;
  s.RTTLast = r.last;
  s.RTTSamples = r.samples;
  s.ActiveStreams = getCountLiveConnection();
  s.StreamsTotal = streamsTotal;
  s.BytesIn = bytesIn;
  s.BytesOut = bytesOut;
  s.BufferedAmount = bufferedAmount();
  {
    // All six fields are copied under one lock so types and addresses describe the same candidate
    // pair.
    std::lock_guard lk(pairMu);
    s.LocalCandidateType = pair.localType;
    s.RemoteCandidateType = pair.remoteType;
    s.LocalCandidateProtocol = pair.localProto;
    s.RemoteCandidateProtocol = pair.remoteProto;
    s.LocalAddress = pair.localAddr;
    s.RemoteAddress = pair.remoteAddr;
  }
  // Relayed when either side uses a relay candidate.
  s.Relayed = s.LocalCandidateType == "relay" || s.RemoteCandidateType == "relay";
  return s;
}

std::vector<PairStats> App::pairStats(const Configs& slots,
                                      const std::vector<ConnectionStats>& entries) {
  std::vector<PairStats> out;
  std::map<pairKey, size_t> at;
  for (size_t i = 0; i < slots.size() && i < entries.size(); i++) {
    pairKey k = pairKeyOf(*slots[i]);
    // The first slot of a pair creates its entry with the shared counters (zero when lookupPair
    // finds none); later slots only add to the state counts. Two slots, one connected and one
    // connecting, give Connections 2, Connected 1, Connecting 1.
    auto [it, fresh] = at.try_emplace(k, out.size());
    if (fresh) {
      PairStats p;
      p.Host = k.host;
      p.Client = k.client;
      if (auto st = lookupPair(k.host, k.client)) {
        p.ActiveStreams = st->active;
        p.StreamsTotal = st->streamsTotal;
        p.BytesIn = st->bytesIn;
        p.BytesOut = st->bytesOut;
        p.ProxyActive = st->proxyActive;
        p.ProxyDenied = st->denied;
        p.ProxyDialErrors = st->dialErrors;
        p.ProxyRejected = st->rejected;
      }
      out.push_back(std::move(p));
    }
    PairStats& p = out[it->second];
    p.Connections++;
    const std::string& state = entries[i].State;
    if (state == "connected") p.Connected++;
    if (state == "connecting") p.Connecting++;
    if (state == "recovering") p.Recovering++;
  }
  return out;
}

}  // namespace quillon
