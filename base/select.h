// select: waits for the first of several things to happen.
//
//   std::optional<Signal> answer;
//   Timer timer(60s);
//   switch (select(ctx, recvInto(answers, answer), timer)) {
//     case 0: ... the context ended
//     case 1: ... *answer holds the value (nullopt: the channel was closed)
//     case 2: ... time is up
//   }
//
// Cases are Events, Contexts, Timers and channel receives. When several are
// ready at once the first in argument order wins. Waiting never polls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/chan.h"
#include "base/context.h"
#include "base/event.h"
#include "base/timer.h"

namespace quillon {

// A receive case: on success `out` holds the value, or nullopt when the
// channel was closed and drained.
template <class T>
struct RecvCase {
  Chan<T> ch;
  std::optional<T>& out;

  bool poll() {
    bool closed = false;
    out = ch.tryRecv(&closed);
    return out.has_value() || closed;
  }
  void subscribe(const std::shared_ptr<Waiter>& w) const { ch.subscribe(w); }
  void unsubscribe(const Waiter* w) const { ch.unsubscribe(w); }
};

template <class T>
RecvCase<T> recvInto(const Chan<T>& ch, std::optional<T>& out) {
  return RecvCase<T>{ch, out};
}

namespace detail {

struct EventCase {
  Event ev;
  bool poll() const { return ev.fired(); }
  void subscribe(const std::shared_ptr<Waiter>& w) const { ev.subscribe(w); }
  void unsubscribe(const Waiter* w) const { ev.unsubscribe(w); }
};

inline EventCase toCase(const Event& e) {
  return {e};
}
inline EventCase toCase(const Context& c) {
  return {c.done()};
}
inline EventCase toCase(const Timer& t) {
  return {t.event()};
}
template <class T>
RecvCase<T> toCase(RecvCase<T> r) {
  return r;
}

class SelectWaiter final : public Waiter {
 public:
  void notify() override {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_one();
  }
  void sleep() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return woken; });
    woken = false;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};

template <class Tuple, size_t... I>
size_t pollCases(Tuple& cases, std::index_sequence<I...>) {
  size_t hit = sizeof...(I);
  ((hit == sizeof...(I) && std::get<I>(cases).poll() ? (hit = I, true) : false), ...);
  return hit;
}

}  // namespace detail

template <class... C>
size_t select(C&&... args) {
  auto cases = std::make_tuple(detail::toCase(std::forward<C>(args))...);
  constexpr size_t n = sizeof...(C);
  auto idx = std::make_index_sequence<n>{};
  size_t hit = detail::pollCases(cases, idx);
  if (hit < n) return hit;
  auto w = std::make_shared<detail::SelectWaiter>();
  std::apply([&](auto&... c) { (c.subscribe(w), ...); }, cases);
  for (;;) {
    hit = detail::pollCases(cases, idx);
    if (hit < n) break;
    w->sleep();
  }
  std::apply([&](auto&... c) { (c.unsubscribe(w.get()), ...); }, cases);
  return hit;
}

}  // namespace quillon
