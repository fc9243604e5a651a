// Runs a program as a child process with its output captured, for tests that
// drive the built binaries. A reader task drains both pipes all the time, so a
// chatty child never blocks on a full pipe while the test is busy elsewhere.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace quillon::testing {

class ChildProcess {
 public:
  // Starts argv[0] with the given arguments. `env` entries are set (a null
  // value unsets); the rest of the environment is inherited.
  ChildProcess(std::vector<std::string> argv,
               std::map<std::string, std::optional<std::string>> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig);
  // Waits for the exit and returns the exit code (128 + signal when killed),
  // or nullopt after the timeout (the child is then killed).
  std::optional<int> wait(Duration timeout);
  // Waits until standard error contains the text; false after the timeout.
  bool waitForStderr(const std::string& text, Duration timeout);

  std::string out();
  std::string err();

 private:
  void readOutput();

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  int stopFd_[2] = {-1, -1};  // written to end the reader
  std::optional<int> code_;

  std::mutex mu_;  // guards out_, err_ and drained_
  std::condition_variable grew_;
  std::string out_, err_;
  bool drained_ = false;  // both pipes reached their end
  std::thread reader_;
};

}  // namespace quillon::testing
