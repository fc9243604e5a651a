#include "core/app/app.h"

namespace quillon {

// A slot's run loop keeps one session with its peer up until the slot's
// context ends. Sessions are not part of this build yet, so a slot holds its
// place in the run (its task counted, its stagger kept) and ends with it.
void App::runLoop(Config& slot, const Context& slotCtx) {
  debug("{}: sessions are not part of this build; the slot waits for the stop", slot.channelName);
  slotCtx.wait();
}

}  // namespace quillon
