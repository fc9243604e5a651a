// A whole tunnel on loopback: the signaling server, a host program whose
// target is given, and a client program listening on a free local port. ICE
// uses loopback candidates only and no STUN server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/support/child_process.h"
#include "tools/signal/spawn.h"

namespace quillon::testing {

// A port on 127.0.0.1 that nobody listened on a moment ago.
int freeLoopbackPort();

class Tunnel {
 public:
  // Starts everything and waits until every connection of the client is up.
  // `extra` options go to both programs.
  Tunnel(const std::string& target, int connections, const std::vector<std::string>& extra = {});
  ~Tunnel();

  // "127.0.0.1:<port>", where the client listens.
  std::string listen;
  std::unique_ptr<sigserver::SignalProcess> sig;
  std::unique_ptr<ChildProcess> host, client;

 private:
  std::unique_ptr<ChildProcess> start(const std::string& mode, const std::string& target,
                                      int connections, const std::vector<std::string>& extra);
};

}  // namespace quillon::testing
