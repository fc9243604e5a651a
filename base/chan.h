// Chan<T>: a bounded queue shared between tasks.
//
// Puts never block: trySend() refuses a value when the queue is full or
// closed. Receivers block in recv(), or wait for a value beside other events
// with select() and a recvInto() case. Copies of a Chan share the queue.
#pragma once

#include <cassert>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/waiter.h"

namespace quillon {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : s_(std::make_shared<State>(capacity)) {
    assert(capacity > 0);
  }

  // Queues v unless the channel is full or closed; never blocks.
  bool trySend(T v) {
    std::vector<std::shared_ptr<Waiter>> ws;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed || s_->q.size() >= s_->cap) return false;
      s_->q.push_back(std::move(v));
      ws = s_->waiters.snapshot();
    }
    s_->cv.notify_one();
    notifyAll(ws);
    return true;
  }

  // Blocks for the next value; nullopt once the channel is closed and drained.
  std::optional<T> recv() {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->q.empty() || s_->closed; });
    return popLocked();
  }

  // The next value if one is queued. Sets *closed when the channel is closed
  // and drained.
  std::optional<T> tryRecv(bool* closed = nullptr) {
    std::lock_guard lk(s_->mu);
    if (closed) *closed = s_->q.empty() && s_->closed;
    return popLocked();
  }

  // Refuses further puts and wakes every receiver; queued values can still be read.
  void close() {
    std::vector<std::shared_ptr<Waiter>> ws;
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      ws = s_->waiters.snapshot();
    }
    s_->cv.notify_all();
    notifyAll(ws);
  }

  size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }
  size_t capacity() const { return s_->cap; }

  void subscribe(const std::shared_ptr<Waiter>& w) const {
    bool ready;
    {
      std::lock_guard lk(s_->mu);
      s_->waiters.add(w);
      ready = !s_->q.empty() || s_->closed;
    }
    if (ready) w->notify();
  }
  void unsubscribe(const Waiter* w) const {
    std::lock_guard lk(s_->mu);
    s_->waiters.remove(w);
  }

 private:
  struct State {
    explicit State(size_t c) : cap(c) {}
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    size_t cap;
    bool closed = false;
    WaiterList waiters;
  };

  std::optional<T> popLocked() {
    if (s_->q.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->q.front()));
    s_->q.pop_front();
    return v;
  }

  std::shared_ptr<State> s_;
};

}  // namespace quillon
