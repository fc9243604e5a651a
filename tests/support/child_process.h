// Runs a program as a child process with its output captured, for tests that
// drive the built binaries.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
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
  void pump(Duration timeout);

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  std::optional<int> code_;
};

}  // namespace quillon::testing
