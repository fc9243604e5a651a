/*
 * Splits a STUN or TURN URL into scheme, host, port and transport, and writes the result to out
 * only when every check passes.
 */
#include "rtc/ice/stun_url.h"

#include <charconv>

namespace quillon::rtc::ice {

Error parseServerUrl(std::string_view url, ServerUrl& out) {
  ServerUrl u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return errorf("ICE server URL {} has no scheme", url);
  u.scheme = std::string(url.substr(0, colon));
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return errorf("ICE server URL {}: unknown scheme {}", url, u.scheme);
  std::string_view rest = url.substr(colon + 1);
  // Worked: "turn:[::1]:3479?transport=tcp" gives transport "tcp" and leaves "[::1]:3479" as the
  // rest.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!query.starts_with("transport="))
      return errorf("ICE server URL {}: unknown query {}", url, query);
    // The query is allowed only on TURN URLs, and only with transport=udp or transport=tcp.
    if (u.scheme == "stun" || u.scheme == "stuns")
      return errorf("ICE server URL {}: a STUN URL takes no query", url);
    u.transport = std::string(query.substr(10));
    if (u.transport != "udp" && u.transport != "tcp")
      return errorf("ICE server URL {}: unknown transport {}", url, u.transport);
  }
  std::string_view portText;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return errorf("ICE server URL {}: unclosed bracket", url);
    u.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (rest.starts_with(":"))
      portText = rest.substr(1);
    else if (!rest.empty())
      return errorf("ICE server URL {}: text after the host", url);
  } else {
    // Worked: "stun:::1" leaves an empty host and ":1" as port text; the colon in the port text
    // rejects it.
    auto c = rest.find(':');
    u.host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) portText = rest.substr(c + 1);
    if (portText.find(':') != std::string_view::npos)
      return errorf("ICE server URL {}: an IPv6 host must be in brackets", url);
  }
  if (u.host.empty()) return errorf("ICE server URL {} has no host", url);
  if (u.host.find_first_of("/@ ") != std::string::npos)
    return errorf("ICE server URL {}: bad host {}", url, u.host);
  u.port = (u.scheme == "stuns" || u.scheme == "turns") ? 5349 : 3478;
  if (!portText.empty()) {
    // from_chars into a uint16_t fails on values above 65535; the whole text must be consumed, and
    // port 0 is refused.
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), u.port);
    if (ec != std::errc() || p != portText.data() + portText.size() || u.port == 0)
      return errorf("ICE server URL {}: bad port {}", url, portText);
  }
  out = std::move(u);
  return {};
}

}  // namespace quillon::rtc::ice
