/*
 * Carries ICE packets over one TCP connection, each packet prefixed with its length as two
 * big-endian bytes. Reading loops header, body, header on the event loop and hands each frame to
 * the sink, or to the frame handler while no sink is set. sendTo queues framed packets under mu_,
 * and writeNext drains the queue with one async_write at a time. A read error ends the link: it
 * closes the socket on the loop and tells the sink.
 */
#include "rtc/ice/tcp_link.h"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "rtc/ice/loop.h"

namespace quillon::rtc::ice {
namespace {
// Packets queued beyond this are dropped, as a congested UDP path would.
constexpr size_t kMaxQueuedBytes = 4 << 20;

// A dual-stack listener sees IPv4 peers as IPv4-mapped IPv6 addresses.
Endpoint toEndpoint(const asio::ip::tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return Endpoint(a, e.port());
}
}  // namespace

TcpLink::TcpLink(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  std::error_code ec;
  local_ = toEndpoint(sock_.local_endpoint(ec));
  remote_ = toEndpoint(sock_.remote_endpoint(ec));
  // Disabling Nagle's algorithm keeps small packets from waiting behind earlier unacknowledged
  // data.
  sock_.set_option(asio::ip::tcp::no_delay(true), ec);
}

TcpLink::~TcpLink() = default;

void TcpLink::connect(const asio::ip::address& local, const Endpoint& remote,
                      std::function<void(std::shared_ptr<TcpLink>, std::string)> done) {
  // Held by shared pointer so the socket outlives the asynchronous connect.
  auto sock = std::make_shared<asio::ip::tcp::socket>(eventLoop());
  asio::ip::tcp::endpoint to(remote.address(), remote.port());
  std::error_code ec;
  sock->open(to.protocol(), ec);
  // Binding to port 0 picks an ephemeral port on the chosen local address. A failure here calls
  // done at once on the caller's task.
  if (!ec) sock->bind(asio::ip::tcp::endpoint(local, 0), ec);
  if (ec) {
    done(nullptr, ec.message());
    return;
  }
  sock->async_connect(to, [sock, done](std::error_code ec) {
    if (ec) {
      done(nullptr, ec.message());
      return;
    }
    done(std::make_shared<TcpLink>(std::move(*sock)), {});
  });
}

void TcpLink::setSink(std::weak_ptr<LinkSink> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

void TcpLink::setFrameHandler(FrameHandler h) {
  std::lock_guard lk(mu_);
  frameHandler_ = std::move(h);
}

void TcpLink::start() {
  asio::post(eventLoop(), [self = shared_from_this()] { self->readHeader(); });
}

void TcpLink::readHeader() {
  asio::async_read(sock_, asio::buffer(header_),
                   [self = shared_from_this()](std::error_code ec, size_t) {
                     if (ec) return self->ended();
                     // Worked: header bytes 0x01 0x2C give a body of 300 bytes.
                     self->readBody(size_t(self->header_[0]) << 8 | self->header_[1]);
                   });
}

void TcpLink::readBody(size_t n) {
  if (n == 0) return readHeader();  // an empty frame carries nothing
  body_.resize(n);
  asio::async_read(sock_, asio::buffer(body_),
                   [self = shared_from_this()](std::error_code ec, size_t) {
                     if (ec) return self->ended();
                     std::shared_ptr<LinkSink> sink;
                     FrameHandler h;
                     {
                       std::lock_guard lk(self->mu_);
                       // After close, the frame is dropped and reading stops.
                       if (self->closed_) return;
                       sink = self->sink_.lock();
                       if (!sink) h = self->frameHandler_;
                     }
                     Bytes frame(self->body_.data(), self->body_.size());
                     if (sink)
                       sink->onPacket(self, self->remote_, frame);
                     else if (h)
                       h(self, frame);
                     self->readHeader();
                   });
}

void TcpLink::sendTo(const Endpoint&, Bytes data) {
  // A packet over 65535 bytes cannot fit the two-byte length and is dropped.
  if (data.size() > 0xFFFF) return;
  std::vector<uint8_t> frame(data.size() + 2);
  frame[0] = uint8_t(data.size() >> 8);
  frame[1] = uint8_t(data.size());
  std::copy(data.begin(), data.end(), frame.begin() + 2);
  {
    std::lock_guard lk(mu_);
    // The queue is capped at 4 MiB of frames; sends past it are dropped.
    if (closed_ || queuedBytes_ + frame.size() > kMaxQueuedBytes) return;
    queuedBytes_ += frame.size();
    queue_.push_back(std::move(frame));
    // writing_ keeps a single writeNext chain running, so frames go out in order and never
    // overlap.
    if (writing_) return;
    writing_ = true;
  }
  asio::post(eventLoop(), [self = shared_from_this()] { self->writeNext(); });
}

void TcpLink::writeNext() {
  std::vector<uint8_t>* front;
  {
    std::lock_guard lk(mu_);
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    // A reference to a deque element survives push_back, and only the write completion pops the
    // front, so this pointer stays valid until the write ends.
    front = &queue_.front();
  }
  asio::async_write(sock_, asio::buffer(*front),
                    [self = shared_from_this()](std::error_code ec, size_t) {
                      {
                        std::lock_guard lk(self->mu_);
                        self->queuedBytes_ -= self->queue_.front().size();
                        self->queue_.pop_front();
                        // On error the chain stops; a later sendTo starts a new one.
                        if (ec) {
                          self->writing_ = false;
                          return;
                        }
                      }
                      self->writeNext();
                    });
}

// Closing is idempotent. The socket itself is closed on the loop, where the reads run, and the
// pending reads then fail into ended.
void TcpLink::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  asio::post(eventLoop(), [self = shared_from_this()] {
    std::error_code ec;
    self->sock_.close(ec);
  });
}

void TcpLink::ended() {
  std::shared_ptr<LinkSink> sink;
  {
    std::lock_guard lk(mu_);
    sink = sink_.lock();
    // The frame handler is cleared so it is not called again.
    frameHandler_ = nullptr;
  }
  close();
  // The sink is told after close, so the link is already marked closed when it hears of it.
  if (sink) sink->onLinkClosed(shared_from_this());
}

}  // namespace quillon::rtc::ice
