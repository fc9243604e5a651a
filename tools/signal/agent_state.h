// The control-plane document served at /agent/state: read from a file, reread
// when the file changes, with a long poll for the next version.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace quillon::sigserver {

struct AgentDoc {
  int64_t version = 0;
  std::string body;  // the file's JSON text
};

class AgentState {
 public:
  using Logger = std::function<void(const std::string&)>;
  AgentState(std::string path, Logger log);

  // Rereads the file if it changed since the last look. A file that cannot be
  // read or is not a document with an integer "version" is reported and the
  // previous document stays.
  void refresh();
  // The current document, if a valid one was ever read.
  std::optional<AgentDoc> current();
  // Waits up to `timeout` for a document whose version differs from `since`.
  std::optional<AgentDoc> waitChange(int64_t since, Duration timeout);
  void close();

 private:
  Error load(AgentDoc* out);

  std::string path_;
  Logger log_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<AgentDoc> doc_;
  std::string seen_ = "unseen";  // modification time, size and inode at the last look
  bool closed_ = false;
};

}  // namespace quillon::sigserver
