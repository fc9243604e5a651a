/*
 * Brings up a loopback tunnel: the signaling server first, then a host and a client that share one
 * token and the caller's options. It blocks until the highest-numbered slot reports a connection
 * on both sides. Teardown stops the client, then the host, then the server.
 */
#include "tests/e2e/streams/tunnel.h"

#include <fmt/format.h>

#include <stdexcept>

#include "net/tcp.h"
#include "tests/support/quillon_peer.h"

namespace quillon::testing {
namespace {

constexpr const char* kToken = "streams-token";

}  // namespace

// Binding port 0 lets the system choose a port. The number is read after the last colon, and the
// listener is released on return.
int freeLoopbackPort() {
  std::shared_ptr<net::TcpListener> ln;
  if (Error err = net::TcpListener::listen("127.0.0.1:0", &ln)) {
    throw std::runtime_error(err.message());
  }
  std::string a = ln->addr();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

Tunnel::Tunnel(const std::string& target, int connections, const std::vector<std::string>& extra)
    : listen(fmt::format("127.0.0.1:{}", freeLoopbackPort())) {
  if (Error err = sigserver::SignalProcess::start(SIGNAL_BIN, {"-token", kToken}, {}, &sig)) {
    throw std::runtime_error(err.message());
  }
  host = start("host", target, connections, extra);
  client = start("client", target, connections, extra);
  // With 2 connections, this waits for "cli_t02@host_t02 connection successfuly:".
  std::string last =
      fmt::format("cli_t{:02d}@host_t{:02d} connection successfuly:", connections, connections);
  if (!client->waitForStderr(last, 30s) || !host->waitForStderr(last, 30s)) {
    throw std::runtime_error("the tunnel did not come up:\n" + client->err() + host->err());
  }
}

Tunnel::~Tunnel() {
  for (auto* p : {client.get(), host.get()}) {
    p->signal(SIGTERM);
    p->wait(10s);
  }
  sig->stop();
}

std::unique_ptr<ChildProcess> Tunnel::start(const std::string& mode, const std::string& target,
                                            int connections,
                                            const std::vector<std::string>& extra) {
  std::vector<std::string> options = {"-log-level", "debug"};
  options.insert(options.end(), extra.begin(), extra.end());
  // The host is given the service to reach; the client is given its own listen address.
  return startLoopbackPeer(QUILLON_BIN, mode, sig->url(), connections, kToken,
                           mode == "host" ? target : listen, options);
}

}  // namespace quillon::testing
