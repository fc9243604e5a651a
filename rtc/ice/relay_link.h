// A relay candidate's link: packets leave through a TURN allocation and
// arrive from it, each with the peer's address.
#pragma once

#include <memory>

#include "rtc/ice/link.h"
#include "rtc/turn/client.h"

namespace quillon::rtc::ice {

class RelayLink final : public Link, public std::enable_shared_from_this<RelayLink> {
 public:
  RelayLink(std::shared_ptr<turn::Client> client, Endpoint relayed)
      : client_(std::move(client)), relayed_(relayed) {}

  Protocol protocol() const override { return Protocol::udp; }
  Endpoint localEndpoint() const override { return relayed_; }
  void sendTo(const Endpoint& to, Bytes data) override { client_->send(to, data); }

  // Hands relayed packets to sink, and the loss of the allocation as the
  // end of the link.
  void start(const std::weak_ptr<LinkSink>& sink);
  // Deletes the allocation.
  void close() { client_->close(); }

 private:
  const std::shared_ptr<turn::Client> client_;
  const Endpoint relayed_;
};

}  // namespace quillon::rtc::ice
