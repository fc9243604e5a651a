// Building peer connections from the App's settings, and the two shared ICE
// services (the local-address filter and the shared UDP port) made at launch.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rtc/peer_connection/peer_connection.h"

namespace quillon {

class App;

// The STUN server used when the App was never given a STUN list.
inline constexpr const char* kDefaultSTUNURL = "stun:stun.l.google.com:19302";

// TURN credentials fetched for a slot; immutable once made.
struct turnCreds {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  WallTime expires{};
};

// Trims each entry, drops empty ones and puts "stun:" in front of entries
// without a stun:, stuns:, turn: or turns: scheme (case-sensitive).
std::vector<std::string> normalizeSTUNURLs(const std::vector<std::string>& urls);

// The filter of ICEExcludeIPs, or an empty filter when the list is empty.
Error iceIPFilter(const App& a, rtc::ice::AddressFilter* out);

// The shared ICE UDP mux on `port` over every usable local address.
Error newICEUDPMux(const App& a, uint16_t port, std::shared_ptr<rtc::ice::UdpMux>* out);

// The configuration a peer connection of this App gets: ICE servers (STUN,
// then static TURN or else the fetched credentials) and engine settings.
Error peerConnectionConfig(const App& a, const turnCreds* creds, rtc::PeerConnectionConfig* out);

// A peer connection with that configuration.
Error newPeerConnectionWith(const App& a, const turnCreds* creds,
                            std::shared_ptr<rtc::PeerConnection>* out);

}  // namespace quillon
