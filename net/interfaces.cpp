/*
 * Walks the list from getifaddrs and copies each IPv4 and IPv6 entry into an InterfaceAddress,
 * skipping entries with no address or of another family. When getifaddrs fails the result is
 * empty.
 */
#include "net/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace quillon::net {

std::vector<InterfaceAddress> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    InterfaceAddress ia;
    ia.interface = i->ifa_name ? i->ifa_name : "";
    ia.up = i->ifa_flags & IFF_UP;
    ia.loopback = i->ifa_flags & IFF_LOOPBACK;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // sin_addr is in network byte order, the order asio's bytes_type holds, so a raw copy keeps
      // the address.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      ia.address = asio::ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      ia.address = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    out.push_back(std::move(ia));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace quillon::net
