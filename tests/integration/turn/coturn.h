// coturn (turnserver) on loopback for tests and benchmarks: its own
// configuration file, ports and certificate in a temporary directory, no
// system service.
//
// coturn refuses to relay to loopback peers unless allow-loopback-peers is
// set, and listens and relays on 127.0.0.1 only here (listening-ip,
// relay-ip), so that nothing leaves the machine.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tests/support/child_process.h"

namespace quillon::testing {

struct CoturnOptions {
  // Long-term credentials of one static user, unless sharedSecret is set:
  // then time-limited credentials made from it (use-auth-secret).
  std::string user = "quillon";
  std::string password = "relay-pass";
  std::string sharedSecret;
  // Lifetimes in seconds; 0 keeps coturn's defaults.
  int maxAllocateLifetime = 0;
  int permissionLifetime = 0;
  int channelLifetime = 0;
};

class Coturn {
 public:
  // Starts turnserver with a self-signed certificate for 127.0.0.1 (made
  // with openssl) and waits until it accepts connections.
  static Error start(const CoturnOptions& o, std::unique_ptr<Coturn>* out);
  ~Coturn();

  // The plain (UDP and TCP) and the TLS port.
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  // "turn:127.0.0.1:<port>?transport=udp" and the like; "tls" gives turns:.
  std::string url(const std::string& transport) const;
  // The certificate to trust for turns: (a PEM file).
  std::string certFile() const { return dir_ + "/cert.pem"; }
  std::string log() const;

 private:
  Coturn() = default;
  std::string dir_;
  int port_ = 0, tlsPort_ = 0;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace quillon::testing
