/*
 * Keys and counter helpers for per-pair statistics, plus the App's map of pairState objects
 * guarded by pairsMu. pairKeyOf orders the two base ids by role so a host slot and its client
 * compute the same key. The counter functions do nothing on a null pointer; addIn and addOut also
 * ignore counts of zero or below. pairStateFor creates an entry on first request, while lookupPair
 * never does.
 */
#include "core/stats/pairs.h"

#include "core/app/app.h"

namespace quillon {

pairKey pairKeyOf(const Config& c) {
  // A host with ClientID h and PeerID c and its client with ClientID c and PeerID h both give
  // {base of h, base of c}; any mode other than host is treated as the client side.
  if (c.Mode == "host") return {baseWireID(c.ClientID), baseWireID(c.PeerID)};
  return {baseWireID(c.PeerID), baseWireID(c.ClientID)};
}

void streamOpened(pairState* p) {
  if (!p) return;
  p->active++;
  p->streamsTotal++;
}

void streamClosed(pairState* p) {
  if (p) p->active--;
}

void addIn(pairState* p, int64_t n) {
  if (p && n > 0) p->bytesIn += static_cast<uint64_t>(n);
}

void addOut(pairState* p, int64_t n) {
  if (p && n > 0) p->bytesOut += static_cast<uint64_t>(n);
}

int64_t proxyActiveAdd(pairState* p, int64_t delta) {
  // Returns the value after the atomic add, or 0 for a null pointer.
  return p ? p->proxyActive += delta : 0;
}

void noteDenied(pairState* p) {
  if (p) p->denied++;
}

void noteDialError(pairState* p) {
  if (p) p->dialErrors++;
}

void noteRejected(pairState* p) {
  if (p) p->rejected++;
}

std::shared_ptr<pairState> App::pairStateFor(const std::string& host, const std::string& client) {
  std::lock_guard lk(pairsMu);
  auto& slot = pairs[pairKey{host, client}];
  if (!slot) slot = std::make_shared<pairState>(pairKey{host, client});
  return slot;
}

std::shared_ptr<pairState> App::pairFor(const Config& c) {
  pairKey k = pairKeyOf(c);
  return pairStateFor(k.host, k.client);
}

std::shared_ptr<pairState> App::lookupPair(const std::string& host, const std::string& client) {
  std::lock_guard lk(pairsMu);
  auto it = pairs.find(pairKey{host, client});
  return it == pairs.end() ? nullptr : it->second;
}

void App::resetPairs() {
  std::lock_guard lk(pairsMu);
  // Holders of a removed pairState keep counting into it; later pairStateFor calls create fresh
  // zeroed entries.
  pairs.clear();
}

}  // namespace quillon
