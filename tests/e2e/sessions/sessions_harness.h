// Two quillon programs (a host and a client with 8 connections) and the
// signaling server, all on loopback: ICE uses loopback candidates only, every
// other local address is excluded, and there is no STUN server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/support/child_process.h"
#include "tools/signal/spawn.h"

namespace quillon::testing {

inline constexpr int kSlots = 8;
inline constexpr const char* kToken = "e2e-token";

// The display name of slot i (1-based): "cli_t01@host_t01".
std::string slotName(int i);

class SessionsHarness {
 public:
  // Starts the signaling server on a free loopback port.
  void startSignal(const std::vector<std::string>& extra = {});
  // Starts it again on the same port after stopSignal.
  void restartSignal();
  void stopSignal();

  // `extra` options come last, so they override the ones set here.
  std::unique_ptr<ChildProcess> startPeer(const std::string& mode,
                                          const std::string& token = kToken,
                                          const std::vector<std::string>& extra = {});

  // Stops reading p's output (before p goes away).
  void forget(const ChildProcess* p);
  // Reads every process's output for d, so no pipe fills up.
  void pumpAll(Duration d);
  // Waits until text occurs in p's output after `from` for every slot
  // (text is appended to the slot's name); false after the timeout.
  bool waitAllSlots(ChildProcess& p, const std::string& text, size_t from, Duration timeout);
  // Counts how many slots have text after `from` in p's output.
  int slotsWith(ChildProcess& p, const std::string& text, size_t from) const;

  int count = kSlots;  // connections per program
  std::string url;
  std::string addr;  // host:port of the signaling server
  std::unique_ptr<sigserver::SignalProcess> sig;
  std::vector<ChildProcess*> watched;
};

}  // namespace quillon::testing
