// A TCP mux: one listener whose port is the passive TCP candidate of every
// agent that uses it. Each accepted connection goes to the agent named by
// the ufrag of its first STUN Binding request.
#pragma once

#include <asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rtc/ice/tcp_link.h"

namespace quillon::rtc::ice {

class TcpMux : public std::enable_shared_from_this<TcpMux> {
 public:
  // Listens on the port on all local addresses (IPv6 and IPv4 where the
  // system has them; port 0 picks one). Connections that name no known agent
  // within firstFrameTimeout are closed.
  static Error listen(uint16_t port, std::shared_ptr<TcpMux>& out,
                      Duration firstFrameTimeout = std::chrono::seconds(10));
  ~TcpMux();

  uint16_t port() const { return port_; }
  // Whether connections to this address reach the listener (its family).
  bool serves(const asio::ip::address& a) const;
  void close();

  void attach(const std::string& ufrag, const std::shared_ptr<LinkSink>& sink);
  void detach(const LinkSink* sink);

 private:
  TcpMux() = default;
  void accept(size_t idx);
  void sort(const std::shared_ptr<TcpLink>& link, Bytes frame);

  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  uint16_t port_ = 0;
  bool v4_ = false, v6_ = false;
  Duration firstFrameTimeout_{};

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::weak_ptr<LinkSink>> byUfrag_;
  std::set<std::shared_ptr<TcpLink>> pending_;
};

}  // namespace quillon::rtc::ice
