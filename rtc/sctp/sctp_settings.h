// Tuning of the SCTP association that carries the data channels.
//
// How each setting reaches usrsctp:
//  - rtoMax: the association's maximum retransmission time-out (SCTP_RTOINFO
//    srto_max); the initial and minimum time-outs are lowered to it when they
//    would exceed it.
//  - minCwnd: usrsctp has no floor for the congestion window; the value sets
//    the initial window (the process-wide sctp_initial_cwnd, in packets of
//    kMtu bytes, rounded up), which is in effect when each association starts.
//  - fastRtxWnd and cwndCAStep: usrsctp has no equivalent (its fast-retransmit
//    and congestion-avoidance growth follow RFC 4960 and cannot be tuned), so
//    the values are accepted and kept but have no effect.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillon::rtc {

struct SctpSettings {
  std::chrono::milliseconds rtoMax{1500};
  uint32_t minCwnd = 48000;
  uint32_t fastRtxWnd = 48000;
  uint32_t cwndCAStep = 14400;

  uint16_t localPort = 5000;
  uint16_t remotePort = 5000;
  // Largest message the peer accepts (its a=max-message-size; 0 means no limit
  // stated, and then 65536 is assumed).
  size_t remoteMaxMessageSize = 65536;
  // Bytes usrsctp may hold for sending and for receiving.
  size_t sendBuffer = 2 * 1024 * 1024;
  size_t receiveBuffer = 2 * 1024 * 1024;
};

// Largest message this side accepts, announced as a=max-message-size.
constexpr size_t kSctpMaxMessageSize = 262144;
// Size of the SCTP packets handed to DTLS.
constexpr uint32_t kSctpMtu = 1200;

}  // namespace quillon::rtc
