// Batched UDP sends.
//
// A data path that turns one call into many datagrams (a message cut into
// packets, the acknowledgements of a burst of input) opens a SendBatch around
// the work. UDP sockets that find a batch open on their thread queue the
// datagram instead of sending it, and the outermost batch sends everything
// when it ends, with one sendmmsg call per socket rather than one sendto per
// datagram; datagrams of one size to one address travel as one segmented send
// (UDP GSO) where the kernel can, and the receiver still gets each datagram
// on its own. Without a batch, datagrams go out at once as usual.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillon::net {

class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Queues a datagram for fd to the address when a batch is open on this
  // thread; false when none is, and the caller sends it itself.
  static bool add(int fd, const sockaddr* to, socklen_t toLen, std::span<const uint8_t> data);
};

}  // namespace quillon::net
