/*
 * Per-session traffic accounting. Every receive refreshes the liveness timestamp, even a zero-byte
 * one, and nonzero byte counts are added to the session, App and pair totals.
 */
#include "core/session/session.h"

namespace quillon {

void session::updateLastCommandTime() {
  lastRx.store(nowUnixNanos());
}

void session::noteRx(uint64_t n) {
  updateLastCommandTime();
  if (n == 0) return;
  bytesIn.fetch_add(n);
  app->bytesIn.fetch_add(n);
  addIn(pairSt.get(), static_cast<int64_t>(n));
}

uint64_t session::bufferedAmount() {
  std::lock_guard lk(dcMu);
  uint64_t sum = 0;
  for (const auto& dc : streamDCs) sum += dc->bufferedAmount();
  return sum;
}

}  // namespace quillon
