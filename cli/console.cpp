/*
 * Writes timestamped log lines to standard error and framed status text to standard output. Both
 * go through writeAll, which resumes after partial or interrupted writes and drops the rest on any
 * other error.
 */
#include "cli/console.h"

#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace quillon::cli {
namespace {

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void stdLog(const std::string& text) {
  writeAll(STDERR_FILENO, logTimestamp(WallClock::now()) + text + "\n");
}

int CoreCallbackHandlerStruct::Log(const std::string& line) {
  stdLog(line);
  return 0;
}

int CoreCallbackHandlerStruct::OnEmitStatus(int, const std::string& text) {
  writeAll(STDOUT_FILENO, "status\n" + text + "\nstatus\n");
  return 0;
}

}  // namespace quillon::cli
