// The TCP service behind the host in these tests: it echoes every byte of
// every connection, except that a connection whose first bytes are "CLOSE"
// is closed at once by the service.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"

namespace quillon::testing {

class TargetServer {
 public:
  TargetServer();
  ~TargetServer();

  std::string addr() const { return ln_->addr(); }
  // Waits until `n` connections have ended in all; false after the timeout.
  bool waitEnded(int n, Duration timeout);
  int ended();

 private:
  void serve(std::shared_ptr<net::TcpConn> c);

  std::shared_ptr<net::TcpListener> ln_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
  std::vector<std::thread> conns_;
};

}  // namespace quillon::testing
