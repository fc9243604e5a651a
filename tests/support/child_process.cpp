#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quillon::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::optional<std::string>> env) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (auto& [k, v] : env) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  if (!code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(outFd_);
  close(errFd_);
}

void ChildProcess::signal(int sig) {
  kill(pid_, sig);
}

void ChildProcess::pump(Duration timeout) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (poll(fds, 2, ms) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; i++) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (!code_) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (SteadyClock::now() > deadline) return std::nullopt;
    pump(20ms);
  }
  // Drain what is left in the pipes.
  for (int i = 0; i < 50; i++) {
    size_t before = out_.size() + err_.size();
    pump(1ms);
    if (out_.size() + err_.size() == before) break;
  }
  return code_;
}

bool ChildProcess::waitForStderr(const std::string& text, Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (SteadyClock::now() > deadline) return false;
    pump(20ms);
  }
  return true;
}

std::string ChildProcess::out() {
  return out_;
}
std::string ChildProcess::err() {
  return err_;
}

}  // namespace quillon::testing
