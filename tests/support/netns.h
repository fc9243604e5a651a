// Two hosts on a veth link, each in a network namespace of the test's own,
// with addresses of our own (10.77.<subnet>.1 and .2). Needs root; tests
// skip with a clear message without it.
#pragma once

#include <asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace quillon::testing {

class NetnsHosts {
 public:
  struct Host {
    std::string ns;   // namespace name
    std::string dev;  // its end of the veth link
    asio::ip::address address;
  };

  // Why namespaces cannot be made here (not root, no ip tool), or empty.
  static std::string unavailableReason();

  // Creates both namespaces and the link; the names carry the process id.
  static Error create(int subnet, std::unique_ptr<NetnsHosts>& out);
  ~NetnsHosts();  // removes the namespaces (and with them the link)

  const Host& a() const { return a_; }
  const Host& b() const { return b_; }

  // Runs fn on a thread that has entered the host's namespace and waits for
  // it: sockets fn opens belong to that host.
  Error runIn(const Host& h, const std::function<void()>& fn) const;
  // Takes the host's end of the link down or up: a loss of every packet.
  Error setLinkUp(const Host& h, bool up) const;
  // Gives host a (b: false) a new address on the link in place of the old
  // one, as a move to another network would.
  Error readdress(bool hostA, const asio::ip::address& to);

 private:
  NetnsHosts() = default;
  Host a_, b_;
};

}  // namespace quillon::testing
