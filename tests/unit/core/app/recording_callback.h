// A CoreCallback that keeps every log line with the time it arrived.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/app/core_callback.h"

namespace quillon {

class RecordingCallback final : public CoreCallback {
 public:
  struct Line {
    SteadyTime at;
    std::string text;
  };
  int Log(const std::string& line) override {
    std::lock_guard lk(mu_);
    lines_.push_back({SteadyClock::now(), line});
    return 0;
  }
  int OnEmitStatus(int, const std::string&) override { return 0; }
  int Shutdown() override { return 0; }
  int Startup() override { return 0; }

  std::vector<Line> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.text);
    return out;
  }
  // Lines that start with the given text.
  std::vector<Line> withPrefix(const std::string& prefix) {
    std::vector<Line> out;
    for (auto& l : lines()) {
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace quillon
