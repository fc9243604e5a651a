// The UDP mux's receive path: bursts that take several reads to drain, on
// every socket of the mux, arrive complete, in order and byte-exact.
#include "rtc/ice/udp_mux.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>
#include <condition_variable>
#include <future>

#include "rtc/ice/loop.h"
#include "rtc/stun/message.h"
#include "tests/support/ice_loopback.h"

namespace quillon::rtc::ice {
namespace {

using namespace std::chrono_literals;

class RecordingSink : public LinkSink {
 public:
  void onPacket(const std::shared_ptr<Link>&, const Endpoint& from, Bytes data) override {
    std::lock_guard lk(mu_);
    froms.push_back(from);
    packets.emplace_back(data.begin(), data.end());
    bytes_ += data.size();
    cv_.notify_all();
  }
  void onLinkClosed(const std::shared_ptr<Link>&) override {}

  void clear() {
    std::lock_guard lk(mu_);
    froms.clear();
    packets.clear();
    bytes_ = 0;
  }

  // Waits until at most maxCount packets and maxBytes bytes of the first
  // sentCount / sentBytes are still on their way.
  bool waitBacklog(size_t sentCount, size_t sentBytes, size_t maxCount, size_t maxBytes) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] {
      return sentCount - packets.size() <= maxCount && sentBytes - bytes_ <= maxBytes;
    });
  }

  std::mutex mu_;
  std::vector<Endpoint> froms;
  std::vector<std::vector<uint8_t>> packets;

 private:
  std::condition_variable cv_;
  size_t bytes_ = 0;
};

// Keeps the event loop busy until released (at the latest when it goes out
// of scope), so that datagrams queue up on the sockets meanwhile.
class LoopHold {
 public:
  LoopHold() {
    asio::post(eventLoop(), [held = release_.get_future()] { held.wait(); });
  }
  ~LoopHold() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// Datagram i of a burst: mostly the sizes a data channel sends, with now and
// then the largest payload UDP carries over the address family.
std::vector<uint8_t> datagram(size_t i, size_t largest) {
  static constexpr size_t kSizes[] = {1, 1500, 17, 1200, 512, 1400, 64, 999};
  size_t n = i % 100 == 99 ? largest : kSizes[i % std::size(kSizes)];
  std::vector<uint8_t> d(n);
  for (size_t j = 0; j < n; j++) d[j] = uint8_t(i * 31 + j);
  return d;
}

TEST(UdpMux, BurstsArriveCompleteInOrderAndByteExact) {
  std::shared_ptr<UdpMux> mux;
  ASSERT_FALSE(UdpMux::open(0, testing::loopbackPolicy(), mux));
  auto sink = std::make_shared<RecordingSink>();
  auto links = mux->attach("burst", sink);
  auto eps = mux->localEndpoints();
  ASSERT_EQ(links.size(), eps.size());

  for (size_t idx = 0; idx < eps.size(); idx++) {
    SCOPED_TRACE(eps[idx].address().to_string());
    bool v6 = eps[idx].address().is_v6();
    size_t largest = v6 ? 65527 : 65507;
    asio::io_context io;
    asio::ip::udp::socket peer(io, Endpoint(eps[idx].address(), 0));
    Endpoint peerEp = peer.local_endpoint();
    // A Binding request sent to the peer ties its address to the sink.
    links[idx]->sendTo(peerEp,
                       stun::Message::make(stun::Method::binding, stun::Class::request).encode());
    sink->clear();

    // The loop is held while the first datagrams queue up, so that the
    // first wake-up finds several reads' worth waiting. After that the
    // backlog is kept within what the socket's default receive buffer holds
    // (a dropped datagram would be the kernel's doing, not the mux's).
    LoopHold hold;
    constexpr size_t kHeld = 64, kTotal = 1000;
    std::vector<std::vector<uint8_t>> sent;
    size_t sentBytes = 0;
    for (size_t i = 0; i < kTotal; i++) {
      if (i == kHeld) hold.release();
      auto d = datagram(i, largest);
      if (i >= kHeld) {
        ASSERT_TRUE(sink->waitBacklog(i, sentBytes, kHeld - 1, 80000 - d.size())) << "at " << i;
      }
      std::error_code ec;
      peer.send_to(asio::buffer(d), eps[idx], 0, ec);
      ASSERT_FALSE(ec) << ec.message();
      sentBytes += d.size();
      sent.push_back(std::move(d));
    }
    ASSERT_TRUE(sink->waitBacklog(kTotal, sentBytes, 0, 0));

    std::lock_guard lk(sink->mu_);
    ASSERT_EQ(sink->packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
      ASSERT_EQ(sink->packets[i], sent[i]) << "datagram " << i;
      ASSERT_EQ(sink->froms[i], peerEp) << "datagram " << i;
    }
  }
  mux->detach(sink.get());
  mux->close();
}

}  // namespace
}  // namespace quillon::rtc::ice
