/*
 * Moves ICE candidates in both directions. Local candidates are appended to iceCandidates, and a
 * ticker loop trickles them to the peer until gathering ends, the context ends or a minute passes;
 * each flush resends the whole list gathered so far. Remote candidates are deduplicated by
 * candidateKey and queued until the remote description is set.
 */
#include "base/select.h"
#include "core/session/session.h"
#include "core/signaling/send.h"

namespace quillon {
namespace {

constexpr Duration kTrickleInterval = 250ms;
constexpr Duration kTrickleLimit = 60s;

rtc::IceCandidateInit toStack(const ICECandidateInit& c) {
  return {c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment};
}

}  // namespace

// The key is the candidate line plus the ufrag, so the same line with a different ufrag is kept as
// distinct.
std::string candidateKey(const ICECandidateInit& c) {
  return c.candidate + "|" + c.usernameFragment.value_or("");
}

void session::handleICECandidate(const std::optional<rtc::IceCandidateInit>& c) {
  if (c) {
    rtc::ice::Candidate parsed;
    // Parsing only feeds the debug line; the raw candidate is stored whether or not it parses.
    if (!rtc::ice::Candidate::parse(c->candidate, parsed)) {
      debug("{} gathered ICE candidate: [{}] {}:{} (type {})", rtc::ice::toString(parsed.protocol),
            parsed.address.to_string(), parsed.port, rtc::ice::toString(parsed.type));
    }
    std::lock_guard lk(iceCandidatesLock);
    iceCandidates.push_back({c->candidate, c->sdpMid, c->sdpMLineIndex, c->usernameFragment});
    return;
  }
  // A null candidate marks the end of gathering. The flag makes repeated end markers fire the
  // event once.
  std::lock_guard lk(iceCandidatesLock);
  if (!iceGatheringOver) {
    iceGatheringOver = true;
    iceGatheringDone.fire();
  }
}

void session::trickleLocalCandidates() {
  Event done;
  {
    std::lock_guard lk(iceCandidatesLock);
    // The event is copied under the lock because resetGathering may replace it.
    done = iceGatheringDone;
  }
  Ticker ticker(kTrickleInterval);
  Timer limit(kTrickleLimit);
  for (;;) {
    std::optional<SteadyTime> tick;
    // Index 0 is the context and 1 a tick; 2 (gathering done) and 3 (the 60s limit) flush once
    // more and stop.
    switch (select(ctx, recvInto(ticker.chan(), tick), done, limit)) {
      case 0:
        return;
      case 1:
        flushLocalCandidates();
        break;
      default:
        flushLocalCandidates();
        return;
    }
  }
}

void session::flushLocalCandidates() {
  Signal sig;
  {
    std::lock_guard lk(iceCandidatesLock);
    // A flush is skipped when nothing new arrived. Otherwise the full list is resent, and the
    // receiver's remoteSeen set discards repeats.
    if (lastFlushedCandidateCount >= iceCandidates.size()) return;
    sig.Candidates = iceCandidates;
    lastFlushedCandidateCount = iceCandidates.size();
  }
  sig.Type = "candidates";
  sig.To = cfg->PeerID;
  sig.From = cfg->ClientID;
  if (Error err = sendSignalCtx(*cfg, id, ctx, &sig)) {
    warn("{} failed to trickle ICE candidates: {}", err);
  }
}

void session::applyRemoteCandidates(const std::vector<ICECandidateInit>& cands) {
  std::lock_guard lk(remoteCandidatesLock);
  std::vector<ICECandidateInit> kept;
  for (const auto& c : cands) {
    if (remoteSeen.insert(candidateKey(c)).second) kept.push_back(c);
  }
  if (kept.empty()) return;
  // Until markRemoteDescriptionSet runs, new candidates wait in pendingRemoteCandidates instead of
  // being added.
  if (!remoteDescSet) {
    pendingRemoteCandidates.insert(pendingRemoteCandidates.end(), kept.begin(), kept.end());
    return;
  }
  for (const auto& c : kept) {
    if (Error err = pc->addIceCandidate(toStack(c))) {
      warn("{} error adding trickled ICE candidate: {}", err);
    }
  }
}

void session::markRemoteDescriptionSet() {
  std::lock_guard lk(remoteCandidatesLock);
  remoteDescSet = true;
  // The drain runs under the same lock as applyRemoteCandidates, so no candidate slips in between
  // setting the flag and draining.
  std::vector<ICECandidateInit> queued = std::move(pendingRemoteCandidates);
  pendingRemoteCandidates.clear();
  for (const auto& c : queued) {
    if (Error err = pc->addIceCandidate(toStack(c))) {
      warn("{} error adding queued ICE candidate: {}", err);
    }
  }
}

// Clearing the flag sends later candidates back to the queue until the next
// markRemoteDescriptionSet.
void session::holdRemoteCandidates() {
  std::lock_guard lk(remoteCandidatesLock);
  remoteDescSet = false;
}

// A fresh Event lets a new gathering round signal completion. A trickle loop already running keeps
// waiting on the old one.
void session::resetGathering() {
  std::lock_guard lk(iceCandidatesLock);
  iceGatheringDone = Event();
  iceGatheringOver = false;
}

}  // namespace quillon
