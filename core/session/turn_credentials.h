// The TURN credentials a new session of a slot uses.
#pragma once

#include <optional>

#include "core/session/factory.h"

namespace quillon {

struct Config;

// The slot's current fetched credentials if they have not expired. Nothing
// fetches credentials yet, so there are none and sessions use the static
// TURN settings alone.
std::optional<turnCreds> turnCredsFor(App& a, const Config& slot);

}  // namespace quillon
