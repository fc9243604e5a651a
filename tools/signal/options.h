// The command line of quillon-signal: single-dash options in the same style
// as quillon's, with secrets also taken from the environment.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "tools/signal/signal_server.h"

namespace quillon::sigserver {

// Environment variables read when the matching option is not given.
inline constexpr const char* kEnvTokens = "QUILLON_SIGNAL_TOKEN";
inline constexpr const char* kEnvAdminToken = "QUILLON_SIGNAL_ADMIN_TOKEN";
inline constexpr const char* kEnvTurnSecret = "QUILLON_SIGNAL_TURN_SECRET";

// Fills *out from args (args[0] is the program path). Help and errors are
// written to err with the usage summary.
FlagSet::Result parseOptions(const std::vector<std::string>& args, std::ostream& err,
                             ServerOptions* out);

}  // namespace quillon::sigserver
