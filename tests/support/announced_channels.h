// Collects the data channels a peer announces, for tests that wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/datachannel/data_channel.h"

namespace quillon::rtc {

class AnnouncedChannels {
 public:
  // The callback to hand to the stack.
  std::function<void(std::shared_ptr<DataChannel>)> callback() {
    return [this](std::shared_ptr<DataChannel> ch) {
      std::lock_guard lk(mu_);
      list_.push_back(std::move(ch));
      cv_.notify_all();
    };
  }
  // The channel with this label, waiting up to 20 s for it; null if none came.
  std::shared_ptr<DataChannel> wait(const std::string& label) {
    std::unique_lock lk(mu_);
    std::shared_ptr<DataChannel> found;
    cv_.wait_for(lk, std::chrono::seconds(20), [&] {
      for (auto& c : list_) {
        if (c->label() == label) found = c;
      }
      return found != nullptr;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<DataChannel>> list_;
};

}  // namespace quillon::rtc
