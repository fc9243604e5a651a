// This machine's own non-loopback addresses, the list a test passes to
// -ice-exclude so that ICE between two local programs stays on loopback.
#pragma once

#include <string>

#include "net/interfaces.h"

namespace quillon::testing {

// Comma-separated, zone suffixes removed.
inline std::string nonLoopbackAddresses() {
  std::string out;
  for (const auto& ia : net::interfaceAddresses()) {
    if (ia.loopback || ia.address.is_loopback()) continue;
    std::string a = ia.address.to_string();
    if (auto pct = a.find('%'); pct != std::string::npos) a.resize(pct);
    out += (out.empty() ? "" : ",") + a;
  }
  return out;
}

}  // namespace quillon::testing
