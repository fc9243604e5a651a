// WaitGroup: counts running tasks so that an owner can wait for all of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace quillon {

class WaitGroup {
 public:
  void add(int64_t n = 1);
  void done() { add(-1); }
  // Blocks until the count is zero.
  void wait();
  // Like wait(), giving up after d; true if the count reached zero.
  bool waitFor(Duration d);
  int64_t count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

}  // namespace quillon
