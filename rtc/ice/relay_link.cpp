/*
 * Connects a TURN client's data and loss callbacks to a sink through weak references, so the
 * client keeps neither the link nor the sink alive; the callbacks do nothing once either is gone.
 */
#include "rtc/ice/relay_link.h"

namespace quillon::rtc::ice {

void RelayLink::start(const std::weak_ptr<LinkSink>& sink) {
  std::weak_ptr<RelayLink> weak = shared_from_this();
  client_->onData([weak, sink](const Endpoint& peer, Bytes data) {
    auto self = weak.lock();
    auto s = sink.lock();
    if (self && s) s->onPacket(self, peer, data);
  });
  client_->onLost([weak, sink](Error) {
    auto self = weak.lock();
    auto s = sink.lock();
    if (self && s) s->onLinkClosed(self);
  });
}

}  // namespace quillon::rtc::ice
