/*
 * Keeps each Event's fired flag and waiter list behind one mutex; fire() takes the list out and
 * notifies outside the lock, while wait(), waitFor() and onFire() subscribe their own waiter
 * kinds. A waiter subscribed after the fire is notified at once in the subscribing task.
 */
#include "base/event.h"

#include <atomic>
#include <condition_variable>
#include <utility>

namespace quillon {
namespace {

class BlockingWaiter final : public Waiter {
 public:
  void notify() override {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Runs fn at most once, either on notify() or never once disarmed. Whichever
// of the two wins the flag also releases fn, so that what it captured does
// not live on in a handle the owner keeps.
class CallbackWaiter final : public Waiter {
 public:
  explicit CallbackWaiter(std::function<void()> fn) : fn_(std::move(fn)) {}
  void notify() override {
    // The exchange lets only the first notify, or a disarm, claim fn; fn is moved out so its
    // captures are released after it runs.
    if (done_.exchange(true)) return;
    auto fn = std::move(fn_);
    fn();
  }
  bool disarm() {
    if (done_.exchange(true)) return false;
    fn_ = nullptr;
    return true;
  }

 private:
  std::function<void()> fn_;
  std::atomic<bool> done_{false};
};

}  // namespace

Event::Event() : s_(std::make_shared<State>()) {}

bool Event::fire() {
  std::vector<std::shared_ptr<Waiter>> ws;
  {
    std::lock_guard lk(s_->mu);
    if (s_->fired) return false;
    s_->fired = true;
    // take() empties the list, so each waiter is notified at most once by this fire.
    ws = s_->waiters.take();
  }
  notifyAll(ws);
  return true;
}

bool Event::fired() const {
  std::lock_guard lk(s_->mu);
  return s_->fired;
}

void Event::wait() const {
  auto w = std::make_shared<BlockingWaiter>();
  subscribe(w);
  std::unique_lock lk(w->mu_);
  w->cv_.wait(lk, [&] { return w->woken_; });
}

bool Event::waitFor(Duration d) const {
  auto w = std::make_shared<BlockingWaiter>();
  subscribe(w);
  bool ok;
  {
    std::unique_lock lk(w->mu_);
    ok = w->cv_.wait_until(lk, deadlineAfter(d), [&] { return w->woken_; });
  }
  // On timeout the waiter is removed so the list does not keep it until a fire that may never
  // come.
  if (!ok) unsubscribe(w.get());
  return ok;
}

void Event::subscribe(const std::shared_ptr<Waiter>& w) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->fired) {
      s_->waiters.add(w);
      return;
    }
  }
  w->notify();
}

void Event::unsubscribe(const Waiter* w) const {
  std::lock_guard lk(s_->mu);
  s_->waiters.remove(w);
}

Event::Callback Event::onFire(std::function<void()> fn) const {
  auto w = std::make_shared<CallbackWaiter>(std::move(fn));
  Callback cb;
  cb.state_ = s_;
  cb.waiter_ = w;
  subscribe(w);
  return cb;
}

bool Event::Callback::stop() {
  if (!waiter_) return false;
  // Clearing waiter_ makes a second stop() return false; if the event is gone there is no list to
  // remove from, and disarm() still reports whether fn was already claimed.
  auto w = std::static_pointer_cast<CallbackWaiter>(std::exchange(waiter_, nullptr));
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->waiters.remove(w.get());
  }
  return w->disarm();
}

}  // namespace quillon
