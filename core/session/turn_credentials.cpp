#include "core/session/turn_credentials.h"

namespace quillon {

std::optional<turnCreds> turnCredsFor(App&, const Config&) {
  return std::nullopt;
}

}  // namespace quillon
