// Log levels: 1 error, 2 warn, 3 info, 4 debug; 0 is unset and reads as info.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quillon {

enum class LogLevel : int { Unset = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

// "error", "warn", "info", "debug", or "LogLevel(%d)" for any other value.
std::string toString(LogLevel l);

// Accepts "", "info", "warn", "warning", "debug" and "error" in any case and
// with surrounding blanks.
std::pair<LogLevel, Error> ParseLogLevel(std::string_view text);

}  // namespace quillon
