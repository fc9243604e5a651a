// The embedder's interface: where finished log lines and status changes go.
#pragma once

#include <string>

namespace quillon {

class CoreCallback {
 public:
  virtual ~CoreCallback() = default;
  // One finished log line, already prefixed by its level.
  virtual int Log(const std::string& line) = 0;
  // A change of the process's connection status: 1 "Connected", 2 "Disconnected".
  virtual int OnEmitStatus(int code, const std::string& text) = 0;
  // Part of the interface for embedders; the core never calls these.
  virtual int Shutdown() = 0;
  virtual int Startup() = 0;
};

}  // namespace quillon
