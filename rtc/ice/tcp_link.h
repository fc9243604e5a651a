// An ICE-TCP connection: packets framed with a 16-bit length (RFC 6544,
// RFC 4571).
#pragma once

#include <asio/ip/tcp.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/ice/link.h"

namespace quillon::rtc::ice {

class TcpLink final : public Link, public std::enable_shared_from_this<TcpLink> {
 public:
  // Takes each frame while no sink is set (the TCP mux sorts the
  // connection by its first frame this way).
  using FrameHandler = std::function<void(const std::shared_ptr<TcpLink>&, Bytes)>;

  explicit TcpLink(asio::ip::tcp::socket sock);
  ~TcpLink() override;

  // Connects from local (port 0) to remote, then calls done on the loop with
  // the link or an error text. Runs on the event loop.
  static void connect(const asio::ip::address& local, const Endpoint& remote,
                      std::function<void(std::shared_ptr<TcpLink>, std::string)> done);

  Protocol protocol() const override { return Protocol::tcp; }
  Endpoint localEndpoint() const override { return local_; }
  Endpoint remoteEndpoint() const { return remote_; }
  void sendTo(const Endpoint& to, Bytes data) override;

  void setSink(std::weak_ptr<LinkSink> sink);
  void setFrameHandler(FrameHandler h);
  // Starts reading (on the loop).
  void start();
  void close();

 private:
  void readHeader();
  void readBody(size_t n);
  void writeNext();
  void ended();

  asio::ip::tcp::socket sock_;
  Endpoint local_, remote_;
  uint8_t header_[2] = {};
  std::vector<uint8_t> body_;

  std::mutex mu_;
  std::weak_ptr<LinkSink> sink_;
  FrameHandler frameHandler_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace quillon::rtc::ice
