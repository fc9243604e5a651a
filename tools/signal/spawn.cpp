/*
 * Launches the signal server with posix_spawn on a loopback port the OS picks, with the child's
 * standard output piped back to the parent. start reads the child's first line, which must be
 * "listening on <addr>", and keeps that address for url(). stop() and the destructor send SIGTERM
 * and reap the child.
 */
#include "tools/signal/spawn.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace quillon::sigserver {

namespace {

// Reads the first line the child writes, waiting at most 10 s.
Error readFirstLine(int fd, std::string* line) {
  // The deadline is checked only between 100 ms polls, so a silent child is given up on after
  // about 10 s plus one poll.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char c;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // A timeout, or a poll interrupted by a signal, just goes back to the deadline check.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, &c, 1);
    // End of file or a read error means the pipe's writer is gone before a full line came.
    if (n <= 0) return newError("quillon-signal exited before it listened");
    if (c == '\n') return {};
    *line += c;
  }
  return newError("quillon-signal did not start listening within 10 s");
}

}  // namespace

Error SignalProcess::start(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env,
                           std::unique_ptr<SignalProcess>* out) {
  // Port 0 lets the OS choose a free port, so the real address is learned only from the child's
  // first line.
  std::vector<std::string> argStore = {binary, "-addr", "127.0.0.1:0"};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(env.begin(), env.end());
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return errorf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns the error number instead of setting errno.
    return errorf("start {}: {}", binary, std::strerror(rc));
  }
  std::string line;
  Error err = readFirstLine(fds[0], &line);
  ::close(fds[0]);
  const std::string prefix = "listening on ";
  if (!err && line.rfind(prefix, 0) != 0) err = errorf("unexpected first line {}", line);
  if (err) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return err;
  }
  out->reset(new SignalProcess(pid, line.substr(prefix.size())));
  return {};
}

int SignalProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Later calls, including the destructor's, then return -1 without signalling.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SignalProcess::~SignalProcess() {
  stop();
}

}  // namespace quillon::sigserver
