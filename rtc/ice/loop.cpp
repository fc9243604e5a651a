#include "rtc/ice/loop.h"

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace quillon::rtc {

asio::io_context& eventLoop() {
  // Never destroyed: handlers may still be queued while static objects of
  // the process go away.
  static asio::io_context* ctx = [] {
    auto* c = new asio::io_context(1);
    std::thread([c] {
      auto guard = asio::make_work_guard(*c);
      c->run();
    }).detach();
    return c;
  }();
  return *ctx;
}

}  // namespace quillon::rtc
