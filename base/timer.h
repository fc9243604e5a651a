// Timers on one shared timer thread.
//
// Timer fires an Event once after a duration; Ticker puts the current time
// into a channel of capacity 1 at a fixed period, dropping ticks that find it
// full (a slow reader sees one pending tick, never a backlog).
#pragma once

#include <functional>
#include <memory>

#include "base/chan.h"
#include "base/clock.h"
#include "base/event.h"

namespace quillon {

namespace detail {
// Runs fn on the timer thread at time `at`; returns an id for cancelTimer.
uint64_t scheduleTimer(SteadyTime at, std::function<void()> fn);
// True if the call was removed before it ran.
bool cancelTimer(uint64_t id);
}  // namespace detail

class Timer {
 public:
  explicit Timer(Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The event that fires when the time is up.
  const Event& event() const { return ev_; }
  bool fired() const { return ev_.fired(); }
  // Stops the timer; true if that prevented it from firing.
  bool stop();
  // Stops the timer and arms it afresh with a new event.
  void reset(Duration d);

 private:
  Event ev_;
  uint64_t id_ = 0;
};

class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  Chan<SteadyTime>& chan() { return state_->ch; }
  void stop();

 private:
  struct State {
    explicit State(Duration p) : period(p), ch(1) {}
    Duration period;
    Chan<SteadyTime> ch;
    std::mutex mu;
    uint64_t id = 0;
    bool stopped = false;
  };
  static void arm(const std::shared_ptr<State>& s, SteadyTime at);
  std::shared_ptr<State> state_;
};

}  // namespace quillon
