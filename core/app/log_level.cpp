/*
 * Maps LogLevel values to lowercase names and back. ParseLogLevel trims and lowercases its input
 * before matching, so " WARNING " yields Warn.
 */
#include "core/app/log_level.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quillon {

std::string toString(LogLevel l) {
  switch (l) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
    default:
      // Unset and any out-of-range value land here, so Unset prints as LogLevel(0).
      return fmt::format("LogLevel({})", static_cast<int>(l));
  }
}

std::pair<LogLevel, Error> ParseLogLevel(std::string_view text) {
  std::string s = toLower(trimSpace(text));
  // Blank or all-space input selects Info, the same default an unset level reads as.
  if (s.empty() || s == "info") return {LogLevel::Info, {}};
  if (s == "warn" || s == "warning") return {LogLevel::Warn, {}};
  if (s == "debug") return {LogLevel::Debug, {}};
  if (s == "error") return {LogLevel::Error, {}};
  // Unknown words return Unset with an error that quotes the original, untrimmed text.
  return {LogLevel::Unset,
          errorf("unknown log level {} (want error, warn, info or debug)", quote(text))};
}

}  // namespace quillon
