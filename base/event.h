// Event: a one-shot signal. Copies share the same state; firing is idempotent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/waiter.h"

namespace quillon {

class Event {
 public:
  Event();

  // Fires the event; returns false if it had already fired.
  bool fire();
  bool fired() const;
  // Blocks until the event fires.
  void wait() const;
  // Blocks until the event fires or the time runs out; true if it fired.
  bool waitFor(Duration d) const;

  // Runs fn once when the event fires (at once, in this task, if it already
  // has). fn runs in the task that fires the event, so it must not block.
  // The returned handle's stop() prevents a call that has not happened yet.
  class Callback;
  Callback onFire(std::function<void()> fn) const;

  // For select: subscribe a waiter to be notified when the event fires.
  void subscribe(const std::shared_ptr<Waiter>& w) const;
  void unsubscribe(const Waiter* w) const;

  friend bool operator==(const Event& a, const Event& b) { return a.s_ == b.s_; }

 private:
  struct State {
    mutable std::mutex mu;
    bool fired = false;
    WaiterList waiters;
  };
  std::shared_ptr<State> s_;
};

class Event::Callback {
 public:
  Callback() = default;
  // True if this call prevented fn from running.
  bool stop();

 private:
  friend class Event;
  std::weak_ptr<Event::State> state_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace quillon
