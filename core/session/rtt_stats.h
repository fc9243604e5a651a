// Round-trip statistics of a session's heartbeat: latest, smoothed, mean
// deviation and minimum, in integer nanoseconds.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace quillon {

struct rttSnapshot {
  Duration last{};
  Duration smoothed{};
  Duration variance{};
  Duration min{};
  int64_t samples = 0;
};

class rttStats {
 public:
  void add(Duration r);
  rttSnapshot snapshot() const;

 private:
  mutable std::mutex mu;
  rttSnapshot s;
};

}  // namespace quillon
