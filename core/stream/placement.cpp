// Choosing the session that carries a new stream: uncongested, then least
// loaded, then clearly faster, round-robin among equals.
#include <algorithm>

#include "core/session/session.h"

namespace quillon {
namespace {
// Sessions holding at least 1 MiB of buffered bytes count as congested when BufferedAmountHigh is
// zero.
constexpr uint64_t kDefaultBufferedHigh = 1 << 20;
constexpr Duration kMinRoundTripMargin = 2ms;
}  // namespace

// Round trips count only when both sides have samples. The margin is a tenth of the smaller trip,
// but never under 2ms. For example, 30ms against 34ms gives a 3ms margin and a 4ms gap, so 30ms
// wins, whereas 30ms against 32ms is a tie. Ties return false.
bool placementScore::betterThan(const placementScore& o) const {
  if (congested != o.congested) return !congested;
  if (load != o.load) return load < o.load;
  if (roundTrip > Duration::zero() && o.roundTrip > Duration::zero()) {
    Duration margin = std::max(std::min(roundTrip, o.roundTrip) / 10, kMinRoundTripMargin);
    Duration diff = roundTrip > o.roundTrip ? roundTrip - o.roundTrip : o.roundTrip - roundTrip;
    if (diff > margin) return roundTrip < o.roundTrip;
  }
  return false;
}

placementScore session::placementScore(uint64_t high) {
  struct placementScore sc;
  sc.congested = bufferedAmount() >= high;
  // Load adds the live bridges to the channels still being opened, so streams placed but not yet
  // bridged also count.
  sc.load = getCountLiveConnection() + opening.load();
  rttSnapshot r = rtt.snapshot();
  if (r.samples > 0) sc.roundTrip = r.smoothed;
  return sc;
}

// The scan starts at next and wraps around. Closed and degraded sessions are skipped. Because ties
// keep the first one seen, moving next just past the winner spreads equal sessions round-robin.
// When nothing is eligible, next is left alone.
std::shared_ptr<session> App::nextLiveLocked(const std::string& address) {
  auto it = live.find(address);
  if (it == live.end() || it->second.sessions.empty()) return nullptr;
  liveSet& set = it->second;
  size_t n = set.sessions.size();
  uint64_t high = BufferedAmountHigh ? BufferedAmountHigh : kDefaultBufferedHigh;
  std::optional<size_t> best;
  placementScore bestScore;
  for (size_t i = 0; i < n; i++) {
    size_t k = (i + set.next) % n;
    session& s = *set.sessions[k];
    if (s.ctx.isDone() || s.degraded) continue;
    placementScore sc = s.placementScore(high);
    if (!best || sc.betterThan(bestScore)) {
      best = k;
      bestScore = sc;
    }
  }
  if (!best) return nullptr;
  set.next = (*best + 1) % n;
  // The caller must balance this with releaseOpening once the open attempt ends.
  set.sessions[*best]->opening.fetch_add(1);
  return set.sessions[*best];
}

}  // namespace quillon
