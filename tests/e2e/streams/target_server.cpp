/*
 * Accepts loopback connections on a background thread and serves each on its own thread. It counts
 * finished connections under mu_ and wakes waitEnded through cv_. Teardown closes the listener so
 * accept fails and the acceptor exits, then joins every connection thread.
 */
#include "tests/e2e/streams/target_server.h"

#include <cstring>
#include <stdexcept>

namespace quillon::testing {

TargetServer::TargetServer() {
  if (Error err = net::TcpListener::listen("127.0.0.1:0", &ln_)) {
    throw std::runtime_error(err.message());
  }
  acceptor_ = std::thread([this] {
    for (;;) {
      std::shared_ptr<net::TcpConn> c;
      if (ln_->accept(&c)) return;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  });
}

TargetServer::~TargetServer() {
  ln_->close();
  acceptor_.join();
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu_);
    // The threads are swapped out under the lock and joined outside it, since each serve thread
    // takes mu_ as it finishes.
    all.swap(conns_);
  }
  for (auto& t : all) t.join();
}

void TargetServer::serve(std::shared_ptr<net::TcpConn> c) {
  std::vector<uint8_t> buf(65536);
  bool first = true;
  for (;;) {
    auto [n, err] = c->read(buf);
    if (err) break;
    // Only the first read is checked; a CLOSE that arrives later or is split across reads gets
    // echoed.
    if (first && n >= 5 && std::memcmp(buf.data(), "CLOSE", 5) == 0) break;
    first = false;
    if (c->write({buf.data(), n}).err) break;
  }
  c->close();
  std::lock_guard lk(mu_);
  ended_++;
  cv_.notify_all();
}

bool TargetServer::waitEnded(int n, Duration timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return ended_ >= n; });
}

int TargetServer::ended() {
  std::lock_guard lk(mu_);
  return ended_;
}

}  // namespace quillon::testing
