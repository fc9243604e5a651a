// Sending a session's signals and a slot's reset signal, with retries.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/app/config.h"
#include "core/signaling/signal.h"

namespace quillon {

// Sends one signal of the session `sessionID` of `slot`: stamps it (V 2 and the
// session id, left in *sig), then posts it until it is accepted, the token is
// refused or ctx ends.
Error sendSignalCtx(Config& slot, const std::string& sessionID, const Context& ctx, Signal* sig);

// Tells the slot's peer, with a few attempts, that this side has no session
// `sessionID` (empty: none at all). Gives up silently.
void sendReset(Config& slot, const Context& ctx, const std::string& sessionID);

}  // namespace quillon
