// The console side of the program: the standard logger and the console
// implementation of CoreCallback.
#pragma once

#include <string>

#include "core/app/core_callback.h"

namespace quillon::cli {

// Writes "2006/01/02 15:04:05 " (local time), the text and a newline to
// standard error in one write, so lines from different tasks never mix.
void stdLog(const std::string& text);

class CoreCallbackHandlerStruct final : public CoreCallback {
 public:
  int Log(const std::string& line) override;
  // Writes "status", the text and "status" as three lines to standard output.
  int OnEmitStatus(int code, const std::string& text) override;
  int Shutdown() override { return 0; }
  int Startup() override { return 0; }
};

}  // namespace quillon::cli
