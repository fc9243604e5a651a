// The connected sessions of one listen address, and how placement compares
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"

namespace quillon {

class session;

struct liveSet {
  std::vector<std::shared_ptr<session>> sessions;  // in order of registration
  size_t next = 0;                                 // where the next placement starts its scan
};

// What placement compares between two candidate sessions.
struct placementScore {
  bool congested = false;  // stream channels hold at least the high-water mark
  int64_t load = 0;        // running bridges plus channels being opened
  Duration roundTrip{};    // smoothed heartbeat round trip, 0 without samples

  // Uncongested first, then less loaded, then clearly faster.
  bool betterThan(const placementScore& other) const;
};

}  // namespace quillon
