/*
 * Naming helpers for slots: the suffixed slot id, the display name, and stripping the suffix back
 * off.
 */
#include "core/app/config.h"

#include <fmt/format.h>

namespace quillon {

std::string slotID(const std::string& base, int i) {
  return fmt::format("{}_t{:02d}", base, i);
}

std::string channelName(const std::string& mode, const std::string& clientID,
                        const std::string& peerID) {
  if (mode == "client") return clientID + "@" + peerID;
  return peerID + "@" + clientID;
}

std::string baseWireID(const std::string& id) {
  auto pos = id.rfind("_t");
  // Only exactly two characters after a trailing _t, not at the start, are stripped: in node_t01
  // pos is 4 and size is 8.
  if (pos == std::string::npos || pos == 0 || id.size() != pos + 4) return id;
  return id.substr(0, pos);
}

}  // namespace quillon
