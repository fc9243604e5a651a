// Lists of TCP/UDP port ranges as settings write them: "25,465,6000-6010".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillon {

// The ports lo to hi, both included; lo <= hi.
struct portRange {
  uint16_t lo = 0;
  uint16_t hi = 0;

  bool contains(uint16_t port) const { return lo <= port && port <= hi; }
  friend bool operator==(const portRange&, const portRange&) = default;
};

struct ParsedPorts {
  std::vector<portRange> ranges;
  Error err;
};

// Parses comma-separated items, each a port "N" or a range "N-M" (blanks
// around the numbers and the dash allowed), in order; blank items are
// skipped. A port is a plain decimal number from 0 to 65535. A bad first
// number fails with `bad port "<item>"`, a bad or smaller second number with
// `bad port range "<item>"`.
ParsedPorts parsePorts(std::string_view text);

}  // namespace quillon
