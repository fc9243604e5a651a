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

// Parses "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]" and the
// secure forms (RFC 7064, RFC 7065; an IPv6 host in brackets). The port
// defaults to 3478, or 5349 for the secure schemes. Malformed URLs get an
// error that says what is wrong.
Error parseServerUrl(std::string_view url, ServerUrl& out);

}  // namespace quillon::rtc::ice
