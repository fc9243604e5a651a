// The link between the layers of the WebRTC stack.
//
// The stack is a chain of transports (ICE -> DTLS -> SCTP -> data channels);
// each one knows only the transport below it. A transport sends down with
// send() and hands every packet it receives up through one receive callback.
// Each concrete transport reports its own states through its own callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace quillon::rtc {

using Bytes = std::span<const uint8_t>;

class PacketTransport {
 public:
  using Receiver = std::function<void(Bytes packet)>;

  virtual ~PacketTransport() = default;

  // Sends one packet down; false when it could not be handed on (not
  // connected, closed, or the packet is too large).
  virtual bool send(Bytes packet) = 0;

  // Sets the callback that takes every packet received from below. It runs on
  // the transport's own task and must not block.
  void setReceiver(Receiver r) {
    std::lock_guard lk(recvMu_);
    receiver_ = std::move(r);
  }

 protected:
  void deliver(Bytes packet) {
    Receiver r;
    {
      std::lock_guard lk(recvMu_);
      r = receiver_;
    }
    if (r) r(packet);
  }

 private:
  std::mutex recvMu_;
  Receiver receiver_;
};

}  // namespace quillon::rtc
