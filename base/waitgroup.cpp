/*
 * Guards a counter with a mutex; add wakes every waiter when the count reaches zero and aborts if
 * it goes negative, and wait and waitFor block until it is zero.
 */
#include "base/waitgroup.h"

#include <cstdio>
#include <cstdlib>

namespace quillon {

void WaitGroup::add(int64_t n) {
  std::lock_guard lk(mu_);
  n_ += n;
  if (n_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (n_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ == 0; });
}

bool WaitGroup::waitFor(Duration d) {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadlineAfter(d), [&] { return n_ == 0; });
}

int64_t WaitGroup::count() const {
  std::lock_guard lk(mu_);
  return n_;
}

}  // namespace quillon
