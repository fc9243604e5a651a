/*
 * Tests net::SendBatch, a scope object that lets SendBatch::add queue UDP datagrams on the current
 * thread instead of sending them. The queued datagrams go out when the thread's outermost batch
 * ends. A pair of loopback sockets sends bursts of varied sizes, and the receiver checks that
 * every datagram arrives whole and in order for each sending socket.
 */
#include "net/send_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace quillon {
namespace {

// A UDP socket bound to a loopback port.
struct Udp {
  // Binding to port 0 lets the kernel choose a port, and getsockname writes it back into addr so
  // other sockets can send to it. The receive buffer is raised to 4 MiB (4 << 20) so that a burst
  // of hundreds of datagrams is not dropped before drain reads it.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};

  Udp() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~Udp() { ::close(fd); }

  // Queues into the batch of this thread, or sends at once without one.
  void send(const Udp& to, const std::vector<uint8_t>& d) const {
    auto* a = reinterpret_cast<const sockaddr*>(&to.addr);
    // add returns false when no batch is active on this thread, and the datagram is then sent at
    // once with sendto.
    if (!net::SendBatch::add(fd, a, sizeof to.addr, d)) {
      ::sendto(fd, d.data(), d.size(), 0, a, sizeof to.addr);
    }
  }

  // The datagrams waiting on the socket, in order.
  std::vector<std::vector<uint8_t>> drain(int waitMs) const {
    std::vector<std::vector<uint8_t>> got;
    pollfd p{fd, POLLIN, 0};
    // drain waits up to waitMs for the first datagram and then 50 ms for each next one, stopping
    // once the socket stays quiet. The 65536-byte buffer holds any UDP payload.
    while (::poll(&p, 1, waitMs) == 1) {
      std::vector<uint8_t> buf(65536);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      buf.resize(static_cast<size_t>(n));
      got.push_back(std::move(buf));
      waitMs = 50;
    }
    return got;
  }
};

std::vector<uint8_t> datagram(size_t size, size_t seed) {
  std::vector<uint8_t> d(size);
  // Each byte depends on the index and the seed, so same-sized datagrams differ and any reordering
  // shows up. For example, seed 2 gives the bytes 62, 63, 64 and so on.
  for (size_t k = 0; k < d.size(); k++) d[k] = static_cast<uint8_t>(seed * 31 + k);
  return d;
}

// Sizes of a burst: mixed, or runs of one size that go out segmented.
struct BurstCase {
  const char* name;
  std::vector<size_t> sizes;
};

std::vector<size_t> repeat(size_t size, size_t n, std::vector<size_t> tail = {}) {
  // Builds n copies of size followed by the tail sizes, so repeat(1237, 40, {200}) is 41 entries.
  std::vector<size_t> v(n, size);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

TEST(SendBatch, EveryDatagramArrivesWholeAndInOrder) {
  const BurstCase cases[] = {
      {"mixed sizes", {1, 1237, 17, 1500, 600, 1237, 1237, 1, 9000}},
      {"one size, a shorter last", repeat(1237, 40, {200})},
      {"one size, a longer one inside", repeat(1237, 10, {1300, 1237, 1237})},
      {"longer than a batch holds", repeat(1237, 300, {5, 1237})},
      {"large datagrams", repeat(16000, 8)},
  };
  for (const auto& c : cases) {
    Udp a, b;
    std::vector<std::vector<uint8_t>> sent;
    {
      // The batch ends at the closing brace before drain runs, so every datagram is flushed by
      // then.
      net::SendBatch batch;
      for (size_t i = 0; i < c.sizes.size(); i++) {
        a.send(b, sent.emplace_back(datagram(c.sizes[i], i)));
      }
    }
    EXPECT_EQ(b.drain(1000), sent) << c.name;
  }
}

TEST(SendBatch, HoldsDatagramsUntilTheOutermostBatchEnds) {
  Udp a, b, c;
  std::vector<std::vector<uint8_t>> fromA, fromC;
  {
    net::SendBatch outer;
    {
      net::SendBatch inner;
      for (size_t i = 0; i < 10; i++) a.send(b, fromA.emplace_back(datagram(1237, i)));
    }
    // The inner batch has ended but the outer one is still alive, so nothing may arrive within 50
    // ms.
    EXPECT_TRUE(b.drain(50).empty()) << "sent before the outer batch ended";
    // Two sockets interleaved: each keeps its own order.
    for (size_t i = 10; i < 20; i++) {
      a.send(b, fromA.emplace_back(datagram(1237, i)));
      c.send(b, fromC.emplace_back(datagram(1237, i + 100)));
    }
  }
  std::vector<std::vector<uint8_t>> gotA, gotC;
  for (auto& d : b.drain(1000)) {
    // Both senders target b, so datagrams are sorted by content. Because 31 is odd, seeds 0 to 19
    // and 110 to 119 give different first bytes, so A's and C's datagrams never look alike.
    bool isA = std::find(fromA.begin(), fromA.end(), d) != fromA.end();
    (isA ? gotA : gotC).push_back(d);
  }
  EXPECT_EQ(gotA, fromA);
  EXPECT_EQ(gotC, fromC);
}

TEST(SendBatch, WithoutABatchNothingIsQueued) {
  Udp a, b;
  auto d = datagram(10, 1);
  // No batch exists on this thread, so add returns false and leaves the sending to the caller.
  EXPECT_FALSE(
      net::SendBatch::add(a.fd, reinterpret_cast<const sockaddr*>(&b.addr), sizeof b.addr, d));
}

}  // namespace
}  // namespace quillon
