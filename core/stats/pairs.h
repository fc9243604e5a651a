// Counters of one (host, client) pair, shared by every slot and session of
// the pair, and the key that finds them.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <string>

namespace quillon {

struct Config;

// A pair's identity: both base ids, without the slot suffix.
struct pairKey {
  std::string host;
  std::string client;
  auto operator<=>(const pairKey&) const = default;
};

// The key of a slot's pair; both sides of the pair compute the same one.
pairKey pairKeyOf(const Config& c);

// The counters. Every operation is a no-op on a null pointer, so a session
// without counters may call them freely.
struct pairState {
  explicit pairState(pairKey k) : key(std::move(k)) {}

  const pairKey key;
  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> streamsTotal{0};
  std::atomic<uint64_t> bytesIn{0};
  std::atomic<uint64_t> bytesOut{0};
  std::atomic<int64_t> proxyActive{0};
  std::atomic<uint64_t> denied{0};
  std::atomic<uint64_t> dialErrors{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<int64_t> rejectedLog{0};  // Unix nanoseconds of the last refusal report
  std::atomic<uint64_t> rejectedAt{0};  // value of rejected at that report
};

void streamOpened(pairState* p);
void streamClosed(pairState* p);
void addIn(pairState* p, int64_t n);
void addOut(pairState* p, int64_t n);
int64_t proxyActiveAdd(pairState* p, int64_t delta);
void noteDenied(pairState* p);
void noteDialError(pairState* p);
void noteRejected(pairState* p);

}  // namespace quillon
