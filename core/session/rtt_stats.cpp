/*
 * Keeps a smoothed RTT and a mean deviation with gains 1/8 and 1/4, seeded by the first sample
 * with half of it as the deviation. Example: samples of 100ms then 60ms give smoothed 95ms and
 * deviation 47.5ms.
 */
#include "core/session/rtt_stats.h"

namespace quillon {

void rttStats::add(Duration r) {
  std::lock_guard lk(mu);
  s.last = r;
  if (s.samples == 0) {
    s.smoothed = r;
    s.variance = r / 2;
    s.min = r;
  } else {
    Duration diff = s.smoothed > r ? s.smoothed - r : r - s.smoothed;
    s.variance = (3 * s.variance + diff) / 4;
    s.smoothed = (7 * s.smoothed + r) / 8;
    if (r < s.min) s.min = r;
  }
  s.samples++;
}

rttSnapshot rttStats::snapshot() const {
  std::lock_guard lk(mu);
  return s;
}

}  // namespace quillon
