/*
 * Backs each Context with a shared ContextState: a child holds its parent strongly, a parent
 * tracks children through weak pointers, and cancel() records err and cause once, stops any
 * deadline timer, unlinks from the parent, cancels the subtree and fires done. withDeadline adds a
 * timer that cancels through a weak pointer.
 */
#include "base/context.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/timer.h"

namespace quillon {

const Error errCanceled = newError("context canceled");
const Error errDeadlineExceeded = newError("context deadline exceeded");

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  Event done;
  Error err;
  Error cause;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<ContextState> parent;
  std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children;
  uint64_t timerID = 0;

  // The parent field keeps the parent alive, so locking its mutex here is valid.
  ~ContextState() {
    if (timerID) cancelTimer(timerID);
    if (parent) {
      std::lock_guard lk(parent->mu);
      parent->children.erase(this);
    }
  }

  void cancel(const Error& why, const Error& causeErr, bool detach) {
    std::vector<std::shared_ptr<ContextState>> kids;
    uint64_t timer = 0;
    {
      std::lock_guard lk(mu);
      // The first cancellation wins; later calls, including the timer's, keep the original err and
      // cause.
      if (err) return;
      err = why;
      cause = causeErr ? causeErr : why;
      for (auto& [_, w] : children) {
        if (auto c = w.lock()) kids.push_back(std::move(c));
      }
      children.clear();
      // Taken under the lock so only one caller ends up cancelling the timer, which happens after
      // the lock is released.
      timer = std::exchange(timerID, 0);
    }
    if (timer) cancelTimer(timer);
    // Children are cancelled with detach false because this context has already cleared its own
    // children map.
    if (detach && parent) {
      std::lock_guard lk(parent->mu);
      parent->children.erase(this);
    }
    // The subtree ends before this context's event fires, so a task woken by
    // it finds every descendant cancelled too.
    for (auto& c : kids) c->cancel(why, cause, false);
    done.fire();
  }
};

}  // namespace detail

using detail::ContextState;

Context Context::background() {
  // Never destroyed: tasks still running while the process exits may derive
  // contexts from it after static destructors have run.
  static const auto* root = new std::shared_ptr<ContextState>(std::make_shared<ContextState>());
  return Context(*root);
}

Event Context::done() const {
  return s_->done;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Error Context::cause() const {
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

size_t Context::childCount() const {
  std::lock_guard lk(s_->mu);
  return s_->children.size();
}

std::optional<SteadyTime> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

void CancelFunc::operator()(const Error& cause) const {
  if (s_) s_->cancel(errCanceled, cause, true);
}

WithCancel withCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  Error perr, pcause;
  {
    std::lock_guard lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
    perr = parent.s_->err;
    pcause = parent.s_->cause;
    // A parent that is already cancelled does not link the child; the child is cancelled at once
    // with the parent's err and cause.
    if (!perr) parent.s_->children.emplace(s.get(), s);
  }
  if (perr) s->cancel(perr, pcause, false);
  return WithCancel{Context(s), CancelFunc(s)};
}

WithCancel withDeadline(const Context& parent, SteadyTime at) {
  auto wc = withCancel(parent);
  auto& s = wc.ctx.s_;
  {
    std::lock_guard lk(s->mu);
    // An inherited deadline at or before at already applies, so no timer is scheduled.
    if (s->err || (s->deadline && *s->deadline <= at)) return wc;
    s->deadline = at;
  }
  if (at <= SteadyClock::now()) {
    s->cancel(errDeadlineExceeded, Error(), true);
    return wc;
  }
  std::weak_ptr<ContextState> weak = s;
  // The timer holds only a weak pointer, so a pending deadline does not keep the context alive.
  uint64_t id = detail::scheduleTimer(at, [weak] {
    if (auto st = weak.lock()) st->cancel(errDeadlineExceeded, Error(), true);
  });
  std::lock_guard lk(s->mu);
  // The context may have been cancelled while the timer was being scheduled; then the id is
  // cancelled instead of stored.
  if (s->err) {
    detail::cancelTimer(id);
  } else {
    s->timerID = id;
  }
  return wc;
}

WithCancel withTimeout(const Context& parent, Duration d) {
  return withDeadline(parent, deadlineAfter(d));
}

Event::Callback afterFunc(const Context& ctx, std::function<void()> fn) {
  return ctx.done().onFire(std::move(fn));
}

}  // namespace quillon
