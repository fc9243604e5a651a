// Runs quillon-signal as a child process on a loopback port, for tests and
// benchmarks that need the real server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace quillon::sigserver {

class SignalProcess {
 public:
  // Starts `binary` with "-addr 127.0.0.1:0" and `args`, with `env` ("NAME=value")
  // added to this process's environment, and waits for it to listen.
  static Error start(const std::string& binary, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, std::unique_ptr<SignalProcess>* out);
  ~SignalProcess();
  SignalProcess(const SignalProcess&) = delete;
  SignalProcess& operator=(const SignalProcess&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://" + addr_; }
  // Sends SIGTERM and waits; returns the exit status (-1 if it did not exit normally).
  int stop();

 private:
  SignalProcess(pid_t pid, std::string addr) : pid_(pid), addr_(std::move(addr)) {}
  pid_t pid_;
  std::string addr_;
};

}  // namespace quillon::sigserver
