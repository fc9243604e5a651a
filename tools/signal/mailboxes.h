// The mailboxes of the signaling server: one queue of encoded signals per id,
// with long-polling receivers, and the record of who sent to whom (so that a
// revocation reaches the mailboxes a peer talks to).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace quillon::sigserver {

struct MailboxLimits {
  size_t perMailbox = 256;        // signals queued in one mailbox
  size_t maxMailboxes = 100000;   // mailboxes with signals or receivers
  size_t maxBytes = 256u << 20;   // bytes of queued signals in all
  Duration ttl = 10min;           // an undelivered signal is dropped after this
  size_t maxCorrespondents = 64;  // mailboxes remembered per sender
};

enum class PutResult { ok, mailboxFull, tooManyMailboxes, storageFull, closed };

class Mailboxes {
 public:
  explicit Mailboxes(MailboxLimits limits);

  // Queues an encoded signal from `from` for mailbox `to`.
  PutResult put(const std::string& from, const std::string& to, std::string payload);
  // The oldest signal of the mailbox, waiting up to `hold` for one; nothing
  // when none came in time or the mailboxes were closed. Before a signal is
  // handed over, `gone` (if given) is asked whether the receiver can still be
  // answered; if it is gone, the signal stays first in the queue for the next
  // receiver and nothing is returned.
  std::optional<std::string> take(const std::string& id, Duration hold,
                                  const std::function<bool()>& gone = {});
  // The mailboxes that `peer` has sent to, where peer is a full id or a base
  // id (an id without its "_tNN" suffix).
  std::vector<std::string> correspondents(const std::string& peer);
  // Drops expired signals and unused mailboxes and sender records.
  void sweep();
  // Wakes every waiting receiver; later calls to take() return at once.
  void close();

  size_t receiversWaiting();
  size_t queuedSignals();

 private:
  struct Item {
    std::string payload;
    SteadyTime at;
  };
  struct Box {
    std::deque<Item> queue;
    std::condition_variable cv;
    size_t receivers = 0;
  };
  struct Sender {
    std::set<std::string> to;
    SteadyTime lastSeen;
  };

  void dropExpiredLocked(Box& b, SteadyTime now);

  MailboxLimits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Box>> boxes_;
  std::unordered_map<std::string, Sender> senders_;
  size_t bytes_ = 0;
  size_t receivers_ = 0;
  size_t queued_ = 0;
  bool closed_ = false;
};

// An id without its connection suffix "_t" and two digits ("node_t01" gives
// "node"); other ids stay as they are.
std::string baseID(const std::string& id);

}  // namespace quillon::sigserver
