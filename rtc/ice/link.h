// Links: the local sockets (and TCP connections) that ICE packets leave and
// arrive by, and the sink they hand received packets to.
#pragma once

#include <asio/ip/udp.hpp>
#include <memory>

#include "rtc/ice/candidate.h"
#include "rtc/transport.h"

namespace quillon::rtc::ice {

using Endpoint = asio::ip::udp::endpoint;  // an address and a port, for UDP and TCP alike

class Link {
 public:
  virtual ~Link() = default;
  virtual Protocol protocol() const = 0;
  virtual Endpoint localEndpoint() const = 0;
  // Sends one packet to `to` (a TCP connection ignores it: it has one peer).
  // Safe to call from any task; never blocks.
  virtual void sendTo(const Endpoint& to, Bytes data) = 0;
};

class LinkSink {
 public:
  virtual ~LinkSink() = default;
  // One packet from `from` arrived on link; runs on the event loop.
  virtual void onPacket(const std::shared_ptr<Link>& link, const Endpoint& from, Bytes data) = 0;
  // A TCP connection ended.
  virtual void onLinkClosed(const std::shared_ptr<Link>& link) = 0;
};

// The ufrag in the USERNAME of a STUN Binding request ("ours:theirs"), or
// empty when data is not such a request.
std::string bindingRequestUfrag(Bytes data);

}  // namespace quillon::rtc::ice
