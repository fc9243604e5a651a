/*
 * Picks the interface addresses a candidate may use for one transport, keeping the order in which
 * the interface list reports them.
 */
#include "rtc/ice/network.h"

#include <algorithm>

#include "net/interfaces.h"

namespace quillon::rtc::ice {

bool AddressPolicy::allows(NetworkType t) const {
  return std::find(networkTypes.begin(), networkTypes.end(), t) != networkTypes.end();
}

std::vector<asio::ip::address> AddressPolicy::addresses(bool udp) const {
  std::vector<asio::ip::address> out;
  for (const auto& ia : net::interfaceAddresses()) {
    const auto& a = ia.address;
    if (!ia.up) continue;
    // An address counts as loopback if either the interface or the address says so.
    if (ia.loopback || a.is_loopback()) {
      if (!includeLoopback) continue;
    }
    if (a.is_v6() && (a.to_v6().is_link_local() || a.to_v6().is_v4_mapped())) continue;
    bool v4 = a.is_v4();
    NetworkType t = udp ? (v4 ? NetworkType::udp4 : NetworkType::udp6)
                        : (v4 ? NetworkType::tcp4 : NetworkType::tcp6);
    if (!allows(t)) continue;
    if (filter && !filter(a)) continue;
    // An address listed on more than one interface entry is kept once.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace quillon::rtc::ice
