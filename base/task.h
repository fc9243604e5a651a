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
// after it ends.
template <class F>
void spawn(WaitGroup& wg, F&& fn) {
  wg.add(1);
  std::thread([&wg, f = std::forward<F>(fn)]() mutable {
    f();
    wg.done();
  }).detach();
}

}  // namespace quillon
