// Keeps ICE on loopback on this machine: loopback candidates on, every other
// local address excluded, no STUN server.
#pragma once

#include "rtc/ice/agent.h"

namespace quillon::testing {

inline rtc::ice::AddressFilter loopbackOnly() {
  return [](const asio::ip::address& a) { return a.is_loopback(); };
}

// A configuration that gathers only 127.0.0.1 and ::1.
inline rtc::ice::Config loopbackIceConfig() {
  rtc::ice::Config c;
  c.addressFilter = loopbackOnly();
  c.includeLoopback = true;
  return c;
}

inline rtc::ice::AddressPolicy loopbackPolicy() {
  rtc::ice::AddressPolicy p;
  p.filter = loopbackOnly();
  p.includeLoopback = true;
  return p;
}

}  // namespace quillon::testing
