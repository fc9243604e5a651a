// Tasks are plain threads that block; these helpers start them.
#pragma once

#include <functional>
#include <thread>
#include <utility>

#include "base/waitgroup.h"

namespace quillon {

// Starts fn on a task of its own.
template <class F>
void spawn(F&& fn) {
  std::thread(std::forward<F>(fn)).detach();
}

// Starts fn on a task of its own, counted in wg from before it starts until
// after it ends. fn, with everything it captured, is destroyed before the
// count drops, so a waiter that returns from wg.wait() may free what those
// captures refer to.
template <class F>
void spawn(WaitGroup& wg, F&& fn) {
  wg.add(1);
  std::thread([&wg, f = std::forward<F>(fn)]() mutable {
    {
      auto run = std::move(f);
      run();
    }
    wg.done();
  }).detach();
}

}  // namespace quillon
