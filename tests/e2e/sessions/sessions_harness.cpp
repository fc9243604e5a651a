/*
 * Drives the signaling server and quillon peers for the session tests. startSignal records the
 * server URL that startPeer hands to each peer, so it must run first. Every started peer is kept
 * in watched, so pumpAll and waitAllSlots keep reading its output. Per-slot checks search the
 * output for the slot's display name followed by the text.
 */
#include "tests/e2e/sessions/sessions_harness.h"

#include <fmt/format.h>

#include <stdexcept>

#include "base/text.h"
#include "tests/support/quillon_peer.h"

namespace quillon::testing {

// Zero-pads to two digits, so slot 3 gives "cli_t03@host_t03".
std::string slotName(int i) {
  return fmt::format("cli_t{:02d}@host_t{:02d}", i, i);
}

void SessionsHarness::startSignal(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-token", kToken};
  args.insert(args.end(), extra.begin(), extra.end());
  // On a restart, addr still holds the earlier host:port, so the server comes back on the port the
  // peers already use.
  if (!addr.empty()) {
    args.push_back("-addr");
    args.push_back(addr);
  }
  if (Error err = sigserver::SignalProcess::start(SIGNAL_BIN, args, {}, &sig)) {
    throw std::runtime_error(err.message());
  }
  url = sig->url();
  addr = url.substr(std::string("http://").size());
}

void SessionsHarness::restartSignal() {
  startSignal();
}

void SessionsHarness::stopSignal() {
  if (sig) sig->stop();
  sig.reset();
}

std::unique_ptr<ChildProcess> SessionsHarness::startPeer(const std::string& mode,
                                                         const std::string& token,
                                                         const std::vector<std::string>& extra) {
  // Listen and target ports nobody uses: streams are not part of these tests.
  auto p = startLoopbackPeer(QUILLON_BIN, mode, url, count, token,
                             mode == "host" ? "127.0.0.1:9" : "127.0.0.1:0", extra);
  // Only a raw pointer is kept here; the caller owns the process and must call forget before it
  // goes away.
  watched.push_back(p.get());
  return p;
}

void SessionsHarness::forget(const ChildProcess* p) {
  std::erase(watched, p);
}

void SessionsHarness::pumpAll(Duration d) {
  // d is split evenly: 200ms over two watched processes reads each one for 100ms.
  for (ChildProcess* p : watched) p->waitForStderr("\x01", d / static_cast<int>(watched.size()));
}

int SessionsHarness::slotsWith(ChildProcess& p, const std::string& text, size_t from) const {
  std::string err = p.err();
  int n = 0;
  for (int i = 1; i <= count; i++) {
    // Each slot counts once, however often its text appears after from.
    if (err.find(slotName(i) + text, from) != std::string::npos) n++;
  }
  return n;
}

bool SessionsHarness::waitAllSlots(ChildProcess& p, const std::string& text, size_t from,
                                   Duration timeout) {
  SteadyTime deadline = SteadyClock::now() + timeout;
  while (slotsWith(p, text, from) < count) {
    if (SteadyClock::now() > deadline) return false;
    pumpAll(100ms);
  }
  return true;
}

}  // namespace quillon::testing
