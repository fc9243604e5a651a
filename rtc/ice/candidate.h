// ICE candidates and their SDP "candidate:" attribute form.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillon::rtc::ice {

enum class CandidateType { host, srflx, prflx, relay };
enum class Protocol { udp, tcp };
// RFC 6544 connection roles of TCP candidates; none for UDP.
enum class TcpType { none, active, passive, so };

std::string_view toString(CandidateType t);
std::string_view toString(Protocol p);
std::string_view toString(TcpType t);

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  Protocol protocol = Protocol::udp;
  uint32_t priority = 0;
  asio::ip::address address;
  uint16_t port = 0;
  CandidateType type = CandidateType::host;
  asio::ip::address relatedAddress;  // unspecified when absent
  uint16_t relatedPort = 0;
  TcpType tcpType = TcpType::none;
  bool hasRelated = false;

  // The attribute value, "candidate:<foundation> <component> <proto> ...",
  // with raddr/rport for non-host candidates and tcptype for TCP.
  std::string toString() const;

  // Parses the attribute value, with or without the leading "a=" and
  // "candidate:". Unknown extension attributes are skipped. Candidates whose
  // address is a name (mDNS ".local" hosts) are refused with an error.
  static Error parse(std::string_view text, Candidate& out);

  bool operator==(const Candidate& o) const;
};

// RFC 8445 5.1.2.1: (2^24)*type preference + (2^8)*local preference + (256 - component).
uint32_t candidatePriority(CandidateType type, uint16_t localPreference, uint16_t component = 1);
uint32_t typePreference(CandidateType type);

}  // namespace quillon::rtc::ice
