// The addresses of the machine's network interfaces.
#pragma once

#include <asio/ip/address.hpp>
#include <string>
#include <vector>

namespace quillon::net {

struct InterfaceAddress {
  std::string interface;  // the interface name, e.g. "eth0"
  asio::ip::address address;
  bool up = false;  // administratively up (a link without carrier still counts)
  bool loopback = false;
};

// Every IPv4 and IPv6 address of every interface, in the order the system
// lists them. IPv6 link-local addresses carry their interface as scope id.
std::vector<InterfaceAddress> interfaceAddresses();

}  // namespace quillon::net
