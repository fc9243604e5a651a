// A CoreCallback that keeps the log lines for the test to look at.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/app/core_callback.h"

namespace quillon::testing {

class LogSink final : public CoreCallback {
 public:
  int Log(const std::string& line) override {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    return 0;
  }
  int OnEmitStatus(int, const std::string&) override { return 0; }
  int Shutdown() override { return 0; }
  int Startup() override { return 0; }

  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(const std::string& line) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quillon::testing
