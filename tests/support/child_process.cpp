/*
 * Forks and execs a program with stdout and stderr on two pipes, and runs a reader thread that
 * appends what arrives to out_ and err_ under mu_ and notifies grew_. wait() reaps the child by
 * polling waitpid, then gives the reader up to a second to reach the end of both pipes.
 * waitForStderr() and the accessors read the same buffers under the same lock. A third pipe,
 * stopFd_, lets the destructor wake the reader out of poll and join it.
 */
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
  // O_CLOEXEC keeps these ends out of the exec'd program; the copies dup2 makes on 1 and 2 do not
  // carry the flag, so only those survive exec.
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
    // A forked child inherits the calling thread's blocked-signal mask and exec keeps it; clearing
    // it lets signal() reach the program.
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
    // execv takes argv[0] as a path with no PATH search; if it fails the child exits with 127,
    // which wait() then reports.
    execv(args[0], args.data());
    _exit(127);
  }
  // With the parent's write ends closed, read() returns 0 once the child side closes them, which
  // is how readOutput retires a pipe.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (pipe2(stopFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  reader_ = std::thread([this] { readOutput(); });
}

ChildProcess::~ChildProcess() {
  // code_ is set only by wait(); a child never reaped there is killed and reaped here.
  if (!code_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The byte makes stopFd_[0] readable, ending the reader's poll even while another process still
  // holds the output pipes.
  if (write(stopFd_[1], "x", 1) < 0) {
    // The reader also ends when the pipes close; nothing else to do.
  }
  reader_.join();
  for (int fd : {outFd_, errFd_, stopFd_[0], stopFd_[1]}) close(fd);
}

void ChildProcess::signal(int sig) {
  kill(pid_, sig);
}

void ChildProcess::readOutput() {
  pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {stopFd_[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    // No timeout, so the loop wakes only for data, a pipe's end or the stop byte; a failed poll is
    // simply retried.
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) break;
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Zero is end of file and a negative value an error; either retires this pipe, and the loop
      // ends once both are retired.
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips it from now on
        open--;
        continue;
      }
      std::lock_guard lk(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      grew_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  // Set both at the end of output and on the stop byte, so a waiter in wait() is released either
  // way.
  drained_ = true;
  grew_.notify_all();
}

std::optional<int> ChildProcess::wait(Duration timeout) {
  auto deadline = SteadyClock::now() + timeout;
  while (!code_) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exit code, or 128 plus the signal number: SIGKILL gives 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // On timeout code_ stays unset and the child keeps running, so the destructor kills it.
    if (SteadyClock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  // Let the reader take what the child wrote last (a grandchild that keeps
  // the pipes open is not waited for).
  std::unique_lock lk(mu_);
  grew_.wait_for(lk, 1s, [this] { return drained_; });
  return code_;
}

bool ChildProcess::waitForStderr(const std::string& text, Duration timeout) {
  std::unique_lock lk(mu_);
  size_t from = 0;  // text cannot start before this in what was searched already
  return grew_.wait_for(lk, timeout, [&] {
    if (err_.find(text, from) != std::string::npos) return true;
    // After a miss the next search starts where a match could still straddle the old end: with
    // err_ "abcde" and text "def", from becomes 3, so when "f" arrives "def" is found at 3.
    from = err_.size() >= text.size() ? err_.size() - text.size() + 1 : 0;
    return false;
  });
}

// A copy taken under mu_, so the reader can keep appending while the caller uses it.
std::string ChildProcess::out() {
  std::lock_guard lk(mu_);
  return out_;
}
std::string ChildProcess::err() {
  std::lock_guard lk(mu_);
  return err_;
}

}  // namespace quillon::testing
