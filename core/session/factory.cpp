/*
 * Turns App settings into peer connection configuration. peerConnectionConfig assembles ICE
 * servers and engine settings, replacing unset numbers with defaults. iceIPFilter builds the
 * exclude-list filter that both it and newICEUDPMux use, and newPeerConnectionWith configures and
 * creates a connection in one call.
 */
#include "core/session/factory.h"

#include "base/text.h"
#include "core/app/app.h"
#include "net/prefix.h"
#include "rtc/ice/udp_mux.h"

namespace quillon {

std::vector<std::string> normalizeSTUNURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& raw : urls) {
    std::string u(trimSpace(raw));
    if (u.empty()) continue;
    bool schemed = false;
    for (std::string_view scheme : {"stun:", "stuns:", "turn:", "turns:"}) {
      if (std::string_view(u).starts_with(scheme)) schemed = true;
    }
    // Example: " host:3478 " becomes "stun:host:3478", while "turn:host" is kept unchanged.
    out.push_back(schemed ? u : "stun:" + u);
  }
  return out;
}

Error iceIPFilter(const App& a, rtc::ice::AddressFilter* out) {
  *out = nullptr;
  // With an empty exclude list, *out stays null and no prefixes are parsed.
  if (a.ICEExcludeIPs.empty()) return {};
  auto [prefixes, err] = parsePrefixes(a.ICEExcludeIPs);
  if (err) return errorf("ice exclude list: {}", err);
  *out = [prefixes = std::move(prefixes)](const asio::ip::address& addr) {
    asio::ip::address ip = addr;
    // IPv4-mapped IPv6 addresses are unwrapped so that IPv4 prefixes in the list also match them.
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    }
    for (const auto& p : prefixes) {
      if (p.contains(ip)) return false;
    }
    return true;
  };
  return {};
}

Error newICEUDPMux(const App& a, uint16_t port, std::shared_ptr<rtc::ice::UdpMux>* out) {
  rtc::ice::AddressPolicy policy;
  policy.networkTypes = {rtc::ice::NetworkType::udp4, rtc::ice::NetworkType::udp6};
  if (Error err = iceIPFilter(a, &policy.filter)) return err;
  policy.includeLoopback = a.includeLoopbackICE;
  return rtc::ice::UdpMux::open(port, policy, *out);
}

Error peerConnectionConfig(const App& a, const turnCreds* creds, rtc::PeerConnectionConfig* out) {
  rtc::PeerConnectionConfig c;
  // A STUN list that is set but empty gives no STUN server. Only an unset list falls back to
  // kDefaultSTUNURL.
  std::vector<std::string> stun =
      normalizeSTUNURLs(a.STUNURLs ? *a.STUNURLs : std::vector<std::string>{kDefaultSTUNURL});
  if (!stun.empty()) c.iceServers.push_back({stun, "", ""});
  // Static TURN settings win over fetched credentials. With neither, no TURN server is added.
  if (!a.TurnURLs.empty()) {
    c.iceServers.push_back({a.TurnURLs, a.TurnUsername, a.TurnCredential});
  } else if (creds) {
    c.iceServers.push_back({creds->urls, creds->username, creds->credential});
  }

  c.networkTypes = rtc::ice::allNetworkTypes();
  c.tcpMux = a.iceTCPMux;
  c.udpMux = a.iceUDPMux;
  // For each tuning value below, zero or less means unset and takes the default shown, e.g.
  // SCTPMinCwnd 0 becomes 48000.
  c.sctp.rtoMax = a.SCTPRTOMax > Duration::zero()
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(a.SCTPRTOMax)
                      : std::chrono::milliseconds(1500);
  c.sctp.minCwnd = a.SCTPMinCwnd ? a.SCTPMinCwnd : 48000;
  c.sctp.fastRtxWnd = a.SCTPFastRtxWnd ? a.SCTPFastRtxWnd : 48000;
  c.sctp.cwndCAStep = a.SCTPCwndCAStep ? a.SCTPCwndCAStep : 14400;
  c.iceDisconnectedTimeout =
      a.ICEDisconnectedTimeout > Duration::zero() ? a.ICEDisconnectedTimeout : Duration(5s);
  c.iceFailedTimeout = a.ICEFailedTimeout > Duration::zero() ? a.ICEFailedTimeout : Duration(15s);
  c.iceKeepaliveInterval =
      a.ICEKeepaliveInterval > Duration::zero() ? a.ICEKeepaliveInterval : Duration(2s);
  // A malformed exclude list fails here and leaves *out untouched.
  if (Error err = iceIPFilter(a, &c.addressFilter)) return err;
  c.includeLoopback = a.includeLoopbackICE;
  *out = std::move(c);
  return {};
}

Error newPeerConnectionWith(const App& a, const turnCreds* creds,
                            std::shared_ptr<rtc::PeerConnection>* out) {
  rtc::PeerConnectionConfig c;
  if (Error err = peerConnectionConfig(a, creds, &c)) return err;
  return rtc::PeerConnection::create(std::move(c), out);
}

}  // namespace quillon
