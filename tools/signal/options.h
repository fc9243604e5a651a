// The command line of quillon-signal: single-dash options in the same style
// as quillon's, with secrets also taken from the environment.
#pragma once

#include <string>

#include "base/error.h"
#include "tools/signal/signal_server.h"

namespace quillon::sigserver {

// Environment variables read when the matching option is not given.
inline constexpr const char* kEnvTokens = "QUILLON_SIGNAL_TOKEN";
inline constexpr const char* kEnvAdminToken = "QUILLON_SIGNAL_ADMIN_TOKEN";
inline constexpr const char* kEnvTurnSecret = "QUILLON_SIGNAL_TURN_SECRET";

// Fills *out from argv. *help is set for -h / -help. On a bad command line
// the error says what is wrong; the caller prints it with usage().
Error parseOptions(int argc, char** argv, ServerOptions* out, bool* help);
std::string usage(const std::string& program);

// Go-style durations: "25s", "1m30s", "500ms", "1.5h".
Error parseDuration(const std::string& s, Duration* out);

}  // namespace quillon::sigserver
