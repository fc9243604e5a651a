#include <algorithm>

#include "core/app/app.h"
#include "net/prefix.h"

namespace quillon {

// The shared services of a run, in this order: the ICE exclude list, the
// egress policy of proxy targets, the ICE-TCP mux, the ICE UDP mux, the client
// listeners, the debug server. A failure of the first, second, fourth or fifth
// ends the launch; the ICE-TCP mux and the debug server are optional.
Error App::startServices(const Context& runCtx, const Configs& slots) {
  if (auto [_, err] = parsePrefixes(ICEExcludeIPs); err) {
    return errorf("ice exclude list: {}", err);
  }

  bool proxyTarget = std::any_of(slots.begin(), slots.end(), [](const auto& c) {
    return c->Mode == "host" && c->TargetTCPAddr == "proxy";
  });
  if (proxyTarget) {
    return errorf("proxy target: {}", newError("the egress proxy is not part of this build"));
  }

  if (ICETCPPort) {
    warn("failed to start ICE-TCP mux listener on port {}: {}", *ICETCPPort,
         "ICE-TCP is not part of this build");
  }
  if (ICEUDPPort) {
    return errorf("ICE UDP port {}: {}", *ICEUDPPort,
                  newError("the shared ICE UDP port is not part of this build"));
  }

  for (const auto& c : slots) {
    if (c->Mode == "client") {
      warn("{}: client listeners are not part of this build; {} is not opened", c->channelName,
           c->ListenTCPAddr);
    }
  }

  if (PprofWebDebugPort) startDebugServer(*PprofWebDebugPort);
  return {};
}

}  // namespace quillon
