// The wake-up plumbing shared by Event, Chan and select.
//
// A source (an event, a channel) keeps a list of waiters and notifies each one
// when its state changes. Waiters are held by shared_ptr so that a source may
// notify them after releasing its own lock, even while the waiting side is
// unsubscribing and going away.
#pragma once

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace quillon {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Called when a source the waiter subscribed to may have changed. Must be
  // quick and must not block: it runs in the task that changed the source.
  virtual void notify() = 0;
};

// A list of waiters. Not synchronised: the owning source guards it.
class WaiterList {
 public:
  void add(std::shared_ptr<Waiter> w) { list_.push_back(std::move(w)); }
  void remove(const Waiter* w) {
    list_.erase(std::remove_if(list_.begin(), list_.end(),
                               [w](const std::shared_ptr<Waiter>& x) { return x.get() == w; }),
                list_.end());
  }
  bool empty() const { return list_.empty(); }
  // A copy to notify once the source's lock is released.
  std::vector<std::shared_ptr<Waiter>> snapshot() const { return list_; }
  std::vector<std::shared_ptr<Waiter>> take() { return std::exchange(list_, {}); }

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};

inline void notifyAll(const std::vector<std::shared_ptr<Waiter>>& ws) {
  for (auto& w : ws) w->notify();
}

}  // namespace quillon
