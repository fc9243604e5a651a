/*
 * Checks STUN and TURN server URL parsing: schemes, hosts with IPv6 brackets removed, and the
 * transport query. Default ports are 3478, or 5349 for the secure schemes. It also checks a list
 * of forms that must be refused.
 */
#include "rtc/ice/stun_url.h"

#include <gtest/gtest.h>

namespace quillon::rtc::ice {
namespace {

TEST(ServerUrl, ParsesSchemesHostsAndPorts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* transport;
  } cases[] = {
      {"stun:stun.example.test", "stun", "stun.example.test", 3478, ""},
      {"stun:10.77.0.1:19302", "stun", "10.77.0.1", 19302, ""},
      {"stuns:host.test", "stuns", "host.test", 5349, ""},
      {"turn:[fd77::1]:3479?transport=tcp", "turn", "fd77::1", 3479, "tcp"},
      {"turns:[fd77::2]", "turns", "fd77::2", 5349, ""},
      {"turns:turn.example.test:443?transport=tcp", "turns", "turn.example.test", 443, "tcp"},
      {"turn:127.0.0.1?transport=udp", "turn", "127.0.0.1", 3478, "udp"},
  };
  for (const auto& c : cases) {
    ServerUrl u;
    ASSERT_FALSE(parseServerUrl(c.url, u)) << c.url;
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.transport, c.transport);
  }
  // Refused: unknown or missing schemes, empty, zero or non-numeric ports, unbracketed or unclosed
  // IPv6, '//' or user parts, and a transport query on stun, naming sctp, or any other query key.
  for (const char* bad :
       {"host:3478", "http:host", "stun:", "stun:host:0", "stun:host:x", "turn:[fd77::1",
        "turn:host?transport=sctp", "stun:[::1]x", "stun:host?transport=udp", "turn:fd77::1:3478",
        "turn://host:3478", "turn:user@host", "turn:host?foo=bar"}) {
    ServerUrl u;
    EXPECT_TRUE(parseServerUrl(bad, u)) << bad;
  }
}

}  // namespace
}  // namespace quillon::rtc::ice
