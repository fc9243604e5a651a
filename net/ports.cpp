/*
 * Splits the text at commas, trims each item and reads it as one port or a lo-hi range, returning
 * an empty list with an error at the first bad item.
 */
#include "net/ports.h"

#include <optional>

#include "base/text.h"

namespace quillon {
namespace {

std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so a long digit run fails before v can overflow: "65536" fails at
    // its last digit, 6553*10+6.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

ParsedPorts parsePorts(std::string_view text) {
  ParsedPorts out;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view item = trimSpace(text.substr(0, comma));
    if (!item.empty()) {
      size_t dash = item.find('-');
      auto lo = parsePort(trimSpace(item.substr(0, dash)));
      if (!lo) return {{}, errorf("bad port {}", quote(item))};
      portRange r{*lo, *lo};
      if (dash != std::string_view::npos) {
        auto hi = parsePort(trimSpace(item.substr(dash + 1)));
        if (!hi || *hi < *lo) return {{}, errorf("bad port range {}", quote(item))};
        r.hi = *hi;
      }
      out.ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace quillon
