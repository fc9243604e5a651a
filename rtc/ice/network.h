// Which local addresses and transports ICE may use.
#pragma once

#include <asio/ip/address.hpp>
#include <functional>
#include <vector>

namespace quillon::rtc::ice {

enum class NetworkType { udp4, udp6, tcp4, tcp6 };

inline std::vector<NetworkType> allNetworkTypes() {
  return {NetworkType::udp4, NetworkType::udp6, NetworkType::tcp4, NetworkType::tcp6};
}

// Answers whether an address may become a candidate.
using AddressFilter = std::function<bool(const asio::ip::address&)>;

struct AddressPolicy {
  AddressFilter filter;
  bool includeLoopback = false;
  std::vector<NetworkType> networkTypes = allNetworkTypes();

  bool allows(NetworkType t) const;
  // The local addresses usable for the given transport (udp: true, tcp: false):
  // interface addresses that are up, not link-local, passing the filter and
  // the loopback option, of the enabled families.
  std::vector<asio::ip::address> addresses(bool udp) const;
};

}  // namespace quillon::rtc::ice
