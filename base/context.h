// Context: a tree of cancellation scopes.
//
// Every long-running task holds a Context. Cancelling a context cancels all of
// its descendants; a context may also carry a deadline, after which it
// cancels itself. A context records why it ended: err() is errCanceled or
// errDeadlineExceeded, cause() is the error passed to the cancel call (or
// err() when none was given); children inherit their parent's err and cause.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"

namespace quillon {

extern const Error errCanceled;          // "context canceled"
extern const Error errDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}
class Context;
struct WithCancel;
WithCancel withCancel(const Context& parent);
WithCancel withDeadline(const Context& parent, SteadyTime at);

class Context {
 public:
  // The root of every tree: never cancelled, no deadline.
  static Context background();

  // Fires when the context is cancelled.
  Event done() const;
  bool isDone() const { return static_cast<bool>(err()); }
  Error err() const;
  Error cause() const;
  std::optional<SteadyTime> deadline() const;

  // Blocks until the context is cancelled.
  void wait() const { done().wait(); }

  // How many child contexts are linked to this one. A child unlinks itself
  // when it is cancelled or destroyed, so a long-lived context does not grow
  // with the short-lived work under it.
  size_t childCount() const;

 private:
  friend WithCancel withCancel(const Context&);
  friend WithCancel withDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

// Cancels its context (and every descendant). Calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const { (*this)(Error()); }
  void operator()(const Error& cause) const;
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend WithCancel withCancel(const Context&);
  friend WithCancel withDeadline(const Context&, SteadyTime);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
};

struct WithCancel {
  Context ctx;
  CancelFunc cancel;
};

WithCancel withCancel(const Context& parent);
// The deadline is the earlier of `at` and the parent's.
WithCancel withDeadline(const Context& parent, SteadyTime at);
WithCancel withTimeout(const Context& parent, Duration d);

// Runs fn once the context is cancelled (in the cancelling task, so fn must
// not block); stop() on the result prevents a call that has not happened.
Event::Callback afterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace quillon
