// STUN and TURN server URLs (RFC 7064, RFC 7065).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillon::rtc::ice {

struct ServerUrl {
  std::string scheme;  // "stun", "stuns", "turn" or "turns"
  std::string host;    // without brackets
  uint16_t port = 0;
  std::string transport;  // "udp", "tcp" or empty
};

// Parses "stun:host[:port]" and the like, "?transport=" included. The port
// defaults to 3478, or 5349 for the secure schemes.
Error parseServerUrl(std::string_view url, ServerUrl& out);

}  // namespace quillon::rtc::ice
