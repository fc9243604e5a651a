#include <algorithm>

#include "core/app/app.h"
#include "core/session/factory.h"
#include "net/prefix.h"
#include "rtc/ice/tcp_mux.h"
#include "rtc/ice/udp_mux.h"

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
    std::shared_ptr<rtc::ice::TcpMux> mux;
    if (Error err = rtc::ice::TcpMux::listen(*ICETCPPort, mux)) {
      warn("failed to start ICE-TCP mux listener on port {}: {}", *ICETCPPort, err);
    } else {
      std::lock_guard lk(mu);
      iceTCPMux = mux;
    }
  }
  if (ICEUDPPort) {
    std::shared_ptr<rtc::ice::UdpMux> mux;
    if (Error err = newICEUDPMux(*this, *ICEUDPPort, &mux)) {
      return errorf("ICE UDP port {}: {}", *ICEUDPPort, err);
    }
    log("ICE: all peer connections use UDP port {}", *ICEUDPPort);
    std::lock_guard lk(mu);
    iceUDPMux = mux;
  }

  if (Error err = startListeners(runCtx, slots)) {
    std::shared_ptr<rtc::ice::UdpMux> udp;
    {
      std::lock_guard lk(mu);
      udp = std::move(iceUDPMux);
    }
    if (udp) udp->close();
    return err;
  }

  if (PprofWebDebugPort) startDebugServer(*PprofWebDebugPort);
  return {};
}

void App::closeICEMuxes() {
  std::shared_ptr<rtc::ice::TcpMux> tcp;
  std::shared_ptr<rtc::ice::UdpMux> udp;
  {
    std::lock_guard lk(mu);
    tcp = std::move(iceTCPMux);
    udp = std::move(iceUDPMux);
  }
  if (tcp) tcp->close();
  if (udp) udp->close();
}

}  // namespace quillon
