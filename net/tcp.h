// TCP connections and listeners with blocking calls and deadlines.
//
// A call blocks until it can proceed, its deadline passes or the socket is
// closed by another task (close() wakes every blocked call at once). A
// deadline applies to the calls made after it is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quillon::net {

extern const Error errEOF;      // "EOF": the peer ended its side
extern const Error errClosed;   // "use of closed network connection"
extern const Error errTimeout;  // "i/o timeout": a deadline passed

struct IOResult {
  size_t n = 0;
  Error err;
};

class TcpConn {
 public:
  explicit TcpConn(int fd);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Connects to "host:port", trying each address of the host in turn, within
  // `timeout` and until ctx ends.
  static Error dial(const Context& ctx, const std::string& address, Duration timeout,
                    std::shared_ptr<TcpConn>* out);

  // Up to buf.size() bytes; errEOF once the peer has ended its side.
  IOResult read(std::span<uint8_t> buf);
  // All of data, or the error that stopped it with the count written.
  IOResult write(std::span<const uint8_t> data);
  void setReadDeadline(std::optional<SteadyTime> at);
  void setWriteDeadline(std::optional<SteadyTime> at);
  // Ends both directions; blocked and later calls fail with errClosed.
  void close();

  // "127.0.0.1:50312", "[::1]:50312".
  const std::string& remoteAddr() const { return remote_; }
  const std::string& localAddr() const { return local_; }

 private:
  Error wait(short events, std::optional<SteadyTime> deadline);

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};  // steady nanoseconds, 0: none
  std::atomic<int64_t> writeDeadline_{0};
  std::string remote_, local_;
};

class TcpListener {
 public:
  explicit TcpListener(int fd);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listens on "host:port"; an empty host means every local address, port 0
  // a free port. A name is resolved and its first IPv4 address preferred.
  static Error listen(const std::string& address, std::shared_ptr<TcpListener>* out);

  // The next connection; errClosed once the listener is closed.
  Error accept(std::shared_ptr<TcpConn>* out);
  Error close();
  // The bound address, e.g. "127.0.0.1:27777".
  const std::string& addr() const { return addr_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::string addr_;
};

}  // namespace quillon::net
