// The configuration file: a JSON array of pair descriptions.
#pragma once

#include <string>

#include "base/error.h"
#include "core/app/app.h"

namespace quillon::cli {

// The signaling server used when none is given.
inline constexpr const char* kDefaultSignalingURL = "http://localhost:8080";

// Reads the file and adds `count` slots per entry to the app. Keys are matched
// without regard to case; unknown keys are ignored; a null entry is skipped
// with a warning on the standard logger.
Error loadConfigsFromFile(const std::string& path, int count, App& app);

}  // namespace quillon::cli
