// The connection from a TURN client to its server: UDP, TCP or TLS over TCP.
// On the streams, frames (STUN messages and ChannelData) are cut out of the
// byte stream; over UDP each datagram is one frame.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/turn/framing.h"

namespace quillon::rtc::turn {

using Endpoint = asio::ip::udp::endpoint;  // an address and a port

enum class Transport { udp, tcp, tls };
std::string_view toString(Transport t);  // "udp", "tcp", "tls"
// "host:port", an IPv6 host in brackets.
std::string endpointText(const Endpoint& e);

class Connection {
 public:
  using FrameHandler = std::function<void(Bytes frame)>;
  using EndHandler = std::function<void(Error)>;

  // A connection of the given kind on io (which must run on one thread).
  // serverName is checked against the certificate of a TLS server (a host
  // name or an IP address) and sent as SNI when it is a name.
  static std::shared_ptr<Connection> create(asio::io_context& io, Transport t,
                                            std::string serverName);
  virtual ~Connection() = default;

  // Connects (and completes the TLS handshake), then reads: each frame goes
  // to onFrame, and onEnd is called once when the connection fails or the
  // server closes it. done runs on the loop.
  virtual void connect(const Endpoint& server, FrameHandler onFrame, EndHandler onEnd,
                       std::function<void(Error)> done) = 0;
  // Sends one frame; safe from any task, never blocks. Frames beyond a
  // bounded queue are dropped, as on a congested UDP path.
  virtual void send(std::vector<uint8_t> frame) = 0;
  // The address the connection leaves from.
  virtual Endpoint localEndpoint() const = 0;
  virtual bool stream() const = 0;
  // Closes once queued frames are written. Idempotent.
  virtual void close() = 0;
};

}  // namespace quillon::rtc::turn
