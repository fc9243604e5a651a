/*
 * Keeps per-id queues of signals under one mutex, each box with its own condition variable so a
 * put wakes only that mailbox's receivers. Counters of queued bytes and signals change at every
 * push and pop, expiry included, and put checks them against the limits. Expiry is lazy: it runs
 * whenever a box is touched and in sweep, which also drops boxes with no signals and no receivers
 * and forgets senders idle for an hour.
 */
#include "tools/signal/mailboxes.h"

#include <cctype>

namespace quillon::sigserver {

namespace {
// A sender's record is dropped this long after its last successful put.
constexpr Duration kSenderMemory = 1h;
}

std::string baseID(const std::string& id) {
  size_t n = id.size();
  // n > 4 needs at least one character before the suffix, so "_t01" alone stays as it is, and
  // "node_t1x" stays too.
  if (n > 4 && id[n - 4] == '_' && id[n - 3] == 't' &&
      std::isdigit(static_cast<unsigned char>(id[n - 2])) &&
      std::isdigit(static_cast<unsigned char>(id[n - 1]))) {
    return id.substr(0, n - 4);
  }
  return id;
}

Mailboxes::Mailboxes(MailboxLimits limits) : limits_(limits) {}

void Mailboxes::dropExpiredLocked(Box& b, SteadyTime now) {
  // Items are appended with steady-clock times, so the queue is in age order and the first
  // unexpired item ends the scan.
  while (!b.queue.empty() && now - b.queue.front().at > limits_.ttl) {
    bytes_ -= b.queue.front().payload.size();
    --queued_;
    b.queue.pop_front();
  }
}

PutResult Mailboxes::put(const std::string& from, const std::string& to, std::string payload) {
  std::lock_guard lk(mu_);
  if (closed_) return PutResult::closed;
  auto now = SteadyClock::now();
  auto it = boxes_.find(to);
  if (it == boxes_.end()) {
    // The cap counts every box present, including empty ones not yet swept.
    if (boxes_.size() >= limits_.maxMailboxes) return PutResult::tooManyMailboxes;
    it = boxes_.emplace(to, std::make_unique<Box>()).first;
  }
  Box& b = *it->second;
  dropExpiredLocked(b, now);
  // A box created above stays even if the put is refused below; sweep removes it later.
  if (b.queue.size() >= limits_.perMailbox) return PutResult::mailboxFull;
  if (bytes_ + payload.size() > limits_.maxBytes) return PutResult::storageFull;
  bytes_ += payload.size();
  ++queued_;
  b.queue.push_back({std::move(payload), now});
  b.cv.notify_one();
  // Only queued signals are recorded; beyond maxCorrespondents new targets are not remembered, but
  // lastSeen still moves.
  Sender& s = senders_[from];
  s.lastSeen = now;
  if (s.to.size() < limits_.maxCorrespondents) s.to.insert(to);
  return PutResult::ok;
}

std::optional<std::string> Mailboxes::take(const std::string& id, Duration hold,
                                           const std::function<bool()>& gone) {
  std::unique_lock lk(mu_);
  if (closed_) return std::nullopt;
  auto it = boxes_.find(id);
  if (it == boxes_.end()) {
    // A receiver also creates the box, so its receivers count keeps sweep from removing it during
    // the wait.
    if (boxes_.size() >= limits_.maxMailboxes) return std::nullopt;
    it = boxes_.emplace(id, std::make_unique<Box>()).first;
  }
  Box& b = *it->second;  // not swept while it has receivers
  ++b.receivers;
  ++receivers_;
  auto until = deadlineAfter(hold);
  std::optional<std::string> got;
  for (;;) {
    dropExpiredLocked(b, SteadyClock::now());
    if (!b.queue.empty()) {
      // gone is asked only when a signal is ready, so a client that already left does not consume
      // it.
      if (gone && gone()) {
        b.cv.notify_one();  // another receiver may be waiting for this signal
        break;
      }
      got = std::move(b.queue.front().payload);
      b.queue.pop_front();
      bytes_ -= got->size();
      --queued_;
      break;
    }
    // A notify or spurious wakeup loops back; on timeout a signal that arrived at that moment is
    // still taken.
    if (closed_ || b.cv.wait_until(lk, until) == std::cv_status::timeout) {
      if (!b.queue.empty() && !closed_) continue;
      break;
    }
  }
  --b.receivers;
  --receivers_;
  return got;
}

std::vector<std::string> Mailboxes::correspondents(const std::string& peer) {
  std::lock_guard lk(mu_);
  std::set<std::string> to;
  for (const auto& [from, s] : senders_) {
    // "node" matches senders "node" and "node_t01"; the set merges their targets and sorts them.
    if (from == peer || baseID(from) == peer) to.insert(s.to.begin(), s.to.end());
  }
  return {to.begin(), to.end()};
}

void Mailboxes::sweep() {
  std::lock_guard lk(mu_);
  auto now = SteadyClock::now();
  std::erase_if(boxes_, [&](auto& kv) {
    dropExpiredLocked(*kv.second, now);
    // Boxes with a waiting receiver survive even when empty.
    return kv.second->queue.empty() && kv.second->receivers == 0;
  });
  std::erase_if(senders_, [&](const auto& kv) { return now - kv.second.lastSeen > kSenderMemory; });
}

void Mailboxes::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // Each woken receiver sees closed_ in its loop and returns nothing.
  for (auto& [id, b] : boxes_) b->cv.notify_all();
}

size_t Mailboxes::receiversWaiting() {
  std::lock_guard lk(mu_);
  return receivers_;
}

size_t Mailboxes::queuedSignals() {
  std::lock_guard lk(mu_);
  return queued_;
}

}  // namespace quillon::sigserver
