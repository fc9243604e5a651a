#include "base/timer.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quillon {
namespace detail {
namespace {

// One thread that runs due calls in deadline order. It is never destroyed, so
// a timer may be touched during static destruction without harm.
class TimerThread {
 public:
  static TimerThread& get() {
    static TimerThread* t = new TimerThread();
    return *t;
  }

  uint64_t schedule(SteadyTime at, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    uint64_t id = ++nextID_;
    auto it = queue_.emplace(at, Entry{id, std::move(fn)});
    index_.emplace(id, it);
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  bool cancel(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  using Queue = std::multimap<SteadyTime, Entry>;

  TimerThread() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be cancelled and freed while the thread waits,
      // and the wait reads its deadline again on waking.
      const SteadyTime due = first->first;
      if (due > SteadyClock::now()) {
        cv_.wait_until(lk, due);
        continue;
      }
      auto fn = std::move(first->second.fn);
      index_.erase(first->second.id);
      queue_.erase(first);
      lk.unlock();
      fn();
      // Whatever fn captured goes away before the lock is taken again: a
      // capture's destructor may schedule or cancel a timer.
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Queue queue_;
  std::map<uint64_t, Queue::iterator> index_;
  uint64_t nextID_ = 0;
};

}  // namespace

uint64_t scheduleTimer(SteadyTime at, std::function<void()> fn) {
  return TimerThread::get().schedule(at, std::move(fn));
}

bool cancelTimer(uint64_t id) {
  return TimerThread::get().cancel(id);
}

}  // namespace detail

Timer::Timer(Duration d) {
  reset(d);
}

Timer::~Timer() {
  stop();
}

bool Timer::stop() {
  return id_ != 0 && detail::cancelTimer(std::exchange(id_, 0));
}

void Timer::reset(Duration d) {
  stop();
  ev_ = Event();
  if (d <= Duration::zero()) {
    ev_.fire();
    return;
  }
  Event ev = ev_;
  id_ = detail::scheduleTimer(deadlineAfter(d), [ev]() mutable { ev.fire(); });
}

Ticker::Ticker(Duration period) : state_(std::make_shared<State>(period)) {
  if (period <= Duration::zero()) {
    // A tick every 0 ns would keep the shared timer thread busy for ever.
    std::fputs("Ticker: non-positive period\n", stderr);
    std::abort();
  }
  // arm() stores the timer id; a short period can make the first tick (which
  // re-arms and stores its own id) run before the call returns.
  std::lock_guard lk(state_->mu);
  arm(state_, deadlineAfter(period));
}

Ticker::~Ticker() {
  stop();
}

void Ticker::arm(const std::shared_ptr<State>& s, SteadyTime at) {
  std::weak_ptr<State> weak = s;
  s->id = detail::scheduleTimer(at, [weak, at] {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lk(st->mu);
    if (st->stopped) return;
    st->ch.trySend(SteadyClock::now());
    // The next tick on the original grid that is still ahead: ticks missed
    // while the thread was late are dropped, not delivered in a burst.
    auto next = addSaturating(at, st->period);
    auto now = SteadyClock::now();
    if (next <= now)
      next = addSaturating(next, (now - next) / st->period * st->period + st->period);
    arm(st, next);
  });
}

void Ticker::stop() {
  std::lock_guard lk(state_->mu);
  if (state_->stopped) return;
  state_->stopped = true;
  detail::cancelTimer(state_->id);
}

}  // namespace quillon
