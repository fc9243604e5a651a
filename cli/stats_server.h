// The statistics endpoint: the App's snapshot as JSON on /stats.
#pragma once

#include <functional>
#include <string>

#include "core/app/app.h"

namespace quillon::cli {

// Serves /stats on addr (host:port) and returns the operation that closes
// the server. When addr cannot be opened the failure is logged and the
// returned operation does nothing.
std::function<void()> serveStats(App& app, const std::string& addr);

}  // namespace quillon::cli
