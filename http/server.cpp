#include "http/server.h"

#include <sys/socket.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace quillon::http {

namespace {

// A task queue that starts a thread per waiting task up to a limit and lets
// threads that found nothing to do for a while end. The state is shared with
// the threads, so a thread may still be leaving when the queue is gone.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : s_(std::make_shared<State>()) { s_->max = max; }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(s_->mu);
    s_->queue.push_back(std::move(fn));
    if (s_->idle > 0) {
      s_->work.notify_one();
    } else if (s_->threads < s_->max) {
      ++s_->threads;
      std::thread([s = s_] { work(*s); }).detach();
    }
  }

  void shutdown() override {
    std::unique_lock lk(s_->mu);
    s_->shutdown = true;
    s_->work.notify_all();
    s_->ended.wait(lk, [&] { return s_->threads == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable work;
    std::condition_variable ended;
    std::deque<std::function<void()>> queue;
    size_t max = 0;
    size_t threads = 0;
    size_t idle = 0;
    bool shutdown = false;
  };

  static void work(State& s) {
    std::unique_lock lk(s.mu);
    for (;;) {
      if (s.queue.empty()) {
        ++s.idle;
        bool got = s.work.wait_for(lk, 30s, [&] { return !s.queue.empty() || s.shutdown; });
        --s.idle;
        if (!got || s.queue.empty()) break;
      }
      auto fn = std::move(s.queue.front());
      s.queue.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
    --s.threads;
    s.ended.notify_all();
  }

  std::shared_ptr<State> s_;
};

}  // namespace

// SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which lets
// a second server bind a port that is in use and silently share its traffic.
Server::Server() {
  srv_.set_socket_options([this](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listenFd_ = sock;
  });
  srv_.set_keep_alive_timeout(1);
}

Server::~Server() {
  close();
}

void Server::setMaxThreads(size_t n) {
  srv_.new_task_queue = [n] { return new GrowingPool(n); };
}

Error Server::bind(const std::string& host, int port) {
  std::string h = host.empty() ? "0.0.0.0" : host;
  int got = port == 0 ? srv_.bind_to_any_port(h) : (srv_.bind_to_port(h, port) ? port : -1);
  if (got < 0) {
    return errorf("listen tcp {}:{}: {}", h, port, std::strerror(errno ? errno : EADDRINUSE));
  }
  port_ = got;
  // The library listens with a backlog of 5, which overflows as soon as a few
  // hundred clients connect at once; listening again only raises the backlog.
  ::listen(listenFd_, SOMAXCONN);
  return {};
}

Error Server::serve() {
  serving_ = true;
  // A close() that came before serving began finds no running server to stop,
  // yet the listener is closed only by stopping one: stop it once it runs.
  std::thread stopper;
  if (closed_) stopper = std::thread([this] { stopWhenRunning(); });
  bool ok = srv_.listen_after_bind();
  returned_ = true;
  if (stopper.joinable()) stopper.join();
  if (!ok && !closed_) return newError("http server stopped unexpectedly");
  return {};
}

void Server::close() {
  if (closed_.exchange(true)) return;
  if (serving_) stopWhenRunning();
}

void Server::stopWhenRunning() {
  while (!returned_ && !srv_.is_running()) std::this_thread::sleep_for(1ms);
  srv_.stop();
}

Error splitHostPort(const std::string& addr, std::string* host, int* port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return errorf("address {}: missing port in address", addr);
  std::string h = addr.substr(0, colon);
  std::string p = addr.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return errorf("address {}: missing ']' in address", addr);
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return errorf("address {}: too many colons in address", addr);
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v < 0 || v > 65535) {
    return errorf("address {}: invalid port", addr);
  }
  *host = h;
  *port = v;
  return {};
}

}  // namespace quillon::http
