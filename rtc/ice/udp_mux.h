// A UDP mux: one UDP socket per usable local address, all on one port,
// shared by many agents. Packets are sorted to agents by the ufrag of the
// first Binding request from a remote address, then by that address.
//
// An agent without a shared mux opens a private one on port 0 (every socket
// on a random port of its own).
#pragma once

#include <asio/ip/udp.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/ice/link.h"
#include "rtc/ice/network.h"

namespace quillon::rtc::ice {

class UdpMux : public std::enable_shared_from_this<UdpMux> {
 public:
  // Opens the sockets; an error when none could be opened on the port (for
  // example when it is in use) or no local address is usable.
  static Error open(uint16_t port, const AddressPolicy& policy, std::shared_ptr<UdpMux>& out);
  ~UdpMux();

  std::vector<Endpoint> localEndpoints() const;
  void close();

  // Registers an agent under its local ufrag and returns one link per socket
  // for it. A later call for the same sink adds a ufrag (after a restart).
  std::vector<std::shared_ptr<Link>> attach(const std::string& ufrag,
                                            const std::shared_ptr<LinkSink>& sink);
  // Forgets the agent: its ufrags and remote addresses.
  void detach(const LinkSink* sink);

 private:
  struct Socket;
  class MuxLink;
  UdpMux() = default;
  // Waits until socket idx is readable, drains it, and waits again.
  void receive(size_t idx);
  void drain(size_t idx);
  void route(size_t idx, const Endpoint& from, Bytes data);
  void remember(size_t idx, const Endpoint& to, const std::shared_ptr<LinkSink>& sink);

  std::vector<std::shared_ptr<Socket>> sockets_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::weak_ptr<LinkSink>> byUfrag_;
  std::map<std::pair<size_t, Endpoint>, std::weak_ptr<LinkSink>> byRemote_;
  std::map<const LinkSink*, std::vector<std::shared_ptr<Link>>> links_;
};

}  // namespace quillon::rtc::ice
