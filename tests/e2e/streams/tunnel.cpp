#include "tests/e2e/streams/tunnel.h"

#include <fmt/format.h>

#include <stdexcept>

#include "net/tcp.h"
#include "tests/support/local_addresses.h"

namespace quillon::testing {
namespace {

constexpr const char* kToken = "streams-token";

}  // namespace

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
  bool isHost = mode == "host";
  std::vector<std::string> argv = {QUILLON_BIN,
                                   "-m",
                                   mode,
                                   "-i",
                                   isHost ? "host" : "cli",
                                   "-p",
                                   isHost ? "cli" : "host",
                                   "-s",
                                   sig->url(),
                                   "-c",
                                   std::to_string(connections),
                                   "-stun",
                                   "",
                                   "-ice-exclude",
                                   nonLoopbackAddresses(),
                                   "-report",
                                   "0",
                                   "-turn-auto=false",
                                   "-token",
                                   kToken,
                                   "-log-level",
                                   "debug"};
  if (isHost) {
    argv.insert(argv.end(), {"-t", target});
  } else {
    argv.insert(argv.end(), {"-l", listen});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<ChildProcess>(
      argv, std::map<std::string, std::optional<std::string>>{{"QUILLON_TEST_LOOPBACK_ICE", "1"},
                                                              {"VESPERA_TOKEN", std::nullopt}});
}

}  // namespace quillon::testing
