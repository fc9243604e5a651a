// Reading the command line into the App.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/app/app.h"

namespace quillon::cli {

// What the front end needs beyond the App's own settings.
struct FrontEndOptions {
  std::string statsAddr;  // -stats: where the statistics are served, if set
};

// Parses args (args[0] is the program path as invoked) into app. Returns an
// exit code when the process must end now (version, help, errors), nullopt to
// go on. `out` takes the version and error lines, `err` the usage summary.
std::optional<int> getConfigs(App& app, const std::vector<std::string>& args, FrontEndOptions* fe,
                              std::ostream& out, std::ostream& err);

}  // namespace quillon::cli
